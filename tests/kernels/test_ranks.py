"""Integers ranked by the radix kernel are ranked as ``np.unique`` ranks them: the same rank per value and the
same first position per distinct value, for every width, sign and spread."""

import itertools

import numpy as np
import pytest

from vexo_lanthor.kernels.ranks import integer_ranks, integer_ranks_reference


def _form(form: str, dtype: str, n: int, rng) -> np.ndarray:
    info = np.iinfo(dtype)
    if form == "full range":
        return rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
    if form == "the extremes and ties":
        return rng.choice(np.array([info.min, info.max, 0, 1, info.max - 1], dtype=dtype), n)
    if form == "narrow spread far out":
        return (np.array(info.max - 10**6, dtype=dtype) - rng.integers(0, 1000, n).astype(dtype)).astype(dtype)
    if form == "sorted":
        return np.sort(rng.integers(0, 10**12, n).astype(dtype))
    if form == "reversed":
        return np.sort(rng.integers(0, 10**12, n).astype(dtype))[::-1]
    if form == "one value":
        return np.full(n, 7, dtype=dtype)
    raise ValueError(form)


FORMS = ["full range", "the extremes and ties", "narrow spread far out", "sorted", "reversed", "one value"]


@pytest.mark.parametrize(("form", "dtype", "n", "order"),
                         list(itertools.product(FORMS, ["int64", "uint64"], [1, 63, 5000], ["=", "S"])))
def test_the_ranks_and_first_positions_are_numpys(form, dtype, n, order):
    # ``order`` "S": the same numbers held in the other byte order (as a big-endian file reads).
    numbers = _form(form, dtype, n, np.random.default_rng(n))
    numbers = numbers.astype(numbers.dtype.newbyteorder(order))
    ranks, first = integer_ranks(numbers)
    want_ranks, want_first = integer_ranks_reference(numbers)
    np.testing.assert_array_equal(ranks, want_ranks)
    np.testing.assert_array_equal(first, want_first)
    np.testing.assert_array_equal(numbers[first], np.unique(numbers))


def test_an_empty_array_and_a_strided_one():
    ranks, first = integer_ranks(np.zeros(0, dtype=np.int64))
    assert len(ranks) == 0 and len(first) == 0
    numbers = np.random.default_rng(1).integers(-2**63, 2**63 - 1, 400, dtype=np.int64)[::3]
    for got, want in zip(integer_ranks(numbers), integer_ranks_reference(numbers)):
        np.testing.assert_array_equal(got, want)
