"""The EDA segment tree: build and stop rules, configuration, split search, distance scores,
segment names and the demographic summary."""

import logging
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
from vexo_lanthor.core.algorithms.eda_decisiontree import (
    SUMMARY_COLUMNS,
    BaseEDADecisionTree,
    VexoBaseEDADecisionTree,
    VexoEDADecisionTree,
    _segments_inside,
)
from vexo_lanthor.core.algorithms import _issue_screen
from vexo_lanthor.kernels import sweep
from support.ordered_kinds import KINDS as ORDERED_KINDS

REPOSITORY = Path(__file__).resolve().parents[3]


def unscreened(*_):
    """A screen that takes no column: every split is scored on the Python path."""
    return None


def messages(caplog):
    return [record.getMessage() for record in caplog.records]


class StubMetric:
    """Distance = share of all rows that the second sample holds; fixed p-values; calls recorded."""

    def __init__(self, pvalue=0.01, pair_pvalue=0.2):
        self.pvalue, self.pair_pvalue, self.calls = pvalue, pair_pvalue, []

    def __call__(self, first, second):
        self.calls.append((len(first), len(second)))
        if len(first) == self.total:
            return 1.0 - len(second) / self.total, self.pvalue
        return 0.0, self.pair_pvalue


def stub_tree(x, y, metric, **kwargs):
    metric.total = len(x)
    return VexoEDADecisionTree(x, y, distance_metric=metric, **kwargs)


@pytest.fixture
def table():
    rng = np.random.default_rng(7)
    n = 600
    x = pd.DataFrame({
        "gender": rng.choice(["F", "M", "X"], n),
        "age": rng.integers(18, 80, n).astype(float),
        "colour": rng.choice(["red", "blue"], n),
    })
    y = np.where((x["age"] > 50) & (x["gender"] == "F"), 1.0, 0.0) + rng.normal(scale=0.1, size=n)
    return x, y


KINDS = {"categorical": ["gender", "colour"], "continuous": ["age"]}


# ---------------------------------------------------------------------------------------------- node and build


def test_abstract_classes_cannot_be_built():
    x = pd.DataFrame({"a": [1.0, 2.0]})
    for cls in (BaseEDADecisionTree, VexoBaseEDADecisionTree):
        with pytest.raises(TypeError):
            cls(x, np.array([0.0, 1.0]))


def test_root_scores_zero_distance_and_significance_one(table):
    x, y = table
    tree = VexoEDADecisionTree(x, y, min_samples=50, max_depth=1, **KINDS)
    assert (tree.score, tree.significance) == (0.0, 1.0)
    assert tree.children and all(c.depth == 1 and c.children == [] for c in tree.children)
    assert all(c.split_column is not None for c in tree.children if c.number_of_samples >= 50)


def test_condition_texts_and_child_order(table):
    x, y = table
    tree = VexoEDADecisionTree(x, y, min_samples=50, max_depth=3, **KINDS)
    stack = [tree]
    while stack:
        node = stack.pop()
        stack.extend(node.children)
        if not node.children:
            continue
        label = x.columns[node.split_column]
        texts = [c.segment_name.split(" and ")[-1] for c in node.children]
        if label == "age":
            assert texts == [f"`age` <= {node.split_item}", f"`age` > {node.split_item}"]
        else:
            assert texts == [f'`{label}` == "{node.split_item}"', f'`{label}` != "{node.split_item}"']
        assert all(c.segment_name.startswith(node.segment_name) for c in node.children)
        assert np.array_equal(node.children[0].mask | node.children[1].mask, node.mask)


def test_missing_values_go_to_the_not_equal_child_and_to_no_threshold_child():
    x = pd.DataFrame({"c": ["a", "a", None, "b", "b", "b"], "t": [1.0, 2.0, np.nan, 3.0, 4.0, 5.0]}, dtype=object)
    x["t"] = x["t"].astype(float)
    metric = StubMetric()
    tree = stub_tree(x, np.arange(6.0), metric, categorical=["c"], continuous=["t"], max_depth=1, build=False)
    tree.split_column = 0
    tree.create_split_node(lambda v, s: np.asarray(v != s, dtype=bool), "a", "!=", VexoEDADecisionTree, "c")
    assert tree.children[0].mask.tolist() == [False, False, True, True, True, True]
    equal = tree.score_split_categorical("a", 0)
    assert equal > 0  # "a": 2 rows, the rest (missing included): 4 rows
    assert tree.score_split_continuous(1.5, 1) == 0.0  # one row on the left
    assert tree.score_split_continuous(2.0, 1) > 0  # 2 and 3 rows, the missing row on no side


def test_termination_and_deep_trees_without_recursion():
    # The largest threshold wins, so every split peels a few rows off the top.
    n = 1200
    x = pd.DataFrame({"t": np.arange(float(n))})

    class Peeling(VexoEDADecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            return float(split_value)

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(250)
    try:
        tree = Peeling(x, np.arange(float(n)), continuous=["t"], categorical=[""], min_samples=2,
                       distance_metric=lambda a, b: (0.0, 1.0))
    finally:
        sys.setrecursionlimit(limit)
    depth, node = 0, tree
    while node.children:
        node, depth = node.children[0], depth + 1
    assert depth > 250


def test_a_child_with_all_of_its_parents_rows_is_not_expanded():
    # Constant target: every split scores 0.0 and the first candidate, with an empty side, is kept.
    x = pd.DataFrame({"c": ["a", "b"] * 10, "t": np.arange(20.0)})
    tree = VexoEDADecisionTree(x, np.ones(20), categorical=["c"], continuous=["t"], min_samples=2,
                               distance_metric=lambda a, b: (0.0, 1.0))
    sizes = []
    stack = [tree]
    while stack:
        node = stack.pop()
        sizes.append(node.number_of_samples)
        stack.extend(node.children)
    assert len(sizes) < 60


def test_stop_rules_and_small_children(caplog):
    x = pd.DataFrame({"c": ["a"] * 9 + ["b"] * 3, "t": np.arange(12.0)})
    metric = StubMetric()
    caplog.set_level(logging.DEBUG)
    tree = stub_tree(x, np.arange(12.0), metric, categorical=["c"], continuous=["t"], min_samples=4, max_depth=1)
    assert len(tree.children) == 2 and tree.split_column is not None
    assert all(c.children == [] for c in tree.children)
    small = [c for c in tree.children if c.number_of_samples < 4]
    assert all(c.split_column is None for c in small)
    assert messages(caplog)[0] == "Expanding root with 12 samples and score = 0.0"
    lonely = stub_tree(x, np.arange(12.0), metric, categorical=["c"], continuous=["t"], min_samples=13)
    assert lonely.split_column is None and lonely.split_item is None and lonely.children == []


# ---------------------------------------------------------------------------------------------- configuration


def test_configuration_is_completed_and_kept():
    x = pd.DataFrame({"age": [1.0, 2.0, 3.0], "sex": ["a", "b", "a"], "zip": [1, 2, 3]})
    tree = VexoEDADecisionTree(x, np.arange(3.0), continuous=["age"], unused="kept", build=False)
    assert set(tree.categorical) == {"sex", "zip"}
    assert {"continuous", "categorical", "distance_metric", "threshold", "cat_sets", "unused"} <= set(tree.config)
    assert tree.config["cat_sets"] == {"sex": {"a", "b"}, "zip": {1, 2, 3}}
    assert tree.threshold == 0.05
    blank = VexoEDADecisionTree(x, np.arange(3.0), continuous=[""], categorical=["sex"], build=False)
    assert blank.continuous == ["age", "zip"]


def test_cat_sets_are_decoded_and_never_recomputed():
    class Encoder:
        def inverse_transform(self, codes):
            return np.array([{0: "zero", 1: "one"}[int(c)] for c in codes], dtype=object)

    x = pd.DataFrame({"code": [0, 1, 0, 1, 1, 0], "t": np.arange(6.0)})
    tree = VexoEDADecisionTree(x, np.array([0.0, 5.0, 0.0, 5.0, 5.0, 0.0]), categorical=["code"],
                               continuous=["t"], encoders={"code": Encoder()}, max_depth=1)
    assert tree.config["cat_sets"] == {"code": {"zero", "one"}}
    assert [c.segment_name for c in tree.children] == ['`code` == "zero"', '`code` != "zero"']
    assert all(c.config["cat_sets"] is tree.config["cat_sets"] for c in tree.children)


@pytest.mark.parametrize("n, min_samples, expected", [(1000, 2, 99), (10, 2, 4), (3, 2, 1)])
def test_threshold_candidates(n, min_samples, expected):
    x = pd.DataFrame({"t": np.arange(float(n))})
    tried = []

    class Recording(VexoEDADecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            tried.append(split_value)
            return 0.0

    tree = Recording(x, np.arange(float(n)), continuous=["t"], categorical=[""], min_samples=min_samples,
                     build=False)
    assert tree.find_best_split() == (0.0, 0, tried[0])
    assert len(tried) == expected and tried == sorted(tried)


def test_all_nan_scores_mean_no_split():
    x = pd.DataFrame({"t": np.arange(10.0)})
    tree = VexoEDADecisionTree(x, np.arange(10.0), continuous=["t"], categorical=[""], build=False,
                               distance_metric=lambda a, b: (math.nan, math.nan))
    assert tree.find_best_split() == (-math.inf, None, None)


def test_side_distances_and_nan_rule():
    x = pd.DataFrame({"t": np.arange(6.0)})
    results = iter([(0.3, 0.5), (math.nan, 0.5), (math.nan, 0.5), (0.2, 0.5)])
    tree = VexoEDADecisionTree(x, np.arange(6.0), continuous=["t"], categorical=[""], build=False,
                               distance_metric=lambda a, b: next(results) if len(b) < 6 else (0.0, 1.0))
    assert math.isnan(tree.score_split_continuous(2.0, 0))
    assert tree.score_split_continuous(2.0, 0) == 0.2


@pytest.mark.parametrize("target", [
    [1.0, np.nan, 3.0, 4.0, np.nan, 6.0, 7.0, 8.0],
    pd.Series([1, None, 3, 4, None, 6, 7, 8], dtype="Int64"),
])
def test_missing_targets_keep_the_nan_rule_and_warn_once_with_their_count(target, caplog):
    x = pd.DataFrame({"t": np.arange(8.0), "c": list("aabbaabb")})
    caplog.set_level(logging.WARNING)
    tree = VexoEDADecisionTree(x, target, min_samples=2, continuous=["t"], categorical=["c"])
    warned = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warned == ["EDA tree: 2 of 8 target values are missing; the distances are taken with them "
                      "(ks_2samp then gives NaN), so no segment can be found."]
    assert math.isnan(tree.score) and math.isnan(tree.significance)
    assert tree.get_segments() == {}


def test_a_target_without_missing_values_warns_nothing(caplog):
    caplog.set_level(logging.WARNING)
    VexoEDADecisionTree(pd.DataFrame({"t": np.arange(8.0)}), np.arange(8.0), continuous=["t"], categorical=[""])
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


# ---------------------------------------------------------------------------------------------- segment names


@pytest.fixture
def namer():
    x = pd.DataFrame({"age": [1.0], "gender": ["F"], "colour": ["a"], "grade": [1], "other": [0.0]})
    return VexoEDADecisionTree(
        x, np.zeros(1), build=False, continuous=["age"], categorical=["gender", "colour", "grade"],
        cat_sets={"colour": {"a", "b", "c", "d", "e"}, "grade": {1, 2, 3}, "sizes": set()},
    )


@pytest.mark.parametrize(
    "name, expected",
    [
        ("`age` <= 30", {"`age` <= 30.0"}),
        ("`age` > 1e-5", {"`age` > 1e-05"}),
        ("`age` > 1e16", {"`age` > 1e+16"}),
        ("`age` > 20.5 and `age` <= 60 and `age` > 30 and `age` <= 45.5", {"`age` > 30.0 and `age` <= 45.5"}),
        ('`gender` != "F"', {'`gender` != "F"'}),
        ('`gender` != "X" and `gender` != "F"', {'`gender` != "F" and `gender` != "X"'}),
        ('`gender` != "F" and `gender` == "M"', {'`gender` == "M"'}),
        ('`colour` != "a" and `colour` != "b" and `colour` != "c"',
         {'`colour` != "a" and `colour` != "b" and `colour` != "c"'}),
        ('`colour` != "a"', {'`colour` != "a"'}),
        (" and ".join(f'`colour` != "{v}"' for v in "abcde"), {" and ".join(f'`colour` != "{v}"' for v in "abcde")}),
        ("`grade` != 1 and `grade` != 2", {"`grade` == 3"}),
        ('`gender` == "F and M"', {'`gender` == "F and M"'}),
        ('`gender` == "two words"', {'`gender` == "two words"'}),
        ("`other` <= 3", {""}),
        ('`age` <= 60 and `gender` != "F" and `age` > 30', {'`age` > 30.0 and `age` <= 60.0 and `gender` != "F"'}),
        ('`gender` == "a\\"b\\\\"', {'`gender` == "a\\"b\\\\"'}),
        ("age <= 30", {"age <= 30"}),  # not a condition of the language: left as it is
    ],
)
def test_simplify_segment_name(namer, name, expected):
    assert namer.simplify_segment_name(name) in expected


def test_cat_sets_of_a_tree_simplify_to_the_remaining_category():
    x = pd.DataFrame({"gender": ["F", "M", "X"] * 4})
    tree = VexoEDADecisionTree(x, np.zeros(12), categorical=["gender"], continuous=[""], build=False)
    assert tree.simplify_segment_name('`gender` != "F" and `gender` != "X"') == '`gender` == "M"'


def test_quote_and_backslash_in_a_category_read_back_exactly():
    value = 'a"b\\'
    x = pd.DataFrame({"c": [value] * 6 + ["plain"] * 6})
    y = np.r_[np.zeros(6), np.ones(6)]
    tree = VexoEDADecisionTree(x, y, categorical=["c"], continuous=[""], min_samples=3, threshold=0.5)
    first = tree.children[0].segment_name
    assert first == '`c` == "a\\"b\\\\"'
    assert query_eval(x, first).sum() == 6
    summary = tree.get_demographic_summary(merge_subsegments=False)
    assert set(summary["segment"]) >= {'`c` == "a\\"b\\\\"', '`c` == "plain"'}


@pytest.mark.slow
def test_names_do_not_depend_on_the_hash_seed():
    script = textwrap.dedent(
        """
        import numpy as np, pandas as pd
        from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree
        rng = np.random.default_rng(1)
        n = 800
        x = pd.DataFrame({"gender": rng.choice(["F", "M", "X", "Y"], n), "age": rng.integers(18, 80, n) * 1.0,
                          "colour": rng.choice(list("abcde"), n)})
        y = np.where((x.age > 40) & (x.gender != "M"), 1.0, 0.0) + np.where(x.colour == "a", 0.5, 0.0)
        tree = VexoEDADecisionTree(x, y, min_samples=30, max_depth=4, categorical=["gender", "colour"],
                                   continuous=["age"])
        print(list(tree.get_demographic_summary(merge_subsegments=False)["segment"]))
        print(tree.simplify_segment_name('`colour` != "a" and `gender` != "F" and `age` > 3 and `gender` != "X" '
                                         'and `colour` != "b" and `colour` != "c"'))
        """
    )
    outputs = []
    for seed in ("1", "2"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        result = subprocess.run([sys.executable, "-c", script], cwd=REPOSITORY, env=env, capture_output=True,
                                text=True, timeout=300, check=True)
        outputs.append(result.stdout)
    assert outputs[0] == outputs[1]
    assert outputs[0].splitlines()[-1] == ('`colour` != "a" and `colour` != "b" and `colour` != "c" and '
                                           '`gender` != "F" and `gender` != "X" and `age` > 3.0')


# ---------------------------------------------------------------------------------------------- summary


def test_summary_columns_order_and_labels(table):
    x, y = table
    tree = VexoEDADecisionTree(x, y, min_samples=50, max_depth=3, **KINDS)
    summary = tree.get_demographic_summary(merge_subsegments=False)
    assert list(summary.columns) == SUMMARY_COLUMNS
    assert list(summary.index) == list(range(len(summary))) and len(summary) > 2
    assert list(summary["distance"]) == sorted(summary["distance"], reverse=True)
    assert all(summary["pvalue"] < 0.05) and all(summary["sample_size"] >= 50)
    for size, mask in zip(summary["sample_size"], summary["segment_mask"]):
        assert mask.shape == (len(x),) and mask.sum() == size
    merged = tree.get_demographic_summary()
    assert list(merged.index) == list(range(len(merged)))
    assert set(merged["segment"]) <= set(summary["segment"])
    kept = [name for name in summary["segment"] if name in set(merged["segment"])]
    assert list(merged["segment"]) == kept


def test_empty_summary_has_the_five_columns():
    x = pd.DataFrame({"t": np.arange(10.0)})
    tree = VexoEDADecisionTree(x, np.arange(10.0), continuous=["t"], categorical=[""], min_samples=20)
    for merge in (True, False):
        summary = tree.get_demographic_summary(merge)
        assert list(summary.columns) == SUMMARY_COLUMNS and summary.empty


@pytest.mark.parametrize("pair_pvalue, nested_kept", [(0.2, False), (0.05, True)])
def test_consolidation_of_nested_segments(pair_pvalue, nested_kept, caplog):
    # c splits the root; t splits c == "a"; every node is significant (p 0.01).
    x = pd.DataFrame({"c": ["a"] * 8 + ["b"] * 4, "t": [1.0, 1.0, 2.0, 2.0, 3.0, 3.0, 4.0, 4.0] + [9.0] * 4})
    metric = StubMetric(pvalue=0.01, pair_pvalue=pair_pvalue)
    tree = stub_tree(x, np.arange(12.0), metric, categorical=["c"], continuous=["t"], min_samples=4, max_depth=2)
    names = set(tree.get_segments())
    assert {'`c` == "a"', '`c` == "b"'} <= names
    metric.calls.clear()
    caplog.set_level(logging.DEBUG)
    merged = tree.get_demographic_summary()
    nested = names - {"all", '`c` == "a"', '`c` == "b"'}
    assert nested
    assert all((name in set(merged["segment"])) == nested_kept for name in nested)
    assert {'`c` == "a"', '`c` == "b"'} <= set(merged["segment"])
    # Siblings are never compared: every compared pair is nested.
    assert all(first > second for first, second in metric.calls)
    assert any(m.startswith("Checking for subsets of |") for m in messages(caplog))


def test_identical_segments_keep_the_earlier_one():
    x = pd.DataFrame({"c": ["a"] * 6 + ["b"] * 6})
    tree = VexoEDADecisionTree(x, np.r_[np.zeros(6), np.ones(6)], categorical=["c"], continuous=[""],
                               min_samples=2, max_depth=1, build=False)
    mask = np.r_[np.ones(6, bool), np.zeros(6, bool)]
    summary = pd.DataFrame({"segment": ["first", "second"], "sample_size": [6, 6], "distance": [0.5, 0.5],
                            "pvalue": [0.01, 0.01], "segment_mask": [mask, mask.copy()]})
    result = tree._consolidate_segments(tree.y, {"first": mask, "second": mask.copy()}, summary)
    assert list(result["segment"]) == ["first"]


@pytest.mark.parametrize("n_rows", [1, 7, 1001])
def test_nested_segments_are_found_whatever_stretch_of_the_table_they_lie_in(n_rows):
    # Nested, disjoint, equal and empty segments, some lying across the stretches the shared rows are
    # counted over: each segment's list is exactly the others whose rows all lie among its own, in order.
    rng = np.random.default_rng(n_rows)
    masks = [np.ones(n_rows, bool), np.zeros(n_rows, bool), rng.random(n_rows) < 0.6]
    masks += [masks[2] & (rng.random(n_rows) < 0.5), masks[2].copy(), ~masks[2], np.arange(n_rows) == n_rows - 1]
    masks += [masks[3] & (np.arange(n_rows) >= n_rows // 2)]
    order = list(range(len(masks)))[::-1]
    rows = {label: np.flatnonzero(masks[label]).astype(np.int32) for label in order}
    expected = {outer: [inner for inner in order if inner != outer and not (masks[inner] & ~masks[outer]).any()]
                for outer in order}
    assert _segments_inside(order, rows, n_rows) == expected


# ---------------------------------------------------------------------------------------------- screened search


def tree_shape(tree):
    shape, stack = [], [tree]
    while stack:
        node = stack.pop()
        shape.append((node.segment_name, node.mask.tobytes(), repr(node.score), repr(node.significance),
                      node.split_column, repr(node.split_item)))
        stack.extend(reversed(node.children))
    return shape


SCREENED = []


def noisy_screen(tree, col, kind, candidates):
    SCREENED.append(col)
    exact = tree._python_column_scores(col, kind, candidates)
    return [s * (1 + 1e-12 * ((i % 3) - 1)) for i, s in enumerate(exact)]


@pytest.mark.parametrize("screen", [noisy_screen, lambda *args: None])
def test_a_screen_leaves_the_tree_unchanged(table, monkeypatch, screen):
    x, y = table
    x = x.copy()
    x.loc[::5, "age"] = 40.0
    monkeypatch.setattr(_issue_screen, "issue_column_scores", unscreened)
    reference = tree_shape(VexoEDADecisionTree(x, y, min_samples=60, max_depth=3, **KINDS))
    monkeypatch.setattr(_issue_screen, "issue_column_scores", screen, raising=False)
    SCREENED.clear()
    assert tree_shape(VexoEDADecisionTree(x, y, min_samples=60, max_depth=3, **KINDS)) == reference
    assert bool(SCREENED) == (screen is noisy_screen)


eda_tables = st.integers(min_value=4, max_value=60).flatmap(
    lambda n: st.tuples(
        st.lists(st.one_of(st.integers(0, 5).map(float), st.just(math.nan)), min_size=n, max_size=n),
        st.lists(st.sampled_from(["a", "b", "c"]), min_size=n, max_size=n),
        st.lists(st.integers(0, 3), min_size=n, max_size=n),
        st.lists(st.one_of(st.integers(0, 2).map(float), st.floats(-2, 2, allow_nan=False, width=32)),
                 min_size=n, max_size=n),
    )
)


@pytest.mark.slow
@pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE, reason="native side statistics not built")
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(eda_tables, st.integers(1, 6))
def test_native_screen_grows_the_reference_tree(columns, min_samples):
    ties, cats, codes, target = columns
    x = pd.DataFrame({"ties": ties, "c": cats, "code": codes, "k": [2.0] * len(ties)})
    y = np.asarray(target, dtype=np.float64)

    def grow():
        return tree_shape(VexoEDADecisionTree(x, y, min_samples=min_samples, max_depth=4,
                                              categorical=["c", "code"], continuous=["ties", "k"]))

    screened = grow()
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(_issue_screen, "issue_column_scores", unscreened)
        assert grow() == screened


@pytest.mark.parametrize("target", [
    np.repeat([3.0, 1.0, 2.0, 2.0, 5.0], 40),
    pd.Series(np.arange(200) % 7, dtype="int64"),
    np.array([0.5, -0.0, 0.0, 2.5] * 50),
])
def test_node_scores_are_the_metric_of_all_target_values_and_the_nodes(target):
    rng = np.random.default_rng(8)
    x = pd.DataFrame({"t": rng.integers(0, 20, 200).astype(float), "c": rng.choice(list("abc"), 200)})
    tree = VexoEDADecisionTree(x, target, min_samples=20, max_depth=3, continuous=["t"], categorical=["c"])
    values = np.asarray(target)
    stack = [tree]
    while stack:
        node = stack.pop()
        stack.extend(node.children)
        expected = ks_2samp(target, values[node.mask])
        assert (node.score, node.significance) == (expected[0], expected[1])


@settings(max_examples=300, deadline=None)
@given(st.integers(1, 300), st.integers(1, 300), st.floats(0.001, 1.0))
def test_the_cap_on_the_exact_p_value_lies_above_it(n1, n2, share):
    lattice = int(np.lcm(n1, n2))
    statistic = max(1, round(share * lattice)) / lattice  # a value the statistic of such samples takes
    exact = float(_issue_screen.KS_PROBABILITY(np.asarray(statistic), n1, n2, "exact", 10000, "two-sided"))
    assert exact <= _issue_screen._ks_exact_bound(statistic, n1, n2)


def test_the_summary_is_the_same_with_and_without_the_exact_p_values_of_the_comparisons(caplog):
    # Nested segments far apart (p-values far below the threshold) and alike (far above it).
    rng = np.random.default_rng(4)
    n = 3000
    x = pd.DataFrame({"g": rng.choice(list("abc"), n), "h": rng.choice(list("uv"), n), "t": rng.normal(size=n)})
    y = rng.normal(size=n) + 3 * (x["g"] == "a").to_numpy() + 2 * (x["h"] == "u").to_numpy()
    kinds = dict(categorical=["g", "h"], continuous=["t"])
    quiet = VexoEDADecisionTree(x, y, min_samples=100, max_depth=3, **kinds).get_demographic_summary()
    with caplog.at_level(logging.DEBUG):
        logged = VexoEDADecisionTree(x, y, min_samples=100, max_depth=3, **kinds).get_demographic_summary()
    assert len(quiet) > 1
    pd.testing.assert_frame_equal(quiet.drop(columns="segment_mask"), logged.drop(columns="segment_mask"))
    assert [m.tolist() for m in quiet["segment_mask"]] == [m.tolist() for m in logged["segment_mask"]]


def test_candidate_sides_are_ranked_by_the_statistic_of_their_rows(table):
    x, y = table
    tree = VexoEDADecisionTree(x, y, min_samples=20, max_depth=1, **KINDS, build=False)
    side = np.arange(tree.number_of_samples) % 3 == 0
    assert tree._side_distance(side) == tree._score_masked_segment(side)[0]


def test_a_stored_tree_keeps_every_node_s_p_value(table):
    import pickle

    x, y = table
    tree = VexoEDADecisionTree(x, y, min_samples=20, max_depth=3, **KINDS)
    stored = pickle.loads(pickle.dumps(tree))
    assert tree_shape(stored) == tree_shape(tree)


# ---------------------------------------------------------------------------------------------- continuous candidates


def _kind_tables(kind, codes):
    """The tables of one column of kind ``kind`` ordered as ``codes`` and of its float twin."""
    from support.ordered_kinds import kind_column

    column, twin = kind_column(kind, codes)
    return pd.DataFrame({"kk": column}), pd.DataFrame({"kk": twin})


def _node(tree, entry, n):
    """The root of ``tree`` (``n`` rows) or its child of the ``n`` smallest of its ``2 n`` values."""
    if entry == "root":
        return tree
    from vexo_lanthor.core.algorithms._recursive_tree import less_equal

    order = tree.x["kk"].to_numpy()
    tree.split_column = 0
    child, _ = tree.create_split_node(less_equal, np.sort(order[~np.isnan(order)])[n - 1], "<=", type(tree), "kk")
    return child


@pytest.mark.parametrize("entry", ["root", "child"])
@pytest.mark.parametrize("rows_per_min_samples", [1.5, 2.5, 4.0, 150.0])
@pytest.mark.parametrize("kind", ORDERED_KINDS)
def test_a_nodes_continuous_candidates_are_one_quantile_grid_of_its_present_values_on_every_kind(
        kind, rows_per_min_samples, entry):
    # Every value distinct: a search taking each distinct value as a candidate would hand the node's count of
    # values; the grid hands at most its own count of levels (one for a node under three min_samples).
    from vexo_lanthor.core.algorithms.eda_decisiontree import continuous_levels

    min_samples = 40
    n = int(rows_per_min_samples * min_samples)
    rows = n * (2 if entry == "child" else 1)
    codes = np.random.default_rng(3).permutation(4 * rows)[:rows]
    y = (codes > 2 * rows) * 2.0 + np.random.default_rng(4).normal(size=rows)
    nodes = [_node(VexoEDADecisionTree(frame, y, continuous=["kk"], categorical=[], min_samples=min_samples,
                                       max_depth=1, build=False), entry, n) for frame in _kind_tables(kind, codes)]
    found = [node._split_candidates(0) for node in nodes]
    twin = nodes[1].x["kk"].to_numpy()
    rows = nodes[1]._rows
    assert np.array_equal(nodes[0]._rows, rows) and len(rows) == (n if entry == "child" else len(twin))
    present = twin[rows][~np.isnan(twin[rows])]
    _, levels = continuous_levels(len(rows), min_samples)
    assert len(present) > 3 * len(levels)
    expected = np.unique(np.quantile(present, levels))
    assert len(levels) == (1 if rows_per_min_samples < 3 else int(min(rows_per_min_samples, 100)) - 1)
    assert found[1][0] == "continuous" and np.array_equal(np.asarray(found[1][1]), expected)
    assert found[0][0] == "continuous" and len(found[0][1]) == len(expected) <= len(levels)
    # The kind's candidates, in its order (the ranks of its values or the values), part the rows as the twin's.
    order = nodes[0].x["kk"].to_numpy()
    for own, twins in zip(found[0][1], found[1][1]):
        assert np.array_equal(order[rows] <= own, twin[rows] <= twins)


SEARCH_KINDS = ["float64 with NaN", "int64 full range", "Decimal with None", "datetime64", "date",
                "decimal128[pyarrow]", "timestamp[us][pyarrow]"]


@pytest.mark.parametrize("distance", ["ks", "hellinger"])
@pytest.mark.parametrize("kind", SEARCH_KINDS)
def test_the_native_searches_take_the_plain_searchs_candidates_and_grow_its_tree_on_every_kind(
        kind, distance, monkeypatch, caplog):
    # Nodes of every size against min_samples (under two, two to three, many), ties and gaps: the screened
    # search (ks) and the whole-node counted search (Hellinger) grow the tree of the plain, candidate by
    # candidate search, which debug logging keeps to.
    from vexo_lanthor.core.algorithms import eda_decisiontree
    from vexo_lanthor.core.pipelines.eda_pipeline import hellinger_distance

    n = 900
    rng = np.random.default_rng(12)
    codes = rng.integers(0, 500, n)
    frame, _ = _kind_tables(kind, codes)
    frame["c"] = rng.choice(["a", "b", "c"], n)
    y = (codes > 200) * 2.0 + (frame["c"] == "a") + rng.normal(size=n)
    if distance == "hellinger":
        y = (y > 1.5).astype(int)
    kwargs = dict(continuous=["kk"], categorical=["c"], min_samples=60, max_depth=4)
    if distance == "hellinger":
        kwargs["distance_metric"] = hellinger_distance
    handed = []
    original = VexoBaseEDADecisionTree._split_candidates

    def counted(self, col):
        found = original(self, col)
        if found is not None and found[0] == "continuous":
            handed.append(len(found[1]))
        return found

    np.random.seed(8)
    native = tree_shape(VexoEDADecisionTree(frame, y, **kwargs))
    monkeypatch.setattr(VexoBaseEDADecisionTree, "_split_candidates", counted)
    monkeypatch.setattr(eda_decisiontree, "_counted_node_search", lambda tree: None)
    monkeypatch.setattr(_issue_screen, "issue_column_scores", unscreened)
    np.random.seed(8)
    with caplog.at_level(logging.DEBUG):
        plain = tree_shape(VexoEDADecisionTree(frame, y, **kwargs))
    assert len(native) > 5
    assert plain == native
    assert handed and max(handed) <= 99
