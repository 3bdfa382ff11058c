"""Summary histograms and data profiles stored once per dataset content, on SQLite and PostgreSQL."""

import logging

import numpy as np
import pandas as pd
import pytest
from sqlalchemy import event
from sqlalchemy.engine import Engine

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core import charting
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.dataprofile import DataProfile
from vexo_lanthor.core.datasets.utils import str_index
from vexo_lanthor.core.db.events import Events, add_global_handler, remove_global_handler
from vexo_lanthor.core.db.models import ChartSubmission, DataFeatureProfile


def chart_frame(n=500, seed=0, with_prediction=False):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "ident": [f"r{i}" for i in range(n)],
        "when": pd.date_range("2024-01-01", periods=n, freq="D"),
        "flag": rng.integers(0, 2, n),
        "amount": rng.normal(100, 10, n).round(3),
        "city": rng.choice(["Oslo", "Lima"], n),
    })
    if with_prediction:
        frame["predicted"] = rng.integers(0, 2, n)
    frame["target"] = rng.integers(0, 2, n)
    return frame


def chart_dataset(seed=0, with_prediction=False):
    return SimpleDatasetBuilder.dataset(
        chart_frame(seed=seed, with_prediction=with_prediction), label="target",
        prediction="predicted" if with_prediction else None, id_col=["ident"], date_col=["when"], name="charts")


@pytest.fixture
def published():
    seen = []

    def record(event_type, *args):
        if event_type in (Events.SUMMARY_CREATED, Events.DATA_PROFILE_CREATED):
            seen.append((event_type, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


def test_str_index_is_the_dataset_layers_own():
    assert charting.str_index is str_index


@pytest.mark.slow
def test_summary_is_stored_once_per_content_and_read_back(db, published, caplog):
    caplog.set_level(logging.INFO, logger="vexo_lanthor.core.charting")
    dataset = chart_dataset()
    summary = charting.generate_summary_histograms(dataset)

    # Features without the id and date columns, then the target; no predictions.
    assert list(summary) == ["flag", "amount", "city", "target"]
    assert summary["flag"][0] == ["0", "1"] and sum(summary["flag"][1]) == 500
    assert len(summary["amount"][0]) == len(summary["amount"][1]) == 15
    # Equal-width binning widens the lowest bin below the minimum.
    assert float(summary["amount"][0][0]) < dataset.to_dataframe()["amount"].min()
    assert summary["city"] == [["Oslo", "Lima"], list(pd.Series(chart_frame()["city"]).value_counts(sort=False))]
    rows = db.query(ChartSubmission).all()
    assert [(row.hash, row.summary) for row in rows] == [(dataset.overall_checksum, summary)]
    assert published == [(Events.SUMMARY_CREATED, (rows[0],))]
    assert "Created histogram summary of data (4 fields)" in caplog.messages

    # The same content in another dataset object finds the stored row.
    published.clear()
    again = charting.generate_summary_histograms(chart_dataset(), bins=20)
    assert again == summary
    assert db.query(ChartSubmission).count() == 1
    assert published == [(Events.SUMMARY_CREATED, (rows[0],))]
    assert "Histogram summary already created for this data." in caplog.messages


@pytest.mark.parametrize("bins", [15, 20])
def test_bins_change_only_the_decimal_columns(db, bins):
    summary = charting.generate_summary_histograms(chart_dataset(with_prediction=True), bins=bins)
    assert list(summary) == ["flag", "amount", "city", "target", "predicted"]
    assert len(summary["amount"][0]) == bins
    assert summary["flag"][0] == summary["predicted"][0] == ["0", "1"]


def test_a_failing_histogram_stores_and_publishes_nothing(db, published, monkeypatch):
    dataset = chart_dataset()
    original = dataset.histogram

    def histogram(name, bins=15):
        if name == "city":
            raise ValueError("no city")
        return original(name, bins)

    monkeypatch.setattr(dataset, "histogram", histogram)
    with pytest.raises(ValueError, match="no city"):
        charting.generate_summary_histograms(dataset)
    assert db.query(ChartSubmission).count() == 0 and published == []


@pytest.fixture
def failing_flush():
    """Inserts raise once their SQL is sent, as a refused write would; call the result to stop that."""
    def fail(conn, cursor, statement, parameters, context, executemany):
        if statement.lstrip().upper().startswith("INSERT"):
            raise RuntimeError("write refused")

    def stop():
        if event.contains(Engine, "after_cursor_execute", fail):
            event.remove(Engine, "after_cursor_execute", fail)

    event.listen(Engine, "after_cursor_execute", fail)
    yield stop
    stop()


@pytest.mark.parametrize("write", ["summary", "profile"])
def test_a_failed_commit_rolls_back_and_publishes_nothing(db, published, failing_flush, write):
    operation = charting.generate_summary_histograms if write == "summary" else charting.generate_data_profile
    with pytest.raises(RuntimeError, match="write refused"):
        operation(chart_dataset())
    failing_flush()
    assert published == []
    # The thread's session is usable again and holds nothing of the failed write.
    assert db.query(ChartSubmission).count() == db.query(DataFeatureProfile).count() == 0
    db.commit()
    assert db.query(ChartSubmission).count() == db.query(DataFeatureProfile).count() == 0


def test_data_profile_rows_are_stored_once_and_published_in_order(db, published, caplog):
    caplog.set_level(logging.INFO, logger="vexo_lanthor.core.charting")
    dataset = chart_dataset()
    charting.generate_data_profile(dataset)

    rows = db.query(DataFeatureProfile).order_by(DataFeatureProfile.id).all()
    assert [row.feature for row in rows] == ["ident", "when", "flag", "amount", "city", "target"]
    assert {row.hash for row in rows} == {dataset.overall_checksum}
    by_feature = {row.feature: row for row in rows}
    assert (by_feature["when"].type, by_feature["when"].condition) == (4, None)
    assert (by_feature["city"].type, by_feature["city"].distinct_values) == (1, 2)
    assert by_feature["amount"].minimum_value == dataset.to_dataframe()["amount"].min()
    assert [(kind, args[0].feature) for kind, args in published] == [
        (Events.DATA_PROFILE_CREATED, row.feature) for row in rows]
    assert f"Generated data profile for dataset with hash {dataset.overall_checksum}" in caplog.messages

    published.clear()
    assert charting.generate_data_profile(chart_dataset(), group_by="city") is None
    assert db.query(DataFeatureProfile).count() == len(rows) and published == []
    assert "Data Profile already created for dataset" in caplog.messages


def test_an_empty_profile_stores_nothing_and_is_profiled_again(db, published, monkeypatch):
    dataset = chart_dataset()
    calls = []

    def empty_profile(group_by=None):
        calls.append(group_by)
        return DataProfile(name="charts", hash=dataset.overall_checksum)

    monkeypatch.setattr(dataset, "generate_data_profile", empty_profile)
    charting.generate_data_profile(dataset, group_by="city")
    charting.generate_data_profile(dataset)
    assert calls == ["city", None]
    assert db.query(DataFeatureProfile).count() == 0 and published == []


def test_profile_records_follow_the_profile():
    profile = chart_dataset().generate_data_profile()
    records = charting.create_data_profile_records(profile)
    assert [(r.feature, r.type, r.num_missing_values) for r in records] == [
        (p.feature, p.type.value, p.missing_values) for p in profile.feature_profiles]
    assert all(r.id is None and r.condition is None for r in records)
