"""On 100 000 messy rows every accessor, handler, drift measure and accuracy or bias metric of a Spark
dataset answers as its pandas twin.

The rows (`support.spark_twins`) hold NaN and null apart in a double column with a dotted
name, a nullable integer, a text column with NA, a boolean, instants with fractions of a
second and an id with one category per row. The only differences asserted as such are
the settled ones: the approximate median, the sample (not population) combined deviation,
the histogram container and the order of its text values, and its first label.
"""

import math
import warnings
from collections import Counter

import numpy as np
import pandas as pd
import pytest

from support.spark_twins import KINDS, X, messy_rows, pandas_splits, spark_splits
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column as qc
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from vexo_lanthor.core.metrics.accuracy import accuracy, true_neg_rate, true_pos_rate
from vexo_lanthor.core.metrics.bias import demographic_parity, equal_odds_tnr, equal_odds_tpr, equal_opportunity
from vexo_lanthor.core.metrics.metrics import metric_diff
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset

pytestmark = pytest.mark.slow

N_ROWS = 100_000
ALL, TRAINING, VALIDATION = DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION


@pytest.fixture(scope="module")
def rows():
    return messy_rows(N_ROWS)


@pytest.fixture(scope="module")
def twins(spark, rows):
    spark_ds = SimpleSparkDataset(*spark_splits(spark, rows), **KINDS)
    return SimplePandasDataset(**pandas_splits(rows), **KINDS), spark_ds


def plain(value):
    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return "<missing>"
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, float, np.number)):
        return float(value)
    return value


def test_the_spark_double_column_holds_nan_and_null_apart(twins):
    _, spark_ds = twins
    from pyspark.sql import functions as F

    from vexo_lanthor.spark._columns import column

    nan, null = spark_ds._all_data.select(F.sum(F.isnan(column(X)).cast("int")),
                                          F.sum(column(X).isNull().cast("int"))).first()
    assert nan > 1000 and null > 1000


@pytest.mark.parametrize("name", [X, "n"])
@pytest.mark.parametrize("segment, mask", [(ALL, ""), (TRAINING, f"{qc('n')} > 20"), (VALIDATION, f"{qc('s')} == 'b'")])
def test_extremes_mean_and_quantiles(twins, name, segment, mask):
    pandas_ds, spark_ds = twins
    arguments = (name, segment, mask)
    assert plain(spark_ds.feature_min(*arguments)) == plain(pandas_ds.feature_min(*arguments))
    assert plain(spark_ds.feature_max(*arguments)) == plain(pandas_ds.feature_max(*arguments))
    assert spark_ds.mean(*arguments) == pytest.approx(float(pandas_ds.mean(*arguments)), rel=1e-12)
    present = pandas_ds.get_segment_data(*arguments).dropna().to_numpy(dtype=float)
    levels = [0.01, 0.5, 0.99]
    # Spark's quantiles are values of the column (the lower one of a pair), pandas interpolates.
    assert spark_ds.quantiles(name, levels, segment, mask) == \
        pytest.approx(np.quantile(present, levels, method="inverted_cdf").tolist(), abs=0)
    spread = float(np.std(present))
    assert abs(spark_ds.median(*arguments) - float(pandas_ds.median(*arguments))) <= 1e-3 * spread


def test_combined_deviation_of_the_present_values(twins):
    pandas_ds, spark_ds = twins
    population = pandas_ds.feature_combined_std(pandas_ds, X)
    # Both back ends size bins with the population deviation of the same present values.
    assert spark_ds.feature_combined_std(spark_ds, X) == pytest.approx(population, rel=1e-9)


@pytest.mark.parametrize("name", [X, "n", "s", "flag"])
def test_categories_and_identity(twins, name):
    pandas_ds, spark_ds = twins
    assert [plain(v) for v in spark_ds.get_feature_categories(name)] == \
        [plain(v) for v in pandas_ds.get_feature_categories(name)]
    assert spark_ds.all_identical(name) is bool(pandas_ds.all_identical(name)) is False
    one_value = f"{qc('s')} == 'a' and {qc('flag')} == True"
    assert spark_ds.all_identical("flag", ALL, one_value) is bool(pandas_ds.all_identical("flag", ALL, one_value))


@pytest.mark.parametrize("name", ["n", "flag", "s", "uid", X])
def test_histograms(twins, name):
    pandas_ds, spark_ds = twins
    spark_labels, spark_counts = spark_ds.histogram(name)
    pandas_labels, pandas_counts = pandas_ds.histogram(name)
    if name in ("n", "flag"):
        assert [list(spark_labels), list(spark_counts)] == [pandas_labels, pandas_counts]
    elif name == X:
        # pandas widens its first interval below the minimum; the counts and inner edges agree.
        assert list(spark_counts) == pandas_counts and spark_labels[1:15] == pandas_labels[1:15]
    else:
        assert dict(zip(spark_labels, spark_counts)) == dict(zip(pandas_labels, pandas_counts))


def test_profiles(twins):
    pandas_ds, spark_ds = twins
    spark_profiles = {p.feature: p for p in spark_ds.generate_data_profile().feature_profiles}
    for expected in pandas_ds.generate_data_profile().feature_profiles:
        found = spark_profiles[expected.feature]
        fields = ("type", "distinct_values", "missing_values", "missing_values_percentage", "minimum", "maximum")
        assert [plain(getattr(found, f)) for f in fields] == [plain(getattr(expected, f)) for f in fields], \
            expected.feature


@pytest.mark.parametrize("condition", [
    f"{qc(X)} <= 10",
    f"not {qc(X)} > 10",                 # NaN and null alike: selected, as NaN is in float64
    f"{qc(X)} != 10.5",
    f"not {qc('n')} > 20",               # the nullable integer's NA: selected, as NaN is
    f"{qc('n')} != 3",
    f"{qc('s')} == 'a'",
    f"{qc('s')} < 'c' and {qc('n')} >= 2",
    f"{qc('flag')} == True",
    f"not {qc('flag')} == True and {qc(X)} > 9.5",
])
def test_filter_counts(twins, condition):
    pandas_ds, spark_ds = twins
    for segment in (ALL, VALIDATION):
        assert spark_ds.filter_count(condition, segment) == pandas_ds.filter_count(condition, segment) > 0


def test_a_negated_text_clause_selects_the_missing_text_as_the_object_twin_does(spark_ds_and_object_twin, rows):
    pandas_ds, spark_ds = spark_ds_and_object_twin
    condition = f"not {qc('s')} == 'a'"
    assert rows["s"].isna().any()
    # The pandas twin of a Spark text column is an object column: its missing cell satisfies "not ==".
    expected = int((rows["s"].isna() | (rows["s"] != "a").fillna(False)).sum())
    assert spark_ds.filter_count(condition) == pandas_ds.filter_count(condition) == expected


@pytest.fixture(scope="module")
def spark_ds_and_object_twin(twins, rows):
    _, spark_ds = twins
    objects = rows.astype({"s": object})
    objects["s"] = objects["s"].where(objects["s"].notna(), None)
    return SimplePandasDataset(**pandas_splits(objects), **KINDS), spark_ds


def _reported(iterator, columns):
    return Counter(tuple(plain(row[name]) for name in columns) for _, row in iterator)


@pytest.mark.parametrize("check, columns", [
    (lambda ds: ds.check_column_ordering_violations("n", X, ids=("uid", "at")), [X, "n", "order_violation_id"]),
    (lambda ds: ds.check_duplicate_row_violations((X, "s"), ids=("at",)), [X, "s", "duplicate_record_id"]),
    (lambda ds: ds.check_missing_ids("n", ["at", "uid"]), ["uid", "missing_record_id"]),
])
def test_violation_checks_and_their_record_ids(twins, check, columns):
    pandas_ds, spark_ds = twins
    expected = _reported(check(pandas_ds), columns)
    assert sum(expected.values()) > 0
    assert _reported(check(spark_ds), columns) == expected
    # An instant in a record id reads as pandas writes it, with a fraction only where it has one.
    instants = [key[-1].split("at=")[1].split("|")[0] for key in expected]
    assert any("." in instant for instant in instants) and any("." not in instant for instant in instants)


@pytest.mark.parametrize("name, options", [
    (X, {}), (X, {"number_of_bins": 7}), ("n", {"is_categorical": True}), ("s", {"is_categorical": True}),
    # Given edges leave values out on both sides: those and the missing ones count in the sizes.
    (X, {"breakpoints": [4.0, 8.0, 12.0, 16.0]}), ("n", {"bucket_type": "grid", "number_of_bins": 5}),
])
def test_drift_measures(twins, name, options):
    pandas_ds, spark_ds = twins
    for measure in (psi, jensen_shannon):
        expected = measure(pandas_ds.feature_training(name), pandas_ds.feature_validation(name), **options).value
        found = measure(spark_ds.feature_training(name), spark_ds.feature_validation(name), **options).value
        assert found == pytest.approx(expected, rel=1e-9, abs=1e-12), measure.__name__
    if not options.get("is_categorical"):
        expected = kolmogorov_smirnov(pandas_ds.feature_training(name), pandas_ds.feature_validation(name)).value
        found = kolmogorov_smirnov(spark_ds.feature_training(name), spark_ds.feature_validation(name)).value
        assert not math.isnan(expected) and found == pytest.approx(expected, rel=1e-9)


@pytest.fixture(scope="module")
def predicted(twins, rows):
    """The rows with a nullable prediction (NA where `n` is NA) as a Spark frame and as pandas columns,
    and two targets that hold no value where `s` is NA: an integer one (null on Spark, NA in pandas) and
    a double one (on Spark NaN or null, as the double column holds them; NA of a Float64 in pandas)."""
    from pyspark.sql import functions as F

    from vexo_lanthor.spark._columns import column

    _, spark_ds = twins
    n, s, t = column("n"), column("s"), column("t")
    as_nan = F.crc32(column("uid")) % 2 == 0
    frame = (spark_ds._all_data.withColumn("p.red", F.when(n > 30, 1).when(n <= 30, 0))
             .withColumn("t.int", F.when(s.isNotNull(), t))
             .withColumn("t.double", F.when(s.isNotNull(), t.cast("double"))
                         .when(as_nan, F.lit(float("nan")))))
    known = rows["s"].notna()
    return frame, rows.assign(**{"p.red": (rows["n"] > 30).astype("Int64"),
                                 "t.int": rows["t"].astype("Int64").where(known, pd.NA),
                                 "t.double": rows["t"].astype("Float64").where(known, pd.NA)})


TARGETS = ["t", "t.int", "t.double"]


def _compared(compute):
    """``compute()``, and the number of rows its one warning of rows without a target names (0: none)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = compute()
    texts = [str(record.message) for record in caught if "have no target value" in str(record.message)]
    assert len(texts) <= 1, texts
    return value, int(texts[0].split()[0]) if texts else 0


@pytest.mark.parametrize("label", TARGETS)
@pytest.mark.parametrize("metric, options", [
    (accuracy, {}),
    (true_pos_rate, {"positive_outcome_label": 1}),
    (true_neg_rate, {"negative_outcome_label": 0}),
    (demographic_parity, {"positive_outcome_label": 1}),
    (equal_opportunity, {"positive_outcome_label": 1}),
    (equal_odds_tpr, {"positive_outcome_label": 1}),
    (equal_odds_tnr, {"negative_outcome_label": 0}),
], ids=lambda value: getattr(value, "__name__", ""))
def test_accuracy_and_bias_metrics_with_missing_predictions(predicted, metric, options, label):
    frame, table = predicted
    assert table["p.red"].isna().any()
    expected = metric(pred=table["p.red"], label=table[label], **options).value
    assert metric(pred="p.red", label=label, data=frame, **options).value == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("label", ["t.int", "t.double"])
@pytest.mark.parametrize("metric, options", [
    (accuracy, {}),
    (true_pos_rate, {"positive_outcome_label": 1}),
    (true_neg_rate, {"negative_outcome_label": 0}),
], ids=lambda value: getattr(value, "__name__", ""))
def test_accuracy_metrics_leave_rows_without_a_target_out_on_both_back_ends(predicted, rows, metric, options,
                                                                           label):
    frame, table = predicted
    missing = int(rows["s"].isna().sum())
    expected, expected_missing = _compared(
        lambda: metric(pred=table["p.red"], label=table[label], **options).value)
    found, found_missing = _compared(
        lambda: metric(pred="p.red", label=label, data=frame, **options).value)
    assert found == pytest.approx(expected, rel=1e-12)
    assert found_missing == expected_missing == missing
    known = table[label].notna()
    plain_target = metric(pred=table["p.red"][known], label=table["t"][known], **options).value
    assert expected == pytest.approx(plain_target, rel=1e-12)
    # A pandas twin whose target is a plain float column holds NaN there: the same rows are left out.
    float_twin, float_missing = _compared(
        lambda: metric(pred=table["p.red"], label=table[label].astype("float64"), **options).value)
    assert float_twin == pytest.approx(expected, rel=1e-12) and float_missing == missing


@pytest.mark.parametrize("label", TARGETS)
@pytest.mark.parametrize("protected, privileged, unprivileged", [
    ("s", ["a"], ["b", "c"]),         # a text with NA: its missing rows are in neither group
    ("flag", [True], [False]),
    ("n", [1, 2, 3], [40, 41]),       # a nullable integer
])
@pytest.mark.parametrize("metric", [accuracy, demographic_parity, equal_opportunity, true_neg_rate],
                         ids=lambda metric: metric.__name__)
def test_metric_differences_over_missing_groups(predicted, metric, protected, privileged, unprivileged, label):
    frame, table = predicted
    groups = dict(privileged=privileged, unprivileged=unprivileged, positive_outcome_label=1, negative_outcome_label=0)
    expected, expected_missing = _compared(lambda: metric_diff(
        metric, pred=table["p.red"], label=table[label], protected=table[protected], **groups))
    found, found_missing = _compared(lambda: metric_diff(
        metric, pred="p.red", label=label, protected=protected, data=frame, **groups))
    assert found[metric.__name__] == pytest.approx(expected[metric.__name__], rel=1e-9, abs=1e-15)
    if metric in (accuracy, true_neg_rate):
        assert found_missing == expected_missing
