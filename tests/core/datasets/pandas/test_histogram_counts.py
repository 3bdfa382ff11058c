"""The direct histogram counting against pandas' own counting of the converted column, which defines the result."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

from support.messy_table import TARGET, messy_table
from vexo_lanthor.core.datasets.pandas.histogram_counts import column_histogram, column_histogram_reference
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def outcome(count, column, bins):
    """The result, or the kind of error, of one way of counting ``column``."""
    try:
        return count(column, bins)
    except (ValueError, TypeError, OverflowError) as error:
        return type(error)


def assert_same_histogram(column, bins=15):
    expected = outcome(column_histogram_reference, column.convert_dtypes(), bins)
    assert outcome(column_histogram, column, bins) == expected


# Numbers that make the edges and their labels hard: powers of ten, steps below the
# rounding's digits, subnormal, whole numbers beyond 2**53, ranges wider than the largest float.
TRICKY = [0.0, -0.0, 1.0, -1.0, 0.001, 0.0099999, 0.1, 0.95, 9.995, 10.0, 1e-7, 1e-300, 5e-324, 2.5, 0.125,
          1e15, 2.0**53 + 2, 1e100, 1.7e308, -1.7e308, 123456.789, 1 / 3]

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.integers(-5, 5).map(float),
    st.sampled_from(TRICKY),
    st.sampled_from(TRICKY).map(lambda v: -v),
)


def float_columns(values):
    column = pd.Series(values, dtype=np.float64)
    present = [None if np.isnan(v) else v for v in values]
    yield column
    yield column.astype(np.float32) if np.all(np.abs(column[np.isfinite(column)]) < 3e38) else column
    yield pd.Series(present, dtype="Float64")


def integer_columns(values):
    yield pd.Series(values, dtype=np.int64)
    if min(values, default=0) >= 0:
        yield pd.Series(values, dtype=np.uint64)
    if all(abs(v) < 2**31 for v in values):
        yield pd.Series(values, dtype=np.int32)
    yield pd.Series([None if i % 3 == 1 else v for i, v in enumerate(values)], dtype="Int64")


def text_columns(values):
    yield pd.Series(values, dtype=object)
    yield pd.Series(values, dtype="string")
    yield pd.Series(values, dtype="string[pyarrow]")


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(values=st.lists(numbers, max_size=25), bins=st.integers(1, 20))
@example(values=[0.0, 0.1, 0.2, 0.30000000000000004], bins=15)
@example(values=[5e-324, 1e-323], bins=3)
@example(values=[-1.7e308, 1.7e308, 0.0, np.inf], bins=4)
@example(values=[np.inf, -np.inf, np.nan], bins=15)
@example(values=[9.9949, 9.995, 10.0], bins=15)
@example(values=[1e-7, 1e-7], bins=15)
def test_floats_are_counted_as_pandas_counts_them(values, bins):
    for column in float_columns(values):
        assert_same_histogram(column, bins)


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.one_of(st.integers(-3, 3), st.integers(-2**62, 2**62), st.integers(0, 200)), max_size=25),
       bins=st.integers(1, 20))
@example(values=list(range(101)), bins=15)
@example(values=[2**53 + 1, 2**53 + 3], bins=15)
@example(values=[0, 0, 2**62, -2**62], bins=1)
@example(values=[2**62, -2**62], bins=7)
@example(values=[0, 0, -1, 2, 2**53 + 1], bins=1)
def test_integers_are_counted_as_pandas_counts_them(values, bins):
    for column in integer_columns(values):
        # Whether this column holds such integers: the nullable one leaves some of the values out.
        if any(abs(int(value)) > 2**53 for value in column.dropna()):
            assert_translated_histogram(column, bins)
        else:
            assert_same_histogram(column, bins)


def assert_translated_histogram(column, bins):
    """Integers float64 cannot hold (pandas bins their rounded image, merging neighbours): counted as the same
    integers moved to start at 0, labelled by those labels moved back, exactly."""
    from decimal import Decimal

    low = int(column.min())
    # Moved in Python's integers: the span of int64 values can pass int64's own range (-2**62 to 2**62).
    shifted = [None if pd.isna(value) else int(value) - low for value in column.astype(object)]
    wide = max((value for value in shifted if value is not None), default=0) >= 2**63
    nullable = isinstance(column.dtype, pd.Int64Dtype)
    moved = pd.Series(shifted, dtype=("UInt64" if wide else "Int64") if nullable else
                      (np.uint64 if wide else column.dtype))
    labels, counts = column_histogram(column, bins)
    moved_labels, moved_counts = column_histogram(moved, bins)
    assert counts == moved_counts and sum(counts) == int(column.notna().sum())
    assert [Decimal(label) - low for label in labels] == [Decimal(label) for label in moved_labels]


@settings(max_examples=30, deadline=None)
@given(values=st.lists(st.booleans(), max_size=10), with_na=st.booleans())
def test_flags_are_counted_as_pandas_counts_them(values, with_na):
    assert_same_histogram(pd.Series(values, dtype=bool))
    assert_same_histogram(pd.Series([*values, None] if with_na else values, dtype="boolean"))


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.one_of(st.none(), st.sampled_from(["a", "b", "A", "", " ", "é", "a\x00"]), st.text(max_size=3)),
                       max_size=20))
def test_text_is_counted_value_by_value_in_order_of_appearance(values):
    for column in text_columns(values):
        assert_same_histogram(column)


@pytest.mark.parametrize("column", [
    pd.Series(["a", 1, None, 1.0, "a"], dtype=object),           # mixed objects
    pd.Series([1.5, np.nan, 2.5], dtype=object),                  # numbers held as objects
    pd.Series([True, None, False], dtype=object),
    pd.Series(["x", "y", "x"], dtype="category"),
    pd.Series(pd.to_datetime(["2020-01-01", None, "2020-01-01"])),
    pd.Series(pd.array([0.5, np.nan, None], dtype="Float64")),  # a NaN held as a value beside NA
    pd.Series([], dtype=np.float64),
    pd.Series([], dtype=object),
    pd.Series([None, None], dtype=object),
    pd.Series([np.inf, np.inf, -np.inf]),
])
def test_other_kinds_and_empty_columns(column):
    assert_same_histogram(column)
    assert_same_histogram(column, bins=1)


@pytest.mark.parametrize("bins", [0, -1, 2.5, True])
def test_unusable_bin_counts_fail_as_in_pandas(bins):
    assert_same_histogram(pd.Series([0.5, 1.5, 2.5]), bins)
    assert_same_histogram(pd.Series(list(range(200))), bins)


def test_every_column_of_the_messy_table_as_the_dataset_counts_it():
    data = messy_table()
    features = [name for name in data.columns if name != TARGET]
    text = [name for name in features if not pd.api.types.is_numeric_dtype(data[name])]
    ds = SimplePandasDataset(x_train=data[features], y_train=data[TARGET], feature_names=features,
                             categorical_features=text, continuous_features=[n for n in features if n not in text],
                             target_name=TARGET)
    for name in [*features, TARGET]:
        expected = column_histogram_reference(ds.to_dataframe()[name], 15)
        assert ds.histogram(name) == expected, name
        assert sum(expected[1]) == data[name].notna().sum()
