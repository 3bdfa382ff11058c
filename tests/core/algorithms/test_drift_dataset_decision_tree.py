"""The drift tree over datasets: construction, split scoring, its conditions and debug lines, and a real psi run."""

import logging

import numpy as np
import pandas as pd
import pytest
from support.dataset_trees import simple_dataset

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import DatasetTreeNode, SplitResult
from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import VexoDriftDecisionTree
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.measures.drift_measures import DriftMeasure, jensen_shannon, psi

LOGGER = "VexoDriftDecisionTree"


class Sizes:
    """A drift measure whose value is the base sample's size; records every call."""

    def __init__(self):
        self.calls = []

    def __call__(self, base, comparison, **kwargs):
        self.calls.append((len(base), len(comparison), kwargs))
        return DriftMeasure("sizes", float(len(base)))


def people(n=12):
    return simple_dataset({"age": np.arange(n, dtype=float), "city": ["Paris", "Rome"] * (n // 2),
                           "s": np.linspace(0.0, 1.0, n)}, categorical=["city"])


def test_construction():
    base, comparison = people(), people(4)
    measure = Sizes()
    tree = VexoDriftDecisionTree(base, comparison, "s", measure=measure, breakpoints=[0.5], max_tree_depth=3)
    assert tree.x is tree.base_dataset is base and tree.y is tree.comparison_dataset is comparison
    assert tree.drift_measure is measure and tree.kwargs == {"breakpoints": [0.5], "max_tree_depth": 3}
    assert tree.config == {"disjoint_mask": True, "breakpoints": [0.5], "max_tree_depth": 3}
    assert tree.disjoint_mask is True and tree.dataset_segment is DatasetSegment.ALL
    assert tree.logger.name == LOGGER and tree.max_depth == -1
    assert tree.get_title() == "Feature [s] Drift RCA Decision Tree"
    tree.build_decision_tree()
    assert all(kwargs == {"breakpoints": [0.5], "max_tree_depth": 3} for _, _, kwargs in measure.calls)


def test_empty_datasets():
    empty = simple_dataset({"s": np.array([], dtype=float)})
    with pytest.raises(ValueError, match=r"^The dataset has no data to use for drift calculation\.$"):
        VexoDriftDecisionTree(empty, people(), "s")
    assert VexoDriftDecisionTree(people(), empty, "s").comparison_dataset is empty
    with pytest.raises(TypeError):
        VexoDriftDecisionTree(people(), people(), "s", disjoint_mask=False)


def test_the_score_column_is_never_split_on():
    tree = VexoDriftDecisionTree(people(), people(), "s", split_on_features=["s", "age"])
    assert tree.is_split_feature("age") and not tree.is_split_feature("s") and not tree.is_split_feature("city")


def test_conditions_and_debug_lines(caplog):
    ds = people()
    measure = Sizes()
    tree = VexoDriftDecisionTree(ds, ds, "s", measure=measure)
    root = DatasetTreeNode(x_dataset=ds)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = tree.score_split(root, 4, "age", "<=")
    assert result == SplitResult((5, 7), None, (5.0, 7.0), 7.0)
    assert [r.getMessage() for r in caplog.records] == [
        "age <= 4 = 5 members not age <= 4 = 7 members",
        "Score where age <= 4 is 5.0",
        "Filter = `age` <= 4",
        "Score where not (age <= 4) is 7.0",
        "Filter = not `age` <= 4",
    ]
    caplog.clear()
    paris = DatasetTreeNode(x_dataset=ds, x_mask="`city` == 'Paris'")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = tree.score_split(paris, 4, "age", "<=")
    assert result.x_counts == (3, 3) and measure.calls[-2:] == [(3, 3, {}), (3, 3, {})]
    filters = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Filter")]
    assert filters == ["Filter = `city` == 'Paris' and `age` <= 4", "Filter = `city` == 'Paris' and not `age` <= 4"]
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        tree.score_split(root, "Paris", "city", "==")
    lines = [r.getMessage() for r in caplog.records]
    assert lines[0] == "city == Paris = 6 members not city == Paris = 6 members"
    assert lines[2] == "Filter = `city` == 'Paris'" and lines[4] == "Filter = not `city` == 'Paris'"


@pytest.mark.parametrize("value", [0, 10])
def test_a_side_of_one_row_is_not_scored(caplog, value):
    ds = people()
    measure = Sizes()
    tree = VexoDriftDecisionTree(ds, ds, "s", measure=measure)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = tree.score_split(DatasetTreeNode(x_dataset=ds), value, "age", "<=")
    assert result == SplitResult((value + 1, 11 - value), None, (None, None), None)
    assert measure.calls == [] and caplog.records == []


@pytest.mark.parametrize("rows, value, maximize, side_scores, score", [
    (12, 4, True, (5.0, 7.0), 7.0),
    (12, 4, False, (5.0, 7.0), 5.0),
    (16, 11, True, (12.0, None), 12.0),
    (16, 3, True, (None, 12.0), 12.0),
    (16, 3, False, (None, 12.0), 12.0),
])
def test_which_sides_are_scored(rows, value, maximize, side_scores, score):
    ds = people(rows)
    tree = VexoDriftDecisionTree(ds, ds, "s", measure=Sizes(), min_samples=10, maximize=maximize)
    result = tree.score_split(DatasetTreeNode(x_dataset=ds), value, "age", "<=")
    assert result.side_scores == side_scores and result.score == score


def test_a_side_without_score_gives_way():
    def left_empty(base, comparison, **kwargs):
        return DriftMeasure("m", None if len(base) == 5 else 1.5)

    ds = people()
    tree = VexoDriftDecisionTree(ds, ds, "s", measure=left_empty, maximize=False)
    assert tree.score_split(DatasetTreeNode(x_dataset=ds), 4, "age", "<=").score == 1.5


def test_psi_finds_the_drifted_city():
    rng = np.random.default_rng(7)
    n = 2000
    city = rng.choice(["Paris", "Rome", "Oslo"], n)
    base = simple_dataset({"city": city, "s": rng.normal(0, 1, n)}, categorical=["city"])
    shifted = rng.normal(0, 1, n) + np.where(city == "Paris", 3.0, 0.0)
    comparison = simple_dataset({"city": city, "s": shifted}, categorical=["city"])
    tree = VexoDriftDecisionTree(base, comparison, "s", threshold=3.0, min_samples=50)
    tree.build_decision_tree()
    segments = tree.get_segments()
    assert list(segments) == ['`city`  == "Paris"']
    paris = segments['`city`  == "Paris"']
    assert paris.number_of_samples == int(np.sum(city == "Paris")) and paris.total_number_of_samples == n
    assert tree.as_dot().startswith('digraph {\n labelloc="t"\n label="Feature [s] Drift RCA Decision Tree"\n')


def test_title_quotes_are_escaped_in_dot():
    ds = simple_dataset({'q"x': [1.0, 2.0]})
    tree = VexoDriftDecisionTree(ds, ds, 'q"x')
    assert 'label="Feature [q\\"x] Drift RCA Decision Tree"' in tree.as_dot()


def _messy_drift_pair(score_kind: str, rows: int = 400):
    """A base and a drifted comparison dataset: a text with None and an ``Int64`` with NA to split on, and a
    score column of ``score_kind`` (a double with NaN and +-inf, an ``Int64`` with NA, a boolean, a
    nullable boolean with NA, a text with None)."""
    datasets = []
    for seed, shift in ((3, 0.0), (4, 1.0)):
        rng = np.random.default_rng(seed)
        city = rng.choice(["Paris", "Rome", "Oslo"], rows).astype(object)
        city[rng.random(rows) < 0.08] = None
        n = pd.array(rng.integers(0, 9, rows), dtype="Int64")
        n[rng.random(rows) < 0.08] = pd.NA
        drifted = (city == "Paris") * shift
        x = rng.normal(size=rows) + drifted
        score = {"double": np.where(rng.random(rows) < 0.05, np.nan, x),
                 "int": pd.array(np.round(2 * x).astype(int), dtype="Int64"),
                 "bool": x > 0.3,
                 "nullable bool": pd.array(x > 0.3, dtype="boolean"),
                 "text": np.where(x > 0.3, "hi", "lo").astype(object)}[score_kind]
        if score_kind == "double":
            score[:3] = [np.inf, -np.inf, np.inf]
        elif score_kind in ("int", "nullable bool"):
            score[rng.random(rows) < 0.05] = pd.NA
        elif score_kind == "text":
            score[rng.random(rows) < 0.05] = None
        datasets.append(simple_dataset({"city": city, "n": n, "s": score}, categorical=["city"]))
    return datasets


@pytest.mark.parametrize("score_kind, categorical", [("double", False), ("int", False), ("bool", False),
                                                      ("nullable bool", False), ("text", True), ("int", True),
                                                      ("nullable bool", True)])
@pytest.mark.parametrize("measure", [psi, jensen_shannon])
def test_sides_measured_from_codes_are_the_sides_measured_from_values(monkeypatch, score_kind, categorical,
                                                                      measure):
    """The score column coded once (bins over the edges, or categories) gives each side the drift its values
    give: the same segments, sizes and scores to the last bit as the tree measuring every side's values."""
    base, comparison = _messy_drift_pair(score_kind)
    options = {"is_categorical": True} if categorical else {"breakpoints": [-1.5, -0.5, 0.0, 0.5, 1.5, 2.5]}

    def grown():
        tree = VexoDriftDecisionTree(base, comparison, "s", measure=measure, threshold=0.0, min_samples=20,
                                     find_most_granular=True, **options)
        tree.build_decision_tree()
        return tree

    fast = grown()
    monkeypatch.setattr(VexoDriftDecisionTree, "_coded_scores", lambda tree: None)
    plain = grown()
    segments = fast.get_all_segments(simplify=False, include_segments_below_min=True)
    assert len(segments) > 5
    assert segments == plain.get_all_segments(simplify=False, include_segments_below_min=True)
    assert [node.score for node in fast.nodes] == [node.score for node in plain.nodes]
