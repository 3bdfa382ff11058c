"""`BiasSparkDatasetBuilder`: the protected attribute, `build`, the factories, `dataset`/`datasets`, `bias_params`."""

import json

import pandas as pd
import pytest

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import vexo_config
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.db.events import Events
from vexo_lanthor.spark.datasets import BiasSparkDataset, BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SparkDatasetError

PEOPLE = pd.DataFrame({
    "age": [25, 35, 45, 55, 31, 29, 62, 38],
    "gender": ["m", "f", "m", "f", "f", "m", "f", "m"],
    "city": ["a", "b", "a", "c", "b", "a", "c", "b"],
    "score": [1, 0, 1, 1, 0, 0, 1, 0],
    "approved": [1, 0, 1, 1, 0, 1, 1, 0],
})
GENDER = BiasParams("gender", ["m"], ["f"], 1, 0)


@pytest.fixture(scope="module")
def people(spark):
    return spark.createDataFrame(PEOPLE)


def test_new_builder_and_reset():
    builder = BiasSparkDatasetBuilder()
    assert builder.protected_name is None and builder.retain_protected_feature is False
    assert builder.target_name == "" and builder.splits == () and builder.feature_names == []
    flag = object()
    changed = builder.add_protected_name("g").set_retain_protected_feature(flag).add_target_name("t")
    assert changed is builder and builder.retain_protected_feature is flag
    assert builder.reset() is builder
    assert (builder.protected_name, builder.retain_protected_feature, builder.target_name) == (None, False, "")


def test_build_makes_a_bias_dataset_with_the_builders_fields(people):
    builder = (BiasSparkDatasetBuilder().add_feature_names(["age", "gender", "city", "score"])
               .add_target_name("approved").add_feature_test_data(people).add_categorical_features(["gender", "city"])
               .add_protected_name("gender").set_retain_protected_feature(True).add_name("b"))
    made = builder.build()
    assert isinstance(made, BiasSparkDataset) and made.name == "b" and made.protected_name == "gender"
    assert made._retain_protected_feature is True and "gender" in made.feature_names
    assert made.number_of_testing_samples == 8 and made.number_of_training_samples == 0
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        builder.add_protected_name(None).build()


@pytest.mark.parametrize("arguments, message", [
    (dict(target_feature="zz", protected_feature=None), "Target feature zz not present in dataframe."),
    (dict(), "No protected feature specified. You might want to use a SimpleDataset."),
    (dict(protected_feature="zz"), "Protected feature zz not present in dataframe."),
    (dict(protected_feature=""), "Protected feature  not present in dataframe."),
])
def test_one_frame_factory_refusals(people, arguments, message):
    with pytest.raises(SparkDatasetError) as raised:
        BiasSparkDatasetBuilder.from_spark_dataframe(people, **arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("frames, message", [
    (dict(), "No protected feature specified. You might want to use a SimpleDataset."),
    (dict(validation="narrow", protected_feature="gender"),
     "Protected feature gender not present in validation dataframe."),
    (dict(training="people", testing="narrow", protected_feature="gender"),
     "Protected feature gender not present in testing dataframe."),
    # No frame at all passes the protected check; the simple factory refuses.
    (dict(protected_feature="gender"), "No training, test or validation data provided."),
])
def test_split_factory_refusals(people, frames, message):
    shapes = {"people": people, "narrow": people.drop("gender")}
    arguments = {key: shapes.get(value, value) if key != "protected_feature" else value
                 for key, value in frames.items()}
    with pytest.raises(SparkDatasetError) as raised:
        BiasSparkDatasetBuilder.from_split_spark_dataframes(**arguments)
    assert str(raised.value) == message


@pytest.mark.parametrize("retain, categorical", [(False, ["city", "gender"]), (True, ["gender", "city", "gender"])])
def test_factories_take_the_protected_name_out_of_the_categorical_list_once(people, retain, categorical):
    given = ["gender", "city", "gender", "approved"]
    for factory, frame in ((BiasSparkDatasetBuilder.from_spark_dataframe, dict(spark_df=people)),
                           (BiasSparkDatasetBuilder.from_split_spark_dataframes, dict(training=people))):
        builder = factory(**frame, cat_features=given, protected_feature="gender", retain_protected_feature=retain,
                          predicted_feature="score")
        assert isinstance(builder, BiasSparkDatasetBuilder) and builder.protected_name == "gender"
        assert builder.categorical_features == categorical and builder.retain_protected_feature is retain
        assert builder.prediction_name == "score" and "score" not in builder.feature_names
    assert given == ["gender", "city", "gender", "approved"]


def test_factories_refuse_a_builder_of_another_kind(people, monkeypatch):
    plain = classmethod(lambda cls, **arguments: SimpleSparkDatasetBuilder())
    monkeypatch.setattr(SimpleSparkDatasetBuilder, "from_spark_dataframe", plain)
    with pytest.raises(Exception) as raised:
        BiasSparkDatasetBuilder.from_spark_dataframe(people, protected_feature="gender")
    assert type(raised.value) is Exception and str(raised.value) == "Problem with the builder"


def test_dataset_and_datasets_with_predictions_build_and_filter(people, published):
    one = BiasSparkDatasetBuilder.dataset(people, label="approved", prediction="score", bias_params=GENDER,
                                          cat_col=["city", "gender"], name="one")
    assert isinstance(one, BiasSparkDataset) and published == [(Events.DATASET_CREATED, (one,))]
    assert one.get_restricted_features() == ("approved", "score", "gender") and one.feature_names == ("age", "city")
    assert one.number_of_testing_samples == 0 and one.number_of_samples == 8
    cut = one.filter("age > 30")
    assert cut.all_feature_names == ("age", "city") and cut._feature_names == ["age", "city", "gender"]
    split = BiasSparkDatasetBuilder.datasets(people, testing_features=people, label="approved", prediction="score",
                                             bias_params=GENDER, remove_protected_from_features=False,
                                             cat_col=["city", "gender"], register_creation=False)
    assert split.feature_names == ("age", "gender", "city") and split.prediction_name == "score"
    assert split.filter("`gender` == 'f'", DatasetSegment.TESTING).filter_count("") == 4
    simple = SimpleSparkDatasetBuilder.dataset(people, label="approved", prediction="score", cat_col=["city"],
                                               register_creation=False)
    assert simple.feature_names == ("age", "gender", "city") and simple.filter("age > 40").filter_count("") == 3


def test_dataset_without_a_protected_attribute_is_refused(people, published):
    with pytest.raises(SparkDatasetError, match="^No protected feature specified. You might want to use a "):
        BiasSparkDatasetBuilder.dataset(people, label="approved")
    with pytest.raises(SparkDatasetError, match="^The prediction column cannot be the same as the target/label"):
        BiasSparkDatasetBuilder.datasets(people, label="score", prediction="score", bias_params=GENDER)
    assert published == []


def test_bias_params(tmp_path):
    assert BiasSparkDatasetBuilder.bias_params(GENDER) is GENDER
    assert BiasSparkDatasetBuilder.bias_params(protected="g", privileged=1) == BiasParams("g", 1, None, None, None)
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"dataset": {"bias_params": {
        "protected": "gender", "privileged": ["m"], "unprivileged": ["f"],
        "positive_outcome_label": 1, "negative_outcome_label": 0}}}))
    with vexo_config(config):
        # The configured entry wins over the five separate values.
        assert BiasSparkDatasetBuilder.bias_params(protected="x") == GENDER
