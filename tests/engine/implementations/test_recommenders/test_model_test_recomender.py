"""`ModelTestRecommender`: model templates bound to a model and to its training and validation pairs."""

import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge, RidgeCV
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from support.catalogue import pool_of, template
from support.scan_results import frame_state, model_state

from vexo_lanthor.engine.implementations.test_recommenders import ModelTestRecommender
from vexo_lanthor.engine.implementations.test_recommenders.model_test_recomender import predicts_continuous_values

SINGLE = template("scan_accuracy_metrics", "model", models=1, alias="T1",
                  parameters={"model": None, "dataset": None, "dataset_label": None, "thresholds": {"acc": [0, 1]}})
COMPARISON = template("scan_drift_metrics", "model", datasets=2, models=1, alias="T2",
                      parameters={"model": None, "dataset": None, "comparison_dataset": None})
NO_MODEL = template("scan_outliers", "model", models=0, alias="no model")
NO_DATA = template("scan_accuracy_metrics", "model", datasets=0, models=1, alias="no data")
GENERAL = template("scan_outliers", "general", models=1, alias="general")


def data(name):
    return frame_state(pd.DataFrame({name: [1, 2]}), name, line_no=len(name))


@pytest.fixture
def states():
    return {name: data(name) for name in ("X", "y", "A", "a", "B", "b")}


def recommend(model, *templates, target_state=None):
    pool = pool_of(*templates)
    tests = ModelTestRecommender(pool).recommend(state=model, target_state=target_state)
    return tests, pool


def bindings(test):
    return {key: value for key, value in test.parameters.items() if key != "thresholds"}


def test_single_then_comparison_templates_one_test_per_pair(states):
    s = states
    model = model_state("clf", training_dataset=s["X"], training_labels=s["y"], validation_dataset=[s["A"], s["B"]],
                        validation_labels=[s["a"], s["b"]])
    tests, _ = recommend(model, SINGLE, NO_MODEL, COMPARISON, NO_DATA, GENERAL, target_state=s["X"])
    oid = {name: state.object_id for name, state in s.items()}
    assert [t.alias for t in tests] == ["T1", "T1", "T2", "T2"]
    assert [bindings(t) for t in tests] == [
        {"model": model.object_id, "dataset": oid["A"], "dataset_label": oid["a"]},
        {"model": model.object_id, "dataset": oid["B"], "dataset_label": oid["b"]},
        {"model": model.object_id, "dataset": oid["X"], "comparison_dataset": oid["A"], "comparison_dataset_label": oid["a"],
         "dataset_label": oid["y"]},
        {"model": model.object_id, "dataset": oid["X"], "comparison_dataset": oid["B"], "comparison_dataset_label": oid["b"],
         "dataset_label": oid["y"]},
    ]
    assert tests[0].parameters["thresholds"] == {"acc": [0, 1]}
    second = tests[1].metadata["parameters"]
    assert second["dataset"] == {"names": ["B"], "line_no": 1, "state_id": str(s["B"].state_id)}
    assert second["model"] == {"names": ["clf"], "line_no": 1, "state_id": str(model.state_id)}


def test_pairs_stop_at_the_shorter_list_and_missing_training_data_drops_comparisons(states):
    s = states
    tests, _ = recommend(model_state("clf", training_dataset=s["X"], validation_dataset=[s["A"], s["B"]],
                                     validation_labels=[s["a"]]), SINGLE, COMPARISON)
    assert [(t.alias, t.parameters["dataset"]) for t in tests] == [("T1", s["A"].object_id)]
    tests, _ = recommend(model_state("clf", training_labels=s["y"], validation_dataset=[s["A"]],
                                     validation_labels=[s["a"]]), COMPARISON)
    assert tests == []
    tests, _ = recommend(model_state("clf", training_dataset=s["X"], training_labels=s["y"]), SINGLE, COMPARISON)
    assert tests == []


def test_a_data_state_gets_nothing(states):
    assert recommend(states["A"], SINGLE, COMPARISON)[0] == []


def test_the_catalogue_is_never_changed_and_calls_share_no_mapping(states):
    s = states
    model = model_state("clf", training_dataset=s["X"], training_labels=s["y"], validation_dataset=[s["A"]],
                        validation_labels=[s["a"]])
    pool = pool_of(SINGLE.model_copy(deep=True), COMPARISON.model_copy(deep=True))
    recommender = ModelTestRecommender(pool)
    first, second = recommender.recommend(model), recommender.recommend(model)
    assert first == second
    assert [t.alias for t in first] == ["T1", "T2"]
    for one, other in zip(first, second):
        assert one.parameters is not other.parameters and one.metadata is not other.metadata
        assert one.metadata["parameters"] is not other.metadata["parameters"]
    assert [t.parameters for t in pool.list_all_configs] == [SINGLE.parameters, COMPARISON.parameters]
    assert [t.metadata for t in pool.list_all_configs] == [{}, {}]


class UserModel:
    """A model of the user's own, without scikit-learn's tags: its values tell what it predicts."""

    def fit(self, X, y):
        return self

    def predict(self, X):
        return X


def with_value(state, model):
    state.value = model
    return state


def labels(values):
    return frame_state(pd.DataFrame({"y": values}), "y")


@pytest.mark.parametrize("model, training_labels, continuous", [
    (LinearRegression(), [0, 1], True),
    (RidgeCV(), [0.5, 1.5], True),
    (make_pipeline(StandardScaler(), Ridge()), [0, 1], True),
    (LogisticRegression(), [0.0, 1.0], False),
    (UserModel(), [0.25, 1.5, 2.75], True),
    (UserModel(), [0.0, 1.0, 1.0], False),
    (UserModel(), ["yes", "no"], False),
])
def test_a_model_of_a_continuous_target_gets_no_classification_test(states, model, training_labels, continuous):
    s = states
    state = with_value(model_state("m", training_dataset=s["X"], training_labels=labels(training_labels),
                                   validation_dataset=[s["A"]], validation_labels=[s["a"]]), model)
    assert predicts_continuous_values(state) is continuous
    tests, _ = recommend(state, SINGLE, COMPARISON)
    assert [t.alias for t in tests] == (["T2"] if continuous else ["T1", "T2"])


def test_without_labels_a_users_model_is_judged_by_its_recorded_predictions(states):
    state = with_value(model_state("m"), UserModel())
    predictions = frame_state(pd.DataFrame({"p": [0.1, 2.7]}), "predicted")
    state.children.add(predictions)
    assert predicts_continuous_values(state) is True
    predictions.value = pd.DataFrame({"p": [0, 1]})
    assert predicts_continuous_values(state) is False
