"""Nodes finished on the driver are counted over their collected rows as a pandas dataset reads its own."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms.collected_counting import COLLECTED_COUNTER, CollectedRows
from vexo_lanthor.core.algorithms.node_counting import OTHER_CHILD, split_clause
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, query_eval
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

N_CODES = 16
ROWS = 400


@pytest.fixture(scope="module")
def frame() -> pd.DataFrame:
    """What collected rows hold: NaN and infinities in a double, an integer, a boolean, an ``Int64``
    with NA, text objects with None and NaN among them, and objects of mixed kinds."""
    rng = np.random.default_rng(21)
    x = np.round(rng.normal(size=ROWS), 1)
    x[rng.random(ROWS) < 0.1] = np.nan
    x[[3, 9]] = [np.inf, -np.inf]
    number = pd.array(rng.integers(0, 6, ROWS), dtype="Int64")
    number[rng.random(ROWS) < 0.1] = pd.NA
    text = rng.choice(["u", "v", "it's"], ROWS).astype(object)
    text[rng.random(ROWS) < 0.1] = None
    text[rng.random(ROWS) < 0.05] = np.nan
    mixed = rng.choice(["a", "b"], ROWS).astype(object)
    mixed[::7] = 1
    return pd.DataFrame({"x": x, "k": rng.integers(-3, 4, ROWS), "b": rng.random(ROWS) < 0.3, "n": number,
                         "t": text, "m": mixed})


@pytest.fixture(scope="module")
def codes() -> np.ndarray:
    return np.random.default_rng(22).integers(0, N_CODES, ROWS).astype(np.int64)


def _totals(frame: pd.DataFrame, condition: str, codes: np.ndarray) -> np.ndarray:
    return np.bincount(codes[np.asarray(query_eval(frame, condition), dtype=bool)], minlength=N_CODES)


CANDIDATES = [
    ("x", "<=", [-1.2, -0.05, 0.0, 0.3, 1.7, 9.0]),
    ("x", "==", [0.5, -0.3, 42.0]),
    ("k", "<=", [-2.5, 0.0, 1, 3.5]),
    ("k", "<=", [-2, 0, 3]),
    ("k", "==", [0, 2, 7]),
    ("b", "==", [False, True]),
    ("n", "<=", [0.5, 2.0, 4.5]),
    ("n", "==", [0, 3, 5]),
    ("t", "==", ["u", "it's", "w"]),
    ("m", "==", ["a", 1]),
    ("x", "<=", [float("inf"), 0.2]),
]


@pytest.mark.parametrize("feature, symbol, values", CANDIDATES)
@pytest.mark.parametrize("mask", ["", "`k` > -2 and `t` != 'v'"])
def test_every_candidate_side_counts_the_rows_its_condition_text_selects(frame, codes, feature, symbol, values,
                                                                        mask):
    rows = CollectedRows(frame, {})
    clauses = parse_condition(mask) if mask else None
    node = object()
    candidates = [(feature, symbol, value) for value in values]
    (totals,), = COLLECTED_COUNTER.count_forest(rows, codes, N_CODES, [[(node, clauses, candidates)]])
    where = f"{mask} and " if mask else ""
    for value in values:
        clause = split_clause(feature, symbol, value)
        left, right = totals.sides(feature, symbol, value)
        assert left.totals.tolist() == _totals(frame, where + clause, codes).tolist(), clause
        assert right.totals.tolist() == _totals(frame, f"{where}not {clause}", codes).tolist(), clause
        other = split_clause(feature, OTHER_CHILD[symbol], value)
        assert totals.child_sizes(feature, symbol, value) == (
            int(np.sum(query_eval(frame, where + clause))), int(np.sum(query_eval(frame, where + other)))), other


def test_a_node_of_a_deeper_level_holds_the_rows_of_its_condition(frame):
    rows = CollectedRows(frame, {})
    condition = ""
    for clause in ["`x` <= 1.2", "`t` != 'u'", "`n` > 1", "`b` == False", "`x` > -0.5"]:
        condition = f"{condition} and {clause}" if condition else clause
        rows.next_level()
        found = rows.positions(parse_condition(condition))
        assert found.tolist() == np.flatnonzero(query_eval(frame, condition)).tolist(), condition
    # A condition the clause reader does not take is read as the pandas datasets read it.
    assert rows.positions("k > 1").tolist() == np.flatnonzero(frame["k"].to_numpy() > 1).tolist()


@pytest.mark.parametrize("mask, fractions", [
    ("", [0.1, 0.25, 0.5, 0.9]),
    ("`t` == 'u'", [0.3, 0.6]),
    ("`k` == 3", []),  # too few rows for fractions: the median, maximum and mean
    ("`k` > 100", []),  # no row
])
def test_node_candidates_are_what_the_pandas_dataset_answers(frame, mask, fractions):
    features = ["x", "k", "b", "n", "t"]
    dataset = SimplePandasDataset(x_valid=frame[features], y_valid=pd.Series(np.zeros(ROWS, dtype=int)),
                                  feature_names=features, categorical_features=["b", "n", "t"],
                                  continuous_features=["x", "k"], target_name="y")
    segment = DatasetSegment.VALIDATION
    (looks,), = COLLECTED_COUNTER.forest_candidates(
        CollectedRows(frame[features], {}),
        [[(parse_condition(mask) if mask else None, ["b", "n", "t"], {"x": fractions, "k": fractions})]])
    for name in ("b", "n", "t"):
        assert _same(looks[name]["categories"], list(dataset.get_feature_categories(name, segment, mask))), name
    for name in ("x", "k"):
        look = looks[name]
        assert look["identical"] == dataset.all_identical(name, segment, mask), name
        if fractions:
            assert _same(look["quantiles"], dataset.quantiles(name, fractions, segment, mask)), name
        else:
            for statistic in ("median", "mean"):
                assert _same(look[statistic], getattr(dataset, statistic)(name, segment, mask)), (name, statistic)
            assert _same(look["max"], dataset.feature_max(name, segment, mask)), name


def _same(found, expected) -> bool:
    # Value for value and type for type; NaN matches NaN, NA matches NA.
    if isinstance(found, (list, tuple)):
        return len(found) == len(expected) and all(_same(a, b) for a, b in zip(found, expected))
    return repr(found) == repr(expected) and type(found) is type(expected)
