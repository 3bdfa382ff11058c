"""The drift tree: node and split scores, argument order, side-size rules, title and a full build."""

import logging

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode
from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree
from vexo_lanthor.core.measures.drift_measures import DriftMeasure, psi


class Recorder:
    """A measure that records its calls and scores a pair by the first sample's mean."""

    __name__ = "recorder"

    def __init__(self):
        self.calls = []

    def __call__(self, first, second, **kwargs):
        self.calls.append((np.asarray(first).tolist(), np.asarray(second).tolist(), kwargs))
        return DriftMeasure("recorder", float(np.mean(first)) if len(first) else None)


def root(tree):
    return TreeNode(x_mask=np.ones(len(tree.x), dtype=bool), y_mask=np.ones(len(tree.y), dtype=bool))


def split(tree, feature, value):
    return tree.score_split_continuous(root(tree), value, feature)


@pytest.fixture
def tables():
    x = pd.DataFrame({"f": np.arange(13, dtype=float), "s": np.arange(13, dtype=float) * 10})
    y = pd.DataFrame({"f": np.arange(13, dtype=float), "s": np.arange(13, dtype=float) + 100})
    return x, y


def test_min_samples_gives_the_large_side_alone(tables):
    x, y = tables
    measure = Recorder()
    tree = VexoDriftDecisionTree(x, y, "s", measure=measure, min_samples=5, continuous=["f", "s"])
    # 3 base rows on the left, 10 on the right: the right side's score whatever the left scored.
    score = split(tree, "f", 2.0)
    assert score == pytest.approx(np.mean(np.arange(3, 13) + 100))
    # Comparison values first, base values second.
    assert measure.calls[0][0] == [100.0, 101.0, 102.0]
    assert measure.calls[0][1] == [0.0, 10.0, 20.0]


def test_one_row_side_scores_none_without_measure_or_debug(tables, caplog):
    x, y = tables
    measure = Recorder()
    tree = VexoDriftDecisionTree(x, y, "s", measure=measure, min_samples=1, continuous=["f", "s"])
    with caplog.at_level(logging.DEBUG, logger="VexoDriftDecisionTree"):
        assert split(tree, "f", 0.0) is None
    assert measure.calls == []
    assert caplog.records == []


def test_node_score_passes_base_first_and_extra_keywords(tables):
    x, y = tables
    measure = Recorder()
    tree = VexoDriftDecisionTree(x, y, "s", measure=measure, continuous=["f", "s"], breakpoints=[1, 2],
                                 max_tree_depth=3)
    assert tree.calculate_score(root(tree)) == pytest.approx(60.0)
    assert measure.calls[0][2] == {"breakpoints": [1, 2], "max_tree_depth": 3}
    split(tree, "f", 5.0)
    assert all(call[2] == {"breakpoints": [1, 2], "max_tree_depth": 3} for call in measure.calls)
    assert tree.max_depth == -1


def test_debug_lines(tables, caplog):
    x, y = tables
    tree = VexoDriftDecisionTree(x, y, "s", measure=Recorder(), continuous=["f", "s"])
    with caplog.at_level(logging.DEBUG, logger="VexoDriftDecisionTree"):
        split(tree, "f", 5.0)
    assert [r.getMessage() for r in caplog.records] == [
        "f <= 5.0 = 6 members not f <= 5.0 = 7 members",
        "Score for feature s where f <= 5.0 is 102.5",
        "Score for feature s where not (f <= 5.0) is 109.0",
    ]


def test_empty_comparison_side_gives_way_to_the_other():
    x = pd.DataFrame({"f": [0.0, 0.0, 1.0, 1.0, 1.0], "s": [1.0, 2.0, 3.0, 4.0, 5.0]})
    y = pd.DataFrame({"f": [1.0, 1.0, 1.0], "s": [3.0, 4.0, 9.0]})
    tree = VexoDriftDecisionTree(x, y, "s", continuous=["f", "s"])
    right = psi(np.array([3.0, 4.0, 9.0]), np.array([3.0, 4.0, 5.0])).value
    assert tree.score_split_categorical(root(tree), 0.0, "f") == right


def test_missing_split_values_fall_right_in_both_tables():
    x = pd.DataFrame({"f": [np.nan, 1.0, 1.0, 2.0, 2.0], "s": [1.0, 2.0, 3.0, 4.0, 5.0]})
    y = pd.DataFrame({"f": [np.nan, 1.0, 2.0], "s": [7.0, 8.0, 9.0]})
    measure = Recorder()
    tree = VexoDriftDecisionTree(x, y, "s", measure=measure, continuous=["f", "s"])
    split(tree, "f", 1.0)
    assert measure.calls[1][:2] == ([7.0, 9.0], [1.0, 4.0, 5.0])


def test_score_feature_is_never_split_on_and_title(tables):
    x, y = tables
    tree = VexoDriftDecisionTree(x, y, "age", split_on_features=["f", "age"])
    assert tree.is_split_feature("f") and not tree.is_split_feature("age")
    assert tree.get_title() == "Feature [age] Drift RCA Decision Tree"
    assert tree.disjoint_mask is True


def test_build_finds_the_drifting_segment():
    rng = np.random.default_rng(3)
    x = pd.DataFrame({"a": rng.normal(size=400), "c": rng.integers(0, 3, 400), "s": rng.normal(size=400)})
    y = pd.DataFrame({"a": rng.normal(size=300), "c": rng.integers(0, 3, 300), "s": rng.normal(size=300)})
    y.loc[y["c"] == 2, "s"] += 4
    tree = VexoDriftDecisionTree(x, y, "s", categorical=["c"], min_samples=20, threshold=1.0,
                                 find_most_granular=True, breakpoints=list(np.linspace(-4, 8, 11)))
    tree.build_decision_tree()
    assert tree.nodes[0].number_of_samples == 400
    assert len(tree.nodes[0].y_int_mask) == 300
    best = max(tree.get_segments().values(), key=lambda s: s.score)
    assert "`c` == 2" in best.raw_business_rule
