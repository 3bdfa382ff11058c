"""A two-valued column is a class at every length: the kind every guess of the library gives a 0/1 target or
flag, whatever holds it, is the same at 100 rows as at 10,000 (the share rule alone turned a 0/1 column
categorical only past 2,000 rows).

A table of holders x row counts x the entry points that guess kinds as a user calls them (defaults left as
they are, no kinds declared): the builders, the snapshot's outlier scan and the engine's ``outliers`` test
(which flagged every 1 of a short table's 0/1 column), the drift scans' and the bias measures' reading of
the target, the engine's own column summary.
"""

from __future__ import annotations

import itertools
import uuid
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from support.catalogue import template
from support.scan_results import ScanResultStandIn, frame_state
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.utils import coded_target_categorical, shared_target_categorical
from vexo_lanthor.core.projects import Project

ROWS = (100, 1536, 2304, 10_000)


def _gaps(values: np.ndarray, missing) -> list:
    return [missing if position % 31 == 5 else value for position, value in enumerate(values)]


# holder -> (the column of ``rare`` (a boolean array) in that holder, its (positive, negative) labels)
HOLDERS = {
    "int64": (lambda rare: rare.astype(np.int64), (1, 0)),
    "Int64 with NA": (lambda rare: pd.array(_gaps(rare.astype(int), None), dtype="Int64"), (1, 0)),
    "bool": (lambda rare: rare, (True, False)),
    "boolean with NA": (lambda rare: pd.array(_gaps(rare, None), dtype="boolean"), (True, False)),
    "float 0.0/1.0 with NaN": (lambda rare: np.array(_gaps(rare.astype(float), np.nan)), (1.0, 0.0)),
    "two texts": (lambda rare: np.where(rare, "yes", "no").astype(object), ("yes", "no")),
    "category": (lambda rare: pd.Categorical(np.where(rare, "yes", "no")), ("yes", "no")),
    "int64[pyarrow]": (lambda rare: pd.array(rare.astype(int), dtype="int64[pyarrow]"), (1, 0)),
    "string[pyarrow]": (lambda rare: pd.array(np.where(rare, "yes", "no"), dtype="string[pyarrow]"),
                        ("yes", "no")),
    "Decimal 0/1": (lambda rare: np.array([Decimal(int(flag)) for flag in rare], dtype=object), (1, 0)),
    "5 and 7": (lambda rare: np.where(rare, 7, 5), (7, 5)),
}
CASES = list(itertools.product(HOLDERS, ROWS))


def table(holder: str, rows: int) -> pd.DataFrame:
    """A 0/1-like flag and target in ``holder`` (the rarer value on about every 23rd row), beside a continuous
    column with one planted outlier."""
    rng = np.random.default_rng(rows)
    column = HOLDERS[holder][0]
    rare = (np.arange(rows) % 23 == 0) | (rng.random(rows) < 0.02)
    amount = rng.normal(50.0, 5.0, rows).round(2)
    amount[7] = 500.0
    return pd.DataFrame({"flag": column(rare), "amount": amount, "y": column(rng.random(rows) < 0.3)})


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield Project("two-valued kinds")


@pytest.mark.parametrize("holder, rows", CASES)
def test_the_builders_read_a_two_valued_flag_and_target_as_classes(holder, rows):
    frame = table(holder, rows)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        built = [SimpleDatasetBuilder.dataset(frame, label="y"),
                 SimpleDatasetBuilder.from_dataframe(frame, target_feature="y").build(),
                 SimpleDatasetBuilder.datasets(validation_features=frame.drop(columns="y"),
                                               validation_target=frame["y"])]
    for dataset in built:
        assert dataset.target_categorical and not dataset.is_target_continuous()
        assert list(dataset.categorical_features) == ["flag"] and list(dataset.continuous_features) == ["amount"]


@pytest.mark.parametrize("holder, rows", CASES)
def test_the_drift_and_bias_readings_of_the_target_are_classes(holder, rows):
    frame = table(holder, rows)
    positive, negative = HOLDERS[holder][1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        base = SimpleDatasetBuilder.dataset(frame.iloc[: rows // 2].reset_index(drop=True), label="y")
        comparison = SimpleDatasetBuilder.dataset(frame.iloc[rows // 2:].reset_index(drop=True), label="y")
        assert shared_target_categorical(base, comparison)
        assert coded_target_categorical(base, BiasParams("flag", [positive], [negative], positive, negative))


@pytest.mark.parametrize("holder, rows", CASES)
def test_the_outlier_scan_finds_the_planted_outlier_and_no_flag_or_label(project, holder, rows):
    dataset = SimpleDatasetBuilder.dataset(table(holder, rows), label="y", name=f"{holder} {rows}")
    snapshot = project.snapshots.create(name=f"{holder} {rows}", dataset=dataset, model=None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        _, issues, summary = snapshot.scan_outliers()
    assert list(zip(issues["feature"], issues["measure_value"])) == [("amount", 1)]
    # Not even examined and left out: guessed a class, as at every other length.
    assert not [w for w in caught if "'flag'" in str(w.message) or "'y'" in str(w.message)]


@pytest.mark.parametrize("holder, rows", [(holder, rows) for holder, rows in CASES if rows in (100, 2304)])
def test_the_engines_outliers_test_finds_the_planted_outlier_and_no_flag_or_label(tmp_path, holder, rows):
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner

    frame = table(holder, rows)
    state = frame_state(frame, "table")
    test = template("scan_outliers", "general", alias=f"outliers-{uuid.uuid4().hex[:8]}",
                    parameters={"dataset": state.object_id, "threshold": 3.0})
    with sqlite_store(tmp_path), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = VexoV1ContextAwareRunner(ScanResultStandIn(state)).run(test)
    _, issues, _ = result.result
    assert list(zip(issues["feature"], issues["measure_value"])) == [("amount", 1)]


@pytest.mark.parametrize("holder, rows", CASES)
def test_the_engines_column_summary_counts_a_two_valued_column_as_a_category(holder, rows):
    from vexo_lanthor.engine.entities.scanner.base_state_objects import _categorical_features
    from vexo_lanthor.engine.utils.data_utils import guess_num_cat_col

    frame = table(holder, rows)
    assert _categorical_features(frame, ["flag", "amount", "y"]) == ["flag", "y"]
    assert sorted(guess_num_cat_col(frame)[0]) == ["flag", "y"]


@pytest.mark.parametrize("values, rows, categorical", [
    ([1.0, 2.0], 2, False),          # two numbers in two rows: no value repeats, no classes
    ([1.0, 2.0, np.nan], 3, False),
    ([1.0, 2.0, 1.0], 3, True),
    ([0, 1, 2] * 400, 1200, False),  # three values: the share rule decides (0.0025 of the rows)
    ([0, 1, 2] * 4000, 12000, True),
])
def test_the_rule_at_its_edges(values, rows, categorical):
    from vexo_lanthor.core.utils import guess_cont_cat_col

    frame = pd.DataFrame({"x": values})
    assert ("x" in guess_cont_cat_col(frame, ["x"])[0]) is categorical
