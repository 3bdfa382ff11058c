"""One ordered view of a column: every tree search reads each kind of column as its float twin does (same rows
in every segment, rules that read back to them, no per-value search), and the measures that spread, bin or
correlate integers give the same answer on a column moved by a constant."""

import datetime
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from support.ordered_kinds import KINDS
from support.ordered_kinds import kind_column as _kind
from vexo_lanthor._ordered_view import exact_float_offsets, exact_spread, exact_sum, ordered_view
from vexo_lanthor.core import measures
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas
from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree
from vexo_lanthor.core.algorithms.decisiontree import (CorrelationIssueDecisionTree, SkewIssueDecisionTree,
                                                      VexoBaseIssueDecisionTree)
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoBaseEDADecisionTree, VexoEDADecisionTree
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_value
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints
from vexo_lanthor.core.measures.drift_measures import earth_mover_distance
from vexo_lanthor.core.measures.measures import pearsons, pointbiserial
from vexo_lanthor.core.pipelines._leakage import _measured_column

N = 1200


def _codes() -> np.ndarray:
    # Few enough distinct values for ties, many enough that a per-value search would show.
    return np.random.default_rng(5).integers(0, 400, N)



def _frame(column) -> pd.DataFrame:
    rng = np.random.default_rng(9)
    return pd.DataFrame({"g": np.where(rng.random(N) < 0.5, "p", "u").astype(object), "kk": column,
                         "s": rng.normal(size=N) + (_codes() > 150)})


def _eda(frame):
    target = (_codes() > 200) * 2.0 + np.random.default_rng(2).normal(size=N)
    tree = VexoEDADecisionTree(frame[["kk"]], target, continuous=["kk"], categorical=[], max_depth=3, min_samples=40)
    return {name: entry[0] for name, entry in tree.get_segments().items()}


def _metric(frame):
    rng = np.random.default_rng(3)
    labels = rng.integers(0, 2, N)
    predictions = np.where(_codes() < 100, 1 - labels, labels)
    tree = VexoMetricDecisionTreePandas(frame[["kk", "s"]], pd.Series(labels), predictions=predictions,
                                        maximize=False, threshold=0.9, min_samples=40, max_depth=3,
                                        find_most_granular=True, continuous=["kk", "s"], categorical=[])
    tree.build_decision_tree()
    rows = {node.segment_name or "all": node.x_mask for node in tree.nodes}
    return {rule: rows[summary.raw_business_rule or "all"] for rule, summary in tree.get_segments().items()}


def _issue(cls, **extra):
    def build(frame):
        y = ((_codes() > 200) ^ (np.random.default_rng(4).random(N) < 0.2)).astype(int)
        tree = cls(frame, y, min_samples=40, protected="g", privileged="p", unprivileged="u", positive_class=1,
                   negative_class=0, categorical=["g"], continuous=["kk", "s"], threshold=0.1, max_depth=4, **extra)
        return tree.get_segments()
    return build


TREES = {"EDA": _eda, "metric": _metric, "skew": _issue(SkewIssueDecisionTree),
         "correlation": _issue(CorrelationIssueDecisionTree, score_feature="s")}


def _readable(frame: pd.DataFrame) -> pd.DataFrame:
    """``frame`` as the condition language reads it back: an Arrow instant column as its numpy twin (the
    language compares numpy and nullable kinds with the text of an instant)."""
    out = frame.copy()
    for label in out.columns:
        dtype = out[label].dtype
        if isinstance(dtype, pd.ArrowDtype) and pa.types.is_timestamp(dtype.pyarrow_dtype):
            out[label] = out[label].astype(f"datetime64[{dtype.pyarrow_dtype.unit}]")
    return out


def _rows(segments) -> list:
    return sorted(tuple(np.flatnonzero(mask)) for mask in segments.values())


@pytest.fixture(autouse=True)
def _quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


# ---------------------------------------------------------------------------------------------- the view


@pytest.mark.parametrize("kind", KINDS)
def test_the_view_orders_each_kind_as_its_twin_and_writes_held_values_back(kind):
    column, twin = _kind(kind, _codes())
    view = ordered_view(column)
    twin_order = twin.to_numpy()
    present = ~np.isnan(twin_order)
    assert (view.present == present).all()
    assert (np.isnan(view.order) == ~present).all()
    # The same order as the twin's, ties included.
    a, b = view.order[present], twin_order[present]
    assert (np.argsort(a, kind="stable") == np.argsort(b, kind="stable")).all()
    assert (np.sign(a[:, None] - a[None, :])[:60, :60] == np.sign(b[:, None] - b[None, :])[:60, :60]).all()
    # A threshold between two values of the order is written as a value of the column that selects its rows.
    frame = _readable(pd.DataFrame({"kk": column}))
    for threshold in np.quantile(a, [0.1, 0.37, 0.5, 0.9]):
        bound = view.bound(threshold)
        selected = query_eval(frame, f"`kk` <= {quote_value(bound)}")
        assert (selected == (view.order <= threshold)).all(), (kind, bound)


def test_exact_integer_arithmetic_never_wraps():
    numbers = np.array([-2**63, 2**63 - 1, -5, 7, 2**62], dtype=np.int64)
    assert exact_spread(numbers) == 2**64 - 1
    assert exact_sum(numbers) == sum(int(v) for v in numbers.tolist())
    unsigned = np.array([2**64 - 1, 2**63, 3], dtype=np.uint64)
    assert exact_sum(unsigned) == 2**64 - 1 + 2**63 + 3
    assert exact_float_offsets(pd.Series(numbers)).tolist() == [float(int(v) + 2**63) for v in numbers.tolist()]


# ---------------------------------------------------------------------------------------------- the trees


@pytest.mark.parametrize("tree", list(TREES))
@pytest.mark.parametrize("kind", KINDS)
def test_every_tree_finds_the_segments_of_the_float_twin(tree, kind):
    column, twin = _kind(kind, _codes())
    found, expected = TREES[tree](_frame(column)), TREES[tree](_frame(twin))
    assert len(expected) > 1
    assert _rows(found) == _rows(expected)
    if tree in ("EDA", "metric"):
        # The rules read back to their segments on the caller's own table.
        frame = _readable(_frame(column))
        for rule, mask in found.items():
            if rule != "all":
                assert (query_eval(frame, rule) == np.asarray(mask, dtype=bool)).all(), rule


@pytest.mark.parametrize("kind", KINDS)
def test_the_issue_trees_keep_min_samples_on_every_kind(kind):
    column, _ = _kind(kind, _codes())
    segments = _issue(SkewIssueDecisionTree)(_frame(column))
    assert segments and min(int(mask.sum()) for mask in segments.values()) >= 40


@pytest.mark.parametrize("tree", list(TREES))
@pytest.mark.parametrize("kind", ["Decimal with None", "datetime64", "date", "decimal128[pyarrow]", "Int64 with NA"])
def test_no_tree_search_goes_value_by_value(tree, kind, monkeypatch):
    # Each tree scores a node's candidates from one quantile grid (at most 99 of them) in one vectorised call;
    # a per-value search would hand hundreds of candidates to the Python scorers.
    handed, python_calls, plain_calls = [], [], []
    for cls in (VexoBaseEDADecisionTree, VexoBaseIssueDecisionTree):
        original = cls._score_column_candidates

        def counted(self, col, kind_, candidates, original=original):
            handed.append(len(candidates))
            return original(self, col, kind_, candidates)
        monkeypatch.setattr(cls, "_score_column_candidates", counted)
        python = cls._python_column_scores

        def counted_python(self, col, kind_, candidates, python=python):
            python_calls.append(len(candidates))
            return python(self, col, kind_, candidates)
        monkeypatch.setattr(cls, "_python_column_scores", counted_python)
    plain = VexoBaseDecisionTree._find_best_split_by_candidates

    def counted_plain(self, anode):
        plain_calls.append(anode.number_of_samples)
        return plain(self, anode)
    monkeypatch.setattr(VexoBaseDecisionTree, "_find_best_split_by_candidates", counted_plain)
    column, _ = _kind(kind, _codes())
    TREES[tree](_frame(column))
    assert max(handed, default=0) <= 99
    # The Python scorers only decide the few candidates whose screened scores tie with the best.
    assert max(python_calls, default=0) <= 3
    assert plain_calls == []


def test_the_metric_tree_splits_a_column_holding_a_nan_and_finds_the_planted_segment():
    rng = np.random.default_rng(11)
    n = 4000
    income = rng.normal(50.0, 10.0, n)
    income[17] = np.nan
    labels = rng.integers(0, 2, n)
    planted = income > np.nanquantile(income, 0.75)
    predictions = np.where(planted, 1 - labels, labels)
    tree = VexoMetricDecisionTreePandas(pd.DataFrame({"income": income}), pd.Series(labels), predictions=predictions,
                                        maximize=False, threshold=0.9, min_samples=100, max_depth=3,
                                        find_most_granular=True, continuous=["income"], categorical=[])
    tree.build_decision_tree()
    rows = {node.segment_name: node.x_mask for node in tree.nodes}
    worst = [rows[segment.raw_business_rule] for segment in tree.get_segments().values() if segment.score == 0.0]
    assert worst
    assert max(int(mask.sum()) for mask in worst) >= int(planted.sum()) * 0.9
    for mask in worst:
        assert not mask[~planted].any()


# ---------------------------------------------------------------------------------------------- measures


def _dataset(values) -> SimplePandasDataset:
    frame = pd.DataFrame({"id": values, "t": np.arange(len(values)) % 2})
    return SimplePandasDataset(x_train=frame[["id"]], y_train=frame["t"], feature_names=["id"],
                               categorical_features=[], continuous_features=["id"], target_name="t")


def test_drift_over_hashes_of_both_signs_equals_its_float_twin():
    rng = np.random.default_rng(0)
    first = rng.integers(-2**63, 2**63 - 1, 5000, dtype=np.int64)
    second = rng.integers(-2**62, 2**63 - 1, 5000, dtype=np.int64)
    found = []
    for a, b in ((first, second), (first.astype(np.float64), second.astype(np.float64))):
        base, comparison = _dataset(a), _dataset(b)
        edges = calculate_histogram_bin_breakpoints(base, comparison, "id")
        found.append((base.feature_combined_std(comparison, name="id"), len(edges),
                      measures.psi(a, b, is_categorical=False, breakpoints=edges).value))
    (std, n_edges, psi), (twin_std, twin_edges, twin_psi) = found
    assert std == pytest.approx(twin_std, rel=1e-12) and std > 4e18
    assert n_edges == twin_edges > 2
    assert psi is not None and psi == pytest.approx(twin_psi, rel=1e-9)


def _leakage_pearson(x, y):
    return float(np.corrcoef(_measured_column(pd.Series(x)), y)[0, 1])


@pytest.mark.parametrize("measure", [
    lambda x, y: pointbiserial(y, x).value,
    lambda x, y: pearsons(x, y.astype(np.float64)).value,
    lambda x, y: earth_mover_distance(x[y == 0], x[y == 1]).value,
    _leakage_pearson,
], ids=["pointbiserial", "pearsons", "earth mover's distance", "leakage pearson"])
@pytest.mark.parametrize("nullable", [False, True])
def test_correlation_and_distance_measures_equal_themselves_on_the_column_moved_by_2_60(measure, nullable):
    rng = np.random.default_rng(1)
    price = rng.integers(100, 100_000, 5000)
    y = (rng.random(5000) < 0.3 + 0.2 * (price > 50_000)).astype(int)
    near, moved = price, price + 2**60
    if nullable and measure is _leakage_pearson:
        near, moved = pd.array(near, dtype="Int64"), pd.array(moved, dtype="Int64")
    expected = measure(near, y)
    assert measure(moved, y) == pytest.approx(expected, rel=1e-12, abs=1e-15)


# ---------------------------------------------------------------------------------------------- neighbour metric


def test_a_neighbour_metric_tree_warns_once_per_feature_naming_it_and_scores_nodes_as_the_metric():
    from vexo_lanthor.core.algorithms.metric_decision_tree import _NodeNeighbours
    from vexo_lanthor.core.metrics.bias import individual_fairness

    rng = np.random.default_rng(6)
    n = 600
    gaps = rng.normal(size=n)
    gaps[::40] = np.nan
    x = pd.DataFrame({"income": rng.normal(50, 10, n), "city": rng.choice(["a", "b"], n).astype(object),
                      "with gaps": gaps, "age": rng.integers(18, 90, n)})
    labels = rng.integers(0, 2, n)
    predictions = np.where(x["income"] > 55, 1, labels)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=predictions,
                                            metric=individual_fairness, protected=rng.choice(["m", "f"], n),
                                            privileged="m", unprivileged="f", use_metric_diff=True,
                                            positive_outcome_label=1, negative_outcome_label=0, min_samples=60,
                                            max_depth=2, continuous=["income", "with gaps", "age"],
                                            categorical=["city"])
        tree.build_decision_tree()
    named = [str(w.message) for w in caught if "individual_fairness" in str(w.message)]
    assert sorted(named) == sorted(set(named)) and len(named) == 2
    assert any("'city'" in text for text in named) and any("'with gaps'" in text for text in named)
    # A node's whole rows score as the metric itself over them.
    data = x[["income", "age"]].to_numpy(dtype=np.float64)
    lists = _NodeNeighbours(data, predictions.astype(np.float64))
    assert lists.fairness(np.ones(n, dtype=bool)) == pytest.approx(
        individual_fairness(data=data, pred=predictions).value, abs=1e-12)


@pytest.mark.parametrize("group_share", [0.5, 0.1])
@pytest.mark.parametrize("side_share", [1.0, 0.3])
def test_a_groups_side_fairness_from_its_own_lists_is_its_rows_nearest_side_rows(group_share, side_share):
    # A group's lists hold only its rows: a side of the group still takes each row's k nearest rows of the
    # side itself, over the node's standardised features, as a search over every pair of rows finds them.
    from vexo_lanthor.core.algorithms.metric_decision_tree import _NodeNeighbours
    from vexo_lanthor.core.metrics.bias.metrics import NUMBER_OF_NEAREST_NEIGHBORS as k

    rng = np.random.default_rng(8)
    n = 700
    data = rng.normal(size=(n, 3))
    pred = rng.integers(0, 2, n).astype(np.float64)
    member = rng.random(n) < group_share
    lists = _NodeNeighbours(data, pred)
    lists.groups = (member, ~member)
    side = member & (rng.random(n) < side_share)
    rows = np.flatnonzero(side)
    scaled = (data - data.mean(axis=0)) / data.std(axis=0)
    gaps = ((scaled[rows, None, :] - scaled[None, rows, :]) ** 2).sum(axis=2)
    near = np.argsort(gaps, axis=1, kind="stable")[:, :k]
    expected = 1.0 - np.mean(np.abs(pred[rows] - pred[rows][near].mean(axis=1)))
    assert lists.fairness(side, 0) == pytest.approx(expected, abs=1e-12)
    assert lists.fairness(side, 0) == pytest.approx(lists.fairness(side), abs=1e-12)


@pytest.mark.parametrize("use_metric_diff", [False, True])
@pytest.mark.parametrize("column", ["distinct", "ties", "with NaN", "ties and NaN", "beside text"])
@pytest.mark.parametrize("seed", [0, 1])
def test_a_neighbour_metric_scores_every_threshold_of_a_column_at_once_as_one_by_one(column, use_metric_diff, seed):
    from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score
    from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, _less_equal
    from vexo_lanthor.core.metrics.bias import individual_fairness

    rng = np.random.default_rng(seed)
    n = 400
    values = rng.normal(size=n)
    if "ties" in column:
        values = np.round(values * 2) / 2
    if "NaN" in column:
        values[rng.random(n) < 0.05] = np.nan
    x = pd.DataFrame({"kk": values, "other": rng.normal(size=n), "age": rng.integers(18, 30, n)})
    if column == "beside text":  # the table is held as objects: each node reads its columns' floats
        x["city"] = rng.choice(["a", "b"], n).astype(object)
    labels = rng.integers(0, 2, n)
    predictions = np.where(rng.random(n) < 0.3, 1 - labels, labels)
    tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=predictions, metric=individual_fairness,
                                        protected=rng.choice(["m", "f"], n, p=[0.7, 0.3]), privileged="m",
                                        unprivileged="f", use_metric_diff=use_metric_diff, positive_outcome_label=1,
                                        negative_outcome_label=0, min_samples=20, max_depth=3,
                                        continuous=["kk", "other", "age"], categorical=[])
    # The whole table, and a node of a third of it (smaller sides, more rows looked up by their distances).
    for rows in (np.arange(n), np.sort(rng.choice(n, n // 3, replace=False))):
        node = TreeNode.of_rows(rows, n)
        for feature in ("kk", "age"):
            known = tree.get_x_masked_feature(node, feature).astype(np.float64)
            known = known[~np.isnan(known)]
            candidates = np.unique(np.concatenate([np.quantile(known, np.linspace(0, 1, 25)), [known.min() - 1]]))
            batch = tree.score_candidates(node, feature, _less_equal, "<=", candidates)
            assert batch is not None and len(batch) == len(single := [
                tree.score_split_continuous(node, value, feature) for value in candidates])
            # Both ways leave out the side that gives way to the other: the scores are those of both sides.
            neighbours = tree._neighbours_of(node)
            full = []
            for value in candidates:
                left = np.asarray(tree.get_x_masked_feature(node, feature) <= value, dtype=bool)
                sizes = int(left.sum()), int((~left).sum())
                full.append(None if min(sizes) < MIN_SIDE_ROWS else frame_score(
                    tree._neighbour_score(node, neighbours, left), tree._neighbour_score(node, neighbours, ~left),
                    *sizes, tree.min_samples, tree.maximize))
            for got, expected, whole in zip(batch, single, full):
                assert (got is None) == (expected is None) == (whole is None)
                if got is not None:
                    assert got == expected or (np.isnan(got) and np.isnan(expected))
                    assert got == whole or (np.isnan(got) and np.isnan(whole))



@pytest.mark.parametrize("use_metric_diff", [False, True])
@pytest.mark.parametrize("column", ["text", "text with None", "numbers as objects", "one rare category",
                                    "many categories"])
def test_a_neighbour_metric_scores_every_category_of_a_column_at_once_as_one_by_one(column, use_metric_diff):
    from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score
    from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, _equal
    from vexo_lanthor.core.metrics.bias import individual_fairness

    rng = np.random.default_rng(4)
    n = 360
    if column == "many categories":
        values = rng.integers(0, 40, n).astype(object)
    elif column == "numbers as objects":
        values = rng.choice([1, 2.5, 7], n).astype(object)
    else:
        values = rng.choice(["a", "b", "c"], n, p=[0.6, 0.3, 0.1]).astype(object)
    if column == "text with None":
        values[::9] = None
    if column == "one rare category":
        values[:4] = "rare"  # a side of fewer rows than neighbours, and a group side without a row
    x = pd.DataFrame({"kk": values, "other": rng.normal(size=n), "age": rng.integers(18, 30, n)})
    labels = rng.integers(0, 2, n)
    predictions = np.where(rng.random(n) < 0.3, 1 - labels, labels)
    tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=predictions, metric=individual_fairness,
                                        protected=rng.choice(["m", "f"], n, p=[0.7, 0.3]), privileged="m",
                                        unprivileged="f", use_metric_diff=use_metric_diff, positive_outcome_label=1,
                                        negative_outcome_label=0, min_samples=20, max_depth=3,
                                        continuous=["other", "age"], categorical=["kk"])
    for rows in (np.arange(n), np.sort(rng.choice(n, n // 3, replace=False))):
        node = TreeNode.of_rows(rows, n)
        present = tree.get_x_masked_feature(node, "kk")
        candidates = pd.unique(pd.Series(present).dropna()).astype(object)
        batch = tree.score_candidates(node, "kk", _equal, "==", candidates)
        single = [tree.score_split_categorical(node, value, "kk") for value in candidates]
        neighbours = tree._neighbours_of(node)
        full = []
        for value in candidates:
            left = np.asarray(present == value, dtype=bool)
            sizes = int(left.sum()), int((~left).sum())
            full.append(None if min(sizes) < MIN_SIDE_ROWS else frame_score(
                tree._neighbour_score(node, neighbours, left), tree._neighbour_score(node, neighbours, ~left),
                *sizes, tree.min_samples, tree.maximize))
        assert batch is not None and len(batch) == len(single) == len(candidates) > 1
        for got, expected, whole in zip(batch, single, full):
            assert (got is None) == (expected is None) == (whole is None)
            if got is not None:
                assert got == expected or (np.isnan(got) and np.isnan(expected))
                assert got == whole or (np.isnan(got) and np.isnan(whole))


_CELLS = {
    "text": ["a", "b", "c", "a"],
    "text with None and NaN": ["a", None, float("nan"), "b"],
    "numbers as objects": [1, 2.5, 7, np.int64(2), np.float64(7.0)],
    "booleans beside ones": [True, 1, 1.0, False, 0, None],
    "numpy text": [np.str_("a"), "a", np.str_("b")],
    "decimals": [Decimal("1.5"), Decimal("2"), 1.5],
    "missing as NA": ["a", pd.NA, "b"],
    "dates": [datetime.date(2020, 1, 1), datetime.date(2021, 1, 1), "x"],
}


@pytest.mark.parametrize("candidates", ["each once", "some", "equal pair", "NaN", "none of the cells"])
@pytest.mark.parametrize("cells", list(_CELLS))
def test_a_rows_category_among_the_candidates_is_where_comparing_each_candidate_places_it(cells, candidates):
    # The metric tree places each row among a column's categories by one lookup: where it answers, it is where
    # comparing the cells with each candidate in turn places them, and it leaves the other kinds to that.
    from vexo_lanthor.core.algorithms._node_values import category_positions

    rng = np.random.default_rng(len(cells) + len(candidates))
    pool = _CELLS[cells]
    values = np.empty(60, dtype=object)
    values[:] = [pool[i] for i in rng.integers(0, len(pool), 60)]
    distinct = list(dict.fromkeys(v for v in pool if v is not None and v is not pd.NA and v == v))
    # "equal pair": two candidates equal to each other (the same one twice; True beside 1 among booleans).
    pair = [True, 1] if cells == "booleans beside ones" else distinct[:1] * 2
    offered = {"each once": distinct, "some": distinct[:2], "equal pair": pair, "NaN": distinct[:1] + [float("nan")],
               "none of the cells": ["zz"]}
    chosen = np.empty(len(offered[candidates]), dtype=object)
    chosen[:] = offered[candidates]
    found = category_positions(values, chosen)
    plain = np.full(len(values), len(chosen), dtype=np.int64)
    overlap = False
    try:
        for position, value in enumerate(chosen):
            left = np.asarray(values == value, dtype=bool)
            overlap |= bool(np.any(plain[left] != len(chosen)))
            plain[left] = position
    except TypeError:
        overlap = True
    if cells in ("decimals", "missing as NA") or candidates in ("equal pair", "NaN"):
        assert found is None
    else:
        assert found is not None and not overlap
        np.testing.assert_array_equal(found, plain)


class _Label(str):
    """Text of a subclass of its own, equal to the plain text of the same characters."""


_MORE_CELLS = {
    "numbers, text and missing mixed": [1, "a", 1.0, True, None, float("nan"), np.float64("nan"), -0.0, 0, False,
                                        np.int64(1), np.str_("a"), "b", 2.5],
    "one value": ["a"],
    "missing only": [None, float("nan")],
    "wide integers beside floats": [2**53, 2**53 + 1, float(2**53), np.int64(2**53 + 1), 2**63 + 5],
    "a text subclass beside plain text": [_Label("a"), "a", _Label("b"), "c"],
}


@pytest.mark.parametrize("lookup", ["by dict", "by hash table"])
@pytest.mark.parametrize("rows", ["every row", "a random half", "one row", "no row"])
@pytest.mark.parametrize("candidates", ["each once", "some", "equal pair", "NaN", "none of the cells", "None"])
@pytest.mark.parametrize("cells", list(_CELLS) + list(_MORE_CELLS))
def test_a_columns_codes_place_any_rows_among_the_candidates_as_their_cells_lookup_does(cells, candidates, rows,
                                                                                       lookup, monkeypatch):
    # The metric tree codes a categorical column once per build and places a node's rows among its candidates
    # through their codes (few distinct values by a dict, many by a hash table): for any rows and candidates it is
    # the answer of looking the rows' cells up, also where that lookup refuses (None).
    from vexo_lanthor.core.algorithms import _node_values
    from vexo_lanthor.core.algorithms._node_values import (category_codes, category_positions,
                                                           coded_category_positions)

    if lookup == "by hash table":
        monkeypatch.setattr(_node_values, "_DICT_LOOKUPS", 0)

    rng = np.random.default_rng(len(cells) + 7 * len(candidates) + len(rows))
    pool = {**_CELLS, **_MORE_CELLS}[cells]
    column = np.empty(80, dtype=object)
    column[:] = [pool[i] for i in rng.integers(0, len(pool), 80)]
    picked = {"every row": np.arange(80), "a random half": np.sort(rng.choice(80, 40, replace=False)),
              "one row": np.array([int(rng.integers(0, 80))]), "no row": np.zeros(0, dtype=np.int64)}[rows]
    distinct = list(dict.fromkeys(v for v in pool if v is not None and v is not pd.NA and v == v))
    offered = {"each once": distinct, "some": distinct[:2], "equal pair": distinct[:1] * 2,
               "NaN": distinct[:1] + [float("nan")], "none of the cells": ["zz"], "None": [None] + distinct[:1]}
    chosen = np.empty(len(offered[candidates]), dtype=object)
    chosen[:] = offered[candidates]
    expected = category_positions(column[picked], chosen)
    coded = category_codes(column)
    if coded is None:
        # Refused for the column: its cells are not all of kinds a lookup by hash decides.
        assert category_positions(column, chosen) is None
        return
    found = coded_category_positions(coded[0][picked], coded[1], chosen)
    assert (found is None) == (expected is None)
    if found is not None:
        np.testing.assert_array_equal(found, expected)
        assert found.dtype == expected.dtype


@pytest.mark.parametrize("n", [900, 4000])
@pytest.mark.parametrize("use_metric_diff", [False, True])
@pytest.mark.parametrize("features", ["continuous", "with ties", "with NaN", "duplicate rows"])
def test_a_neighbour_metric_tree_equals_the_tree_of_ball_trees_scored_one_by_one(features, use_metric_diff, n,
                                                                                 monkeypatch):
    # Lists compared pair by pair or through the k-d tree (4000 rows: the groups' lists), the rows whose distances
    # tie from the ball tree, sides of every threshold at once and sides that give way left out: the tree is
    # the one grown with every neighbour list from a ball tree and every candidate scored alone, also after
    # the predictions are written in place.
    from sklearn.neighbors import NearestNeighbors

    import vexo_lanthor.core.algorithms.metric_decision_tree as metric_tree
    import vexo_lanthor.core.metrics.bias.metrics as bias_metrics
    from vexo_lanthor.core.metrics.bias import individual_fairness

    rng = np.random.default_rng(12)
    x = pd.DataFrame({"income": rng.normal(50, 10, n), "tenure": rng.exponential(4.0, n),
                      "age": rng.integers(18, 90, n) if features == "with ties" else rng.normal(40, 9, n),
                      "city": rng.choice(["a", "b", "c"], n).astype(object)})
    if features == "with NaN":  # a column searched by itself beside those sharing the node's grid
        x.loc[rng.random(n) < 0.03, "tenure"] = np.nan
    if features == "duplicate rows":  # a few rows' distances tie, in every node holding them
        x.iloc[np.arange(5, n, 97)] = x.iloc[np.arange(5, n, 97) - 3].to_numpy()
    labels = rng.integers(0, 2, n)
    predictions = np.where((x["income"] > 55) & (rng.random(n) < 0.6), 1 - labels, labels)
    protected = rng.choice(["m", "f"], n, p=[0.6, 0.4])

    def grown(pred, plain=False):
        tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=pred, metric=individual_fairness,
                                            protected=protected, privileged="m", unprivileged="f",
                                            use_metric_diff=use_metric_diff, positive_outcome_label=1,
                                            negative_outcome_label=0, min_samples=40, max_depth=3, threshold=1.0,
                                            continuous=["income", "tenure", "age"], categorical=["city"])
        if plain:  # the plain search's candidates, each scored alone
            from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree

            tree.score_candidates = lambda *args, **kwargs: None
            tree._find_best_split_by_candidates = lambda node: VexoBaseDecisionTree._find_best_split_by_candidates(
                tree, node)
        tree.build_decision_tree()
        return tree

    def exact(score):
        return None if score is None else "nan" if np.isnan(score) else float(score).hex()

    def shape(tree):
        return [(node.segment_name, node.parent_index, exact(node.score)) for node in tree.nodes]

    fast = grown(predictions)
    with monkeypatch.context() as patch:
        def ball_tree(points, k):
            return NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(points).kneighbors(
                points, return_distance=False)

        patch.setattr(metric_tree, "nearest_indices", ball_tree)
        patch.setattr(bias_metrics, "nearest_indices", ball_tree)
        patch.setattr(metric_tree, "CANDIDATES_AVAILABLE", False)  # no node's lists taken from its parent's
        plain = grown(predictions, plain=True)
    assert len(fast.nodes) > 5 and shape(fast) == shape(plain)
    predictions[: n // 2] = predictions[: n // 2][::-1].copy()
    fast.build_decision_tree()
    assert shape(fast) == shape(grown(predictions.copy()))


@pytest.mark.parametrize("column", ["normal", "ties", "with NaN", "with infinities", "both zeros", "one value and NaN",
                                    "two values"])
@pytest.mark.parametrize("rows", [30, 90, 600])
def test_the_metric_trees_candidates_are_numpys_quantiles_of_the_present_values(column, rows):
    # The metric tree reads its candidates from the native quantile kernel: they are the plain search's own,
    # bit for bit, on every shape of column the search hands it.
    from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree

    rng = np.random.default_rng(rows)
    numbers = rng.normal(size=rows)
    if column == "ties":
        numbers = np.round(numbers)
    elif column == "with NaN":
        numbers[::7] = np.nan
    elif column == "with infinities":
        numbers[::11], numbers[1::13] = np.inf, -np.inf
    elif column == "both zeros":
        numbers[::3], numbers[1::3] = 0.0, -0.0
    elif column == "one value and NaN":
        numbers[:] = 2.5
        numbers[::4] = np.nan
    elif column == "two values":
        numbers = np.where(numbers > 0, 1.0, 3.0)
    x = pd.DataFrame({"kk": numbers, "other": rng.normal(size=rows)})
    tree = VexoMetricDecisionTreePandas(x, pd.Series(rng.integers(0, 2, rows)), predictions=rng.integers(0, 2, rows),
                                        min_samples=6, continuous=["kk", "other"], categorical=[])
    found = tree._continuous_candidates("kk", numbers.copy(), False)
    expected = VexoBaseDecisionTree._continuous_candidates(tree, "kk", numbers.copy(), False)
    assert found.tobytes() == expected.tobytes()


@pytest.mark.parametrize("protected_form", ["text", "text with None", "nullable integers"])
@pytest.mark.parametrize("predictions", ["labels", "yes and no"])
def test_a_neighbour_metric_trees_node_scores_are_metric_diffs_of_the_nodes_rows(protected_form, predictions):
    # The node scores cut both groups from the whole table's masks and call the metric on each: every node's
    # score is, bit for bit, metric_diff's over the node's rows (groups of fewer rows than neighbours included),
    # also after the protected values are written in place.
    from vexo_lanthor.core.metrics.bias import individual_fairness

    rng = np.random.default_rng(21)
    n = 500
    x = pd.DataFrame({"income": rng.normal(50, 10, n), "age": rng.integers(18, 90, n),
                      "city": rng.choice(["a", "b", "c"], n).astype(object)})
    labels = rng.integers(0, 2, n)
    pred = np.where((x["income"] > 58) & (rng.random(n) < 0.7), 1 - labels, labels)
    if predictions == "yes and no":
        pred = np.where(pred == 1, "yes", "no").astype(object)
    groups = rng.choice([0, 1], n, p=[0.9, 0.1])
    protected = pd.array(groups, dtype="Int64") if protected_form == "nullable integers" else \
        np.where(groups == 0, "m", "f").astype(object)
    privileged, unprivileged = (0, 1) if protected_form == "nullable integers" else ("m", "f")
    if protected_form != "text":
        protected[::13] = None if protected_form == "text with None" else pd.NA
    tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=pred, metric=individual_fairness,
                                        protected=protected, privileged=privileged, unprivileged=unprivileged,
                                        use_metric_diff=True, positive_outcome_label="yes" if predictions != "labels"
                                        else 1, negative_outcome_label="no" if predictions != "labels" else 0,
                                        min_samples=30, max_depth=4, threshold=1.0, continuous=["income", "age"],
                                        categorical=["city"])

    def check():
        assert len(tree.nodes) > 5
        for node in tree.nodes:
            expected = tree._score_masked_segment(node)
            assert np.isnan(node.score) == np.isnan(expected) and (np.isnan(expected) or node.score == expected)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tree.build_decision_tree()
        check()
        protected[: n // 2] = protected[: n // 2][::-1].copy()
        tree.build_decision_tree()
        check()


@pytest.mark.parametrize("kept", [False, True])
@pytest.mark.parametrize("kind", ["Decimal", "Decimal with None and NaN", "Decimal within 18 digits with None",
                                  "date", "date with None"])
def test_a_view_built_from_the_tables_plain_kinds_is_the_view_of_the_column_itself(kind, kept):
    from vexo_lanthor._kinds import plain_kinds
    from vexo_lanthor._ordered_view import ordered_columns

    rng = np.random.default_rng(3)
    codes = rng.integers(0, 500, 2000)
    if kind.startswith("Decimal"):
        cells = np.array([Decimal(int(v)) / 7 for v in codes], dtype=object)
        if "18 digits" in kind:
            cells = np.array([Decimal(int(v)).scaleb(-2) for v in codes], dtype=object)
            cells[5] = Decimal("0.10000000000000001")  # a decimal whose float is another's, within int64
            cells[7] = Decimal("1.10")  # the same number as the next, written otherwise: the first is held
            cells[8] = Decimal("1.1")
        else:
            cells[5] = Decimal("0.1") + Decimal("1e-30")  # a decimal whose float is another's
        cells[6] = Decimal("0.1")
    else:
        cells = np.array([datetime.date(1990, 1, 1) + datetime.timedelta(days=int(v)) for v in codes], dtype=object)
    if "None" in kind:
        cells[::37] = None
    if "NaN" in kind:
        cells[3::41] = Decimal("NaN")
    frame = pd.DataFrame({"kk": pd.Series(cells, dtype=object), "other": rng.normal(size=2000)})
    # ``kept``: the tree's way, what plain_kinds read of the cells handed on to the views.
    read = {} if kept else None
    shared, views = ordered_columns(frame, [0], plain=plain_kinds(frame, read), read=read)
    alone, expected = ordered_columns(frame, [0])
    np.testing.assert_array_equal(shared["kk"].to_numpy(), alone["kk"].to_numpy())
    got, want = views[0], expected[0]
    np.testing.assert_array_equal(got.order, want.order)
    np.testing.assert_array_equal(got.present, want.present)
    assert list(got.held) == list(want.held) and [type(v) for v in got.held] == [type(v) for v in want.held]
    assert (got.twin is None) == (want.twin is None)
    if want.twin is not None:
        np.testing.assert_array_equal(got.twin, want.twin)
    for threshold in (-1.0, 0.0, 3.5, 77.2, float(len(want.held))):
        assert got.bound(threshold) == want.bound(threshold)


@pytest.mark.parametrize("gaps", ["none", "None", "NaN and NA"])
@pytest.mark.parametrize("form", ["distinct floats", "one float for two decimals", "one number written twice ways",
                                  "past 2**53", "beyond int64"])
def test_decimals_ordered_by_their_exact_integers_are_ordered_as_by_their_floats_and_decimals(form, gaps,
                                                                                               monkeypatch):
    # The exact integers at one scale are the fast reading; the floats with a sort of the decimals where two
    # share a float are the reading every column could always take (and the one kept for those no int64
    # names): both must give one order, one mask, the same held decimals and the same twin.
    from vexo_lanthor import _ordered_view
    from vexo_lanthor._missing import missing_mask

    rng = np.random.default_rng(len(form) + len(gaps))
    codes = rng.integers(-300, 300, 900)
    cells = np.array([Decimal(int(v)).scaleb(-3) for v in codes], dtype=object)
    if form == "one float for two decimals":
        cells[::50] = Decimal("0.10000000000000001")
        cells[1::50] = Decimal("0.1")
    elif form == "one number written twice ways":
        cells[::40] = Decimal("1.500")
        cells[1::40] = Decimal("1.5")
    elif form == "past 2**53":
        cells = np.array([Decimal(int(v)) for v in codes], dtype=object)
        cells[::30] = Decimal("9007199254740993")
        cells[1::30] = Decimal("9007199254740992")
    elif form == "beyond int64":
        cells[::30] = Decimal("12345678901234567890.5")
    if gaps == "None":
        cells[3::17] = None
    elif gaps == "NaN and NA":
        cells[3::17] = Decimal("NaN")
        cells[4::19] = pd.NA
    series = pd.Series(cells, dtype=object)
    from vexo_lanthor.kernels.decimals import decimal_numbers

    assert (decimal_numbers(cells) is None) == (form == "beyond int64")
    got = _view_of(series)
    monkeypatch.setattr(_ordered_view, "decimal_numbers", lambda cells: None)
    want = _ordered_view._decimal_view(series, missing_mask(series), None)
    np.testing.assert_array_equal(got.order, want.order)
    np.testing.assert_array_equal(got.present, want.present)
    assert list(got.held) == list(want.held) and [str(v) for v in got.held] == [str(v) for v in want.held]
    np.testing.assert_array_equal(got.twin, want.twin)


def _view_of(series: pd.Series):
    from vexo_lanthor import _ordered_view
    from vexo_lanthor._missing import missing_mask

    return _ordered_view._decimal_view(series, missing_mask(series), None)


@pytest.mark.parametrize("search", ["sweep", "per candidate"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_ranked_columns_small_node_candidate_is_a_value_it_holds_and_its_rule_reads_back(kind, search):
    # Too few rows for a grid, and the median is the maximum: a ranked column's one candidate is its largest
    # rank below the maximum (a value the column holds), not the mean of ranks, which names none; a column read
    # as floats keeps the mean of its values, and so do instants and spans (the mean instant, as their
    # nanoseconds' twin cuts), written as that instant, and integers float64 cannot hold (their exact mean,
    # written as the largest integer at or below it).
    from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, _less_equal

    codes = np.array([3, 7, 10, 12, 20, 20, 20, 20, 20, 20, 20, 20, 20, 5, 9])
    column = _kind(kind, np.resize(codes, N))[0].iloc[: len(codes)].reset_index(drop=True)
    frame = pd.DataFrame({"kk": column})
    predictions = (codes == 20).astype(int)  # wrong exactly at the maximum
    tree = VexoMetricDecisionTreePandas(frame, pd.Series(np.zeros(len(codes), dtype=int)), predictions=predictions,
                                        maximize=False, threshold=0.9, min_samples=8, max_depth=1,
                                        continuous=["kk"], categorical=[])
    if search == "per candidate":
        tree.sweep_payload = lambda: None
    root = TreeNode.of_rows(np.arange(len(codes)), len(codes))
    feature, value, _ = tree.find_best_split(root)
    present = column.dropna()
    largest = present.max()
    if not tree.ranked_feature("kk"):
        assert feature == "kk" and value == pytest.approx(np.nanmean(tree.x[:, 0]))
    elif getattr(getattr(tree._ordered_views[0].held, "dtype", None), "kind", "") in ("m", "M"):
        assert feature == "kk" and tree._ordered_views[0].bound(value) == present.mean()
    elif getattr(getattr(tree._ordered_views[0].held, "dtype", None), "kind", "") in ("i", "u"):
        whole = [int(v) for v in present]
        assert feature == "kk" and tree._ordered_views[0].bound(value) == sum(whole) // len(whole)
    else:
        assert feature == "kk" and float(value).is_integer()
        held = tree._ordered_views[0].bound(value)
        assert held == max(v for v in present if v != largest)
    child = tree.create_split_node(root, _less_equal, value, "<=", "kk")
    rows = np.flatnonzero(child.x_mask)
    assert np.array_equal(np.flatnonzero(np.asarray(query_eval(_readable(frame), child.segment_name))), rows)
    if tree.ranked_feature("kk"):
        assert rows.tolist() == [i for i, v in enumerate(column) if not pd.isna(v) and v != largest]


@pytest.mark.parametrize("chunked", [False, True])
@pytest.mark.parametrize("spread", ["within 2**53", "within int64", "beyond int64"])
def test_an_arrow_decimal_column_read_from_its_buffer_is_the_column_of_its_decimals(spread, chunked):
    # An Arrow decimal column's view and float twin come from its unscaled integers; both must be those of the
    # same cells held as Decimal objects, whatever the width of the integers, with gaps, negatives and chunks.
    from vexo_lanthor._kinds import plain_kind
    from vexo_lanthor._ordered_view import present_quantiles

    rng = np.random.default_rng(11)
    n = 3000
    codes = rng.integers(-600, 600, n)
    unit = {"within 2**53": 1, "within int64": 2**55 + 3, "beyond int64": 2**70 + 12345}[spread]
    cells = [Decimal(int(v) * unit).scaleb(-3) for v in codes]
    cells[0], cells[1] = Decimal(0).scaleb(-3), Decimal(-1).scaleb(-3)  # zero and the word boundary at -1
    for row in range(7, n, 37):
        cells[row] = None
    kind = pa.decimal128(38, 3)
    data = pa.chunked_array([pa.array(cells[:1000], kind), pa.array(cells[1000:2100], kind),
                             pa.array(cells[2100:], kind)]) if chunked else pa.chunked_array([pa.array(cells, kind)])
    column = pd.Series(pd.arrays.ArrowExtensionArray(data))
    objects = pd.Series(np.array(cells, dtype=object))
    got, want = ordered_view(column), ordered_view(objects)
    np.testing.assert_array_equal(got.order, want.order)
    np.testing.assert_array_equal(got.present, want.present)
    assert list(got.held) == list(want.held)
    for threshold in (-1.0, 0.0, 3.5, 77.2, 400.0, float(len(want.held))):
        assert got.bound(threshold) == want.bound(threshold)
        assert type(got.bound(threshold)) is type(want.bound(threshold))
    levels = np.linspace(0, 1, 21)
    rows = np.arange(0, n, 3)
    np.testing.assert_array_equal(present_quantiles(got.order, rows, levels),
                                  present_quantiles(want.order, rows, levels))
    floats = plain_kind(column)
    np.testing.assert_array_equal(floats.to_numpy(), plain_kind(objects).to_numpy())
    assert floats.dtype == np.float64
    labels = (codes > 100).astype(int)
    predictions = np.where(codes < -200, 1 - labels, labels)
    other = rng.normal(size=n)
    segments = []
    for values in (column, objects):
        tree = VexoMetricDecisionTreePandas(pd.DataFrame({"kk": values, "other": other}), pd.Series(labels),
                                            predictions=predictions, maximize=False, threshold=0.9, min_samples=60,
                                            max_depth=3, find_most_granular=True, continuous=["kk", "other"],
                                            categorical=[])
        tree.build_decision_tree()
        segments.append({node.segment_name: np.flatnonzero(node.x_mask).tolist() for node in tree.nodes})
    assert segments[0] == segments[1] and len(segments[0]) > 1
    assert any("kk" in name for name in segments[0])


@pytest.mark.parametrize("kind", ["Decimal with None", "date"])
def test_the_values_a_view_holds_stay_those_it_read_after_the_column_is_written_in_place(kind):
    # The held values are rows of the view's own copy of the cells: a later write to the caller's column
    # changes neither the rules of the search that read it nor their values' kind.
    from vexo_lanthor._kinds import plain_kinds
    from vexo_lanthor._ordered_view import ordered_columns

    codes = np.random.default_rng(8).integers(0, 300, 1500)
    column = _kind(kind, codes)[0]
    frame = pd.DataFrame({"kk": column})
    read: dict = {}
    _, views = ordered_columns(frame, [0], plain=plain_kinds(frame, read), read=read)
    view = views[0]
    before = [view.bound(float(rank)) for rank in range(len(view.held))]
    cells = frame["kk"].to_numpy()
    assert np.shares_memory(cells, frame["kk"].to_numpy())
    present = np.flatnonzero(~pd.isna(cells))
    cells[present] = cells[present[::-1]]  # every present cell rewritten, in place
    cells[present[:5]] = None
    after = [view.bound(float(rank)) for rank in range(len(view.held))]
    assert after == before and [type(v) for v in after] == [type(v) for v in before]
    assert before == sorted(set(v for v in column if not pd.isna(v)))


class _Day(datetime.date):
    """A date of a subclass: read as the date it is."""


DATE_FORMS = {
    "around the epoch": [datetime.date(1970, 1, 1), datetime.date(1969, 12, 31), datetime.date(1970, 3, 1)],
    "long before 1970": [datetime.date(1900, 2, 28), datetime.date(1900, 3, 1), datetime.date(1601, 1, 1),
                         datetime.date(1066, 10, 14)],
    "the ends of the calendar": [datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.date(2262, 4, 12)],
    "subclass": [_Day(2001, 5, 6), datetime.date(2001, 5, 6), datetime.date(2001, 5, 7)],
}
DATE_GAPS = {"none": [], "None": [None], "NaN and NA": [float("nan"), pd.NA], "NaT": [pd.NaT]}


@pytest.mark.parametrize("gaps", list(DATE_GAPS))
@pytest.mark.parametrize("form", list(DATE_FORMS))
def test_dates_ordered_by_their_days_are_ordered_as_a_sort_of_the_dates(form, gaps):
    # The days read from the cells in one pass are the fast reading; a sort of the date objects themselves is
    # the reading any column of objects takes: one order, one mask, the same held dates and rules.
    values = (DATE_FORMS[form] + [datetime.date(2000, 1, 1) + datetime.timedelta(days=int(v))
                                  for v in np.random.default_rng(1).integers(-40_000, 40_000, 200)]) * 2
    values += DATE_GAPS[gaps] * 3
    cells = np.array([values[i] for i in np.random.default_rng(len(form)).permutation(len(values))], dtype=object)
    view = ordered_view(pd.Series(cells, dtype=object))
    from vexo_lanthor._ordered_view import _HeldCells
    assert isinstance(view.held, _HeldCells)  # read by days, not sorted as objects
    codes, uniques = pd.factorize(pd.Series(cells, dtype=object), sort=True, use_na_sentinel=True)
    present = codes >= 0
    np.testing.assert_array_equal(view.present, present)
    np.testing.assert_array_equal(view.order[present], codes[present].astype(np.float64))
    assert np.isnan(view.order[~present]).all()
    assert list(view.held) == list(uniques)
    for rank in (0.0, 2.5, len(uniques) / 2, len(uniques) - 1.0):
        assert view.bound(rank) == uniques[int(rank)]


def test_a_datetime_among_dates_is_refused_as_the_objects_compare():
    # No day count names a datetime, and a datetime and a date have no order: such a column raises the
    # TypeError of their comparison, as any column of objects without an order does.
    cells = np.array([datetime.date(2000, 1, 2), None, datetime.datetime(2000, 1, 1, 12), datetime.date(1999, 5, 1)],
                     dtype=object)
    with pytest.raises(TypeError, match="not supported between instances"):
        ordered_view(pd.Series(cells, dtype=object))


@pytest.mark.parametrize("gap", [None, pd.NA, pd.NaT, float("nan"), np.float64("nan"), Decimal("NaN"),
                                 Decimal("-sNaN")], ids=repr)
@pytest.mark.parametrize("kind", ["Decimal", "Decimal beyond int64", "date"])
def test_the_cells_a_view_reads_as_missing_are_the_missing_cells(kind, gap):
    # The kernels' own reading of the gaps stands in for the missing mask: it must be that mask.
    from vexo_lanthor._missing import missing_mask

    if kind == "date" and isinstance(gap, Decimal) and gap.is_snan():
        pytest.skip("a signalling decimal NaN among dates is no gap of a date column")
    if kind == "date":
        values = [datetime.date(1969, 7, 20), datetime.date(2000, 1, 1), datetime.date(1969, 7, 20)]
    else:
        values = [Decimal("1.25"), Decimal("-7"), Decimal("1.25")]
        if kind == "Decimal beyond int64":
            values.append(Decimal("123456789012345678901.5"))
    cells = np.array(values + [gap, values[1], gap], dtype=object)
    series = pd.Series(cells, dtype=object)
    view = ordered_view(series)
    np.testing.assert_array_equal(view.present, ~missing_mask(series))
    assert np.isnan(view.order[~view.present]).all() and not np.isnan(view.order[view.present]).any()
    assert view.order[0] == view.order[2] and view.bound(view.order[1]) == values[1]


def test_ordered_columns_frame_holds_the_orders_and_the_callers_columns_uncopied():
    """The searched frame costs no more than the views' orders: its replaced columns are the orders themselves
    and its other columns the caller's own, never copied into one block, and the caller's frame is untouched."""
    from vexo_lanthor._ordered_view import ordered_columns

    frame = pd.DataFrame({"f": np.linspace(0.0, 1.0, 50), "i": np.arange(50, dtype=np.int64),
                          "t": np.array(["a", "b"] * 25, dtype=object), "g": np.arange(50.0)[::-1]})
    before = frame.copy()
    out, views = ordered_columns(frame, [0, 1, 3])
    assert sorted(views) == [1]
    assert list(out.columns) == list(frame.columns) and out.index.equals(frame.index)
    assert np.shares_memory(out["i"].to_numpy(), views[1].order)
    for label in ("f", "t", "g"):
        assert np.shares_memory(out[label].to_numpy(), frame[label].to_numpy())
    np.testing.assert_array_equal(out["i"].to_numpy(), np.arange(50.0))
    pd.testing.assert_frame_equal(frame, before)
