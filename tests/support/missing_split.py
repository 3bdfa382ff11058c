"""Rows whose continuous feature holds missing cells, for the metric trees' ">" children: the missing rows lie
on "not" the clause of a "<=" split and in neither child, and a child's score is the metric of its own rows.

`missing_split_rows` makes the rows (the feature in one of `KINDS`, the missing rows' predictions planted wrong or
as the others'); `metric_of_rule` is the metric of the rows a rule selects, from a plain call of the metric on
them; `issues_hold_their_rows` checks a scan's issues against it.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.metrics.metrics import metric_diff

ROWS = 360
PARAMS = BiasParams("g", ["m"], ["f"], 1, 0)

# How a user's reader holds a number column's missing cells.
KINDS = {
    "float NaN": lambda values, missing: pd.Series(np.where(missing, np.nan, values), dtype="float64"),
    "Int64 NA": lambda values, missing: pd.Series(pd.array(values, dtype="Int64")).mask(missing),
    "Arrow double null": lambda values, missing: pd.Series(
        pd.array(values.astype(float), dtype="double[pyarrow]")).mask(missing),
}
# Whether the missing rows' predictions are wrong apart from the others' (they then move a "not" side's score).
PLANTED = {"missing rows mostly wrong": 0.15, "missing rows as the others": 0.9}


def missing_split_rows(kind: str, planted: str, seed: int = 0) -> pd.DataFrame:
    """``x`` (whole values 0..39, some 18% missing) in ``kind``; a text ``c``; a group ``g``; target ``y`` and
    predictions ``p``, wrong where ``x`` is large, and in the missing rows by ``planted``."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 40, ROWS)
    missing = rng.random(ROWS) < 0.18
    group = rng.choice(["m", "f"], ROWS)
    right_rate = np.where(missing, PLANTED[planted], np.where(values > 26, 0.62, 0.92))
    right = rng.random(ROWS) < right_rate
    y = rng.integers(0, 2, ROWS)
    # The group "f" is predicted positive more often among the large values: a parity gap to find.
    p = np.where(right, y, 1 - y)
    p = np.where((group == "f") & (values > 20) & (rng.random(ROWS) < 0.6), 1, p)
    return pd.DataFrame({"x": KINDS[kind](values, missing), "c": rng.choice(["u", "v", "w"], ROWS), "g": group,
                         "y": y, "p": p})


def metric_of_rule(dataset, metric, rule: str, use_metric_diff: bool) -> float:
    """The metric of the validation rows of ``dataset`` (a pandas dataset) that ``rule`` selects, called on them."""
    data, pred, label, _ = dataset.get_metric_calculation_params(mask=rule)
    arguments = dict(data=data, pred=pred, label=label, positive_outcome_label=1, negative_outcome_label=0)
    if use_metric_diff:
        protected = dataset.get_protected_metric_calculation_params(rule)
        return metric_diff(metric=metric, protected=protected, privileged=PARAMS.privileged,
                           unprivileged=PARAMS.unprivileged, **arguments)[metric.__name__]
    return metric(**arguments).value


def issues_hold_their_rows(segments: pd.DataFrame, issues: pd.DataFrame, dataset, use_metric_diff: bool,
                           distance: bool = False) -> int:
    """Every issue's value is the metric of the rows its segment's rule selects (in ``dataset``, pandas), its
    absolute value where the scan judges the gap as a distance, and its segment's size their count; the number of
    issues on a rule with a ">" clause on ``x``."""
    beyond = 0
    for issue in issues.itertuples():
        segment = segments.loc[issue.segment]
        rule = segment["raw_business_rule"]
        assert dataset.filter_count(rule, DatasetSegment.VALIDATION) == segment["number_of_samples"], rule
        expected = metric_of_rule(dataset, issue.metric, rule, use_metric_diff)
        if distance:
            expected = abs(expected)
        assert issue.metric_value == pytest_approx(expected), (issue.name, rule)
        beyond += "`x` >" in rule
    return beyond


def pytest_approx(value):
    import pytest

    return pytest.approx(value, rel=1e-12, abs=1e-12)
