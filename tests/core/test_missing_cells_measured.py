"""A missing cell leaves its row out of a measure over cells, on pandas as on Spark: one missing engagement or
score keeps the recommender's errors numbers, one missing embedding cell keeps the drift measures numbers, and
a row-level check that passed under its `mostly` raises nothing (an identical snapshot raises no change)."""

import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vexo_lanthor.core.metrics.encodings.metrics import encoding_drift, hypercube_iou
from vexo_lanthor.core.metrics.recommender.metrics import mae, rmse
from vexo_lanthor.core.projects import Project
from vexo_lanthor.core.snapshots.embeddings_snapshots import EmbeddingsSnapshotManager

BACKENDS = [pytest.param("pandas", id="pandas"),
            pytest.param("spark", id="spark", marks=[pytest.mark.spark, pytest.mark.slow])]
ROWS = 60
GONE = [4, 31]  # the rows whose cell is missing

# Each form a column of numbers with gaps takes as users read it.
MISSING_FORMS = {
    "float NaN": lambda values: pd.Series(values, dtype="float64"),
    "nullable Float64": lambda values: pd.Series(values, dtype="Float64"),
    "nullable Int64": lambda values: pd.Series(np.round(values), dtype="Int64"),
    "objects with None": lambda values: pd.Series([None if math.isnan(v) else float(v) for v in values],
                                                  dtype=object),
    "Arrow double": lambda values: pd.Series(pd.array(list(values), dtype=pd.ArrowDtype(pa.float64()))),
}


def _scores(seed):
    return np.random.default_rng(seed).uniform(1, 5, ROWS).round(2)


def _gapped(values):
    values = values.astype(float).copy()
    values[GONE] = np.nan
    return values


def _pairs(values, name):
    rows = len(values)
    return pd.DataFrame({"user_id": [f"u{i % 7}" for i in range(rows)], "item_id": [f"i{i}" for i in range(rows)],
                         name: values})


def _spark_twin(spark, frame):
    # A missing cell is a null on Spark, as a Parquet read of the table gives it.
    rows = [tuple(None if pd.isna(v) else (float(v) if isinstance(v, (float, np.floating)) else v) for v in row)
            for row in frame.astype(object).itertuples(index=False, name=None)]
    return spark.createDataFrame(rows, f"user_id string, item_id string, {frame.columns[2]} double")


@pytest.mark.parametrize("metric", [mae, rmse], ids=["mae", "rmse"])
@pytest.mark.parametrize("side", ["score", "engagement"])
@pytest.mark.parametrize("form", list(MISSING_FORMS))
def test_a_missing_score_or_engagement_leaves_its_row_out_of_the_errors(form, side, metric):
    score, engagement = _scores(1), _scores(2)
    if form == "nullable Int64":
        score, engagement = np.round(score), np.round(engagement)
    kept = np.setdiff1d(np.arange(ROWS), GONE)
    expected = metric(_pairs(score[kept], "score"), _pairs(engagement[kept], "engagement")).value
    if side == "score":
        pred, label = _pairs(MISSING_FORMS[form](_gapped(score)), "score"), _pairs(engagement, "engagement")
    else:
        pred, label = _pairs(score, "score"), _pairs(MISSING_FORMS[form](_gapped(engagement)), "engagement")
    found = metric(pred, label).value
    assert not math.isnan(expected) and found == pytest.approx(expected, rel=1e-12)


@pytest.mark.spark
@pytest.mark.slow
@pytest.mark.parametrize("metric", [mae, rmse], ids=["mae", "rmse"])
def test_the_errors_of_a_table_with_missing_cells_are_the_same_on_spark(metric, spark):
    score, engagement = _gapped(_scores(1)), _scores(2)
    engagement[[9, 31]] = np.nan
    pred, label = _pairs(score, "score"), _pairs(engagement, "engagement")
    on_pandas = metric(pred, label).value
    on_spark = metric(_spark_twin(spark, pred), _spark_twin(spark, label)).value
    # A NaN read into Spark as a NaN (not a null) is a missing cell too.
    as_nan = metric(spark.createDataFrame(pred), spark.createDataFrame(label)).value
    assert on_spark == pytest.approx(on_pandas, rel=1e-12) and as_nan == pytest.approx(on_pandas, rel=1e-12)


def _vectors(shift, seed, gaps=()):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.uniform(size=(ROWS, 6)) + shift, columns=[f"e{i}" for i in range(6)])
    for row, dimension in gaps:
        frame.iloc[row, dimension] = np.nan
    frame.insert(0, "item_id", range(ROWS))
    return frame


def _embeddings(frame, backend, request):
    if backend == "pandas":
        return PandasEmbeddingsDataset(frame, item_col="item_id")
    from vexo_lanthor.spark.datasets import SparkEmbeddingsDataset

    spark = request.getfixturevalue("spark")
    rows = [tuple(None if pd.isna(v) else v for v in row) for row in frame.astype(object).itertuples(index=False)]
    schema = "item_id long, " + ", ".join(f"{c} double" for c in frame.columns[1:])
    return SparkEmbeddingsDataset(spark.createDataFrame(rows, schema), item_col="item_id")


@pytest.mark.parametrize("backend", BACKENDS)
def test_one_missing_embedding_cell_leaves_its_vector_out_and_the_drift_is_still_found(backend, request):
    gaps = [(3, 2)]
    base, comparison = _vectors(0.0, 1, gaps), _vectors(3.0, 2, [(10, 5)])
    complete = [_embeddings(frame.drop(index=[row for row, _ in cells]), "pandas", request).embedding_values
                for frame, cells in ((base, gaps), (comparison, [(10, 5)]))]
    made = [_embeddings(frame, backend, request) for frame in (base, comparison)]
    for metric in (encoding_drift, hypercube_iou):
        expected = metric(*complete, index_feature="item_id").value
        found = metric(made[0].embedding_values, made[1].embedding_values, index_feature="item_id").value
        assert not math.isnan(found) and found == pytest.approx(expected, rel=1e-9)
    snapshot = EmbeddingsSnapshotManager(Project("gapped vectors")).create(
        name=f"gapped {backend}", dataset=made[0], comparison_dataset=made[1])
    _, issues, _ = snapshot.scan_drift_metrics()
    assert "encoding_drift_above_threshold" in set(issues["name"])


def test_a_set_without_a_complete_vector_has_no_drift_value():
    base, comparison = _vectors(0.0, 1, [(row, 0) for row in range(ROWS)]), _vectors(0.0, 2)
    made = [PandasEmbeddingsDataset(frame, item_col="item_id").embedding_values for frame in (base, comparison)]
    assert math.isnan(encoding_drift(*made, index_feature="item_id").value)
    assert math.isnan(hypercube_iou(*made, index_feature="item_id").value)


def _changes_table(seed):
    rng = np.random.default_rng(seed)
    residence = rng.choice(["north", "south", "east"], 400).astype(object)
    residence[rng.random(400) < 0.2] = None
    income = rng.normal(50, 10, 400)
    income[rng.random(400) < 0.1] = np.nan
    return pd.DataFrame({"residence": residence, "income": income,
                         "visits": pd.array(rng.integers(0, 6, 400), dtype="Int64"),
                         "outcome": rng.integers(0, 2, 400)})


def _snapshot(frame, name):
    dataset = SimpleDatasetBuilder.dataset(frame, label="outcome", train_valid_test_splits=(0.7, 0.3, 0.0),
                                           name=name)
    return Project("changes").snapshots.create(name=name, dataset=dataset, model=None)


def test_a_snapshot_against_an_identical_one_raises_no_change():
    frame = _changes_table(3)
    _, issues, aggregates = _snapshot(frame, "now").scan_data_changes(snapshot=_snapshot(frame.copy(), "before"))
    assert len(issues) == 0
    assert aggregates["total_issues_tested"].sum() > 0 and aggregates["issues_found"].sum() == 0


def test_more_missing_cells_than_the_reference_allows_raise_an_issue_per_failing_row():
    before = _changes_table(3)
    now = before.assign(residence=before["residence"].where(np.arange(400) % 2 == 0, None))
    _, issues, aggregates = _snapshot(now, "now").scan_data_changes(snapshot=_snapshot(before, "before"))
    nulls = aggregates[(aggregates["name"] == "expect_column_values_to_not_be_null")
                       & (aggregates["features"].map(lambda f: "residence" in f))]
    assert int(nulls["issues_found"].sum()) == int(now["residence"].isna().sum())


def _recommender(frame, items, backend, request, **columns):
    if backend == "pandas":
        from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset

        return PandasRecommenderDataset(frame, items, **columns)
    from vexo_lanthor.spark.datasets.base_spark_recommender_dataset import SparkRecommenderDataset

    spark = request.getfixturevalue("spark")
    return SparkRecommenderDataset(spark.createDataFrame(frame), spark.createDataFrame(items), **columns)


# A user's table without the column the dataset is told to read, by the column's role.
UNNAMED_COLUMNS = {
    "a misspelt score column": ({"recommendation_score_col": "scroe"}, None, "recommendation score", "scroe"),
    "no engagement column": ({}, "engagement_score", "engagement score", "engagement_score"),
    "no score column": ({}, "recommendation_score", "recommendation score", "recommendation_score"),
}


@pytest.mark.parametrize("case", list(UNNAMED_COLUMNS))
@pytest.mark.parametrize("backend", BACKENDS)
def test_a_score_column_the_table_lacks_is_refused_by_its_name_and_role(backend, case, request):
    from vexo_lanthor.core.snapshots.recommender_snapshots import RecommenderSnapshotManager

    columns, dropped, role, name = UNNAMED_COLUMNS[case]
    frame = _pairs(_scores(1), "recommendation_score").assign(engagement_score=_scores(2))
    if dropped:
        frame = frame.drop(columns=dropped)
    items = pd.DataFrame({"item_id": frame["item_id"].unique(), "genre": 1})
    dataset = _recommender(frame, items, backend, request, **columns)
    snapshot = RecommenderSnapshotManager(Project("scores")).create(name=f"unnamed {backend}", dataset=dataset)
    with pytest.raises(ValueError, match=f"^Reading the {role}s of a recommender dataset: its user-item table has "
                                         f"no {role} column '{name}'"):
        snapshot.scan_accuracy_metrics()
