"""The drift trees over tables (what a pandas snapshot's root-cause scans grow) and the drift trees over datasets
(what a Spark snapshot's scans grow on the driver, over the pandas twins of its rows) grow the same tree from the
same rows: node for node the same base and comparison rows and the same score.

Each table is made as a user makes one, read into a dataset builder with its target named and no kinds
declared; the scans are called with their defaults, once as they run on a pandas snapshot and once with every
tree grown over the snapshot's datasets instead. The tables hold what made the two part: a split feature with
missing values (a nullable integer's NA, a float's NaN, an instant's NaT), instants and spans of several forms
(whose quantiles fall between the values of the other table), and p-values a rounding apart.
"""

from __future__ import annotations

import datetime
import decimal
import math
import warnings

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode
from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import VexoDriftDecisionTree as DatasetDriftTree
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.db.models import get_session
from vexo_lanthor.core.measures.drift_measures import DRIFT_MEASURES, drift_measure, kolmogorov_smirnov
from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline
from vexo_lanthor.core.projects import Project

ROWS = 360


def _with_missing(values: pd.Series, rng, share: float = 0.08) -> pd.Series:
    values = values.copy()
    values[rng.random(len(values)) < share] = None
    return values


def split_column(form: str, rng, shifted: np.ndarray) -> pd.Series:
    """The column under test, moved where ``shifted`` holds (the drifted rows of the comparison table): far enough
    that its segment's drift passes the bound by more than chance reaches at its size."""
    shifted = 3 * shifted
    whole = rng.integers(0, 6, ROWS) + shifted
    seconds = rng.integers(0, 86400 * 200, ROWS) + shifted * 86400 * 30
    if form == "Int64 with NA":
        return _with_missing(pd.Series(pd.array(whole, dtype="Int64")), rng)
    if form == "float with NaN":
        return _with_missing(pd.Series(np.round(rng.normal(size=ROWS) + shifted, 1)), rng)
    if form == "instants":
        return pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s"))
    if form == "instants with NaT":
        return _with_missing(pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s")), rng)
    if form == "time-zone instants":
        return pd.Series(pd.Timestamp("2024-01-01", tz="Europe/Paris") + pd.to_timedelta(seconds, "s"))
    if form == "microsecond instants":
        return pd.Series((pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s")).astype("datetime64[us]"))
    if form == "spans":
        return pd.Series(pd.to_timedelta(seconds, "s"))
    if form == "wide integers":
        return pd.Series((rng.integers(0, 600, ROWS) + shifted * 100) * (2**53) + 7)
    if form == "dates":
        return pd.Series([datetime.date(2023, 1, 1) + datetime.timedelta(days=int(v)) for v in seconds // 86400])
    if form == "decimals":
        return pd.Series([decimal.Decimal(int(v)).scaleb(-2) for v in rng.integers(0, 10**6, ROWS) + shifted * 10**5])
    raise AssertionError(form)


FORMS = ["Int64 with NA", "float with NaN", "instants", "instants with NaT", "time-zone instants",
         "microsecond instants", "spans", "wide integers", "dates", "decimals"]


def table(form: str, seed: int, drifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], ROWS).astype(object)
    shifted = (drifted & (c == "u")).astype(np.int64)
    c[rng.random(ROWS) < 0.05] = None
    return pd.DataFrame({
        "f": split_column(form, rng, shifted),
        "x": np.round(rng.normal(size=ROWS) + 0.7 * shifted, 1),
        "c": c,
        "y": (rng.random(ROWS) < np.where(shifted == 1, 0.95, 0.4)).astype("int64"),
    })


SCANS = {"feature drift": "scan_drift_metrics_rca", "target drift": "scan_target_drift_metrics_rca"}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield get_session()


def grown(form: str, scan: str, over_datasets: bool, monkeypatch) -> tuple[list, pd.DataFrame, pd.DataFrame]:
    """The trees a scan of a pandas snapshot grows (over its tables, or over its datasets), and what it found."""
    frames = [table(form, 0, False), table(form, 1, True)]
    datasets = [SimpleDatasetBuilder.from_split_dataframes(training=frame, target_feature="y").build()
                for frame in frames]
    snapshot = Project("drift trees").snapshots.create(name=f"{form} {scan}", dataset=datasets[0],
                                                       comparison_dataset=datasets[1], model=None)
    trees = []
    make = identify_rca_drift_pipeline._drift_tree

    def kept(on_pandas, *arguments):
        trees.append(make(on_pandas and not over_datasets, *arguments))
        return trees[-1]

    with monkeypatch.context() as patch:
        patch.setattr(identify_rca_drift_pipeline, "_drift_tree", kept)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            segments, issues, _ = getattr(snapshot, SCANS[scan])()
    return trees, segments, issues


def nodes(tree) -> list[tuple[str, int, int, object]]:
    """Each node, depth first (left child first): its place, its base and comparison rows and its score."""
    found = []

    def visit(position: int, place: str) -> None:
        node = tree.nodes[position]
        if isinstance(tree, DatasetDriftTree):
            compared = tree.y.filter_count(node.y_mask or "", tree.dataset_segment)
        else:
            compared = len(node.y_int_mask)
        found.append((place, node.number_of_samples, compared, node.score))
        for side, child in zip("LR", node.child_indices):
            visit(child, place + side)

    if tree.nodes:
        visit(0, "")
    return found


def same_score(one, other) -> bool:
    if one is None or other is None:
        return one is other
    return one == other or math.isclose(one, other, rel_tol=1e-12, abs_tol=1e-13) or (
        math.isnan(one) and math.isnan(other))


@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("form", FORMS)
def test_the_trees_over_tables_and_over_datasets_are_one_tree(store, monkeypatch, form, scan):
    tables, table_segments, table_issues = grown(form, scan, False, monkeypatch)
    datasets, dataset_segments, dataset_issues = grown(form, scan, True, monkeypatch)
    assert len(tables) == len(datasets) > 0
    assert all(isinstance(tree, DatasetDriftTree) for tree in datasets)
    assert not any(isinstance(tree, DatasetDriftTree) for tree in tables)
    for over_tables, over_datasets in zip(tables, datasets):
        first, second = nodes(over_tables), nodes(over_datasets)
        assert [node[:3] for node in first] == [node[:3] for node in second], over_tables.get_title()
        # A node too small to be a segment may go unscored on one side (its split scored the other side only).
        for (place, rows, _, score), (_, _, _, other) in zip(first, second):
            if rows >= over_tables.min_samples:
                assert same_score(score, other), (over_tables.get_title(), place)
    assert table_segments["number_of_samples"].tolist() == dataset_segments["number_of_samples"].tolist()
    assert len(table_segments) > 5 and len(table_issues) > 0
    assert table_issues["segment"].tolist() == dataset_issues["segment"].tolist()
    for one, other in zip(table_issues["measure_value"].tolist(), dataset_issues["measure_value"].tolist()):
        assert same_score(one, other)


def test_every_node_of_a_tree_over_datasets_is_scored_over_its_own_rows(store, monkeypatch):
    """A ">" child holds none of the rows missing its split feature, which "not" the clause held when the split
    was scored: its score is the measure over the rows it names, as every node's is."""
    trees, _, _ = grown("Int64 with NA", "target drift", True, monkeypatch)
    checked = 0
    for tree in trees:
        for node in tree.nodes:
            if node.score is None or not node.x_mask or node.number_of_samples < tree.min_samples:
                continue
            assert same_score(node.score, tree.score_condition(node.x_mask)), node.x_mask
            checked += " > " in node.x_mask.rsplit(" and ", 1)[-1]
    assert checked > 0


@drift_measure
def own_p_value(expected_dist, new_dist):
    """A user's own p-value measure (a two-sample test of their choice), marked as one."""
    from scipy.stats import ks_2samp

    return ks_2samp(np.asarray(expected_dist, dtype=float), np.asarray(new_dist, dtype=float))[1]


own_p_value.gives_p_values = True
DRIFT_MEASURES.remove(own_p_value)


def _far_below_rounding(order: str):
    """Base and comparison tables whose split candidates on ``a`` give p-values far below 1e-13 (1e-30 against
    1e-200), the strictly best of them first or last among the candidates."""
    rows = 1200
    rng = np.random.default_rng(5)
    a = np.repeat(np.arange(6), rows // 6).astype(float)
    if order == "shrinking":
        a = 5.0 - a
    base = pd.DataFrame({"a": a, "s": rng.normal(size=rows)})
    comparison = pd.DataFrame({"a": a, "s": rng.normal(size=rows) + 1.5 * np.repeat(np.arange(6), rows // 6)})
    return base, comparison


@pytest.mark.parametrize("over", ["tables", "datasets"])
@pytest.mark.parametrize("measure", ["built-in", "own"], ids=["built-in", "own"])
@pytest.mark.parametrize("order", ["growing", "shrinking"])
def test_both_drift_trees_tell_p_values_apart_only_relatively(over, measure, order):
    """A split score that is a p-value rounds by its own size only: p-values far below the absolute part of the
    rounding allowance are different scores, so the split kept is the strictly best candidate's, wherever it lies
    among them; both trees take the rule from what the measure is, the built-in test or a user's own."""
    from support.dataset_trees import simple_dataset
    from vexo_lanthor.core.algorithms._split_frame import SCORE_ABS_TOLERANCE
    from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import DatasetTreeNode
    from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree as TableDriftTree

    chosen = kolmogorov_smirnov if measure == "built-in" else own_p_value
    base, comparison = _far_below_rounding(order)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if over == "tables":
            tree = TableDriftTree(base, comparison, "s", measure=chosen, maximize=False, split_on_features=["a"],
                                  continuous=["a"], categorical=[])
            node = TreeNode(x_mask=np.ones(len(base), dtype=bool), y_mask=np.ones(len(comparison), dtype=bool))
            found = tree.find_best_split(node)[2]
            scores = [tree.score_split_continuous(node, value, "a") for value in np.arange(5.0)]
        else:
            first, second = simple_dataset(base), simple_dataset(comparison)
            tree = DatasetDriftTree(first, second, "s", measure=chosen, maximize=False, split_on_features=["a"])
            node = DatasetTreeNode(x_dataset=first, y_dataset=second)
            found = tree.find_best_split(node).score
            scores = [tree.score_split_continuous(node, value, "a").score for value in np.arange(5.0)]
    small = sorted(score for score in scores if 0 < score < 1e-13)
    assert len(small) >= 2 and small[0] < small[-1] * 1e-6
    assert tree.score_abs_tolerance < SCORE_ABS_TOLERANCE
    assert found == min(scores)


def _unbounded(monkeypatch) -> None:
    """Every node past its bound by no more than chance reaches is searched beneath, its level infinite or not."""
    from vexo_lanthor._chance import past_chance
    from vexo_lanthor.core.algorithms import abstract_dataset_decision_tree, abstract_decision_tree

    for module in (abstract_decision_tree, abstract_dataset_decision_tree):
        monkeypatch.setattr(module, "branch_settled", past_chance)


def _issues_by_rule(segments: pd.DataFrame, issues: pd.DataFrame) -> list[tuple]:
    """Each issue by what it names (segments are numbered over every segment recorded, so by their rule)."""
    rules = dict(zip(segments["name"].tolist(), segments["business_rule"].tolist()))
    return [(name, feature, getattr(measure, "__name__", measure), rules[segment], value)
            for name, feature, measure, segment, value in zip(issues["name"], issues["feature"], issues["measure"],
                                                               issues["segment"], issues["measure_value"])]


def _nodes_below(tree, position: int) -> list[int]:
    found, pending = [], list(tree.nodes[position].child_indices)
    while pending:
        below = pending.pop()
        found.append(below)
        pending.extend(tree.nodes[below].child_indices)
    return found


@pytest.mark.parametrize("over", ["tables", "datasets"])
@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("form", FORMS)
def test_a_node_chance_never_judges_beneath_ends_its_branch_and_the_issues_stay(store, monkeypatch, form, scan,
                                                                                 over):
    """A node past its bound whose level of chance is infinite (a p-value above an upper bound; a side of fewer
    rows than any judgement takes) is a leaf: the search grown beneath it anyway raises the very same issues, its
    nodes hold the bounded tree's (same rows, same scores), and every node beneath such a node has an infinite
    level too (the bound that makes the leaf sound)."""
    bounded, bounded_segments, bounded_issues = grown(form, scan, over == "datasets", monkeypatch)
    with monkeypatch.context() as patch:
        _unbounded(patch)
        full, full_segments, full_issues = grown(form, scan, over == "datasets", monkeypatch)
        assert len(bounded) == len(full)
        ended = 0
        for small, large in zip(bounded, full):
            kept, every = nodes(small), {node[0]: node for node in nodes(large)}
            for place, rows, compared, score in kept:
                assert every[place][1:3] == (rows, compared) and same_score(every[place][3], score), place
            ended += len(every) - len(kept)
            for position, node in enumerate(large.nodes):
                if node.score is None or not large._beyond(node.score) or large.chance_level(node) != math.inf:
                    continue
                for below in _nodes_below(large, position):
                    if large.nodes[below].score is not None:
                        assert large.chance_level(large.nodes[below]) == math.inf, (large.get_title(), below)
    found, expected = _issues_by_rule(bounded_segments, bounded_issues), _issues_by_rule(full_segments, full_issues)
    assert [issue[:4] for issue in found] == [issue[:4] for issue in expected]
    assert all(same_score(one[4], other[4]) for one, other in zip(found, expected))
    assert len(bounded_issues) > 0 and len(bounded_segments) > 5
    # The upper bound of the p-value trees is never passed by more than chance: their nodes above it end at once.
    assert ended > 0
