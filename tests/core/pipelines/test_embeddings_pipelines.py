"""The embeddings drift metric pipeline."""

import logging

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.pandas.pandas_embeddings_dataset import PandasEmbeddingsDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.metrics.encodings import ENCODING_METRICS_REGISTRY, EncodingMetric
from vexo_lanthor.core.pipelines import embeddings_pipelines
from vexo_lanthor.core.pipelines.embeddings_pipelines import identify_embeddings_drift_issues_pipeline as emb
from vexo_lanthor.core.pipelines.pipeline import PipelineState

Pipeline = emb.EmbeddingsDriftScanPipeline


def embeddings(shift=0.0, seed=1, item_col="item_id"):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(20, 3)) + shift, columns=["a", "b", "c"])
    frame.insert(0, item_col, range(20))
    return PandasEmbeddingsDataset(frame, item_col=item_col)


@pytest.fixture
def stub_metrics():
    """The registry's two names over stubs with fixed values; records every call."""
    calls = []
    values = {"encoding_drift": 0.3, "hypercube_iou": 0.8}

    def stub(name):
        def metric(**kwargs):
            calls.append((name, kwargs))
            if isinstance(values[name], Exception):
                raise values[name]
            return EncodingMetric(name, np.float64(values[name]))

        metric.__name__ = name
        return metric

    saved = list(ENCODING_METRICS_REGISTRY)
    ENCODING_METRICS_REGISTRY[:] = [stub("encoding_drift"), stub("hypercube_iou")]
    yield values, calls
    ENCODING_METRICS_REGISTRY[:] = saved


def test_package_exports_the_pipeline_only():
    assert embeddings_pipelines.__all__ == ["EmbeddingsDriftScanPipeline"]
    assert emb.T.__name__ == "T"


def test_defaults_and_real_registry_run(caplog):
    caplog.set_level(logging.INFO)
    pipeline = Pipeline(dataset=embeddings(), comparison_dataset=embeddings(0.5, 2))
    assert (pipeline.ignore_lower_threshold, pipeline.ignore_upper_threshold) == (None, None)
    assert pipeline.metric_filter is None and pipeline.issue_storage_limit == DEFAULT_ISSUE_LIMIT
    assert pipeline.store.tags == ["Scan encodings drift pipeline."] and pipeline.steps is None
    pipeline.run()
    metrics = pipeline.store.metrics
    assert list(metrics) == ["encoding_drift", "hypercube_iou"]
    assert f"Computed drift metrics for the encodings dataset {metrics}" in [r.getMessage() for r in caplog.records]
    calculation, test = pipeline.steps
    assert calculation.metrics is ENCODING_METRICS_REGISTRY and test.metrics_list is ENCODING_METRICS_REGISTRY
    # By default each metric is tested on its drift side: a distance's upper bound, a similarity's lower one.
    assert [(a.name, a.threshold) for a in pipeline.get_aggregate_issues()] == [
        ("encoding_drift_above_threshold", (0.0, 0.5)), ("hypercube_iou_below_threshold", (0.5, 1.0))]
    pipeline.run()
    assert pipeline.steps == [calculation, test]


def test_both_sides_ignored_are_refused():
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        Pipeline(dataset=embeddings(), comparison_dataset=embeddings(), ignore_lower_threshold=True,
                 ignore_upper_threshold=True)
    pipeline = Pipeline(dataset=embeddings(), comparison_dataset=embeddings(), ignore_lower_threshold=True,
                        ignore_upper_threshold=False)
    assert pipeline.ignore_lower_threshold and not pipeline.ignore_upper_threshold
    with pytest.raises(TypeError):
        Pipeline(embeddings(), embeddings())


@pytest.mark.parametrize("metric_filter, computed", [
    (["hypercube_iou", "encoding_drift"], ["encoding_drift", "hypercube_iou"]),
    (["hypercube_iou", "missing"], ["hypercube_iou"]),
    ([], []),
    (["missing"], []),
])
def test_filters(caplog, stub_metrics, metric_filter, computed):
    caplog.set_level(logging.INFO)
    pipeline = Pipeline(dataset=embeddings(), comparison_dataset=embeddings(), metric_filter=metric_filter)
    pipeline.run()
    assert list(pipeline.store.metrics) == computed
    if not computed:
        assert "Computed drift metrics for the encodings dataset {}" in [r.getMessage() for r in caplog.records]
        assert pipeline.get_aggregate_issues() == [] and pipeline.get_issues_summary().empty


def test_metric_thresholds_apply_to_their_metric_only(stub_metrics):
    _, calls = stub_metrics
    pipeline = Pipeline(dataset=embeddings(), comparison_dataset=embeddings(item_col="other"),
                        metric_thresholds={"hypercube_iou": (0.9, 1.0)}, threshold_lookup={"encoding_drift": (0, 0.1)})
    pipeline.run()
    assert [(a.name, a.threshold) for a in pipeline.get_aggregate_issues()] == [
        ("encoding_drift_above_threshold", (0.0, 0.5)), ("hypercube_iou_below_threshold", (0.9, 1.0))]
    issues = pipeline.get_issues_output()
    assert [(i.name, i.metric_value) for i in issues] == [("hypercube_iou_below_threshold", 0.8)]
    # Every metric gets the base dataset's item column and the further keywords, which it ignores.
    for _, call in calls:
        assert call["index_feature"] == "item_id"
        assert call["metric_thresholds"] == {"hypercube_iou": (0.9, 1.0)}
        assert call["base_embedding"] is pipeline.dataset.embedding_values


def test_issue_limit_keeps_one_issue_and_all_counts(stub_metrics):
    values, _ = stub_metrics
    values["hypercube_iou"] = 0.1
    values["encoding_drift"] = 3.0
    pipeline = Pipeline(dataset=embeddings(), comparison_dataset=embeddings(), issue_storage_limit=1)
    pipeline.run()
    assert [i.name for i in pipeline.get_issues_output()] == ["encoding_drift_above_threshold"]
    assert [a.issues_found for a in pipeline.get_aggregate_issues()] == [1, 1]
    assert len(pipeline.get_issues_summary()) == 2


@pytest.mark.parametrize("missing", ["dataset", "comparison_dataset"])
def test_missing_dataset_is_named_before_any_step(stub_metrics, missing):
    _, calls = stub_metrics
    arguments = {"dataset": embeddings(), "comparison_dataset": embeddings(), missing: None}
    pipeline = Pipeline(**arguments)
    with pytest.raises(ValueError, match=f"`{missing}`"):
        pipeline.run()
    assert pipeline.steps is None and calls == []


def test_a_failing_metric_leaves_no_metrics(stub_metrics):
    values, _ = stub_metrics
    values["hypercube_iou"] = TypeError("tables of an unknown type")
    pipeline = Pipeline(dataset=embeddings(), comparison_dataset=embeddings())
    with pytest.raises(TypeError, match="unknown type"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and not hasattr(pipeline.store, "metrics")
    assert [m.__name__ for m in pipeline.steps[0].metrics] == ["encoding_drift", "hypercube_iou"]
    with pytest.raises(AttributeError):
        pipeline.get_issues_summary()


def test_given_steps_stay():
    marker = emb.TestMetricIssue(metrics_list=[])
    pipeline = Pipeline(dataset=None, comparison_dataset=None, steps=[marker])
    pipeline.init_steps()
    assert pipeline.steps == [marker]


@pytest.mark.parametrize("dimensions", [384, 768])
def test_sets_apart_in_every_dimension_are_an_issue_however_many_dimensions(dimensions):
    rng = np.random.default_rng(dimensions)
    vectors = rng.normal(size=(60, dimensions))
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    moved = vectors + 1.01 * (vectors.max(0) - vectors.min(0))

    def dataset(values):
        frame = pd.DataFrame(values, columns=[f"e{i}" for i in range(dimensions)])
        frame.insert(0, "item_id", range(len(frame)))
        return PandasEmbeddingsDataset(frame, item_col="item_id")

    pipeline = Pipeline(dataset=dataset(vectors), comparison_dataset=dataset(moved), metric_filter=["hypercube_iou"])
    pipeline.run()
    assert pipeline.store.metrics == {"hypercube_iou": 0.0}
    assert [(i.name, i.metric_value) for i in pipeline.get_issues_output()] == [("hypercube_iou_below_threshold", 0.0)]


def _vectors(dimension):
    frame = pd.DataFrame({"item_id": range(6), "a": np.linspace(0.0, 1.0, 6), "b": dimension})
    return np.vstack(PandasEmbeddingsDataset(frame).data["embedding"].to_numpy())


@pytest.mark.parametrize("dimension", [
    pd.array([1, None, 3, 4, None, 6], dtype="Int64"),
    pd.array([1, None, 3, 4, None, 6], dtype="int64[pyarrow]"),
    np.array([__import__("decimal").Decimal(1), None, 3, 4, None, 6], dtype=object),
    pd.array([True, None, True, True, None, True], dtype="boolean"),
], ids=["Int64", "Arrow", "Decimal", "boolean"])
def test_a_dimension_of_numbers_in_any_kind_is_its_float_twin_in_the_vectors(dimension):
    twin = np.array([1.0, np.nan, 3.0, 4.0, np.nan, 6.0])
    if pd.api.types.is_bool_dtype(getattr(dimension, "dtype", None)):
        twin = np.array([1.0, np.nan, 1.0, 1.0, np.nan, 1.0])
    found = _vectors(dimension)
    assert found.dtype == np.float64
    np.testing.assert_array_equal(found, _vectors(twin))


@pytest.mark.parametrize("dimension", [
    np.array(["x", "y", None, "x", "y", "x"], dtype=object),
    pd.date_range("2020-01-01", periods=6).to_numpy(),
    pd.to_timedelta(np.arange(6), "s").to_numpy(),
], ids=["text", "instants", "spans"])
def test_a_dimension_holding_no_numbers_is_left_out_of_the_vectors_with_one_warning_naming_it(dimension):
    from vexo_lanthor.core.applicability import NotApplicableWarning

    with pytest.warns(NotApplicableWarning, match="feature 'b'") as caught:
        found = _vectors(dimension)
    assert len([w for w in caught if w.category is NotApplicableWarning]) == 1
    np.testing.assert_array_equal(found, np.linspace(0.0, 1.0, 6)[:, None])
    # The drift scan runs over what is left.
    shifted = pd.DataFrame({"item_id": range(6), "a": np.linspace(0.5, 1.5, 6), "b": dimension})
    with pytest.warns(NotApplicableWarning):
        Pipeline(dataset=PandasEmbeddingsDataset(pd.DataFrame({"item_id": range(6), "a": np.linspace(0, 1, 6),
                                                               "b": dimension})),
                 comparison_dataset=PandasEmbeddingsDataset(shifted)).run()
