"""The neighbour lists' side totals: the native kernel against its numpy form."""

import numpy as np
import pytest

from vexo_lanthor.kernels import neighbours


@pytest.mark.parametrize("width,count", [(0, 3), (5, 1), (40, 12), (80, 30)])
def test_the_native_side_totals_of_neighbour_lists_equal_their_numpy_form(width, count):
    rng = np.random.default_rng(width + count)
    rows = 300
    row_times = np.sort(rng.integers(0, count + 1, rows))
    left_times = rng.integers(0, count + 1, (rows, width))
    right_times = np.where(rng.random((rows, width)) < 0.2, -1, left_times)
    preds, own = rng.integers(0, 2, (rows, width)), rng.integers(0, 2, rows) * 5
    found = neighbours.side_totals(left_times, right_times, preds, own, row_times, count, 5)
    expected = neighbours.side_totals_reference(left_times.astype(np.int32), right_times.astype(np.int32), preds,
                                                own, row_times.astype(np.int32), count, 5)
    assert neighbours.NATIVE_AVAILABLE
    np.testing.assert_array_equal(found[0], expected[0])
    np.testing.assert_array_equal(found[1], expected[1])
