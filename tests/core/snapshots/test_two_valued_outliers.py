"""The spread tests of the library on a two-valued column: a 0/1 flag is no column of outliers.

A table of the kinds a two-valued column arrives in x table lengths (below and above the length where the
share rule guesses a 0/1 column categorical) x entry points (the snapshot's outlier scan as a user calls it,
the time-series value profile), each beside a continuous column with one planted outlier, which is still found.
"""

from __future__ import annotations

import itertools
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.projects import Project

# Each kind a two-valued column arrives in: its values for ``rows`` rows, the rarer one on every 23rd row.
TWO_VALUED = {
    "int64 0/1": lambda rare: rare.astype(np.int64),
    "float64 0/1 with NaN": lambda rare: np.where(np.arange(len(rare)) % 31 == 5, np.nan, rare.astype(float)),
    "Int64 0/1 with NA": lambda rare: pd.array(np.where(np.arange(len(rare)) % 31 == 5, None, rare.astype(int)),
                                               dtype="Int64"),
    "int64[pyarrow] 0/1": lambda rare: pd.array(rare.astype(int), dtype="int64[pyarrow]"),
    "5 and 7": lambda rare: np.where(rare, 7, 5),
    "Decimal 0/1": lambda rare: np.array([Decimal(int(flag)) for flag in rare], dtype=object),
}
LENGTHS = (87, 1536, 2304)


def table(kind: str, rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(rows)
    rare = np.arange(rows) % 23 == 0
    amount = rng.normal(50.0, 5.0, rows).round(2)
    amount[7] = 500.0  # the one planted outlier
    return pd.DataFrame({"flag": TWO_VALUED[kind](rare), "amount": amount, "y": rng.integers(0, 2, rows)})


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield Project("two-valued outliers")


@pytest.mark.parametrize("kind, rows", list(itertools.product(TWO_VALUED, LENGTHS)))
def test_the_outlier_scan_leaves_a_two_valued_column_out_and_finds_the_planted_outlier(project, kind, rows):
    dataset = SimpleDatasetBuilder.dataset(table(kind, rows), label="y", name=f"{kind} {rows}")
    snapshot = project.snapshots.create(name=f"{kind} {rows}", dataset=dataset, model=None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, issues, _ = snapshot.scan_outliers()
    assert list(zip(issues["feature"], issues["measure_value"])) == [("amount", 1)]
    # Each two-valued column the scan examines (guessed continuous in a short table: the flag, the 0/1 target)
    # is left out by name, once.
    examined = [name for name in ("flag", "y") if name in dataset.continuous_features
                or name == "y" and dataset.is_target_continuous()]
    assert [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)] == [
        f"Outlier test 'zscore' is not applicable to feature '{name}': it holds two distinct values only: its "
        "spread only says how rare the rarer value is, and every row of that value would be flagged"
        for name in examined]


def test_a_two_valued_column_declared_continuous_is_left_out_too(project):
    frame = table("int64 0/1", 87)
    dataset = SimpleDatasetBuilder.dataset(frame, label="y", cont_col=["flag", "amount"], name="declared")
    snapshot = project.snapshots.create(name="declared", dataset=dataset, model=None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        _, issues, _ = snapshot.scan_outliers()
    assert list(issues["feature"]) == ["amount"]


@pytest.mark.parametrize("kind, method", list(itertools.product(TWO_VALUED, ("zscore", "iqr"))))
def test_the_time_series_value_profile_leaves_a_two_valued_series_out(kind, method):
    from vexo_lanthor.core.metrics.timeseries.metrics import anomalies_value_consistency_profile

    frame = table(kind, 87)
    flags = anomalies_value_consistency_profile(pd.Series(frame["flag"]), method=method).value
    assert flags["outliers"] == [] and flags["message"].startswith("Left out: it holds two distinct values only")
    amounts = anomalies_value_consistency_profile(frame["amount"], method=method).value
    assert 7 in amounts["outliers"]
