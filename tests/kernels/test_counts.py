"""count_codes, sorted_below, distinct_rows and the sparse sides' kernels equal their numpy references; outcome_codes
follows numpy equality."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vexo_lanthor.kernels import counts
from vexo_lanthor.kernels.counts import count_codes, count_codes_reference, outcome_codes, pattern_total

needs_native = pytest.mark.skipif(not counts.NATIVE_AVAILABLE,
                                  reason="the extension was built before the counts area existed")


@st.composite
def code_cases(draw):
    n_bins = draw(st.integers(0, 6))
    n_codes = draw(st.integers(0, 6))
    dtype = draw(st.sampled_from([np.int32, np.int64, np.int8, np.uint16]))
    low = 0 if np.dtype(dtype).kind == "u" else -2
    n = draw(st.integers(0, 60))
    element = st.integers(low, 8)
    bins = draw(hnp.arrays(dtype, n, elements=element))
    codes = draw(hnp.arrays(dtype, n, elements=element))
    return bins, codes, n_bins, n_codes


@settings(max_examples=400, deadline=None)
@given(code_cases())
def test_count_codes_equals_the_reference(case):
    result = count_codes(*case)
    assert result.dtype == np.int64 and result.shape == (case[2], case[3])
    np.testing.assert_array_equal(result, count_codes_reference(*case))


@needs_native
@pytest.mark.parametrize("n", [0, 1, (1 << 18) + 7, 3_000_001])
def test_large_inputs_split_across_threads_count_exactly(n):
    rng = np.random.default_rng(n)
    bins = rng.integers(-1, 40, n)
    codes = rng.integers(-1, 16, n).astype(np.int32)
    expected = count_codes_reference(bins, codes, 37, 15)
    np.testing.assert_array_equal(count_codes(bins, codes, 37, 15), expected)
    assert expected.sum() <= n


def test_count_codes_refuses_what_it_cannot_count():
    with pytest.raises(ValueError, match="same length"):
        count_codes(np.array([0, 1]), np.array([0]), 2, 2)
    with pytest.raises(TypeError, match="integers"):
        count_codes(np.array([0.5]), np.array([0]), 2, 2)
    with pytest.raises(ValueError, match="one-dimensional"):
        count_codes(np.zeros((2, 2), int), np.zeros((2, 2), int), 2, 2)


def test_uint64_codes_beyond_the_int64_range_count_nowhere():
    big = np.array([2**64 - 1, 2**63, 1, 0], dtype=np.uint64)
    codes = np.array([0, 1, 1, 0], dtype=np.uint64)
    np.testing.assert_array_equal(count_codes(big, codes, 2, 2), [[1, 0], [0, 1]])
    np.testing.assert_array_equal(count_codes(codes, big, 2, 2), count_codes_reference(codes, big, 2, 2))


@needs_native
@pytest.mark.parametrize("out", [
    np.zeros((2, 2), dtype=np.int32),
    np.zeros((2, 2), dtype=np.int64, order="F"),
    np.zeros((2, 3), dtype=np.int64)[:, :2],
])
def test_the_kernel_refuses_an_out_table_it_could_only_fill_a_copy_of(out):
    # A converted copy would take the counts and be thrown away, leaving out as it was.
    from vexo_lanthor import _native

    codes = np.array([0, 1, 1], dtype=np.int64)
    with pytest.raises(TypeError):
        _native.counts.count_codes(codes, codes, 2, 2, out)


@pytest.mark.parametrize("pred, label, positive, negative, expected", [
    ([1, 0, 1, 0], [1, 1, 0, 0], 1, 0, [1 | 2 | 8, 2, 4 | 8, 1 | 4]),
    ([np.nan, 1.0], [np.nan, np.nan], 1, np.nan, [0, 8]),
    (["yes", "no"], np.array(["yes", 1], dtype=object), "yes", "no", [1 | 2 | 8, 0]),
    ([], [], 1, 0, []),
])
def test_outcome_codes(pred, label, positive, negative, expected):
    codes = outcome_codes(np.array(pred), np.asarray(label), positive, negative)
    np.testing.assert_array_equal(codes, expected)


def test_outcome_codes_needs_matching_vectors_and_pattern_totals_add_up():
    with pytest.raises(ValueError):
        outcome_codes(np.ones(3), np.ones((3, 1)), 1, 0)
    totals = np.arange(16)
    assert pattern_total(totals, 0) == totals.sum()
    assert pattern_total(totals, 1 | 2) == 3 + 7 + 11 + 15


# -- rows merged in order and counted at or below each merged value ---------------------------------------------

_BELOW_VALUES = {
    "levels": lambda rng, shape: rng.integers(0, 3, shape).astype(float),
    "uniform": lambda rng, shape: rng.random(shape),
    "signed zeros": lambda rng, shape: rng.choice([0.0, -0.0], shape),
    "shares": lambda rng, shape: rng.choice([0.0, -0.0, 0.25, 1 / 3, 2 / 3, 1.0], shape),
    "extremes": lambda rng, shape: rng.choice([0.0, -0.0, 0.5, np.inf, -np.inf, np.nan, -np.nan, 5e-324], shape),
}


@needs_native
@pytest.mark.parametrize("kind", list(_BELOW_VALUES))
@pytest.mark.parametrize("width", [1, 2, 10, 16, 17, 70])
@pytest.mark.parametrize("lead", [(), (7,), (3, 5)])
def test_rows_merged_and_counted_below_equal_the_reference_bit_for_bit(kind, width, lead):
    """Rows of ties, both zero signs, infinities, NaN of both signs and subnormals, short rows counted by comparing
    every value and long ones sorted, any leading shape: the merged values bit for bit (equal values in the order
    met, NaN last) and the same counts as comparing every value with every merged one."""
    rng = np.random.default_rng(width * 31 + len(lead))
    p, q = (_BELOW_VALUES[kind](rng, lead + (width,)) for _ in range(2))
    found, expected = counts.sorted_below(p, q), counts.sorted_below_reference(p, q)
    for got, want in zip(found, expected):
        assert got.shape == want.shape and got.dtype == want.dtype
        assert np.array_equal(got.view(np.int64), want.view(np.int64))


@needs_native
@pytest.mark.parametrize("kind", list(_BELOW_VALUES))
@pytest.mark.parametrize("width", [1, 2, 10, 16, 17, 70])
@pytest.mark.parametrize("lead", [(), (7,), (3, 5), (300,)])
def test_earth_mover_terms_equal_the_reference_bit_for_bit(kind, width, lead):
    """The weights and gaps of the earth mover's distance of rows of ties, both zero signs, infinities (gaps of
    NaN), NaN of both signs and subnormals, short and long, any leading shape and more rows than a block: bit for
    bit as numpy's operations on the merged values and counts give them."""
    rng = np.random.default_rng(width * 17 + len(lead))
    p, q = (_BELOW_VALUES[kind](rng, lead + (width,)) for _ in range(2))
    with np.errstate(invalid="ignore"):
        found, expected = counts.earth_mover_terms(p, q), counts.earth_mover_terms_reference(p, q)
    for got, want in zip(found, expected):
        assert got.shape == want.shape == lead + (2 * width - 1,) and got.dtype == want.dtype
        assert np.array_equal(got.view(np.int64), want.view(np.int64))


def test_sorted_below_refuses_rows_it_cannot_merge():
    with pytest.raises(ValueError, match="one shape"):
        counts.sorted_below(np.zeros((2, 3)), np.zeros((2, 4)))
    with pytest.raises(ValueError, match="holding values"):
        counts.sorted_below(np.zeros((2, 0)), np.zeros((2, 0)))
    merged, p_below, q_below = counts.sorted_below(np.zeros((0, 3)), np.zeros((0, 3)))
    assert merged.shape == (0, 6) and p_below.shape == q_below.shape == (0, 5)
    with pytest.raises(ValueError, match="one shape"):
        counts.earth_mover_terms(np.zeros((2, 3)), np.zeros((2, 4)))
    weights, gaps = counts.earth_mover_terms(np.zeros((0, 3)), np.zeros((0, 3)))
    assert weights.shape == gaps.shape == (0, 5)


# -- groups of equal rows ------------------------------------------------------------------------------------------

_ROW_VALUES = {
    "levels": lambda rng, shape: rng.integers(0, 3, shape).astype(float),
    "counts": lambda rng, shape: rng.choice([0, 1, 2, 2**40, -1], shape).astype(np.int64),
    "narrow counts": lambda rng, shape: rng.integers(0, 3, shape).astype(np.int16),
    "flags": lambda rng, shape: rng.random(shape) < 0.5,
    "signed zeros": lambda rng, shape: rng.choice([0.0, -0.0], shape),
    "extremes": lambda rng, shape: rng.choice([0.0, -0.0, 1 / 3, np.inf, -np.inf, np.nan, -np.nan, 5e-324], shape),
    "words": lambda rng, shape: rng.choice(np.array([0, 1, 2**63, 2**64 - 1], dtype=np.uint64), shape),
}


@pytest.mark.parametrize("kind", list(_ROW_VALUES))
@pytest.mark.parametrize("width", [0, 1, 2, 20])
@pytest.mark.parametrize("rows", [0, 1, 5, 300, 3000])
def test_rows_grouped_equal_the_reference(kind, width, rows):
    """Rows of ties (few levels, so most repeat), both zero signs and NaN of two signs (apart by their bits),
    integers narrower than a word, flags, rows of no values (all one group), none or thousands of rows: the
    groups and first rows of numpy's unique, numbered as their first rows appear."""
    rng = np.random.default_rng(width * 13 + rows)
    values = _ROW_VALUES[kind](rng, (rows, width))
    found, expected = counts.distinct_rows(values), counts.distinct_rows_reference(values)
    for got, want in zip(found, expected):
        assert got.dtype == want.dtype == np.intp
        assert got.tolist() == want.tolist()
    first, group = found
    words = np.ascontiguousarray(values if values.dtype.itemsize == 8 else values.astype(np.int64)).view(np.uint64)
    assert (words == words[first[group]]).all()
    assert len(first) == len({row.tobytes() for row in words})


def test_distinct_rows_refuses_what_it_cannot_compare():
    with pytest.raises(ValueError, match="two-dimensional"):
        counts.distinct_rows(np.zeros(3))
    with pytest.raises(TypeError, match="numbers"):
        counts.distinct_rows(np.array([["a"], ["b"]], dtype=object))


# -- the sparse sides of the concept drift tree ------------------------------------------------------------------

def _bits_of(values):
    return np.ascontiguousarray(values, dtype=np.float64).view(np.int64).tolist()


_ENTRY_COUNTS = {
    "few": lambda rng, shape: rng.choice([0, 0, 0, 1, 2], shape),
    "one target": lambda rng, shape: np.where(np.arange(shape[1]) == rng.integers(0, shape[1], shape[:1])[:, None],
                                              rng.integers(0, 4, shape), 0),
    "empty": lambda rng, shape: np.zeros(shape, dtype=np.int64),
    "large": lambda rng, shape: rng.choice([0, 1, 3, 2**40 + 1, 2**45 - 3], shape),
}


@pytest.mark.parametrize("kind", list(_ENTRY_COUNTS))
@pytest.mark.parametrize("targets", [1, 2, 10, 33])
@pytest.mark.parametrize("entries", [0, 1, 40, 2000])
def test_entry_columns_equal_the_reference_bit_for_bit(kind, targets, entries):
    """Entries held in neither, one or both tables, of one target class in each (one-hot) or not, counts far
    beyond a side's usual rows (so every division rounds), one target class or many: the same kinds, targets and
    distributions to the bit as numpy's operations."""
    rng = np.random.default_rng(targets * 7 + entries)
    base, comparison = (_ENTRY_COUNTS[kind](rng, (entries, targets)).astype(np.int64) for _ in range(2))
    if entries and kind != "empty":
        comparison[: entries // 3] = base[: entries // 3]      # some entries one-hot in both tables alike
    n_sides = max(entries // 4, 1)
    side = np.sort(rng.integers(0, n_sides, entries))
    rows = [np.bincount(side, weights=counts.sum(axis=1), minlength=n_sides).astype(np.int64)
            + rng.integers(0, 5, n_sides) for counts in (base, comparison)]
    found = counts.entry_columns(base, comparison, side, *rows)
    expected = counts.entry_columns_reference(base, comparison, side, *rows)
    assert found[0].dtype == np.int8 and found[0].tolist() == expected[0].tolist()
    for got, want in zip(found[1:4], expected[1:4]):
        assert got.dtype == np.intp and got.tolist() == want.tolist()
    for got, want in zip(found[4:], expected[4:]):
        assert got.shape == want.shape == (len(expected[3]), targets) and _bits_of(got) == _bits_of(want)


_DISTANCES = {
    "spread": lambda rng, n: rng.random(n),
    "ties": lambda rng, n: rng.choice([0.0, -0.0, 0.5, 1.0], n),
    "extremes": lambda rng, n: rng.choice([0.0, -0.0, 5e-324, np.inf, 1.0], n),
}


def _sparse_case(rng, n_sides, n_classes, n_rows, values, share, positions="known"):
    """Sides of the concept drift tree's sparse form: rows of default distances (NaN off the positions, never
    read), the positions (the known classes and the first, or none), entries of a share of each side's classes,
    and their distances (NaN where unknown)."""
    kept = np.flatnonzero(rng.random(n_classes) < 0.7)
    at = np.union1d(kept, [0]) if positions == "known" else np.zeros(0, dtype=np.int64)
    pair_values = np.full((n_rows, n_classes), np.nan)
    pair_values[:, at] = _DISTANCES[values](rng, (n_rows, len(at)))
    held = rng.random((n_sides, n_classes)) < share
    entry_side, entry_class = np.nonzero(held)
    entry_value = _DISTANCES[values](rng, len(entry_side))
    entry_known = rng.random(len(entry_side)) < 0.8
    entry_value[~entry_known & (rng.random(len(entry_side)) < 0.5)] = np.nan
    return (pair_values, rng.permutation(at), rng.integers(0, n_rows, n_sides), entry_side, entry_class, entry_value,
            entry_known)


@pytest.mark.parametrize("values", list(_DISTANCES))
@pytest.mark.parametrize("n_sides, n_classes", [(0, 3), (1, 1), (5, 2), (300, 7), (60, 200)])
@pytest.mark.parametrize("share", [0.0, 0.2, 1.0])
@pytest.mark.parametrize("positions", ["known", "none"])
def test_sparse_largest_equals_the_reference_bit_for_bit(values, n_sides, n_classes, share, positions):
    """Sides holding none, some or all of their classes apart (then no default class is left), one class or
    hundreds, ties of distances, both zero signs, infinities, NaN where a distance is unknown, positions given
    in any order or none: each side's score to the bit as numpy's search gives it."""
    rng = np.random.default_rng(n_sides * 3 + n_classes + int(share * 10))
    case = _sparse_case(rng, n_sides, n_classes, 3, values, share, positions)
    expected = counts.sparse_largest_reference(*case)
    assert expected.shape == (n_sides,)
    # Rows ordered ahead to no depth, to a little (sides holding more apart order their rows further) or fully.
    for depth in sorted({0, min(1, len(case[1])), min(3, len(case[1])), len(case[1])}):
        top = counts.top_positions(np.nan_to_num(case[0]), case[1], depth)
        found = counts.sparse_largest(case[0], case[1], top, *case[2:])
        assert _bits_of(found) == _bits_of(expected)


@pytest.mark.parametrize("values", list(_DISTANCES))
@pytest.mark.parametrize("n_classes", [1, 2, 7, 200])
@pytest.mark.parametrize("depth", [0, 1, 3, None])
def test_top_positions_equal_the_reference(values, n_classes, depth):
    """Each row's first classes by distance from the largest, ties (both zero signs equal) the later class first,
    positions in any order, to any depth up to all of them."""
    rng = np.random.default_rng(n_classes + (depth or 99))
    rows = _DISTANCES[values](rng, (5, n_classes)).reshape(5, n_classes)
    positions = rng.permutation(np.flatnonzero(rng.random(n_classes) < 0.8))
    depth = len(positions) if depth is None else min(depth, len(positions))
    found, expected = counts.top_positions(rows, positions, depth), counts.top_positions_reference(rows, positions,
                                                                                                   depth)
    assert found.dtype == expected.dtype == np.int64 and found.tolist() == expected.tolist()


def test_sparse_kernels_refuse_entries_out_of_place():
    rng = np.random.default_rng(0)
    case = list(_sparse_case(rng, 5, 4, 2, "spread", 0.5))
    case[3], case[4] = np.array([1, 0]), np.array([0, 0])
    case[5], case[6] = np.zeros(2), np.ones(2, dtype=bool)
    top = np.zeros((2, 0), dtype=np.int64)
    # The native kernels check what they read; the references read it as numpy does.
    if counts._sparse_largest is not None and counts._entry_columns is not None \
            and counts._category_entries is not None:
        with pytest.raises(ValueError, match="ordered by side"):
            counts.sparse_largest(case[0], case[1], top, *case[2:])
        with pytest.raises(ValueError, match="depth"):
            counts.sparse_largest(case[0], case[1], np.zeros((2, 9), dtype=np.int64), *case[2:])
        with pytest.raises(ValueError, match="distinct"):
            counts.top_positions(np.zeros((2, 3)), [0, 0], 1)
        with pytest.raises(ValueError, match="name a side"):
            counts.entry_columns(np.zeros((1, 2), dtype=np.int64), np.zeros((1, 2), dtype=np.int64), [3], [1], [1])
        with pytest.raises(ValueError, match="name a side"):
            counts.category_entries([2], [0], [], [], 2, np.ones((1, 1)), np.ones((1, 1)))
        with pytest.raises(ValueError, match="node's classes"):
            counts.category_entries([0], [1], [], [], 2, np.ones((1, 1)), np.ones((1, 1)))
    with pytest.raises(ValueError, match="one shape"):
        counts.entry_columns(np.zeros((1, 2), dtype=np.int64), np.zeros((1, 3), dtype=np.int64), [0], [1], [1])


@pytest.mark.parametrize("n_sides", [0, 1, 7, 400])
@pytest.mark.parametrize("n_targets, n_features", [(1, 1), (3, 2), (10, 57), (2, 3000)])
@pytest.mark.parametrize("placed", [0.0, 0.3, 1.0])
def test_category_entries_equal_the_reference(n_sides, n_targets, n_features, placed):
    """A node's rows on no side, some or all on one, sides holding rows in one table alone or none, one feature
    class or thousands: the same entries, in order, and counts as numpy's grouping of the rows."""
    rng = np.random.default_rng(n_sides + n_targets * 5 + n_features + int(placed * 10))
    tables = []
    for rows in (rng.integers(0, 300), rng.integers(0, 300)):
        side = np.where(rng.random(rows) < placed, rng.integers(0, max(n_sides, 1), rows), -1)
        side = side if n_sides else np.full(rows, -1)
        tables.append((side, rng.integers(0, n_targets * n_features, rows)))
    nodes = [np.bincount(codes, minlength=n_targets * n_features).reshape(n_targets, n_features) + extra
             for (_, codes), extra in zip(tables, rng.integers(0, 3, (2, n_targets, n_features)))]
    args = (*tables[0], *tables[1], n_sides, *nodes)
    found, expected = counts.category_entries(*args), counts.category_entries_reference(*args)
    for got, want in zip(found, expected):
        assert got.dtype == want.dtype == np.int64 and got.tolist() == want.tolist()
    assert (found[2] + found[4] == nodes[0][:, found[1]].T).all()
