"""Calculation-handler registry and the default histogram handler (binning of two samples)."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core import calculation_handlers as ch
from vexo_lanthor.core.calculation_handlers import (
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
    proxy_calculation_for_type,
    register_histogram_handler,
    scale_range,
)


@pytest.fixture
def registries(monkeypatch):
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", ch.defaultdict(dict))
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", {})
    return ch


class Base:
    pass


class Derived(Base):
    pass


def test_missing_handler_is_none_and_leaves_an_empty_entry(registries):
    assert get_calculation_handler("sparsity", Base) is None
    assert registries.GENERIC_CALCULATION_HANDLERS["sparsity"] == {}
    assert get_calculation_handler("sparsity", Base) is None


def test_registration_is_by_exact_class_and_stacks(registries):
    @proxy_calculation_for_type("ks_2samp", Base)
    @proxy_calculation_for_type("ks_2samp", Derived)
    def handler(expected, new):
        return 0.0, 1.0

    assert get_calculation_handler("ks_2samp", Base) is handler
    assert get_calculation_handler("ks_2samp", Derived) is handler
    assert handler(1, 2) == (0.0, 1.0)
    assert get_calculation_handler("metric_diff", Base) is None


def test_subclass_is_not_matched_and_last_registration_wins(registries):
    proxy_calculation_for_type("x", Base)(len)
    assert get_calculation_handler("x", Derived) is None
    proxy_calculation_for_type("x", Base)(str)
    assert get_calculation_handler("x", Base) is str


def test_histogram_calculator_lookup(registries):
    assert get_histogram_calculator(Base) is default_histogram_handler
    assert get_histogram_calculator(None) is default_histogram_handler
    register_histogram_handler(Base, len)
    assert get_histogram_calculator(Base) is len
    assert get_histogram_calculator(Derived) is default_histogram_handler


def test_scale_range_maps_onto_the_range_exactly():
    grid = np.arange(0, 5) / 4 * 100
    result = scale_range(grid, 2, 10)
    assert result is grid
    assert grid.tolist() == [2.0, 4.0, 6.0, 8.0, 10.0]
    # Plain arithmetic gives 878.9999999999999 for the last edge.
    assert scale_range(np.arange(0, 11) / 10 * 100, 0, 879)[-1] == 879.0
    assert np.isnan(scale_range(np.ones(3), 0, 1)).all()


def test_categorical_shares_in_first_occurrence_order():
    expected, new = default_histogram_handler(
        ["a", "a", "b"], ["b", "c"], is_categorical=True, breakpoints=[0, 1], bucket_type="quantiles"
    )
    assert expected == pytest.approx([2 / 3, 1 / 3, 0.0])
    assert new == [0.0, 0.5, 0.5]
    assert default_histogram_handler(["a"], [], is_categorical=True) == ([1.0], [])


def test_equal_width_bins():
    expected, new = default_histogram_handler(np.array([0.0, 10.0]), np.array([5.0]), number_of_bins=5)
    assert expected.tolist() == [0.5, 0, 0, 0, 0.5]
    assert new.tolist() == [0, 0, 1.0, 0, 0]


def test_default_bin_count_and_disjoint_samples():
    expected, new = default_histogram_handler(np.ones(5), np.full(5, 2.0))
    assert len(expected) == 10
    assert expected.tolist() == [1.0] + [0.0] * 9
    assert new.tolist() == [0.0] * 9 + [1.0]


@pytest.mark.parametrize("size, bins", [(723, 10), (724, 11), (10_000, 14)])
def test_bin_count_rule(size, bins):
    expected, _ = default_histogram_handler(np.arange(size, dtype=float), np.array([]))
    assert len(expected) == bins


def test_maximum_is_counted():
    expected, new = default_histogram_handler(np.array([0.0, 879.0]), np.array([879.0]))
    assert expected.tolist() == [0.5] + [0.0] * 8 + [0.5]
    assert new.tolist() == [0.0] * 9 + [1.0]


def test_quantiles_and_constant_data():
    expected, _ = default_histogram_handler(np.arange(1.0, 101.0), np.array([]), number_of_bins=4, bucket_type="quantiles")
    assert expected.tolist() == [0.25, 0.25, 0.25, 0.25]
    expected, new = default_histogram_handler(np.full(3, 7.0), np.full(2, 7.0), number_of_bins=4)
    assert expected.tolist() == [0, 0, 0, 1.0] and new.tolist() == [0, 0, 0, 1.0]


def test_other_bucket_type_uses_the_percentage_grid():
    expected, _ = default_histogram_handler(np.array([50.0, 150.0]), np.array([]), number_of_bins=2, bucket_type="Bins")
    assert expected.tolist() == [0.0, 0.5]


def test_given_breakpoints_are_used_unchanged():
    expected, new = default_histogram_handler(
        pd.Series([0.5, 1.5, 9.0]), pd.Series([1.0]), number_of_bins=50, breakpoints=[0, 1, 2]
    )
    assert expected.tolist() == pytest.approx([1 / 3, 1 / 3])
    assert new.tolist() == [0.0, 1.0]
    with pytest.raises(ValueError):
        default_histogram_handler([1.0], [2.0], breakpoints=[2, 1])


def test_missing_values_are_left_out_of_computed_edges():
    expected, new = default_histogram_handler(
        np.array([0.0, np.nan, 10.0]), pd.Series([np.nan, np.nan]), number_of_bins=2
    )
    assert expected.tolist() == [0.5, 0.5]
    assert new == []
    nullable, _ = default_histogram_handler(pd.array([1, None, 3], dtype="Int64"), np.array([]), number_of_bins=2)
    assert nullable.tolist() == [0.5, 0.5]


@pytest.mark.parametrize("options", [{}, {"number_of_bins": 3}, {"breakpoints": [0, 1]}, {"is_categorical": True}])
def test_two_empty_samples_give_empty_shares(options):
    assert default_histogram_handler(np.array([]), [], **options) == ([], [])


def test_one_empty_side_takes_edges_from_the_other():
    expected, new = default_histogram_handler([], np.array([0.0, 1.0, 2.0]), number_of_bins=2, extra="ignored")
    assert expected == []
    assert new.tolist() == pytest.approx([1 / 3, 2 / 3])


@pytest.mark.parametrize("values", [
    [1.0, np.nan, np.nan],
    np.array([1.0, np.nan, np.nan]),
    pd.Series([1.0, np.nan, np.nan]),
    np.array([1.0, None, np.nan], dtype=object),
    pd.Series([1, None, pd.NA], dtype="Int64"),
    pd.Series([1.0, pd.NaT, None], dtype=object),
])
def test_missing_values_are_one_category_whatever_the_dtype(values):
    expected, new = default_histogram_handler(values, [1.0, 1.0], is_categorical=True)
    assert expected == pytest.approx([1 / 3, 2 / 3])
    assert new == [1.0, 0.0]


def test_missing_category_sits_at_its_first_occurrence_and_keys_merge_as_in_a_dict():
    expected, new = default_histogram_handler(["a", None, "b"], ["c", np.nan, 1, 1.0, True], is_categorical=True)
    assert expected == pytest.approx([1 / 3, 1 / 3, 1 / 3, 0, 0])
    assert new == pytest.approx([0, 0.2, 0, 0.2, 0.6])
    # 1 and "1" stay apart.
    assert default_histogram_handler([1], ["1"], is_categorical=True) == ([1.0, 0.0], [0.0, 1.0])


@pytest.mark.parametrize("values, edges, codes", [
    ([0, 1, 2, 5, 5, 6, np.nan, -1], [0, 5, 5], [0, 0, 0, 1, 1, -1, -1, -1]),
    ([7.0, 7.0], [7.0, 7.0, 7.0], [1, 1]),
    (pd.Series([1, None, 3], dtype="Int64"), [1, 2, 3], [0, -1, 1]),
    ([], [0, 1], []),
    ([0.5], [1.0], [-1]),
])
def test_bin_codes(values, edges, codes):
    assert ch.bin_codes(values, edges).tolist() == codes


@settings(max_examples=200, deadline=None)
@given(st.lists(st.one_of(st.integers(-5, 5).map(float), st.just(np.nan), st.just(np.inf)), max_size=40),
       st.lists(st.integers(-6, 6).map(float), min_size=2, max_size=6).map(sorted))
def test_bin_shares_count_as_numpy_histogram(values, edges):
    values = np.array(values, dtype=float)
    counts = np.histogram(values[np.isfinite(values)], edges)[0]
    codes = ch.bin_codes(values, edges)
    assert np.bincount(codes[codes >= 0], minlength=len(edges) - 1).tolist() == counts.tolist()


def test_given_edges_keep_missing_values_in_the_divisor():
    expected, _ = default_histogram_handler(np.array([0.0, np.nan, 10.0]), [], breakpoints=[0.0, 5.0, 10.0])
    assert expected.tolist() == pytest.approx([1 / 3, 1 / 3])
    with pytest.raises(ValueError):
        ch.bin_codes([1.0], [2, 1])


@pytest.mark.parametrize("n_edges", [2, 65, 66, 300])
def test_many_edges_and_blocks_count_as_numpy_histogram(n_edges):
    rng = np.random.default_rng(n_edges)
    values = np.round(rng.normal(scale=40.0, size=150_000))
    values[::97] = np.nan
    edges = np.sort(rng.choice(np.arange(-200.0, 200.0), n_edges, replace=False))
    codes = ch.bin_codes(values, edges)
    expected = np.histogram(values[~np.isnan(values)], edges)[0]
    assert np.bincount(codes[codes >= 0], minlength=n_edges - 1).tolist() == expected.tolist()
    shares = ch._bin_shares(values, edges)
    assert (shares * len(values)).round().astype(int).tolist() == expected.tolist()


def _codes_value_by_value(expected_dist, new_dist):
    """The category codes with every value read one by one (missing ones as None), factorized together."""
    from vexo_lanthor.core.datasets.utils import class_keys

    def values(side):
        if isinstance(side, (pd.Series, np.ndarray)) and side.dtype.kind in "iufb":
            return ch._category_values(side)
        return np.array(class_keys(side) + [None], dtype=object)[:-1]

    expected, new = values(expected_dist), values(new_dist)
    if expected.dtype.kind in "iufb" and new.dtype.kind in "iufb":
        combined = np.concatenate([expected, new])
    else:
        combined = np.concatenate([expected.astype(object), new.astype(object)])
    codes, uniques = pd.factorize(combined, use_na_sentinel=True)
    return codes, len(uniques)


_CELLS = st.sampled_from(["a", "b", "", 1, 1.0, True, 0, 2.5, None, np.nan, pd.NA, pd.NaT])
_KINDS = st.sampled_from(["object", "series", "category", "string", "datetime"])


def _side(kind, cells):
    if kind == "object":
        return np.array(cells + [None], dtype=object)[:-1]
    if kind == "series":
        return pd.Series(cells, dtype=object)
    texts = [c if isinstance(c, str) else None for c in cells]
    if kind == "category":
        return pd.Series(pd.Categorical(texts))
    if kind == "string":
        return pd.Series(texts, dtype="string")
    return pd.Series(pd.to_datetime([None if c is None else f"2020-01-0{1 + len(c)}" for c in texts]))


@settings(max_examples=200, deadline=None)
@given(_KINDS, st.lists(_CELLS, max_size=12), _KINDS, st.lists(_CELLS, max_size=12))
def test_category_codes_of_whole_columns_equal_those_of_values_read_one_by_one(kind1, cells1, kind2, cells2):
    first, second = _side(kind1, cells1), _side(kind2, cells2)
    expected_codes, new_codes, n = ch.category_codes(first, second)
    codes, n_uniques = _codes_value_by_value(first, second)
    # Missing values (-1 here) are one category, placed at the first of them.
    assert n == n_uniques + bool((codes < 0).any())
    got = np.concatenate([expected_codes, new_codes])
    assert len(got) == len(codes)
    # The same partition in the same order of first occurrence.
    assert pd.factorize(got)[0].tolist() == pd.factorize(np.where(codes < 0, n_uniques, codes))[0].tolist()
