"""Recursive issue trees: node build and stop rules, configuration, split search, the three scores."""

import logging
import math
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from scipy.stats import pearsonr

from vexo_lanthor.core.algorithms.decisiontree import (
    BaseIssueDecisionTree,
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
    VexoBaseIssueDecisionTree,
    skew,
)
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
from vexo_lanthor.core.measures import Measure, pearsons, pointbiserial
from vexo_lanthor.core.algorithms import _issue_screen
from vexo_lanthor.kernels import sweep


def unscreened(*_):
    """A screen that takes no column: every split is scored on the Python path."""
    return None


def messages(caplog):
    return [record.getMessage() for record in caplog.records]


class ScriptedTree(VexoBaseIssueDecisionTree):
    """Scores taken from the configuration: node score by row count, split score by candidate."""

    def calculate_score(self):
        return self.config.get("node_scores", {}).get(self.number_of_samples, 0.0)

    def score_split_categorical(self, split_col_idx):
        return self.config["split_scores"](self, self.x.columns[split_col_idx], None)

    def score_split_continuous(self, split_value, split_col_idx):
        return self.config["split_scores"](self, self.x.columns[split_col_idx], float(split_value))

    def score_segment(self, acol, segment):
        return float(np.sum(segment)) / len(segment)


def scripted(x, scores, **kwargs):
    kwargs.setdefault("protected", "g")
    kwargs.setdefault("privileged", "p")
    kwargs.setdefault("unprivileged", "u")
    kwargs.setdefault("positive_class", 1)
    kwargs.setdefault("negative_class", 0)
    return ScriptedTree(x, np.zeros(len(x)), split_scores=scores, **kwargs)


@pytest.fixture
def table():
    rng = np.random.default_rng(5)
    n = 400
    return pd.DataFrame({
        "g": rng.choice(["p", "u"], n),
        "age": rng.integers(18, 80, n).astype(float),
        "colour": rng.choice(["red", "blue", "green"], n),
        "income": rng.normal(size=n),
    })


KINDS = {"categorical": ["g", "colour"], "continuous": ["age", "income"]}


# ---------------------------------------------------------------------------------------------- node and build


def test_abstract_classes_cannot_be_built():
    x = pd.DataFrame({"a": [1, 2]})
    with pytest.raises(TypeError):
        BaseIssueDecisionTree(x, np.array([0, 1]))
    with pytest.raises(TypeError):
        VexoBaseIssueDecisionTree(x, np.array([0, 1]))


def test_valid_root_is_the_only_segment_and_is_not_searched(table, caplog):
    caplog.set_level(logging.DEBUG)
    y = np.zeros(len(table), dtype=int)
    y[table["g"].to_numpy() == "u"] = 1
    tree = SkewIssueDecisionTree(table, y, min_samples=10, threshold=0.5, protected="g", privileged="p",
                                 unprivileged="u", positive_class=1, negative_class=0, **KINDS)
    assert tree.score == 1.0
    assert tree.split_column is None and tree.children == []
    segments = tree.get_segments()
    assert list(segments) == ["all"] and segments["all"] is tree.mask and tree.mask.all()
    assert messages(caplog) == [f"Expanding root with {len(table)} samples and score = 1.0"]
    # With fewer rows than min_samples the same root is no segment at all.
    small = SkewIssueDecisionTree(table, y, min_samples=len(table) + 1, threshold=0.5, protected="g",
                                  privileged="p", unprivileged="u", positive_class=1, negative_class=0, **KINDS)
    assert small.get_segments() == {}
    assert list(small.get_all_segments()) == ["all"]


def test_children_and_log_lines_come_in_recursive_order(caplog):
    # The root splits on c (three categories); its first child splits on t; the rest stop.
    x = pd.DataFrame({"g": ["p", "u"] * 6, "c": list("aaaabbbbcccc"), "t": [1.0, 2.0, 3.0, 4.0] * 3})

    def scores(node, column, value):
        if column == "c":
            return 0.5 if node.depth == 0 else 0.0
        if column == "t":
            return 0.25 if node.segment_name == '`c` == "a"' and value == 2.5 else 0.0
        return 0.0

    caplog.set_level(logging.DEBUG)
    tree = scripted(x, scores, min_samples=2, categorical=["g", "c"], continuous=["t"], threshold=0.9)
    assert [child.segment_name for child in tree.children] == ['`c` == "a"', '`c` == "b"', '`c` == "c"']
    first = tree.children[0]
    assert [child.segment_name for child in first.children] == ['`c` == "a" and `t` <= 2.5',
                                                                '`c` == "a" and `t` > 2.5']
    structural = [m for m in messages(caplog) if m.startswith(("Expanding", "Creating", "Best split"))]
    assert structural == [
        "Expanding root with 12 samples and score = 0.0",
        "Best split is for feature c for values ['a', 'b', 'c'] with score 0.5",
        'Creating split `c` == "a"',
        'Expanding node for `c` == "a" with 4 samples and score = 0.0',
        "Best split is for feature t for values [2.5] with score 0.25",
        'Creating split `c` == "a" and `t` <= 2.5',
        'Expanding node for `c` == "a" and `t` <= 2.5 with 2 samples and score = 0.0',
        "Best split is for feature t for values [1.5] with score 0.0",
        'Creating split `c` == "a" and `t` > 2.5',
        'Expanding node for `c` == "a" and `t` > 2.5 with 2 samples and score = 0.0',
        "Best split is for feature t for values [3.5] with score 0.0",
        'Creating split `c` == "b"',
        'Expanding node for `c` == "b" with 4 samples and score = 0.0',
        "Best split is for feature t for values [2.5] with score 0.0",
        'Creating split `c` == "c"',
        'Expanding node for `c` == "c" with 4 samples and score = 0.0',
        "Best split is for feature t for values [2.5] with score 0.0",
    ]
    assert set(tree.get_all_segments()) == {
        '`c` == "a" and `t` <= 2.5', '`c` == "a" and `t` > 2.5', '`c` == "b"', '`c` == "c"'}


@pytest.mark.parametrize(
    "value, text",
    [("red", '"red"'), (12, "12"), ("12", "12"), (1.5, '"1.5"'), (-3, '"-3"'), ("", '""'),
     ('a"b\\', '"a\\"b\\\\"')],
)
def test_category_value_text(value, text):
    x = pd.DataFrame({"g": ["p", "u"] * 4, "colour": [value] * 4 + ["other"] * 4}, dtype=object)
    tree = scripted(x, lambda node, column, v: 1.0 if node.depth == 0 else 0.0, min_samples=2,
                    categorical=["g", "colour"], continuous=["none"], threshold=5.0)
    name = tree.children[0].segment_name
    assert name == f"`colour` == {text}"
    if isinstance(value, str) and not value.isnumeric():
        # A text category reads back through the condition language as exactly the child's rows.
        assert np.array_equal(query_eval(x, name), tree.children[0].mask)


def test_threshold_text_is_never_quoted_and_encoders_decode():
    class Encoder:
        def inverse_transform(self, codes):
            return [{0: "zero", 1: "one", 2: "2"}[c] for c in codes]

    x = pd.DataFrame({"g": ["p", "u"] * 4, "code": [0, 0, 1, 1, 2, 2, 2, 2], "t": [0.5] * 4 + [1.5] * 4})

    def scores(node, column, value):
        return {"code": 0.7, "t": 0.6}.get(column, 0.0) if node.depth == 0 else 0.0

    tree = scripted(x, scores, min_samples=2, categorical=["g", "code"], continuous=["t"], threshold=5.0,
                    encoders={"code": Encoder()})
    assert [c.segment_name for c in tree.children] == ['`code` == "zero"', '`code` == "one"', "`code` == 2"]
    tree = scripted(x, lambda node, column, value: 0.6 if column == "t" and node.depth == 0 else 0.0,
                    min_samples=2, categorical=["g"], continuous=["t"], threshold=5.0)
    assert [c.segment_name for c in tree.children] == ["`t` <= 0.5", "`t` > 0.5"]


def test_stop_rules(caplog):
    x = pd.DataFrame({"g": ["p", "u"] * 4, "t": np.arange(8.0)})

    def always(node, column, value):
        return 0.5

    # max_depth 1: the children search but do not split.
    tree = scripted(x, always, min_samples=2, categorical=["g"], continuous=["t"], max_depth=1, threshold=5.0)
    assert len(tree.children) == 2
    assert all(c.split_column is not None and c.children == [] for c in tree.children)
    # A split score of 0.0 and a node score of +inf stop; a NaN node score does not.
    assert scripted(x, lambda *a: 0.0, min_samples=2, categorical=["g"], continuous=["t"]).children == []
    assert scripted(x, always, min_samples=2, categorical=["g"], continuous=["t"], threshold=math.inf,
                    node_scores={8: math.inf}).children == []
    nan_root = scripted(x, always, min_samples=2, categorical=["g"], continuous=["t"], max_depth=1,
                        node_scores={8: math.nan})
    assert len(nan_root.children) == 2
    # A child below min_samples is created and scored but not expanded.
    caplog.set_level(logging.DEBUG)
    x["c"] = ["a"] * 7 + ["b"]
    small = scripted(x, lambda node, column, value: 1.0 if column == "c" else 0.1, min_samples=3,
                     categorical=["g", "c"], continuous=["t"], threshold=5.0, max_depth=2)
    assert [c.number_of_samples for c in small.children] == [7, 1]
    assert small.children[0].split_column is not None and small.children[1].split_column is None
    assert 'Creating split `c` == "b"' in messages(caplog)
    assert not any(m.startswith('Expanding node for `c` == "b"') for m in messages(caplog))


def test_search_without_any_column_ends_the_node(caplog):
    caplog.set_level(logging.DEBUG)
    x = pd.DataFrame({"g": ["p", "u"] * 3, "t": [1.0] * 6})
    tree = scripted(x, lambda *a: 1.0, min_samples=2, categorical=["g"], continuous=["t"])
    assert tree.split_column is None and tree.split_items == [] and tree.children == []
    assert "No split" in messages(caplog)
    assert not any(m.startswith("Best split") for m in messages(caplog))
    assert tree.find_best_split() == (-math.inf, None, [])


def test_nan_scores_never_win():
    x = pd.DataFrame({"g": ["p", "u"] * 4, "t": np.arange(8.0), "s": np.arange(8.0)})
    tree = scripted(x, lambda *a: math.nan, min_samples=2, categorical=["g"], continuous=["t", "s"], build=False)
    assert tree.find_best_split() == (-math.inf, None, [])


def test_winner_rule_keeps_the_first_of_equal_scores():
    x = pd.DataFrame({"g": ["p", "u"] * 5, "t": np.arange(10.0), "s": np.arange(10.0)})
    tree = scripted(x, lambda node, column, value: 0.5, min_samples=2, categorical=["g"], continuous=["t", "s"],
                    build=False)
    score, column, items = tree.find_best_split()
    assert (score, column) == (0.5, 1) and items == [pytest.approx(1.8)]
    by_value = scripted(x, lambda node, column, value: 0.5 if value > 5 else 0.1, min_samples=2,
                        categorical=["g"], continuous=["t", "s"], build=False)
    assert by_value.find_best_split()[1:] == (1, [pytest.approx(5.4)])


@pytest.mark.parametrize("n, min_samples, expected", [(100, 2, 49), (1000, 2, 99), (2000, 1000, 1), (1500, 1000, 1)])
def test_quantile_candidates(n, min_samples, expected):
    values = np.arange(float(n))
    x = pd.DataFrame({"g": ["p", "u"] * (n // 2), "t": values})
    tried = []

    def scores(node, column, value):
        tried.append(value)
        return 0.0

    scripted(x, scores, min_samples=min_samples, categorical=["g"], continuous=["t"], build=False).find_best_split()
    assert len(tried) == expected
    assert tried == sorted(tried)
    if n == 1500:
        assert tried == [np.median(values)]
    if n == 2000:
        assert tried == [np.quantile(values, 0.5)]


def test_a_missing_value_leaves_the_candidate_of_the_present_values():
    # A missing value lies on neither side of a threshold: the candidates are the grid over the other values.
    x = pd.DataFrame({"g": ["p", "u"] * 5, "t": [np.nan] + list(np.arange(9.0))})
    tried = []
    scripted(x, lambda node, column, value: tried.append(value) or 0.0, min_samples=2, categorical=["g"],
             continuous=["t"], build=False).find_best_split()
    assert tried == list(np.quantile(np.arange(9.0), np.arange(1, 5) * 0.2))


def test_protected_score_feature_and_unlisted_columns_are_never_candidates():
    x = pd.DataFrame({"g": ["p", "u"] * 5, "f": np.arange(10.0), "other": np.arange(10.0), "t": np.arange(10.0)})
    tried = []
    scripted(x, lambda node, column, value: tried.append(column) or 0.0, min_samples=2,
             categorical=["g", "f"], continuous=["t", "g", "f"], score_feature="f", build=False).find_best_split()
    assert set(tried) == {"t"}


# ---------------------------------------------------------------------------------------------- configuration


def test_feature_kinds_are_completed_and_written_back():
    x = pd.DataFrame({"age": [1.0, 2.0], "sex": ["a", "b"], "zip": [1, 2]})
    tree = scripted(x, lambda *a: 0.0, continuous=["age"], protected="sex", privileged="a", unprivileged="b",
                    build=False)
    assert set(tree.categorical) == {"sex", "zip"}
    assert tree.config["categorical"] is tree.categorical and tree.config["continuous"] == ["age"]
    guessed = scripted(x, lambda *a: 0.0, protected="sex", privileged="a", unprivileged="b", build=False)
    assert set(guessed.config["categorical"]) | set(guessed.config["continuous"]) == {"age", "sex", "zip"}


def test_groups_and_classes_are_derived_in_sorted_order():
    x = pd.DataFrame({"g": ["B", "A", "C", "A"], "f": [1.0, 2.0, 3.0, 4.0]})
    y = np.array([2, 1, 2, 1])
    tree = SkewIssueDecisionTree(x, y, build=False, protected="g", categorical=["g"], continuous=["f"])
    assert (tree.unprivileged, tree.privileged) == ("A", "B")
    assert (tree.negative_class, tree.positive_class) == (1, 2)
    assert tree.config["privileged"] == "B" and tree.config["negative_class"] == 1
    given_list = SkewIssueDecisionTree(x, y, build=False, protected="g", privileged=["A", "B"],
                                       positive_class=[2], categorical=["g"], continuous=["f"])
    assert given_list.unprivileged == "C" and given_list.negative_class == 1


def test_zero_labels_count_as_given():
    # The automatic pipelines pass positive_class [label] and negative_class 0.
    x = pd.DataFrame({"g": [0, 1, 0, 1, 0, 1], "f": np.arange(6.0)})
    y = np.array([0, 1, 1, 0, 1, 0])
    tree = SkewIssueDecisionTree(x, y, protected="g", privileged=0, unprivileged=1, positive_class=[1],
                                 negative_class=0, categorical=["g"], continuous=["f"], threshold=0.2)
    assert (tree.privileged, tree.unprivileged, tree.positive_class, tree.negative_class) == (0, 1, [1], 0)
    for node in [tree] + tree.children:
        assert node.config["privileged"] == 0 and node.config["negative_class"] == 0
    correlation = CorrelationIssueDecisionTree(x, y, protected="g", privileged=0, unprivileged=1,
                                               positive_class=[1], negative_class=0, score_feature="f",
                                               categorical=["g"], continuous=["f"])
    assert correlation.negative_class == 0 and correlation.positive_class == [1]


def test_a_group_that_cannot_be_derived_fails():
    x = pd.DataFrame({"g": ["A", "A"], "f": [1.0, 2.0]})
    with pytest.raises(ValueError, match="unprivileged"):
        SkewIssueDecisionTree(x, np.array([0, 1]), build=False, protected="g", privileged="A",
                              categorical=["g"], continuous=["f"])


def test_config_with_a_node_parameter_fails_at_the_first_child():
    x = pd.DataFrame({"g": ["p", "u"] * 4, "t": np.arange(8.0)})
    tree = scripted(x, lambda *a: 0.5, min_samples=2, categorical=["g"], continuous=["t"], threshold=5.0,
                    build=False)
    tree.config["depth"] = 3
    with pytest.raises(TypeError, match="depth"):
        tree.build_decision_tree()


# ---------------------------------------------------------------------------------------------- proxy tree


@pytest.fixture
def proxy_table():
    rng = np.random.default_rng(11)
    n = 300
    g = rng.integers(0, 2, n)
    return pd.DataFrame({
        "g": g,
        "f": g * 2.0 + rng.normal(size=n),
        "c": rng.choice(["a", "b", "c"], n),
        "h": rng.normal(size=n),
    }), g


@pytest.mark.parametrize(
    "lists, y_values, expected",
    [
        ({"continuous": ["f"], "categorical": ["g"]}, 2, "binary_cont_measure"),
        ({"continuous": ["f"], "categorical": ["g"]}, 3, "cat_cont_measure"),
        ({"continuous": ["x1"], "categorical": ["f"]}, 2, "cat_cat_measure"),
        ({"continuous": ["f"], "categorical": ["f"]}, 2, "binary_cont_measure"),
        ({"continuous": ["x1"], "categorical": ["g"]}, 2, "cont_cont_measure"),
    ],
)
def test_proxy_measure_choice(lists, y_values, expected):
    x = pd.DataFrame({"g": [0, 1, 0, 1, 0, 1], "f": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    y = np.arange(6) % y_values
    tree = ProxyIssueDecisionTree(x, y, build=False, score_feature="f", protected="g", **lists)
    assert tree.score_measure is getattr(tree, expected)


def test_proxy_scores(proxy_table, caplog):
    x, g = proxy_table
    tree = ProxyIssueDecisionTree(x, g, min_samples=20, max_depth=2, threshold=0.9, score_feature="f",
                                  protected="g", categorical=["g", "c"], continuous=["f", "h"])
    assert tree.score_measure is pointbiserial
    assert tree.score == pytest.approx(abs(pearsonr(g, x["f"])[0]))
    # The segment score measures column acol with the score feature's measure, y first for a continuous column.
    segment = x["h"].to_numpy() > 0
    assert tree.score_segment(3, segment) == pytest.approx(abs(pearsonr(g[segment], x["h"][segment])[0]))
    # Sides must hold more than min_samples rows; continuous sides at least 2.
    caplog.set_level(logging.DEBUG)
    assert tree.score_split_continuous(x["h"].max(), 3) == 0.0
    assert messages(caplog)[-1] == f"LHS Split count = {len(x)}, RHS Split count = 0"


def test_proxy_side_size_rule():
    x = pd.DataFrame({"g": [0, 1] * 5, "f": [0.0, 1.0, 0.2, 0.9, 0.1, 1.1, 5.0, 0.0, 0.3, 0.8],
                      "c": ["a"] * 2 + ["b"] * 3 + ["c"] * 5})
    y = x["g"].to_numpy()
    tree = ProxyIssueDecisionTree(x, y, min_samples=2, build=False, score_feature="f", protected="g",
                                  categorical=["g", "c"], continuous=["f"])
    # Category a has 2 rows (not more than min_samples): skipped; b and c are scored.
    expected = max(abs(pointbiserial(y[mask], x["f"][mask]).value)
                   for mask in (x["c"].to_numpy() == "b", x["c"].to_numpy() == "c"))
    assert tree.score_split_categorical(2) == pytest.approx(expected)


# ---------------------------------------------------------------------------------------------- correlation tree


@pytest.mark.parametrize(
    "name_in, target_continuous, y_values, expected",
    [
        ("continuous", False, 2, "binary_cont_measure"),
        ("continuous", False, 3, "cat_cont_measure"),
        ("continuous", True, 2, "cont_cont_measure"),
        ("categorical", False, 2, "cat_cat_measure"),
        ("categorical", True, 2, "cat_cont_measure"),
        ("both", False, 2, "cat_cat_measure"),
        ("both", True, 2, "cont_cont_measure"),
        ("neither", False, 2, "binary_cont_measure"),
        ("neither", False, 3, "cat_cont_measure"),
        ("neither", True, 2, "cat_cont_measure"),
    ],
)
def test_correlation_measure_choice(name_in, target_continuous, y_values, expected):
    x = pd.DataFrame({"g": [0, 1] * 3, "f": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0], "o": [0.0] * 6})
    lists = {
        "continuous": {"continuous": ["f"], "categorical": ["g"]},
        "categorical": {"continuous": ["o"], "categorical": ["f", "g"]},
        "both": {"continuous": ["f"], "categorical": ["f", "g"]},
        "neither": {"continuous": ["o"], "categorical": ["g"]},
    }[name_in]
    y = np.arange(6) % y_values
    tree = CorrelationIssueDecisionTree(x, y, build=False, score_feature="f", protected="g", privileged=0,
                                        unprivileged=1, target_continuous=target_continuous, **lists)
    assert tree.score_measure is getattr(tree, expected)


def test_correlation_difference_of_stub_coefficients():
    # Three privileged and four unprivileged rows: coefficients 0.6 and -0.2.
    def stub(a, b):
        return Measure("stub", 0.6 if len(a) == 3 else -0.2)

    x = pd.DataFrame({"g": [0, 0, 0, 1, 1, 1, 1], "f": np.arange(7.0)})
    tree = CorrelationIssueDecisionTree(x, np.arange(7.0), build=False, score_feature="f", protected="g",
                                        privileged=0, unprivileged=1, positive_class=1, negative_class=0,
                                        continuous=["f"], categorical=["g"], target_continuous=True,
                                        cont_cont_measure=stub)
    assert tree.score == pytest.approx(0.8)


def test_correlation_scores_match_scipy(proxy_table):
    x, g = proxy_table
    rng = np.random.default_rng(3)
    y = (x["f"] + rng.normal(size=len(x)) * (1 + g)).to_numpy()
    tree = CorrelationIssueDecisionTree(x, y, min_samples=40, max_depth=2, threshold=0.6, score_feature="f",
                                        protected="g", privileged=1, unprivileged=0, positive_class=1,
                                        negative_class=0, categorical=["g", "c"], continuous=["f", "h"],
                                        target_continuous=True)
    assert tree.score_measure is pearsons
    priv, unpriv = g == 1, g == 0
    expected = abs(pearsonr(x["f"][priv], y[priv])[0] - pearsonr(x["f"][unpriv], y[unpriv])[0])
    assert tree.score == pytest.approx(expected)
    assert tree.children and all(c.target_continuous for c in tree.children)
    assert all(c.score_measure is pearsons for c in tree.children)
    assert "all" not in tree.get_segments()
    for name, mask in tree.get_segments().items():
        assert np.array_equal(query_eval(x, name), mask)


def test_correlation_side_rule_counts_all_rows_of_a_side():
    x = pd.DataFrame({"g": [0, 1, 2, 2, 2, 2, 0, 1, 2, 2], "f": np.arange(10.0), "c": ["a"] * 6 + ["b"] * 4})
    calls = []

    def stub(a, b):
        calls.append(len(a))
        return Measure("stub", 0.5 if len(calls) % 2 else 0.1)

    tree = CorrelationIssueDecisionTree(x, np.arange(10.0), build=False, min_samples=5, score_feature="f",
                                        protected="g", privileged=0, unprivileged=1, continuous=["f"],
                                        categorical=["g", "c"], target_continuous=True, cont_cont_measure=stub)
    calls.clear()
    # Category a: 6 rows (2 in a group) counts; b: 4 rows is scored but skipped.
    assert tree.score_split_categorical(2) == pytest.approx(0.4)
    assert calls == [1, 1, 1, 1]


# ---------------------------------------------------------------------------------------------- skew tree


@pytest.mark.parametrize(
    "protected, outcomes, expected",
    [
        (["p"] * 10, [1] * 7 + [0] * 3, 0.7),
        (["n"] * 4, [1, 0, 1, 0], 0.0),
        (["p"] * 5 + ["u"] * 5, [1, 0, 0, 0, 0] + [1, 1, 1, 0, 0], 0.4),
        (["u"] * 5 + ["p"] * 5, [1, 0, 0, 0, 0] + [1, 1, 1, 0, 0], 0.4),
        (["u"], [1], 1.0),
        (["p", "u", "n", "n"], [1, 1, 0, 0], 0.0),
    ],
)
def test_skew_definition(protected, outcomes, expected):
    rows = np.ones(len(protected), dtype=bool)
    value = skew(np.array(protected), np.array(outcomes), rows, "p", "u", [1])
    assert value == pytest.approx(expected)
    assert skew(np.array(protected), np.array(outcomes), rows, ["p"], "u", 1) == pytest.approx(expected)


def test_skew_tree_scores_and_issue_segments(table, caplog):
    y = ((table["age"] > 50) & (table["g"] == "u")).astype(int).to_numpy()
    tree = SkewIssueDecisionTree(table, y, min_samples=40, threshold=0.6, protected="g", privileged="p",
                                 unprivileged="u", positive_class=[1], negative_class=0, **KINDS)
    segments = tree.get_segments()
    assert segments and all(mask.sum() >= 40 for mask in segments.values())
    for name, mask in segments.items():
        assert np.array_equal(query_eval(table, name), mask)
        assert tree.score_segment(0, mask) == tree.score_segment(3, mask) > 0.6
    by_feature = tree.get_issue_segments_by_feature()
    assert set(by_feature) == set(table.columns) and all(v == list(segments) for v in by_feature.values())
    # Both sides of a threshold split log the split value; a NaN category scores 0.0 and is logged.
    caplog.set_level(logging.DEBUG)
    tree.score_split_continuous(50.0, 1)
    assert messages(caplog)[-2:] == [
        f"Scoring for split at feature age at value 50.0 is {tree._score_masked_segment(table['age'] <= 50.0)}",
        f"Scoring for split at feature age at value 50.0 is {tree._score_masked_segment(table['age'] > 50.0)}",
    ]


def test_zero_one_feature_in_an_unlimited_skew_tree_ends():
    rng = np.random.default_rng(2)
    n = 200
    x = pd.DataFrame({"g": rng.integers(0, 2, n), "flag": rng.integers(0, 2, n)})
    y = rng.integers(0, 2, n)
    tree = SkewIssueDecisionTree(x, y, min_samples=2, threshold=0.99, protected="g", privileged=1, unprivileged=0,
                                 positive_class=[1], negative_class=0, categorical=["g"], continuous=["flag"])
    sizes = []
    stack = [tree]
    while stack:
        node = stack.pop()
        sizes.append(node.number_of_samples)
        for child in node.children:
            assert child.number_of_samples <= node.number_of_samples
            stack.append(child)
    assert len(sizes) < 10


def test_tree_deeper_than_the_recursion_limit():
    # The largest threshold always wins, so every split peels a few rows off the top.
    n = 1200
    x = pd.DataFrame({"g": ["p", "u"] * (n // 2), "t": np.arange(float(n))})
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(250)
    try:
        tree = scripted(x, lambda node, column, value: value, min_samples=2, categorical=["g"], continuous=["t"])
    finally:
        sys.setrecursionlimit(limit)
    depth, node = 0, tree
    while node.children:
        node, depth = node.children[0], depth + 1
    assert depth > 250
    assert len(tree.get_all_segments()) > 250


# ---------------------------------------------------------------------------------------------- screened search


def tree_shape(tree):
    """Every node's name, rows, score and split, in build order."""
    shape, stack = [], [tree]
    while stack:
        node = stack.pop()
        shape.append((node.segment_name, node.mask.tobytes(), repr(node.score), node.split_column,
                      [repr(float(v)) if isinstance(v, (float, np.floating)) else v for v in node.split_items]))
        stack.extend(reversed(node.children))
    return shape


SCREENED = []


def noisy_screen(tree, col, kind, candidates):
    SCREENED.append(col)
    # Exact scores blurred far below the rescoring tolerance, ties included.
    exact = tree._python_column_scores(col, kind, candidates)
    return [s * (1 + 1e-12 * ((i % 3) - 1)) for i, s in enumerate(exact)]


def build_issue_trees(table):
    y = ((table["age"] > 50) ^ (table["g"] == "u")).astype(int).to_numpy()
    common = dict(min_samples=30, protected="g", privileged="p", unprivileged="u", positive_class=[1],
                  negative_class=0, **KINDS)
    return [
        SkewIssueDecisionTree(table, y, threshold=0.5, **common),
        CorrelationIssueDecisionTree(table, table["income"].to_numpy() * (1 + y), threshold=0.9, max_depth=3,
                                     score_feature="age", target_continuous=True, **common),
        ProxyIssueDecisionTree(table, y, threshold=0.9, max_depth=3, score_feature="income", **common),
    ]


@pytest.mark.parametrize("screen", [noisy_screen, lambda *args: None])
def test_a_screen_leaves_the_trees_unchanged(table, monkeypatch, screen):
    table = table.copy()
    table.loc[::17, "income"] = np.nan
    table.loc[::5, "age"] = 40.0
    monkeypatch.setattr(_issue_screen, "issue_column_scores", unscreened)
    reference = [tree_shape(t) for t in build_issue_trees(table)]
    monkeypatch.setattr(_issue_screen, "issue_column_scores", screen, raising=False)
    SCREENED.clear()
    assert [tree_shape(t) for t in build_issue_trees(table)] == reference
    assert bool(SCREENED) == (screen is noisy_screen)


tables = st.integers(min_value=6, max_value=60).flatmap(
    lambda n: st.tuples(
        st.lists(st.sampled_from(["p", "u", "n"]), min_size=n, max_size=n),
        st.lists(st.one_of(st.integers(0, 5).map(float), st.just(math.nan)), min_size=n, max_size=n),
        st.lists(st.floats(-3, 3, allow_nan=False, width=32), min_size=n, max_size=n),
        st.lists(st.sampled_from(["a", "b", "c"]), min_size=n, max_size=n),
        st.lists(st.integers(0, 1), min_size=n, max_size=n),
    )
)


@pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE, reason="native side statistics not built")
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables, st.integers(1, 6))
def test_native_screen_grows_the_reference_trees(columns, min_samples):
    g, ties, floats, cats, outcome = columns
    x = pd.DataFrame({"g": g, "ties": ties, "f": floats, "k": [1.0] * len(g), "c": cats})
    y = np.array(outcome)
    common = dict(min_samples=min_samples, protected="g", privileged="p", unprivileged="u", positive_class=[1],
                  negative_class=0, categorical=["g", "c"], continuous=["ties", "f", "k"])

    def grow():
        return [
            tree_shape(SkewIssueDecisionTree(x, y, threshold=0.6, **common)),
            tree_shape(CorrelationIssueDecisionTree(x, np.asarray(floats) * (1 + y), threshold=0.9, max_depth=3,
                                                    score_feature="f", target_continuous=True, **common)),
            tree_shape(CorrelationIssueDecisionTree(x, y, threshold=0.9, max_depth=3, score_feature="c", **common)),
            tree_shape(ProxyIssueDecisionTree(x, y, threshold=0.9, max_depth=3, score_feature="f", **common)),
            tree_shape(ProxyIssueDecisionTree(x, y, threshold=0.9, max_depth=3, score_feature="c", **common)),
        ]

    screened = grow()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_issue_screen, "issue_column_scores", unscreened)
        assert grow() == screened


# Tables whose split scores are all rounding, NaN or ties: where the screen's arithmetic and the trees' own
# differ by nothing but rounding, so only rescoring on the trees' path can tell the winner.
N_DEGENERATE = 49
_FOUND_TIES = [0, 0, 0, 0, 0, 0, None, 0, 2, None, None, None, 0, 0, 2, None, None, None, None, None, None, None,
               None, None, None, 0, 0, 0, 3, None, None, None, None, 0, 0, 0, 3, None, 0, 0, 0, 1, None, None, None,
               None, 0, 0, None]


def _degenerate_columns(shape):
    """(groups, split column, score feature, categories, outcome) of one degenerate shape."""
    i = np.arange(N_DEGENERATE)
    groups = np.where(i % 5 == 1, "u", np.where(i % 7 == 3, "n", "p"))
    ties = (i % 3).astype(float)
    floats = np.round(np.sin(i) * 2, 3)
    cats = np.array(["a", "b", "c"])[(i * 7) % 3]
    outcome = (i % 4 == 0).astype(int)
    if shape == "found":
        # The hypothesis example: score feature zero but two rows, the target equal to it.
        groups = np.array(["p"] * 39 + ["u"] * 3 + ["p"] * 6 + ["u"])
        ties = np.array([math.nan if v is None else float(v) for v in _FOUND_TIES])
        floats = np.where(np.isin(i, [40, 47]), 1.0, 0.0)
        cats, outcome = np.array(["a"] * N_DEGENERATE), np.zeros(N_DEGENERATE, dtype=int)
    elif shape == "constant target":
        floats, outcome = np.zeros(N_DEGENERATE), np.zeros(N_DEGENERATE, dtype=int)
    elif shape == "feature is target":
        # Each group's coefficient is 1 up to rounding: every split scores about zero.
        outcome = (floats > 0).astype(int)
    elif shape == "nan pieces":
        ties[i < 20] = math.nan
        ties[groups == "u"] = math.nan
    elif shape == "all nan split":
        ties[:] = math.nan
    elif shape == "rows tying":
        ties = np.where(i % 2 == 0, 1.0, 2.0)
        floats = np.where(i % 2 == 0, 0.5, -0.5)
        cats = np.where(i % 2 == 0, "a", "b")
    return groups, ties, floats, cats, outcome


_DEGENERATE_TREES = {
    "skew": lambda x, y, floats, common: SkewIssueDecisionTree(x, y, threshold=0.6, **common),
    "correlation continuous": lambda x, y, floats, common: CorrelationIssueDecisionTree(
        x, floats * (1 + y), threshold=0.9, max_depth=3, score_feature="f", target_continuous=True, **common),
    "correlation categorical": lambda x, y, floats, common: CorrelationIssueDecisionTree(
        x, y, threshold=0.9, max_depth=3, score_feature="c", **common),
    "proxy continuous": lambda x, y, floats, common: ProxyIssueDecisionTree(
        x, y, threshold=0.9, max_depth=3, score_feature="f", **common),
    "proxy categorical": lambda x, y, floats, common: ProxyIssueDecisionTree(
        x, y, threshold=0.9, max_depth=3, score_feature="c", **common),
}


@pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE, reason="native side statistics not built")
@pytest.mark.parametrize("min_samples", [1, 3])
@pytest.mark.parametrize("tree", list(_DEGENERATE_TREES))
@pytest.mark.parametrize("shape", ["found", "constant target", "feature is target", "nan pieces", "all nan split",
                                   "rows tying"])
def test_the_screen_grows_the_plain_trees_on_degenerate_scores(shape, tree, min_samples, monkeypatch):
    groups, ties, floats, cats, outcome = _degenerate_columns(shape)
    x = pd.DataFrame({"g": groups, "ties": ties, "f": floats, "k": [1.0] * N_DEGENERATE, "c": cats})
    common = dict(min_samples=min_samples, protected="g", privileged="p", unprivileged="u", positive_class=[1],
                  negative_class=0, categorical=["g", "c"], continuous=["ties", "f", "k"])

    def grow():
        return tree_shape(_DEGENERATE_TREES[tree](x, outcome, np.asarray(floats, dtype=float), common))

    real, answered = _issue_screen.issue_column_scores, []

    def watched(*args):
        found = real(*args)
        answered.append(found is not None)
        return found

    monkeypatch.setattr(_issue_screen, "issue_column_scores", watched)
    screened = grow()
    monkeypatch.setattr(_issue_screen, "issue_column_scores", unscreened)
    assert grow() == screened
    # The screen scored columns of these trees: the comparison is not between two plain trees.
    assert any(answered)
