"""The dataset-backed tree core: nodes, split search, growth, threshold rules, segments, rule names and DOT."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder
from support.dataset_trees import Scripted, simple_dataset, validation_tree

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    BaseDecisionTreeDataset,
    BestSplit,
    DatasetTreeNode,
    SplitMode,
    SplitResult,
    VexoBaseDecisionTreeDataset,
    split_clause,
)
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval


class Plain(BaseDecisionTreeDataset):
    """The base class's own answers, reachable through explicit calls."""

    def calculate_score(self, anode):
        return 0.0

    def better_split_score(self, ascore1, ascore2, split1=None, split2=None):
        return super().better_split_score(ascore1, ascore2, split1, split2)

    def score_split_categorical(self, anode, split_value, split_feature):
        return None

    def score_split_continuous(self, anode, split_value, split_feature):
        return None

    def get_real_name(self, afeature, avalue):
        return super().get_real_name(afeature, avalue)

    def is_node_segment_valid(self, anode):
        return super().is_node_segment_valid(anode)

    def exceeds_threshold(self, anode):
        return super().exceeds_threshold(anode)


class NoCounting:
    """A dataset that must not be asked anything."""

    def filter_count(self, *args, **kwargs):
        raise AssertionError("counted")


def three_splits():
    return simple_dataset({"a": [1.0, 2.0, 3.0]}, train={"a": [4.0, 5.0]})


def node(count, score=None, depth=0):
    made = DatasetTreeNode(NoCounting(), number_of_samples=count, depth=depth)
    made.score = score
    return made


def debug_lines(caplog, name):
    return [r.getMessage() for r in caplog.records if r.name == name]


# -- nodes and the base ---------------------------------------------------------------------------


def test_defaults_of_a_tree_made_with_only_x():
    ds = three_splits()
    tree = Plain(ds)
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask) == (2, -1, False)
    assert tree.dataset_segment is DatasetSegment.ALL and tree.continuous_split_mode is SplitMode.PERCENTILES
    assert tree.y is None and tree.nodes == [] and tree.number_of_samples == 5
    assert tree.logger.name == "Plain"
    assert Plain(ds, encoders={"a": None}).number_of_samples == 5


def test_segment_counts_and_root_count_agree():
    ds = three_splits()
    tree = Plain(ds, dataset_segment=DatasetSegment.VALIDATION)
    root = DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION)
    assert tree.number_of_samples == root.number_of_samples == 3
    assert Plain(ds, dataset_segment=DatasetSegment.TRAINING).number_of_samples == 2
    assert Plain(ds, dataset_segment=DatasetSegment.TESTING).number_of_samples == 0


@pytest.mark.parametrize("segment, message", [(2, "Unknown segment 2"), ("VALIDATION", "Unknown segment VALIDATION")])
def test_unknown_segment(segment, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        Plain(three_splits(), dataset_segment=segment)


def test_new_node_and_explicit_count():
    made = node(7)
    assert made.number_of_samples == 7 and made.parent_index == -1 and made.child_indices == []
    assert made.score is None and made.isleaf() and made.x_mask == "" and made.y_mask is None
    made.child_indices.append(1)
    assert not made.isleaf()


def test_base_bodies():
    tree = Plain(three_splits(), min_samples=3)
    assert tree.stop_split(node(3)) and not tree.stop_split(node(4))
    assert tree.better_split_score(0.7, 0.5, (1, 99), (50, 50)) and not tree.better_split_score(0.5, 0.5)
    assert tree.better_split_score(0.1, None) and not tree.better_split_score(None, None)
    assert not tree.better_split_score(None, 0.1)
    assert tree.get_real_name("a", 3) == "3" and tree.simplify_segment_name("`a` <= 3") == "`a` <= 3"
    assert tree.get_title() == "Abstract Decision Tree"
    assert tree.exceeds_threshold(node(0)) and tree.is_split_feature("anything")
    parent = node(4)
    assert tree.is_node_segment_valid(parent)
    parent.child_indices.append(1)
    assert not tree.is_node_segment_valid(parent)


@pytest.mark.parametrize("cls", [BaseDecisionTreeDataset, VexoBaseDecisionTreeDataset])
def test_abstract_trees_cannot_be_made(cls):
    with pytest.raises(TypeError):
        cls(three_splits())


# -- split search ---------------------------------------------------------------------------------


def spy_quantiles(monkeypatch, ds):
    asked = []
    real = ds.quantiles

    def quantiles(name, quantile_vals, dataset_segment=DatasetSegment.ALL, mask=""):
        asked.append(list(quantile_vals))
        return real(name, quantile_vals, dataset_segment=dataset_segment, mask=mask)

    monkeypatch.setattr(ds, "quantiles", quantiles)
    return asked


@pytest.mark.parametrize("min_samples, rows, levels", [
    (2, 1000, [i / 100 for i in range(1, 100)]),
    (2, 50, [i * 0.04 for i in range(1, 25)]),
    (30, 100, [0.3, 0.6]),
    (2, 4, [0.5]),
    (2, 3, []),
])
def test_quantile_grid(monkeypatch, min_samples, rows, levels):
    ds = simple_dataset({"a": np.arange(rows, dtype=float)})
    asked = spy_quantiles(monkeypatch, ds)
    tree = Scripted(ds, min_samples=min_samples)
    tree.find_best_split(DatasetTreeNode(x_dataset=ds))
    assert len(asked) == 1 and asked[0] == pytest.approx(levels)
    if not levels:
        # The median is the only threshold.
        assert tree.scored == [("a", 1.0)]


def test_median_mode_takes_the_mean_when_the_median_is_the_maximum(monkeypatch):
    ds = simple_dataset({"a": [1.0, 5.0, 5.0, 5.0]})
    asked = spy_quantiles(monkeypatch, ds)
    tree = Scripted(ds, cont_split_mode=SplitMode.MEDIAN)
    tree.find_best_split(DatasetTreeNode(x_dataset=ds))
    assert asked == [] and tree.scored == [("a", 4.0)]


def test_equal_quantiles_are_scored_once(monkeypatch):
    ds = simple_dataset({"a": np.arange(8, dtype=float)})
    monkeypatch.setattr(ds, "quantiles", lambda *args, **kwargs: [10, 10, 10, 20])
    tree = Scripted(ds)
    tree.find_best_split(DatasetTreeNode(x_dataset=ds))
    assert tree.scored == [("a", 10.0), ("a", 20.0)]


def test_categories_in_order_and_first_accepted_stays():
    ds = simple_dataset({"c": list("cbaabc")}, categorical=["c"])
    tree = Scripted(ds)
    best = tree.find_best_split(DatasetTreeNode(x_dataset=ds))
    assert tree.scored == [("c", "a"), ("c", "b"), ("c", "c")]
    assert best == BestSplit((2, 4), None, "c", "a", 0.0, (0.0, 0.0))


def test_search_log_lines(caplog):
    ds = simple_dataset({"c": list("aaab"), "one": [1.0] * 4, "a": [1.0, 2.0, 3.0, 4.0]}, categorical=["c"])
    tree = Scripted(ds)
    with caplog.at_level(logging.DEBUG, logger="Scripted"):
        tree.find_best_split(DatasetTreeNode(x_dataset=ds))
    lines = debug_lines(caplog, "Scripted")
    assert lines[:5] == ['Testing split on categorical column "c"', "'c' split values = ['a', 'b']",
                         "Split Score = None", "Split Score = None", "Best Split 'None'"]
    assert lines[5:8] == ["Testing split on continuous column one using SplitMode.PERCENTILES", "No split",
                          "Best Split 'None'"]
    assert lines[8:11] == ["Testing split on continuous column a using SplitMode.PERCENTILES",
                              "Quantile Step = 0.5", "Quantiles = [0.5]"]
    assert "a split values = [2.5] , 1" in lines and 'Previous Best Split "None"' in lines
    assert lines[-1].startswith("Best Split 'BestSplit(x_counts=(2, 2)")


def test_features_not_split_on_are_never_asked(monkeypatch, caplog):
    ds = simple_dataset({"c": list("aabb"), "a": [1.0, 2.0, 3.0, 4.0]}, categorical=["c"])
    monkeypatch.setattr(ds, "get_feature_categories", lambda *a, **k: pytest.fail("asked"))
    tree = Scripted(ds, split_on_features=["a"])
    with caplog.at_level(logging.DEBUG, logger="Scripted"):
        tree.find_best_split(DatasetTreeNode(x_dataset=ds))
    assert not any("column c" in line for line in debug_lines(caplog, "Scripted"))
    assert Scripted(ds, split_on_features=[]).find_best_split(DatasetTreeNode(x_dataset=ds)) is None


def test_missing_categories_are_not_scored_and_the_tree_grows():
    ds = simple_dataset({"c": [1.0, 2.0, np.nan, 1.0, 2.0, np.nan, 1.0, 2.0]}, categorical=["c"])
    tree = Scripted(ds)
    tree.build_decision_tree()
    assert tree.scored and all(not math.isnan(value) for _, value in tree.scored)
    assert tree.nodes[1].x_mask == "`c` == 1.0" and tree.nodes[2].x_mask == "`c` != 1.0"
    assert [n.number_of_samples for n in tree.nodes[:3]] == [8, 3, 5]


def test_a_node_without_rows_offers_no_candidate():
    ds = simple_dataset({"c": list("abab"), "a": [1.0, 2.0, 3.0, 4.0]}, categorical=["c"])
    empty = DatasetTreeNode(x_dataset=ds, x_mask="`a` > 100")
    assert empty.number_of_samples == 0
    assert Scripted(ds).find_best_split(empty) is None
    assert Scripted(ds, cont_split_mode=SplitMode.MEDIAN).find_best_split(empty) is None


# -- growth ---------------------------------------------------------------------------------------


def test_child_conditions_and_names():
    ds = simple_dataset({"age": [30.0, 50.0], "colour": ["red", "blue"], "code": [1, 2]},
                        categorical=["colour", "code"])
    tree = Scripted(ds)
    root = DatasetTreeNode(x_dataset=ds)
    left = tree.create_split_node(root, 42.5, "<=", "age")
    assert (left.x_mask, left.segment_name, left.depth, left.number_of_samples) == ("`age` <= 42.5",) * 2 + (1, 1)
    assert tree.create_split_node(root, 42.5, ">", "age").x_mask == "`age` > 42.5"
    red = tree.create_split_node(left, "red", "==", "colour")
    assert red.x_mask == "`age` <= 42.5 and `colour` == 'red'"
    assert red.segment_name == '`age` <= 42.5 and `colour` == "red"' and red.depth == 2
    assert tree.create_split_node(left, "red", "!=", "colour").x_mask == "`age` <= 42.5 and `colour` != 'red'"
    assert tree.create_split_node(root, 30, "<=", "age").x_mask == "`age` <= 30"
    assert split_clause("age", "<=", "30") == "`age` <= '30'"
    assert split_clause("age", "<=", np.int64(30)) == "`age` <= 30"
    numeric = tree.create_split_node(root, 1, "==", "code")
    assert numeric.x_mask == "`code` == 1" and numeric.segment_name == "`code` == 1"


@pytest.mark.parametrize("value", ["O'Brien", 'say "hi"', "both ' and \"", "back\\slash", "x and y", "line\nbreak",
                                   " blank "])
def test_text_values_select_exactly_their_rows(value):
    cities = [value, "Paris", value, "other", "Paris"]
    ds = simple_dataset({"city": cities, "n": [1.0, 2.0, 3.0, 4.0, 5.0]}, categorical=["city"])
    tree = Scripted(ds)
    root = DatasetTreeNode(x_dataset=ds)
    equal = tree.create_split_node(root, value, "==", "city")
    other = tree.create_split_node(root, value, "!=", "city")
    assert (equal.number_of_samples, other.number_of_samples) == (2, 3)
    frame = pd.DataFrame({"city": cities})
    expected = [c == value for c in cities]
    assert list(query_eval(frame, equal.x_mask)) == expected and list(frame.eval(equal.x_mask)) == expected
    assert len(frame.query(other.x_mask)) == 3


def test_names_with_blanks_are_quoted():
    ds = simple_dataset({"my col": [1.0, 2.0, 3.0, 4.0]})
    child = Scripted(ds).create_split_node(DatasetTreeNode(x_dataset=ds), 2.5, "<=", "my col")
    assert child.x_mask == "`my col` <= 2.5" and child.number_of_samples == 2


def test_a_name_with_a_backquote_is_escaped_for_the_condition_reader():
    clause = split_clause("a`b", "<=", 1)
    assert clause == "`a\\`b` <= 1"
    frame = pd.DataFrame({"a`b": [0, 1, 2]})
    assert list(query_eval(frame, clause)) == [True, True, False]
    # pandas' own reader refuses such a name, which its error says.
    with pytest.raises(SyntaxError, match="backticks"):
        frame.eval(clause)


def eight_rows(**kwargs):
    return Scripted(simple_dataset({"a": np.arange(1.0, 9.0)}), **kwargs)


def test_growth_positions_depths_and_links():
    tree = eight_rows()
    tree.build_decision_tree()
    masks = [n.x_mask for n in tree.nodes]
    assert masks[:7] == ["", "`a` <= 4.5", "`a` > 4.5", "`a` <= 4.5 and `a` <= 2.5", "`a` <= 4.5 and `a` > 2.5",
                         "`a` > 4.5 and `a` <= 6.5", "`a` > 4.5 and `a` > 6.5"]
    assert [n.parent_index for n in tree.nodes] == [-1, 0, 0, 1, 1, 2, 2]
    assert [n.child_indices for n in tree.nodes] == [[1, 2], [3, 4], [5, 6], [], [], [], []]
    assert [n.depth for n in tree.nodes] == [0, 1, 1, 2, 2, 2, 2]
    assert tree.nodes[0].score == 0.5 and tree.nodes[1].score == 0.0
    nodes = tree.nodes
    tree.build_decision_tree()
    assert tree.nodes is nodes and len(nodes) == 7


def test_masks_of_the_comparison_dataset():
    other = simple_dataset({"a": np.arange(1.0, 9.0)})
    joint = eight_rows(y=other, disjoint_mask=True)
    joint.build_decision_tree()
    assert joint.nodes[0].y_dataset is other and joint.nodes[0].y_mask is None
    assert all(n.y_mask == n.x_mask and n.y_dataset is other for n in joint.nodes[1:])
    apart = eight_rows(y=other)
    apart.build_decision_tree()
    assert apart.nodes[0].y_dataset is None
    assert all(n.y_mask is None and n.y_dataset is other for n in apart.nodes[1:])


def test_growth_log_lines(caplog):
    tree = Scripted(simple_dataset({"a": [1.0, 2.0, 3.0, 4.0]}))
    with caplog.at_level(logging.DEBUG, logger="Scripted"):
        tree.build_decision_tree()
    lines = [line for line in debug_lines(caplog, "Scripted")
             if line.startswith(("Expanding", "Best split is", "Creating"))]
    assert lines == ["Expanding node root with 4 samples and score = 0.5",
                     "Best split is for feature a for value 2.5 with score 0.0",
                     "Creating split `a` <= 2.5", "Creating split `a` > 2.5",
                     "Expanding node `a` <= 2.5 with 2 samples and score = 0.0",
                     "Expanding node `a` > 2.5 with 2 samples and score = 0.0"]


def test_a_stopped_root_stays_alone_and_silent(caplog):
    tree = eight_rows(root_score=0.6)
    with caplog.at_level(logging.DEBUG, logger="Scripted"):
        tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 0.6 and debug_lines(caplog, "Scripted") == []


# -- the threshold tree ---------------------------------------------------------------------------


def test_options_and_category_sets():
    ds = simple_dataset({"c": [0, 1, 2, 1], "d": [5, 6, 5, 6], "a": [1.0, 2.0, 3.0, 4.0]}, categorical=["c", "d"])
    plain = Scripted(ds)
    assert plain.config == {} and plain.cat_sets == {} and plain.disjoint_mask is False
    assert plain.num_dtypes == ["c", "d", "a"] and list(plain.split_on_features) == ["c", "d", "a"]
    encoder = LabelEncoder().fit(["x", "y", "z"])
    coded = Scripted(ds, encoders={"c": encoder}, disjoint_mask=True)
    assert coded.cat_sets == {"c": {"x", "y", "z"}, "d": {5, 6}} and coded.disjoint_mask is True
    assert coded.get_real_name("c", 2) == coded.get_real_name("c", 2.0) == '"z"'
    assert Scripted(ds, encoders={}).get_real_name("c", 2) == "2"


def test_encoders_need_integer_categories():
    ds = simple_dataset({"c": ["p", "q"], "a": [1.0, 2.0]}, categorical=["c"])
    with pytest.raises(ValueError):
        Scripted(ds, encoders={})


def test_display_names():
    ds = simple_dataset({"c": ["p", "q"], "a": [1.0, 2.0]}, categorical=["c"])
    tree = Scripted(ds)
    assert tree.get_real_name("a", 3.5) == "3.5" and tree.get_real_name("a", 2.0) == "2.0"
    assert tree.get_real_name("c", "p") == '"p"'


@pytest.mark.parametrize("options, score, count, depth, stops", [
    ({}, 0.6, 10, 0, True),
    ({}, 0.5, 10, 0, False),
    ({}, 0.4, 10, 0, False),
    ({"find_most_granular": True}, 0.6, 10, 0, False),
    ({"maximize": False}, 0.4, 10, 0, True),
    ({"maximize": False}, 0.5, 10, 0, False),
    ({"maximize": False}, 0.6, 10, 0, False),
    ({"stop_max_threshold": 0.3}, 0.3, 10, 0, True),
    ({"stop_max_threshold": 0.3}, 0.35, 10, 0, False),
    ({"stop_min_threshold": 0.1}, 0.1, 10, 0, True),
    ({}, None, 10, 0, True),
    ({}, 0.1, 1, 0, True),
    ({}, 0.1, 2, 0, False),
    ({"min_samples": 0}, 0.1, 0, 0, False),
    ({"max_depth": 3}, 0.1, 10, 3, True),
    ({"max_depth": 3}, 0.1, 10, 2, False),
    ({}, 0.1, 10, 50, False),
    ({"find_most_granular": True}, math.inf, 10, 0, True),
    ({"maximize": False}, math.inf, 10, 0, True),
    ({}, -math.inf, 10, 0, False),
    ({"maximize": False}, math.nan, 10, 0, True),
])
def test_stop_rules(options, score, count, depth, stops):
    tree = Scripted(three_splits(), **options)
    assert tree.stop_split(node(count, score, depth)) is stops


@pytest.mark.parametrize("maximize, first, second, split1, split2, wins", [
    (True, 0.7, 0.5, None, None, True),
    (True, 0.5, 0.7, None, None, False),
    (False, 0.5, 0.7, None, None, True),
    (False, 0.7, 0.5, None, None, False),
    (True, math.nan, None, (1, 1), None, True),
    (True, None, None, (1, 1), None, False),
    (True, None, 0.5, (1, 1), (1, 1), False),
    (True, 0.5, 0.5, (50, 50), (80, 20), True),
    (True, 0.5, 0.5, (80, 20), (50, 50), False),
    (True, 0.5, 0.5, (60, 40), (40, 60), False),
    (True, 0.5, 0.5, None, (40, 60), False),
    (True, math.nan, 0.5, (1, 1), (1, 1), False),
    (True, 0.9, math.nan, (1, 1), (1, 1), False),
])
def test_better_split_score(maximize, first, second, split1, split2, wins):
    tree = Scripted(three_splits(), maximize=maximize)
    assert tree.better_split_score(first, second, split1, split2) is wins


@pytest.mark.parametrize("maximize, score, count, passes", [
    (True, 0.5, 5, False),
    (True, 0.6, 2, True),
    (True, 0.6, 1, False),
    (True, None, 5, False),
    (False, 0.4, 2, True),
    (False, 0.5, 2, False),
])
def test_exceeds_threshold(maximize, score, count, passes):
    tree = Scripted(three_splits(), maximize=maximize)
    assert tree.exceeds_threshold(node(count, score)) is passes
    assert tree.is_node_segment_valid(node(count, score)) is passes


def test_has_valid_children():
    tree = Scripted(three_splits())
    tree.nodes = [node(10, 0.9), node(5, 0.1), node(5, 0.1), node(3, 0.1), node(3, 0.9)]
    tree.nodes[0].child_indices = [1, 2]
    tree.nodes[1].child_indices = [3, 4]
    assert tree.has_valid_children(tree.nodes[0])
    assert not tree.has_valid_children(tree.nodes[4])
    tree.nodes[4].score = 0.1
    assert not tree.has_valid_children(tree.nodes[0])


def test_scoring_symbols():
    calls = []

    class Recorder(Scripted):
        def score_split(self, anode, split_value, split_feature, split_symbol):
            calls.append((split_value, split_feature, split_symbol))
            return SplitResult((0, 0), None, (None, None), None)

    tree = Recorder(three_splits())
    root = node(3)
    tree.score_split_categorical(root, "x", "c")
    tree.score_split_continuous(root, 2.5, "a")
    assert calls == [("x", "c", "=="), (2.5, "a", "<=")]


# -- segments -------------------------------------------------------------------------------------


def test_segments_in_stack_order_with_parents():
    ds = simple_dataset({"a": np.arange(1.0, 9.0)}, train={"a": [0.0, 0.0]})
    tree = validation_tree(ds, condition_scores={"`a` <= 4.5": 0.9, "`a` <= 4.5 and `a` <= 2.5": 0.7},
                           find_most_granular=True)
    assert tree.get_segments() == {} and tree.get_all_segments() == {}
    tree.build_decision_tree()
    raw = list(tree.get_all_segments(simplify=False, include_segments_below_min=True))
    assert raw == ["all", "`a` > 4.5", "`a` > 4.5 and `a` > 6.5", "`a` > 4.5 and `a` <= 6.5", "`a` <= 4.5",
                   "`a` <= 4.5 and `a` > 2.5", "`a` <= 4.5 and `a` <= 2.5"]
    segments = tree.get_segments()
    assert list(segments) == ["`a` <= 4.5", "`a` <= 2.5"]
    first = segments["`a` <= 2.5"]
    assert first.raw_business_rule == "`a` <= 4.5 and `a` <= 2.5" and first.parent_business_rule == "`a` <= 4.5"
    assert first.business_rule_or_mask is None and first.score == 0.7
    assert (first.number_of_samples, first.total_number_of_samples) == (2, 10)
    everything = tree.get_all_segments()
    assert everything["all"].parent_business_rule is None and everything["all"].raw_business_rule == ""
    assert everything["`a` > 4.5"].parent_business_rule == ""
    # Nodes of exactly min_samples rows are left out with their subtrees.
    assert list(everything) == ["all", "`a` > 4.5", "`a` <= 4.5"]
    assert list(tree.get_all_segments(simplify=False)) == ["all", "`a` > 4.5", "`a` <= 4.5"]


def test_all_segments_need_more_than_min_samples_rows():
    tree = Scripted(three_splits())
    tree.nodes = [node(5, 0.1), node(2, 0.2), node(3, 0.3), node(1, 0.4), node(2, 0.5)]
    tree.nodes[0].child_indices, tree.nodes[2].child_indices = [1, 2], [3, 4]
    for position, name in enumerate(["", "`a` <= 1", "`a` > 1", "`a` > 1 and `a` <= 2", "`a` > 1 and `a` > 2"]):
        tree.nodes[position].segment_name = name
    assert list(tree.get_all_segments(simplify=False)) == ["all", "`a` > 1"]
    assert list(tree.get_all_segments(simplify=False, include_segments_below_min=True)) == [
        "all", "`a` > 1", "`a` > 1 and `a` > 2", "`a` > 1 and `a` <= 2", "`a` <= 1"]


def test_equal_keys_keep_the_first_place_and_the_last_record():
    tree = Scripted(three_splits(), threshold=0.0)
    tree.nodes = [node(9, 0.1), node(4, 0.2), node(5, 0.3)]
    tree.nodes[0].child_indices = [1, 2]
    tree.nodes[1].segment_name, tree.nodes[2].segment_name = "`a` <= 2", "`a` <= 2 and `a` <= 3"
    for child in tree.nodes[1:]:
        child.parent_index = 0
    segments = tree.get_segments()
    assert list(segments) == ["all", "`a` <= 2.0"] and segments["`a` <= 2.0"].score == 0.2


# -- simplification -------------------------------------------------------------------------------


@pytest.fixture
def namer():
    ds = simple_dataset({"a": [1.0], "b": ["x"], "c": [1], "w": [pd.Timestamp("2024-01-01")],
                         "d": [pd.Timedelta("1D")]}, categorical=["b", "c"])
    return Scripted(ds)


@pytest.mark.parametrize("name, cat_sets, simplified", [
    ('`b` == "x" and `a` <= 5.5', {}, '`a` <= 5.5 and `b`  == "x"'),
    ("`a` > 1.0 and `a` <= 10 and `a` > 3 and `a` <= 7.5", {}, "`a` > 3.0 and `a` <= 7.5"),
    ("`a` <= 60", {}, "`a` <= 60.0"),
    ('`b` == "x" and `b` == "y"', {}, '`b`  == "x"'),
    ('`b` == "x" and `a` > 2 and `b` != "y"', {}, '`a` > 2.0 and `b`  == "x"'),
    ('`b` != "x" and `b` != "y"', {}, '`b` != "x" and `b` != "y"'),
    ('`b` != "x y" and `b` != "x and y"', {}, '`b` != "x and y" and `b` != "x y"'),
    ('`b` != "x" and `b` != "x"', {}, '`b` != "x"'),
    ("`c` != 10 and `c` != 9", {}, "`c` != 10 and `c` != 9"),
    ("`c` != 1 and `c` != 2", {"c": {1, 2, 3}}, "`c` == 3"),
    ("`c` != 1 and `c` != 2 and `c` != 3", {"c": {1, 2, 3, 4, 5}}, "`c` != 1 and `c` != 2 and `c` != 3"),
    ("`c` != 1", {"c": {1, 2, 3, 4}}, "`c` != 1"),
    ("`c` != 1 and `c` != 2", {"c": {1, 2}}, "`c` != 1 and `c` != 2"),
    ("`c` != 1 and `c` != 2", {"c": {1, 2, 3, np.nan}}, "`c` != 1 and `c` != 2"),
    ('`b` != "x" and `b` != "y"', {"b": {"x", "y", "z"}}, '`b` == "z"'),
    ("", {}, ""),
    ("`a` <= 1e16 and `a` > -inf", {}, "`a` > -inf and `a` <= 1e+16"),
    ("`a` <= 0.00001", {}, "`a` <= 1e-05"),
    ('`b` == "x" and `a` <=', {}, '`b`  == "x"'),
    ("`b` <= 3 and `z` == 1", {}, ""),
    # Instants are written as their text: the tightest bound of each side by the instant it names.
    ("`w` > '2024-01-05 00:00:00' and `w` <= '2024-03-01 12:00:00' and `w` > '2024-02-01 00:00:00'", {},
     '`w` > "2024-02-01 00:00:00" and `w` <= "2024-03-01 12:00:00"'),
    ("`w` <= '2024-03-01' and `w` <= 'soon'", {}, '`w` <= "2024-03-01" and `w` <= "soon"'),
    ("`w` <= '2024-03-01 00:00:00+01:00' and `w` <= '2024-03-01'", {},
     '`w` <= "2024-03-01 00:00:00+01:00" and `w` <= "2024-03-01"'),
    ("`d` > '1 days 00:00:00' and `d` <= '12 days 06:00:00' and `d` > '3 days 00:00:00'", {},
     '`d` > "3 days 00:00:00" and `d` <= "12 days 06:00:00"'),
])
def test_simplification(namer, name, cat_sets, simplified):
    namer.cat_sets = cat_sets
    assert namer.simplify_segment_name(name) == simplified
    assert namer.simplify_segment_name(name, quote_cat=True) == simplified


def test_excluded_texts_keep_their_escapes(namer):
    # Each excluded text keeps the literal the rule wrote, so the condition language reads it back.
    name = '`b` != "O\'Brien" and `b` != "a\\\\b" and `b` != "l\\nm"'
    assert namer.simplify_segment_name(name) == '`b` != "O\'Brien" and `b` != "a\\\\b" and `b` != "l\\nm"'


def test_feature_kinds_come_from_the_dataset(namer):
    namer.x.categorical_features = ["a", "b", "c"]
    assert namer.simplify_segment_name('`a` != 1.5 and `a` != 2.5') == "`a` != 1.5 and `a` != 2.5"


# -- DOT ------------------------------------------------------------------------------------------


def test_dot_of_a_tree_never_grown():
    assert Scripted(three_splits()).as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_dot_order_format_and_escaping():
    tree = Scripted(three_splits(), threshold=0.1)
    tree.nodes = [node(40, 0.123456), node(1), node(2, 0.5), node(3, 0.05), node(5, 2)]
    tree.nodes[0].child_indices, tree.nodes[1].child_indices = [1, 2], [3, 4]
    tree.nodes[1].segment_name, tree.nodes[2].segment_name = '`c` == "Paris"', '`c` != "Paris"'
    tree.nodes[3].segment_name = '`c` == "Paris" and `b` == "x and y"'
    tree.nodes[4].segment_name = '`c` == "Paris" and `a` > 2.5'
    assert tree.as_dot() == (
        'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
        '0 [label = "score = 0.1235\nsize = 40", color = red, shape=circle]\n'
        '0 -> 1 [label = "`c` == \\"Paris\\""]\n'
        '0 -> 2 [label = "`c` != \\"Paris\\""]\n'
        '2 [label = "score = 0.5000\nsize = 2", color = red, shape=circle]\n'
        '1 [label = "score = None\nsize = 1", color = blue, shape=square]\n'
        '1 -> 3 [label = "y\\""]\n'
        '1 -> 4 [label = "`a` > 2.5"]\n'
        '4 [label = "score = 2.0000\nsize = 5", color = red, shape=circle]\n'
        '3 [label = "score = 0.0500\nsize = 3", color = blue, shape=circle]\n'
        '\n}'
    )
