"""The per-segment fit, the biased-segment ranking and the nearest-neighbour steps."""

import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import recall_score

from support.pipeline_fakes import FakeBiasDataset, binary_params, masks_of, pipeline_over
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines._step_support import fitted_bias_metrics
from vexo_lanthor.core.pipelines.steps import FitSegmentStep, NearestNeighborsStep, RankBiasedSegmentsStep
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.utils import split_dataset


class Parrot:
    """A classifier whose prediction is the first feature column; counts its fits."""

    def __init__(self, fail_on_fit=False):
        self.fits = 0
        self.fail_on_fit = fail_on_fit

    def fit(self, x, y):
        self.fits += 1
        if self.fail_on_fit and self.fits > 1:
            raise RuntimeError("no fit")
        return self

    def predict(self, x):
        return np.asarray(x)[:, 0].astype(int)


def credit_like(n=200, seed=0):
    rng = np.random.default_rng(seed)
    guess = rng.integers(0, 2, n)
    target = np.where(rng.random(n) < 0.8, guess, 1 - guess)
    sex = rng.choice(["m", "f"], n)
    train = pd.DataFrame({"guess": guess, "noise": rng.normal(size=n)})
    return FakeBiasDataset(train, target, sex)


def test_default_bias_metric_is_the_recall_difference_per_segment():
    dataset = credit_like()
    model = Model(Parrot())
    masks = masks_of(np.arange(200) < 120, np.arange(200) >= 80)
    pipe = pipeline_over(dataset, binary_params(), segment_masks=masks)
    FitSegmentStep(model).execute(pipe.log, pipe)
    store = pipe.store
    features = dataset.features_training.to_numpy()
    target, sex = np.asarray(dataset.target_training), np.asarray(dataset.protected_training)
    for label, mask in masks.items():
        train_indx, valid_indx, _ = split_dataset(features[mask], [0.7, 0.3, 0.0], 4)
        assert store.segment_data[label][:2] == (train_indx, valid_indx)
        rows = list(valid_indx)
        held_target, held_sex = target[mask][rows], sex[mask][rows]
        pred = store.segment_data[label][2]
        recall = {g: recall_score(held_target[held_sex == g], pred[held_sex == g]) for g in ("m", "f")}
        assert store.segment_bias_metrics[label] == pytest.approx(recall["m"] - recall["f"])
        assert store.segment_bias_metrics_protected[label] == ("privileged", pytest.approx(recall["m"]),
                                                               "unprivileged", pytest.approx(recall["f"]))
        overall, groups = store.segment_fit_metrics[label]["accuracy"]
        assert overall == pytest.approx(np.mean(pred == held_target))
        assert groups[0] == "privileged"
    assert model.model_architecture.fits == 1  # fitted once, on the whole training split
    assert store.get("failed_fit_segment_labels", None) is None


def test_small_segments_and_failed_refits_are_listed():
    dataset = credit_like(20)
    model = Model(Parrot(fail_on_fit=True))
    masks = masks_of(np.arange(20) < 1, np.arange(20) < 10, np.zeros(20, bool))
    pipe = pipeline_over(dataset, binary_params(), segment_masks=masks)
    FitSegmentStep(model, train_model_segment=True).execute(pipe.log, pipe)
    store = pipe.store
    # Segment 1's refit failed but it is still evaluated; 0 and 2 are too small to split.
    assert store.failed_fit_segment_labels == [0, 1, 2]
    assert list(store.segment_bias_metrics) == [1]
    assert len(store.segment_data[1][0]) == 7 and len(store.segment_data[1][1]) == 3


def test_evaluation_errors_are_logged_and_partial_entries_kept(caplog):
    dataset = credit_like(20)
    pipe = pipeline_over(dataset, None, segment_masks=masks_of(np.ones(20, bool)))
    with caplog.at_level(logging.ERROR):
        FitSegmentStep(Model(Parrot())).execute(pipe.log, pipe)
    store = pipe.store
    assert caplog.messages == ["Failed to calculate failed_fit_segment_labels"]
    assert store.failed_fit_segment_labels == [0]
    assert store.segment_fit_metrics == {0: {}} and 0 in store.segment_data
    assert store.get("segment_bias_metrics", None) is None


class ReadsNoDates(Parrot):
    """Fits on anything, and fails to predict on a table holding a date, as a number-only model does."""

    def predict(self, x):
        raise TypeError("float() argument must be a string or a real number, not 'datetime.date'")


def test_the_steps_after_a_fit_of_no_segment_say_why():
    pipe = pipeline_over(credit_like(20), binary_params(), segment_masks=masks_of(np.ones(20, bool)))
    FitSegmentStep(Model(ReadsNoDates())).execute(pipe.log, pipe)
    assert pipe.store.get("segment_bias_metrics", None) is None
    with pytest.raises(AttributeError, match=r"Step 'ProfilerStep' needs the segments' bias metrics .*none of the "
                                             r"1 segments \(first failure: TypeError: float\(\) argument .*'datetime"
                                             r"\.date'\).*give a model that takes every feature"):
        fitted_bias_metrics(pipe.store, "ProfilerStep")
    with pytest.raises(AttributeError, match="no FitSegmentStep wrote them"):
        fitted_bias_metrics(Store(), "ProtectedStatsStep")


def test_unfitted_model_is_fitted_on_training_rows_even_when_empty():
    valid = pd.DataFrame({"guess": [1, 0, 1, 0], "noise": [0.1, 0.2, 0.3, 0.4]})
    dataset = FakeBiasDataset(valid.iloc[:0], [], [], valid=valid, target_valid=[1, 0, 1, 0],
                              protected_valid=["m", "f", "f", "m"])
    architecture = LogisticRegression()
    model = Model(architecture)
    pipe = pipeline_over(dataset, binary_params(), segment_masks=masks_of([True] * 4))
    with pytest.raises(ValueError):  # the whole-training fit on zero rows fails the step
        FitSegmentStep(model).execute(pipe.log, pipe)


def test_fit_metrics_default_and_no_segment_is_an_empty_result():
    pipe = pipeline_over(credit_like(10), binary_params(), segment_masks={})
    FitSegmentStep(Model(Parrot())).execute(pipe.log, pipe)
    assert FitSegmentStep(Model(Parrot())).fit_metrics == [accuracy]
    for key in ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "failed_fit_segment_labels"):
        assert pipe.store.get(key, None) in ({}, [])
    # What an earlier run wrote stays.
    pipe = pipeline_over(credit_like(10), binary_params(), segment_masks={}, segment_bias_metrics={"a": 0.3})
    FitSegmentStep(Model(Parrot())).execute(pipe.log, pipe)
    assert pipe.store.segment_bias_metrics == {"a": 0.3}


@pytest.mark.parametrize("metrics, cutoff, expected", [
    ({"a": 0.3, "b": np.nan, "c": 0.1, "d": -0.2, "e": 0.3, "f": 0.05}, 0.4, ["a", "e"]),
    ({"a": 0.2, "b": -0.1, "c": -0.3}, 0.4, ["a"]),
    ({"a": -0.1, "b": -0.2, "c": -0.3}, 0.4, []),
    ({"a": 0.1, "b": 0.3, "c": 0.2}, 1.0, ["b", "c", "a"]),
    ({"a": 0.1, "b": 0.3}, 0, []),
])
def test_ranking(metrics, cutoff, expected):
    pipe = pipeline_over(segment_bias_metrics=metrics)
    RankBiasedSegmentsStep(cutoff).execute(pipe.log, pipe)
    assert pipe.store.biased_segment_labels == expected
    assert pipe.store.thresholds == [("RankBiasedSegmentsStep", "cutoff", cutoff)]


def test_ranking_without_bias_metrics_logs_and_keeps_the_threshold_row(caplog):
    parent = Store()
    parent.thresholds = []
    pipe = pipeline_over()
    pipe.store = Store(parent_store=parent)
    with caplog.at_level(logging.ERROR):
        RankBiasedSegmentsStep().execute(pipe.log, pipe)
    assert caplog.messages == ["There is no segment_bias_metrics in pipeline.store during the execution of the "
                               "RankBiasedSegmentsStep"]
    assert caplog.records[0].exc_info is not None
    assert parent.thresholds == [("RankBiasedSegmentsStep", "cutoff", 0.4)]
    assert pipe.store.get("biased_segment_labels", None) is None


def test_nearest_neighbours_unscaled_are_euclidean():
    train = pd.DataFrame({"a": [0.0, 3.0], "b": [0.0, 4.0]})
    pipe = pipeline_over(FakeBiasDataset(train, [0, 1], ["m", "f"]))
    NearestNeighborsStep(2, False).execute(pipe.log, pipe)
    found = pipe.store.nearest_neighbors
    assert list(found) == ["indxs", "distances"]
    assert found["distances"].tolist() == [[0.0, 5.0], [0.0, 5.0]]
    assert found["indxs"].tolist() == [[0, 1], [1, 0]]
    NearestNeighborsStep(2, False).execute(pipe.log, pipe)
    assert pipe.store.thresholds == [("NearestNeighborsStep", "scale_data", False)] * 2


def test_nearest_neighbours_scaled_default_and_failures(caplog):
    rng = np.random.default_rng(1)
    train = pd.DataFrame(rng.normal(size=(30, 3)))
    pipe = pipeline_over(FakeBiasDataset(train, [0] * 30, ["m"] * 30))
    NearestNeighborsStep().execute(pipe.log, pipe)
    assert pipe.store.nearest_neighbors["indxs"].shape == (30, 10)
    assert (pipe.store.nearest_neighbors["indxs"][:, 0] == np.arange(30)).all()

    none = pipeline_over(dataset=None)
    none.store.dataset = None
    with caplog.at_level(logging.ERROR):
        NearestNeighborsStep().execute(none.log, none)
    assert caplog.messages == ["No dataset available at pipeline.store.dataset" + " " * 16 + "for NearestNeighborsStep"]
    assert none.store.get("nearest_neighbors", None) is None

    few = pipeline_over(FakeBiasDataset(train.iloc[:9], [0] * 9, ["m"] * 9))
    with pytest.raises(ValueError):
        NearestNeighborsStep().execute(few.log, few)
