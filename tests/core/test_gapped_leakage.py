"""A table with a few missing cells finds the leakage its complete rows find, on every leakage path.

Each measure is taken over the rows where the feature and the compared column (target or protected attribute)
both have a value, as pandas' ``corr`` pairs them, with one warning per feature of the rows left out: the
scans, the correlation steps (native grid or per segment) and the custom-measure steps (native grid or the
wrapped measures) then give the gapped table the values and verdicts of its complete rows.
"""

import math
import warnings
from dataclasses import dataclass
from types import SimpleNamespace

import numpy as np
import pytest

from support.messy_table import noisy_twin_table, penguins_table
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.pipelines import _segment_measures
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.pipeline_steps.leakage_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)
from vexo_lanthor.core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep
from vexo_lanthor.core.snapshots.snapshot_scans.leakage_scans import DemographicLeakageScan, TargetLeakageScan


@dataclass(frozen=True)
class Case:
    make: object
    target: str
    protected: str
    privileged: str
    unprivileged: str
    categorical: tuple
    segment_by: str
    target_threshold: float
    demographic_threshold: float
    # What the complete rows find, so the comparison is not of two empty results.
    leaking: tuple

    def table(self):
        return self.make()


CASES = {
    # As shipped: rows 3 and 339 hold no measurement and no sex.
    "penguins": Case(penguins_table, "body_mass_g", "sex", "male", "female", ("species", "island"), "species",
                     0.5, 0.2, ("bill_length_mm", "flipper_length_mm")),
    # A feature equal to the target plus noise (0.995) with one missing cell in 4,000 rows.
    "noisy twin": Case(noisy_twin_table, "score", "group", "p", "u", ("site",), "site", 0.9, 0.9, ("twin",)),
}


def _dataset(case, frame):
    features = [c for c in frame.columns if c not in (case.target, case.protected)]
    col = {"features_col": features, "cat_col": list(case.categorical),
           "cont_col": [c for c in features if c not in case.categorical]}
    return BiasPandasDataset(col=col, target_name=case.target, protected_name=case.protected,
                             target_categorical=False, x_train=frame[features], y_train=frame[case.target],
                             protected_train=frame[case.protected])


def _params(case):
    return BiasParams(case.protected, [case.privileged], [case.unprivileged], None, None)


def _masks(case, frame):
    masks = {"all": np.ones(len(frame), dtype=bool)}
    for value in sorted(frame[case.segment_by].unique()):
        masks[f"{case.segment_by} {value}"] = (frame[case.segment_by] == value).to_numpy()
    return masks


def _number(value):
    value = float(value)
    return "nan" if math.isnan(value) else round(value, 9)


def _name(value):
    return getattr(value, "__name__", None) or str(value)


def _scan(scan, threshold_of):
    def run(case, frame, masks):
        snapshot = SimpleNamespace(name="gapped", dataset=_dataset(case, frame), comparison_dataset=None,
                                   significant_features=[], bias_params=_params(case))
        result = scan.execute(snapshot=snapshot, leakage_threshold=threshold_of(case))
        return ({("issue", i.name, i.feature, _name(i.measure), _number(i.measure_value)) for i in result.issues}
                | {("tests", a.name, _name(a.measure), a.total_issues_tested, a.issues_found)
                   for a in result.aggregate_issues})
    return run


def _step(make, data_key, threshold_of):
    def run(case, frame, masks):
        pipeline = Pipeline(name="gapped")
        pipeline.store.dataset = _dataset(case, frame)
        pipeline.store.bias_params = _params(case)
        pipeline.store.segment_masks = masks
        # The demographic step summarises after the target step's issues.
        pipeline.store.target_leakage_issues = []
        make(threshold_of(case)).execute(pipeline.log, pipeline)
        # The segment's size is its own (the rows it holds), not its complete rows: left out of the comparison.
        return ({("row", str(row[0]), row[1], _number(row[2]), row[3]) for row in getattr(pipeline.store, data_key)}
                | {("issue", i.name, i.feature, str(i.segment), _number(i.measure_value)) for i in pipeline.issues}
                | {("tests", a.name, _name(a.measure), a.total_issues_tested, a.issues_found)
                   for a in pipeline.aggregate_issues})
    return run


def _target(case):
    return case.target_threshold


def _demographic(case):
    return case.demographic_threshold


PATHS = {
    "target scan": _scan(TargetLeakageScan, _target),
    "demographic scan": _scan(DemographicLeakageScan, _demographic),
    "target step": _step(lambda t: TargetLeakageStep(issue_threshold=t, group_threshold=50), "target_leakage_data",
                         _target),
    "demographic step": _step(lambda t: DemographicLeakageStep(issue_threshold=t, group_threshold=50),
                              "demographic_leakage_data", _demographic),
    "target custom step": _step(lambda t: TargetCustomMetricLeakageStep(issue_threshold=t, group_threshold=50),
                                "target_leakage_data", _target),
    "demographic custom step": _step(
        lambda t: DemographicCustomMetricLeakageStep(issue_threshold=t, group_threshold=50),
        "demographic_leakage_data", _demographic),
}


def _run(path, case, frame, masks, monkeypatch, kernel):
    with monkeypatch.context() as patch, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if not kernel:
            patch.setattr(_segment_measures, "native_measure_grid", lambda *args: None)
        found = PATHS[path](case, frame, masks)
    left_out = [str(w.message) for w in caught if "leaves out" in str(w.message)]
    return found, left_out


def _left_out_counts(messages, path, compared, rows):
    """Feature -> rows left out, read from the warnings, each checked against the message's whole text."""
    counts = {}
    for message in messages:
        feature = message.split("on feature '")[1].split("'")[0]
        measure = message.split("'")[1]
        left_out = int(message.split("leaves out ")[1].split(" ")[0])
        assert message == (f"{'Correlation' if 'scan' in path else 'Leakage'} measure '{measure}' on feature "
                           f"'{feature}' leaves out {left_out} of {rows} rows: the feature or '{compared}' has "
                           "no value there")
        assert feature not in counts  # one warning per feature
        counts[feature] = left_out
    return counts


def _compared(case, path):
    return case.protected if "demographic" in path else case.target


@pytest.mark.parametrize("kernel", [True, False], ids=["kernel", "per segment"])
@pytest.mark.parametrize("path", list(PATHS))
def test_a_table_with_empty_rows_finds_what_its_complete_rows_find(path, kernel, monkeypatch):
    """Penguins as shipped: every gap lies in the two empty rows, so each feature's complete pairs are the
    table's complete rows."""
    case = CASES["penguins"]
    gapped = case.table()
    compared = _compared(case, path)
    features = [c for c in gapped.columns if c not in (case.target, case.protected)]
    kept = ~gapped.isna().any(axis=1).to_numpy()
    assert np.count_nonzero(~kept) == 2
    complete = gapped[kept].reset_index(drop=True)
    masks = _masks(case, gapped)
    found, left_out = _run(path, case, gapped, masks, monkeypatch, kernel)
    expected, none_left_out = _run(path, case, complete, {k: m[kept] for k, m in masks.items()}, monkeypatch,
                                   kernel)
    assert sorted(found - expected, key=repr) == [] and sorted(expected - found, key=repr) == []
    assert none_left_out == []
    counts = _left_out_counts(left_out, path, compared, len(gapped))
    # Every feature the measure takes misses its compared column's two values; the numbers at least.
    measured = {f for f in features if f not in case.categorical}
    assert measured <= set(counts) <= set(features) and set(counts.values()) == {2}
    if "target" in path:
        assert set(case.leaking) <= {row[2] for row in found if row[0] == "issue"}


@pytest.mark.parametrize("kernel", [True, False], ids=["kernel", "per segment"])
@pytest.mark.parametrize("path", list(PATHS))
def test_one_missing_cell_does_not_hide_a_feature_equal_to_the_target_plus_noise(path, kernel, monkeypatch):
    case = CASES["noisy twin"]
    table = case.table()
    masks = _masks(case, table)
    found, left_out = _run(path, case, table, masks, monkeypatch, kernel)
    assert _left_out_counts(left_out, path, _compared(case, path), len(table)) == {"twin": 1}
    if "target" in path:
        assert {row[2] for row in found if row[0] == "issue"} == {"twin"}
    if "step" in path:
        # Each value is pandas' correlation over the pairs present; the other features keep every row.
        compared = table[_compared(case, path)]
        if "demographic" in path:
            compared = (compared == case.privileged).astype(float)
        for row in (row for row in found if row[0] == "row" and row[2] in ("twin", "noise")):
            mask = masks[row[1]]
            assert row[3] == pytest.approx(table[row[2]][mask].corr(compared[mask]), abs=1e-9)


def test_a_measure_without_a_value_is_not_computed_rather_than_no_issue(monkeypatch):
    """A feature constant within a segment has no correlation there: "not_computed", never tested as passed."""
    case = CASES["penguins"]
    frame = case.table().assign(year=2008)
    pipeline = Pipeline(name="constant")
    pipeline.store.dataset = _dataset(case, frame)
    pipeline.store.bias_params = _params(case)
    pipeline.store.segment_masks = _masks(case, frame)
    for step in (TargetLeakageStep(issue_threshold=0.5, group_threshold=50),
                 TargetCustomMetricLeakageStep(issue_threshold=0.5, group_threshold=50)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            step.execute(pipeline.log, pipeline)
        rows = [row for row in pipeline.store.target_leakage_data if row[1] == "year"]
        assert len(rows) == 4 and all(math.isnan(row[2]) and row[3] == "not_computed" for row in rows)
    with pytest.warns(UserWarning, match="Correlation measure 'pearsons' on feature 'year' could not be computed"):
        result = TargetLeakageScan.execute(snapshot=SimpleNamespace(
            name="constant", dataset=_dataset(case, frame), comparison_dataset=None, significant_features=[],
            bias_params=_params(case)), leakage_threshold=0.5)
    assert "year" not in {issue.feature for issue in result.issues}
