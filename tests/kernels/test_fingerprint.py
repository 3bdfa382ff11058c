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
