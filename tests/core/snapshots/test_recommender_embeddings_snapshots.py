"""Recommender, embeddings and time-series snapshots with their scans, and the snapshot packages' public names."""

import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.config import PipelineDetails, vexo_pipeline_details
from vexo_lanthor.core.db.events import Events, add_global_handler, remove_global_handler
from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from vexo_lanthor.core.db.models import ScanRecord, ScanStatus
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.pipelines.embeddings_pipelines import identify_embeddings_drift_issues_pipeline as embeddings
from vexo_lanthor.core.pipelines import identify_timeseries_pipeline as timeseries
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.recommender_pipelines import identify_recommender_metric_issues_pipeline as recommender
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.snapshot_stage import SnapshotStatus
from vexo_lanthor.core.snapshots import embeddings_snapshots, recommender_snapshots, snapshots, timeseries_snapshot
from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshot, EmbeddingsSnapshotManager
from vexo_lanthor.core.snapshots.recommender_snapshots import RecommenderSnapshot, RecommenderSnapshotManager
from vexo_lanthor.core.store import Store

PROJECT = SimpleNamespace(id=None, name="recommending")
DATA = SimpleNamespace(name="ratings")


class Nothing(Step):
    def execute(self, log, pipeline, **kwargs):
        pass


class Breaks(Step):
    def execute(self, log, pipeline, **kwargs):
        raise RuntimeError("metric failed")


def fake_pipeline(step):
    class FakePipeline(Pipeline):
        built = []

        def __init__(self, **kwargs):
            type(self).built.append(kwargs)
            super().__init__(steps=[step()])

    return FakePipeline


@pytest.fixture
def published():
    seen = []
    record = lambda event, *args: seen.append((event, args))  # noqa: E731
    add_global_handler(record)
    yield seen
    remove_global_handler(record)


def scans_of(db):
    db.expire_all()
    return [(row.name, row.type.name, row.status, row.snapshot_id, row.end_time is not None)
            for row in db.query(ScanRecord).order_by(ScanRecord.start_time, ScanRecord.name)]


# ---------------------------------------------------------------------------
# Recommender snapshots
# ---------------------------------------------------------------------------


def test_recommender_create_takes_the_run_and_further_fields(published):
    manager = RecommenderSnapshotManager(PROJECT)
    outside = manager.create(name="r", dataset=DATA)
    with vexo_pipeline_details("P", "R"):
        inside = manager.create(name="r", dataset=DATA)
        given = manager.create(name="r", dataset=DATA, pipeline_id="X", status=SnapshotStatus.FINAL)
    assert (outside.pipeline_id, outside.run_id) == (None, None)
    assert (inside.pipeline_id, inside.run_id) == ("P", "R")
    assert (given.pipeline_id, given.run_id, given.status) == ("X", "R", SnapshotStatus.FINAL)
    assert (inside.project, inside.dataset, inside.comparison_dataset, inside.id) == (PROJECT, DATA, None, None)
    assert inside.store is not given.store and published == []
    for bad in ({"id": "x"}, {"colour": "red"}, {"run_id": "r"}):
        with pytest.raises(TypeError):
            manager.create(name="r", dataset=DATA, **bad)
    with pytest.raises(TypeError):
        manager.create("r", DATA)


@pytest.mark.parametrize("snapshot_class", [RecommenderSnapshot, EmbeddingsSnapshot])
def test_identity_and_loading_from_json(snapshot_class):
    new = snapshot_class(PROJECT, None, "n", DATA, None, None, None)
    assert new != new and hash(new) == hash(None)
    one = snapshot_class(PROJECT, "x", "a", None, None, None, None)
    two = snapshot_class(None, "x", "b", DATA, DATA, "p", "r", SnapshotStatus.FINAL)
    assert one == two and hash(one) == hash("x")
    other_class = RecommenderSnapshot if snapshot_class is EmbeddingsSnapshot else EmbeddingsSnapshot
    assert one != other_class(PROJECT, "x", "a", None, None, None, None) and one != "x"

    record = {"id": "x", "name": "n", "status": 0, "pipeline_id": "p", "run_id": "r", "extra": 1}
    loaded = snapshot_class.from_json(record, PROJECT)
    assert (loaded.id, loaded.name, loaded.status, loaded.pipeline_id, loaded.run_id) == ("x", "n", 0, "p", "r")
    assert (loaded.dataset, loaded.comparison_dataset, loaded.project) == (None, None, PROJECT)
    with pytest.raises(KeyError, match="run_id"):
        snapshot_class.from_json({k: v for k, v in record.items() if k != "run_id"}, PROJECT)


def test_a_recommender_scan_is_stored_without_snapshot_reference(db, monkeypatch, published):
    passing = fake_pipeline(Nothing)
    monkeypatch.setattr(recommender, "RecommenderAccuracyMetricsScanPipeline", passing)
    snapshot = RecommenderSnapshotManager(PROJECT).create(name="r", dataset=DATA)
    tables = snapshot.scan_accuracy_metrics(500, relevance_threshold=3.0)
    snapshot.scan_accuracy_metrics()
    assert len(tables) == 3
    assert passing.built == [
        {"dataset": DATA, "issue_storage_limit": 500, "metric_kwargs": {"relevance_threshold": 3.0}},
        {"dataset": DATA, "issue_storage_limit": DEFAULT_ISSUE_LIMIT, "metric_kwargs": {}}]
    finished = [args for event, args in published if event is Events.SCAN_FINISHED]
    assert [args[3] for args in finished] == ["scan_accuracy_metrics"] * 2
    assert scans_of(db) == [("Scan 1", "RECOMMENDER METRICS", ScanStatus.COMPLETED, None, True),
                            ("Scan 2", "RECOMMENDER METRICS", ScanStatus.COMPLETED, None, True)]


def test_a_recommender_scan_whose_pipeline_fails_is_stored_failed(db, monkeypatch, published):
    monkeypatch.setattr(recommender, "RecommenderAccuracyMetricsScanPipeline", fake_pipeline(Breaks))
    snapshot = RecommenderSnapshotManager(PROJECT).create(name="r", dataset=DATA)
    with pytest.raises(RuntimeError, match="metric failed"):
        snapshot.scan_accuracy_metrics()
    assert [event for event, _ in published if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)] == [
        Events.SCAN_STARTED]
    assert scans_of(db) == [("Scan 1", "RECOMMENDER METRICS", ScanStatus.FAILED, None, True)]


def test_a_recommender_snapshot_scans_its_accuracy_by_default(db):
    # Ratings of 30 users for 12 items with item genres: no second period, so the drift metrics are left out.
    rng = np.random.default_rng(11)
    ratings = pd.DataFrame([(f"u{u}", f"i{i}") for u in range(30) for i in range(12)], columns=["user_id", "item_id"])
    ratings["recommendation_score"] = rng.uniform(1, 5, len(ratings)).round(1)
    ratings["engagement_score"] = np.clip(ratings["recommendation_score"] + rng.normal(0, 1, len(ratings)), 1, 5)
    items = pd.DataFrame({"item_id": [f"i{i}" for i in range(12)], "drama": [i % 2 for i in range(12)],
                          "comedy": [i % 3 == 0 for i in range(12)]})
    snapshot = RecommenderSnapshotManager(PROJECT).create(name="r", dataset=PandasRecommenderDataset(ratings, items))
    with pytest.warns(NotApplicableWarning) as warned:
        segments, issues, aggregates = snapshot.scan_accuracy_metrics()
    assert sorted(str(w.message).split("'")[1] for w in warned) == ["concept_drift", "prediction_drift",
                                                                   "reconstruction_loss"]
    tested = {name.rsplit("_", 2)[0] for name in aggregates["name"]}
    assert {"precision", "rmse", "personalisation", "intra_list_similarity"} <= tested
    assert not tested & {"concept_drift", "prediction_drift", "reconstruction_loss"}
    assert scans_of(db) == [("Scan 1", "RECOMMENDER METRICS", ScanStatus.COMPLETED, None, True)]


# ---------------------------------------------------------------------------
# Embeddings snapshots
# ---------------------------------------------------------------------------


def test_embeddings_create_and_the_shared_store():
    manager = EmbeddingsSnapshotManager(PROJECT)
    one, two = manager.create(name="a", dataset=DATA), manager.create(name="b", dataset=DATA)
    assert one.store is two.store
    one.store.marker = 1
    assert two.store.marker == 1
    del one.store.marker
    own = EmbeddingsSnapshot(PROJECT, None, "c", DATA, None, None, None, store=Store())
    assert own.store is not one.store

    with vexo_pipeline_details("P", "R"):
        inside = manager.create(name="a", dataset=DATA)
        given = manager.create(name="a", dataset=DATA, pipeline_details=PipelineDetails("Q", "S"),
                               status=SnapshotStatus.FINAL)
    assert (one.pipeline_id, one.run_id) == (None, None)
    assert (inside.pipeline_id, inside.run_id) == ("P", "R")
    assert (given.pipeline_id, given.run_id, given.status) == ("Q", "S", SnapshotStatus.FINAL)
    with pytest.raises(TypeError):
        manager.create(name="a", dataset=DATA, pipeline_id="p")


def test_the_embeddings_drift_scan_needs_a_comparison_and_publishes_nothing(monkeypatch, published):
    passing = fake_pipeline(Nothing)
    monkeypatch.setattr(embeddings, "EmbeddingsDriftScanPipeline", passing)
    manager = EmbeddingsSnapshotManager(PROJECT)
    for snapshot in (manager.create(name="a", dataset=DATA),
                     EmbeddingsSnapshot.from_json({"id": "x", "name": "n", "status": 0, "pipeline_id": None,
                                                   "run_id": None}, PROJECT)):
        with pytest.raises(ValueError) as caught:
            snapshot.scan_drift_metrics()
        assert str(caught.value) == ("This snapshot needs a comparison dataset in order to be able to run a drift "
                                     "metrics scan.")
    assert passing.built == []

    snapshot = manager.create(name="a", dataset=DATA, comparison_dataset=DATA)
    assert len(snapshot.scan_drift_metrics(metric_filter=["m"], threshold_interval=(0.0, 0.1))) == 3
    assert passing.built == [{"dataset": DATA, "comparison_dataset": DATA, "issue_storage_limit": DEFAULT_ISSUE_LIMIT,
                              "ignore_lower_threshold": None, "ignore_upper_threshold": None,
                              "metric_filter": ["m"], "threshold_interval": (0.0, 0.1)}]
    assert not [event for event, _ in published if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED)]


def test_both_ignored_thresholds_fail_after_the_comparison_check():
    snapshot = EmbeddingsSnapshotManager(PROJECT).create(name="a", dataset=DATA, comparison_dataset=DATA)
    with pytest.raises(ValueError, match="Both the upper and lower threshold cannot be ignored."):
        snapshot.scan_drift_metrics(ignore_lower_threshold=True, ignore_upper_threshold=True)


# ---------------------------------------------------------------------------
# Time-series snapshots
# ---------------------------------------------------------------------------


def test_the_timeseries_scan_runs_every_metric_with_the_default_cap(monkeypatch, published):
    passing = fake_pipeline(Nothing)
    monkeypatch.setattr(timeseries, "TimeseriesPipeline", passing)
    snapshot = timeseries_snapshot.TimeseriesSnapshotManager(PROJECT).create(name="t", dataset=DATA)
    assert len(snapshot.scan_timeseries_metrics()) == 3
    snapshot.scan_timeseries_metrics(issue_storage_limit=5, period=7)
    assert passing.built == [
        {"dataset": DATA, "comparison_dataset": None, "issue_storage_limit": DEFAULT_ISSUE_LIMIT,
         "metric_filter": None, "threshold_lookup": None},
        {"dataset": DATA, "comparison_dataset": None, "issue_storage_limit": 5, "metric_filter": None,
         "threshold_lookup": None, "period": 7}]
    assert published == []


# ---------------------------------------------------------------------------
# Package names
# ---------------------------------------------------------------------------


def test_one_output_to_dataframe_serves_every_snapshot_module():
    shared = snapshots.output_to_dataframe
    assert recommender_snapshots.output_to_dataframe is shared
    assert embeddings_snapshots.output_to_dataframe is shared
    assert timeseries_snapshot.output_to_dataframe is shared


PACKAGE_NAMES = """
import vexo_lanthor.core.snapshots.snapshots as first
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
import vexo_lanthor.core.snapshots as package
import vexo_lanthor.core.snapshots.snapshot_scans as scans

names, scan_names = {}, {}
exec("from vexo_lanthor.core.snapshots import *", names)
exec("from vexo_lanthor.core.snapshots.snapshot_scans import *", scan_names)
print(sorted(set(names) - {"__builtins__"}) == sorted(package.__all__))
print(sorted(set(scan_names) - {"__builtins__"}) == sorted(scans.__all__))
print(package.Snapshot is first.Snapshot, package.SnapshotStage is SnapshotStage,
      package.SnapshotStatus is SnapshotStatus, hasattr(scans, "ScanResult"))
print(",".join(package.__all__))
print(",".join(scans.__all__))
"""


@pytest.mark.slow
def test_the_packages_offer_exactly_their_public_names():
    # In a fresh interpreter, importing the snapshots module before anything else of its package.
    result = subprocess.run([sys.executable, "-c", PACKAGE_NAMES], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    star, scan_star, identities, names, scan_names = result.stdout.strip().splitlines()
    assert (star, scan_star, identities) == ("True", "True", "True True True False")
    assert names.split(",") == [
        "SnapshotStage", "SnapshotStatus", "SnapshotManager", "Snapshot", "RecommenderSnapshotManager",
        "RecommenderSnapshot", "EmbeddingsSnapshotManager", "EmbeddingsSnapshot", "TimeseriesSnapshotManager",
        "TimeseriesSnapshot", "SnapshotScanType"]
    assert scan_names.split(",") == [
        "AbstractSnapshotScan", "AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan",
        "ConceptDriftMetricScan", "DatasetDuplicateRowScan", "DemographicLeakageScan", "DriftMetricScan",
        "MissingDataScan", "MissingUnknownFeatureCategoryScan", "OutlierScan", "TargetDriftMetricScan",
        "TargetLeakageScan", "SparsityScan", "DistributionChangeMetricScan", "MixedDatatypesMetricScan"]
