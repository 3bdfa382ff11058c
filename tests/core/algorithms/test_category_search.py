"""The metric tree's category search counts a node's rows once per category column and scores every level
from those counts, whatever kind the levels are (text, numbers, instants, dates, spans, with their missing
cells): it splits every node as the search that compares the column with each level in turn splits it."""

import datetime
import logging
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas
from vexo_lanthor.core.algorithms import abstract_decision_tree
from vexo_lanthor.core.metrics.bias.metrics import demographic_parity, individual_fairness

ROWS, LEVELS = 2_400, 40
START = pd.Timestamp("2021-03-01")


def _with_gaps(values: list, gap) -> pd.Series:
    return pd.Series([gap if position % 9 == 4 else value for position, value in enumerate(values)], dtype=object)


# Each kind's levels as a column of the codes 0 .. LEVELS - 1.
KINDS = {
    "text": lambda codes: pd.Series([f"p{code:03d}" for code in codes]),
    "text with None": lambda codes: _with_gaps([f"p{code:03d}" for code in codes], None),
    "int64": lambda codes: pd.Series(codes * 7 - 100),
    "Int64 with NA": lambda codes: pd.Series(pd.array(np.where(codes == 5, None, codes), dtype="Int64")),
    "float with NaN": lambda codes: pd.Series(np.where(codes == 5, np.nan, codes / 8)),
    "decimal": lambda codes: pd.Series([Decimal(int(code)) / 4 for code in codes], dtype=object),
    "category": lambda codes: pd.Series(pd.Categorical([f"p{code:03d}" for code in codes])),
    "instant": lambda codes: pd.Series(START + pd.to_timedelta(codes, unit="D")),
    "instant with NaT": lambda codes: pd.Series(START + pd.to_timedelta(np.where(codes == 5, np.nan, codes),
                                                                        unit="D")),
    "instant in a zone": lambda codes: pd.Series(START.tz_localize("Europe/Paris") + pd.to_timedelta(codes, unit="h")),
    "date objects": lambda codes: pd.Series([datetime.date(2021, 3, 1) + datetime.timedelta(days=int(code))
                                             for code in codes], dtype=object),
    "dates with None": lambda codes: _with_gaps([datetime.date(2021, 3, 1) + datetime.timedelta(days=int(code))
                                                 for code in codes], None),
    "span": lambda codes: pd.Series(pd.to_timedelta(codes, unit="min")),
}

BIAS = dict(privileged=["a"], unprivileged=["b"], positive_outcome_label=1, negative_outcome_label=0)
# (metric, keywords): a count metric's difference between groups, the neighbour metric's, and plain accuracy.
MEASURES = {
    "demographic parity": (demographic_parity, dict(use_metric_diff=True, maximize=False, threshold=0.05, **BIAS)),
    "individual fairness": (individual_fairness, dict(use_metric_diff=True, maximize=True, threshold=0.5, **BIAS)),
    "accuracy": (None, dict(threshold=0.9)),
}


def _table(kind: str, seed: int):
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, LEVELS, ROWS)
    x = pd.DataFrame({"level": KINDS[kind](codes), "score": rng.integers(0, 500, ROWS) / 4})
    group = np.where(rng.random(ROWS) < 0.5, "a", "b")
    # Outcomes and predictions that lean by level and by group, so that some levels part from the rest.
    y = (rng.random(ROWS) < 0.3 + 0.4 * (codes % 6 == 1)).astype(int)
    predictions = (rng.random(ROWS) < 0.35 + 0.4 * ((codes % 5 == 2) & (group == "a"))).astype(int)
    return x, pd.DataFrame({"y": y}), predictions, group


def _grown(kind: str, measure: str, seed: int, traced: bool, monkeypatch) -> tuple[dict, int]:
    """The segments (rule: rows) of the tree, and how many levels were scored one at a time."""
    x, y, predictions, group = _table(kind, seed)
    metric, settings = MEASURES[measure]
    if metric is not None:
        settings = dict(settings, metric=metric, protected=group)
    compared = []
    plain = abstract_decision_tree.VexoBaseDecisionTree.score_split_categorical

    def counted(tree, *arguments):
        compared.append(arguments)
        return plain(tree, *arguments)

    monkeypatch.setattr(abstract_decision_tree.VexoBaseDecisionTree, "score_split_categorical", counted)
    # The levels declared categorical, as a user declares a date or a code column to be searched by its levels.
    tree = VexoMetricDecisionTreePandas(x=x, y=y, predictions=predictions, categorical=["level"], continuous=["score"],
                                        min_samples=60, max_depth=3, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        # A traced search compares the column with each level in turn: the search the counts must equal.
        level = logging.DEBUG if traced else logging.WARNING
        logger = logging.getLogger(tree.logger.name)
        previous = logger.level
        logger.setLevel(level)
        try:
            tree.build_decision_tree()
        finally:
            logger.setLevel(previous)
    segments = tree.get_all_segments(include_segments_below_min=True)
    return {name: summary["number_of_samples"] if isinstance(summary, dict) else summary.number_of_samples
            for name, summary in segments.items()}, len(compared)


@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("kind", KINDS)
def test_the_counted_search_splits_every_node_as_the_level_by_level_search(kind, measure, monkeypatch):
    fast, one_at_a_time = _grown(kind, measure, 7, False, monkeypatch)
    exact, compared = _grown(kind, measure, 7, True, monkeypatch)
    assert compared > 0, "the traced search compared no level"
    assert len(fast) > 1, "the tree split no node"
    assert fast == exact
    # No level was compared with the node's rows on its own.
    assert one_at_a_time == 0
