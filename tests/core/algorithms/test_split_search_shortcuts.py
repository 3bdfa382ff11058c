"""The dataset trees' split search on pandas datasets takes shortcuts: literals known without writing and
reading them, a float column's node quantiles without the frame pandas builds, a number column's sides as
prefixes of the node's rows in sorted order, children handed their rows and sizes. Each gives the plain
answer: the reader's, pandas', the masks', and whole trees grown by condition texts."""

import math
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from support.dataset_trees import awkward_rows, AWKWARD_KINDS, grown_both_ways, simple_dataset
from support.messy_extremes import extreme_table
from support.messy_table import TARGET, messy_table, wide_id_table

from vexo_lanthor.core.algorithms import (
    VexoDriftDecisionTreeDataset,
    VexoMetricDecisionTreeDataset,
    abstract_dataset_decision_tree,
)
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    DatasetTreeNode,
    NodeRows,
    clause_literal,
    clause_sides,
    node_quantiles,
    read_literal,
)
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, psi
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import calculate_breakpoints
from vexo_lanthor.kernels.counts import count_codes
from vexo_lanthor.kernels.sweep import quantile_grid

LITERALS = [0.5, -0.0, 0.0, 5e-324, 1.7976931348623157e308, 0.1, 1e16, -2.5e-300, np.float64(0.1),
            np.float32(0.1), np.float16(0.3), np.longdouble(0.1), math.nan, math.inf, -math.inf, 0, -7, 2**53 + 1,
            -(2**63), 2**64 + 3, 10**300, 10**400, np.int64(-5), np.uint64(2**64 - 1), np.int8(3), True, False,
            np.bool_(True), "a", "", "q'u\"o", "back\\slash", "x\ny", "\u2028", "`", "x and y", np.str_("u"),
            "é" * 300, pd.Timestamp("2020-01-01"), Decimal("1.5"), None]


@pytest.mark.parametrize("value", LITERALS, ids=repr)
def test_a_literal_is_what_the_reader_reads_back(value):
    try:
        expected = read_literal(value)
    except Exception as error:
        with pytest.raises(type(error)):
            clause_literal(value)
        return
    found = clause_literal(value)
    # Type and text alike: -0.0 is not 0.0, True is not 1.
    assert (type(found), repr(found)) == (type(expected), repr(expected))


QUANTILE_COLUMNS = {
    "float": pd.Series([0.5, 2.0, -1.0, 2.0, 7.25, 0.0, -0.0, 3.0]),
    "float with NaN": pd.Series([np.nan, 1.0, 2.0, np.nan, 2.0, -3.5, 1e300]),
    "float with inf": pd.Series([np.inf, 1.0, -np.inf, 2.0, 2.0, np.nan, 0.5]),
    "one value": pd.Series([4.0]),
    "all NaN": pd.Series([np.nan, np.nan]),
    "float32": pd.Series(np.array([0.1, 0.2, np.nan, 1, 2, 3], dtype=np.float32)),
    "int": pd.Series([3, 1, 2, 2, 9, -4]),
    "ids beyond float": pd.Series(np.array([2**60 + 1, 2**60 + 7, 2**60 + 3], dtype=np.int64)),
    "Int64": pd.Series([1, None, 3, 2, None, 0], dtype="Int64"),
    "Float64": pd.Series([0.5, None, 2.0, -1.0, 0.1, None], dtype="Float64"),
    "bool": pd.Series([True, False, True, True]),
}


@pytest.mark.parametrize("kind", QUANTILE_COLUMNS)
def test_node_quantiles_are_pandas_quantiles(kind):
    values = QUANTILE_COLUMNS[kind]
    for rows, min_samples in [(len(values), 1), (1000, 2), (4, 2), (100, 30)]:
        fractions = quantile_grid(rows, min_samples)[1].tolist()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                expected = values.quantile(fractions).tolist()
            except TypeError:
                # pandas takes no quantile of booleans: nor does the shortcut.
                with pytest.raises(TypeError):
                    node_quantiles(values, fractions)
                continue
            found = node_quantiles(values, fractions)
        assert repr(found) == repr(expected), fractions


NUMBER_COLUMNS = {
    "float": ([0.5, np.nan, -1.0, 2.0, np.inf, -0.0, 0.0, 2.0, -np.inf, 1e300, 0.5, 3.0],
              [2.0, 2.0, np.nan, -0.0, 7.0, 0.5, -3.0, np.inf]),
    "int": ([3, 0, -2, 2, 2, 9, 2**53, -(2**53)], [1, 2, 3, 0]),
    "Int64": (pd.array([1, None, 3, 2, None, 0, 2, 5], dtype="Int64"), pd.array([None, 2, 2, 0], dtype="Int64")),
    "Float64 with NaN": (pd.array([0.0, 1.0, None, -1.0, 2.0], dtype="Float64")
                         / pd.array([0.0, 1.0, 1.0, 1.0, 1.0], dtype="Float64"),
                         pd.array([0.5, None, 2.0, 0.0], dtype="Float64")),
    # Integers float64 cannot hold, and the sides of a column holding them: read by the clause, not sorted.
    "ids": ([2**60 + 1, 2**60 + 3, 7], [2**60 + 1, 5]),
}
THRESHOLDS = [0.5, -0.0, 0.0, 2.0, 1.0, -5.0, 1e300, 2, True, 0, 2**53, 2**53 + 1, 5e-324, 3.0, 2.5, 2**60 + 2]


@pytest.mark.parametrize("kind", NUMBER_COLUMNS)
@pytest.mark.parametrize("threshold", THRESHOLDS, ids=repr)
def test_a_number_column_sides_are_the_clause_masks(kind, threshold):
    datasets = [simple_dataset({"x": pd.Series(values)}, target=[0] * len(values)) for values in NUMBER_COLUMNS[kind]]
    rows = NodeRows(DatasetTreeNode(x_dataset=datasets[0]), datasets, DatasetSegment.ALL)
    left, right = rows.sides("x", "<=", threshold)
    values = [dataset.get_segment_data(name="x") for dataset in datasets]
    masks = [clause_sides(column, "x", "<=", threshold) for column in values]
    assert [mask.tolist() for mask in left.masks] == [mask[0].tolist() for mask in masks]
    assert [mask.tolist() for mask in right.masks] == [mask[1].tolist() for mask in masks]
    assert (left.size, right.size) == (int(masks[0][0].sum()), int(masks[0][1].sum()))
    assert [p.tolist() for p in right.positions] == [np.flatnonzero(mask[1]).tolist() for mask in masks]
    # Codes per row of each dataset: in range, and with a missing (negative) and an out-of-range code.
    for shift in (0, -1, 2):
        codes = [np.arange(len(column), dtype=np.int64) % 4 + shift for column in values]
        for place in (0, 1):
            for side, mask in ((left, masks[place][0]), (right, masks[place][1])):
                expected = count_codes(mask.view(np.int8), codes[place], 2, 4)[1]
                assert side.code_totals(codes[place], 4, place).tolist() == expected.tolist()


def _every_kind(rows: int, seed: int, drift: float) -> pd.DataFrame:
    """One column of each kind users have, under names the condition language must quote."""
    rng = np.random.default_rng(seed)
    text = np.array(rng.choice(["a", "b", "q'u\"o"], rows), dtype=object)
    text[::11], text[3::13] = None, pd.NA
    named = {value: np.array([isinstance(cell, str) and cell == value for cell in text]) for value in ("a", "b")}
    floats = rng.normal(size=rows) + drift * named["a"]
    floats[::17], floats[5], floats[6], floats[7], floats[8] = np.nan, np.inf, -np.inf, -0.0, 0.0
    counts = pd.array(rng.integers(0, 6, rows), dtype="Int64")
    counts[::7] = pd.NA
    flags = pd.array(rng.random(rows) < 0.5, dtype="boolean")
    flags[::9] = pd.NA
    return pd.DataFrame({
        "f.loat": floats,
        "single": rng.normal(size=rows).astype(np.float32),
        "n a": counts,
        "id`s": (2**60 + rng.integers(0, 40, rows) * 3).astype(np.int64),
        "flag": flags,
        "text": text,
        "kind": pd.Categorical(rng.choice(["x", "y", "z"], rows)),
        "score": rng.normal(size=rows) + drift * named["b"],
        TARGET: rng.integers(0, 2, rows),
    })


def _kinds(frame: pd.DataFrame, categorical: list) -> dict:
    features = [name for name in frame.columns if name != TARGET]
    return dict(feature_names=features, categorical_features=[name for name in categorical if name in features],
                continuous_features=[name for name in features if name not in categorical
                                     and frame[name].dtype != object], target_name=TARGET)


def _dataset(frame: pd.DataFrame, categorical: list) -> SimplePandasDataset:
    kinds = _kinds(frame, categorical)
    return SimplePandasDataset(x_valid=frame[kinds["feature_names"]], y_valid=frame[TARGET], is_algorithmic=True,
                               **kinds)


def _messy(seed: int) -> pd.DataFrame:
    frame = messy_table()
    return frame.sample(frac=1.0, replace=True, random_state=seed).reset_index(drop=True)


# (tables of a base and a comparison draw, categorical features, score feature)
TABLES = {
    "every kind": (lambda seed: _every_kind(240, seed, seed % 2), ["flag", "text", "kind"], "score"),
    "messy": (_messy, None, "income"),
    # Without its time spans, whose thresholds the simplified rules cannot read yet.
    "extremes": (lambda seed: extreme_table().drop(columns=["wait"]).sample(frac=1.0, replace=True,
                                                                              random_state=seed)
                 .reset_index(drop=True), None, None),
    "wide ids": (lambda seed: wide_id_table().sample(frac=1.0, replace=True, random_state=seed)
                 .reset_index(drop=True), None, None),
}


def _tables(name: str):
    make, categorical, score = TABLES[name]
    base, comparison = make(0), make(1)
    if TARGET not in base:
        rng = np.random.default_rng(4)
        base[TARGET], comparison[TARGET] = rng.integers(0, 2, len(base)), rng.integers(0, 2, len(comparison))
    if categorical is None:
        # Text, categories and booleans split by value (a tree takes no quantile of a boolean column).
        categorical = [column for column in base.columns if column != TARGET and
                       (base[column].dtype in (object, bool) or isinstance(
                           base[column].dtype, (pd.CategoricalDtype, pd.StringDtype, pd.BooleanDtype)))]
    if score is None:
        score = next(column for column in base.columns if column != TARGET and base[column].dtype == np.float64)
    return base, comparison, categorical, score


# Nodes cut on their sorted rows (all of them, as here), or by a comparison per candidate (none).
SORTED_ROWS = pytest.mark.parametrize("sorted_rows", [abstract_dataset_decision_tree.SORTED_NODE_ROWS, 0])


@SORTED_ROWS
@pytest.mark.parametrize("table", TABLES)
def test_drift_trees_grown_by_rows_are_the_trees_grown_by_conditions(table, sorted_rows, monkeypatch):
    monkeypatch.setattr(abstract_dataset_decision_tree, "SORTED_NODE_ROWS", sorted_rows)
    base, comparison, categorical, score = _tables(table)
    base_ds, comparison_ds = _dataset(base, categorical), _dataset(comparison, categorical)
    edges = calculate_breakpoints(base_ds, comparison_ds, score)
    options = dict(min_samples=12, find_most_granular=True)
    for measure, extra in ((psi, dict(breakpoints=edges, is_categorical=False)), (jensen_shannon, {}),
                           (psi, dict(is_categorical=True))):
        tree = grown_both_ways(lambda: VexoDriftDecisionTreeDataset(
            _dataset(base, categorical), _dataset(comparison, categorical), score, measure=measure,
            threshold=0.0, **options, **extra))
        assert len(tree.nodes) > 3
    # The target's drift, as the target-drift search measures it.
    grown_both_ways(lambda: VexoDriftDecisionTreeDataset(
        _dataset(base, categorical), _dataset(comparison, categorical), TARGET, threshold=0.0, is_categorical=True,
        **options))


class _Threshold:
    """Approves where the first continuous feature is above its median."""

    def __init__(self, name: str, level: float):
        self.name, self.level = name, level

    def predict(self, data: pd.DataFrame) -> np.ndarray:
        return (pd.to_numeric(data[self.name], errors="coerce").to_numpy(dtype=float) > self.level).astype(int)


@SORTED_ROWS
@pytest.mark.parametrize("table", TABLES)
def test_metric_trees_grown_by_rows_are_the_trees_grown_by_conditions(table, sorted_rows, monkeypatch):
    monkeypatch.setattr(abstract_dataset_decision_tree, "SORTED_NODE_ROWS", sorted_rows)
    base, _, categorical, score = _tables(table)
    model = _Threshold(score, float(np.nanmedian(base[score].to_numpy(dtype=float))))
    for maximize in (True, False):
        tree = grown_both_ways(lambda: VexoMetricDecisionTreeDataset(
            _dataset(base, categorical), model, maximize=maximize, threshold=0.5, min_samples=12,
            find_most_granular=True))
        assert len(tree.nodes) > 3


def test_awkward_name_trees_grown_by_rows_are_the_trees_grown_by_conditions():
    def dataset(frame):
        return SimplePandasDataset(x_valid=frame[AWKWARD_KINDS["feature_names"]], y_valid=frame["t"],
                                   is_algorithmic=True, **AWKWARD_KINDS)

    score = AWKWARD_KINDS["continuous_features"][-1]
    grown_both_ways(lambda: VexoDriftDecisionTreeDataset(dataset(awkward_rows()), dataset(awkward_rows(seed=9)),
                                                         score, measure=psi, threshold=0.0, min_samples=20,
                                                         find_most_granular=True))
    model = _Threshold(AWKWARD_KINDS["continuous_features"][0], 0.5)
    grown_both_ways(lambda: VexoMetricDecisionTreeDataset(dataset(awkward_rows()), model, maximize=False,
                                                          threshold=0.9, min_samples=10, find_most_granular=True))
