"""The native screen of the issue trees' and the EDA tree's split search grows the same trees as the Python scorers."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy.stats import ks_2samp

from vexo_lanthor.core.algorithms.decisiontree import (
    CorrelationIssueDecisionTree,
    ProxyIssueDecisionTree,
    SkewIssueDecisionTree,
)
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree
from vexo_lanthor.core.measures import measures
from vexo_lanthor.core.algorithms import _issue_screen, _node_values, _recursive_tree
from vexo_lanthor.kernels import association, sweep

pytestmark = [pytest.mark.skipif(not sweep.ISSUE_NATIVE_AVAILABLE,
                                 reason="the extension was built before the issue sweep existed"),
              pytest.mark.filterwarnings("ignore::RuntimeWarning")]

tied = st.sampled_from([0.0, 1.0, 2.0, 2.5, -1.0, 10.0])


@st.composite
def tables(draw):
    n = draw(st.integers(4, 60))
    frame = pd.DataFrame({
        "age": draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-20, 20, width=16)))),
        "income": draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.just(np.nan)))),
        "count": draw(hnp.arrays(np.int64, n, elements=st.integers(0, 3))),
        "colour": np.array(["r", "g", "b"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 2)))],
        "gender": np.array(["M", "F", "X"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 2)))],
    })
    target = draw(hnp.arrays(np.int64, n, elements=st.integers(0, draw(st.integers(1, 2)))))
    min_samples = draw(st.integers(1, 8))
    return frame, target, min_samples


def _shape(node):
    """Every node's name, rows, score, split and children, depth first."""
    found, stack = [], [node]
    while stack:
        current = stack.pop()
        score = current.score if not isinstance(current.score, tuple) else current.score
        split = getattr(current, "split_items", getattr(current, "split_item", None))
        found.append((current.segment_name, current.mask.tobytes(), repr(score),
                      getattr(current, "significance", None) is None or repr(current.significance),
                      current.split_column, repr(split), len(current.children)))
        stack.extend(reversed(current.children))
    return found


def _both_ways(monkeypatch, build):
    """The tree grown with the screen and the one-pass category split equals the one grown
    candidate by candidate and category by category."""
    screened = _shape(build())
    with monkeypatch.context() as patch:
        patch.setattr(_issue_screen, "issue_column_scores", lambda *args: None)
        patch.setattr(_recursive_tree, "category_split", lambda *args: None)
        patch.setattr(_recursive_tree, "category_sides", lambda *args: None)
        plain = _shape(build())
    assert screened == plain


KINDS = dict(categorical=["colour", "gender", "count"], continuous=["age", "income"])


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables(), st.sampled_from(["age", "colour", "count"]))
def test_proxy_tree_equals_the_python_path(monkeypatch, case, score_feature):
    frame, _, min_samples = case
    _both_ways(monkeypatch, lambda: ProxyIssueDecisionTree(
        frame, frame["gender"].map({"M": 0, "F": 1, "X": 2}).to_numpy(), min_samples=min_samples, max_depth=3, score_feature=score_feature,
        protected="gender", privileged="M", unprivileged="F", positive_class=1, negative_class=0, threshold=0.9,
        **KINDS))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables(), st.sampled_from(["age", "colour"]), st.booleans())
def test_correlation_tree_equals_the_python_path(monkeypatch, case, score_feature, target_continuous):
    frame, target, min_samples = case
    _both_ways(monkeypatch, lambda: CorrelationIssueDecisionTree(
        frame, target, min_samples=min_samples, max_depth=3, score_feature=score_feature, protected="gender",
        privileged="M", unprivileged="F", positive_class=[1], negative_class=0, threshold=0.5,
        target_continuous=target_continuous, **KINDS))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_skew_tree_equals_the_python_path(monkeypatch, case):
    frame, target, min_samples = case
    _both_ways(monkeypatch, lambda: SkewIssueDecisionTree(
        frame, target, min_samples=min_samples, protected="gender", privileged="M", unprivileged="F",
        positive_class=[1], negative_class=0, threshold=0.3, **KINDS))


@pytest.mark.slow
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_eda_tree_equals_the_python_path(monkeypatch, case):
    frame, target, min_samples = case
    values = target + frame["age"].round(0).to_numpy()
    _both_ways(monkeypatch, lambda: VexoEDADecisionTree(
        frame, values, min_samples=min_samples, max_depth=3, distance_metric=ks_2samp, **KINDS))


def test_screen_scores_follow_the_scorers():
    rng = np.random.default_rng(5)
    n = 400
    frame = pd.DataFrame({"age": np.round(rng.normal(40, 10, n)), "gender": rng.choice(["M", "F"], n),
                          "colour": rng.choice(["r", "g"], n)})
    target = (rng.random(n) < 0.4).astype(int)
    tree = CorrelationIssueDecisionTree(frame, target, build=False, min_samples=20, score_feature="colour",
                                        protected="gender", privileged="M", unprivileged="F", positive_class=[1],
                                        negative_class=0, **{
                                            "categorical": ["colour", "gender"], "continuous": ["age"]})
    candidates = list(np.unique(np.quantile(frame["age"], [0.1, 0.3, 0.5, 0.7, 0.9])))
    screened = _issue_screen.issue_column_scores(tree, 0, "continuous", candidates)
    exact = [tree.score_split_continuous(c, 0) for c in candidates]
    assert tree.score_measure is measures.cramersv
    np.testing.assert_allclose(screened, exact, rtol=1e-12, atol=0)


def test_screen_leaves_other_measures_and_distances_to_python():
    rng = np.random.default_rng(8)
    n = 200
    frame = pd.DataFrame({"age": rng.normal(size=n), "colour": rng.choice(["r", "g"], n),
                          "gender": rng.choice(["M", "F"], n)})
    target = rng.integers(0, 2, n)
    kinds = dict(categorical=["colour", "gender"], continuous=["age"])
    proxy = ProxyIssueDecisionTree(frame, target, build=False, score_feature="colour", protected="gender",
                                   privileged="M", unprivileged="F", positive_class=1, negative_class=0,
                                   cat_cat_measure=lambda a, b: measures.Measure("mine", 0.5), **kinds)
    assert _issue_screen.issue_column_scores(proxy, 0, "continuous", [0.0]) is None
    # A categorical column of an issue tree is a single candidate: Python scores it anyway.
    assert _issue_screen.issue_column_scores(proxy, 1, "categorical", [["r", "g"]]) is None

    def distance(a, b):
        return ks_2samp(a, b)

    eda = VexoEDADecisionTree(frame, target.astype(float), build=False, distance_metric=distance, **kinds)
    assert _issue_screen.issue_column_scores(eda, 0, "continuous", [0.0]) is None


def test_a_table_changed_in_place_between_two_trees_is_read_anew():
    rng = np.random.default_rng(21)
    n = 300
    frame = pd.DataFrame({"age": np.round(rng.normal(size=n), 1), "gender": rng.choice(["M", "F"], n)})
    target = (rng.random(n) < 0.5).astype(int)
    kinds = dict(categorical=["gender"], continuous=["age"], protected="gender", privileged="M", unprivileged="F",
                 positive_class=[1], negative_class=0)
    SkewIssueDecisionTree(frame, target, min_samples=20, threshold=0.05, **kinds)
    frame.loc[:, "age"] = -frame["age"].to_numpy()  # same table object, new values
    target[:] = 1 - target
    screened = SkewIssueDecisionTree(frame, target, min_samples=20, threshold=0.05, **kinds)
    root = SkewIssueDecisionTree(frame, target, build=False, min_samples=20, threshold=0.05, **kinds)
    candidates = [-1.0, 0.0, 0.5]
    scores = _issue_screen.issue_column_scores(root, 0, "continuous", candidates)
    assert scores == [root.score_split_continuous(c, 0) for c in candidates]
    assert screened.get_segments().keys() == SkewIssueDecisionTree(
        frame, target.copy(), min_samples=20, threshold=0.05, **kinds).get_segments().keys()


@pytest.mark.parametrize("n_categories", [126, 127, 128])
def test_categories_at_the_widths_of_their_codes_grow_the_python_paths_tree(monkeypatch, n_categories):
    # Codes are kept in 8 bits up to 126 categories and in 16 above; missing cells sort after every
    # category, by a key one past the last code.
    rng = np.random.default_rng(n_categories)
    n = 1500
    names = np.array([f"c{i}" for i in range(n_categories)] + [None], dtype=object)
    frame = pd.DataFrame({"account": names[rng.integers(0, n_categories + 1, n)], "age": rng.normal(size=n)})
    values = rng.integers(0, 4, n) + 3.0 * (frame["account"].isin(names[-6:-1])).to_numpy()
    _both_ways(monkeypatch, lambda: VexoEDADecisionTree(frame, values, min_samples=40, max_depth=2,
                                                        categorical=["account"], continuous=["age"]))


# Many categories in few rows: most categories hold one or two rows; text with missing values,
# integers and a mixed column.
ACCOUNTS = np.array([f"a{i}" for i in range(40)] + [None, np.nan], dtype=object)


@st.composite
def wide_tables(draw):
    n = draw(st.integers(4, 60))
    k = draw(st.integers(1, 42))
    frame = pd.DataFrame({
        "account": ACCOUNTS[draw(hnp.arrays(np.int64, n, elements=st.one_of(st.integers(0, k - 1),
                                                                            st.sampled_from([40, 41]))))],
        "stamp": 1.7e12 + draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-5, 5, width=16)))),
        "code": draw(hnp.arrays(np.int64, n, elements=st.integers(0, draw(st.integers(0, 30))))),
        "gender": np.array(["M", "F", "X"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 2)))],
        "mixed": np.array([1, "one", 2, "two"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 3)))],
    })
    target = draw(hnp.arrays(np.int64, n, elements=st.integers(0, draw(st.integers(1, 2)))))
    return frame, target, draw(st.integers(1, 5))


WIDE_KINDS = dict(categorical=["account", "code", "gender", "mixed"], continuous=["stamp"])
GROUPS = dict(protected="gender", privileged="M", unprivileged="F")


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(wide_tables(), st.sampled_from(["proxy", "correlation", "continuous correlation", "skew", "eda"]),
       st.sampled_from(["account", "stamp", "code"]))
def test_many_categories_grow_the_per_category_trees(monkeypatch, case, family, score_feature):
    frame, target, min_samples = case
    common = dict(min_samples=min_samples, max_depth=3, **WIDE_KINDS)
    if family == "proxy":
        protected = frame["gender"].map({"M": 0, "F": 1, "X": 2}).to_numpy()
        build = lambda: ProxyIssueDecisionTree(  # noqa: E731
            frame, protected, score_feature=score_feature, threshold=0.9, positive_class=1, negative_class=0,
            **GROUPS, **common)
    elif family in ("correlation", "continuous correlation"):
        continuous = family == "continuous correlation"
        y = frame["stamp"].to_numpy() * 0.5 + target if continuous else target
        build = lambda: CorrelationIssueDecisionTree(  # noqa: E731
            frame, y, score_feature=score_feature, threshold=0.5, positive_class=[1], negative_class=0,
            target_continuous=continuous, **GROUPS, **common)
    elif family == "skew":
        build = lambda: SkewIssueDecisionTree(  # noqa: E731
            frame, target, threshold=0.3, positive_class=[1], negative_class=0, **GROUPS, **common)
    else:
        values = target + frame["stamp"].round(0).to_numpy() - 1.7e12
        build = lambda: VexoEDADecisionTree(frame, values, distance_metric=ks_2samp, **common)  # noqa: E731
    _both_ways(monkeypatch, build)


def test_a_high_cardinality_split_makes_one_child_per_category_from_one_pass():
    rng = np.random.default_rng(4)
    n = 3000
    frame = pd.DataFrame({"account": np.array([f"id{i}" for i in range(n)], dtype=object),
                          "gender": rng.choice(["M", "F"], n)})
    target = rng.integers(0, 2, n)
    tree = SkewIssueDecisionTree(frame, target, min_samples=2, threshold=0.9, categorical=["account", "gender"],
                                 continuous=[], positive_class=[1], negative_class=0, **GROUPS)
    # Every row is its own category: each one-row side has skew 1 or 0, and the account wins.
    assert tree.split_column == 0 and len(tree.children) == n
    child = tree.children[17]
    assert child.segment_name == '`account` == "id17"'
    assert child.number_of_samples == 1 and child.mask.nonzero()[0].tolist() == [17]
    # The children keep their row positions, not a mask as long as the table.
    assert child._mask is None and tree._mask is not None


def _winner(scores):
    """The tree's winner rule over one column's scores: first strictly greatest, NaN never."""
    best, at = -np.inf, None
    for i, score in enumerate(scores):
        if score > best:
            best, at = score, i
    return at, best


@pytest.mark.slow
@settings(max_examples=40, deadline=None)
@given(wide_tables(), st.sampled_from(["proxy", "correlation", "skew", "eda"]), st.sampled_from(["account", "stamp"]))
def test_screened_scores_are_the_scorers_own_at_every_node(case, family, score_feature):
    frame, target, min_samples = case
    common = dict(min_samples=min_samples, max_depth=2, **WIDE_KINDS)
    if family == "proxy":
        tree = ProxyIssueDecisionTree(frame, target, score_feature=score_feature, threshold=0.9, positive_class=1,
                                      negative_class=0, **GROUPS, **common)
    elif family == "correlation":
        tree = CorrelationIssueDecisionTree(frame, target, score_feature=score_feature, threshold=0.5,
                                            positive_class=[1], negative_class=0, **GROUPS, **common)
    elif family == "skew":
        tree = SkewIssueDecisionTree(frame, target, threshold=0.3, positive_class=[1], negative_class=0, **GROUPS,
                                     **common)
    else:
        tree = VexoEDADecisionTree(frame, target + frame["stamp"].round(0).to_numpy() - 1.7e12, **common)
    stack = [tree]
    while stack:
        node = stack.pop()
        stack.extend(node.children)
        if node.number_of_samples < max(node.min_samples, 1):
            continue  # never searched by the tree
        for col in range(frame.shape[1]):
            found = node._split_candidates(col)
            if found is None:
                continue
            kind, candidates = found
            screened = _recursive_tree.screened_scores(node, col, kind, candidates)
            if screened is None:
                continue
            plain = node._python_column_scores(col, kind, candidates)
            raw = _issue_screen.issue_column_scores(node, col, kind, candidates)
            if raw.exact is True:
                assert screened == [float(s) for s in plain]
            else:
                # Far from the best the screen may round; the winner and its score are the scorers'.
                assert _winner(screened) == _winner([float(s) for s in plain])


def test_a_category_whose_rest_lies_farther_than_itself_is_scored_by_the_rest():
    # Category "a" (rows 3 and 5) lies 0.48 from all values; the rest of the node lies 0.52 from
    # them, farther, within the bound that decides whether the rest must be measured.
    y = np.array([4, 4, 4, 2, 1, 1, 1, 1, 4, 0, 5, 3, 2, 2, 3, 3, 4, 3, 0, 2, 4, 2, 1, 0, 1, 5, 4, 0, 5], dtype=float)
    category = np.array(["z"] * len(y), dtype=object)
    category[[3, 5, 8, 14, 16]] = ["a", "a", "b", "c", "b"]
    mask = np.zeros(len(y), dtype=bool)
    mask[[3, 5, 8, 14, 16]] = True
    node = VexoEDADecisionTree(pd.DataFrame({"category": category}), y, mask=mask, build=False,
                               categorical=["category"], continuous=[])
    candidates = ["a", "b", "c"]
    screened = _issue_screen.issue_column_scores(node, 0, "categorical", candidates)
    assert screened.exact is True
    assert screened == node._python_column_scores(0, "categorical", candidates)
    assert screened[0] == ks_2samp(y, y[[8, 14, 16]]).statistic > ks_2samp(y, y[[3, 5]]).statistic


@pytest.mark.parametrize("family", ["proxy", "correlation", "skew", "eda"])
def test_columns_searched_on_several_threads_grow_the_same_tree(monkeypatch, family):
    rng = np.random.default_rng(12)
    n = 400
    frame = pd.DataFrame({"account": ACCOUNTS[rng.integers(0, 42, n)], "stamp": 1.7e12 + rng.integers(0, 50, n),
                          "code": rng.integers(0, 9, n), "gender": rng.choice(["M", "F", "X"], n),
                          "mixed": np.array([1, "one", 2, "two"], dtype=object)[rng.integers(0, 4, n)]})
    target = rng.integers(0, 2, n)
    scores = target + rng.integers(0, 3, n) * 0.5
    common = dict(min_samples=10, max_depth=3, **WIDE_KINDS)

    def build():
        if family == "proxy":
            return ProxyIssueDecisionTree(frame, target, score_feature="stamp", threshold=0.9, positive_class=1,
                                          negative_class=0, **GROUPS, **common)
        if family == "correlation":
            return CorrelationIssueDecisionTree(frame, target, score_feature="account", threshold=0.5,
                                                positive_class=[1], negative_class=0, **GROUPS, **common)
        if family == "skew":
            return SkewIssueDecisionTree(frame, target, threshold=0.3, positive_class=[1], negative_class=0,
                                         **GROUPS, **common)
        return VexoEDADecisionTree(frame, scores, **common)

    serial = _shape(build())
    monkeypatch.setattr(_recursive_tree, "PARALLEL_ROWS", 1)
    assert _shape(build()) == serial


@settings(max_examples=200, deadline=None)
@given(st.integers(3, 40).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-5, 5, width=16))),
    hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-5, 5, width=16))))),
    st.sampled_from([0.0, 1e6, -1e9, 1.7e12, -1e12]), st.sampled_from([0.0, 1e9, 1.7e12]))
def test_the_pearson_margin_covers_the_measures_own_rounding_under_large_offsets(case, offset_a, offset_b):
    # Near epoch milliseconds the measure's mean is off in its last bits, which moves the
    # coefficient past the rescore tolerance; the margin must cover that, or a candidate the
    # measure ranks first could be left unrescored.
    a, b = case[0] + offset_a, case[1] + offset_b
    n = len(a)
    sums = sweep.window_pearson(np.arange(n, dtype=np.int64)[None, :], np.array([[[0, n]]], dtype=np.int64),
                                np.zeros(n, dtype=np.int32), 1, a, b)[0]
    screened = float(association.pearson_values(sums)[0, 0])
    margin = float(_issue_screen._pearson_margins(sums)[0, 0])
    own = measures.pearsons(a, b)[1]
    assert np.isnan(own) == np.isnan(screened)
    if not np.isnan(own):
            assert abs(own - screened) <= margin + _node_values.SCREEN_TOLERANCE * abs(own)


@pytest.mark.slow
@settings(max_examples=150, deadline=None)
@given(st.integers(1, 80).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-1e3, 1e3))),
    hnp.arrays(np.bool_, n), hnp.arrays(np.bool_, n))), st.booleans())
def test_ks_2samp_from_sorted_samples_is_scipys_bit_for_bit(case, integers):
    values, chosen, first = case
    y = np.round(values).astype(np.int64) if integers else values
    tree = VexoEDADecisionTree(pd.DataFrame({"t": np.arange(len(y))}), y, build=False, continuous=["t"],
                               categorical=[""])
    rows, first_rows = np.flatnonzero(chosen), np.flatnonzero(chosen | first)
    for sample in (None, first_rows):
        found = _issue_screen.exact_ks(tree, rows, sample)
        if not len(rows) or (sample is not None and not len(sample)):
            assert found is None
            continue
        expected = ks_2samp(y if sample is None else y[sample], y[rows])
        assert repr(found) == repr((expected[0], expected[1]))


@pytest.mark.parametrize("n, side", [(30_000, 5), (30_000, 12_000), (20_000, 9_000)])
def test_ks_2samp_from_sorted_samples_at_size(n, side):
    rng = np.random.default_rng(n + side)
    y = np.round(rng.normal(size=n), 2)
    tree = VexoEDADecisionTree(pd.DataFrame({"t": np.arange(n)}), y, build=False, continuous=["t"], categorical=[""])
    rows = np.sort(rng.choice(n, side, replace=False))
    expected = ks_2samp(y, y[rows])
    assert repr(_issue_screen.exact_ks(tree, rows)) == repr((expected[0], expected[1]))


def test_an_eda_target_changed_in_place_between_two_trees_is_read_anew():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"age": rng.integers(0, 50, 300).astype(float), "colour": rng.choice(["r", "g"], 300)})
    target = rng.integers(0, 5, 300).astype(float)
    kinds = dict(continuous=["age"], categorical=["colour"], min_samples=30, max_depth=2)
    VexoEDADecisionTree(frame, target, **kinds)
    red = frame["colour"].to_numpy() == "r"
    target[red] += 10.0  # same array, new values
    node = VexoEDADecisionTree(frame, target, mask=red, build=False, **kinds)
    expected = ks_2samp(target, target[red])
    assert (node.score, node.significance) == (expected[0], expected[1])
    assert VexoEDADecisionTree(frame, target, **kinds).split_column == 1


@pytest.mark.parametrize("pull, threshold, settled", [(0.0, 0.05, False), (0.3, 0.05, True), (0.3, 1e-300, False)])
def test_a_p_value_its_bound_puts_below_the_threshold_is_not_computed(pull, threshold, settled):
    # Above 10,000 values scipy's p-value is asymptotic, and Massart's bound caps it.
    rng = np.random.default_rng(5)
    n = 12_000
    y = np.round(rng.normal(size=n), 3)
    rows = np.flatnonzero(rng.random(n) < 0.5 + pull * np.tanh(y))
    tree = VexoEDADecisionTree(pd.DataFrame({"t": np.arange(n)}), y, build=False, continuous=["t"], categorical=[""])
    statistic, pvalue = _issue_screen.exact_ks(tree, rows, threshold=threshold)
    expected = ks_2samp(y, y[rows])
    assert repr(statistic) == repr(expected.statistic)
    assert (pvalue > threshold) == (expected.pvalue > threshold)
    if settled:
        assert expected.pvalue <= pvalue <= threshold / 2
    else:
        assert repr(pvalue) == repr(expected.pvalue)


def test_merged_segments_of_a_large_table_are_those_of_the_computed_p_values(monkeypatch):
    rng = np.random.default_rng(8)
    n = 24_000
    frame = pd.DataFrame({"age": rng.integers(18, 90, n).astype(float), "colour": rng.choice(["r", "g", "b"], n)})
    y = 3.0 * (frame["colour"] == "r").to_numpy() + (frame["age"] > 80).to_numpy() + rng.integers(0, 3, n)
    tree = VexoEDADecisionTree(frame, y, min_samples=2000, max_depth=3, continuous=["age"], categorical=["colour"])
    bound, settled = _issue_screen._ks_asymptotic_bound, []

    def watched(*args):
        found = bound(*args)
        settled.append(found is not None and found <= tree.threshold / 2)
        return found

    monkeypatch.setattr(_issue_screen, "_ks_asymptotic_bound", watched)
    bounded = tree.get_demographic_summary()
    monkeypatch.setattr(_issue_screen, "_ks_asymptotic_bound", lambda *args: None)
    computed = tree.get_demographic_summary()
    assert any(settled) and not all(settled)
    assert len(tree.get_segments()) > len(bounded) > 1  # some segments are merged, some kept
    pd.testing.assert_frame_equal(bounded.drop(columns="segment_mask"), computed.drop(columns="segment_mask"))
    assert all(np.array_equal(a, b) for a, b in zip(bounded["segment_mask"], computed["segment_mask"]))
