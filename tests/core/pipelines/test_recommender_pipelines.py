"""The recommender accuracy metric pipeline."""

import logging
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import root_mean_squared_error

from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.datasets.pandas.base_pandas_recommender_dataset import PandasRecommenderDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY, RecommenderMetric
from vexo_lanthor.core.pipelines import recommender_pipelines
from vexo_lanthor.core.pipelines.pipeline import PipelineState
from vexo_lanthor.core.pipelines.recommender_pipelines import identify_recommender_metric_issues_pipeline as recs

Pipeline = recs.RecommenderAccuracyMetricsScanPipeline


def scores(metadata=True):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame([(u, i) for u in range(4) for i in range(5)], columns=["user_id", "item_id"])
    frame["recommendation_score"] = rng.integers(1, 6, len(frame)).astype(float)
    frame["engagement_score"] = rng.integers(1, 6, len(frame)).astype(float)
    items = pd.DataFrame({"item_id": range(5), "genre_a": [1, 0, 1, 0, 1], "genre_b": [0, 1, 1, 0, 0]})
    return PandasRecommenderDataset(frame, items if metadata else None)


@pytest.fixture
def recording_metric():
    calls = []

    def recorded(**kwargs):
        calls.append(kwargs)
        return RecommenderMetric("recorded", np.float64(0.25))

    recorded.__name__ = "recorded"
    RECOMMENDER_METRICS_REGISTRY.append(recorded)
    yield calls
    RECOMMENDER_METRICS_REGISTRY.remove(recorded)


def test_package_exports_the_pipeline_only():
    assert recommender_pipelines.__all__ == ["RecommenderAccuracyMetricsScanPipeline"]
    assert recommender_pipelines.RecommenderAccuracyMetricsScanPipeline is Pipeline


def test_full_run_with_the_real_registry(caplog):
    caplog.set_level(logging.INFO)
    data = scores()
    pipeline = Pipeline(data, metric_kwargs={"pred_test": data.recommendation_scores,
                                             "label_test": data.engagement_scores})
    assert pipeline.store.dataset is data and pipeline.store.tags == ["scan recommender accuracy metrics pipeline"]
    assert pipeline.steps is None and pipeline.issue_storage_limit == DEFAULT_ISSUE_LIMIT
    pipeline.run()
    calculation, test = pipeline.steps
    assert calculation.relevance_threshold == 4.0 and calculation.metric_filter is None
    assert calculation.kwargs["item_col"] == "item_id" and calculation.kwargs["user_col"] == "user_id"
    assert (test.threshold_interval, test.threshold_lookup, test.ignore_lower_threshold,
            test.ignore_upper_threshold) == ((0.5, 1.0), {}, False, False)
    assert test.metrics_list is RECOMMENDER_METRICS_REGISTRY
    metrics = pipeline.store.metrics
    assert list(metrics) == [m.__name__ for m in RECOMMENDER_METRICS_REGISTRY]
    assert all(type(v) is float for v in metrics.values())
    assert f"Computed accuracy metrics for the recommender dataset {metrics}" in [r.getMessage()
                                                                                 for r in caplog.records]
    summary = pipeline.get_issues_summary()
    assert list(summary["metric"]) == [i.name.rsplit("_", 2)[0] for i in pipeline.get_issues_output()]
    assert pipeline.get_segments()[0].tags == set(metrics)

    steps = list(pipeline.steps)
    pipeline.run()
    assert pipeline.steps == steps


def test_filter_keeps_registry_order_and_matches_sklearn():
    data = scores()
    pipeline = Pipeline(data, metric_kwargs={"metric_filter": ["rmse", "precision", "unknown"]})
    pipeline.run()
    assert list(pipeline.store.metrics) == ["precision", "rmse"]
    expected = root_mean_squared_error(data.engagement_scores["engagement_score"],
                                       data.recommendation_scores["recommendation_score"])
    assert pipeline.store.metrics["rmse"] == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("metric_kwargs, flags", [
    (None, (False, False)),
    ({"ignore_lower_threshold": True}, (True, False)),
    ({"ignore_upper_threshold": True, "ignore_lower_threshold": False}, (False, True)),
])
def test_flags_reach_the_test_step_only_when_given(metric_kwargs, flags):
    pipeline = Pipeline(scores(), metric_kwargs=metric_kwargs)
    pipeline.init_steps()
    test = pipeline.steps[1]
    assert (test.ignore_lower_threshold, test.ignore_upper_threshold) == flags


def test_construction_errors():
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        Pipeline(scores(), metric_kwargs={"ignore_upper_threshold": True})

    class Own(Pipeline):
        pass

    with pytest.raises(ValueError, match="^A Own object needs a Dataset object to read data from.$"):
        Own(None)
    with pytest.raises(TypeError):
        Pipeline(scores(), store=None)
    with pytest.raises(AttributeError, match="issues_summary"):
        Pipeline(scores()).get_issues_summary()


@pytest.mark.parametrize("column, message", [
    ("recommendation_score", "Input dataset needs to have recommendation predictions."),
    ("engagement_score", "Output labels/values need to be specified in order to  calculate accuracy metrics."),
])
def test_missing_tables_fail_before_the_run_starts(caplog, monkeypatch, column, message):
    caplog.set_level(logging.INFO)
    data = scores()
    name = "recommendation_scores" if column == "recommendation_score" else "engagement_scores"
    monkeypatch.setattr(type(data), name, property(lambda self: None))
    pipeline = Pipeline(data)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        pipeline.run()
    assert pipeline.steps is None
    assert "Starting pipeline" not in [r.getMessage() for r in caplog.records]


def test_metric_kwargs_reach_every_metric_call(recording_metric):
    data = scores()
    settings = {"metric_filter": ["recorded"], "k": 5, "threshold_lookup": {"recorded": (0.0, 0.1)},
                "positive_outcome_label": 9}
    pipeline = Pipeline(data, metric_kwargs=settings)
    pipeline.run()
    [call] = recording_metric
    assert call["pred"] is not None and call["item_metadata"] is data.item_metadata
    assert (call["relevance_threshold"], call["k"], call["user_col"], call["item_col"]) == (4.0, 5, "user_id",
                                                                                            "item_id")
    assert call["threshold_lookup"] == {"recorded": (0.0, 0.1)} and call["positive_outcome_label"] == 9
    # The lookup keyword is no test-step setting: the default interval holds.
    [issue] = pipeline.get_issues_output()
    assert (issue.name, issue.threshold, issue.metric_value) == ("recorded_below_threshold", (0.5, 1.0), 0.25)
    assert pipeline.store.metrics == {"recorded": 0.25} and type(pipeline.store.metrics["recorded"]) is float


def test_metric_thresholds_and_interval_reach_the_test_step(recording_metric):
    pipeline = Pipeline(scores(), metric_kwargs={"metric_filter": ["recorded"], "threshold_interval": (0.0, 0.1),
                                                 "metric_thresholds": {"recorded": (0.2, 0.3)}})
    pipeline.run()
    assert pipeline.get_issues_output() == []
    assert [a.threshold for a in pipeline.get_aggregate_issues()] == [(0.2, 0.3), (0.2, 0.3)]


@pytest.fixture
def failing_metric():
    def failing(pred, label, **_):
        raise TypeError("pred and label disagree")

    RECOMMENDER_METRICS_REGISTRY.append(failing)
    yield
    RECOMMENDER_METRICS_REGISTRY.remove(failing)


def test_a_failing_metric_leaves_nothing(failing_metric):
    pipeline = Pipeline(scores(), metric_kwargs={"metric_filter": ["rmse", "failing"]})
    with pytest.raises(TypeError, match="pred and label disagree"):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED and not hasattr(pipeline.store, "metrics")
    assert pipeline.get_issues_output() == [] and pipeline.get_segments() == []


@pytest.mark.parametrize("metadata, lacking", [
    (True, {"concept_drift": "pred_test, label_test", "prediction_drift": "pred_test",
            "reconstruction_loss": "pred_test"}),
    (False, {"personalisation": "item_metadata", "intra_list_similarity": "item_metadata",
             "concept_drift": "pred_test, label_test", "prediction_drift": "pred_test",
             "reconstruction_loss": "pred_test"}),
])
def test_metrics_whose_inputs_the_run_lacks_are_not_applicable(metadata, lacking):
    with pytest.warns(NotApplicableWarning) as warned:
        pipeline = Pipeline(scores(metadata=metadata))
        pipeline.run()
    assert pipeline.state == PipelineState.COMPLETE
    assert [str(w.message) for w in warned] == [
        f"Recommender metric '{name}' is not applicable to this dataset: it needs {needs}, which neither the dataset "
        "nor the scan's arguments supply" for name, needs in lacking.items()]
    names = [m.__name__ for m in RECOMMENDER_METRICS_REGISTRY]
    assert list(pipeline.store.metrics) == [name for name in names if name not in lacking]
    # The measured metrics are the ones a run given every input measures.
    given = Pipeline(scores(), metric_kwargs={"pred_test": scores().recommendation_scores,
                                              "label_test": scores().engagement_scores})
    given.run()
    assert pipeline.store.metrics == {name: given.store.metrics[name] for name in pipeline.store.metrics}


def test_keywords_the_pipeline_sets_itself_collide():
    pipeline = Pipeline(scores(), metric_kwargs={"user_col": "someone"})
    with pytest.raises(TypeError):
        pipeline.run()
    assert pipeline.steps is None


def test_given_steps_are_run_and_kept():
    class Marker(recs.Step):
        def execute(self, log, pipeline, **kwargs):
            pipeline.store.ran = True

    marker = Marker()
    pipeline = Pipeline(scores(), steps=[marker])
    pipeline.run()
    assert pipeline.steps == [marker] and pipeline.store.ran


def _measured(recommendation):
    base = scores()
    frame = base.recommendation_scores.merge(base.engagement_scores)
    frame["recommendation_score"] = recommendation(frame["recommendation_score"])
    pipeline = Pipeline(dataset=PandasRecommenderDataset(frame, base.item_metadata))
    pipeline.run()
    return pipeline.store.metrics


@pytest.mark.parametrize("kind", ["Int64", "int64[pyarrow]", "Decimal", "object"])
def test_scores_in_any_kind_of_numbers_are_measured_as_their_float_twin(kind):
    from decimal import Decimal

    def recast(column):
        whole = column.astype(int)
        if kind == "Decimal":
            return pd.Series([Decimal(int(v)) for v in whole], dtype=object)
        return whole.astype(object) if kind == "object" else whole.astype(kind)

    assert repr(_measured(recast)) == repr(_measured(lambda column: column))


def test_scores_holding_no_numbers_leave_each_metric_out_with_a_warning_naming_the_score_column():
    from vexo_lanthor.core.applicability import NotApplicableWarning

    with pytest.warns(NotApplicableWarning) as caught:
        metrics = _measured(lambda column: column.map(lambda v: f"{v:.0f} stars"))
    texts = [str(w.message) for w in caught if "feature 'recommendation_score'" in str(w.message)]
    assert texts and "precision" not in metrics and "mae" not in metrics
    assert all("it holds text" in text for text in texts)
