"""The concept-drift tree: class counting, conditional tables, segment and split scores, stop rule, title."""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode
from vexo_lanthor.core.algorithms.concept_drift_decision_tree import VexoConceptDriftDecisionTree
from vexo_lanthor.core.algorithms.concept_drift_decision_tree import batched_side_scores, jensen_shannon_rows, \
    kl_divergence_rows
from vexo_lanthor.core.measures.drift_measures import DriftMeasure, earth_mover_distance, jensen_shannon_distance, \
    kl_divergence

Tree = VexoConceptDriftDecisionTree


def root(tree):
    return TreeNode(x_mask=np.ones(len(tree.x), dtype=bool), y_mask=np.ones(len(tree.y), dtype=bool))


def tables(n=20):
    x = pd.DataFrame({"s": np.arange(1, n + 1, dtype=float), "t": [0.0] * 7 + [1.0] * 3 + [0.0] * (n - 10),
                      "f": np.arange(n, dtype=float)})
    return x, x.copy()


def test_conditional_tables():
    table = Tree.calculate_conditionals({"a": 2, "b": 1}, {"x": 1, "y": 2}, ["a", "a", "b"], ["x", "y", "y"])
    assert table.tolist() == [[1.0, 0.5], [0.0, 0.5]]
    with_empty = Tree.calculate_conditionals({"a": 2, "b": 1}, {"x": 1, "y": 2, "z": 0}, ["a", "a", "b"],
                                             ["x", "y", "y"])
    assert with_empty[:, :2].tolist() == [[1.0, 0.5], [0.0, 0.5]] and np.isnan(with_empty[:, 2]).all()


def test_binned_counting():
    tree = Tree(*tables(), "s", "t")
    values = list(range(1, 21))
    counter, classes = tree.get_counter_values(values, values, is_categorical=False)
    assert classes == [k for k in range(1, 11) for _ in range(2)]
    assert counter == {k: 2 for k in range(1, 11)}
    target = [0] * 7 + [1] * 3
    counter, classes = tree.get_counter_values(target, target, is_categorical=False)
    assert counter == {7: 7, 10: 3}
    counter, classes = tree.get_counter_values(target, target)
    assert counter == {0: 7, 1: 3} and classes is target


def test_defaults_and_title():
    x, y = tables()
    tree = Tree(x, y, "s", "t", disjoint_mask=False)
    assert tree.measure is kl_divergence and tree.number_of_bins == 10 and tree.max_depth == -1
    assert tree.disjoint_mask is True and tree.maximize is True and tree.min_samples == 2
    assert Tree(x.rename(columns={"s": "age"}), y.rename(columns={"s": "age"}), "age", "t").get_title() == \
        "Concept Drift for feature age RCA Decision Tree"
    assert len(Tree(x.head(3), y.head(2), "s", "t")._feature_values_all) == 5
    with pytest.raises(ValueError):
        Tree(x, y.drop(columns="s"), "s", "t")


def test_never_splits_on_score_or_target():
    x, y = tables()
    tree = Tree(x, y, "s", "t", split_on_features=["s", "t", "f"])
    assert [c for c in x.columns if tree.is_split_feature(c)] == ["f"]


def test_split_without_base_row_on_a_side_scores_none_and_the_build_ends(caplog):
    x, y = tables()
    tree = Tree(x, y.assign(t=1.0 - y["t"]), "s", "t", continuous=["s", "t", "f"])
    node = root(tree)
    with caplog.at_level(logging.DEBUG, logger="VexoConceptDriftDecisionTree"):
        assert tree.score_split_continuous(node, 19.0, "f") is None      # the node's maximum: all rows left
        assert tree.score_split_continuous(node, float("nan"), "f") is None
    assert caplog.records == []
    tree.build_decision_tree()
    assert tree.max_depth == -1
    assert all(n.number_of_samples < p.number_of_samples
               for n in tree.nodes[1:] for p in [tree.nodes[n.parent_index]])


def test_side_without_comparison_rows_scores_none():
    x, y = tables()
    tree = Tree(x, y[y["f"] > 5], "s", "t", continuous=["s", "t", "f"])
    node = root(tree)
    assert tree._score_masked_segment(node, (np.asarray(tree.x[:, 2] <= 3), np.zeros(len(tree.y), bool))) is None


def test_split_debug_lines(caplog):
    x, y = tables()
    tree = Tree(x, y, "s", "t", continuous=["s", "t", "f"])
    with caplog.at_level(logging.DEBUG, logger="VexoConceptDriftDecisionTree"):
        score = tree.score_split_continuous(root(tree), 9.0, "f")
    lines = [r.getMessage() for r in caplog.records if "members" in r.getMessage() or "Score for" in r.getMessage()]
    assert lines == [
        "f <= 9.0 = 10  members, not f <= 9.0 = 10 members",
        "Score for feature s where f <= 9.0 is 0.0",
        "Score for feature s where not (f <= 9.0) is 0.0",
    ]
    assert score == 0.0


def test_zero_score_node_stays_a_leaf():
    x, y = tables()
    tree = Tree(x, y, "s", "t", continuous=["s", "t", "f"], find_most_granular=True)
    tree.build_decision_tree()
    assert tree.nodes[0].score == 0.0 and len(tree.nodes) == 1


def test_measure_order_and_running_maximum():
    x = pd.DataFrame({"s": ["a", "a", "b", "b", "c", "c"], "t": [0, 1, 0, 1, 0, 1], "f": range(6)})
    y = pd.DataFrame({"s": ["a", "a", "b", "b", "c", "c"], "t": [0, 0, 0, 1, 1, 1], "f": range(6)})
    distances = iter([-1.0, float("nan"), 0.25])
    calls = []

    def measure(base, comparison):
        calls.append((base, comparison))
        return DriftMeasure("m", next(distances))

    tree = Tree(x, y, "s", "t", measure=measure, categorical=["s"])
    assert tree.calculate_score(root(tree)) == 0.25
    assert calls[0] == ([0.5, 0.5], [1.0, 0.0])


def part_score(tree, base_rows, comparison_rows):
    """The segment score as counters and conditional tables give it, class by class."""
    binned = not tree.is_categorical(tree.score_feature)
    columns = []
    for rows, table in ((base_rows, tree.x), (comparison_rows, tree.y)):
        t_counter, t_values = tree.get_counter_values(
            table[rows, tree.x_columns.index("t")].tolist(), tree._target_values_all.tolist(), not binned)
        f_counter, f_values = tree.get_counter_values(
            table[rows, tree.x_columns.index("s")].tolist(), tree._feature_values_all.tolist(), not binned)
        columns.append(Tree.calculate_conditionals(t_counter, f_counter, t_values, f_values))
    base, comparison = columns
    score = 0.0
    for k in range(base.shape[1]):
        if np.isnan(base[:, k]).any() or np.isnan(comparison[:, k]).any():
            continue
        d = tree.measure(base[:, k].tolist(), comparison[:, k].tolist()).value
        score = d if k == 0 or not score > d else score
    return score


@settings(max_examples=60, deadline=None)
@given(
    st.lists(st.tuples(st.integers(0, 5), st.integers(0, 2)), min_size=1, max_size=30),
    st.lists(st.tuples(st.integers(0, 5), st.integers(0, 2)), min_size=1, max_size=30),
    st.booleans(),
    st.integers(1, 6),
)
def test_class_codes_once_match_counting_per_score(base, comparison, categorical, bins):
    x = pd.DataFrame(base, columns=["s", "t"]).astype(float)
    y = pd.DataFrame(comparison, columns=["s", "t"]).astype(float)
    tree = Tree(x, y, "s", "t", categorical=["s"] if categorical else [], continuous=[] if categorical else ["s", "t"],
                number_of_bins=bins)
    ours = tree.calculate_score(root(tree))
    reference = part_score(tree, np.arange(len(x)), np.arange(len(y)))
    assert (math.isnan(ours) and math.isnan(reference)) or ours == reference


# -- the split sweep -----------------------------------------------------------------------------------


def exact(value):
    """A split value or score as its exact bits (every NaN alike), other values as they are."""
    if value is None or isinstance(value, str):
        return value
    number = float(value)
    return "nan" if math.isnan(number) else np.float64(number).tobytes()


def split_key(found):
    return None if found is None else (found[0], exact(found[1]), exact(found[2]))


def concept_trees(x, y, measure=kl_divergence, **kwargs):
    """The tree searched by the sweep, by one `score_split` per candidate, and by every candidate of a node
    scored at once without the sweep (a table the sweep cannot take)."""
    made = []
    for search in ("sweep", "per candidate", "candidates at once"):
        tree = Tree(x, y, "s", "t", measure=measure, **kwargs)
        if search != "sweep":
            tree.sweep_payload = lambda: None
        if search == "per candidate":
            tree.score_candidates = lambda *args: None
        made.append(tree)
    return made


def spread(base, comparison):
    """A measure without infinities, so that trees grow past their first split."""
    return DriftMeasure("spread", float(np.sum(np.abs(np.subtract(base, comparison)) * np.arange(1, len(base) + 1))))


# Both zero signs in a split column (rounded readings) keep the sweep away: the candidates are then scored
# together without it.
concept_rows = st.tuples(st.sampled_from([0.0, -0.0, 1.0, 2.0, 3.0, np.nan]), st.sampled_from(["p", "q", "r"]),
                         st.sampled_from([0.0, 1.0, 2.0, 5.0, np.nan]), st.sampled_from([0, 1, 1, 2]))


@settings(max_examples=80, deadline=None)
@given(st.lists(concept_rows, min_size=1, max_size=40), st.lists(concept_rows, max_size=40), st.booleans(),
       st.integers(1, 6), st.booleans(), st.sampled_from([kl_divergence, jensen_shannon_distance, spread]),
       st.integers(1, 4))
def test_sweep_builds_the_same_concept_drift_tree(base, comparison, categorical, min_samples, maximize, measure,
                                                  bins):
    # NaN split values and score values, ties, candidates at the node maximum (no base row on a side),
    # one-row sides and empty comparison sides.
    x = pd.DataFrame(base, columns=["a", "k", "s", "t"])
    y = pd.DataFrame(comparison, columns=["a", "k", "s", "t"]).astype(x.dtypes.to_dict())
    swept, plain, at_once = concept_trees(
        x, y, measure=measure, categorical=["k", "s"] if categorical else ["k"],
        continuous=["a"] if categorical else ["a", "s", "t"], min_samples=min_samples, maximize=maximize,
        find_most_granular=True, threshold=-1.0, number_of_bins=bins)
    for tree in (swept, plain, at_once):
        tree.build_decision_tree()
    grown = [n for n in plain.nodes]
    for tree in (swept, at_once):
        assert ([(n.segment_name, exact(n.score), n.parent_index) for n in tree.nodes]
                == [(n.segment_name, exact(n.score), n.parent_index) for n in grown])
    for node in plain.nodes:
        expected = split_key(plain.find_best_split(node))
        assert split_key(swept.find_best_split(node)) == expected
        assert split_key(at_once.find_best_split(node)) == expected
    assert not plain._sweep_plan
    # Both zeros of a split column are the one zero the tree reads: the sweep takes such a column too.
    if len(swept.nodes) > 1:
        assert swept._sweep_plan
    if swept._sweep_plan:
        # The built-in measures' categories are scored from their own rows, untabled.
        assert (swept._sweep_plan.category_scorer is not None) is (measure is not spread)


def test_sweep_calls_the_measure_as_the_segment_score_does():
    rng = np.random.default_rng(4)
    x = pd.DataFrame({"a": rng.normal(size=60), "s": rng.integers(0, 3, 60), "t": rng.integers(0, 2, 60)})
    y = pd.DataFrame({"a": rng.normal(size=50), "s": rng.integers(0, 3, 50), "t": rng.integers(0, 2, 50)})
    calls = {True: [], False: []}

    def recorder(flag):
        def measure(base, comparison):
            calls[flag].append((base, comparison))
            return DriftMeasure("m", float(sum(base) * 0 + abs(base[0] - comparison[0])))
        return measure

    found = {}
    for flag in (True, False):
        tree = Tree(x, y, "s", "t", measure=recorder(flag), categorical=["s"], continuous=["a"], min_samples=5)
        if not flag:
            tree.sweep_payload = lambda: None
        found[flag] = tree.find_best_split(root(tree))
    assert split_key(found[True]) == split_key(found[False])
    assert calls[True] == calls[False] and calls[True]


counts = st.integers(0, 6).flatmap(lambda n: st.integers(1, 4).flatmap(lambda t: st.integers(1, 5).flatmap(
    lambda f: st.tuples(*[st.lists(st.sampled_from([0, 0, 1, 2, 3, 40]), min_size=t * f, max_size=t * f)
                          for _ in range(2 * n)]).map(lambda cells: (n, t, f, cells)))))


@settings(max_examples=150, deadline=None)
@given(counts, st.sampled_from([(kl_divergence, kl_divergence_rows),
                                (jensen_shannon_distance, jensen_shannon_rows)]))
def test_batched_side_scores_equal_one_measure_call_per_side_and_class(drawn, measures):
    """Zero counts (classes without rows on a side, sides without rows), one target or feature class, ties."""
    n, t, f, cells = drawn
    measure, rows_of = measures
    tree = Tree(*tables(), "s", "t", measure=measure)
    base = np.array(cells[:n], dtype=np.int64).reshape(n, t, f)
    comparison = np.array(cells[n:], dtype=np.int64).reshape(n, t, f)
    with np.errstate(all="ignore"):
        scores, empty = batched_side_scores(rows_of, base, comparison)
        for k in range(n):
            expected = tree._score_counts(base[k], comparison[k])
            assert empty[k] is np.bool_(expected is None)
            if expected is not None:
                assert exact(scores[k]) == exact(expected)


# -- the earth mover's distance and the node score, measured at once ----------------------------------------


def test_earth_mover_rows_equal_scipy_per_pair():
    """Ties, zeros, one value a row, long rows: the same bits as one call per pair."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import earth_mover_rows

    rng = np.random.default_rng(7)
    for n in (1, 2, 3, 5, 10, 31, 64):
        drawn = [rng.integers(0, 4, (40, 2, n)).astype(float), rng.random((40, 2, n)),
                 rng.integers(0, 3, (40, 2, n)) * rng.random((40, 2, n))]
        for cells in drawn:
            cells = cells / np.maximum(cells.sum(axis=-1, keepdims=True), 1.0)
            found = earth_mover_rows(np.ascontiguousarray(cells[:, 0]), np.ascontiguousarray(cells[:, 1]))
            for k in range(len(cells)):
                assert exact(found[k]) == exact(earth_mover_distance(cells[k, 0].tolist(), cells[k, 1].tolist()).value)


@settings(max_examples=150, deadline=None)
@given(counts)
def test_batched_earth_mover_side_scores_equal_one_measure_call_per_side_and_class(drawn):
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import earth_mover_rows

    n, t, f, cells = drawn
    tree = Tree(*tables(), "s", "t", measure=earth_mover_distance)
    base = np.array(cells[:n], dtype=np.int64).reshape(n, t, f)
    comparison = np.array(cells[n:], dtype=np.int64).reshape(n, t, f)
    with np.errstate(all="ignore"):
        scores, empty = batched_side_scores(earth_mover_rows, base, comparison)
        for k in range(n):
            expected = tree._score_counts(base[k], comparison[k])
            assert empty[k] is np.bool_(expected is None)
            if expected is not None:
                assert exact(scores[k]) == exact(expected)


@settings(max_examples=60, deadline=None)
@given(st.lists(concept_rows, min_size=1, max_size=40), st.lists(concept_rows, max_size=40), st.booleans(),
       st.integers(1, 6), st.booleans(), st.integers(1, 4))
def test_sweep_builds_the_same_earth_mover_concept_drift_tree(base, comparison, categorical, min_samples, maximize,
                                                              bins):
    x = pd.DataFrame(base, columns=["a", "k", "s", "t"])
    y = pd.DataFrame(comparison, columns=["a", "k", "s", "t"]).astype(x.dtypes.to_dict())
    trees = concept_trees(x, y, measure=earth_mover_distance, categorical=["k", "s"] if categorical else ["k"],
                          continuous=["a"] if categorical else ["a", "s", "t"], min_samples=min_samples,
                          maximize=maximize, find_most_granular=True, threshold=-1.0, number_of_bins=bins)
    for tree in trees:
        tree.build_decision_tree()
    swept, plain, at_once = trees
    for tree in (swept, at_once):
        assert ([(n.segment_name, exact(n.score), n.parent_index) for n in tree.nodes]
                == [(n.segment_name, exact(n.score), n.parent_index) for n in plain.nodes])
    for node in plain.nodes:
        expected = split_key(plain.find_best_split(node))
        assert split_key(swept.find_best_split(node)) == expected
        assert split_key(at_once.find_best_split(node)) == expected


@settings(max_examples=80, deadline=None)
@given(st.lists(concept_rows, min_size=1, max_size=40), st.lists(concept_rows, max_size=40), st.booleans(),
       st.sampled_from([kl_divergence, jensen_shannon_distance, earth_mover_distance]), st.integers(1, 4))
def test_node_scores_measured_at_once_equal_one_call_per_class(base, comparison, categorical, measure, bins):
    """A node's score with every feature class measured at once, against one measure call per class."""
    x = pd.DataFrame(base, columns=["a", "k", "s", "t"])
    y = pd.DataFrame(comparison, columns=["a", "k", "s", "t"]).astype(x.dtypes.to_dict())
    tree = Tree(x, y, "s", "t", measure=measure, categorical=["k", "s"] if categorical else ["k"],
                continuous=["a"] if categorical else ["a", "s", "t"], min_samples=1, find_most_granular=True,
                threshold=-1.0, number_of_bins=bins)
    tree.build_decision_tree()
    for node in tree.nodes:
        with np.errstate(all="ignore"):
            plain = tree._score_masked_segment(node)
        found = tree.calculate_score(node)
        assert (found is None) == (plain is None)
        if plain is not None:
            assert type(found) is type(plain) and exact(found) == exact(plain)


def test_earth_mover_distance_with_a_registered_list_handler_is_called_per_class():
    from vexo_lanthor.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS

    x, y = tables()
    calls = []
    GENERIC_CALCULATION_HANDLERS["earth_mover_distance"][list] = lambda p, q: calls.append(1) or 0.125
    try:
        tree = Tree(x, y.assign(t=1.0 - y["t"]), "s", "t", measure=earth_mover_distance, categorical=["t"],
                    continuous=["s", "f"])
        assert tree.calculate_score(root(tree)) == 0.125 and calls
    finally:
        del GENERIC_CALCULATION_HANDLERS["earth_mover_distance"][list]


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
def test_wide_score_feature_counted_block_by_block_builds_the_same_tree(monkeypatch, measure):
    """A score feature of many classes (a name) leaves the sweep; the candidates, scored in small blocks,
    give the plain search's tree."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module

    rng = np.random.default_rng(3)

    def table(rows):
        return pd.DataFrame({"a": rng.normal(size=rows).round(1), "k": rng.choice(["p", "q", "r"], rows),
                             "s": rng.choice([f"n{i}" for i in range(12)], rows), "t": rng.integers(0, 2, rows)})

    x, y = table(700), table(600)
    options = dict(measure=measure, categorical=["k", "s", "t"], continuous=["a"], min_samples=20,
                   find_most_granular=True, threshold=-1.0)
    plain = Tree(x, y, "s", "t", **options)
    plain.sweep_payload = lambda: None
    plain.score_candidates = lambda *args: None
    plain.build_decision_tree()
    monkeypatch.setattr(module, "_SWEEP_CODES", 8)
    monkeypatch.setattr(module, "_CELL_BLOCK", 40)
    wide = Tree(x, y, "s", "t", **options)
    wide.build_decision_tree()
    assert not wide._sweep_plan and len(plain.nodes) > 3
    assert ([(n.segment_name, exact(n.score), n.parent_index) for n in wide.nodes]
            == [(n.segment_name, exact(n.score), n.parent_index) for n in plain.nodes])


@settings(max_examples=200, deadline=None)
@given(st.integers(1, 6), st.integers(1, 4), st.integers(1, 9), st.booleans(), st.integers(0, 2**32 - 1),
       st.sampled_from(["kl", "js", "emd"]))
def test_sides_measured_by_their_own_classes_equal_every_class_measured(n, t, f, from_nothing, seed, name):
    """Sides that hold the default counts (none, or the node's) but in a few classes: the same bits as every
    class of every side measured."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import column_side_scores, earth_mover_rows

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": earth_mover_rows}[name]
    rng = np.random.default_rng(seed)
    defaults = [np.zeros((t, f), dtype=np.int64) if from_nothing else rng.choice([0, 0, 1, 2, 7], (t, f))
                for _ in range(2)]
    sides = []
    for default in defaults:
        counts = np.repeat(default[None], n, axis=0)
        changed = rng.random((n, f)) < rng.choice([0.0, 0.1, 0.3, 0.7])
        counts[:, :, :] = np.where(changed[:, None, :], rng.choice([0, 1, 3], (n, t, f)), counts)
        sides.append(counts)
    with np.errstate(all="ignore"):
        found, found_empty = column_side_scores(rows_of, *sides, *defaults)
        expected, expected_empty = batched_side_scores(rows_of, *sides)
    assert found_empty.tolist() == expected_empty.tolist()
    for k in np.flatnonzero(~expected_empty):
        assert exact(found[k]) == exact(expected[k])


@settings(max_examples=150, deadline=None)
@given(st.lists(st.lists(st.sampled_from([0, 1, 2, 2**40]), min_size=3, max_size=3), max_size=30))
def test_distinct_rows_group_as_numpy_unique(drawn):
    from vexo_lanthor.kernels.counts import distinct_rows

    rows = np.array(drawn, dtype=np.int64).reshape(-1, 3)
    first, group = distinct_rows(rows)
    assert (rows == rows[first[group]]).all()
    # Equal rows in one group, unequal ones apart, each group's first row its first.
    assert len(first) == len({tuple(row) for row in rows.tolist()})
    assert all(first[g] == min(np.flatnonzero(group == g)) for g in range(len(first)))


class _CaselessText(str):
    """A text equal to any text of other case: its hash is a plain text's, so a lookup by hash would miss."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


@pytest.mark.parametrize("values", [
    ["p", "q", "r", "q", "pq"], ["p", None, "q", "p"], ["p", np.nan, "q"], [1, "1", 1.0, True, "p"],
    ["p", np.str_("q"), "q", ""], [_CaselessText("P"), "q", _CaselessText("PQ")]])
def test_left_masks_equal_one_comparison_per_candidate(values):
    from vexo_lanthor.core.algorithms.abstract_decision_tree import _equal, _less_equal
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import _left_masks

    column = np.array(values, dtype=object)
    candidates = np.array(["q", "p", "pq", "s"], dtype=object)
    expected = np.array([np.asarray(column == v, dtype=bool) for v in candidates])
    assert (_left_masks(_equal, column, candidates) == expected).all()
    numbers = np.array([0.5, 1.0, 2.0, np.nan])
    assert (_left_masks(_less_equal, numbers, np.array([1.0, 2.0]))
            == np.array([numbers <= 1.0, numbers <= 2.0])).all()


# -- category candidates counted from their own rows ------------------------------------------------------------


def _category_table(rows, seed, categories, target, score, missing):
    """A base or comparison table: a category split column of ``categories`` ("one a row": a code per row),
    a second one of three levels, a continuous split column with ties, the score feature and the target."""
    rng = np.random.default_rng(seed)
    if categories == "one a row":
        code = np.array([f"c{seed}-{i}" if i % 5 else f"c{i}" for i in range(rows)], dtype=object)
    elif categories == "mixed kinds":
        # Numbers equal across kinds (1, 1.0, True), a number's text, and a value of the comparison only.
        kinds = np.array([1, 1.0, True, 2, "2", "x", 3.5, f"only{seed}"], dtype=object)
        code = kinds[rng.integers(0, len(kinds), rows)]
    else:
        code = rng.choice([f"c{i}" for i in range(categories)], rows).astype(object)
    level = rng.choice(["p", "q", "r"], rows, p=[0.8, 0.15, 0.05]).astype(object)
    number = rng.integers(0, 6, rows).astype(float)
    if missing:
        code[rng.random(rows) < 0.1] = None
        level[rng.random(rows) < 0.1] = np.nan
        number[rng.random(rows) < 0.1] = np.nan
    scored = (rng.choice([f"s{i}" for i in range(6)], rows).astype(object) if score == "categorical"
              else rng.normal(size=rows).round(1))
    if target == "categorical":
        labels = np.where(rng.random(rows) < 0.3 + 0.3 * (level == "p") * seed % 2, "yes", "no").astype(object)
    else:
        labels = rng.integers(0, 4, rows) + (number > 3) * (seed % 2) * 0.5
    return pd.DataFrame({"code": code, "level": level, "n": number, "s": scored, "t": labels})


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
@pytest.mark.parametrize("categories", ["one a row", "mixed kinds", 3, 30])
@pytest.mark.parametrize("target", ["categorical", "continuous"])
@pytest.mark.parametrize("score", ["categorical", "continuous"])
@pytest.mark.parametrize("missing", [False, True])
@pytest.mark.parametrize("min_samples", [1, 6])
def test_category_candidates_counted_from_their_rows_build_the_plain_tree(monkeypatch, measure, categories, target,
                                                                         score, missing, min_samples):
    """Category candidates whose sides are counted from the category's own rows give the tree of one
    `score_split` per candidate, and of every candidate's count table measured whole, node by node."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module

    x = _category_table(90, 1, categories, target, score, missing)
    y = _category_table(70, 2, categories, target, score, missing)
    options = dict(measure=measure, min_samples=min_samples, find_most_granular=True, threshold=-1.0,
                   max_depth=4, number_of_bins=4)
    # A score feature past the sweep's codes, and blocks of a few sides: the search of score_candidates.
    monkeypatch.setattr(module, "_SWEEP_CODES", 4)
    monkeypatch.setattr(module, "_CELL_BLOCK", 400)
    plain = Tree(x, y, "s", "t", **options)
    plain.score_candidates = lambda *args: None
    whole = Tree(x, y, "s", "t", **options)
    whole._category_scores = lambda *args, **kwargs: None
    counted = Tree(x, y, "s", "t", **options)
    calls = []
    original = counted._category_scores
    counted._category_scores = lambda *args, **kwargs: calls.append(1) or original(*args, **kwargs)
    with np.errstate(all="ignore"):
        for tree in (plain, whole, counted):
            tree.build_decision_tree()
        grown = [(n.segment_name, exact(n.score), n.parent_index) for n in plain.nodes]
        for tree in (whole, counted):
            assert [(n.segment_name, exact(n.score), n.parent_index) for n in tree.nodes] == grown
        for node in plain.nodes:
            for feature, split_function, symbol in (("code", module._equal, "=="), ("level", module._equal, "==")):
                distinct, candidates = counted._offered_categories(node, counted.x_columns.index(feature),
                                                                   counted.get_x_masked_feature(node, feature))
                if distinct < 2 or len(candidates) < 2:
                    continue
                found = counted.score_candidates(node, feature, split_function, symbol, candidates)
                expected = [plain.score_split(node, feature, split_function, value, symbol) for value in candidates]
                assert [exact(v) for v in found] == [exact(v) for v in expected]
    # Every form grows past its root but where kl meets a class of one table only (an infinite root score).
    assert calls and (len(plain.nodes) > 1 or math.isinf(plain.nodes[0].score))


@pytest.mark.parametrize("categories", ["one a row", "mixed kinds", 3])
@pytest.mark.parametrize("missing", [False, True])
def test_category_rows_placed_by_the_columns_codes_are_placed_as_each_row_is_looked_up(categories, missing):
    """A node's rows of a category column placed among candidates by the column's codes over both tables: where
    the codes place them at all, where each row's own lookup places it; the node's own categories are placed so
    (candidates absent from both tables, equal to one another, NaN or of other kinds are left to the lookups)."""
    from vexo_lanthor.core.algorithms._node_values import category_positions

    x = _category_table(90, 1, categories, "categorical", "categorical", missing)
    y = _category_table(70, 2, categories, "categorical", "categorical", missing)
    tree = Tree(x, y, "s", "t", measure=jensen_shannon_distance, min_samples=5, find_most_granular=True,
                threshold=-1.0, max_depth=3)
    with np.errstate(all="ignore"):
        tree.build_decision_tree()
    assert len(tree.nodes) > 1
    rng = np.random.default_rng(3)
    for node in tree.nodes:
        base = tree.get_x_masked_feature(node, "code")
        comparison = tree.get_y_masked_feature(node, "code")
        own = pd.unique(np.concatenate([base, comparison]))
        own = own[[value == value for value in own]]
        drawn = [own, own[::-1], own[:2], np.array(list(own) + ["absent"], dtype=object),
                 np.array([1, True], dtype=object), np.array(["p", float("nan")], dtype=object),
                 np.array([(1, 2)] + list(own[:1]), dtype=object)]
        drawn.append(own[rng.permutation(len(own))[:max(1, len(own) // 2)]])
        for candidates in drawn:
            candidates = np.asarray(candidates, dtype=object)
            found = tree._coded_places(node, "code", candidates)
            if found is None:
                continue
            for got, values in zip(found, (base, comparison)):
                assert got.tolist() == category_positions(values, candidates).tolist()
        assert tree._coded_places(node, "code", np.asarray(own, dtype=object)) is not None
        # The categories the node offers, placed by where the column's categories lie.
        column = tree.x_columns.index("code")
        _, offered = tree._offered_categories(node, column, base)
        found = tree._coded_places(node, "code", offered)
        # A column coded alone offers categories that are placed so.
        assert found is not None or tree._offered_codes(node, column) is None or not len(offered)
        if found is not None:
            for got, values in zip(found, (base, comparison)):
                assert got.tolist() == category_positions(values, offered).tolist()


@settings(max_examples=200, deadline=None)
@given(st.integers(1, 12), st.integers(1, 4), st.integers(1, 9), st.booleans(), st.integers(0, 2**32 - 1),
       st.sampled_from(["kl", "js", "emd", "rounded", "with nan"]))
def test_sides_given_by_their_own_classes_equal_their_count_tables(n, t, f, from_nothing, seed, name):
    """Sides given by the classes where they differ from the default counts: the same bits as their whole
    count tables, also with ties of distances (both zero signs), infinities and NaN distances."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import column_side_scores, earth_mover_rows, \
        sparse_side_scores

    def rounded(p, q):
        # Few distinct distances: ties between classes, and zeros of both signs.
        found = np.where(kl_divergence_rows(p, q) > 0.3, 0.5, 0.0)
        return np.where(p[..., 0] > 0.5, -found, found)

    def with_nan(p, q):
        found = jensen_shannon_rows(p, q)
        return np.where(p[..., 0] > 0.7, np.nan, found)

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": earth_mover_rows, "rounded": rounded,
               "with nan": with_nan}[name]
    rng = np.random.default_rng(seed)
    defaults = [np.zeros((t, f), dtype=np.int64) if from_nothing else rng.choice([0, 0, 1, 2, 7], (t, f))
                for _ in range(2)]
    changed = rng.random((n, f)) < rng.choice([0.05, 0.2, 0.4])
    sides = []
    for default in defaults:
        counts = np.repeat(default[None], n, axis=0)
        counts[:, :, :] = np.where(changed[:, None, :], rng.choice([0, 1, 3], (n, t, f)), counts)
        sides.append(counts)
    entry_side, entry_class = np.nonzero(changed)
    with np.errstate(all="ignore"):
        found, found_empty = sparse_side_scores(
            rows_of, sides[0].sum(axis=(1, 2)), sides[1].sum(axis=(1, 2)), entry_side, entry_class,
            sides[0][entry_side, :, entry_class], sides[1][entry_side, :, entry_class], *defaults, {}, {})
        expected, expected_empty = column_side_scores(rows_of, *sides, *defaults)
        whole, _ = batched_side_scores(rows_of, *sides)
    assert found_empty.tolist() == expected_empty.tolist()
    for k in np.flatnonzero(~expected_empty):
        assert exact(found[k]) == exact(expected[k]) == exact(whole[k])


@settings(max_examples=150, deadline=None)
@given(st.integers(1, 4), st.integers(1, 12), st.lists(st.tuples(st.integers(1, 5000), st.integers(1, 5000)),
                                                      min_size=1, max_size=8, unique=True),
       st.integers(0, 2**32 - 1), st.sampled_from(["kl", "js", "emd"]))
def test_default_classes_measured_once_per_row_counts_equal_each_pair_measured(t, f, pairs, seed, name):
    """The default classes' distances per pair of row counts, taken from the first pair measured where the
    distributions are the same to the bit: the same bits as every pair measured alone."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import _conditional_table, _default_distances, \
        earth_mover_rows

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": earth_mover_rows}[name]
    rng = np.random.default_rng(seed)
    defaults = [rng.choice([0, 1, 1, 2, 3, 7], (t, f)) for _ in range(2)]
    kept = np.flatnonzero((defaults[0].sum(axis=0) > 0) & (defaults[1].sum(axis=0) > 0))
    if not len(kept):
        return
    pairs = np.array(pairs, dtype=np.int64)
    known: dict = {}
    # The first pair alone, then all of them: the later ones measured against the first.
    found = [_default_distances(rows_of, pairs[:1], kept, *defaults, known),
             _default_distances(rows_of, pairs, kept, *defaults, known)]
    for k, pair in enumerate(pairs):
        with np.errstate(divide="ignore", invalid="ignore"):
            tables = [np.ascontiguousarray(_conditional_table(default[:, kept], int(pair[side])).T)
                      for side, default in enumerate(defaults)]
        expected = rows_of(*tables)
        assert [exact(v) for v in found[1][k]] == [exact(v) for v in expected]
    assert [exact(v) for v in found[0][0]] == [exact(v) for v in found[1][0]]


# -- each distinct pair of rows measured once -------------------------------------------------------------------


def _rounded_rows(p, q):
    # A custom row measure: few distinct distances, both zero signs.
    found = np.where(kl_divergence_rows(p, q) > 0.3, 0.5, 0.0)
    return np.where(p[..., 0] > 0.5, -found, found)


def _nan_rows(p, q):
    return np.where(p[..., 0] > 0.7, np.nan, jensen_shannon_rows(p, q))


def _repeated_pairs(shape, repeats, special, seed):
    """Pairs of distributions along the last axis of ``shape``: drawn from ``repeats`` distinct pairs (None: all
    drawn apart), some one-hot, some a rounding apart from others; ``special`` puts NaN, infinities and zeros of
    both signs in some rows."""
    rng = np.random.default_rng(seed)
    n = shape[-1]
    rows = int(np.prod(shape[:-1]))
    pool = rows if repeats is None else repeats
    p, q = rng.random((pool, n)), rng.random((pool, n))
    p[::3] = np.eye(n)[rng.integers(0, n, len(p[::3]))]
    # A rounding apart: equal numbers but for the last bit.
    p[1::4] = np.nextafter(p[::4][:len(p[1::4])], 2.0)
    if special:
        p[::5, 0] = np.nan
        q[1::5, -1] = np.inf
        p[2::5, 0], q[2::5, 0] = -0.0, 0.0
        q[3::5] = p[3::5] * -0.0
    chosen = rng.integers(0, pool, rows)
    return p[chosen].reshape(shape), q[chosen].reshape(shape)


@pytest.mark.parametrize("name", ["kl", "js", "emd", "rounded", "with nan"])
@pytest.mark.parametrize("shape", [(3, 4), (200, 10), (1200, 10), (7, 40, 3), (30, 40, 3), (5000, 1)])
@pytest.mark.parametrize("repeats", [None, 1, 6, 500])
@pytest.mark.parametrize("special", [False, True])
def test_each_distinct_pair_measured_once_equals_every_pair_measured(name, shape, repeats, special):
    """The measure over rows with each distinct pair measured once: the bits of every pair measured, for any
    layout of rows, few or many repeats, tiny calls, and rows holding NaN, infinities or zeros of both signs."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import distinct_pairs, earth_mover_rows

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": earth_mover_rows, "rounded": _rounded_rows,
               "with nan": _nan_rows}[name]
    p, q = _repeated_pairs(shape, repeats, special, seed=len(shape) * 7 + (repeats or 0))
    calls = []

    def counted(a, b):
        calls.append(len(a.reshape(-1, a.shape[-1])))
        return rows_of(a, b)

    with np.errstate(all="ignore"):
        expected = rows_of(p, q)
        found = distinct_pairs(counted)(p, q)
    assert found.shape == expected.shape == shape[:-1]
    assert found.view(np.int64).tolist() == expected.view(np.int64).tolist()
    distinct = len({(a.tobytes(), b.tobytes()) for a, b in zip(p.reshape(-1, shape[-1]), q.reshape(-1, shape[-1]))})
    assert sum(calls) in (distinct, int(np.prod(shape[:-1])))


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
def test_the_tree_measures_each_distinct_pair_once(measure):
    """The trees measure rows through the grouping measure; a measure of the caller's own stays pair by pair."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import _ROWS_OF, _rows_of

    rows_of = _rows_of(measure)
    assert rows_of is not _ROWS_OF[measure] and rows_of.__name__ == f"distinct_{_ROWS_OF[measure].__name__}"
    assert _rows_of(lambda a, b: DriftMeasure("m", 0.0)) is None


@pytest.mark.parametrize("rows", [
    [[0, 0], [0, 0], [1, 2]],
    [[0x8000000000000000, 0], [0, 0], [0x8000000000000000, 0]],     # the bits of -0.0 and 0.0
    [[0x7FF8000000000000, 1], [0x7FF8000000000001, 1], [0x7FF8000000000000, 1]],     # NaNs of two payloads
    [[1 << 52, 0], [0, 1 << 52], [(1 << 52) + 1, 0]],
])
def test_distinct_bits_group_as_numpy_unique(rows):
    from vexo_lanthor.kernels.counts import distinct_rows

    bits = np.array(rows, dtype=np.uint64)
    first, group = distinct_rows(bits)
    assert (bits == bits[first[group]]).all()
    assert len(first) == len(np.unique(bits, axis=0))


def _one_table_classes(rows, seed, only, shift):
    """A table whose score feature ``s`` holds shared classes and, by ``only``, classes of this table alone
    (the first class among them where ``shift`` is 0)."""
    rng = np.random.default_rng(seed)
    shared = [f"s{i}" for i in range(1, 8)]
    own = [f"{'a' if shift == 0 else 'z'}{seed}-{i}" for i in range(3)] if only else []
    scored = rng.choice(shared + own, rows).astype(object)
    return pd.DataFrame({"n": rng.integers(0, 9, rows).astype(float), "k": rng.choice(["p", "q", "r", "u"], rows),
                         "s": scored, "t": rng.integers(0, 3, rows) + (scored == "s1") * seed})


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
@pytest.mark.parametrize("only", ["none", "base", "comparison", "both"])
@pytest.mark.parametrize("shift", [0, 1])
@pytest.mark.parametrize("feature", ["n", "k"])
def test_candidates_counted_over_the_node_classes_equal_one_split_scored_at_a_time(monkeypatch, measure, only, shift,
                                                                                   feature):
    """Candidates counted over the classes a node holds in both tables (the others lumped per table, the first
    class kept where it is held in one table only): each candidate's score as `score_split` gives it, at the
    root and at its children."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module
    from vexo_lanthor.core.algorithms.abstract_decision_tree import _less_equal

    x = _one_table_classes(80, 1, only in ("base", "both"), shift)
    y = _one_table_classes(60, 2, only in ("comparison", "both"), shift)
    monkeypatch.setattr(module, "_SWEEP_CODES", 4)
    monkeypatch.setattr(module, "_CELL_BLOCK", 64)
    tree = Tree(x, y, "s", "t", measure=measure, min_samples=3, threshold=-1.0, max_depth=2, find_most_granular=True)
    with np.errstate(all="ignore"):
        tree.build_decision_tree()
        # Every form grows past its root but where kl meets a class of one table only (an infinite root score).
        assert len(tree.nodes) > 1 or math.isinf(tree.nodes[0].score)
        split_function, symbol = (_less_equal, "<=") if feature == "n" else (module._equal, "==")
        for node in tree.nodes:
            values = tree.get_x_masked_feature(node, feature)
            candidates = np.unique(values)
            found = tree.score_candidates(node, feature, split_function, symbol, candidates)
            expected = [tree.score_split(node, feature, split_function, value, symbol) for value in candidates]
            assert [exact(v) for v in found] == [exact(v) for v in expected]


@pytest.mark.parametrize("name", ["kl", "js", "emd", "rounded", "with nan"])
@pytest.mark.parametrize("counts", ["ones", "small", "large", "wide"])
@pytest.mark.parametrize("t", [1, 3, 10])
@pytest.mark.parametrize("one_table", [False, True])
def test_side_classes_of_equal_counts_measured_once_equal_each_measured(monkeypatch, name, counts, t, one_table):
    """Sides whose classes repeat their counts (a name's classes of a row or two): each distinct combination of
    counts and row counts laid out once gives every side's score as each class measured alone, also where
    counts are too large to key, and with classes held in one table only."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": module.earth_mover_rows,
               "rounded": _rounded_rows, "with nan": _nan_rows}[name]
    rng = np.random.default_rng(t * 31 + len(counts))
    values = {"ones": [0, 0, 0, 1], "small": [0, 1, 2, 3], "large": [0, 1, 5000, 8191],
              "wide": [0, 1, 5000, 1 << 40]}[counts]
    n_sides, f = 40, 30
    pool = [rng.choice(values, (t, 6)) for _ in range(2)]
    # Every side holds the same classes in its own order (so the same row counts), but a few sides.
    classes = np.array([rng.permutation(np.arange(f) % 6) for _ in range(n_sides)])
    classes[::5] = rng.integers(0, 6, (len(classes[::5]), f))
    sides = [pool[k][:, classes].transpose(1, 0, 2) for k in range(2)]
    if one_table:
        sides[1][:, :, ::4] = 0
    sides[0][::7] = 0      # sides without base rows
    calls = []

    def counted(p, q):
        calls.append(len(p))
        return rows_of(p, q)

    with np.errstate(all="ignore"):
        # Grouped however few the entries, against each entry measured alone.
        monkeypatch.setattr(module, "_FEW_ENTRIES", 1)
        found, found_empty = module.batched_side_scores(counted, *sides)
        monkeypatch.setattr(module, "_FEW_ENTRIES", 1 << 40)
        expected, expected_empty = module.batched_side_scores(rows_of, *sides)
    assert found_empty.tolist() == expected_empty.tolist()
    assert [exact(v) for v in found[~found_empty]] == [exact(v) for v in expected[~expected_empty]]
    if counts != "wide":
        assert sum(calls) < (~found_empty).sum() * f / 2


@pytest.mark.parametrize("rows", [
    ([], []), ([3], [0]), ([5, 1, 5, 1, 0], [2, 7, 2, 0, 0]), ([1 << 30, 2, 1 << 30], [1 << 30, 1 << 30, 0]),
    (list(range(50, 0, -1)), [7] * 50)])
def test_row_pairs_as_numpy_unique(rows):
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import _row_pairs

    base, comparison = (np.array(r, dtype=np.int64) for r in rows)
    pairs, pair_of = _row_pairs(base, comparison)
    expected, expected_of = np.unique(np.stack([base, comparison], axis=1).reshape(-1, 2), axis=0,
                                      return_inverse=True)
    assert pairs.tolist() == expected.tolist() and pair_of.tolist() == expected_of.reshape(-1).tolist()


def _named_table(rows, seed, values):
    """A score feature of a row or two a class (some classes in one table only), a threshold column ``n``
    (``values``: floats, floats with NaN, or objects mixing integers and floats) and a category column."""
    rng = np.random.default_rng(seed)
    number = rng.normal(0.0, 2.0, rows).round(1)
    if values == "nan":
        number[rng.random(rows) < 0.15] = np.nan
    column = number.astype(object) if values == "objects" else number
    if values == "objects":
        column[::3] = [int(v) for v in np.rint(number[::3])]
    scored = np.array([f"c{v}" for v in rng.integers(0, rows // 2 + 3 * seed, rows)], dtype=object)
    return pd.DataFrame({"n": column, "k": rng.choice(["p", "q"], rows), "s": scored,
                         "t": rng.integers(0, 3, rows) + (number > 1.5) * (seed - 1)})


@pytest.mark.parametrize("measure", ["kl", "js", "emd", "rounded", "with nan"])
@pytest.mark.parametrize("values", ["floats", "nan", "objects"])
@pytest.mark.parametrize("min_samples", [1, 5])
def test_threshold_candidates_scored_from_class_intervals_equal_one_split_scored_at_a_time(monkeypatch, measure, values,
                                                                                          min_samples):
    """Threshold candidates of a score feature of many small classes, scored from each class's interval of
    candidates (a class of one target class per table measured once over it): each candidate's score as
    `score_split` gives it at every node, also with missing and mixed values, ties, zeros of both signs and
    NaN distances."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module
    from vexo_lanthor.core.algorithms.abstract_decision_tree import _less_equal

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": module.earth_mover_rows,
               "rounded": _rounded_rows, "with nan": _nan_rows}[measure]
    scalar = {"kl": kl_divergence, "js": jensen_shannon_distance, "emd": earth_mover_distance}.get(measure)
    if scalar is None:
        def scalar(p, q):
            return DriftMeasure("custom", float(rows_of(np.array([p], dtype=float), np.array([q], dtype=float))[0]))

        monkeypatch.setitem(module._ROWS_OF, scalar, rows_of)
        monkeypatch.setitem(module._DISTINCT_OF, rows_of, module.distinct_pairs(rows_of))
    x, y = _named_table(120, 1, values), _named_table(100, 2, values)
    tree = Tree(x, y, "s", "t", measure=scalar, min_samples=min_samples, threshold=-1.0, max_depth=3,
                find_most_granular=True, categorical=["s", "t", "k"], continuous=["n"])
    answered = []
    original = tree._threshold_scores
    monkeypatch.setattr(tree, "_threshold_scores", lambda *args: answered.append(original(*args)) or answered[-1])
    with np.errstate(all="ignore"):
        tree.build_decision_tree()
        # A root of infinite or NaN score (kl between one-hot classes apart) is not split: its candidates still are.
        assert len(tree.nodes) > 1 or not math.isfinite(tree.nodes[0].score)
        for node in tree.nodes:
            numbers = np.asarray(tree.get_x_masked_feature(node, "n"), dtype=np.float64)
            candidates = np.unique(numbers[~np.isnan(numbers)])
            if len(candidates) < 2:
                continue
            found = tree.score_candidates(node, "n", _less_equal, "<=", candidates)
            expected = [tree.score_split(node, "n", _less_equal, value, "<=") for value in candidates]
            assert [exact(v) for v in found] == [exact(v) for v in expected]
    # The intervals answer where no distance is NaN or a negative zero (the NaN measure's one-hot pairs hold one).
    assert answered and (measure == "with nan" or any(found is not None for found in answered))
    if measure in ("kl", "emd"):
        assert all(found is not None for found in answered)


@pytest.mark.parametrize("measure", [kl_divergence, jensen_shannon_distance, earth_mover_distance])
@pytest.mark.parametrize("categories", ["one a row", 3, 30])
@pytest.mark.parametrize("score", ["categorical", "continuous"])
@pytest.mark.parametrize("missing", [False, True])
@pytest.mark.parametrize("tabled", [False, True])
def test_sweep_with_categories_counted_from_their_rows_builds_the_plain_tree(monkeypatch, measure, categories, score,
                                                                              missing, tabled):
    """The sweep's category candidates scored from each category's own rows (untabled) or from the sweep's
    tables: the tree of one `score_split` per candidate, node by node, and the same best split at every node."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module

    if not tabled:
        monkeypatch.setattr(module, "_TABLED_CELLS", -1)
        monkeypatch.setattr(module, "_TABLED_CELLS_A_ROW", 0)
    x = _category_table(90, 1, categories, "categorical", score, missing)
    y = _category_table(70, 2, categories, "categorical", score, missing)
    swept, plain, _ = concept_trees(x, y, measure=measure, min_samples=3, find_most_granular=True, threshold=-1.0,
                                    max_depth=4, number_of_bins=4)
    untabled = []
    with np.errstate(all="ignore"):
        for tree in (swept, plain):
            tree.build_decision_tree()
        assert ([(n.segment_name, exact(n.score), n.parent_index) for n in swept.nodes]
                == [(n.segment_name, exact(n.score), n.parent_index) for n in plain.nodes])
        # Every node's best split again, also below a root of infinite score that the build left unsplit.
        plan = swept._usable_sweep_plan()
        assert plan and plan.category_scorer is not None
        scorer = plan.category_scorer
        plan.category_scorer = lambda *args: untabled.append(scorer(*args)) or untabled[-1]
        for node in plain.nodes:
            assert split_key(swept.find_best_split(node)) == split_key(plain.find_best_split(node))
    assert untabled and all((found is None) is tabled for found in untabled)


@pytest.mark.parametrize("name", ["kl", "js", "emd", "rounded", "with nan"])
@pytest.mark.parametrize("repeats", [3, 40, None])
@pytest.mark.parametrize("from_nothing", [False, True])
def test_many_side_entries_of_repeated_counts_measured_once_equal_their_count_tables(name, repeats, from_nothing):
    """Thousands of sides' own classes (a node's category candidates) whose counts and row counts repeat, or
    none repeating: the same bits as their whole count tables, also with classes of one target class per table
    (measured once a measure), ties, zeros of both signs and NaN distances."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import column_side_scores, earth_mover_rows, \
        sparse_side_scores

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": earth_mover_rows, "rounded": _rounded_rows,
               "with nan": _nan_rows}[name]
    rng = np.random.default_rng(7 if repeats is None else repeats)
    n, t, f = 1500, 3, 12
    defaults = [np.zeros((t, f), dtype=np.int64) if from_nothing else rng.choice([0, 0, 1, 2, 7], (t, f))
                for _ in range(2)]
    defaults[0][:, 0], defaults[1][:, 0] = [0, 4, 0], [0, 2, 0]
    # Each side changes two classes, drawn from few combinations (or all apart).
    pool = rng.choice([0, 1, 2, 3], (repeats or n, 2, t, 2))
    drawn = pool[rng.integers(0, len(pool), n)]
    classes = np.sort(np.stack([rng.integers(0, f // 2, n), rng.integers(f // 2, f, n)], axis=1), axis=1)
    if repeats is not None:
        classes = classes[rng.integers(0, min(repeats, n), n)]
    sides = []
    for table, default in enumerate(defaults):
        counts = np.repeat(default[None], n, axis=0)
        for k in range(2):
            counts[np.arange(n), :, classes[:, k]] = drawn[:, table, :, k]
        sides.append(counts)
    entry_side = np.repeat(np.arange(n), 2)
    entry_class = classes.reshape(-1)
    with np.errstate(all="ignore"):
        found, found_empty = sparse_side_scores(
            rows_of, sides[0].sum(axis=(1, 2)), sides[1].sum(axis=(1, 2)), entry_side, entry_class,
            sides[0][entry_side, :, entry_class], sides[1][entry_side, :, entry_class], *defaults, {}, {})
        expected, expected_empty = column_side_scores(rows_of, *sides, *defaults)
    assert found_empty.tolist() == expected_empty.tolist()
    assert [exact(found[k]) for k in np.flatnonzero(~expected_empty)] == \
        [exact(expected[k]) for k in np.flatnonzero(~expected_empty)]


def _named_places(rows, seed, shift):
    """Airports as a user holds them: an id, a name of about a row a class, a city, a state, a latitude with
    missing cells, a runway count and an opening date; the longitude is the target."""
    rng = np.random.default_rng(seed)
    latitude = rng.uniform(25.0, 49.0, rows).round(4)
    latitude[rng.random(rows) < 0.05] = np.nan
    return pd.DataFrame({
        "iata": [f"A{i:04d}" for i in range(rows)],
        "name": [f"Airport {v}" for v in rng.integers(0, int(rows * 0.9), rows)],
        "state": [f"S{v:02d}" for v in rng.integers(0, 12, rows)],
        "latitude": np.where(latitude > 40, latitude + shift, latitude),
        "runways": rng.integers(1, 5, rows),
        "opened": pd.Timestamp("1950-01-01") + pd.to_timedelta(rng.integers(0, 20_000, rows), unit="D"),
        "longitude": rng.uniform(-120.0, -70.0, rows).round(4)})


@pytest.mark.slow
@pytest.mark.parametrize("reader", ["csv", "parquet pyarrow"])
def test_concept_drift_scan_of_a_wide_score_feature_as_a_user_calls_it_finds_what_the_plain_search_finds(
        tmp_path, monkeypatch, reader):
    """The concept-drift root-cause scan called with its defaults on tables read as a user reads them, with a
    score feature of hundreds of classes (thresholds scored from the classes' intervals, id categories from
    their own rows): the segments and issues the search finds with those paths turned off."""
    from vexo_lanthor.core.algorithms import concept_drift_decision_tree as module
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.projects import Project

    frames = []
    for seed, shift in ((0, 0.0), (9, 3.0)):
        frame = _named_places(500, seed, shift)
        if reader == "csv":
            frame.to_csv(tmp_path / f"{seed}.csv", index=False)
            frames.append(pd.read_csv(tmp_path / f"{seed}.csv"))
        else:
            frame.to_parquet(tmp_path / f"{seed}.parquet")
            frames.append(pd.read_parquet(tmp_path / f"{seed}.parquet", dtype_backend="pyarrow"))
    snapshot = Project(f"wide score {reader}").snapshots.create(
        name="airports", dataset=SimpleDatasetBuilder.dataset(frames[0], label="longitude", name="base"),
        comparison_dataset=SimpleDatasetBuilder.dataset(frames[1], label="longitude", name="later"), model=None)

    def found():
        segments, issues, _ = snapshot.scan_concept_drift_metrics_rca()
        return (sorted((r["name"], r["business_rule"], r["number_of_samples"]) for r in segments.to_dict("records")),
                sorted(repr(sorted(r.items(), key=lambda item: item[0])) for r in issues.to_dict("records")))

    answered, placed = [], []
    original = VexoConceptDriftDecisionTree._threshold_scores
    monkeypatch.setattr(VexoConceptDriftDecisionTree, "_threshold_scores",
                        lambda *args: answered.append(original(*args)) or answered[-1])
    scored = VexoConceptDriftDecisionTree.score_candidates
    monkeypatch.setattr(VexoConceptDriftDecisionTree, "score_candidates",
                        lambda *args: placed.append(len(args) > 6 and args[6] is not None) or scored(*args))
    with np.errstate(all="ignore"):
        fast = found()
        monkeypatch.setattr(VexoConceptDriftDecisionTree, "_threshold_scores", lambda *args: None)
        monkeypatch.setattr(module, "_TABLED_CELLS", 1 << 62)
        plain = found()
    # Both paths answered in the first scan (the sweep hands categories their places only there).
    assert any(scores is not None for scores in answered) and any(placed)
    assert fast[0] and fast == plain


@pytest.mark.parametrize("values", [[], [3], [5, 5], [2, -1, 2, 7, -1, 0], list(range(50, 0, -3)) * 3,
                                    [2**62, -(2**62), 0, 2**62]])
def test_sorted_distinct_integers_are_numpys_unique(values):
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import _sorted_distinct

    array = np.array(values, dtype=np.int64)
    found = _sorted_distinct(array)
    assert found.dtype == np.int64 and found.tolist() == np.unique(array).tolist()


@pytest.mark.parametrize("name", ["kl", "js", "emd", "rounded", "with nan"])
@pytest.mark.parametrize("from_nothing", [False, True])
def test_sides_of_one_node_sharing_its_kept_distances_equal_each_alone(name, from_nothing):
    """A node's features one after another, their sides keeping the node's default distances and orders per pair
    of row counts between calls (pairs met again, new pairs among them, and a measure giving NaN for some): each
    call the same bits as the call keeping nothing, and as the sides' whole count tables."""
    from vexo_lanthor.core.algorithms.concept_drift_decision_tree import column_side_scores, earth_mover_rows, \
        sparse_side_scores

    rows_of = {"kl": kl_divergence_rows, "js": jensen_shannon_rows, "emd": earth_mover_rows, "rounded": _rounded_rows,
               "with nan": _nan_rows}[name]
    rng = np.random.default_rng(len(name) + from_nothing)
    t, f = 3, 9
    defaults = [np.zeros((t, f), dtype=np.int64) if from_nothing else rng.choice([0, 0, 1, 2, 7], (t, f))
                for _ in range(2)]
    measured_by_rows, ordered_by_rows = {}, {}
    for call in range(6):
        n = int(rng.integers(1, 60))
        changed = rng.random((n, f)) < 0.25
        sides = []
        for default in defaults:
            counts = np.repeat(default[None], n, axis=0)
            # Few levels, so that pairs of row counts repeat within a call and across calls.
            counts[:, :, :] = np.where(changed[:, None, :], rng.choice([0, 1], (n, t, f)), counts)
            sides.append(counts)
        entry_side, entry_class = np.nonzero(changed)
        args = (sides[0].sum(axis=(1, 2)), sides[1].sum(axis=(1, 2)), entry_side, entry_class,
                sides[0][entry_side, :, entry_class], sides[1][entry_side, :, entry_class], *defaults)
        with np.errstate(all="ignore"):
            kept, kept_empty = sparse_side_scores(rows_of, *args, measured_by_rows, ordered_by_rows)
            alone, alone_empty = sparse_side_scores(rows_of, *args, {}, {})
            expected, expected_empty = column_side_scores(rows_of, *sides, *defaults)
        assert kept_empty.tolist() == alone_empty.tolist() == expected_empty.tolist()
        for k in np.flatnonzero(~expected_empty):
            assert exact(kept[k]) == exact(alone[k]) == exact(expected[k])
