"""The native column statistics against their pandas reference, whole columns and per group."""

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from vexo_lanthor.kernels import fingerprint as kernel
from vexo_lanthor.kernels.fingerprint import column_stats, column_stats_reference

pytestmark = pytest.mark.skipif(not kernel.NATIVE_AVAILABLE, reason="native fingerprint area not built")

EXACT = ("rows", "present", "min", "max", "median", "distinct")
SUMS = ("sum", "mean", "std")
INT64 = np.iinfo(np.int64)

special_floats = st.sampled_from([0.0, -0.0, 1.0, -1.0, 2.5, np.nan, np.inf, -np.inf, 1e300, -1e300, 5e-324])
floats = st.one_of(special_floats, st.floats(allow_nan=True, allow_infinity=True),
                   st.floats(-1e6, 1e6).map(lambda v: float(np.round(v, 1))))
ints = st.one_of(st.sampled_from([0, 1, -1, 7, INT64.min, INT64.max, INT64.max - 1]),
                 st.integers(INT64.min, INT64.max), st.integers(-5, 5))
float_columns = st.lists(floats, max_size=40).map(lambda v: np.array(v, dtype=np.float64))
int_columns = st.lists(ints, max_size=40).map(lambda v: np.array(v, dtype=np.int64))


@st.composite
def tables(draw):
    """A few float64 and int64 columns of one length."""
    # Up to 160 rows: past the radix sort's and the pairwise sum's small-input paths.
    n = draw(st.integers(0, 160))
    kinds = draw(st.lists(st.sampled_from(["float", "int"]), min_size=1, max_size=4))
    columns = []
    for each in kinds:
        values = st.lists(floats if each == "float" else ints, min_size=n, max_size=n)
        columns.append(np.array(draw(values), dtype=np.float64 if each == "float" else np.int64))
    return columns


@st.composite
def grouped_tables(draw):
    """Columns with group codes: -1 marks rows without a group, every group has a row."""
    columns = draw(tables().filter(lambda cols: len(cols[0]) > 0))
    n = len(columns[0])
    raw = np.array(draw(st.lists(st.integers(-1, 5), min_size=n, max_size=n)), dtype=np.int64)
    used = np.unique(raw[raw >= 0])
    codes = np.full(n, -1, dtype=np.int64)
    for code, value in enumerate(used):
        codes[raw == value] = code
    return columns, codes, len(used)


def same_value(a, b):
    return np.array_equal(a, b, equal_nan=a.dtype.kind == "f")


def same_bits(a, b):
    # NaN payloads aside, every bit of a whole float column's sums must agree.
    both_nan = np.isnan(a) & np.isnan(b)
    return np.array_equal(a.view(np.int64)[~both_nan], b.view(np.int64)[~both_nan])


def close(a, b):
    a, b = a.astype(np.float64), b.astype(np.float64)
    return np.allclose(a, b, rtol=1e-12, atol=0.0, equal_nan=True)


def assert_equivalent(native, reference, columns, grouped):
    assert len(native) == len(reference)
    for got, want, column in zip(native, reference, columns):
        assert list(got) == list(want)
        for name in got:
            assert got[name].dtype == want[name].dtype, name
            if name in EXACT:
                assert same_value(got[name], want[name]), (name, got[name], want[name])
            elif column.dtype == np.int64 and name == "sum":
                # Integer sums wrap like numpy's, in every group.
                assert np.array_equal(got[name], want[name]), (name, got[name], want[name])
            elif not grouped and column.dtype == np.float64:
                assert same_bits(got[name], want[name]), (name, got[name], want[name])
            else:
                assert close(got[name], want[name]), (name, got[name], want[name])


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(tables())
@example([np.array([], dtype=np.float64), np.array([], dtype=np.int64)])
@example([np.array([np.nan, np.nan]), np.array([3, 3], dtype=np.int64)])
@example([np.array([-0.0]), np.array([INT64.max], dtype=np.int64)])
@example([np.array([-0.0, 0.0, np.nan, 0.0]), np.array([INT64.max, INT64.max, 1, INT64.min], dtype=np.int64)])
def test_whole_columns_match_pandas(columns):
    assert_equivalent(column_stats(columns), column_stats_reference(columns), columns, grouped=False)


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(grouped_tables())
@example(([np.array([np.nan, 1.0, np.nan, 2.0])], np.array([0, 1, 0, -1]), 2))
@example(([np.array([INT64.max, INT64.max, -5], dtype=np.int64)], np.array([0, 0, 1]), 2))
def test_groups_match_pandas(table):
    columns, codes, n_groups = table
    native = column_stats(columns, codes, n_groups)
    assert_equivalent(native, column_stats_reference(columns, codes, n_groups), columns, grouped=True)


@pytest.mark.parametrize("want_median, want_distinct", [(False, False), (True, False), (False, True)])
def test_skipped_statistics_are_left_out(want_median, want_distinct):
    columns = [np.array([3.0, 1.0, 1.0, np.nan])]
    got = column_stats(columns, want_median=want_median, want_distinct=want_distinct)[0]
    want = column_stats_reference(columns, want_median=want_median, want_distinct=want_distinct)[0]
    assert list(got) == list(want)
    assert ("median" in got) == want_median and ("distinct" in got) == want_distinct


def test_large_columns_split_over_threads_match_pandas():
    rng = np.random.default_rng(7)
    n = 300_000
    floats_ = rng.normal(1e3, 50.0, n)
    floats_[rng.random(n) < 0.05] = np.nan
    columns = [floats_, rng.integers(-10**12, 10**12, n), np.round(floats_), rng.integers(0, 20, n)]
    assert_equivalent(column_stats(columns), column_stats_reference(columns), columns, grouped=False)
    codes = rng.integers(-1, 9, n)
    assert_equivalent(column_stats(columns, codes, 9), column_stats_reference(columns, codes, 9), columns,
                      grouped=True)


@pytest.mark.parametrize("call, message", [
    (lambda: column_stats([np.array([1.0, 2.0]), np.array([1.0])]), "same length"),
    (lambda: column_stats([np.array([1.0, 2.0])], np.array([0]), 1), "one group code per row"),
    (lambda: column_stats([np.array([1.0, 2.0])], np.array([0, 0]), 2), "at least one row"),
])
def test_bad_input_is_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_other_dtypes_are_refused():
    with pytest.raises(TypeError, match="float64 or int64"):
        column_stats([np.array([1, 2], dtype=np.int32)])


# ---------------------------------------------------------------------------
# Order-free moments
# ---------------------------------------------------------------------------

from fractions import Fraction  # noqa: E402

from vexo_lanthor.kernels.fingerprint import exact_moments, exact_moments_reference  # noqa: E402

UINT64 = np.iinfo(np.uint64)
moment_floats = st.one_of(
    special_floats, st.floats(allow_nan=True, allow_infinity=True), st.floats(-1.0, 1.0),
    # Near the double range, and near the smallest doubles: halfway overflow and vanishing squares.
    st.sampled_from([1.7e308, -1.7e308, 1e308, 2.0 ** -1074, -(2.0 ** -1074), 3e-310, 2.0 ** -1022]))
unsigned = st.one_of(st.sampled_from([0, 1, UINT64.max, 2**63]), st.integers(0, int(UINT64.max)))


@st.composite
def moment_tables(draw):
    """Float64, int64 and uint64 columns of one length, each maybe with a missing mask, and group codes
    (-1 for rows in no group; groups may be empty)."""
    n = draw(st.integers(0, 60))
    columns, masks = [], []
    for kind in draw(st.lists(st.sampled_from(["float", "int", "uint"]), min_size=1, max_size=3)):
        values = {"float": moment_floats, "int": ints, "uint": unsigned}[kind]
        dtype = {"float": np.float64, "int": np.int64, "uint": np.uint64}[kind]
        columns.append(np.array(draw(st.lists(values, min_size=n, max_size=n)), dtype=dtype))
        masks.append(draw(st.none() | st.lists(st.booleans(), min_size=n, max_size=n).map(np.array)))
    n_groups = draw(st.integers(1, 4))
    codes = np.array(draw(st.lists(st.integers(-1, n_groups - 1), min_size=n, max_size=n)), dtype=np.int64)
    return columns, masks, codes, n_groups


def moment_bits(stats):
    return [{name: values.tobytes() for name, values in each.items()} for each in stats]


@settings(max_examples=300, deadline=None)
@given(moment_tables(), st.randoms(use_true_random=False))
@example(([np.array([1e308, 1e308, -1e308])], [None], np.zeros(3, dtype=np.int64), 1), None)
@example(([np.array([2.0 ** -1074, 2.0 ** -1074, 2.0 ** -1074])], [None], np.zeros(3, dtype=np.int64), 1), None)
@example(([np.array([INT64.max, INT64.max, INT64.min], dtype=np.int64)], [None], np.zeros(3, dtype=np.int64), 1),
         None)
def test_exact_moments_equal_the_reference_in_any_row_order(table, random):
    columns, masks, codes, n_groups = table
    native = exact_moments(columns, masks, codes, n_groups)
    assert moment_bits(native) == moment_bits(exact_moments_reference(columns, masks, codes, n_groups))
    whole = exact_moments(columns, masks)
    assert moment_bits(whole) == moment_bits(exact_moments_reference(columns, masks))
    if random is not None and len(codes):
        order = list(range(len(codes)))
        random.shuffle(order)
        shuffled = exact_moments([c[order] for c in columns], [None if m is None else m[order] for m in masks],
                                 codes[order], n_groups)
        assert moment_bits(shuffled) == moment_bits(native)


@pytest.mark.parametrize("values", [
    [0.1] * 10, [1e16, 1.0, -1e16], [1e308, 1e308, -1e308], [1.7e308, 1.7e308], [2.0 ** -1074] * 3,
    [-(2.0 ** -1074), 2.0 ** -1075 * 3], [0.3, -0.1, -0.2], [-0.0, -0.0],
])
def test_exact_sums_and_means_are_the_true_ones_rounded_once(values):
    exact = sum(Fraction(v) for v in values)
    stats = exact_moments([np.array(values)])[0]
    assert stats["present"][0] == len(values)
    expected_sum = float(exact) if abs(exact) <= Fraction(np.finfo(np.float64).max) else np.inf * np.sign(exact)
    assert stats["sum"][0] == expected_sum
    assert stats["mean"][0] == float(exact / len(values))


@pytest.mark.parametrize("values, expected", [
    (np.array([1e16, 1e16 + 2]), 2**0.5),                                  # the mean 1e16 + 1 is no double
    (np.int64(2**62) + np.array([1, 2, 2, 3], dtype=np.int64), (2 / 3) ** 0.5),  # no double tells them apart
    (np.uint64(2**63) + np.array([1, 2, 2, 3], dtype=np.uint64), (2 / 3) ** 0.5),
    (np.array([INT64.min, INT64.max], dtype=np.int64), float(Fraction(2**64 - 1) / Fraction(2) ** 0.5)),
])
def test_the_standard_deviation_is_that_of_the_exact_deviations(values, expected):
    std = exact_moments([values])[0]["std"][0]
    assert std == pytest.approx(expected, rel=1e-15)
    assert moment_bits(exact_moments([values])) == moment_bits(exact_moments_reference([values]))


def test_exact_moments_of_a_standardised_column_are_the_same_for_every_shuffle():
    rng = np.random.default_rng(3)
    column = rng.normal(size=200_000)
    column = (column - column.mean()) / column.std()
    first = exact_moments([column])[0]
    for seed in range(3):
        assert moment_bits([exact_moments([np.random.default_rng(seed).permutation(column)])[0]]) == \
            moment_bits([first])
    reference = exact_moments_reference([column[:5000]])[0]
    assert moment_bits([exact_moments([column[:5000]])[0]]) == moment_bits([reference])


@pytest.mark.parametrize("call, message", [
    (lambda: exact_moments([np.array([1.0, 2.0]), np.array([1.0])]), "same length"),
    (lambda: exact_moments([np.array([1.0, 2.0])], [np.array([True])]), "one entry per row"),
    (lambda: exact_moments([np.array([1.0, 2.0])], [None, None]), "one entry per column"),
    (lambda: exact_moments([np.array([1.0, 2.0])], None, np.array([0]), 1), "one group code per row"),
])
def test_bad_moment_input_is_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_moments_refuse_other_dtypes():
    with pytest.raises(TypeError, match="float64, int64 or uint64"):
        exact_moments([np.array([1, 2], dtype=np.int32)])
