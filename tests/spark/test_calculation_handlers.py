"""The Spark histogram handler and two-sample KS test, directly and through the core drift measures."""

import math

import numpy as np
import pandas as pd
import pytest
from pyspark.errors import AnalysisException
from scipy.stats import ks_2samp

from vexo_lanthor.core.calculation_handlers import (default_histogram_handler, get_calculation_handler,
                                                   get_histogram_calculator)
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from vexo_lanthor.spark.calculation_handlers import (
    computeNumericHistogram,
    get_cdf,
    id_func,
    scale_range,
    spark_histogram_handler,
    spark_ks_2samp,
)

NAN = float("nan")


@pytest.fixture(scope="module")
def sample(spark):
    """``sample([...])``: a one-column frame "v" of doubles; ``sample([...], "string")`` of texts."""

    def make(values, kind="double", name="v"):
        if kind == "double":
            values = [None if v is None else float(v) for v in values]
        return spark.createDataFrame([(v,) for v in values], f"`{name}` {kind}")

    return make


# ------------------------------------------------------------------ KS


@pytest.mark.parametrize("first, second, statistic, p_value", [
    ([1, 2, 3], [1, 2, 3], 0.0, 1.0),
    # SciPy's exact p-value for samples this small: 2 / C(6, 3).
    ([1, 2, 3], [4, 5, 6], 1.0, 0.1),
    ([4, 5, 6], [1, 2, 3], 1.0, 0.1),
    # Nulls and NaN are not part of a sample, neither in the ECDFs nor in the sizes.
    ([1, 2, 2, 5, NAN, None], [2, 3, 4, NAN], 5 / 12, ks_2samp([1, 2, 2, 5], [2, 3, 4]).pvalue),
    ([1, 2], [], None, 1.0),
    ([], [None, NAN, 3], None, 1.0),
])
def test_ks_statistic_and_p_value(sample, first, second, statistic, p_value):
    d, p = spark_ks_2samp(sample(first), sample(second))
    if statistic is None:
        assert d is None
    else:
        assert d == pytest.approx(statistic, abs=1e-15)
    assert p == pytest.approx(p_value, abs=1e-12)
    assert isinstance(p, float)


def test_ks_of_two_empty_samples_divides_by_zero(sample):
    with pytest.raises(ZeroDivisionError):
        spark_ks_2samp(sample([]), sample([None]))


@pytest.mark.parametrize("sizes", [(60, 45), (40, 40), (10001, 30)], ids=["exact", "equal sizes", "asymptotic"])
def test_ks_matches_scipy_on_ties_and_ignores_later_columns_and_partitioning(spark, sizes):
    rng = np.random.default_rng(5)
    first, second = rng.integers(0, 12, sizes[0]).astype(float), rng.integers(3, 15, sizes[1]).astype(float)
    df1 = spark.createDataFrame([(float(v), "x") for v in first], "v double, other string").repartition(3)
    df2 = spark.createDataFrame([(float(v),) for v in second], "v double")
    d, p = spark_ks_2samp(df1, df2)
    expected = ks_2samp(first, second)
    assert d == pytest.approx(expected.statistic, abs=1e-15)
    assert p == pytest.approx(expected.pvalue, rel=1e-9, abs=1e-300)


@pytest.mark.parametrize("first, second", [
    ([1.0, 2, 2, 5, NAN], [2.0, 3, 4]),
    ([0.5, NAN, 1.5, 9.0, 2.5, NAN], [NAN, 3.0, 4.0, 0.1]),
])
def test_ks_drift_measure_compares_the_present_values_on_both_back_ends(sample, first, second):
    import pandas as pd

    present = ([v for v in first if not math.isnan(v)], [v for v in second if not math.isnan(v)])
    on_pandas = kolmogorov_smirnov(pd.Series(first), pd.Series(second)).value
    on_spark = kolmogorov_smirnov(sample(first), sample(second)).value
    assert on_pandas == pytest.approx(ks_2samp(*present).pvalue, abs=1e-15)
    assert on_spark == pytest.approx(on_pandas, abs=1e-12)
    # pandas' nullable floats: NA is missing as NaN is.
    nullable = kolmogorov_smirnov(pd.Series(first, dtype="Float64").mask(pd.isna(pd.Series(first))),
                                  pd.Series(second, dtype="Float64")).value
    assert nullable == pytest.approx(on_pandas, abs=1e-15)


def test_ks_needs_the_same_column_name(sample):
    with pytest.raises(AnalysisException):
        spark_ks_2samp(sample([1, 2]), sample([1, 2], name="w"))


def test_get_cdf_gives_each_distinct_value_its_share(sample):
    cdf = get_cdf(sample([3, 1, 3, None, 2, NAN]), "cdf")
    assert cdf.columns == ["v", "cdf"]
    assert sorted(tuple(row) for row in cdf.collect()) == [(1.0, 0.25), (2.0, 0.5), (3.0, 1.0)]


def test_core_ks_measure_dispatches_to_spark_and_pandas_to_scipy(sample):
    import pandas as pd

    assert get_calculation_handler("ks_2samp", pd.DataFrame) is None
    measure = kolmogorov_smirnov(sample([1, 2, 3]), sample([4, 5, 6]))
    assert measure.value == pytest.approx(ks_2samp([1, 2, 3], [4, 5, 6]).pvalue, abs=1e-12)


# ------------------------------------------------------------------ histograms


@pytest.mark.parametrize("first, second, options, expected", [
    # 6 rows: 10 buckets between 1 and 3; 3 (the maximum) counts in the last one.
    ([1, 2, 3], [1, 2, 3], {}, [1 / 3, 0, 0, 0, 0, 1 / 3, 0, 0, 0, 1 / 3]),
    ([1, 2, 3], [1, 2, 3], {"number_of_bins": 4}, [1 / 3, 0.0, 1 / 3, 1 / 3]),
    # Given breakpoints: equal-width buckets between the first and the last; 60 is outside,
    # in no bucket, yet counted in the sample's total.
    ([0, 50, 60], [10], {"breakpoints": [0, 10, 20, 50]}, [1 / 3, 0.0, 1 / 3]),
    ([0, 20, 60], [10], {"breakpoints": np.array([0.0, 10.0, 20.0, 50.0])}, [1 / 3, 1 / 3, 0.0]),
    # Any other bucket type buckets the range 0 to 100, whatever the data.
    ([5, 95, 250], [50], {"bucket_type": "grid", "number_of_bins": 2}, [1 / 3, 1 / 3]),
    # Over given breakpoints a missing value counts in the total too; a sample of missing values counts zeros.
    ([1, None, 3, NAN], [2, NAN], {"breakpoints": [0, 2, 4]}, [0.25, 0.25]),
    ([None, NAN], [2], {"breakpoints": [0, 2, 4]}, [0.0, 0.0]),
    # Missing values count nowhere, not even in a sample's total.
    ([1, None, 3, NAN], [2, NAN], {"number_of_bins": 2}, [0.5, 0.5]),
])
def test_numeric_shares(sample, first, second, options, expected):
    shares = spark_histogram_handler(sample(first), sample(second), **options)
    assert shares[0] == pytest.approx(expected, abs=1e-15)
    assert all(isinstance(value, float) for value in shares[0] + shares[1])


def test_numeric_shares_of_the_second_sample_and_quantile_buckets(sample):
    expected, new = spark_histogram_handler(sample([0, 1, 2, 3]), sample([1, 4, 8]), number_of_bins=2)
    assert expected == [1.0, 0.0]
    assert new == pytest.approx([1 / 3, 2 / 3])
    # Quantile breakpoints only set the outer bounds: buckets stay equal-width.
    values = [0, 1, 2, 3, 4, 5, 6, 7, 8, 100]
    expected, new = spark_histogram_handler(sample(values), sample(values), number_of_bins=2, bucket_type="quantiles")
    assert expected == new == [0.9, 0.1]


def test_values_all_equal_lie_in_the_last_bucket_as_the_pandas_handler_bins_them(sample):
    # Every breakpoint is the one value: the binning rule puts a value equal to the last edge in the last bin.
    expected, new = spark_histogram_handler(sample([4, 4]), sample([4]))
    assert [expected, new] == [list(shares) for shares in default_histogram_handler(np.array([4, 4]), np.array([4]))]
    assert expected == new == [0.0] * 9 + [1.0]


@pytest.mark.parametrize("first, second, options", [
    ([], [], {}),  # nothing to count the default bins of
    ([], [], {"is_categorical": True}),
    ([None, NAN], [None], {}),  # no value to take bounds of
    ([None], [NAN], {"bucket_type": "quantiles", "number_of_bins": 3}),
])
def test_nothing_to_count_gives_two_empty_lists(sample, first, second, options):
    assert spark_histogram_handler(sample(first), sample(second), **options) == ([], [])


def test_a_side_without_counted_values_gets_an_empty_list(sample):
    assert spark_histogram_handler(sample([1, 2]), sample([]), number_of_bins=2) == ([0.5, 0.5], [])
    assert spark_histogram_handler(sample(["a", "b"], "string"), sample([], "string"), is_categorical=True) == (
        [0.5, 0.5], [])


@pytest.mark.parametrize("first, second, kind, expected", [
    # The categorical switch wins over numeric options; the missing text is one category.
    (["a", "a", "b", None], ["b", "c"], "string", ([0.5, 0.25, 0.25, 0.0], [0.0, 0.5, 0.0, 0.5])),
    # Null and NaN of a double column are one category, placed where the first of them occurs.
    ([1, NAN, 1, None], [2], "double", ([0.5, 0.5, 0.0], [0.0, 0.0, 1.0])),
    ([None, "b", "a"], ["a", None], "string", ([1 / 3, 1 / 3, 1 / 3], [0.5, 0.0, 0.5])),
    (["z", "y"], ["x", None, "x"], "string", ([0.5, 0.5, 0.0, 0.0], [0.0, 0.0, 2 / 3, 1 / 3])),
])
def test_categorical_shares_count_the_missing_group_as_pandas_does(sample, first, second, kind, expected):
    got = spark_histogram_handler(sample(first, kind), sample(second, kind), is_categorical=True,
                                  number_of_bins=0, breakpoints=[1.0])
    assert [list(side) for side in got] == [pytest.approx(side, abs=1e-15) for side in expected]
    import pandas as pd

    dtype = object if kind == "string" else float
    on_pandas = get_histogram_calculator(pd.Series)(pd.Series(first, dtype=dtype), pd.Series(second, dtype=dtype),
                                                    is_categorical=True)
    assert [list(side) for side in got] == [pytest.approx(list(side), abs=1e-15) for side in on_pandas]


@pytest.mark.parametrize("options, message", [
    ({"number_of_bins": 0}, "^number_of_bins must be at least 1, got 0$"),
    ({"breakpoints": [3.0]}, "^breakpoints must hold at least two values, got 1$"),
    ({"breakpoints": []}, "^breakpoints must hold at least two values, got 0$"),
])
def test_no_bucket_to_count_is_refused(sample, options, message):
    with pytest.raises(ValueError, match=message):
        spark_histogram_handler(sample([1, 2]), sample([3]), **options)


def test_extra_keywords_are_ignored_and_core_psi_bins_spark_samples(sample):
    assert spark_histogram_handler(sample([1, 2]), sample([1, 2]), number_of_bins=2, feature="v") == ([0.5, 0.5],
                                                                                                   [0.5, 0.5])
    first, second = sample([1, 2, 3, 4, 5, 6]), sample([1, 1, 1, 2, 6, 6])
    assert get_histogram_calculator(type(first)) is spark_histogram_handler
    import pandas as pd

    pandas_value = psi(pd.Series([1.0, 2, 3, 4, 5, 6]), pd.Series([1.0, 1, 1, 2, 6, 6]), number_of_bins=5).value
    assert psi(first, second, number_of_bins=5).value == pytest.approx(pandas_value, abs=1e-12)


def test_compute_numeric_histogram_counts_inside_the_bounds(sample):
    edges, counts = computeNumericHistogram(df=sample([0, 1, 2.5, 4, 5, None, NAN]), value_col="v", max_val=4.0,
                                            min_val=1.0, bins=3)
    assert edges == [1.0, 2.0, 3.0, 4.0]
    assert counts == [1, 1, 1]


def test_scale_range_maps_levels_in_place_and_ends_on_the_maximum():
    levels = np.arange(0, 11) / 10 * 100
    scaled = scale_range(levels, 0, 879)
    assert scaled[-1] == 879 and scaled[0] == 0
    assert levels.tolist() == scaled
    assert scale_range(np.array([0.0, 50.0, 100.0]), 1, 3) == [1.0, 2.0, 3.0]


def test_id_func_returns_its_argument():
    thing = object()
    assert id_func(thing) is thing


@pytest.mark.parametrize("first", [
    [0.5, 1.0, math.inf, 2.0, 3.5, 1.5, 0.25, 2.5],        # one +inf: an edge bucket, edges from the finite values
    [0.5, 1.0, -math.inf, 2.0, 3.5, 1.5, 0.25, NAN],       # one -inf, and a missing value
    [math.inf] * 6,                                         # nothing but +inf beside finite comparison values
])
@pytest.mark.parametrize("measure", [psi, jensen_shannon])
def test_drift_over_infinite_values_is_the_pandas_twins(sample, first, measure):
    second = [0.0, 0.75, 1.25, 2.0, 3.0, 4.0, 1.0]
    found = measure(sample(first), sample(second)).value
    expected = measure(pd.Series(first, name="v"), pd.Series(second, name="v")).value
    assert math.isfinite(found) and found == pytest.approx(float(expected), rel=1e-12)
