"""The in-memory tree core: nodes, memo, split search, stop rules, growth, segments, names and DOT."""

import gc
import logging
import math
import weakref

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder
from support.trees import positive_share_tree

from vexo_lanthor.core.algorithms.abstract_decision_tree import BaseDecisionTree, TreeNode, VexoBaseDecisionTree
from vexo_lanthor.kernels import sweep


class Plain(BaseDecisionTree):
    """The base class's own answers, reachable through explicit calls."""

    def is_categorical(self, acolumn):
        return super().is_categorical(acolumn)

    def is_continuous(self, acolumn):
        return super().is_continuous(acolumn)

    def calculate_score(self, anode):
        return anode.number_of_samples

    def better_split_score(self, ascore1, ascore2):
        return ascore2 is None or super().better_split_score(ascore1, ascore2)

    def score_split_categorical(self, anode, split_value, split_feature):
        return super().score_split_categorical(anode, split_value, split_feature)

    def score_split_continuous(self, anode, split_value, split_feature):
        return super().score_split_continuous(anode, split_value, split_feature)

    def stop_split(self, anode):
        return super().stop_split(anode)

    def get_real_name(self, afeature, avalue):
        return super().get_real_name(afeature, avalue)

    def is_node_segment_valid(self, anode):
        return super().is_node_segment_valid(anode)

    def exceeds_threshold(self, anode):
        return super().exceeds_threshold(anode)


class Scripted(VexoBaseDecisionTree):
    """Scores given per candidate value (a dict); node scores given per rule text."""

    def __init__(self, x, y=None, split_scores=None, node_scores=None, **kwargs):
        super().__init__(x, y if y is not None else x, **kwargs)
        self.split_scores = split_scores or {}
        self.node_scores = node_scores or {}

    def calculate_score(self, anode):
        return self.node_scores.get(anode.segment_name, 0.0)

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        return self.split_scores.get((split_feature, float(split_value)))


def frame(**columns):
    return pd.DataFrame(columns)


# -- nodes and the memo --------------------------------------------------------------------------


def test_node_without_masks_has_no_rows_and_shares_its_mask():
    node = TreeNode(unknown="ignored")
    assert node.number_of_samples == 0 and len(node.x_int_mask) == 0 and len(node.y_int_mask) == 0
    assert node.y_int_mask is node.x_int_mask and node.isleaf() and node.parent_index == -1 and node.score is None
    assert node.x_mask.shape == node.y_mask.shape == (0,)
    node.child_indices.append(1)
    assert not node.isleaf()


def test_node_positions_and_disjoint_counts():
    node = TreeNode(x_mask=np.array([False, True, True]), y_mask=np.array([True, False, False, True]), depth=2)
    assert list(node.x_int_mask) == [1, 2] and list(node.y_int_mask) == [0, 3]
    assert node.number_of_samples == 2 and node.depth == 2
    assert list(TreeNode(x_mask=np.array([1, 0, 1])).y_int_mask) == [0, 2]
    # Masks are rebuilt from the positions; y shares x's rows unless it has its own.
    assert node.x_mask.tolist() == [False, True, True] and node.y_mask.tolist() == [True, False, False, True]
    shared = TreeNode.of_rows(np.array([0, 2]), 4)
    assert shared.y_mask.tolist() == [True, False, True, False] and shared.number_of_samples == 2


def test_tree_shape_and_logger_follow_x_and_the_concrete_class():
    tree = Plain(frame(a=[1, 2, 3], b=[4, 5, 6]), frame(c=[1, 2]), extra=1)
    assert (tree.number_of_samples, tree.number_of_features) == (3, 2)
    assert tree.logger.name == "Plain" and tree.nodes == []
    assert (tree.min_samples, tree.max_depth, tree.disjoint_mask) == (2, -1, False)


def test_accessors_select_node_rows_and_memoise_one_node_at_a_time():
    tree = Plain(frame(a=[1, 2, 3], b=[4, 5, 6]), frame(c=[7, 8, 9]))
    node = TreeNode(x_mask=np.array([True, False, True]))
    first = tree.get_x_masked_feature(node, "b")
    assert list(first) == [4, 6] and list(tree.get_x_masked_feature(node)) == [1, 3]
    assert tree.get_x_masked(node).shape == (2, 2) and list(tree.get_y_masked_feature(node)) == [7, 9]
    assert tree.get_x_masked_feature(node, "b") is first
    # Asking about another node frees the first node's results.
    empty = TreeNode(x_mask=np.zeros(3, dtype=bool))
    assert tree.get_x_masked(empty).shape == (0, 2)
    assert tree.get_x_masked_feature(node, "b") is not first
    with pytest.raises(ValueError):
        tree.get_y_masked_feature(node, "a")


def test_memo_keeps_no_tree_alive_and_a_build_frees_it():
    x = frame(a=[1.0, 2.0, 3.0, 4.0])
    tree = positive_share_tree(x, [0, 0, 1, 1], categorical=[], continuous=["a"], threshold=2.0)
    tree.build_decision_tree()
    assert "_node_memo" not in tree.__dict__
    tree.get_x_masked_feature(tree.nodes[0], "a")
    ref = weakref.ref(tree)
    del tree
    gc.collect()
    assert ref() is None


# -- configuration and value names -----------------------------------------------------------------


def test_kinds_are_guessed_completed_or_kept():
    x = frame(a=[1.0, 2.0], b=["x", "y"], c=[3, 4])
    guessed = Scripted(x)
    assert sorted(guessed.categorical) == ["b"] and sorted(guessed.continuous) == ["a", "c"]
    assert Scripted(x, continuous=["a"]).categorical == ["b", "c"]
    assert Scripted(x, categorical=["c", "b"]).continuous == ["a"]
    assert Scripted(x, categorical=[""], continuous=[]).categorical == ["b"]
    both = Scripted(x, categorical=["a"], continuous=["a"])
    assert both.is_categorical("a") and both.is_continuous("a") and not both.is_continuous("b")


def test_split_features_threshold_and_config_reach_the_base():
    x = frame(a=[1.0, 2.0], b=["x", "y"])
    tree = Scripted(x, split_on_features=["a"], disjoint_mask=True, max_tree_depth=3)
    assert tree.is_split_feature("a") and not tree.is_split_feature("b")
    assert tree.disjoint_mask and tree.config == {"disjoint_mask": True, "max_tree_depth": 3}
    assert Scripted(x).is_split_feature("b") and tree.threshold == 0.5
    assert tree.num_dtypes == ["a"] and "zz" not in Scripted(x, categorical=["zz", "b"]).cat_sets


def test_encoders_decode_category_sets_and_value_names():
    encoder = LabelEncoder().fit(["red", "blue"])
    x = frame(colour=[0, 1, 1], size=[1.5, 2.5, 3.5], name=["p", "q", "r"])
    tree = Scripted(x, categorical=["colour", "name"], continuous=["size"], encoders={"colour": encoder})
    assert tree.cat_sets["colour"] == {"blue", "red"}
    assert tree.get_real_name("colour", 1.0) == '"red"'
    assert tree.get_real_name("size", 3.5) == "3.5"
    assert tree.get_real_name("name", "red") == '"red"'
    assert Scripted(x, encoders={}).get_real_name("colour", 1) == "1"
    assert Scripted(x, encoders=None).get_real_name("size", 1e-05) == "1e-05"
    with pytest.raises(TypeError):
        Scripted(x, encoders=["not", "a", "map"])


def test_base_answers_of_the_four_questions():
    tree = Plain(frame(a=[1.0]), frame(b=[1.0]))
    assert not tree.is_categorical("a") and tree.is_continuous("a") and tree.is_split_feature("a")
    assert tree.get_real_name("a", np.float64(3.0)) == "3.0"
    assert tree.simplify_segment_name("`a` <= 1") == "`a` <= 1" and tree.get_title() == "Abstract Decision Tree"


# -- split search ----------------------------------------------------------------------------------


@pytest.mark.parametrize("n, min_samples, points", [(199, 2, 98), (200, 2, 99), (150, 2, 74), (100, 5, 19), (5, 2, 1)])
def test_quantile_grid_sizes(n, min_samples, points):
    x = frame(a=np.arange(n, dtype=float))
    tree = Scripted(x, continuous=["a"], categorical=[], min_samples=min_samples)
    seen = []
    tree.score_split = lambda anode, split_value, **kw: seen.append(split_value)
    tree.find_best_split(TreeNode(x_mask=np.ones(n, dtype=bool)))
    assert len(seen) == points


@pytest.mark.parametrize("values, candidate, issues", [
    ([1, 5, 5], 11 / 3, True), ([1, 2, 3], 2.0, False), ([1, 2, 3, 4], 2.5, False)])
def test_small_nodes_take_the_median_or_the_mean(caplog, values, candidate, issues):
    x = frame(a=np.array(values, dtype=float))
    tree = Scripted(x, continuous=["a"], categorical=[], split_scores={("a", candidate): 1.0})
    caplog.set_level(logging.DEBUG, logger="Scripted")
    assert tree.find_best_split(TreeNode(x_mask=np.ones(len(values), dtype=bool))) == ("a", candidate, 1.0)
    assert any(m.startswith("Split Issues on a = ") for m in caplog.messages) is issues


def test_first_best_wins_ties_none_is_skipped_and_direction_counts():
    x = frame(a=[0.0, 1.0, 2.0, 3.0], c=["p", "q", "p", "q"])
    scores = {("a", 1.5): 0.3, ("c", "p"): 0.3, ("c", "q"): 0.7}

    def score(anode, split_feature, split_value, **kw):
        return scores.get((split_feature, split_value))

    maximize = Scripted(x, categorical=["c"], continuous=["a"])
    maximize.score_split = score
    node = TreeNode(x_mask=np.ones(4, dtype=bool))
    assert maximize.find_best_split(node) == ("c", "q", 0.7)
    minimize = Scripted(x, categorical=["c"], continuous=["a"], maximize=False)
    minimize.score_split = score
    assert minimize.find_best_split(node) == ("a", 1.5, 0.3)
    scores.clear()
    assert minimize.find_best_split(node) is None


def test_a_first_nan_score_is_never_replaced():
    x = frame(a=[0.0, 1.0, 2.0, 3.0], b=[0.0, 1.0, 2.0, 3.0])
    tree = Scripted(x, continuous=["a", "b"], categorical=[], split_scores={("a", 1.5): math.nan, ("b", 1.5): 9.0})
    feature, value, score = tree.find_best_split(TreeNode(x_mask=np.ones(4, dtype=bool)))
    assert (feature, value) == ("a", 1.5) and math.isnan(score)


def test_single_values_and_empty_nodes_give_no_split(caplog):
    x = frame(a=[1.0, 1.0], c=["p", "p"], d=[1, 2])
    tree = Scripted(x, categorical=["c"], continuous=["a"])
    caplog.set_level(logging.DEBUG, logger="Scripted")
    assert tree.find_best_split(TreeNode(x_mask=np.ones(2, dtype=bool))) is None
    assert caplog.messages == [
        "Testing split on continuous colummn a", "No split", 'Best Split "None"',
        'Testing split on categorical colummn "c"', '"c" split values =  [\'p\']', "No split", 'Best Split "None"',
        'Best Split "None"']
    assert tree.find_best_split(TreeNode(x_mask=np.zeros(2, dtype=bool))) is None


# A missing value lies on neither side of a threshold: the candidates are the grid over the present values,
# also in a table whose text columns make it one of objects.
@pytest.mark.parametrize("extra", [{}, {"t": list("abcdef")}])
def test_missing_values_leave_the_candidates_of_the_present_values(extra):
    x = frame(a=[1.0, 2.0, np.nan, 4.0, 5.0, 6.0], **extra)
    seen = []
    tree = Scripted(x, continuous=["a"], categorical=list(extra), split_on_features=["a"])
    tree.score_split = lambda anode, split_value, **kw: seen.append(split_value)
    tree.find_best_split(TreeNode(x_mask=np.ones(6, dtype=bool)))
    _, grid = sweep.quantile_grid(6, 2)
    assert seen == list(np.unique(np.quantile([1.0, 2.0, 4.0, 5.0, 6.0], grid)))


# -- stop rules and validity ---------------------------------------------------------------------


def node_with(score, samples=10, depth=0):
    node = TreeNode(x_mask=np.ones(samples, dtype=bool), depth=depth)
    node.score = score
    return node


@pytest.mark.parametrize("score, settings, stop, exceeds", [
    (None, {}, True, False),
    (math.nan, {"find_most_granular": True}, True, False),
    (math.inf, {"find_most_granular": True}, True, True),
    (-math.inf, {"maximize": False, "find_most_granular": True}, False, True),
    (-math.inf, {}, False, False),
    (-math.inf, {"maximize": False}, True, True),
    (0.5, {}, False, False),
    (0.5, {"maximize": False}, False, False),
    (0.7, {}, True, True),
    (0.7, {"find_most_granular": True}, False, True),
    (0.2, {"max_depth": 1}, True, False),
])
def test_stop_rules_and_threshold(score, settings, stop, exceeds):
    tree = Scripted(frame(a=[1.0]), **settings)
    node = node_with(score, depth=1)
    assert tree.stop_split(node) is stop
    assert tree.exceeds_threshold(node) is exceeds
    assert tree.is_node_segment_valid(node) is exceeds


@pytest.mark.parametrize("samples, min_samples, stop", [(1, 2, True), (2, 2, False), (0, 0, False)])
def test_size_rule_is_strict(samples, min_samples, stop):
    tree = Scripted(frame(a=[1.0]), min_samples=min_samples)
    assert tree.stop_split(node_with(0.1, samples)) is stop
    assert Plain(frame(a=[1.0]), frame(b=[1.0]), min_samples=2).stop_split(node_with(0.1, 2))


# -- growth, extraction, DOT -----------------------------------------------------------------------


def grown(min_samples=2, **kwargs):
    x = frame(a=[1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], c=list("ppqqppqq"))
    labels = [0, 0, 0, 1, 1, 1, 1, 1]
    tree = positive_share_tree(x, labels, categorical=["c"], continuous=["a"], min_samples=min_samples,
                               threshold=0.9, find_most_granular=True, **kwargs)
    tree.build_decision_tree()
    return tree


def test_growth_is_depth_first_left_first_with_rules_and_links():
    tree = grown()
    names = [n.segment_name for n in tree.nodes]
    assert names[:3] == ["", "`a` <= 4.5", "`a` > 4.5"]
    assert tree.nodes[0].child_indices == [1, 2]
    assert all(tree.nodes[i].parent_index == p for p, n in enumerate(tree.nodes) for i in n.child_indices)
    assert all(n.score is not None for n in tree.nodes)
    assert all(n.segment_name.count(" and ") == n.depth - 1 for n in tree.nodes[1:])
    tree.build_decision_tree()
    assert [n.segment_name for n in tree.nodes] == names


def test_root_only_trees(caplog):
    x = frame(a=[1.0, 1.0, 1.0])
    tree = positive_share_tree(x, [0, 1, 1], categorical=[], continuous=["a"], threshold=0.9)
    caplog.set_level(logging.DEBUG, logger="PositiveShareTree")
    tree.build_decision_tree()
    assert len(tree.nodes) == 1 and tree.nodes[0].score == 2 / 3
    assert caplog.messages[0] == "Expanding node root with 3 samples and score = 0.6666666666666666"
    assert list(tree.get_segments()) == [] and list(tree.get_all_segments()) == ["all"]
    assert tree.as_dot() == ('digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n'
                             '0 [label = "score = 0.6667\nsize = 3", color=blue, shape=circle]\n\n}')


def test_ungrown_tree_has_no_segments_and_a_bare_drawing():
    tree = Plain(frame(a=[1.0]), frame(b=[1.0]))
    assert tree.get_segments() == {} and tree.get_all_segments() == {}
    assert tree.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'


def test_missing_values_belong_to_neither_continuous_child():
    x = frame(a=[1.0, 2.0, np.nan, 4.0])
    tree = Scripted(x, continuous=["a"], categorical=[])
    root = TreeNode(x_mask=np.ones(4, dtype=bool))
    left = tree.create_split_node(root, lambda v, t: v <= t, 2.0, "<=", "a")
    right = tree.create_split_node(root, lambda v, t: v > t, 2.0, ">", "a")
    assert list(left.x_int_mask) == [0, 1] and list(right.x_int_mask) == [3]
    assert (left.segment_name, left.depth) == ("`a` <= 2.0", 1)


def test_disjoint_children_split_both_tables():
    x = frame(a=[1.0, 2.0, 3.0, 4.0])
    y = frame(a=[4.0, 1.0, 1.0], label=[0, 1, 0])
    tree = positive_share_tree(x, [0, 0, 1, 1], y=y, categorical=[], continuous=["a"], threshold=2.0)
    tree.build_decision_tree()
    left = tree.nodes[1]
    assert list(left.x_int_mask) == [0, 1] and list(left.y_int_mask) == [1, 2]


def test_extraction_order_keys_and_fields():
    tree = grown()
    segments = tree.get_all_segments(include_segments_below_min=True, simplify=False)
    visit = []
    stack = [0]
    while stack:
        index = stack.pop()
        visit.append(index)
        stack.extend(tree.nodes[index].child_indices)
    assert [s.raw_business_rule for s in segments.values()] == [tree.nodes[i].segment_name for i in visit]
    root, first = list(segments.values())[:2]
    assert list(segments)[0] == "all" and root.parent_business_rule is None and first.parent_business_rule == ""
    assert root.business_rule_or_mask.tolist() == tree.nodes[0].x_mask.tolist() == [True] * 8
    assert {s.total_number_of_samples for s in segments.values()} == {8}
    big = tree.get_all_segments()
    assert all(s.number_of_samples > 2 for s in big.values())
    valid = tree.get_segments()
    assert all(s.score > 0.9 and s.number_of_samples >= 2 for s in valid.values())


def test_dot_lines_follow_the_walk_and_escape_quotes():
    tree = grown()
    dot = tree.as_dot()
    lines = dot.split("\n")
    assert lines[0] == "digraph {" and dot.endswith("\n\n}")
    edges = [line for line in lines if "->" in line]
    assert edges[0].startswith("0 -> 1 [label = ") and edges[1].startswith("0 -> 2 [label = ")
    quoted = Scripted(frame(a=[1.0]))
    parent, child = node_with(0.1), node_with(0.2)
    child.segment_name = '`city` == "San and Paris"'
    parent.child_indices = [1]
    quoted.nodes = [parent, child]
    assert '0 -> 1 [label = "Paris\\""]' in quoted.as_dot()
    child.segment_name = '`x` > 1.0 and `city` == "Paris"'
    assert '0 -> 1 [label = "`city` == \\"Paris\\""]' in quoted.as_dot()
    square = Scripted(frame(a=[1.0]), min_samples=2)
    square.nodes = [node_with(None, samples=1)]
    assert '0 [label = "score = None\n size = 1", color = blue,shape=square]\n' in square.as_dot()


def test_score_text_has_four_decimals():
    tree = Scripted(frame(a=[1.0]), threshold=0.1)
    for score, text, colour in [(0.123456, "0.1235", "red"), (2, "2.0000", "red"), (-1e-9, "-0.0000", "blue"),
                                (math.inf, "inf", "red"), (math.nan, "nan", "blue")]:
        tree.nodes = [node_with(score, samples=40)]
        assert f'"score = {text}\nsize = 40", color={colour}, shape=circle]' in tree.as_dot()


def test_has_valid_children_walks_descendants_only():
    tree = grown()
    leaf = next(n for n in tree.nodes if n.isleaf())
    assert tree.has_valid_children(leaf) is False
    assert tree.has_valid_children(tree.nodes[0]) is any(tree.exceeds_threshold(n) for n in tree.nodes[1:])


# -- simplification --------------------------------------------------------------------------------


@pytest.fixture
def simplifier():
    x = frame(age=[10.0, 50.0], grade=[1, 2], city=["Paris", "Rome"], big=[1, 5])
    tree = Scripted(x, categorical=["grade", "city", "big"], continuous=["age"])
    tree.cat_sets["big"] = {1, 2, 3, 4, 5}
    tree.cat_sets["grade"] = {1, 2, 3}
    return tree


@pytest.mark.parametrize("rule, simplified", [
    ("`age` <= 60.0 and `age` > 20.0 and `age` <= 45.0", "`age` > 20.0 and `age` <= 45.0"),
    ("`age` > 20.0 and `age` > 30.5", "`age` > 30.5"),
    ("`age` <= 45", "`age` <= 45.0"),
    ("`age` <= 10.0 and `age` <= 9.5", "`age` <= 9.5"),
    ("`grade` != 1 and `grade` != 2", "`grade` == 3"),
    ("`grade` != 1", "`grade` != 1"),
    ("`big` != 1 and `big` != 2 and `big` != 3", "`big` != 1 and `big` != 2 and `big` != 3"),
    ('`city` == "Paris"', '`city`  == "Paris"'),
    ('`city` != "Paris" and `city` != "Rome"', '`city` != "Paris" and `city` != "Rome"'),
    ('`city` != "Paris"', '`city` == "Rome"'),
    ('`city` == "Rome" and `age` > 1e-05', '`age` > 1e-05 and `city`  == "Rome"'),
    ('`city` != "San and Rome"', '`city` != "San and Rome"'),
    ("", ""),
    ("`other` <= 3.0", ""),
])
def test_simplified_names(simplifier, rule, simplified):
    assert simplifier.simplify_segment_name(rule) == simplified


# -- rules read clause by clause ----------------------------------------------------------------------------

_RULE_CLAUSES = ['`a` <= 1.5', '`a` > -2', '`b` != "x and y"', "`b` == 'it''s'", '`b` != "back\\\\slash"',
                 '`c d` == "and"', '`a` <= 1e-05', '`t` > "2020-01-01 00:00:00"', '`b`  ==  "spaced"', '`b` != ""',
                 '`a` <= ', '`a` == "open', '`a` <=> 3', 'not `a` <= 2', '`a` <= 1 and', '`b` == x']


@pytest.mark.parametrize("seed", range(40))
def test_rules_read_clause_by_clause_read_as_each_rule_whole(seed):
    """Rules grown one clause at a time (whole, cut short, of texts holding quotes, blanks, backslashes or the
    separator) read through the kept clauses of the rules before them give every rule's own clauses, and
    the same simplified rule."""
    from vexo_lanthor.core.algorithms.abstract_decision_tree import read_clauses, simplify_rule
    from vexo_lanthor.core.datasets.pandas.condition_language import leading_clauses

    def plain(clauses):
        return [(c.column, c.operator, c.value, c.negated) for c in clauses]

    rng = np.random.default_rng(seed)
    kept: dict = {}
    rule = ""
    for clause in rng.choice(_RULE_CLAUSES, 8):
        rule = f"{rule} and {clause}" if rule else str(clause)
        assert plain(read_clauses(rule, kept)) == plain(leading_clauses(rule))
        assert plain(read_clauses(rule, kept)) == plain(leading_clauses(rule))
        options = dict(categorical=["b", "c d"], continuous=["a", "t"], cat_sets={"b": {"x and y", "q"}})
        assert simplify_rule(rule, **options, rule_clauses=kept) == simplify_rule(rule, **options)
        # Values written by the feature's own writer, each text once while the store is kept.
        written = []

        def value_text(feature, value):
            written.append((feature, value))
            return f"<{feature}:{value!r}>"

        assert (simplify_rule(rule, **options, value_text=value_text, rule_clauses=kept)
                == simplify_rule(rule, **options, value_text=value_text))


_GROWN_CLAUSES = {
    # A category column whose known categories all but run out, asked for, excluded again, or compared.
    "category": ['`b` != "p"', '`b` != "q"', '`b` != "r"', '`b` != "p"', '`b` == "q"', '`b` == "s"', '`b` != 1',
                 '`b` != 1.0', '`b` <= 2'],
    # Bounds equal as numbers but written apart, wide integers, and instants among numbers.
    "bounds": ['`a` <= 1', '`a` <= 1.0', '`a` > -2', '`a` > -2.0', '`a` <= 9007199254740993', '`a` > 0.5',
               '`a` <= 1e-05', '`t` > "2020-01-01 00:00:00"', '`t` <= 3', '`t` <= "2021-06-01"'],
    "other": ['`c d` == "and"', '`z` <= 4', 'not `a` <= 2', '`b` != "x and y"'],
}


@pytest.mark.parametrize("mix", [("category",), ("bounds",), ("category", "bounds"), ("category", "bounds", "other")])
@pytest.mark.parametrize("seed", range(6))
def test_rules_of_a_grown_tree_simplify_as_each_rule_alone(mix, seed):
    """The rules of a tree grown clause by clause (chains of up to 60 clauses, each node's two children read
    after it, depth first) simplify through the kept store as each rule does read alone, whatever the kept
    store read before."""
    from vexo_lanthor.core.algorithms.abstract_decision_tree import simplify_rule

    rng = np.random.default_rng(seed)
    pool = [clause for kind in mix for clause in _GROWN_CLAUSES[kind]]
    options = dict(categorical=["b", "c d"], continuous=["a", "t"],
                   cat_sets={"b": {"p", "q", "r", "s"}, "c d": {"and"}})
    known = lambda feature: None if feature not in options["cat_sets"] else (
        frozenset(f'"{value}"' for value in options["cat_sets"][feature]), False)
    for known_texts in (None, known):
        kept: dict = {}
        stack = [("", 0)]
        while stack:
            rule, depth = stack.pop()
            if rule:
                assert (simplify_rule(rule, **options, known_texts=known_texts, rule_clauses=kept)
                        == simplify_rule(rule, **options, known_texts=known_texts)), rule
            if depth < 60:
                # A chain, forking now and then.
                for clause in rng.choice(pool, 2 if rng.random() < 0.05 else 1):
                    stack.append((f"{rule} and {clause}" if rule else str(clause), depth + 1))


# -- the best of a batch of candidates' scores ---------------------------------------------------------------

_BATCH_VALUES = [None, float("nan"), float("inf"), -float("inf"), 0.0, -0.0, 0.5, 0.5, 1.0, np.float64(1.0),
                 np.float64(-2.5), 2.0]


@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("seed", range(30))
def test_the_best_of_a_batch_is_the_one_the_loop_keeps(maximize, seed):
    """Batches of scores (None, NaN, both infinities, both zero signs, ties, numpy and Python floats) after any best
    so far: the candidate `better_split_score` keeps going through them in order, and the same score object."""
    rng = np.random.default_rng(seed)
    tree = Scripted(frame(a=[1.0, 2.0]), continuous=["a"], maximize=maximize)
    for _ in range(40):
        batch = [_BATCH_VALUES[k] for k in rng.integers(0, len(_BATCH_VALUES), rng.integers(0, 9))]
        best = _BATCH_VALUES[rng.integers(0, len(_BATCH_VALUES))]
        kept, expected = best, None
        for position, score in enumerate(batch):
            if tree.better_split_score(score, kept):
                kept, expected = score, position
        decided, found = tree._batch_best(batch, best)
        assert decided and found == expected, (batch, best)
    # Scores of other kinds are left to the loop.
    assert tree._batch_best([1, 2.0], None) == (False, None)
    assert tree._batch_best([(1, 2)], None) == (False, None)
