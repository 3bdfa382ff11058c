"""A neighbour metric tree's node lists taken from its parent node's candidates: the lists a search of the node's
own rows gives, and the tree the plain search grows, on every shape of table."""

import warnings

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.core.algorithms.metric_decision_tree as metric_tree
import vexo_lanthor.core.metrics.bias.metrics as bias_metrics
from vexo_lanthor.core.algorithms.metric_decision_tree import VexoMetricDecisionTreePandas, _NodeNeighbours
from vexo_lanthor.core.metrics.bias import individual_fairness
from vexo_lanthor.kernels import neighbours


def _features(shape: str, n: int, rng) -> np.ndarray:
    if shape == "continuous":
        return np.column_stack([rng.normal(50, 10, n), rng.exponential(4.0, n), rng.normal(size=n)])
    if shape == "ties":  # whole numbers: many equal distances
        return np.column_stack([rng.integers(0, 8, n), rng.integers(18, 30, n)]).astype(np.float64)
    if shape == "duplicate rows":
        data = rng.normal(size=(n, 3))
        data[np.arange(9, n, 9)] = data[np.arange(9, n, 9) - 5]
        return data
    if shape == "constant feature":
        return np.column_stack([rng.normal(size=n), np.full(n, 7.0), rng.gamma(2.0, 2.0, n)])
    if shape == "a crowd of copies":  # one point held by a fifth of the rows
        data = rng.normal(size=(n, 2))
        data[: n // 5] = data[n // 5]
        return data
    if shape == "far outlier":
        data = rng.normal(size=(n, 3))
        data[n // 3] *= 1e5
        return data
    raise AssertionError(shape)


SHAPES = ["continuous", "ties", "duplicate rows", "constant feature", "a crowd of copies", "far outlier"]


def _child(data: np.ndarray, selection: str, rng) -> np.ndarray:
    """Positions of a child node's rows among its parent's, as a split would cut them."""
    n = len(data)
    if selection == "all but an edge slice":  # the larger side of a split near an end of a feature
        return np.flatnonzero(data[:, 0] > np.quantile(data[:, 0], 0.03))
    if selection == "a half":
        return np.flatnonzero(data[:, -1] <= np.median(data[:, -1]))
    if selection == "a random nine tenths":
        return np.flatnonzero(rng.random(n) < 0.9)
    if selection == "a small slice":
        return np.flatnonzero(data[:, 0] <= np.quantile(data[:, 0], 0.2 if n < 1000 else 0.05))
    raise AssertionError(selection)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("selection", ["all but an edge slice", "a half", "a random nine tenths", "a small slice"])
@pytest.mark.parametrize("grouped", [False, True])
@pytest.mark.parametrize("n", [400, 3000])
def test_a_nodes_lists_from_its_parents_candidates_are_the_lists_of_its_own_rows(shape, selection, grouped, n,
                                                                                  monkeypatch):
    # A child and a grandchild of a node, each standardised by its own rows, take their lists from the node
    # above them where that is proven, and search the other rows: every (group's) list is, entry for entry, the
    # one nearest_indices gives over the node's own standardised rows.
    rng = np.random.default_rng(n + len(shape))
    data = _features(shape, n, rng)
    pred = rng.integers(0, 2, n).astype(np.float64)
    member = rng.random(n) < 0.55
    proven = []
    derive = neighbours.derived_candidates

    def counted(*args):
        found = derive(*args)
        proven.append(int(found[5].sum()))
        return found

    monkeypatch.setattr(metric_tree, "derived_candidates", counted)
    monkeypatch.setattr(metric_tree, "_CANDIDATE_ROWS", 40)  # small nodes take their lists from their parents too
    group = 0 if grouped else None

    def node(rows, parent):
        made = _NodeNeighbours(data[rows], pred[rows], parent)
        made.groups = (member[rows], ~member[rows])
        return made

    def expected(rows):
        own = np.arange(len(rows)) if group is None else np.flatnonzero(member[rows])
        if len(own) < bias_metrics.NUMBER_OF_NEAREST_NEIGHBORS:  # no side of it is measured
            return np.zeros((len(own), 0), dtype=np.int64)
        scaled = bias_metrics.standardised(data[rows])[own]
        return neighbours.nearest_indices(scaled, min(len(own), 80))

    top = node(np.arange(n), None)
    np.testing.assert_array_equal(top.lists(group)[1], expected(np.arange(n)))
    top.release_lists()
    among = _child(data, selection, rng)
    child = node(among, (top, among))
    np.testing.assert_array_equal(child.lists(group)[1], expected(among))
    child.release_lists()
    below = _child(data[among], selection, rng)
    grandchild = node(among[below], (child, below))
    np.testing.assert_array_equal(grandchild.lists(group)[1], expected(among[below]))
    if shape in ("continuous", "constant feature") and selection in ("all but an edge slice", "a random nine tenths"):
        assert len(proven) == 2 and min(proven) > 0  # the parents' candidates did answer


@pytest.mark.parametrize("shape", ["continuous", "ties", "duplicate rows", "constant feature", "a crowd of copies"])
@pytest.mark.parametrize("predictions", ["labels", "fractions", "yes and no"])
@pytest.mark.parametrize("use_metric_diff", [False, True])
@pytest.mark.parametrize("min_samples", [25, 150])
def test_a_neighbour_metric_tree_with_lists_from_parents_is_the_plain_tree(shape, predictions, use_metric_diff,
                                                                           min_samples, monkeypatch):
    # Small and large nodes, whole-number, fractional and text predictions: the tree whose nodes take their lists
    # from their parents' candidates is, node for node and bit for bit, the one grown with every list from a
    # ball tree of the node's own rows and every candidate's sides measured alone.
    from sklearn.neighbors import NearestNeighbors

    from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree

    n = 1500
    rng = np.random.default_rng(min_samples + len(shape))
    data = _features(shape, n, rng)
    x = pd.DataFrame({f"f{i}": data[:, i] for i in range(data.shape[1])})
    x["city"] = rng.choice(["a", "b", "c"], n).astype(object)
    labels = rng.integers(0, 2, n)
    flipped = np.where((data[:, 0] > np.quantile(data[:, 0], 0.7)) & (rng.random(n) < 0.6), 1 - labels, labels)
    pred = flipped if predictions == "labels" else np.clip(flipped * 0.8 + rng.random(n) * 0.25, 0.0, 1.0)
    if predictions == "yes and no":
        pred = np.where(flipped == 1, "yes", "no").astype(object)
    positive, negative = ("yes", "no") if predictions == "yes and no" else (1, 0)
    protected = rng.choice(["m", "f"], n, p=[0.6, 0.4])
    proven = []
    derive = neighbours.derived_candidates

    def counted(*args):
        found = derive(*args)
        proven.append(int(found[5].sum()))
        return found

    def grown(plain=False):
        with warnings.catch_warnings():  # the text column has no distance: one warning says so
            warnings.simplefilter("ignore")
            tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=pred, metric=individual_fairness,
                                                protected=protected, privileged="m", unprivileged="f",
                                                use_metric_diff=use_metric_diff, positive_outcome_label=positive,
                                                negative_outcome_label=negative, min_samples=min_samples, max_depth=6,
                                                threshold=1.0, continuous=list(x.columns[:-1]), categorical=["city"])
            if plain:
                tree.score_candidates = lambda *args, **kwargs: None
                tree._find_best_split_by_candidates = \
                    lambda node: VexoBaseDecisionTree._find_best_split_by_candidates(tree, node)
            tree.build_decision_tree()
        return tree

    def shape_of(tree):
        return [(node.segment_name, node.parent_index,
                 None if node.score is None else "nan" if np.isnan(node.score) else float(node.score).hex())
                for node in tree.nodes]

    scored = []
    score_from_parent = VexoMetricDecisionTreePandas._group_fairness_from_parent

    def counted_scores(tree, *args):
        found = score_from_parent(tree, *args)
        scored.append(found is not None)
        return found

    with monkeypatch.context() as patch:
        patch.setattr(metric_tree, "derived_candidates", counted)
        patch.setattr(VexoMetricDecisionTreePandas, "_group_fairness_from_parent", counted_scores)
        patch.setattr(metric_tree, "_CANDIDATE_ROWS", 40)  # small nodes' groups too: on their own threads as well
        fast = grown()
    with monkeypatch.context() as patch:
        def ball_tree(points, k):
            return NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(points).kneighbors(
                points, return_distance=False)

        patch.setattr(metric_tree, "nearest_indices", ball_tree)
        patch.setattr(bias_metrics, "nearest_indices", ball_tree)
        patch.setattr(metric_tree, "CANDIDATES_AVAILABLE", False)
        plain = grown(plain=True)
    assert len(fast.nodes) > 5 and shape_of(fast) == shape_of(plain)
    assert sum(proven) > 0  # some node's lists came from its parent's candidates
    assert any(scored) == use_metric_diff  # and, with the groups' difference, some group's own lists


@pytest.mark.parametrize("failing_group", [0, 1])
def test_a_failure_measuring_either_groups_sides_reaches_the_search(failing_group, monkeypatch):
    # The groups' sides are measured side by side, one of them on a thread of its own: a failure of either is
    # the search's own, raised where the tree is grown.
    rng = np.random.default_rng(5)
    n = 300
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    labels = rng.integers(0, 2, n)
    measure = _NodeNeighbours.fairness_by_thresholds

    def failing(self, times, counts, kinds, group, group_index, needed):
        if group_index == failing_group:
            raise MemoryError("no room for the sides")
        return measure(self, times, counts, kinds, group, group_index, needed)

    monkeypatch.setattr(_NodeNeighbours, "fairness_by_thresholds", failing)
    monkeypatch.setattr(metric_tree, "_CANDIDATE_ROWS", 40)  # the groups of these nodes searched side by side
    tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=labels, metric=individual_fairness,
                                        protected=rng.choice(["m", "f"], n), privileged="m", unprivileged="f",
                                        use_metric_diff=True, positive_outcome_label=1, negative_outcome_label=0,
                                        min_samples=30, max_depth=3, threshold=1.0, continuous=["a", "b"],
                                        categorical=[])
    with pytest.raises(MemoryError, match="no room for the sides"):
        tree.build_decision_tree()


@pytest.mark.parametrize("failing_group", [0, 1])
def test_a_failure_scoring_either_group_from_its_parents_lists_reaches_the_build(failing_group, monkeypatch):
    # A child node's two groups are scored from their parent's lists side by side, one of them on a thread of its
    # own: a failure of either is the build's own.
    import threading

    rng = np.random.default_rng(6)
    n = 300
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n)})
    labels = rng.integers(0, 2, n)
    score = VexoMetricDecisionTreePandas._group_fairness_from_parent
    threads = []

    def failing(self, anode, group, *args):
        both_large = min(np.count_nonzero(rows) for rows in self._node_groups(anode)) >= 40
        if anode.parent_index >= 0 and both_large and group == failing_group:
            threads.append(threading.current_thread().name)
            raise MemoryError("no room for the group's lists")
        return score(self, anode, group, *args)

    monkeypatch.setattr(VexoMetricDecisionTreePandas, "_group_fairness_from_parent", failing)
    monkeypatch.setattr(metric_tree, "_CANDIDATE_ROWS", 40)  # the groups of these nodes scored side by side
    tree = VexoMetricDecisionTreePandas(x, pd.Series(labels), predictions=labels, metric=individual_fairness,
                                        protected=rng.choice(["m", "f"], n), privileged="m", unprivileged="f",
                                        use_metric_diff=True, positive_outcome_label=1, negative_outcome_label=0,
                                        min_samples=30, max_depth=3, threshold=1.0, continuous=["a", "b"],
                                        categorical=[])
    with pytest.raises(MemoryError, match="no room for the group's lists"):
        tree.build_decision_tree()
    assert threads == ["vexo-neighbour-group" if failing_group == 1 else threading.main_thread().name]
