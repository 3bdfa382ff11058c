"""The Spark precalculated model and the "predictions" handler (scikit-learn models predicting in the executors)."""

import pandas as pd
import pytest
from pyspark.sql.types import DoubleType, LongType
from sklearn.linear_model import LinearRegression, LogisticRegression

from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.models import DefaultRandomForestClassifier
from vexo_lanthor.spark.models import SparkPrecalculatedModel, predictions_from_sklearn


@pytest.fixture(scope="module")
def stored(spark):
    rows = [(1.0, "x", 0.9), (1.0, "x", 0.9), (2.0, "y", 0.1), (2.0, "y", 0.3), (None, "z", 0.5)]
    return spark.createDataFrame(rows, "a double, b string, p double")


def rows(frame):
    return sorted((tuple(row) for row in frame.collect()), key=repr)


def test_registered_for_both_frame_classes_once_the_package_is_loaded(spark):
    from pyspark.sql.dataframe import DataFrame

    assert get_calculation_handler("predictions", type(spark.range(1))) is predictions_from_sklearn
    assert get_calculation_handler("predictions", DataFrame) is predictions_from_sklearn
    assert get_calculation_handler("predictions", pd.DataFrame) is None


def test_precalculated_model_joins_on_the_common_columns(spark, stored):
    model = SparkPrecalculatedModel(stored, "p")
    assert model.isfitted and model.model_fitted is model and not model.has_model_fit_run
    assert model.fit(None, None) is None
    assert model.features.is_cached
    frame = spark.createDataFrame([(1.0, "x", 5), (2.0, "y", 6), (3.0, "w", 7), (None, "z", 8)],
                                  "a double, b string, c int")
    predicted = model.predict(frame)
    assert predicted.columns == ["a", "b", "c", "p"]
    # Identical stored rows answer once, rows with equal keys and different predictions once each;
    # missing keys match missing keys; a row without a match keeps a null prediction.
    assert rows(predicted) == sorted([(1.0, "x", 5, 0.9), (2.0, "y", 6, 0.1), (2.0, "y", 6, 0.3),
                                      (3.0, "w", 7, None), (None, "z", 8, 0.5)], key=repr)
    # A frame without one of the stored columns is matched on the rest.
    assert rows(model.predict(frame.select("b"))) == [("w", None), ("x", 0.9), ("y", 0.1), ("y", 0.3), ("z", 0.5)]


def test_precalculated_model_refusals(spark, stored):
    model = SparkPrecalculatedModel(stored, "p")
    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark dataframe$"):
        model.predict(pd.DataFrame({"a": [1.0]}))
    with pytest.raises(ValueError, match=r"^SparkPrecalculated finds no column to match rows on: "
                                         r"the frame has \['q'\], the stored predictions \['a', 'b', 'p'\]$"):
        model.predict(spark.createDataFrame([(1,)], "q int"))


class _Persistable:
    def persist(self):
        return self


@pytest.mark.slow
def test_default_labels_differ():
    labels = {SparkPrecalculatedModel(_Persistable(), "p").model_label for _ in range(2)}
    assert len(labels) == 2 and all(label.startswith("SparkPrecalculated_") for label in labels)
    assert SparkPrecalculatedModel(_Persistable(), "p", model_label="mine").model_label == "mine"


def test_a_precalculated_model_answers_through_its_join(spark, stored):
    model = SparkPrecalculatedModel(stored, "p")
    frame, label = predictions_from_sklearn(model, stored.select("a", "b"), prediction_label="other",
                                            target_label="b")
    assert label == "p"
    assert frame.schema["p"].dataType == DoubleType()


def test_a_subclass_is_broadcast_not_joined(stored):
    class Mine(SparkPrecalculatedModel):
        pass

    # The broadcast pickles the model, whose stored frame cannot travel.
    with pytest.raises(Exception, match="broadcast"):
        predictions_from_sklearn(Mine(stored, "p"), stored)


@pytest.fixture(scope="module")
def training():
    x = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "b": [1.0, 0.0, 1.0, 0.0, 1.0, 0.0]})
    y = pd.Series([0, 0, 0, 1, 1, 1])
    return x, y


@pytest.fixture(scope="module")
def sdf(spark, training):
    x, y = training
    return spark.createDataFrame(x.assign(y=y, id=range(6)))


def test_sklearn_predictions_are_cast_to_the_target_type(sdf, training):
    x, y = training
    model = LogisticRegression().fit(x, y)
    frame, label = predictions_from_sklearn(model, sdf, target_label="y", exclude_labels=["id"])
    assert label == "predictions"
    assert frame.columns == ["a", "b", "y", "id", "predictions"]
    assert frame.schema["predictions"].dataType == LongType()
    predicted = frame.orderBy("id").select("predictions").toPandas()["predictions"].tolist()
    assert predicted == model.predict(x).tolist()


@pytest.mark.parametrize("options, fit_on", [
    # Without feature columns: every column but the target and the excluded ones.
    ({"target_label": "y", "exclude_labels": ["id"]}, ["a", "b"]),
    # Without a target the target is a feature; given feature columns are used as they are.
    ({"exclude_labels": ["id", "b"]}, ["a", "y"]),
    ({"feature_cols": ["a", "y"], "target_label": "y"}, ["a", "y"]),
])
def test_feature_columns(sdf, training, options, fit_on):
    x, y = training
    table = x.assign(y=y)
    # scikit-learn refuses columns other than the ones it was fitted on.
    # Predictions near 0.5 and 2.5: the cast to integers cuts them far from a rounding edge.
    model = LinearRegression().fit(table[fit_on], y * 2.0 + 0.5)
    frame, label = predictions_from_sklearn(model, sdf, prediction_label="score", **options)
    assert label == "score"
    got = frame.orderBy("id").select("score").toPandas()["score"]
    expected = model.predict(table[fit_on])
    if "target_label" in options:
        expected = expected.astype("int64")
    assert got.tolist() == pytest.approx(expected.tolist())


def test_a_core_model_wrapper_predicts_in_the_executors(sdf, training):
    x, y = training
    forest = DefaultRandomForestClassifier().fit(x, y)
    frame, _ = predictions_from_sklearn(forest, sdf.drop("id"), target_label="y")
    assert frame.select("predictions").toPandas()["predictions"].tolist() == forest.predict(x).tolist()
