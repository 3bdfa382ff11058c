"""Per-segment measure values equal the measures called per row set (ties; constant, empty, one-row and overlapping sets)."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from vexo_lanthor.core.measures import measures
from vexo_lanthor.kernels import segment_stats

pytestmark = [pytest.mark.skipif(not segment_stats.NATIVE_AVAILABLE,
                                 reason="the extension was built before the issue sweep existed"),
              pytest.mark.filterwarnings("ignore::RuntimeWarning")]

tied = st.sampled_from([0.0, 1.0, 2.5, -3.0, 0.1])


@st.composite
def grids(draw):
    n = draw(st.integers(0, 24))
    continuous = draw(hnp.arrays(np.float64, n, elements=st.one_of(tied, st.floats(-50, 50).filter(
        lambda v: v == 0 or abs(v) > 1e-100))))
    category = draw(hnp.arrays(np.int64, n, elements=st.integers(0, 3)))
    text = np.array(["a", "b", "c"], dtype=object)[draw(hnp.arrays(np.int64, n, elements=st.integers(0, 2)))]
    binary = draw(hnp.arrays(np.int64, n, elements=st.integers(0, 1)))
    masks = draw(st.lists(hnp.arrays(np.bool_, n), min_size=0, max_size=5))
    return continuous, category, text, binary, masks


# (measure, column kind, paired kind, feature first): the steps' pairings.
PAIRINGS = [
    (measures.pearsons, "continuous", "continuous", False),
    (measures.pointbiserial, "continuous", "binary", False),
    (np.corrcoef, "continuous", "binary", True),
    (measures.cramersv, "text", "category", True),
    (measures.rankbiserial, "category", "continuous", True),
    (measures.rankbiserial, "continuous", "text", False),
]


@settings(max_examples=200, deadline=None)
@given(grids(), st.integers(0, len(PAIRINGS) - 1))
def test_kernel_grid_equals_the_measures(case, which):
    continuous, category, text, binary, masks = case
    kinds = {"continuous": continuous, "category": category, "text": text, "binary": binary}
    measure, column_kind, paired_kind, first = PAIRINGS[which]
    columns, paired = [kinds[column_kind]], kinds[paired_kind]
    args = (columns, paired, masks, [measure], [first])
    grid = segment_stats.segment_measure_grid(*args)
    ref = segment_stats.segment_measure_grid_reference(*args)
    assert grid is not None and grid.shape == ref.shape
    assert np.array_equal(np.isnan(grid), np.isnan(ref))
    np.testing.assert_allclose(grid, ref, rtol=0, atol=1e-12)
    if measure is measures.rankbiserial:
        assert np.array_equal(grid, ref, equal_nan=True)


def test_other_measures_and_missing_values_are_left_to_the_reference():
    x = np.array([1.0, 2.0, 3.0, 4.0])
    masks = [np.ones(4, dtype=bool)]
    assert segment_stats.segment_measure_grid([x], x, masks, [measures.spearmans], [True]) is None
    assert segment_stats.segment_measure_grid([x], np.array([1.0, np.nan, 2.0, 3.0]), masks, [measures.pearsons],
                                              [True]) is None
    assert segment_stats.segment_measure_grid([np.array(["a", None, "b", "a"], dtype=object)], x, masks,
                                              [measures.rankbiserial], [True]) is None


def test_leakage_example_value():
    rng = np.random.default_rng(3)
    target = rng.integers(0, 2, 1000)
    grid = segment_stats.segment_measure_grid([target.astype(float)], target, [np.ones(1000, dtype=bool)],
                                              [np.corrcoef], [True])
    assert grid[0, 0] == pytest.approx(1.0)


def test_many_row_sets_and_mixed_measures_in_one_grid():
    rng = np.random.default_rng(11)
    n = 300
    protected = rng.integers(0, 3, n)
    columns = [np.round(rng.normal(size=n), 1), rng.integers(0, 4, n), np.round(rng.normal(size=n), 2),
               np.array(["u", "v"], dtype=object)[rng.integers(0, 2, n)]]
    chosen = [measures.rankbiserial, measures.cramersv, measures.pointbiserial, measures.rankbiserial]
    first = [False, True, False, True]
    # 70 overlapping sets: more than one native pass of 64.
    masks = [rng.random(n) < rng.uniform(0.0, 0.6) for _ in range(70)]
    args = (columns, protected, masks, chosen, first)
    grid = segment_stats.segment_measure_grid(*args)
    ref = segment_stats.segment_measure_grid_reference(*args)
    assert np.array_equal(np.isnan(grid), np.isnan(ref))
    np.testing.assert_allclose(grid, ref, rtol=0, atol=1e-12)
