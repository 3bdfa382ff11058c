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


NAMES = {measures.pearsons: "pearsons", measures.pointbiserial: "pointbiserial", np.corrcoef: "corrcoef",
         measures.cramersv: "cramersv", measures.rankbiserial: "rankbiserial"}


def _grid(columns, paired, masks, chosen, first):
    """The kernel grid of the measures, named as callers name them."""
    return segment_stats.segment_measure_grid(columns, paired, masks, [NAMES[m] for m in chosen], first)


@settings(max_examples=200, deadline=None)
@given(grids(), st.integers(0, len(PAIRINGS) - 1))
def test_kernel_grid_equals_the_measures(case, which):
    continuous, category, text, binary, masks = case
    kinds = {"continuous": continuous, "category": category, "text": text, "binary": binary}
    measure, column_kind, paired_kind, first = PAIRINGS[which]
    columns, paired = [kinds[column_kind]], kinds[paired_kind]
    args = (columns, paired, masks, [measure], [first])
    grid = _grid(*args)
    ref = segment_stats.segment_measure_grid_reference(*args)
    assert grid is not None and grid.shape == ref.shape
    assert np.array_equal(np.isnan(grid), np.isnan(ref))
    np.testing.assert_allclose(grid, ref, rtol=0, atol=1e-12)
    if measure is measures.rankbiserial:
        assert np.array_equal(grid, ref, equal_nan=True)


def test_other_measures_and_missing_values_are_left_to_the_reference():
    x = np.array([1.0, 2.0, 3.0, 4.0])
    masks = [np.ones(4, dtype=bool)]
    assert segment_stats.segment_measure_grid([x], x, masks, ["spearmans"], [True]) is None
    assert segment_stats.segment_measure_grid([x], x, masks, [measures.pearsons], [True]) is None
    assert _grid([x], np.array([1.0, np.nan, 2.0, 3.0]), masks, [measures.pearsons], [True]) is None
    assert _grid([np.array(["a", None, "b", "a"], dtype=object)], x, masks, [measures.rankbiserial], [True]) is None


def test_leakage_example_value():
    rng = np.random.default_rng(3)
    target = rng.integers(0, 2, 1000)
    grid = _grid([target.astype(float)], target, [np.ones(1000, dtype=bool)], [np.corrcoef], [True])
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
    grid = _grid(*args)
    ref = segment_stats.segment_measure_grid_reference(*args)
    assert np.array_equal(np.isnan(grid), np.isnan(ref))
    np.testing.assert_allclose(grid, ref, rtol=0, atol=1e-12)



@pytest.mark.parametrize("n_features", [1, 2, 3, 4, 7, 12])
def test_columns_measured_together_equal_each_column_alone_bit_for_bit(n_features):
    """Columns of one measure share a pass over the rows: every width of that sharing (and sets of more
    rows than a partial sum holds) gives each column the sums of its own pass, and the measures' values."""
    rng = np.random.default_rng(n_features)
    n = 9000
    paired = rng.integers(0, 2, n).astype(float) + 1e3
    columns = [np.round(rng.normal(size=n) * 10.0 ** k, 3) + 50.0 * k for k in range(n_features)]
    columns[0][::3] = 2.5  # ties
    masks = [rng.random(n) < share for share in (1.0, 0.8, 0.5, 0.02, 0.0)] + [np.arange(n) == 7]
    for name in ("pearsons", "corrcoef"):
        together = segment_stats.segment_measure_grid(columns, paired, masks, [name] * n_features,
                                                      [True] * n_features)
        alone = np.column_stack([segment_stats.segment_measure_grid([column], paired, masks, [name], [True])
                                 for column in columns])
        assert together.tobytes() == alone.tobytes()
    ref = segment_stats.segment_measure_grid_reference(columns, paired, masks, [np.corrcoef] * n_features,
                                                       [True] * n_features)
    assert np.array_equal(np.isnan(together), np.isnan(ref))
    np.testing.assert_allclose(together, ref, rtol=0, atol=1e-12)



def _kernel_calls(member, n_codes=2, n_paired=2, cells=4):
    """The three segstats kernels on the rows of ``member`` and one row set."""
    from vexo_lanthor import _native

    area, n = _native.segstats, len(member)
    zeros = np.zeros((1, n), dtype=np.int32)
    return [
        lambda: area.segment_pearson(member, 1, np.ones((1, n)), np.arange(n, dtype=np.float64), np.empty((1, 1, 10))),
        lambda: area.segment_code_counts(member, 1, zeros + 1, np.array([n_codes]), np.ones(n, dtype=np.int32),
                                         n_paired, np.empty((1, cells), np.int64)),
        lambda: area.segment_rank_sums(member, 1, np.arange(n, dtype=np.int64)[None], zeros, zeros,
                                       np.array([2]), np.empty((1, 4)), np.empty((1, 2), np.int64)),
    ]


@pytest.mark.parametrize("which", range(3))
def test_membership_bits_past_n_sets_are_refused(which):
    # A bit for set 40 with one set asked for would index past the per-set tables.
    member = np.full(8, 1 << 40, dtype=np.uint64)
    with pytest.raises(ValueError, match="row set"):
        _kernel_calls(member)[which]()


def test_code_table_sizes_that_overflow_are_refused():
    # 2**62 codes times 4 paired codes wraps to an empty table; the counts would land outside it.
    with pytest.raises(OverflowError):
        _kernel_calls(np.ones(8, dtype=np.uint64), n_codes=2**62, n_paired=4, cells=0)[1]()


def test_rank_table_sizes_that_overflow_are_refused():
    from vexo_lanthor import _native

    zeros = np.zeros((1, 8), dtype=np.int32)
    # (2**32)**2 cells wrap to none; no row set keeps the outputs empty.
    with pytest.raises(OverflowError):
        _native.segstats.segment_rank_sums(np.zeros(8, dtype=np.uint64), 0, np.arange(8, dtype=np.int64)[None],
                                           zeros, zeros, np.array([2**32]), np.empty((0, 0)),
                                           np.empty((0, 2**32), np.int64))
