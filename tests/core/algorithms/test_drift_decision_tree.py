"""The drift tree: node and split scores, argument order, side-size rules, title and a full build."""

import contextlib
import logging
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode
from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree
from vexo_lanthor.core.measures.drift_measures import DriftMeasure, jensen_shannon, kolmogorov_smirnov, psi
from vexo_lanthor.kernels.sweep import quantile_grid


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


# -- the split sweep -----------------------------------------------------------------------------------


def exact(value):
    """A split value or score as its exact bits (every NaN alike), other values as they are."""
    if value is None or isinstance(value, str):
        return value
    number = float(value)
    return "nan" if math.isnan(number) else np.float64(number).tobytes()


def split_key(found):
    return None if found is None else (found[0], exact(found[1]), exact(found[2]))


def node_key(tree):
    return [(n.segment_name, exact(n.score), n.parent_index) for n in tree.nodes]


def drift_pair(x, y, score_feature, **kwargs):
    made = []
    for use_sweep in (True, False):
        tree = VexoDriftDecisionTree(x, y, score_feature, **kwargs)
        if not use_sweep:
            tree.sweep_payload = lambda: None
        made.append(tree)
    return made


split_values = st.sampled_from([0.0, 1.0, 2.0, 3.0, np.nan])
binned_scores = st.sampled_from([-3.0, -1.0, -0.5, 0.0, 0.5, 1.0, 1.0, 2.5, 7.0, np.nan])
# Up to 12 categories: more than 8 terms exercise numpy's pairwise summation.
# A missing text and numbers among the texts: the histograms count each as a category (1, 1.0 and True one).
category_scores = st.sampled_from([f"v{i}" for i in range(12)] + [None, np.nan, 1, 1.0, True])


@st.composite
def drift_tables(draw):
    categorical_score = draw(st.booleans())
    scores = category_scores if categorical_score else binned_scores
    rows = st.tuples(split_values, st.sampled_from(["p", "q", "r"]), scores)
    base = draw(st.lists(rows, min_size=1, max_size=50))
    # Few or no comparison rows leave comparison sides empty.
    comparison = draw(st.lists(rows, max_size=draw(st.sampled_from([0, 3, 50]))))
    x = pd.DataFrame(base, columns=["a", "k", "s"])
    if categorical_score:
        # Objects as drawn: the table's own type guess would read a column of numbers and None as floats.
        x["s"] = pd.Series([row[2] for row in base], dtype=object)
    y = pd.DataFrame(comparison, columns=["a", "k", "s"]).astype(x.dtypes.to_dict())
    if categorical_score:
        y["s"] = pd.Series([row[2] for row in comparison], dtype=object)
    if categorical_score:
        options = {"is_categorical": True}
    else:
        edges = [[-1.0, 0.0, 1.0, 2.0], [0.0, 1.0], list(np.linspace(-3, 7, 12))]
        options = {"breakpoints": draw(st.sampled_from(edges))}
    options["measure"] = draw(st.sampled_from([psi, jensen_shannon]))
    settings_ = {"min_samples": draw(st.integers(1, 8)), "maximize": draw(st.booleans())}
    return x, y, options, settings_


@settings(max_examples=80, deadline=None)
@given(drift_tables())
def test_sweep_builds_the_same_drift_tree(case):
    # NaN split values, ties (few distinct values), candidates at the node maximum, one-row and empty sides.
    x, y, options, settings_ = case
    swept, plain = drift_pair(x, y, "s", categorical=["k"], continuous=["a", "s"], find_most_granular=True,
                              threshold=-1.0, **options, **settings_)
    swept.build_decision_tree()
    plain.build_decision_tree()
    assert node_key(swept) == node_key(plain)
    for node in plain.nodes:
        assert split_key(swept.find_best_split(node)) == split_key(plain.find_best_split(node))
    assert not plain._sweep_plan
    if len(swept.nodes) > 1:
        assert swept._sweep_plan


def test_category_order_is_first_occurrence_comparison_first():
    # Seven categories whose shares differ by orders of magnitude: summed in another order the side
    # scores would differ in their last bits.
    rng = np.random.default_rng(11)
    weights = np.array([1e-4, 0.3, 2e-3, 0.2, 1e-5, 0.4, 0.1])
    names = np.array([f"c{i}" for i in range(7)])
    x = pd.DataFrame({"a": rng.normal(size=400), "s": rng.choice(names, 400, p=weights / weights.sum())})
    y = pd.DataFrame({"a": rng.normal(size=300), "s": rng.choice(names[::-1], 300, p=weights / weights.sum())})
    swept, plain = drift_pair(x, y, "s", continuous=["a"], categorical=["s"], min_samples=10, is_categorical=True)
    node = root(swept)
    plan = swept._usable_sweep_plan()
    assert plan is not None
    scored, original = [], plan.scorer
    plan.scorer = lambda counts: scored.append(original(counts)) or scored[-1]
    found = swept.find_best_split(node)
    assert split_key(found) == split_key(plain.find_best_split(node))
    # The first feature searched is a: every side score of its candidates, bit for bit.
    scores, valid = scored[0]
    candidates = np.unique(np.quantile(x["a"], quantile_grid(400, 10)[1]))
    assert valid.sum() > 20
    for j in np.flatnonzero(valid):
        assert exact(scores[j]) == exact(plain.score_split_continuous(node, candidates[j], "a"))


class Handler:
    def __call__(self, expected, new, **kwargs):
        return [0.5, 0.5], [0.25, 0.75]


@pytest.mark.parametrize("case", ["other measure", "computed edges", "histogram handler", "one edge", "debug"])
def test_drift_opt_in_steps_aside(case, monkeypatch, caplog):
    from vexo_lanthor.core.calculation_handlers import HISTOGRAM_CALCULATION_HANDLERS
    from vexo_lanthor.core.measures.drift_measures import jensen_shannon

    x = pd.DataFrame({"a": np.arange(20.0), "s": np.arange(20.0)})
    y = pd.DataFrame({"a": np.arange(10.0), "s": np.arange(10.0)})
    options = {"breakpoints": [0.0, 5.0, 25.0]}
    if case == "other measure":
        options["measure"] = kolmogorov_smirnov
    elif case == "computed edges":
        options = {}
    elif case == "histogram handler":
        monkeypatch.setitem(HISTOGRAM_CALCULATION_HANDLERS, np.ndarray, Handler())
    elif case == "one edge":
        options = {"breakpoints": [1.0]}
    with caplog.at_level(logging.DEBUG if case == "debug" else logging.WARNING, logger="VexoDriftDecisionTree"):
        tree = VexoDriftDecisionTree(x, y, "s", continuous=["a"], **options)
        assert tree.sweep_payload() is None


@pytest.mark.parametrize("odd", [None, 1])
def test_drift_opt_in_codes_a_missing_or_mixed_category_score_as_the_histograms_count_it(odd):
    x = pd.DataFrame({"a": np.arange(20.0), "s": np.array(["u", "v"] * 10, dtype=object)})
    x.loc[3, "s"] = odd
    y = pd.DataFrame({"a": np.arange(10.0), "s": np.array(["u", "v"] * 5, dtype=object)})
    swept, plain = drift_pair(x, y, "s", continuous=["a"], is_categorical=True, min_samples=2, threshold=-1.0,
                              find_most_granular=True)
    assert swept.sweep_payload() is not None
    swept.build_decision_tree()
    plain.build_decision_tree()
    assert len(swept.nodes) > 1
    assert node_key(swept) == node_key(plain)


@pytest.mark.parametrize("options", [{"breakpoints": [0.0, 5.0, 25.0]}, {"is_categorical": True}])
def test_drift_opt_in_applies(options):
    x = pd.DataFrame({"a": np.arange(20.0), "s": np.arange(20.0) % 4})
    y = pd.DataFrame({"a": np.arange(10.0), "s": np.arange(10.0) % 3})
    tree = VexoDriftDecisionTree(x, y, "s", continuous=["a"], categorical=["s"], **options)
    payload = tree.sweep_payload()
    assert payload is not None and payload.y_codes is not None
    assert payload.first_rows == ("is_categorical" in options)


def test_text_categories_beside_missing_values_are_split_candidates():
    # numpy cannot order text beside None; the missing value becomes one more category, sorted last.
    rng = np.random.default_rng(0)
    n = 300
    base = pd.DataFrame({"c": rng.choice(np.array(["a", "b", None], dtype=object), n),
                         "x": rng.normal(size=n)})
    comparison = base.copy()
    comparison.loc[comparison["c"] == "b", "x"] += 3.0
    tree = VexoDriftDecisionTree(base, comparison, "x", categorical=["c"], continuous=["x"], min_samples=20,
                                 max_depth=2, threshold=0.1, find_most_granular=True)
    tree.build_decision_tree()
    rules = list(tree.get_all_segments())
    assert any(rule.endswith('== "b"') for rule in rules), rules


# -- Kolmogorov-Smirnov: every candidate of a node from the node's ranked scores --------------------------


def ks_pair(x, y, score_feature, **kwargs):
    """The tree scoring a node's candidates together, and the same tree scoring them one by one."""
    together = VexoDriftDecisionTree(x, y, score_feature, measure=kolmogorov_smirnov, **kwargs)
    one_by_one = VexoDriftDecisionTree(x, y, score_feature, measure=kolmogorov_smirnov, **kwargs)
    one_by_one.score_candidates = one_by_one.rival_scores = lambda *args: None
    return together, one_by_one


def assert_same_ks_trees(together, one_by_one):
    with warnings.catch_warnings():
        # scipy warns of a side whose scores are all missing; the scores are compared below.
        warnings.simplefilter("ignore")
        together.build_decision_tree()
        one_by_one.build_decision_tree()
        assert node_key(together) == node_key(one_by_one)
        for node in one_by_one.nodes:
            assert split_key(together.find_best_split(node)) == split_key(one_by_one.find_best_split(node))


ks_scores = st.sampled_from([-2.0, -0.0, 0.0, 0.5, 0.5, 1.0, 3.0, np.inf, -np.inf, np.nan])


@st.composite
def ks_tables(draw):
    rows = st.tuples(split_values, st.sampled_from(["p", "q", "r"]),
                     st.one_of(ks_scores, st.floats(-5, 5, allow_nan=False)))
    base = draw(st.lists(rows, min_size=1, max_size=60))
    comparison = draw(st.lists(rows, max_size=draw(st.sampled_from([0, 3, 60]))))
    x = pd.DataFrame(base, columns=["a", "k", "s"])
    y = pd.DataFrame(comparison, columns=["a", "k", "s"]).astype(x.dtypes.to_dict())
    if draw(st.booleans()) and not x["s"].isna().any() and not np.isinf(x["s"]).any():
        # Integer scores in the base table beside floats (missing values among them) in the comparison.
        x["s"] = np.floor(x["s"]).astype(np.int64)
    return x, y, {"min_samples": draw(st.integers(1, 12)), "maximize": draw(st.booleans())}


@pytest.mark.slow
@settings(max_examples=80, deadline=None)
@given(ks_tables())
def test_ks_candidates_scored_together_build_the_same_tree(case):
    # Ties, signed zeros, +-inf and missing scores, missing split values, empty and one-row sides.
    x, y, settings_ = case
    together, one_by_one = ks_pair(x, y, "s", categorical=["k"], continuous=["a"], find_most_granular=True,
                                   threshold=-1.0 if settings_["maximize"] else 2.0, **settings_)
    assert_same_ks_trees(together, one_by_one)


@pytest.mark.parametrize("sizes", [(0, 5), (7, 0), (1, 1), (49, 25), (300, 98), (12000, 9000)])
def test_ks_side_pvalues_are_scipys(sizes):
    # Exact p-values below 10,000 values a sample, the asymptotic ones above; a sample left empty gives NaN.
    from scipy.stats import ks_2samp

    from vexo_lanthor.core.algorithms.drift_decision_tree import _ks_pvalues
    from vexo_lanthor.kernels.sweep import count_ks

    rng = np.random.default_rng(sum(sizes))
    levels = np.array([-np.inf, -1.5, 0.0, 0.25, 2.0, 7.0, np.inf])
    first, second, expected = [], [], []
    for shift in (0, 1, 3):
        one = rng.choice(levels, sizes[0], p=[0.05, 0.2, 0.3, 0.2, 0.15, 0.05, 0.05])
        other = rng.choice(levels[shift:], sizes[1])
        first.append([np.count_nonzero(one == v) for v in levels])
        second.append([np.count_nonzero(other == v) for v in levels])
        expected.append(ks_2samp(one, other)[1] if min(sizes) else np.nan)
    first, second = np.array(first), np.array(second)
    statistics = count_ks(first, second, first.max(axis=0), second.max(axis=0))[:, 0]
    got = _ks_pvalues(statistics, first.sum(axis=1), second.sum(axis=1))
    assert [exact(v) for v in got] == [exact(v) for v in expected]


def shifted(frame, column, amount):
    """A comparison table: the same kind of rows, ``column`` moved by ``amount`` on every third row."""
    moved = frame.copy()
    moved.loc[moved.index % 3 == 0, column] = moved.loc[moved.index % 3 == 0, column] + amount
    return moved


@pytest.mark.slow
@pytest.mark.parametrize("table, score_feature", [
    ("messy", "income"), ("messy", "age"), ("messy", "loans"),
    ("extremes", "spike"), ("extremes", "huge"), ("extremes", "blank"), ("extremes", "count"),
    ("extremes", "plain"),
])
def test_ks_candidates_together_on_messy_tables(table, score_feature):
    from support.messy_extremes import extreme_table
    from support.messy_table import messy_table

    if table == "messy":
        base = messy_table().drop(columns=["ref"])
        comparison = shifted(messy_table(150), score_feature, 7).drop(columns=["ref"])
    else:
        base = extreme_table().drop(columns=["nothing", "wait"])
        comparison = shifted(extreme_table(170), score_feature, 3).drop(columns=["nothing", "wait"])
    together, one_by_one = ks_pair(base, comparison, score_feature, min_samples=15, max_depth=3, threshold=0.05,
                                   maximize=False, find_most_granular=True)
    assert_same_ks_trees(together, one_by_one)
    asked = []
    original = together.rival_scores
    together.rival_scores = lambda *args: asked.append(original(*args)) or asked[-1]
    together.find_best_split(together.nodes[0])
    assert any(scores is not None for scores in asked)


class OwnSideScores(VexoDriftDecisionTree):
    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        return 0.25


@pytest.mark.parametrize("case", ["registered handler", "text scores", "other measure", "debug", "own split score"])
def test_ks_candidates_together_step_aside(case, monkeypatch, caplog):
    from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS

    x = pd.DataFrame({"a": np.arange(30.0), "s": np.arange(30.0) % 7})
    y = pd.DataFrame({"a": np.arange(20.0), "s": np.arange(20.0) % 5})
    measure = kolmogorov_smirnov
    if case == "registered handler":
        monkeypatch.setitem(GENERIC_CALCULATION_HANDLERS["ks_2samp"], np.ndarray, lambda a, b: (0.0, 0.5))
    elif case == "text scores":
        x["s"], y["s"] = x["s"].astype(str), y["s"].astype(str)
    elif case == "other measure":
        measure = Recorder()
    kind = OwnSideScores if case == "own split score" else VexoDriftDecisionTree
    tree = kind(x, y, "s", continuous=["a"], measure=measure, min_samples=3)
    asked = []
    original = tree.rival_scores
    tree.rival_scores = lambda *args: asked.append(original(*args)) or asked[-1]
    # Text is no sample Kolmogorov-Smirnov takes: the one-by-one search meets scipy's refusal.
    refused = pytest.raises(TypeError) if case == "text scores" else contextlib.nullcontext()
    with caplog.at_level(logging.DEBUG if case == "debug" else logging.WARNING, logger="VexoDriftDecisionTree"):
        with refused:
            tree.find_best_split(root(tree))
    assert all(scores is None for scores in asked)
    if case in ("registered handler", "own split score"):
        assert tree.find_best_split(root(tree))[2] == (0.5 if case == "registered handler" else 0.25)


# -- Kolmogorov-Smirnov: a side's p-value asked of scipy once for every side that shares it ---------------


def shared_sides_tables(scores: str, layout: str, rows: int = 400):
    """Base and comparison tables whose category candidates leave the rest of the node with nearly its sizes
    and statistic: many categories of a few rows ("pairs"), a few large ones ("wide"), or both beside a
    continuous column ("mixed"); scores of float ties, integers, or floats with missing values."""
    rng = np.random.default_rng(len(scores) * 7 + len(layout))
    tables = []
    for shift in (0.0, 0.7):
        if layout == "wide":
            k = rng.choice(["p", "q", "r", "s"], rows)
        else:
            k = np.array([f"c{i // 2}" for i in range(rows)], dtype=object)
            if layout == "mixed":
                k[: rows // 4] = "big"
            k = rng.permutation(k)
        s = rng.normal(shift, 1.0, rows)
        if scores == "ties":
            s = np.round(s, 1)
        elif scores == "integers":
            s = np.floor(s * 3).astype(np.int64)
        else:
            s[rng.random(rows) < 0.1] = np.nan
        tables.append(pd.DataFrame({"k": pd.Series(k, dtype=object), "a": rng.normal(size=rows), "s": s}))
    return tables


@pytest.mark.parametrize("scores", ["ties", "integers", "missing"])
@pytest.mark.parametrize("layout", ["pairs", "wide", "mixed"])
@pytest.mark.parametrize("maximize", [True, False])
def test_ks_shared_side_pvalues_are_each_sides_own(scores, layout, maximize):
    # Every candidate's score from the shared p-values is the one scored alone through ks_2samp, bit for bit;
    # scipy is asked fewer p-values than there are sides where sides share them.
    from vexo_lanthor.core.algorithms import drift_decision_tree as module
    from vexo_lanthor.core.algorithms.abstract_decision_tree import _equal, _less_equal

    x, y = shared_sides_tables(scores, layout)
    tree = VexoDriftDecisionTree(x, y, "s", measure=kolmogorov_smirnov, maximize=maximize)
    node = root(tree)
    asked = []
    original = module.KS_PROBABILITY

    def counted(statistics, *rest):
        asked.append(len(statistics))
        return original(statistics, *rest)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for feature, function, symbol in (("k", _equal, "=="), ("a", _less_equal, "<=")):
            values = x[feature].to_numpy()
            candidates = (pd.unique(values) if feature == "k"
                          else np.unique(np.quantile(values, np.linspace(0.05, 0.95, 19))))
            module.KS_PROBABILITY = counted
            try:
                together = tree.score_candidates(node, feature, function, symbol, candidates)
            finally:
                module.KS_PROBABILITY = original
            alone = [tree.score_split_categorical(node, value, feature) if feature == "k"
                     else tree.score_split_continuous(node, value, feature) for value in candidates]
            assert [exact(v) for v in together] == [exact(v) for v in alone]
    if layout != "wide":
        sides = 2 * (len(pd.unique(x["k"])) + 19)
        assert sum(asked) < sides


@pytest.mark.parametrize("layout", ["pairs", "mixed"])
def test_ks_shared_side_pvalues_build_the_same_tree_twice(layout):
    # The p-values a tree keeps across its nodes, and across a second build of the same tree, give the tree
    # that scores each candidate alone.
    x, y = shared_sides_tables("ties", layout, rows=240)
    together, one_by_one = ks_pair(x, y, "s", categorical=["k"], continuous=["a"], min_samples=10, max_depth=3,
                                   threshold=0.05, maximize=False, find_most_granular=True)
    assert_same_ks_trees(together, one_by_one)
    assert_same_ks_trees(together, one_by_one)


def test_ks_pvalues_with_repeated_sides_are_scipys():
    # Repeated (statistic, sizes), a kept p-value met again, empty samples and both of scipy's methods.
    from scipy.stats import ks_2samp

    from vexo_lanthor.core.algorithms.drift_decision_tree import _ks_pvalues

    rng = np.random.default_rng(3)
    samples = [(rng.normal(size=n1), rng.normal(0.3, 1.0, size=n2))
               for n1, n2 in [(40, 35), (40, 35), (12000, 9000), (5, 0), (40, 35), (300, 98), (300, 98)]]
    samples[1] = samples[0]
    samples[6] = samples[5]
    statistics = np.array([ks_2samp(a, b)[0] if len(b) else 0.0 for a, b in samples])
    n1 = np.array([len(a) for a, _ in samples])
    n2 = np.array([len(b) for _, b in samples])
    expected = [ks_2samp(a, b)[1] if len(b) else np.nan for a, b in samples]
    known: dict = {}
    for _ in range(2):
        got = _ks_pvalues(statistics, n1, n2, known)
        assert [exact(v) for v in got] == [exact(v) for v in expected]
    assert [exact(v) for v in _ks_pvalues(statistics, n1, n2)] == [exact(v) for v in expected]


@pytest.mark.parametrize("maximize", [False, True])
@pytest.mark.parametrize("order", ["growing", "shrinking"])
def test_ks_split_scores_far_below_rounding_are_apart(maximize, order):
    # Kolmogorov-Smirnov scores splits by p-values: two far below the rounding allowance's absolute part
    # (1e-30 against 1e-200) are different scores, so the chosen split is the strictly best candidate's,
    # wherever it lies among them; a psi tree's scores a rounding apart near 0 stay one score.
    rows = 1200
    rng = np.random.default_rng(5)
    a = np.repeat(np.arange(6), rows // 6).astype(float)
    if order == "shrinking":
        a = 5.0 - a
    base = pd.DataFrame({"a": a, "s": rng.normal(size=rows)})
    comparison = pd.DataFrame({"a": a, "s": rng.normal(size=rows) + 1.5 * np.repeat(np.arange(6), rows // 6)})
    tree = VexoDriftDecisionTree(base, comparison, "s", measure=kolmogorov_smirnov, maximize=maximize,
                                 split_on_features=["a"], continuous=["a"], categorical=[])
    node = root(tree)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = tree.find_best_split(node)
        scores = {value: tree.score_split_continuous(node, value, "a") for value in np.arange(5.0)}
    small = sorted(score for score in scores.values() if 0 < score < 1e-13)
    assert len(small) >= 2 and small[0] < small[-1] * 1e-6
    best = max(scores.values()) if maximize else min(scores.values())
    assert found is not None and found[0] == "a" and found[2] == best
    assert tree.better_split_score(small[0], small[-1]) != maximize
    psi_tree = VexoDriftDecisionTree(base, comparison, "s", measure=psi, maximize=True)
    assert not psi_tree.better_split_score(1e-17, 0.0) and not psi_tree.better_split_score(0.0, 1e-17)


# -- Kolmogorov-Smirnov: scipy's exact p-value asked only where bounds cannot rule a candidate out ---------


def ks_shape(shape: str):
    """Base and comparison tables of one shape, and the tree's min_samples: scores with ties, whole numbers or
    missing values, sides of a few rows or of more than 10,000 (scipy's asymptotic p-value), both tables of one
    size (scipy's equal-sizes formula), no drift (p-values near 1, also over thousands of rows, where each exact
    p-value costs milliseconds) or a strong one (p-values that underflow to 0)."""
    rng = np.random.default_rng(sum(map(ord, shape)))
    rows = {"large sides": 12500, "small sides": 300, "thousands, no drift": 4000}.get(shape, 600)
    tables = []
    for number, shift in enumerate((0.0, {"no drift": 0.0, "thousands, no drift": 0.0,
                                          "strong drift": 4.0}.get(shape, 0.6))):
        size = rows if shape == "equal sizes" or number == 0 else rows * 3 // 4
        k = np.array([f"c{i // 3}" for i in range(size)], dtype=object) if shape == "small sides" \
            else rng.choice(["p", "q", "r", "s", "t"], size, p=[0.4, 0.3, 0.2, 0.07, 0.03]).astype(object)
        a = rng.normal(size=size)
        s = rng.normal(size=size) + shift * (a > 0.3)
        if shape == "ties":
            s = np.round(s, 1)
        elif shape == "whole numbers":
            s = np.floor(s * 2).astype(np.int64)
        elif shape == "missing":
            s[rng.random(size) < 0.15] = np.nan
            k[(k == "t") & (number == 1)] = "s"  # a category the comparison table lacks: an empty sample
        tables.append(pd.DataFrame({"k": pd.Series(k, dtype=object), "a": a, "s": s}))
    return tables[0], tables[1], {"small sides": 3}.get(shape, 20)


def kept_by_the_search(tree, scores, best):
    """The position and score the candidate-by-candidate search keeps among ``scores`` after ``best``."""
    kept = None
    for position, score in enumerate(scores):
        if tree.better_split_score(score, best):
            best, kept = score, position
    return kept, exact(best)


KS_SHAPES = ["ties", "whole numbers", "missing", "small sides", "large sides", "equal sizes", "no drift",
             "thousands, no drift", "strong drift"]


@pytest.mark.parametrize("shape", KS_SHAPES)
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("band", [True, False], ids=["band", "no band"])
def test_ks_rival_scores_keep_what_every_own_score_keeps(shape, maximize, band, monkeypatch):
    # Over every shape, both directions and whatever best score came before (none, the candidates' best, one
    # between, one beyond them, NaN), with and without the band's bounds, the search over the rival scores keeps the
    # candidate and the p-value the search over every candidate's own exact score keeps; a rival score is the
    # candidate's own or a stand-in that loses to every score; scipy is asked of the kept candidates' sides alone
    # with the band, and where the scores drift well under the exact p-values of every side without it.
    from vexo_lanthor.core.algorithms import drift_decision_tree as module
    from vexo_lanthor.core.algorithms.abstract_decision_tree import _equal, _less_equal

    from vexo_lanthor import _ks_bounds
    from vexo_lanthor.kernels.sweep import KS_BAND_NATIVE

    # Without the native band count (an old build) the pick bounds by the paths alone.
    band = band and KS_BAND_NATIVE
    monkeypatch.setattr(_ks_bounds, "KS_BAND_NATIVE", band)
    x, y, min_samples = ks_shape(shape)
    asked = []
    original = module.KS_PROBABILITY

    def counted(statistics, n1, n2, *rest):
        asked.append(int(np.count_nonzero(np.maximum(n1, n2) <= rest[1])))
        return original(statistics, n1, n2, *rest)

    def tree():
        return VexoDriftDecisionTree(x, y, "s", measure=kolmogorov_smirnov, maximize=maximize,
                                     min_samples=min_samples, categorical=["k"], continuous=["a"])

    checked = exact_sides = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for feature, function, symbol in (("k", _equal, "=="), ("a", _less_equal, "<=")):
            candidates = (pd.unique(x[feature]) if feature == "k"
                          else np.unique(np.quantile(x[feature], np.linspace(0.02, 0.98, 49))))
            plain = tree()
            node = root(plain)
            own = plain.score_candidates(node, feature, function, symbol, candidates)
            present = sorted(float(v) for v in own if v is not None and not math.isnan(v))
            assert present
            beyond = present[-1] * 2 + 0.1 if maximize else present[0] / 2
            for best in (None, present[-1 if maximize else 0], present[len(present) // 2], beyond, math.nan):
                fast = tree()
                module.KS_PROBABILITY = counted
                try:
                    rivals = fast.rival_scores(root(fast), feature, function, symbol, candidates, best)
                finally:
                    module.KS_PROBABILITY = original
                assert kept_by_the_search(fast, rivals, best) == kept_by_the_search(plain, own, best)
                stand_in = -math.inf if maximize else math.inf
                for mine, theirs in zip(rivals, own):
                    assert exact(mine) == exact(theirs) or (mine == stand_in and theirs is not None)
                checked += 1
            sides = plain._ks_sides(node, feature, function, candidates)
            exact_sides += int(np.count_nonzero((np.maximum(sides[1], sides[2]) <= 10000) & (sides[1] > 0)
                                                & (sides[2] > 0)))
    assert checked == 10
    if band:
        # The band's bounds rule out every candidate the search does not keep, whatever the p-values: scipy is
        # asked of the sides of the candidates kept (a search keeps one, both its sides at most).
        assert sum(asked) <= 2 * checked
    else:
        # Near p = 1 (no drift) the path bounds rule out little, and the exact p-values cost little there.
        assert sum(asked) <= exact_sides * checked / 2 * (2 if "no drift" in shape else 1.2)


class _Search:
    """What the candidate-by-candidate search compares scores by: the drift tree's rule, p-values apart by
    rounding only relatively."""

    rounding_ties = True
    score_abs_tolerance = 0.0
    better_split_score = VexoDriftDecisionTree.better_split_score

    def __init__(self, maximize):
        self.maximize = maximize


def pick_case(rng, maximize):
    """Random candidates over sides whose p-values hold exact ties, chains of scores a rounding apart (1e-13
    relative steps), zeros, ones, NaN (an empty sample) and values far apart; valid bounds around each unknown
    side (some known from the start), and a best score met before (none, NaN, or one of the values)."""
    from vexo_lanthor.core.algorithms._split_frame import pick_side

    pool = [0.0, 1e-200, 1e-30, 3e-7, 0.02, 0.3, 0.5, 1.0]
    base = rng.choice(pool)
    chain = [min(1.0, base * (1 + 4e-13 * step)) for step in range(4)]
    count = int(rng.integers(1, 12))
    values = [float(rng.choice(chain)) if rng.random() < 0.6 else float(rng.choice(pool)) for _ in range(2 * count)]
    values = [math.nan if rng.random() < 0.06 else value for value in values]
    frames, own = [], []
    for j in range(count):
        kind = rng.choice(["none", "one-left", "one-right", "both"], p=[0.1, 0.15, 0.15, 0.6])
        if kind == "none":
            frames.append(None)
            own.append(None)
        elif kind == "both":
            frames.append(("both", 2 * j, 2 * j + 1))
            own.append(pick_side(values[2 * j], values[2 * j + 1], maximize))
        else:
            side = 2 * j + (kind == "one-right")
            frames.append(("one", side))
            own.append(values[side])
    # Sides of one group (sizes alike) whose p-values fall as their order grows: the pick passes each side's bounds on.
    groups, orders = np.full(2 * count, -1, dtype=np.int64), np.zeros(2 * count, dtype=np.int64)
    if rng.random() < 0.5:
        # Equal p-values share an order, as the sides of one numerator do.
        distinct = sorted({value for value in values if not math.isnan(value)}, reverse=True)
        for side, value in enumerate(values):
            if not math.isnan(value):
                groups[side], orders[side] = 0, distinct.index(value)
    known = [value if math.isnan(value) or rng.random() < 0.2 else None for value in values]
    floor = np.array([value * rng.uniform(0.0, 1.0) if not math.isnan(value) else 0.0 for value in values])
    cap = np.array([min(1.0, value * rng.uniform(1.0, 1e3) + rng.choice([0.0, 1e-6])) if not math.isnan(value)
                    else 1.0 for value in values])
    best = rng.choice([None, math.nan, float(rng.choice(chain)), float(rng.choice(pool))], p=[0.4, 0.1, 0.3, 0.2])
    return frames, own, values, known, floor, cap, best, groups, orders


@pytest.mark.parametrize("maximize", [True, False])
def test_ks_pick_keeps_what_every_own_score_keeps(maximize):
    # Over generated candidates (exact ties, scores a rounding apart, NaN and missing scores, a best score before
    # them), the search over the picked scores keeps the candidate and score the search over the exact scores
    # keeps, every picked score is the candidate's own or a stand-in that loses to every score, and a side is asked
    # exactly once at most.
    from vexo_lanthor.core.algorithms._ks_pick import pick_scores

    rng = np.random.default_rng(11 + maximize)
    search = _Search(maximize)
    stand_in = -math.inf if maximize else math.inf
    for _ in range(600):
        frames, own, values, known, floor, cap, best, groups, orders = pick_case(rng, maximize)
        asked, refined = [], []

        def refiner(spread):
            def refine(sides):
                refined.append(sides.tolist())
                tight = np.array([values[s] for s in sides])
                return (tight * rng.uniform(1.0 - spread, 1.0, len(sides)),
                        np.minimum(1.0, tight * rng.uniform(1.0, 1.0 + spread, len(sides))))
            return refine

        def ask(sides):
            asked.extend(sides.tolist())
            return np.array([values[s] for s in sides])

        # One refiner, or a loose one then one some 1e-9 tight (the band's).
        refine = refiner(0.5) if rng.random() < 0.5 else (refiner(0.5), refiner(1e-9))
        picked = pick_scores(frames, known, floor, cap, refine, ask, maximize, best, 0.0, groups=groups,
                             orders=orders)
        assert kept_by_the_search(search, picked, best) == kept_by_the_search(search, own, best)
        for mine, theirs in zip(picked, own):
            assert exact(mine) == exact(theirs) or (mine == stand_in and theirs is not None)
        assert len(asked) == len(set(asked))
        assert not set(asked) & {s for s, value in enumerate(known) if value is not None}
        # Each refiner sees a side once at most.
        seen = [side for sides in refined for side in sides]
        assert len(seen) <= len(set(seen)) * (1 if callable(refine) else 2)


@pytest.mark.parametrize("n1, n2", [(7, 7), (40, 1), (25, 40), (600, 450), (3375, 3374), (9000, 200)])
def test_ks_exact_p_value_bounds_hold_scipys_value(n1, n2):
    # Over every few numerators from 0 (p = 1) to lcm: the path bounds and the band's hold scipy's exact p-value, the
    # band's within 1e-8 of it from 1e-280 to near 1.
    from vexo_lanthor._ks_bounds import band_bounds, path_bounds
    from vexo_lanthor.core.algorithms._issue_screen import KS_EXACT_SIZE, KS_PROBABILITY

    g = math.gcd(n1, n2)
    lcm = n1 // g * n2
    h = np.unique(np.linspace(0, lcm, 41).astype(np.int64))
    sizes = np.full(len(h), n1), np.full(len(h), n2)
    # As the tree asks them (where scipy's exact count fails it gives its asymptotic value, 1 here).
    exact_values = np.asarray(KS_PROBABILITY(h / lcm, *sizes, "auto", KS_EXACT_SIZE, "two-sided"))
    for floor, cap in (path_bounds(h, *sizes), band_bounds(h, *sizes)):
        assert np.all(floor <= exact_values) and np.all(exact_values <= cap)
    floor, cap = band_bounds(h, *sizes)
    # (Near p = 1 the floor also holds scipy's asymptotic value, which it gives where its exact count rounds past 1.)
    tight = (exact_values > 1e-280) & (cap < 1 - 1e-6)
    assert np.all(cap[tight] - floor[tight] <= 1e-8 * exact_values[tight])
