"""Column names that Spark would misread unquoted (a dot, a percent sign, a backquote) work everywhere.

Every public member of the Spark simple and bias datasets, the calculation handlers and
the Spark metrics runs twice on the same rows: once with plain column names and once with
the names `a.b`, `p%q` and ``c`d``. Both runs must give the same answer (names mapped
back), so a name that Spark splits at its dot, or a pattern that reads "%q", shows up as
an error or as a different value.
"""

import inspect
import math

import pandas as pd
import pytest
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql import DataFrame
from pyspark.sql.types import DoubleType, IntegerType, LongType, StringType, StructField, StructType

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column as qc
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.spark._columns import column
from vexo_lanthor.spark.calculation_handlers import get_cdf, spark_histogram_handler, spark_ks_2samp
from vexo_lanthor.spark.datasets.bias_spark_dataset import BiasSparkDataset
from vexo_lanthor.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from vexo_lanthor.spark.metrics.accuracy import metrics as am
from vexo_lanthor.spark.metrics.bias import metrics as bm
from vexo_lanthor.spark.metrics.encodings import metrics as em
from vexo_lanthor.spark.metrics.recommender import metrics as rm

PLAIN = {"a": "a", "p": "p", "c": "c", "r": "r", "w": "w"}
AWKWARD = {"a": "a.b", "p": "p%q", "c": "c`d", "r": "r`.s", "w": "w.%s"}
NAN = float("nan")


def renamed(frame: DataFrame, names: dict) -> DataFrame:
    return frame.toDF(*(names.get(name, name) for name in frame.columns))


def normal(value, back: dict):
    """One comparable form of an answer: frames as sorted rows, names mapped back to the plain ones."""
    if isinstance(value, DataFrame):
        rows = [tuple(normal(v, back) for v in row) for row in value.collect()]
        return [normal(name, back) for name in value.columns], sorted(rows, key=repr)
    if isinstance(value, pd.DataFrame):
        return normal(list(value.columns), back), normal(value.to_numpy().tolist(), back)
    if isinstance(value, DataProfile):
        return sorted((normal(p, back) for p in value.feature_profiles), key=repr)
    if isinstance(value, FeatureDataProfile):
        return normal((value.feature, value.type, value.minimum, value.maximum, value.distinct_values,
                       value.missing_values, value.missing_values_percentage), back)
    if inspect.isgenerator(value) or type(value).__name__ in ("map", "zip"):
        return normal([row for _, row in value], back)
    if isinstance(value, pd.Series):
        return normal(list(value.index), back), normal(value.tolist(), back)
    if isinstance(value, (list, tuple)):
        return [normal(v, back) for v in value]
    if isinstance(value, str):
        for plain, awkward in sorted(back.items(), key=lambda item: -len(item[0])):
            value = value.replace(plain, awkward)
        return value
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    return value


# ------------------------------------------------------------------ datasets

ROWS = [
    (1.0, "k1", 0, 1, 1), (2.5, "k2", 1, 0, 1), (NAN, "k3", 0, 1, 0), (None, None, 2, 0, 0),
    (2.5, "k5", 1, 1, 1), (-3.0, "k6", None, 0, 1), (2.5, "k5", 1, 0, 0), (7.0, "k8", 2, 1, 1),
]
SCHEMA = StructType([StructField("a", DoubleType()), StructField("p", StringType()), StructField("c", LongType()),
                     StructField("t", IntegerType()), StructField("y", IntegerType())])


def kinds(n: dict) -> dict:
    return dict(feature_names=[n["a"], n["p"], n["c"]], continuous_features=[n["a"]], categorical_features=[n["c"]],
                id_features=[n["p"]], target_name="t", prediction_name="y", name="named")


def splits(spark, n: dict) -> dict:
    frame = renamed(spark.createDataFrame(ROWS, SCHEMA), n)
    return {"training_data": frame.limit(5), "validation_data": frame.limit(8).subtract(frame.limit(5)),
            "testing_data": frame.filter("false")}


def simple(spark, n):
    return SimpleSparkDataset(**splits(spark, n), **kinds(n), is_algorithmic=True)


def bias(spark, n):
    return BiasSparkDataset(**splits(spark, n), **kinds(n), protected_name=n["c"], retain_protected_feature=True,
                            is_algorithmic=True)


DATASET_CALLS = {
    "histogram": lambda ds, n: [ds.histogram(n[key], bins=2) for key in ("a", "p", "c")] + [ds.histogram("t")],
    "feature extremes": lambda ds, n: [ds.feature_min(n["a"]), ds.feature_max(n["a"], DatasetSegment.TRAINING),
                                       ds.feature_min(n["c"], mask=f"{qc(n['a'])} > 1")],
    "statistics": lambda ds, n: [ds.mean(n["a"]), ds.median(n["a"]), ds.quantiles(n["a"], [0.25, 0.9]),
                                 ds.feature_combined_std(ds, n["a"]), ds.all_identical(n["c"]),
                                 ds.get_feature_categories(n["c"]), ds.get_feature_categories(n["a"])],
    "conditions": lambda ds, n: [ds.filter_count(f"{qc(n['a'])} > 1 and not {qc(n['c'])} == 2"),
                                 ds.filter_count(f"{qc(n['p'])} != 'k5'", DatasetSegment.VALIDATION),
                                 ds.filter(f"{qc(n['a'])} > 1").number_of_samples,
                                 ds.feature(n["c"], f"{qc(n['a'])} <= 2.5"),
                                 ds.get_segment_data("t", DatasetSegment.TRAINING, f"{qc(n['c'])} == 1")],
    "profiles": lambda ds, n: [ds.generate_data_profile(),
                               ds.get_feature_profile(n["c"], ds.feature(n["c"]), FeatureType.Categorical)],
    "violations": lambda ds, n: [ds.check_column_ordering_violations(n["a"], n["c"]),
                                 ds.check_duplicate_row_violations((n["a"], n["c"])),
                                 ds.check_duplicate_row_violations(),
                                 ds.check_missing_ids(n["p"], [n["c"]])],
    "kinds": lambda ds, n: [[ds.is_numerical(name), ds.is_categorical_feature(name), ds.is_continuous_feature(name),
                             ds.is_id_feature(name), ds.is_date_feature(name)] for name in n.values()],
    "splits": lambda ds, n: [ds.feature_training(n["a"]), ds.feature_validation(n["c"], f"{qc(n['a'])} > 0"),
                             ds.feature_testing(n["p"]), ds.compare_feature(ds, n["a"]), ds.compare_feature(ds, "t"),
                             ds.get_metric_calculation_params(f"{qc(n['c'])} == 1")[0], ds.to_dataframe()],
    "predictions": lambda ds, n: _cached_predictions(ds, n),
    "charts and spreads": lambda ds, n: [ds.most_frequent_values(n["p"], 2), ds.most_frequent_values(n["a"], 2),
                                         ds.combined_finite_spread(ds, n["a"]), ds.combined_finite_spread(ds, n["c"]),
                                         ds.get_restricted_features()],
}


def _cached_predictions(ds, n):
    ds.cache_predictions(ds._all_data, "y", f"{qc(n['c'])} >= 1")
    cache = ds.get_predictions_cache()
    return [cache.get_data(f"{qc(n['a'])} > 1"), cache.get_target(), cache.get_predicted(), cache.get_protected()]


PROPERTIES = sorted(
    name for name, member in inspect.getmembers(BiasSparkDataset)
    if isinstance(member, property) and not name.startswith("_") and name not in ("id", "data_backend")
)


@pytest.mark.parametrize("make", [simple, bias], ids=["simple", "bias"])
def test_every_dataset_member_reads_awkward_names(spark, make):
    plain, awkward = make(spark, PLAIN), make(spark, AWKWARD)
    back = dict(zip(AWKWARD.values(), PLAIN.values()))
    for name in PROPERTIES:
        if not hasattr(plain, name):
            continue
        assert normal(getattr(awkward, name), back) == normal(getattr(plain, name), {}), name
    for name, call in DATASET_CALLS.items():
        assert normal(call(awkward, AWKWARD), back) == normal(call(plain, PLAIN), {}), name
    if make is bias:
        assert awkward.get_protected_metric_calculation_params() == AWKWARD["c"]
    # The histogram of every feature is what charting asks for.
    assert awkward.histogram(AWKWARD["a"], bins=2) == [["-3.0", "2.0", "7.0"], [2, 4]]


# ------------------------------------------------------------------ handlers and metrics

def _keyed(spark, n, rows, value):
    schema = StructType([StructField(n["a"], StringType()), StructField(n["p"], StringType()),
                         StructField(n[value], DoubleType())])
    return spark.createDataFrame(rows, schema)


PRED = [("u1", "i1", 0.9), ("u1", "i2", 0.2), ("u1", "i3", 0.6), ("u2", "i1", 0.7), ("u2", "i3", 0.4),
        ("u3", "i2", 0.8)]
LABEL = [("u1", "i1", 1.0), ("u1", "i2", 0.0), ("u1", "i3", 0.7), ("u2", "i1", 1.0), ("u2", "i3", 0.6),
         ("u3", "i2", NAN)]
SCORED = [(1.0, 1.0, "m", 1, 0.5), (0.0, 1.0, "f", 1, 1.5), (1.0, 0.0, "m", 2, 2.0), (0.0, 0.0, "f", 2, 0.0),
          (1.0, 1.0, "f", 3, 1.0), (NAN, 1.0, "m", 3, 3.0)]


def metric_calls(spark, n):
    keys = dict(user_col=n["a"], item_col=n["p"])
    pred, label = _keyed(spark, n, PRED, "c"), _keyed(spark, n, LABEL, "r")
    metadata = spark.createDataFrame(
        [("i1", 1.0, 0.0), ("i2", 0.0, 1.0), ("i3", 1.0, 1.0)],
        StructType([StructField(n["p"], StringType()), StructField(n["w"], DoubleType()),
                    StructField(n["r"], DoubleType())]))
    scored = spark.createDataFrame(SCORED, StructType([
        StructField(n["a"], DoubleType()), StructField(n["p"], DoubleType()), StructField(n["c"], StringType()),
        StructField(n["w"], IntegerType()), StructField(n["r"], DoubleType())]))
    embeddings = spark.createDataFrame(
        [(1, Vectors.dense([1.0, 2.0])), (2, Vectors.dense([2.0, 0.5])), (3, Vectors.dense([0.0, 1.0]))],
        StructType([StructField(n["a"], IntegerType()), StructField(n["c"], VectorUDT())]))
    moved = embeddings.limit(2)
    sample = scored.select(column(n["r"]))
    other = scored.filter(column(n["w"]) > 1).select(column(n["r"]))
    texts = scored.select(column(n["c"]))
    # Enough rows for a full neighbourhood; the text column is left out of the distance.
    neighbours = spark.createDataFrame(
        [(float(i % 2), float(i % 3), float(i), i % 4) for i in range(12)],
        StructType([StructField(n["a"], DoubleType()), StructField(n["p"], DoubleType()),
                    StructField(n["r"], DoubleType()), StructField(n["w"], IntegerType())]))
    return {
        "relevance": lambda: [rm.spark_precision(pred, label, **keys), rm.spark_recall_score(pred, label, **keys),
                              rm.spark_f1_score(pred, label, **keys)],
        "ranking": lambda: [rm.spark_map_at_k(pred, label, relevance_threshold=0.5, **keys),
                            rm.spark_mar_at_k(pred, label, relevance_threshold=0.5, **keys),
                            rm.spark_ndcg(pred, label, **keys)],
        "errors": lambda: [rm.spark_mae(pred, label, **keys), rm.spark_rmse(pred, label, **keys)],
        "diversity": lambda: [rm.spark_coverage(pred, **keys), rm.spark_personalisation(pred, metadata, k=2, **keys),
                              rm.spark_intra_list_similarity(pred, metadata, k=2, **keys)],
        "drift over time": lambda: [rm.spark_concept_drift(n["a"], n["p"], scored, timestamp_col=n["w"]),
                                    rm.spark_prediction_drift(n["r"], scored, timestamp_col=n["w"]),
                                    rm.spark_reconstruction_loss(n["a"], n["r"], scored)],
        "accuracy": lambda: [am.spark_accuracy(n["a"], n["p"], scored),
                             am.spark_true_pos_rate(n["a"], n["p"], 1, scored),
                             am.spark_true_neg_rate(n["a"], n["p"], 0, scored)],
        "bias": lambda: [bm.spark_demographic_parity(n["a"], 1, scored),
                         bm.spark_equal_opportunity(n["a"], n["p"], 1, scored),
                         bm.spark_equal_odds_tpr(n["a"], n["p"], 1, scored),
                         bm.spark_equal_odds_tnr(n["a"], n["p"], 0, scored),
                         bm.spark_individual_fairness(n["a"], n["p"], neighbours),
                         bm.spark_metric_diff(accuracy, n["a"], n["p"], n["c"], scored, "m", "f", 1, 0)],
        "encodings": lambda: [em.spark_encoding_drift(embeddings, moved, n["a"], encoding_col=n["c"]),
                              em.spark_hypercube_iou(embeddings, moved, n["a"], encoding_col=n["c"])],
        "handlers": lambda: [spark_histogram_handler(sample, other, number_of_bins=3),
                             spark_histogram_handler(texts, texts.limit(3), is_categorical=True),
                             spark_ks_2samp(sample, other), get_cdf(sample, n["w"])],
    }


def test_every_handler_and_metric_reads_awkward_names(spark):
    plain, awkward = metric_calls(spark, PLAIN), metric_calls(spark, AWKWARD)
    back = dict(zip(AWKWARD.values(), PLAIN.values()))
    for name in plain:
        expected = normal(plain[name](), {})
        assert normal(awkward[name](), back) == expected, name
        assert all(value is not None for value in expected), name


@pytest.mark.parametrize("kind", ["metric", "drift"])
def test_dataset_tree_rules_over_awkward_names_read_back(spark, kind):
    """Names holding a backquote, a trailing backslash, a newline, quotes, a dot and a blank: every rule
    a Spark tree writes and simplifies counts its own rows."""
    import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler)
    from support.dataset_trees import AWKWARD_KINDS, awkward_tree_reads_back

    def dataset(frame):
        return SimpleSparkDataset(validation_data=spark.createDataFrame(frame), prediction_name="p", **AWKWARD_KINDS)

    awkward_tree_reads_back(kind, dataset)
