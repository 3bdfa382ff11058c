"""Time-series snapshots: made in memory inside or outside a pipeline run, compared by id, sharing one store."""

from types import SimpleNamespace

import pytest

from vexo_lanthor.core.config import PipelineDetails, vexo_pipeline_details
from vexo_lanthor.core.db.events import add_global_handler, remove_global_handler
from vexo_lanthor.core.snapshot_stage import SnapshotStatus
from vexo_lanthor.core.snapshots import snapshots as tabular
from vexo_lanthor.core.snapshots import timeseries_snapshot
from vexo_lanthor.core.snapshots.timeseries_snapshot import TimeseriesSnapshot, TimeseriesSnapshotManager

PROJECT = SimpleNamespace(id="p", name="series")
SERIES = SimpleNamespace(name="base series")


@pytest.fixture
def manager():
    return TimeseriesSnapshotManager(PROJECT)


@pytest.fixture
def published():
    seen = []
    record = lambda *args: seen.append(args)  # noqa: E731
    add_global_handler(record)
    yield seen
    remove_global_handler(record)


def test_create_outside_a_run_publishes_and_stores_nothing(manager, published):
    snapshot = manager.create(name="s", dataset=SERIES)
    assert (snapshot.id, snapshot.pipeline_id, snapshot.run_id) == (None, None, None)
    assert (snapshot.project, snapshot.dataset, snapshot.comparison_dataset) == (PROJECT, SERIES, None)
    assert snapshot.status is SnapshotStatus.INITIAL
    assert published == []


def test_create_takes_the_run_in_progress_unless_details_are_given(manager):
    with vexo_pipeline_details("p", "r"):
        inside = manager.create(name="s", dataset=SERIES)
        given = manager.create(name="s", dataset=SERIES, pipeline_details=PipelineDetails("mine", "m1"),
                               status=SnapshotStatus.FINAL)
    assert (inside.pipeline_id, inside.run_id) == ("p", "r")
    assert (given.pipeline_id, given.run_id, given.status) == ("mine", "m1", SnapshotStatus.FINAL)


def test_identity_by_id_and_one_shared_store(manager):
    one, two = manager.create(name="a", dataset=SERIES), manager.create(name="b", dataset=SERIES)
    assert one != one and one != two and hash(one) == hash(two) == hash(None)
    assert {one} == {one}  # found by identity
    assert one.store is two.store
    one.store.marker = 1
    assert two.store.marker == 1
    del one.store.marker

    same_a = TimeseriesSnapshot(PROJECT, "x", "a", None, None, None, None)
    same_b = TimeseriesSnapshot(PROJECT, "x", "b", SERIES, None, "p", "r", SnapshotStatus.FINAL)
    assert same_a == same_b and hash(same_a) == hash("x")
    assert same_a != SimpleNamespace(id="x")


def test_from_json_keeps_the_stored_status_and_names_the_first_missing_key():
    record = {"id": "t1", "name": "n", "status": "FINAL", "pipeline_id": "p", "run_id": "r", "other": 1}
    snapshot = TimeseriesSnapshot.from_json(record, PROJECT)
    assert (snapshot.id, snapshot.name, snapshot.status, snapshot.pipeline_id, snapshot.run_id) == (
        "t1", "n", "FINAL", "p", "r")
    assert (snapshot.dataset, snapshot.comparison_dataset, snapshot.project) == (None, None, PROJECT)
    assert snapshot.store is TimeseriesSnapshot(PROJECT, None, "n", None, None, None, None).store
    with pytest.raises(KeyError) as caught:
        TimeseriesSnapshot.from_json({"id": "t1", "name": "n", "run_id": "r"}, PROJECT)
    assert caught.value.args == ("status",)


def test_result_types_are_the_tabular_modules():
    assert timeseries_snapshot.ScanResult is tabular.ScanResult


@pytest.mark.filterwarnings("ignore::Warning")
@pytest.mark.parametrize("offset", [0.0, 3.0], ids=["perfect", "plus 3"])
def test_a_forecast_off_by_one_amount_is_scanned_with_every_other_metric(manager, offset):
    # statsmodels' "Invalid input, x is constant" stopped the whole scan here.
    import numpy as np
    import pandas as pd

    from vexo_lanthor.core.datasets.pandas.timeseries_dataset import PandasTimeSeriesDataset

    days = pd.date_range("2024-01-01", periods=60, freq="D")
    sales = pd.Series(10 + 3 * np.sin(np.arange(60) * 2 * np.pi / 7) + np.random.default_rng(0).normal(size=60),
                      index=days)
    dataset = PandasTimeSeriesDataset(sales, "sales", predictions=sales + offset)
    _, issues, aggregates = manager.create(name="forecast", dataset=dataset).scan_timeseries_metrics()
    # Every profile's sub-metrics were tested, the residual tests among them (as not computed, raising nothing).
    assert len(aggregates) == 28
    found = dict(zip(aggregates["name"], aggregates["issues_found"]))
    assert found["shapiro_pvalue_below_threshold"] == found["ljungbox_pvalue_below_threshold"] == 0
    # The forecast's size still counts: 3 off a series about 10 is 30 % off.
    assert ("wMAPE_above_threshold" in set(issues["name"])) is (offset > 0)
