"""The split sweep: its kernels equal their numpy references, and a tree that opts in finds the same splits and trees."""

import dataclasses
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from support.trees import PositiveShareTree, positive_share_tree

from vexo_lanthor.core.algorithms._split_frame import SCORE_ABS_TOLERANCE
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree
from vexo_lanthor.kernels import sweep

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

pool = st.sampled_from([0.0, -0.0, 1.0, -2.5, np.nan, np.inf, -np.inf, 3.0, 1e-300, 7.0])
values = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64), pool)


def bits(array):
    """The float64 bits, with every NaN as one pattern: numpy copies whichever input NaN its partition left last."""
    array = np.where(np.isnan(array), np.nan, np.asarray(array, dtype=np.float64))
    return array.view(np.int64)


# -- kernels ---------------------------------------------------------------------------------------


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(st.integers(0, 40).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, (3, n), elements=st.one_of(values, pool)),
    st.lists(st.booleans(), min_size=n, max_size=n),
    st.integers(1, 60))))
def test_node_quantiles_match_numpy_bit_for_bit(case):
    columns, chosen, min_samples = case
    for column in columns:
        # Which of -0.0 and 0.0 numpy's partition leaves at a position is its own
        # affair; the tree keeps columns holding both away from the kernel.
        if sweep._mixed_zero_signs(column):
            column[column == 0] = 0.0
    rows = np.flatnonzero(chosen).astype(np.int64)
    if len(rows) == 0:
        return
    _, grid = sweep.quantile_grid(len(rows), min_samples)
    if len(grid) == 0:
        grid = np.array([0.5])
    out, distinct = sweep.node_quantiles(columns, rows, grid)
    ref, ref_distinct = sweep.node_quantiles_reference(columns, rows, grid)
    assert list(distinct) == list(ref_distinct)
    for f in range(len(columns)):
        if distinct[f]:
            assert list(bits(out[f])) == list(bits(ref[f]))


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(st.integers(0, 40).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, (2, n), elements=st.one_of(values, pool)),
    st.lists(st.booleans(), min_size=n, max_size=n),
    st.lists(st.integers(-1, 3), min_size=n, max_size=n),
    st.lists(st.lists(st.one_of(values, pool), max_size=6), min_size=2, max_size=2))))
def test_slot_counts_match_the_reference(case):
    columns, chosen, codes, candidate_lists = case
    rows = np.flatnonzero(chosen).astype(np.int64)
    payload = np.asarray(codes, dtype=np.int32)[rows]
    width = max(1, max(len(c) for c in candidate_lists))
    candidates = np.full((2, width), np.nan)
    counts = np.zeros(2, dtype=np.int64)
    for f, found in enumerate(candidate_lists):
        ordered = np.unique(np.asarray(found, dtype=np.float64))
        candidates[f, : len(ordered)] = ordered
        counts[f] = len(ordered)
    out = sweep.slot_counts(columns, rows, candidates, counts, payload, 3)
    ref = sweep.slot_counts_reference(columns, rows, candidates, counts, payload, 3)
    assert np.array_equal(out, ref)
    for f in range(2):
        column = columns[f, rows]
        for j in range(counts[f]):
            left = column <= candidates[f, j]
            assert list(out[f, j]) == [int(np.sum(left & (payload == k))) for k in range(3)]


def test_large_nodes_run_threaded_and_match():
    rng = np.random.default_rng(7)
    columns = rng.normal(size=(6, 300_000)).round(2) + 0.0
    columns[2, ::97] = np.nan
    rows = np.flatnonzero(rng.random(300_000) < 0.8).astype(np.int64)
    _, grid = sweep.quantile_grid(len(rows), 2)
    out, distinct = sweep.node_quantiles(columns, rows, grid)
    ref, _ = sweep.node_quantiles_reference(columns, rows, grid)
    assert np.array_equal(bits(out[distinct == 1]), bits(ref[distinct == 1]))
    payload = rng.integers(0, 2, len(rows)).astype(np.int32)
    candidates = np.stack([np.unique(ref[f]) for f in (0, 1, 3, 4, 5, 0)])
    counts = np.full(6, candidates.shape[1])
    assert np.array_equal(sweep.slot_counts(columns, rows, candidates, counts, payload, 2),
                          sweep.slot_counts_reference(columns, rows, candidates, counts, payload, 2))


def test_node_quantiles_after_a_large_node_match_numpy():
    # A thread gives a large node's buffers back and makes them anew: small and large nodes in turn
    # (with and without NaN) keep numpy's quantiles.
    rng = np.random.default_rng(11)
    columns = np.round(rng.normal(size=(2, 200_000)), 2)
    columns[1, ::13] = np.nan
    for size in (150_000, 40, 120_000, 3):
        rows = np.sort(rng.choice(200_000, size, replace=False)).astype(np.int64)
        grid = np.array([0.0, 0.1, 0.5, 0.9, 1.0])
        out, distinct = sweep.node_quantiles(columns, rows, grid)
        ref, ref_distinct = sweep.node_quantiles_reference(columns, rows, grid)
        assert list(distinct) == list(ref_distinct)
        assert np.array_equal(bits(out[distinct == 1]), bits(ref[distinct == 1]))


@pytest.mark.parametrize("fraction", [np.nan, 1.5, -0.25])
def test_node_quantiles_refuse_fractions_outside_0_1_as_numpy_does(fraction):
    columns = np.arange(8.0).reshape(1, 8)
    rows = np.arange(8, dtype=np.int64)
    grid = np.array([0.5, fraction])
    with pytest.raises(ValueError, match="Quantiles must be in the range"):
        sweep.node_quantiles_reference(columns, rows, grid)
    with pytest.raises(ValueError, match="Quantiles must be in the range"):
        sweep.node_quantiles(columns, rows, grid)
    # A node without two distinct values asks numpy nothing, so nothing is refused.
    out, distinct = sweep.node_quantiles(np.ones((1, 8)), rows, grid)
    assert distinct.tolist() == [0] and np.isnan(out).all()


@pytest.mark.skipif(not sweep.NATIVE_AVAILABLE, reason="the extension was built before the sweep area existed")
def test_sweep_kernels_refuse_what_they_would_misread():
    from vexo_lanthor import _native

    columns = np.arange(8.0).reshape(1, 8)
    rows = np.arange(8, dtype=np.int64)
    with pytest.raises(ValueError):
        _native.sweep.node_quantiles(columns, rows, np.array([np.nan]), np.zeros((1, 1)), np.zeros(1, np.uint8))
    # Out tables the kernel could only fill a converted copy of.
    with pytest.raises(TypeError):
        _native.sweep.node_quantiles(columns, rows, np.array([0.5]), np.zeros((1, 1), np.float32),
                                     np.zeros(1, np.uint8))
    with pytest.raises(TypeError):
        _native.sweep.node_quantiles(columns, rows, np.array([0.5]), np.zeros((1, 1)), np.zeros(1, np.int64))
    with pytest.raises(TypeError):
        _native.sweep.slot_counts(columns, rows, np.array([[3.5]]), np.array([1]), np.zeros(8, np.int32), 2,
                                  np.zeros((1, 2, 2), np.int64, order="F"))


def test_slot_counts_payload_codes_beyond_int32_count_nowhere():
    columns = np.arange(4.0).reshape(1, 4)
    rows = np.arange(4, dtype=np.int64)
    candidates, n_candidates = np.array([[1.5]]), np.array([1])
    payload = np.array([0, 2**32, 1, 2**32 + 1], dtype=np.int64)
    expected = sweep.slot_counts_reference(columns, rows, candidates, n_candidates, payload, 2)
    assert expected.tolist() == [[[1, 0], [1, 1]]]
    assert np.array_equal(sweep.slot_counts(columns, rows, candidates, n_candidates, payload, 2), expected)


@settings(max_examples=300, deadline=None)
@given(st.integers(0, 40).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, (2, n), elements=st.one_of(values, pool)),
    st.lists(st.booleans(), min_size=n, max_size=n),
    st.lists(st.integers(-1, 3), min_size=n, max_size=n),
    st.lists(st.lists(st.one_of(values, pool), max_size=6), min_size=2, max_size=2))))
def test_slot_first_rows_match_the_reference(case):
    # NaN values and candidates, ties between values and candidates, codes counted nowhere, empty nodes.
    columns, chosen, codes, candidate_lists = case
    rows = np.flatnonzero(chosen).astype(np.int64)
    payload = np.asarray(codes, dtype=np.int32)[rows]
    width = max(1, max(len(c) for c in candidate_lists))
    candidates = np.full((2, width), np.nan)
    counts = np.zeros(2, dtype=np.int64)
    for f, found in enumerate(candidate_lists):
        ordered = np.unique(np.asarray(found, dtype=np.float64))
        candidates[f, : len(ordered)] = ordered
        counts[f] = len(ordered)
    got = sweep.slot_first_rows(columns, rows, candidates, counts, payload, 3)
    ref = sweep.slot_first_rows_reference(columns, rows, candidates, counts, payload, 3)
    assert len(got) == len(ref) > 0
    for a, b in zip(got, ref):
        assert np.array_equal(a, b)
    assert np.array_equal(got[0], sweep.slot_counts_reference(columns, rows, candidates, counts, payload, 3))


@settings(max_examples=200, deadline=None)
@given(st.integers(0, 50).flatmap(lambda n: st.tuples(
    st.lists(st.integers(-1, 4), min_size=n, max_size=n), st.lists(st.integers(-1, 3), min_size=n, max_size=n))),
    st.integers(0, 5), st.integers(0, 4))
def test_first_rows_match_the_reference(case, n_slots, n_codes):
    slots, codes = (np.asarray(v, dtype=np.int64) for v in case)
    got = sweep.first_rows(slots, codes, n_slots, n_codes)
    assert np.array_equal(got, sweep.first_rows_reference(slots, codes, n_slots, n_codes))
    for s in range(n_slots):
        for k in range(n_codes):
            found = np.flatnonzero((slots == s) & (codes == k))
            assert got[s, k] == (found[0] if len(found) else len(slots))


@settings(max_examples=300, deadline=None)
@given(st.integers(0, 50).flatmap(lambda n: st.tuples(
    st.lists(st.integers(0, 6), min_size=3, max_size=3),
    st.lists(st.lists(st.integers(-1, 8), min_size=n, max_size=n), min_size=3, max_size=3),
    st.lists(st.booleans(), min_size=n, max_size=n),
    st.lists(st.integers(-1, 3), min_size=n, max_size=n),
    st.integers(-3, 3))))
def test_category_members_match_the_reference(case):
    # Missing codes (-1) and codes past a feature's categories, payload codes counted nowhere, empty nodes,
    # features without categories, and a workspace holding anything on entry.
    n_categories, code_lists, chosen, members, scratch = case
    codes = np.asarray(code_lists, dtype=np.int32).reshape(3, len(chosen))
    n_categories = np.asarray(n_categories, dtype=np.int64)
    rows = np.flatnonzero(chosen).astype(np.int64)
    payload = np.asarray(members, dtype=np.int32)[rows]
    workspace = np.full(int(n_categories.sum()), scratch, dtype=np.int64)
    got = sweep.category_members(codes, n_categories, rows, payload, 3, workspace)
    ref = sweep.category_members_reference(codes, n_categories, rows, payload, 3)
    for native, reference in zip(got[:3], ref[:3]):
        assert [a.tolist() for a in native] == [b.tolist() for b in reference]
    assert got[3].tolist() == ref[3].tolist() and got[4].tolist() == ref[4].tolist()
    # The same node again with the workspace the first call left behind.
    again = sweep.category_members(codes, n_categories, rows, payload, 3, workspace)
    assert [a.tolist() for a in again[2]] == [b.tolist() for b in ref[2]]
    for f in range(3):
        node_codes = codes[f][rows]
        present = node_codes[(node_codes >= 0) & (node_codes < n_categories[f])]
        assert got[0][f].tolist() == list(dict.fromkeys(present.tolist()))


def test_category_members_refuse_what_they_would_misread():
    codes = np.zeros((1, 4), dtype=np.int32)
    args = dict(n_categories=np.array([2]), payload=np.zeros(2, dtype=np.int32), n_codes=2)
    with pytest.raises((IndexError, ValueError, OverflowError)):
        sweep.category_members(codes, rows=np.array([0, 4]), **args)
    with pytest.raises(ValueError):
        sweep.category_members(codes, rows=np.array([0, 1, 2]), **args)


def test_slot_first_rows_on_a_large_threaded_node():
    rng = np.random.default_rng(3)
    columns = rng.normal(size=(4, 200_000)).round(2) + 0.0
    columns[1, ::89] = np.nan
    rows = np.flatnonzero(rng.random(200_000) < 0.7).astype(np.int64)
    candidates = np.stack([np.unique(np.quantile(columns[f, rows], [0.1, 0.5, 0.9])) for f in (0, 2, 3, 0)])
    candidates[3, 2] = np.nan
    n_candidates = np.full(4, 3)
    payload = (rng.random(len(rows)) < 0.001).astype(np.int32) + (rng.random(len(rows)) < 0.5)
    got = sweep.slot_first_rows(columns, rows, candidates, n_candidates, payload, 3)
    ref = sweep.slot_first_rows_reference(columns, rows, candidates, n_candidates, payload, 3)
    assert len(got) == len(ref) > 0
    for a, b in zip(got, ref):
        assert np.array_equal(a, b)


# -- whole searches and trees ------------------------------------------------------------------------


def same_value(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)) and math.isnan(a):
        return math.isnan(b)
    return a == b and repr(a) == repr(b)


def assert_same_split(got, expected):
    if expected is None:
        assert got is None
        return
    assert got is not None, expected
    assert got[0] == expected[0]
    assert same_value(got[1], expected[1]), (got, expected)
    assert same_value(got[2], expected[2]), (got, expected)


def assert_same_trees(left, right):
    assert [n.segment_name for n in left.nodes] == [n.segment_name for n in right.nodes]
    for a, b in zip(left.nodes, right.nodes):
        assert a.child_indices == b.child_indices and same_value(a.score, b.score) or (a.score is b.score is None)


kinds = st.sampled_from(["float", "int", "str", "bool", "float_cat", "int_cat", "few"])


def column_for(kind, draw, n):
    if kind in ("float", "float_cat"):
        return draw(hnp.arrays(np.float64, n, elements=st.one_of(pool, st.sampled_from([0.5, 2.0, 1e9]))))
    if kind in ("int", "int_cat"):
        return np.asarray(draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n)), dtype=np.int64)
    if kind == "str":
        return np.asarray(draw(st.lists(st.sampled_from(["a", "b", "c", "dd"]), min_size=n, max_size=n)), dtype=object)
    if kind == "few":
        return np.asarray(draw(st.lists(st.sampled_from([1.0, 2.0]), min_size=n, max_size=n)))
    return np.asarray(draw(st.lists(st.booleans(), min_size=n, max_size=n)))


@st.composite
def tables(draw):
    # A table without rows is refused by the trees.
    n = draw(st.integers(1, 70))
    chosen = draw(st.lists(kinds, min_size=1, max_size=3))
    columns, categorical, continuous = {}, [], []
    for i, kind in enumerate(chosen):
        name = f"f{i}"
        columns[name] = column_for(kind, draw, n)
        (categorical if kind in ("str", "float_cat", "int_cat") else continuous).append(name)
    labels = draw(st.lists(st.integers(0, 1), min_size=n, max_size=n))
    mask = np.asarray(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    settings_ = dict(min_samples=draw(st.sampled_from([0, 1, 2, 5, 50])), maximize=draw(st.booleans()))
    return pd.DataFrame(columns), categorical, continuous, labels, mask, settings_


def pair(x, categorical, continuous, labels, settings_, **kwargs):
    made = [positive_share_tree(x, labels, use_sweep=flag, categorical=categorical or [""],
                                continuous=continuous or [""], **settings_, **kwargs) for flag in (True, False)]
    for tree in made:
        tree.categorical, tree.continuous = categorical, continuous
    return made


@pytest.mark.slow
@settings(max_examples=250, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables())
def test_find_best_split_is_identical(table):
    x, categorical, continuous, labels, mask, settings_ = table
    swept, plain = pair(x, categorical, continuous, labels, settings_)
    for node_mask in (np.ones(len(x), dtype=bool), mask):
        node = TreeNode(x_mask=node_mask)
        assert_same_split(swept.find_best_split(node), plain.find_best_split(node))


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables())
def test_whole_trees_are_identical(table):
    x, categorical, continuous, labels, _, settings_ = table
    swept, plain = pair(x, categorical, continuous, labels, settings_, threshold=2.0, max_depth=4)
    swept.build_decision_tree()
    plain.build_decision_tree()
    assert_same_trees(swept, plain)


@settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(), st.integers(0, 40))
def test_disjoint_tables_find_the_same_split(table, y_rows):
    x, categorical, continuous, labels, _, settings_ = table
    rng = np.random.default_rng(y_rows)
    y = x.sample(n=min(y_rows, len(x)), replace=False, random_state=y_rows).reset_index(drop=True) if len(x) else x
    y = y.assign(label=rng.integers(0, 2, len(y)))
    made = []
    for flag in (True, False):
        tree = positive_share_tree(x, labels, y=y, use_sweep=flag, categorical=categorical or [""],
                                   continuous=continuous or [""], **settings_)
        tree.categorical, tree.continuous = categorical, continuous
        made.append(tree)
    node = TreeNode(x_mask=np.ones(len(x), dtype=bool), y_mask=np.ones(len(y), dtype=bool))
    assert_same_split(made[0].find_best_split(node), made[1].find_best_split(node))


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables())
def test_one_scorer_call_for_every_feature_of_a_node_finds_the_same_splits_and_trees(table):
    # A scorer that reads only each candidate's own counts scores the stacked candidates of every feature at once;
    # the split kept among them (NaN, ties, signed zeros, infinities) and the trees are the plain search's.
    x, categorical, continuous, labels, mask, settings_ = table
    made = []
    for flag, rowwise in ((True, True), (False, False)):
        tree = positive_share_tree(x, labels, use_sweep=flag, rowwise=rowwise, categorical=categorical or [""],
                                   continuous=continuous or [""], threshold=2.0, max_depth=4, **settings_)
        tree.categorical, tree.continuous = categorical, continuous
        made.append(tree)
    swept, plain = made
    for node_mask in (np.ones(len(x), dtype=bool), mask):
        node = TreeNode(x_mask=node_mask)
        assert_same_split(swept.find_best_split(node), plain.find_best_split(node))
    plan = swept._usable_sweep_plan()  # None: a column the sweep leaves to the plain search (signed zeros)
    assert plan is None or plan.rowwise
    swept.build_decision_tree()
    plain.build_decision_tree()
    assert_same_trees(swept, plain)


@pytest.mark.parametrize("rowwise", [False, True])
def test_planted_ties_pick_the_first_candidate(rowwise):
    x = pd.DataFrame({"a": np.repeat([1.0, 2.0, 3.0, 4.0], 25), "b": np.repeat([1.0, 2.0, 3.0, 4.0], 25),
                      "c": np.repeat(["p", "q", "r", "s"], 25).astype(object)})
    labels = np.repeat([1, 0, 0, 1], 25)
    for maximize in (True, False):
        swept, plain = pair(x, ["c"], ["a", "b"], labels, {"min_samples": 2, "maximize": maximize}, rowwise=rowwise)
        node = TreeNode(x_mask=np.ones(100, dtype=bool))
        found = swept.find_best_split(node)
        assert_same_split(found, plain.find_best_split(node))
        # a and b tie (a comes first); minimising, categories q and r tie at 0.0.
        assert found[:2] == (("a", 1.0) if maximize else ("c", "q"))


class Float32Scores:
    """Its scores are float32, whichever path asks."""

    def score_split(self, *args, **kwargs):
        score = super().score_split(*args, **kwargs)
        return None if score is None else np.float32(score)

    def sweep_payload(self):
        payload = super().sweep_payload()
        if payload is None:
            return None
        scorer = payload.scorer

        def float32_scorer(counts):
            scores, valid = scorer(counts)
            return scores.astype(np.float32), valid

        return dataclasses.replace(payload, scorer=float32_scorer)


class Float32Tree(Float32Scores, PositiveShareTree):
    pass


@pytest.mark.parametrize("rowwise", [False, True])
@pytest.mark.parametrize("maximize", [True, False])
def test_scores_of_another_dtype_stay_beside_their_own_features_candidates(rowwise, maximize):
    # Several features, each with its own number of candidates, and ties across them: float32 scores of the
    # stacked candidates go back to their own features before the plain comparison reads them.
    rng = np.random.default_rng(7)
    x = pd.DataFrame({"a": np.repeat(np.arange(4.0), 25), "b": rng.integers(0, 9, 100).astype(float),
                      "c": np.repeat(["p", "q", "r", "s"], 25).astype(object), "d": np.repeat(np.arange(4.0), 25)})
    labels = np.repeat([1, 0, 0, 1], 25)
    made = []
    for flag in (True, False):
        tree = Float32Tree(x, x.assign(label=labels)[["label"]], use_sweep=flag, rowwise=rowwise and flag,
                    categorical=["c"], continuous=["a", "b", "d"], min_samples=2, maximize=maximize)
        tree.categorical, tree.continuous = ["c"], ["a", "b", "d"]
        made.append(tree)
    swept, plain = made
    node = TreeNode(x_mask=np.ones(100, dtype=bool))
    assert swept._usable_sweep_plan() is not None
    assert_same_split(swept.find_best_split(node), plain.find_best_split(node))


def test_a_tree_that_logs_at_debug_or_orders_scores_itself_takes_the_plain_path(caplog, monkeypatch):
    x = pd.DataFrame({"a": np.arange(20, dtype=float)})
    swept, _ = pair(x, [], ["a"], [0, 1] * 10, {"min_samples": 2, "maximize": True})
    calls = []
    original = swept.score_split

    def counting(*args, **kwargs):
        calls.append(1)
        return original(*args, **kwargs)

    swept.score_split = counting
    node = TreeNode(x_mask=np.ones(20, dtype=bool))
    swept.find_best_split(node)
    assert calls == []
    caplog.set_level("DEBUG", logger="PositiveShareTree")
    swept.find_best_split(node)
    assert calls


def test_columns_the_sweep_cannot_take_fall_back_and_wide_integers_are_swept_in_their_order():
    big = np.array([2**60, 1, 2, 3] * 5, dtype=np.int64)
    mixed = np.array([1, "a", 2.5, None] * 5, dtype=object)
    signed_zero = np.array([0.0, -0.0, 1.0, 2.0] * 5)
    labels = [0, 1, 1, 0] * 5
    # A wide integer is swept over its ordered view (ranks of its held values), a float column holding both
    # zeros as the one zero the tree reads; mixed objects fall back.
    for column, kind, swept_too in ((big, "cont", True), (mixed, "cat", False), (signed_zero, "cont", True),
                                    (signed_zero, "cat", True)):
        x = pd.DataFrame({"a": column})
        categorical, continuous = (["a"], []) if kind == "cat" else ([], ["a"])
        swept, plain = pair(x, categorical, continuous, labels, {"min_samples": 2, "maximize": True})
        node = TreeNode(x_mask=np.ones(20, dtype=bool))
        assert (swept._usable_sweep_plan() is not None) is swept_too
        assert_same_split(swept.find_best_split(node), plain.find_best_split(node))


@pytest.mark.parametrize("missing", [[None], [np.nan], [None, np.nan, float("nan")]], ids=["None", "NaN", "both"])
def test_text_columns_with_missing_cells_are_coded_and_grow_the_trees_a_value_by_value_search_grows(
        missing, monkeypatch):
    rng = np.random.default_rng(7)
    n = 240
    city = rng.choice(np.array(["lima", "oslo", "rome", 'it\'s "x"'], dtype=object), n)
    ids = np.array([f"id{i // 2}" for i in range(n)], dtype=object)  # near-unique: two rows per id
    for column in (city, ids):
        column[rng.random(n) < 0.2] = None
        gaps = np.flatnonzero(np.equal(column, None))
        column[gaps] = [missing[i % len(missing)] for i in range(len(gaps))]
    x = pd.DataFrame({"city": city, "id": ids, "age": rng.integers(18, 80, n).astype(float)})
    labels = ((x["city"] == "oslo") | (x["age"] > 60)).astype(int).to_numpy()
    assert all(sweep.category_codes(x[name].to_numpy()) is not None for name in ("city", "id"))
    trees = {}
    for name in ("coded", "value by value"):
        if name == "value by value":
            # The search as it ran before such columns were coded: every category offered and scored.
            monkeypatch.setattr(sweep, "category_codes", lambda column: None)
            monkeypatch.setattr(sweep, "_category_codes", lambda column: None)
        tree = positive_share_tree(x, labels, use_sweep=name == "coded", categorical=["city", "id"],
                                   continuous=["age"], min_samples=2, maximize=True, threshold=2.0, max_depth=4)
        tree.build_decision_tree()
        trees[name] = tree
    assert trees["coded"]._usable_sweep_plan() is not None and len(trees["coded"].nodes) > 3
    assert_same_trees(trees["coded"], trees["value by value"])


class _OneScoreTree:
    """What the sweep's pick reads of a tree whose scores a rounding apart are one score (a drift tree)."""

    rounding_ties = True

    def __init__(self, maximize, score_abs_tolerance):
        self.maximize = maximize
        # The default absolute part, or none (a tree scoring by p-values).
        self.score_abs_tolerance = score_abs_tolerance

    better_split_score = VexoBaseDecisionTree.better_split_score


near = st.sampled_from([0.3, 0.1 + 0.2, 0.30000000000000016, 0.3 + 1e-9, 0.7, 0.7 * (1 + 2e-16), 1.0, np.nan, -0.0,
                        0.0, 1e-14, -1e-14])


@settings(max_examples=300, deadline=None)
@given(st.lists(near, min_size=1, max_size=12), st.booleans(), st.sampled_from([SCORE_ABS_TOLERANCE, 0.0]))
def test_scores_a_rounding_apart_are_one_score_and_the_sweep_keeps_the_first_met_as_the_plain_search(scores, maximize,
                                                                                                     tolerance):
    tree = _OneScoreTree(maximize, tolerance)
    best = None
    for position, score in enumerate(scores):
        if tree.better_split_score(score, None if best is None else scores[best]):
            best = position
    held = np.array(scores, dtype=np.float64)
    offered = [("a", "<=", np.arange(len(held), dtype=np.float64), None, None, None)]
    found = sweep._best_of(tree, offered, [(held, np.ones(len(held), dtype=bool))])
    assert found[1] == best
