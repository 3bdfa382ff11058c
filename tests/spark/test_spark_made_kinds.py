"""The types Spark itself makes, through the dataset trees and the snapshot scans, beside the pandas twin.

One table holds what a Spark user's frame holds and no pandas frame makes: a duration
(``DayTimeIntervalType``, ``end - start``), a ``DecimalType(38,18)``, a binary column, an
array, a struct and a map, beside a double, a text and a boolean with nulls. Its pandas
twin is the frame ``toPandas`` gives (the decimal as the double Spark compares it as). The
array, struct, map and binary columns are left out of the Spark dataset with one warning
naming them; every rule a tree writes reads back on the Spark dataset and on the twin to
the rows its segment holds, with driver-finished nodes, Spark-counted levels and both.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler)
from support.analysis_store import sqlite_store
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment

ROWS = 600
CUT = 420
NESTED = ["tags", "st", "mp", "raw"]
CONTINUOUS = ["x", "wait", "amt"]
CATEGORICAL = ["s", "b"]
BIAS = BiasParams("g", ["a"], ["b"], 1, 0)
BUDGETS = {"driver": 10**9, "mixed": 120 * 8, "spark": 0}


def rows(seed: int, drifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 30 * 86400, ROWS), "s")
    wait = pd.to_timedelta(rng.integers(0, 2 * 86400, ROWS) * (2 if drifted else 1), "s")
    y = (wait.total_seconds().to_numpy() > 86400) ^ (rng.random(ROWS) < 0.2)
    s = rng.choice(["u", "v", "w"], ROWS).astype(object)
    s[::7] = None
    b = (rng.random(ROWS) < 0.5).astype(object)
    b[::5] = None
    return pd.DataFrame({
        "x": rng.normal(size=ROWS), "start": start, "end": start + wait, "s": s, "b": b,
        "amt": rng.integers(0, 10**6, ROWS) / 100, "g": rng.choice(["a", "b"], ROWS),
        "y": y.astype(np.int64), "p": np.where(rng.random(ROWS) < 0.8, y, ~y).astype(np.int64),
    })


def spark_frame(spark, frame: pd.DataFrame):
    import pyspark.sql.functions as F
    from pyspark.sql import types as T

    schema = T.StructType([
        T.StructField("x", T.DoubleType()), T.StructField("start", T.TimestampType()),
        T.StructField("end", T.TimestampType()), T.StructField("s", T.StringType()),
        T.StructField("b", T.BooleanType()), T.StructField("amt", T.DoubleType()),
        T.StructField("g", T.StringType()), T.StructField("y", T.LongType()), T.StructField("p", T.LongType())])
    records = [tuple(None if v is None else (v.to_pydatetime() if isinstance(v, pd.Timestamp) else
                                             v.item() if isinstance(v, np.generic) else v) for v in row)
               for row in frame.itertuples(index=False, name=None)]
    made = spark.createDataFrame(records, schema)
    return made.select(
        "x", (F.col("end") - F.col("start")).alias("wait"), F.col("amt").cast(T.DecimalType(38, 18)).alias("amt"),
        "s", "b", F.split(F.concat_ws(",", "s", "g"), ",").alias("tags"),
        F.struct("g", "s").alias("st"), F.create_map("g", "y").alias("mp"),
        F.encode(F.coalesce("s", F.lit("?")), "utf-8").alias("raw"), "g", "y", "p")


def pandas_twin(frame) -> pd.DataFrame:
    twin = frame.drop(*NESTED).toPandas()
    return twin.astype({"amt": float})


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield


@pytest.fixture(scope="module")
def twins(spark):
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    made = {}
    for name, seed, drifted in (("base", 0, False), ("comparison", 1, True)):
        table = rows(seed, drifted)
        training, validation = (spark_frame(spark, part) for part in (table.iloc[:CUT], table.iloc[CUT:]))
        roles = dict(target_feature="y", protected_feature="g", dataset_name=name,
                     cat_features=CATEGORICAL + NESTED, cont_features=CONTINUOUS)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            on_spark = BiasSparkDatasetBuilder.from_split_spark_dataframes(
                training=training, validation=validation, predicted_feature="p", **roles).build()
        left_out = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
        assert len(left_out) == 1 and all(f"'{n}'" in left_out[0] for n in NESTED), left_out
        roles["cat_features"] = CATEGORICAL
        on_pandas = BiasDatasetBuilder.from_split_dataframes(
            training=pandas_twin(training), validation=pandas_twin(validation), prediction_feature="p",
            **roles).build()
        made[name] = (on_spark, on_pandas)
    return made


def test_nested_and_binary_columns_leave_the_dataset_with_one_warning_and_the_rest_is_checksummed(twins):
    on_spark, _ = twins["base"]
    assert not set(NESTED) & set(on_spark.feature_names)
    assert not set(NESTED) & set(on_spark.features_validation.columns)
    assert on_spark.overall_checksum and set(CONTINUOUS + CATEGORICAL) <= set(on_spark.feature_names)


@pytest.mark.parametrize("role", ["target", "prediction"])
def test_a_nested_target_or_prediction_is_refused_by_name(spark, role):
    from vexo_lanthor.spark.datasets import SimpleSparkDataset

    frame = spark_frame(spark, rows(0, False).iloc[:40])
    names = dict(target_name="mp" if role == "target" else "y", prediction_name="mp" if role == "prediction" else "p")
    features = [c for c in frame.columns if c not in names.values()]
    with pytest.raises(ValueError, match="'mp'"), warnings.catch_warnings():
        warnings.simplefilter("ignore", NotApplicableWarning)
        SimpleSparkDataset(validation_data=frame, feature_names=features, categorical_features=features, **names)


def _metric_tree(data):
    from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
    from vexo_lanthor.core.metrics.accuracy import accuracy

    return VexoMetricDecisionTree(x=data, model=None, metric=accuracy, maximize=False, threshold=0.95,
                                  min_samples=25, max_depth=4, find_most_granular=True)


def _drift_tree(data, comparison):
    from vexo_lanthor.core import measures
    from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset

    return VexoDriftDecisionTreeDataset(data, comparison, "x", measure=measures.psi, min_samples=25, max_depth=3,
                                        threshold=0.0, find_most_granular=True, is_categorical=False,
                                        breakpoints=np.linspace(-4.0, 4.0, 9))


TREES = {"metric": lambda pair, comparison: _metric_tree(pair[0]),
         "drift": lambda pair, comparison: _drift_tree(pair[0], comparison[0])}


@pytest.mark.parametrize("budget", list(BUDGETS))
@pytest.mark.parametrize("family", list(TREES))
def test_every_rule_over_spark_made_kinds_reads_back_on_spark_and_on_the_pandas_twin(twins, family, budget,
                                                                                     monkeypatch):
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", BUDGETS[budget])
    (on_spark, on_pandas), comparison = twins["base"], twins["comparison"]
    tree = TREES[family]((on_spark, on_pandas), comparison)
    tree.build_decision_tree()
    segments = tree.get_all_segments(False, include_segments_below_min=True)
    rules = [rule for rule in segments if rule != "all"]
    assert rules
    if family == "metric":
        # The duration decides the outcome: the tree cuts it, as the span its clauses name.
        assert any("`wait`" in rule for rule in rules), rules
    sizes = {rule: segments[rule].number_of_samples for rule in rules}
    # A drift tree sizes a segment by its base rows of every split, a metric tree by its validation rows.
    split = DatasetSegment.VALIDATION if family == "metric" else tree.dataset_segment
    assert {rule: on_spark.filter_count(rule, split) for rule in rules} == sizes
    assert {rule: on_pandas.filter_count(rule, split) for rule in rules} == sizes


SCANS = {
    "scan_accuracy_metrics_rca": dict(metric_filter=["accuracy"], minimum_segment_size=25),
    "scan_bias_metrics_rca": dict(metric_filter=["demographic_parity"], minimum_segment_size=25),
    "scan_target_drift_metrics_rca": dict(drift_measures=["psi"], minimum_segment_size=25),
    "scan_data_issues": {},
}


@pytest.mark.parametrize("budget", ["driver", "spark"])
def test_root_cause_and_data_scans_take_spark_made_kinds_at_every_budget(twins, store, budget, monkeypatch):
    from vexo_lanthor.core.projects import Project

    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", BUDGETS[budget])
    (base, _), (comparison, _) = twins["base"], twins["comparison"]
    made = Project("spark kinds").snapshots.create(name=f"spark kinds {budget}", dataset=base,
                                                   comparison_dataset=comparison, model=None, bias_params=BIAS)
    for name, options in SCANS.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            getattr(made, name)(**options)
        for warning in caught:
            if issubclass(warning.category, NotApplicableWarning):
                # What is left out is a measure the kind does not take, named with its feature.
                assert "'wait'" in str(warning.message) or "'amt'" in str(warning.message), str(warning.message)


@pytest.mark.parametrize("condition", [
    '`s` != "u"', 'not (`s` == "u")', '`b` != True', 'not (`b` == True)', '(`b` == False) or `s` != "v"',
    'not (`s` == "u" and `b` == True)', '`wait` <= "0 days 22:00:00"', 'not (`wait` > "1 days 02:30:00")',
    '`amt` > 5000.5',
])
def test_a_condition_over_nulls_selects_on_spark_what_it_selects_on_the_pandas_twin(twins, condition):
    # A text or boolean null reads as the twin's missing cell (an object column's None; the booleans with
    # gaps the twin holds as the nullable booleans they stand for, its NA): only "!=" holds it, so
    # "not (... == ...)" selects it too.
    on_spark, on_pandas = twins["base"]
    assert not isinstance(on_pandas.features_validation["s"].dtype, pd.api.extensions.ExtensionDtype)
    assert str(on_pandas.features_validation["b"].dtype) == "boolean"
    counts = [data.filter_count(condition, DatasetSegment.VALIDATION) for data in (on_spark, on_pandas)]
    assert counts[0] == counts[1] and 0 < counts[0] < ROWS - CUT, counts


def _gapped(spark, backend: str):
    """A bias dataset of 300 rows whose boolean, float and decimal features have gaps, and a complete float."""
    from decimal import Decimal

    from pyspark.sql import types as T

    rng = np.random.default_rng(5)
    n = 300
    flag = (rng.random(n) < 0.5).astype(object)
    flag[::9] = None
    f = rng.normal(size=n)
    f[::11] = np.nan
    amt = np.array([Decimal(int(v)) / 100 for v in rng.integers(0, 10**5, n)], dtype=object)
    amt[::13] = None
    frame = pd.DataFrame({"flag": flag, "f": f, "amt": amt, "whole": rng.normal(size=n),
                          "gone": pd.Series([None] * n, dtype=object), "g": rng.choice(["a", "b"], n),
                          "y": rng.integers(0, 2, n)})
    roles = dict(target_feature="y", protected_feature="g", cat_features=["flag", "gone"],
                 cont_features=["f", "amt", "whole"])
    if backend == "pandas":
        from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

        return BiasDatasetBuilder.from_split_dataframes(training=frame.iloc[:200].reset_index(drop=True),
                                                        validation=frame.iloc[200:].reset_index(drop=True),
                                                        **roles).build()
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    schema = T.StructType([T.StructField("flag", T.BooleanType()), T.StructField("f", T.DoubleType()),
                           T.StructField("amt", T.DecimalType(38, 18)), T.StructField("whole", T.DoubleType()),
                           T.StructField("gone", T.StringType()), T.StructField("g", T.StringType()),
                           T.StructField("y", T.LongType())])
    records = [tuple(None if v is None or (isinstance(v, float) and np.isnan(v) and name != "f") else
                     v.item() if isinstance(v, np.generic) else v for name, v in zip(frame.columns, row))
               for row in frame.itertuples(index=False, name=None)]
    training, validation = (spark.createDataFrame(part, schema) for part in (records[:200], records[200:]))
    return BiasSparkDatasetBuilder.from_split_spark_dataframes(training=training, validation=validation,
                                                               **roles).build()


def test_identical_values_and_columns_without_values_read_alike_on_spark_and_pandas(spark):
    from vexo_lanthor.core import measures
    from vexo_lanthor.core.measures.drift_measures import measure_column

    found = {}
    for backend in ("spark", "pandas"):
        first, second = _gapped(spark, backend), _gapped(spark, backend)
        # A missing value equals nothing: only the complete column (and the target) is the same in both.
        identical = {name: first.compare_feature(second, name) for name in ("flag", "f", "amt", "whole", "y")}
        refusals = {}
        for measure, categorical in ((measures.kolmogorov_smirnov, False), (measures.psi, True),
                                     (measures.jensen_shannon, True)):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                applies, _ = measure_column(measure, "gone", first.feature("gone"), second.feature("gone"),
                                            is_categorical=categorical, breakpoints=None)
            refusals[measure.__name__] = (applies, [str(w.message) for w in caught
                                                    if issubclass(w.category, NotApplicableWarning)])
        found[backend] = identical, refusals
    assert found["spark"] == found["pandas"]
    assert found["spark"][0] == {"flag": False, "f": False, "amt": False, "whole": True, "y": True}
    assert all(not applies and any("holds no value" in text for text in said)
               for applies, said in found["spark"][1].values())


@pytest.mark.parametrize("budget", ["driver", "mixed"])
def test_a_metric_tree_over_spark_made_kinds_finds_the_segments_of_its_pandas_twin(twins, budget, monkeypatch):
    from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
    from vexo_lanthor.core.metrics.accuracy import accuracy

    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", BUDGETS[budget])
    found = []
    for data in twins["base"]:
        # The kinds both back ends split on alike (pandas leaves a time span out of its dataset trees).
        tree = VexoMetricDecisionTree(x=data, model=None, metric=accuracy, maximize=False, threshold=0.95,
                                      min_samples=25, max_depth=4, find_most_granular=True,
                                      split_on_features=["x", "amt", "s", "b"])
        tree.build_decision_tree()
        segments = tree.get_all_segments(False, include_segments_below_min=True)
        # A boolean's rule names False on Spark where its 0/1 twin names 0.0: the rows are the same.
        found.append(sorted(summary.number_of_samples for summary in segments.values()))
    assert found[0] == found[1] and len(found[0]) > 5


# ------------------------------------------------------------------ kinds x entry points, Spark beside pandas

def _kind_cells(kind: str, codes: np.ndarray, drifted: bool) -> list:
    """The cells of one kind of column, from codes 0..49 (doubled where the comparison drifted)."""
    import datetime
    from decimal import Decimal

    scaled = codes * (2 if drifted else 1)
    gap = lambda position, every: position % every == 0  # noqa: E731
    if kind == "IntegerType":
        return [int(v) * 10**7 for v in scaled]
    if kind in ("LongType past 2**53", "LongType past 2**53 with nulls"):
        nulls = kind.endswith("nulls")
        return [None if nulls and gap(i, 10) else 2**60 + 3 * int(v) + 1 for i, v in enumerate(scaled)]
    if kind == "FloatType with NaN and null":
        return [None if gap(i, 11) else math.nan if gap(i, 13) else float(np.float32(v / 3)) for i, v in
                enumerate(scaled)]
    if kind == "DoubleType with NaN and null":
        return [None if gap(i, 11) else math.nan if gap(i, 13) else int(v) / 7 for i, v in enumerate(scaled)]
    if kind == "DecimalType(10,2) with null":
        return [None if gap(i, 9) else Decimal(int(v) * 137) / 100 for i, v in enumerate(scaled)]
    if kind == "BooleanType with null":
        return [None if gap(i, 7) else bool(v % 4 == 0) != drifted for i, v in enumerate(codes)]
    if kind == "TimestampNTZType":
        return [datetime.datetime(2020, 1, 1) + datetime.timedelta(hours=7 * int(v)) for v in scaled]
    raise AssertionError(kind)


KIND_TYPES = {"IntegerType": "int", "LongType past 2**53": "bigint", "LongType past 2**53 with nulls": "bigint",
              "FloatType with NaN and null": "float", "DoubleType with NaN and null": "double",
              "DecimalType(10,2) with null": "decimal(10,2)", "BooleanType with null": "boolean",
              "TimestampNTZType": "timestamp_ntz"}
# An odd name, so that every entry point also quotes the column it reads.
ODD = "k é.`x` 1"
KIND_ROWS, KIND_CUT = 600, 400


def _kind_frames(spark, kind: str, seed: int, drifted: bool):
    """Training and validation Spark frames of one kind of feature beside a double, a group, target and
    prediction (no kind declared anywhere)."""
    from pyspark.sql import types as T

    rng = np.random.default_rng(seed)
    cells = _kind_cells(kind, rng.integers(0, 50, KIND_ROWS), drifted)
    x = rng.normal(size=KIND_ROWS) * (2 if drifted else 1)
    g, y = rng.choice(["a", "b"], KIND_ROWS), rng.integers(0, 2, KIND_ROWS)
    p = np.where(rng.random(KIND_ROWS) < 0.8, y, 1 - y)
    schema = T.StructType([T.StructField(ODD, T._parse_datatype_string(KIND_TYPES[kind])),
                           T.StructField("x", T.DoubleType()), T.StructField("g", T.StringType()),
                           T.StructField("y", T.LongType()), T.StructField("p", T.LongType())])
    records = [(cells[i], float(x[i]), str(g[i]), int(y[i]), int(p[i])) for i in range(KIND_ROWS)]
    return spark.createDataFrame(records[:KIND_CUT], schema), spark.createDataFrame(records[KIND_CUT:], schema)


def _plain_twin(frame) -> pd.DataFrame:
    """The rows as ``toPandas`` gives them, an integer column with nulls as the ``Int64`` it stands for
    (``toPandas`` rounds it through float64)."""
    table = frame.toPandas()
    for field in frame.schema.fields:
        if field.dataType.typeName() in ("integer", "long") and table[field.name].isna().any():
            table[field.name] = pd.array([row[0] for row in frame.select(f"`{field.name.replace('`', '``')}`")
                                         .collect()], dtype="Int64")
    return table


def _kind_snapshots(spark, kind: str, backend: str):
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    made = []
    for name, seed, drifted in (("base", 0, False), ("comparison", 1, True)):
        training, validation = _kind_frames(spark, kind, seed, drifted)
        roles = dict(target_feature="y", protected_feature="g", dataset_name=f"{kind} {backend} {name}")
        if backend == "spark":
            made.append(BiasSparkDatasetBuilder.from_split_spark_dataframes(
                training=training, validation=validation, predicted_feature="p", **roles).build())
        else:
            made.append(BiasDatasetBuilder.from_split_dataframes(
                training=_plain_twin(training), validation=_plain_twin(validation), prediction_feature="p",
                **roles).build())
    project = Project(f"{kind} {backend}")
    return (project.snapshots.create(name=backend, dataset=made[0], comparison_dataset=made[1], model=None,
                                     bias_params=BIAS),
            project.snapshots.create(name=f"{backend} other", dataset=made[1], model=None, bias_params=BIAS))


def _value(value) -> str:
    try:
        return repr(round(float(value), 9))
    except (TypeError, ValueError):
        return str(value)


ENTRY_POINTS = {
    "scan_drift_metrics": {"drift_measures": ["psi", "jensen_shannon", "kolmogorov_smirnov"],
                           "thresholds": {"psi": (0.0, 0.2), "jensen_shannon": (0.0, 0.1)}},
    "scan_drift_metrics_rca": {"drift_measures": ["psi"], "features": [ODD], "thresholds": {"psi": (0.0, 0.2)}},
    "scan_accuracy_metrics_rca": {"metric_filter": ["accuracy"], "minimum_segment_size": 60},
    "scan_bias_metrics": {"metric_filter": ["individual_fairness", "demographic_parity"],
                          "thresholds": {"individual_fairness": (-1.0, 0.0), "demographic_parity": (-1.0, 0.0)},
                          "ignore_upper_threshold": False},
    "scan_bias_metrics_rca": {"metric_filter": ["demographic_parity"], "minimum_segment_size": 60},
    "scan_fingerprints": {"other": "other"},
}


@pytest.fixture(scope="module")
def kind_snapshots(spark, store):
    made = {}

    def snapshots(kind: str):
        if kind not in made:
            made[kind] = {backend: _kind_snapshots(spark, kind, backend) for backend in ("spark", "pandas")}
        return made[kind]

    return snapshots


@pytest.mark.slow
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
@pytest.mark.parametrize("kind", list(KIND_TYPES))
def test_a_scan_over_a_spark_kind_finds_what_it_finds_on_the_plain_pandas_twin(kind_snapshots, kind, entry):
    """Every Spark kind through the scans a user calls, beside the pandas twin of the same rows: the same kinds
    guessed, segments, issues and measures, and the same measures left out by name (a long past 2**53 was binned
    and spread as doubles, its drift missed or mismeasured, its metric trees split it elsewhere or stopped on a
    bare "boolean value of NA is ambiguous"; individual fairness read the protected column as a feature and
    measured unscaled distances; a boolean with nulls and a long with nulls fingerprinted as another column)."""
    found = {}
    for backend, (snapshot, other) in kind_snapshots(kind).items():
        dataset = snapshot.dataset
        options = {name: other if value == "other" else value for name, value in ENTRY_POINTS[entry].items()}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            segments, issues, _ = getattr(snapshot, entry)(**options)
        said = sorted({str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)})
        sizes = sorted(int(size) for size in segments["number_of_samples"]) if len(segments) else []
        measured = sorted(tuple(_value(row.get(column)) for column in (
            "name", "feature", "measure", "measure_value", "metric", "metric_value") if column in issues.columns)
            for _, row in issues.iterrows())
        kinds = (ODD in dataset.categorical_features, ODD in dataset.continuous_features)
        found[backend] = kinds, sizes, measured, said
    assert found["spark"] == found["pandas"]
    if entry in ("scan_drift_metrics", "scan_drift_metrics_rca"):
        # The planted drift of the column is found, not waved away.
        assert any(f"'{ODD}'" in str(issue) for issue in found["spark"][2]), found["spark"][2]
    if entry == "scan_bias_metrics":
        assert not [text for text in found["spark"][3] if "'g'" in text]
