"""The native safe Pearson kernel gives the numpy reference's answers."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vexo_lanthor import _native
from vexo_lanthor.kernels.correlation import safe_pearson, safe_pearson_reference

# numpy warns on the degenerate inputs these tests feed it on purpose.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


def assert_same(native, reference):
    assert type(native) is type(reference)
    if isinstance(reference, float) and not isinstance(reference, np.floating):
        assert native == reference == 0.0
    else:
        assert math.isclose(native, reference, rel_tol=1e-12, abs_tol=1e-12)


floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
# Few distinct values make ties, constant vectors and repeated NaN likely.
small_pool = st.sampled_from([0.0, -0.0, 1.0, -2.5, np.nan, np.inf, 3.0, 1e-300])


@pytest.mark.slow
@settings(max_examples=400, deadline=None)
@given(st.integers(0, 40).flatmap(lambda n: st.tuples(
    hnp.arrays(np.float64, n, elements=st.one_of(floats, small_pool)),
    hnp.arrays(np.float64, n, elements=st.one_of(floats, small_pool)))))
def test_native_matches_reference_on_random_vectors(pair):
    x, y = pair
    assert_same(safe_pearson(x, y), safe_pearson_reference(x, y))


@pytest.mark.parametrize("n", [2, 28, 1000])
def test_values_near_the_top_of_the_float_range_follow_numpy(n):
    # Whether the sums overflow here depends on their order; the answers must still agree.
    x, y = np.zeros(n), np.zeros(n)
    x[1], y[0] = 9.0014662e131, 3.09896607e177
    assert_same(safe_pearson(x, y), safe_pearson_reference(x, y))
    assert_same(safe_pearson(y, x * 1e40), safe_pearson_reference(y, x * 1e40))


@settings(max_examples=100, deadline=None)
@given(st.integers(2, 200), st.floats(-1e12, 1e12), st.floats(1e-3, 1e6), st.integers(0, 2**32 - 1))
def test_offset_and_large_magnitude_inputs(n, offset, scale, seed):
    rng = np.random.default_rng(seed)
    x = offset + scale * rng.normal(size=n)
    y = -3.0 * x + scale * rng.normal(size=n)
    assert_same(safe_pearson(x, y), safe_pearson_reference(x, y))


@pytest.mark.parametrize("x, y, expected", [
    ([1, 2, 3], [3, 2, 1], -1.0),
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 1.0),
    ([], [], 0.0),
    ([5, 5, 5], [1, 2], 0.0),            # constant x: y is never looked at
    ([1, 2, 3], [7, 7, 7], 0.0),
    ([np.nan, np.nan], [1, 2], 0.0),      # all NaNs are one value
    ([0.0, -0.0, 0.0], [1, 2, 3], 0.0),   # -0.0 equals 0.0
    ([1.0, np.nan, 3.0], [1, 2, 3], 0.0),  # NaN coefficient
    ([1.0, np.inf, 3.0], [1, 2, 3], 0.0),
    ([True, False, True], [1, 0, 1], 1.0),
])
def test_examples(x, y, expected):
    result = safe_pearson(np.asarray(x), np.asarray(y))
    assert math.isclose(result, expected, abs_tol=1e-15)
    assert_same(result, safe_pearson_reference(np.asarray(x), np.asarray(y)))


def test_length_error_only_after_both_vectors_pass():
    with pytest.raises(ValueError):
        safe_pearson([1, 2, 3], [1, 2])
    assert safe_pearson([1, 2, 3], [4, 4]) == 0.0


@pytest.mark.parametrize("x, y", [
    (pd.Series([1, 2, None, 4], dtype="Int64"), [1.0, 2.0, 3.0, 4.0]),   # nullable: numpy path
    (np.array([1, 2, 3], dtype=object), [3, 2, 1]),
    (np.array([2**60, 2**60 + 1, 5]), [1, 2, 3]),                        # beyond exact float range
    (pd.Series([1.0, 2.0, 4.0]), pd.Series([2.0, 1.0, 0.0])),
    (np.arange(10, dtype=np.float32)[::2], np.arange(5, dtype=np.int16)),
])
def test_other_input_kinds_agree_with_reference(x, y):
    def outcome(fn):
        try:
            return fn(x, y)
        except Exception as error:  # numpy's own error is part of the contract
            return type(error)

    native, reference = outcome(safe_pearson), outcome(safe_pearson_reference)
    if isinstance(reference, type):
        assert native is reference
    else:
        assert_same(native, reference)


def test_threaded_blocks_are_deterministic():
    rng = np.random.default_rng(7)
    x = rng.normal(5e8, 1.0, 600_000)
    y = x * 0.25 + rng.normal(size=x.size)
    first = _native.correlation.pearson(x, y)
    assert all(_native.correlation.pearson(x, y) == first for _ in range(3))
    assert math.isclose(first, np.corrcoef(x, y)[0, 1], rel_tol=1e-12)
