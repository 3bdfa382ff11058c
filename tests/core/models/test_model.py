import uuid

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.core.models as models_package
from vexo_lanthor.core.models import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    Model,
    PrecalculatedModel,
)
from vexo_lanthor.core.models.model import ModelClassifierProtocol, ScorerProtocol

NOT_PRECALCULATED = "Attempt to predict for non-precalculated value(s)."


class Threshold:
    """A classifier without `score`: predicts 1 above a learnt cut."""

    def __init__(self):
        self.cut = None
        self.fit_calls = 0

    def fit(self, X, y):
        self.fit_calls += 1
        self.cut = float(np.mean(X))
        return self

    def predict(self, X):
        return (np.asarray(X).ravel() > self.cut).astype(int)


class Scored(Threshold):
    def score(self, x, y):
        return 0.25


class FailingFit(Threshold):
    def fit(self, X, y):
        raise RuntimeError("fit failed")


X = np.array([[0.0], [1.0], [2.0], [3.0]])
Y = np.array([0, 0, 1, 1])


def test_package_names():
    assert models_package.__all__ == [
        "BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model", "PrecalculatedModel",
    ]


@pytest.mark.parametrize("kwargs", [{}, {"model_label": "only a label"}])
def test_model_needs_a_classifier(kwargs):
    with pytest.raises(ValueError) as caught:
        Model(**kwargs)
    assert str(caught.value) == "model_architecture or model_fitted must be provided"


def test_fitted_only():
    fitted = Threshold().fit(X, Y)
    model = Model(model_fitted=fitted)
    assert model.isfitted and not model.has_model_fit_run
    assert model.fit(X, Y) is model
    assert model.model_fitted is fitted and not model.has_model_fit_run and fitted.fit_calls == 1
    prediction = model.predict(X)
    assert np.array_equal(prediction, fitted.predict(X))


def test_architecture_only():
    architecture = Threshold()
    model = Model(architecture)
    assert not model.isfitted
    with pytest.raises(ValueError, match="^Model not fitted$"):
        model.predict(X)
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        model.score(X, Y)
    model.fit(X, Y)
    assert model.model_fitted is architecture and model.model_architecture is architecture
    assert model.isfitted and model.has_model_fit_run


def test_runner_form_refits_the_same_object():
    classifier = Threshold().fit(X, Y)
    model = Model(classifier, classifier)
    assert model.isfitted
    model.fit(X, Y)
    assert classifier.fit_calls == 2


def test_failed_fit_leaves_wrapper_unchanged():
    model = Model(FailingFit())
    with pytest.raises(RuntimeError):
        model.fit(X, Y)
    assert model.model_fitted is None and not model.has_model_fit_run


def test_labels():
    first, second = Model(Threshold()), Model(Threshold())
    assert first.model_label != second.model_label
    name, _, text = first.model_label.partition("_")
    assert name == "UserModel"
    label_uuid = uuid.UUID(text)
    assert str(label_uuid) == text and label_uuid.version == 1
    # A random node with the multicast bit set, never the hardware address.
    assert label_uuid.node & (1 << 40)
    assert Model(Threshold(), model_label="").model_label == ""


def test_base_model_keywords_only():
    with pytest.raises(TypeError):
        BaseModel(Threshold())
    assert not BaseModel().isfitted


def test_score_paths():
    assert Model(model_fitted=Scored().fit(X, Y)).score(X, Y) == 0.25
    assert Model(model_fitted=Threshold().fit(X, Y)).score(X, Y) == 1.0
    inner = Model(model_fitted=Scored().fit(X, Y))
    assert Model(model_fitted=inner).score(X, Y) == 0.25


def test_protocols_are_structural():
    assert isinstance(Threshold(), ModelClassifierProtocol)
    assert not isinstance(Threshold(), ScorerProtocol)
    assert isinstance(Model(Threshold()), ScorerProtocol)


# --- defaults -----------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    features = pd.DataFrame({"a": rng.normal(size=120), "b": rng.normal(size=120)})
    target = (features["a"] + 0.3 * features["b"] > 0).astype(int)
    return features, target


@pytest.mark.parametrize("wrapper, prefix", [(DefaultRandomForestClassifier, "RandomForest_"),
                                             (DefaultLogisticRegression, "LogisticRegression_")])
def test_default_wrappers(table, wrapper, prefix):
    features, target = table
    model = wrapper()
    assert model.model_label.startswith(prefix)
    assert not model.isfitted
    with pytest.raises(ValueError, match="Model not fitted"):
        model.predict(features)
    model.fit(features, target)
    assert model.model_fitted is model.model_architecture
    assert model.score(features, target) > 0.8


def test_forest_settings_and_repeatability(table):
    features, target = table
    first, second = DefaultRandomForestClassifier(), DefaultRandomForestClassifier(n_estimators=3)
    params = first.model_architecture.get_params()
    assert (params["n_estimators"], params["min_samples_leaf"], params["max_features"], params["max_depth"],
            params["n_jobs"], params["oob_score"], params["random_state"]) == (100, 3, 0.5, 30, -1, False, 4)
    assert second.model_architecture.get_params()["n_estimators"] == 100
    assert first.model_architecture is not second.model_architecture
    first.fit(features, target)
    second.fit(features, target)
    assert np.array_equal(first.predict(features), second.predict(features))


def test_logistic_settings():
    params = DefaultLogisticRegression().model_architecture.get_params()
    assert (params["random_state"], params["max_iter"]) == (4, 1000)


# --- precalculated ------------------------------------------------------------------------------


@pytest.fixture
def stored():
    return pd.DataFrame({"x": [1, 2, 2, 3], "z": [5, 6, 6, 7], "pred": [0, 1, 0, 1]}, index=[10, 11, 12, 13])


def test_precalculated_basics(stored):
    model = PrecalculatedModel(stored, "pred")
    assert list(model.features.index) == [0, 1, 2, 3] and list(stored.index) == [10, 11, 12, 13]
    assert model.model_label.startswith("Precalculated_")
    assert model.fit(None, None) is model and model.isfitted and not model.has_model_fit_run


def test_precalculated_predict_last_row_wins_and_keeps_query_order(stored):
    model = PrecalculatedModel(stored, "pred")
    query = pd.DataFrame({"x": [3, 2, 2], "z": [7, 6, 6]}, index=[7, 8, 9])
    result = model.predict(query)
    assert result.name == "pred" and list(result.index) == [0, 1, 2]
    assert list(result) == [1, 0, 0]


def test_precalculated_array_query_and_partial_columns(stored):
    model = PrecalculatedModel(stored, "pred")
    assert list(model.predict(np.array([[1, 5], [3, 7]]))) == [0, 1]
    assert list(model.predict(pd.DataFrame({"x": [2]}))) == [0]


def test_precalculated_query_with_prediction_column(stored):
    # The prediction column becomes a join column: the query's own values come back.
    model = PrecalculatedModel(stored, "pred")
    assert list(model.predict(pd.DataFrame({"x": [9], "z": [9], "pred": [1]}))) == [1]
    with pytest.raises(ValueError, match="non-precalculated"):
        model.predict(pd.DataFrame({"x": [1], "z": [5], "pred": [np.nan]}))


def test_precalculated_unknown_row(stored):
    model = PrecalculatedModel(stored, "pred")
    with pytest.raises(ValueError) as caught:
        model.predict(pd.DataFrame({"x": [1, 9], "z": [5, 9]}))
    assert str(caught.value) == NOT_PRECALCULATED
    with pytest.raises(ValueError, match="non-precalculated"):
        model.score(pd.DataFrame({"x": [9], "z": [9]}), [0])


def test_precalculated_empty_query_and_score(stored):
    model = PrecalculatedModel(stored, "pred")
    assert len(model.predict(pd.DataFrame({"x": [], "z": []}))) == 0
    query = pd.DataFrame({"x": [1, 3], "z": [5, 7]})
    assert model.score(query, [0, 0]) == 0.5


@pytest.mark.parametrize("name", [None, "x", "renamed"])
def test_precalculated_series_query_answers_every_row(name):
    # A Series is read as values, one row each, whatever its name.
    model = PrecalculatedModel(pd.DataFrame({"x": [1, 2], "pred": [0, 1]}), "pred")
    assert list(model.predict(pd.Series([2, 1, 2], name=name))) == [1, 0, 1]


def test_a_model_that_takes_numbers_names_the_text_columns_it_failed_on():
    import pandas as pd

    from vexo_lanthor.core.models import DefaultRandomForestClassifier

    table = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "city": ["x", "y", "x", "y"], "n": pd.array([1, None, 3, 4])})
    model = DefaultRandomForestClassifier()
    with pytest.raises(ValueError, match=r"^Model fit on a table whose feature\(s\) 'city' are not numbers: "
                                         r"could not convert string to float: 'x'$"):
        model.fit(table, [0, 1, 0, 1])
    assert not model.isfitted
    model.fit(table[["a"]], [0, 1, 0, 1])
    with pytest.raises(ValueError, match=r"^Model predict on a table whose feature\(s\) 'a' are not numbers: "
                                         r"could not convert string to float: 'x'$"):
        model.predict(pd.DataFrame({"a": ["x", "y"]}))


@pytest.mark.parametrize("target, named", [(pd.Series([0, 1, np.nan, 1], name="approved"), "the target 'approved'"),
                                           (np.array([0, 1, np.nan, 1]), "its target")])
def test_a_models_error_about_its_target_names_the_target(target, named):
    from sklearn.compose import make_column_transformer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OneHotEncoder

    # The text column is encoded by the user's own pipeline: the fit fails on the target alone.
    architecture = make_pipeline(make_column_transformer((OneHotEncoder(), ["city"]), remainder="passthrough"),
                                 LogisticRegression())
    table = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "city": ["x", "y", "x", "y"]})
    with pytest.raises(ValueError, match=f"^Model fit on {named}: Input y contains NaN"):
        Model(architecture).fit(table, target)
