"""Snapshot scans on a Spark snapshot beside the pandas snapshot of the same rows.

One table of 600 rows (a number, a text, a protected group, a target and a prediction, two
rows planted twice) split by position, and a comparison table whose number drifted
(``x * 2 + 1``); both back ends get a bias dataset of each and one snapshot, in one store.
A scan runs on both and finds the same, or the Spark snapshot refuses it by name.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from support.bound_alone import judge_at_the_bound
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.charting import MAX_CHARTED_VALUES, OTHER_VALUES_LABEL, generate_summary_histograms
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vexo_lanthor.core.db.models import ScanRecord, ScanStatus, get_session
from vexo_lanthor.core.projects import Project
import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler the metric root-cause scans use)
from vexo_lanthor.spark.datasets import SimpleSparkDataset
from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

N_ROWS = 600
CUT = 400  # training rows, then validation rows
BIAS = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                  negative_outcome_label=0)


def table(seed: int, drifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    x = rng.normal(size=N_ROWS)
    y = (rng.random(N_ROWS) < 0.5).astype("int64")
    frame = pd.DataFrame({
        "x": x * 2 + 1 if drifted else x,
        "c": rng.choice(["u", "v", "w"], N_ROWS),
        "g": rng.choice(["a", "b"], N_ROWS),
        "y": y,
        "p": np.where(rng.random(N_ROWS) < 0.8, y, 1 - y).astype("int64"),
    })
    # Two rows planted twice each: the duplicate-row scan has something to find.
    frame.iloc[[10, 20]] = frame.iloc[[5, 6]].to_numpy()
    return frame


def dataset(spark, backend: str, frame: pd.DataFrame, name: str, continuous=("x",)):
    training, validation = frame.iloc[:CUT].reset_index(drop=True), frame.iloc[CUT:].reset_index(drop=True)
    kinds = dict(target_feature="y", cat_features=["c"], cont_features=list(continuous), dataset_name=name,
                 protected_feature="g")
    predicted = "p" in frame.columns
    if backend == "pandas":
        builder = BiasDatasetBuilder.from_split_dataframes(training=training, validation=validation,
                                                           **kinds, **({"prediction_feature": "p"} if predicted else {}))
    else:
        builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
            training=spark.createDataFrame(training), validation=spark.createDataFrame(validation),
            **kinds, **({"predicted_feature": "p"} if predicted else {}))
    return builder.build()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield get_session()


@pytest.fixture(scope="module")
def snapshots(spark, store):
    project = Project("spark beside pandas")
    made = {}
    for backend in ("pandas", "spark"):
        base = dataset(spark, backend, table(0, drifted=False), f"{backend} base")
        comparison = dataset(spark, backend, table(1, drifted=True), f"{backend} comparison")
        made[backend] = project.snapshots.create(name=backend, dataset=base, comparison_dataset=comparison,
                                                 model=None, bias_params=BIAS)
        # A second snapshot of the drifted rows, for the scans that compare two snapshots.
        made[f"{backend} other"] = project.snapshots.create(name=f"{backend} other", dataset=comparison,
                                                            model=None, bias_params=BIAS)
    return made


def found(result) -> tuple:
    segments, issues, _ = result
    return len(segments), sorted(zip(issues["name"], issues["feature"])) if len(issues) else []


def refused(scan: str, error: type = NotImplementedError, text: str = "", stored_as_failed: bool = False) -> tuple:
    return error, text or f"{scan} not implemented for DataBackend.SPARK backend.", stored_as_failed


# The expectation scans' pipeline refuses a dataset not held in pandas once the scan has started.
NOT_IN_PANDAS = refused("", TypeError, "We can only operate on VEXO Pandas datasets", stored_as_failed=True)
SUITE = [{"expect_column_values_to_be_between": {"column": "x", "min_value": -1.0, "max_value": 1.0}}]

# Every scan of a snapshot: its arguments (the string "other" stands for the second snapshot of
# the same back end), and what the Spark snapshot does: None where it runs and finds what pandas
# finds, else the error and text of its refusal, and whether the refusal is stored as a failed scan.
SCANS = [
    ("scan_drift_metrics", {}, None),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"], "features": ["x"]}, None),
    ("scan_target_drift_metrics", {}, None),
    ("scan_target_drift_metrics_rca", {"drift_measures": ["psi"], "minimum_segment_size": 150}, None),
    ("scan_accuracy_metrics", {}, None),
    ("scan_accuracy_metrics_rca", {"metric_filter": ["accuracy"], "minimum_segment_size": 60}, None),
    ("scan_bias_metrics", {"thresholds": None}, None),
    ("scan_bias_metrics_rca", {"metric_filter": ["demographic_parity"], "minimum_segment_size": 60}, None),
    # A metric over nearest neighbours, which the back end does not count from outcome totals, at a bound every
    # segment passes.
    ("scan_bias_metrics_rca", {"metric_filter": ["individual_fairness"], "minimum_segment_size": 60,
                               "thresholds": {"individual_fairness": (0.0, 0.0)}}, None),
    ("scan_duplicate_rows", {}, None),
    ("scan_data_issues", {}, None),
    ("scan_concept_drift_metrics", {}, refused("scan_concept_drift_metrics")),
    ("scan_concept_drift_metrics_rca", {}, refused("scan_concept_drift_metrics_rca")),
    ("scan_distribution_change", {}, refused("scan_distribution_change")),
    ("scan_categorical_data_metrics", {}, refused("scan_categorical_data_metrics")),
    ("scan_mixed_datatypes", {}, refused("scan_mixed_datatypes")),
    ("scan_bias_sources", {}, refused("scan_bias_sources")),
    ("scan_leakage", {}, refused("scan_leakage")),
    ("scan_target_leakage", {}, refused("scan_target_leakage")),
    ("scan_demographic_leakage", {}, refused("scan_demographic_leakage")),
    # The comparison scan names the single-dataset leakage scan, as users know it.
    ("scan_target_leakage_comparison", {}, refused("scan_target_leakage")),
    # The data-quality scans find no calculation handler for Spark once the scan has started.
    ("scan_missing_data", {}, refused("", TypeError, "No missing calculation handler for DataBackend.SPARK.", True)),
    ("scan_outliers", {}, refused("", TypeError, "No feature outlier handler for DataBackend.SPARK.", True)),
    ("scan_sparsity", {}, refused("", TypeError, "No sparsity calculation handler for DataBackend.SPARK.", True)),
    ("scan_expectations", {"json_suite": SUITE}, NOT_IN_PANDAS),
    # Refused by name before the other snapshot is profiled.
    ("scan_data_changes", {"snapshot": "other"}, refused(
        "", text="scan_data_changes not implemented for DataBackend.SPARK backend: it checks the rows of pandas "
                 "datasets with Great Expectations; build the dataset from pandas frames (a Spark frame's "
                 "toPandas()) to run it.")),
    ("scan_fingerprints", {"other": "other"}, None),
]


@pytest.mark.slow
@pytest.mark.parametrize("scan, arguments, refusal", SCANS,
                         ids=[" ".join([scan, *arguments.get("metric_filter", ())]) for scan, arguments, _ in SCANS])
def test_a_scan_runs_on_both_snapshots_or_the_spark_one_refuses_it_by_name(snapshots, store, scan, arguments,
                                                                          refusal, monkeypatch):
    if arguments.get("thresholds"):
        # Bounds every segment passes, judged alone: the twins' segments are issues on both back ends.
        judge_at_the_bound(monkeypatch)
    def run(backend: str):
        given = {name: snapshots[f"{backend} other"] if value == "other" else value
                 for name, value in arguments.items()}
        return found(getattr(snapshots[backend], scan)(**given))

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        stored = store.query(ScanRecord).count()
        if refusal is not None:
            error, text, stored_as_failed = refusal
            with pytest.raises(error) as raised:
                run("spark")
            assert str(raised.value) == text
            added = store.query(ScanRecord).order_by(ScanRecord.created.desc(), ScanRecord.id.desc()).limit(
                store.query(ScanRecord).count() - stored).all()
            # Refused before a scan is stored, or stored as failed: never as a success.
            assert [record.status for record in added] == ([ScanStatus.FAILED] if stored_as_failed else [])
            return
        expected = run("pandas")
        assert run("spark") == expected
        if arguments.get("thresholds"):
            assert expected[1]
    latest = store.query(ScanRecord).order_by(ScanRecord.created.desc(), ScanRecord.id.desc()).first()
    assert latest.status == ScanStatus.COMPLETED
    if scan == "scan_drift_metrics_rca":
        # The planted drift is found on both, not waved away as "not applicable".
        assert expected[1] and all(feature == "x" for _, feature in expected[1])
    if scan == "scan_duplicate_rows":
        assert len(expected[1]) == 2


def test_a_spark_dataset_with_infinite_values_is_stored_as_a_snapshot(spark, store):
    frame = spark.createDataFrame([(1.0, 0), (float("inf"), 1), (2.0, 0), (3.5, 1), (float("-inf"), 0)],
                                  "x double, y long")
    drifted = spark.createDataFrame([(1.0, 0), (5.0, 1), (float("inf"), 0), (3.0, 1)], "x double, y long")
    kinds = dict(feature_names=["x"], continuous_features=["x"], target_name="y")
    base, comparison = SimpleSparkDataset(frame, **kinds), SimpleSparkDataset(drifted, **kinds)
    snapshot = Project("infinite").snapshots.create(name="inf", dataset=base, comparison_dataset=comparison,
                                                    model=None)
    assert snapshot.id is not None
    labels, counts = generate_summary_histograms(base)["x"]
    # -inf counted with the smallest finite value, +inf with the largest.
    assert (labels[0], labels[-1], counts[0], counts[-1], sum(counts)) == ("1.0", "3.5", 2, 2, 5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])


@pytest.mark.slow
def test_a_free_text_column_is_charted_with_a_bounded_number_of_bars(spark, store):
    rows = 1_000_000
    # One value twice as often as the rest, so the most frequent bar is known.
    text = spark.range(rows).selectExpr("concat('t', CAST(IF(id < 2, 0, id) AS STRING)) AS t", "id % 2 AS y")
    free_text = SimpleSparkDataset(text, feature_names=["t"], categorical_features=["t"], target_name="y")
    labels, counts = generate_summary_histograms(free_text)["t"]
    assert len(labels) == len(counts) == MAX_CHARTED_VALUES + 1
    assert (labels[0], counts[0]) == ("t0", 2) and labels[-1] == OTHER_VALUES_LABEL
    assert sum(counts) == rows
    # The accessor itself still counts every value.
    small = SimpleSparkDataset(text.limit(300), feature_names=["t"], categorical_features=["t"], target_name="y")
    assert len(small.histogram("t")[0]) == 299


def _scanned(snapshot, scan: str, **arguments):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = getattr(snapshot, scan)(**arguments)
    return result, sorted({str(w.message) for w in caught if "not applicable" in str(w.message)})


@pytest.mark.slow
def test_a_bias_scan_over_a_missing_number_leaves_out_individual_fairness_alone(spark, store):
    frame = table(2, drifted=False)
    frame["w"] = np.linspace(0.0, 1.0, N_ROWS)
    frame.loc[CUT + 3, "w"] = np.nan  # a validation row: Spark holds it as NaN or null
    scanned = {}
    for backend in ("pandas", "spark"):
        snapshot = Project("missing number").snapshots.create(
            name=backend, dataset=dataset(spark, backend, frame, f"{backend} w", continuous=("x", "w")),
            model=None, bias_params=BIAS)
        scanned[backend] = _scanned(snapshot, "scan_bias_metrics", thresholds=None)
        latest = store.query(ScanRecord).order_by(ScanRecord.created.desc(), ScanRecord.id.desc()).first()
        assert latest.status == ScanStatus.COMPLETED, backend
    (pandas_result, pandas_warned), (spark_result, spark_warned) = scanned["pandas"], scanned["spark"]
    about_w = "Metric 'individual_fairness' is not applicable to feature 'w': it holds missing or infinite values"
    assert about_w in spark_warned and about_w in pandas_warned
    assert found(spark_result) == found(pandas_result)


@pytest.mark.slow
def test_a_scikit_learn_model_on_a_spark_snapshot_predicts_as_on_pandas(spark, store):
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    from vexo_lanthor.core.models.model import Model
    from vexo_lanthor.core.snapshots.snapshot_scans.accuracy_scans import validation_predictions

    frame = table(3, drifted=False).drop(columns="p")
    pandas_ds = dataset(spark, "pandas", frame, "pandas model")
    # Trained on the pandas rows, as users train on a sample and score the big table.
    fitted = make_pipeline(make_column_transformer((OneHotEncoder(), ["c"]), remainder="passthrough"),
                           LogisticRegression()).fit(pandas_ds.features_training, pandas_ds.target_training)
    results, predicted = {}, {}
    for backend in ("pandas", "spark"):
        snapshot = Project("sklearn").snapshots.create(
            name=backend, dataset=pandas_ds if backend == "pandas" else dataset(spark, backend, frame, "spark model"),
            model=Model(model_fitted=fitted), bias_params=BIAS)
        data, predictions, _, source = validation_predictions(snapshot)
        predicted[backend] = (source, np.asarray(predictions if source == "model" else
                                                 data.select(predictions).toPandas()[predictions]).tolist())
        for scan, arguments in (("scan_accuracy_metrics", {}), ("scan_bias_metrics", {"thresholds": None})):
            results[(backend, scan)] = found(_scanned(snapshot, scan, **arguments)[0])
            latest = store.query(ScanRecord).order_by(ScanRecord.created.desc(), ScanRecord.id.desc()).first()
            assert latest.status == ScanStatus.COMPLETED, (backend, scan)
    # The Spark rows are predicted in the executors, to the pandas twin's values.
    assert predicted["spark"][0] == "handler"
    assert predicted["spark"][1] == predicted["pandas"][1]
    for scan in ("scan_accuracy_metrics", "scan_bias_metrics"):
        assert results[("spark", scan)] == results[("pandas", scan)], scan


@pytest.mark.slow
def test_a_model_of_a_spark_dataset_is_refused_at_creation_without_the_executors_path(spark, store, monkeypatch):
    from sklearn.dummy import DummyClassifier

    from vexo_lanthor.core import calculation_handlers
    from vexo_lanthor.core.models.model import Model

    # As in a session that never imported vexo_lanthor.spark.models.
    monkeypatch.setitem(calculation_handlers.GENERIC_CALCULATION_HANDLERS, "predictions", {})
    unpredicted = dataset(spark, "spark", table(4, drifted=False).drop(columns="p"), "unpredicted")
    model = Model(model_fitted=DummyClassifier().fit([[0.0]], [1]))
    with pytest.raises(ValueError) as raised:
        Project("refused").snapshots.create(name="s", dataset=unpredicted, model=model, bias_params=BIAS)
    assert str(raised.value) == (
        "Snapshot 's': a model of Spark dataset 'unpredicted' predicts its rows through the \"predictions\" handler "
        "of Spark data: import vexo_lanthor.spark.models first (or give the dataset its predictions).")


@pytest.mark.slow
def test_the_trees_of_a_model_grown_together_find_the_segments_of_its_predictions(spark, store):
    """The accuracy root-cause trees of a Spark snapshot with a model grow side by side, each constructor
    caching the model's predictions anew: they find what the same predictions given as a column find."""
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    from vexo_lanthor.core.models.model import Model

    frame = table(4, drifted=False).drop(columns="p")
    pandas_ds = dataset(spark, "pandas", frame, "pandas rows")
    fitted = make_pipeline(make_column_transformer((OneHotEncoder(), ["c"]), remainder="passthrough"),
                           LogisticRegression()).fit(pandas_ds.features_training, pandas_ds.target_training)
    predicted = frame.assign(p=fitted.predict(frame[list(pandas_ds.features_training.columns)]).astype("int64"))
    results = {}
    for name, rows, model in (("model", frame, Model(model_fitted=fitted)), ("column", predicted, None)):
        snapshot = Project("trees together").snapshots.create(
            name=name, dataset=dataset(spark, "spark", rows, f"{name} rows"), model=model, bias_params=BIAS)
        results[name] = _scanned(snapshot, "scan_accuracy_metrics_rca", minimum_segment_size=40)[0]
    assert found(results["model"]) == found(results["column"])
    assert len(results["model"][0]) > 3


@pytest.mark.slow
def test_a_metric_the_back_end_cannot_count_past_the_drivers_budget_is_left_out_by_name(snapshots, store,
                                                                                      monkeypatch):
    from vexo_lanthor.core.algorithms import _counted_search
    from vexo_lanthor.core.applicability import NotApplicableWarning

    # Bounds every segment passes: each metric finds segments on the pandas twin.
    judge_at_the_bound(monkeypatch)
    asked = {"metric_filter": ["individual_fairness", "demographic_parity"], "minimum_segment_size": 60,
             "thresholds": {"individual_fairness": (0.0, 0.0), "demographic_parity": (0.0, 0.0)}}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = snapshots["pandas"].scan_bias_metrics_rca(**asked)
    # The counted metric stays searched by the back end, the other one is named and left out.
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", 10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        segments, issues, _ = snapshots["spark"].scan_bias_metrics_rca(**asked)
    left_out = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)
                and "'individual_fairness' is not searched" in str(w.message)]
    assert len(left_out) == 1 and "budget of 10 cells" in left_out[0]
    assert set(expected[1]["name"]) > {name for name in expected[1]["name"] if name.startswith("demographic_parity")}
    assert sorted(issues["name"]) == sorted(name for name in expected[1]["name"]
                                            if name.startswith("demographic_parity"))
