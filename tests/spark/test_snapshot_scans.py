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

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.charting import MAX_CHARTED_VALUES, OTHER_VALUES_LABEL, generate_summary_histograms
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vexo_lanthor.core.db.models import ScanRecord, ScanStatus, get_session
from vexo_lanthor.core.db.models import session as store_session
from vexo_lanthor.core.projects import Project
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


def dataset(spark, backend: str, frame: pd.DataFrame, name: str):
    training, validation = frame.iloc[:CUT].reset_index(drop=True), frame.iloc[CUT:].reset_index(drop=True)
    kinds = dict(target_feature="y", cat_features=["c"], cont_features=["x"], dataset_name=name,
                 protected_feature="g")
    if backend == "pandas":
        builder = BiasDatasetBuilder.from_split_dataframes(training=training, validation=validation,
                                                           prediction_feature="p", **kinds)
    else:
        builder = BiasSparkDatasetBuilder.from_split_spark_dataframes(
            training=spark.createDataFrame(training), validation=spark.createDataFrame(validation),
            predicted_feature="p", **kinds)
    return builder.build()


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("VEXO_LANTHOR_DSN", f"sqlite:///{tmp_path_factory.mktemp('store') / 'core.db'}")
        for attribute, value in (("_dsn", None), ("_engine", None), ("_Session", None), ("__migrated", False)):
            patch.setattr(store_session, attribute, value)
        yield get_session()
        store_session._Session.remove()
        store_session._engine.dispose()


@pytest.fixture(scope="module")
def snapshots(spark, store):
    project = Project("spark beside pandas")
    made = {}
    for backend in ("pandas", "spark"):
        base = dataset(spark, backend, table(0, drifted=False), f"{backend} base")
        comparison = dataset(spark, backend, table(1, drifted=True), f"{backend} comparison")
        made[backend] = project.snapshots.create(name=backend, dataset=base, comparison_dataset=comparison,
                                                 model=None, bias_params=BIAS)
    return made


def found(result) -> tuple:
    segments, issues, _ = result
    return len(segments), sorted(zip(issues["name"], issues["feature"])) if len(issues) else []


# scan, arguments, what the Spark snapshot does: None where it runs and finds what pandas finds,
# else the text of its refusal.
SCANS = [
    ("scan_drift_metrics", {}, None),
    ("scan_accuracy_metrics", {}, None),
    ("scan_target_drift_metrics", {}, None),
    ("scan_bias_metrics", {"thresholds": None}, None),
    ("scan_duplicate_rows", {}, None),
    ("scan_drift_metrics_rca", {"drift_measures": ["psi"], "features": ["x"]}, None),
    ("scan_distribution_change", {}, "scan_distribution_change not implemented for DataBackend.SPARK backend."),
    ("scan_categorical_data_metrics", {},
     "scan_categorical_data_metrics not implemented for DataBackend.SPARK backend."),
]


@pytest.mark.slow
@pytest.mark.parametrize("scan, arguments, refusal", SCANS, ids=[scan for scan, _, _ in SCANS])
def test_a_scan_runs_on_both_snapshots_or_the_spark_one_refuses_it_by_name(snapshots, store, scan, arguments,
                                                                          refusal):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = found(getattr(snapshots["pandas"], scan)(**arguments))
        stored = store.query(ScanRecord).count()
        if refusal is not None:
            with pytest.raises(NotImplementedError) as raised:
                getattr(snapshots["spark"], scan)(**arguments)
            assert str(raised.value) == refusal
            assert store.query(ScanRecord).count() == stored  # refused before a scan is stored
            return
        assert found(getattr(snapshots["spark"], scan)(**arguments)) == expected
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
