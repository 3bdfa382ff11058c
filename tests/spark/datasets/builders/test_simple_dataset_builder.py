"""`SimpleSparkDatasetBuilder`: state, kinds, `build`, the frame factories, date conversion, `dataset`/`datasets`."""

import json
import logging
from datetime import date, datetime

import pandas as pd
import pytest
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame

from support.analysis_store import db, store_dsn  # noqa: F401  (fixtures)
from vexo_lanthor.core.config import vexo_config
from vexo_lanthor.core.db.events import Events
from vexo_lanthor.core.db.models import Data
from vexo_lanthor.spark.datasets import SimpleSparkDataset, SimpleSparkDatasetBuilder
from vexo_lanthor.spark.datasets.builders import simple_dataset_builder
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SparkDatasetError

HEX16 = r"^[0-9a-f]{16}$"

PEOPLE = pd.DataFrame({
    "age": [25, 35, 45, 55, 31, 29],
    "income": [1.5, 2.5, 3.5, 0.5, 2.0, 1.0],
    "city": ["a", "b", "a", "c", "b", "a"],
    "code": [1, 2, 1, 2, 1, 2],
    "y": [0, 1, 0, 1, 1, 0],
})


@pytest.fixture(scope="module")
def people(spark):
    return spark.createDataFrame(PEOPLE)


@pytest.fixture(scope="module")
def hundred(spark):
    return spark.createDataFrame(pd.DataFrame({"a": range(100), "b": [0.5] * 100, "y": [0, 1] * 50}))


@pytest.fixture
def guesses(monkeypatch):
    """The frames handed to the kind guess, in call order."""
    seen = []
    real = simple_dataset_builder.spark_guess_cont_cat_col

    def spy(frame):
        seen.append(frame.columns)
        return real(frame)

    monkeypatch.setattr(simple_dataset_builder, "spark_guess_cont_cat_col", spy)
    return seen


def abcd():
    return SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c", "d"])


# ------------------------------------------------------------------ state and kinds

def test_new_builder_state_and_reset():
    builder = SimpleSparkDatasetBuilder()
    assert builder.random_seed is None and builder.splits == () and builder.feature_data is None
    assert (builder.name, builder.target_name, builder.prediction_name) == ("", "", None)
    assert builder.training_data is builder.validation_data is builder.test_data is None
    assert builder.target_categorical is True
    ids = builder.add_feature_names(["a"]).add_id_features(["a"]).id_features
    builder.add_train_test_valid_splits(random_seed=9).set_continuous_target()
    assert builder.reset() is builder
    assert builder.random_seed == 9 and builder.splits == () and builder.target_categorical is True
    assert ids == ["a"] and builder.id_features == [] and builder.id_features is not ids
    with pytest.raises(SparkDatasetError, match="^No training, test or validation data provided.$"):
        builder.build()


def kinds(builder):
    return (builder.categorical_features, builder.continuous_features, builder.id_features, builder.date_features)


def test_kind_assignments_follow_one_another():
    builder = abcd().add_categorical_features(["b", "a"])
    assert kinds(builder) == (["b", "a"], ["c", "d"], [], [])
    assert kinds(builder.add_continuous_features(["b", "b"])) == (["a", "c", "d"], ["b"], [], [])
    assert kinds(builder.add_id_features(["c"])) == (["a", "d"], ["b"], ["c"], [])
    # A date feature leaves every other kind, the id kind too; repeats stay.
    assert kinds(builder.add_date_features(["c", "a", "a"])) == (["d"], ["b"], [], ["c", "a", "a"])
    assert kinds(builder.add_categorical_features([])) == ([], ["b", "d"], [], ["c", "a", "a"])


@pytest.mark.parametrize("names, missing", [(["a", "zz"], "{'zz'}"), (["zz", "a", "yy", "zz"], "{'yy', 'zz'}")])
def test_kind_assignment_refuses_names_that_are_no_features(names, missing):
    builder = abcd().add_categorical_features(["a"]).add_id_features(["b"])
    before = [list(kind) for kind in kinds(builder)]
    for operation in (builder.add_categorical_features, builder.add_continuous_features,
                      builder.add_id_features, builder.add_date_features):
        with pytest.raises(SparkDatasetError) as raised:
            operation(names)
        assert str(raised.value) == f"The features {missing} are not in the set"
    assert [list(kind) for kind in kinds(builder)] == before


@pytest.mark.parametrize("weights, stored", [
    ((3, 1, 1), (0.6, 0.2, 0.2)),
    ((1, 1), (0.5, 0.5)),
    ((), ()),
])
def test_split_weights_are_divided_by_their_sum(weights, stored):
    assert SimpleSparkDatasetBuilder().add_train_test_valid_splits(weights, 5).splits == stored


def test_split_weights_that_add_up_to_one_are_kept_and_zero_weights_refused():
    default = SimpleSparkDatasetBuilder().add_train_test_valid_splits()
    assert default.splits == (0.6, 0.2, 0.2) and default.random_seed == 2
    kept = [0.5, 0.5, 0.0]
    assert SimpleSparkDatasetBuilder().add_train_test_valid_splits(kept).splits is kept
    with pytest.raises(ZeroDivisionError):
        default.add_train_test_valid_splits((0, 0, 0), 7)
    assert default.splits == (0.6, 0.2, 0.2) and default.random_seed == 2


# ------------------------------------------------------------------ build

def test_build_splits_the_feature_data_in_place_of_added_splits(hundred, people):
    builder = (SimpleSparkDatasetBuilder().add_feature_names(["a", "b"]).add_target_name("y")
               .add_feature_data(hundred).add_feature_training_data(people)
               .add_continuous_features(["a", "b"]).add_train_test_valid_splits((0.5, 0.5, 0.0), 3))
    made = builder.build()
    assert isinstance(made, SimpleSparkDataset) and builder.training_data is not people
    assert made.number_of_samples == 100 and made.number_of_testing_samples == 0
    assert made.checksum["testing_data"] == "0" * 16 and made.feature_names == ("a", "b")


def test_build_refusals_keep_or_store_the_split_fields(hundred, spark):
    two = SimpleSparkDatasetBuilder().add_feature_data(hundred).add_train_test_valid_splits((0.5, 0.5))
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        two.build()
    assert two.training_data is two.validation_data is two.test_data is None
    empty = SimpleSparkDatasetBuilder().add_feature_data(hundred.limit(0)).add_train_test_valid_splits()
    with pytest.raises(SparkDatasetError, match="^No training, test or validation data provided.$"):
        empty.build()
    assert all(isinstance(frame, ClassicDataFrame) for frame in (empty.training_data, empty.test_data))


def test_presence_check_stops_at_the_first_split_with_rows(people, monkeypatch):
    asked = []
    real = ClassicDataFrame.isEmpty

    def spy(frame):
        asked.append(frame)
        return real(frame)

    monkeypatch.setattr(ClassicDataFrame, "isEmpty", spy)
    builder = (SimpleSparkDatasetBuilder().add_feature_names(["age", "income", "city", "code"]).add_target_name("y")
               .add_feature_training_data(people.limit(0)).add_feature_test_data(people)
               .add_feature_validation_data(None).add_categorical_features(["city", "code"]))
    made = builder.build()
    assert asked == [builder.training_data, builder.test_data]
    assert made.number_of_training_samples == 0 and made.target_categorical is True


# ------------------------------------------------------------------ one-frame factory

def test_dataset_of_a_hundred_rows(hundred):
    made = SimpleSparkDatasetBuilder.dataset(hundred, label="y", register_creation=False)
    assert list(made.checksum) == ["training_data", "validation_data", "testing_data"]
    assert all(pd.Series(list(made.checksum.values()) + [made.overall_checksum]).str.match(HEX16))
    assert made.checksum["testing_data"] == "0" * 16 and made.number_of_testing_samples == 0
    assert made.number_of_training_samples + made.number_of_validation_samples == 100


@pytest.mark.parametrize("arguments, target, categorical, target_categorical, guessed", [
    # No kinds given: one guess over the whole frame serves the target too (whole numbers are categorical
    # below one distinct value per thousand rows, or when two-valued: code and y, in six rows too).
    (dict(), "y", ["city", "code"], True, [["age", "income", "city", "code", "y"]]),
    (dict(target_feature="", cat_features=None), "y", ["city", "code"], True,
     [["age", "income", "city", "code", "y"]]),
    # A categorical list naming the target: no guess at all, the target is taken out.
    (dict(target_feature="code", cat_features=["city", "code"]), "code", ["city"], True, []),
    # A list without the target: the target alone is guessed.
    (dict(cat_features=["city"]), "y", ["city"], True, [["y"]]),
    # Continuous names given: the rest, in frame order, is categorical.
    (dict(cont_features=["income", "age"]), "y", ["city", "code"], True, [["y"]]),
    # Id and date features leave the list, which comes out sorted.
    (dict(cat_features=["code", "city", "age"], id_features=["age"]), "y", ["city", "code"], True, [["y"]]),
])
def test_one_frame_factory_kinds(people, guesses, arguments, target, categorical, target_categorical, guessed):
    cat_features = arguments.get("cat_features")
    given = list(cat_features) if cat_features is not None else None
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(people, **arguments)
    assert builder.target_name == target and builder.categorical_features == categorical
    assert builder.target_categorical is target_categorical and guesses == guessed
    assert builder.feature_names == [name for name in PEOPLE.columns if name != target]
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 2 and builder.feature_data is people
    assert cat_features == given  # the caller's list is never changed


def test_one_frame_factory_leaves_the_prediction_out_of_the_features(people):
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        people, prediction_feature="code", id_features=["age"], dataset_name="n")
    assert builder.feature_names == ["age", "income", "city"] and builder.prediction_name == "code"
    assert builder.categorical_features == ["city"] and builder.id_features == ["age"] and builder.name == "n"


@pytest.mark.parametrize("arguments, error, message", [
    (dict(target_feature="zz"), SparkDatasetError, "Target feature zz not present in dataframe."),
    (dict(prediction_feature="p"), ValueError, "Prediction feature p not present in dataframe."),
    (dict(prediction_feature="y"), SparkDatasetError,
     "The prediction column cannot be the same as the target/label column"),
    # The caller's own categorical list may not name the prediction, which is no feature.
    (dict(prediction_feature="code", cat_features=["code", "y"]), SparkDatasetError,
     "The features {'code'} are not in the set"),
    (dict(cat_features=["y"], id_features=["zz"]), SparkDatasetError, "The features {'zz'} are not in the set"),
])
def test_one_frame_factory_refusals(people, arguments, error, message):
    with pytest.raises(error) as raised:
        SimpleSparkDatasetBuilder.from_spark_dataframe(people, **arguments)
    assert str(raised.value) == message


def test_a_frame_without_columns_has_no_default_target(spark):
    with pytest.raises(SparkDatasetError, match="^The dataframe has no columns.$"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(spark.range(3).select())


# ------------------------------------------------------------------ split factory

def test_split_factory_reorders_and_fills_missing_splits(people, guesses):
    reordered = people.select("y", "code", "city", "income", "age")
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        training=people, testing=reordered, prediction_feature="code", dataset_name="s")
    assert builder.test_data.columns == builder.validation_data.columns == people.columns
    assert builder.feature_names == ["age", "income", "city"] and builder.prediction_name == "code"
    assert builder.categorical_features == ["city"] and builder.target_name == "y" and builder.splits == ()
    assert len(guesses) == 1  # over the three frames together
    made = builder.build()
    assert made.number_of_testing_samples == 6 and made.number_of_validation_samples == 0


def test_split_factory_of_a_testing_frame_alone(people):
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(testing=people, cat_features=["city", "y"])
    assert builder.target_name == "y" and builder.target_categorical is True
    assert builder.training_data.columns == people.columns and builder.training_data.schema == people.schema


@pytest.mark.parametrize("frames, arguments, error, message", [
    (dict(), dict(), SparkDatasetError, "No training, test or validation data provided."),
    (dict(training="people"), dict(target_feature=""), SparkDatasetError,
     "Target feature  not present in dataframe."),
    (dict(training="people", validation="doubled"), dict(), SparkDatasetError,
     "Duplicate columns in validation dataframe."),
    (dict(training="people", testing="narrow"), dict(), SparkDatasetError,
     "Testing dataframe contains columns not in training dataframe"),
    (dict(validation="people", testing="narrow"), dict(), SparkDatasetError,
     "Testing dataframe contains columns not in training dataframe"),
    (dict(training="people"), dict(prediction_feature="p"), ValueError,
     "Prediction feature p not present in dataframe."),
])
def test_split_factory_refusals(people, frames, arguments, error, message):
    shapes = {"people": people, "doubled": people.select("age", "age", "city"), "narrow": people.drop("code")}
    with pytest.raises(error) as raised:
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            **{split: shapes[shape] for split, shape in frames.items()}, **arguments)
    assert str(raised.value) == message


# ------------------------------------------------------------------ date conversion

@pytest.fixture(scope="module")
def dated(spark):
    return spark.createDataFrame(pd.DataFrame({
        "text": ["2020-01-02", "02/03/2021", None], "day": [date(2020, 1, 2)] * 3, "v": [1.0, 2.0, 3.0]}))


def test_date_conversion_reads_text_leniently_and_warns_once_per_column(dated, caplog):
    with caplog.at_level(logging.WARNING, logger=simple_dataset_builder.__name__):
        converted = SimpleSparkDatasetBuilder.convert_date_columns(dated, ["text", "day", "zz"], True)
    rows = converted.collect()
    # The checksum job would fail on an unreadable text under ANSI arithmetic; here it is missing.
    assert [row.text for row in rows] == [datetime(2020, 1, 2), None, None]
    assert rows[0].day == datetime(2020, 1, 2) and converted.columns == dated.columns
    assert [record.getMessage() for record in caplog.records] == [
        "1 values of the date column 'text' could not be read as dates and are missing."]
    formatted = SimpleSparkDatasetBuilder.convert_date_columns(dated, ["text"], True, "MM/dd/yyyy")
    assert [row.text for row in formatted.collect()] == [None, datetime(2021, 2, 3), None]


def test_date_conversion_only_when_asked(dated):
    assert SimpleSparkDatasetBuilder.convert_date_columns(dated, ["text"]) is dated
    assert SimpleSparkDatasetBuilder.convert_date_columns(dated, None, True) is dated


def test_factories_convert_the_named_date_columns(dated, spark):
    builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        training=dated, validation=dated, date_features=["text"], convert_date_cols=True, cat_features=["day"])
    for frame in (builder.training_data, builder.validation_data, builder.test_data):
        assert dict(frame.dtypes)["text"] == "timestamp"
    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(
        dated, date_features=["day"], convert_date_cols=True, cat_features=["text"])
    assert dict(builder.feature_data.dtypes)["day"] == "timestamp" and builder.date_features == ["day"]


# ------------------------------------------------------------------ dataset and datasets

@pytest.fixture
def factory_calls(monkeypatch):
    """Calls of the two frame factories, each answered by a builder whose `build` returns a marker."""
    calls = []

    class Built:
        name, overall_checksum, target_name = "built", "0" * 16, "y"

    class Answer:
        def build(self):
            return Built

    def record(kind):
        def factory(**arguments):
            calls.append((kind, arguments))
            return Answer()
        return factory

    monkeypatch.setattr(SimpleSparkDatasetBuilder, "from_spark_dataframe", record("one"))
    monkeypatch.setattr(SimpleSparkDatasetBuilder, "from_split_spark_dataframes", record("split"))
    return calls


@pytest.mark.parametrize("call, error, message", [
    (lambda: SimpleSparkDatasetBuilder.dataset("f", target="t", label="y", prediction="y"), SparkDatasetError,
     "The prediction column cannot be the same as the target/label column"),
    (lambda: SimpleSparkDatasetBuilder.dataset("f", target="t"), ValueError,
     "For a spark dataset the target should be in the same dataframe as the features"),
    (lambda: SimpleSparkDatasetBuilder.datasets(training_target="t", label="y", prediction="y"), ValueError,
     "For a spark dataset the training target should be in the same dataframe as the features"),
    (lambda: SimpleSparkDatasetBuilder.datasets(validation_target="t"), ValueError,
     "For a spark dataset the validation target should be in the same dataframe as the features"),
    (lambda: SimpleSparkDatasetBuilder.datasets(testing_target="t"), ValueError,
     "For a spark dataset the testing target should be in the same dataframe as the features"),
    (lambda: SimpleSparkDatasetBuilder.datasets(label="y", prediction="y"), SparkDatasetError,
     "The prediction column cannot be the same as the target/label column"),
])
def test_dataset_refusals(factory_calls, published, call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message and factory_calls == [] and published == []


def test_dataset_arguments_reach_the_factory_by_name(factory_calls, published, tmp_path):
    config = tmp_path / "config.json"
    config.write_text(json.dumps({"dataset": {"train_valid_test_splits": [0.5, 0.5, 0.0], "label": "z"}}))
    with vexo_config(config):
        made = SimpleSparkDatasetBuilder.dataset("frame", label="y", prediction="p", register_creation=False)
        SimpleSparkDatasetBuilder.datasets("tr", testing_features="te", name="n")
    assert factory_calls[0] == ("one", dict(
        spark_df="frame", splits=[0.5, 0.5, 0.0], target_feature="y", prediction_feature="p", cat_features=None,
        cont_features=None, id_features=None, date_features=None, random_seed=2, convert_date_cols=False,
        datetime_format="", dataset_name=None))
    assert factory_calls[1] == ("split", dict(
        training="tr", validation=None, testing="te", target_feature="z", prediction_feature=None,
        cat_features=None, cont_features=None, id_features=None, date_features=None, convert_date_cols=False,
        datetime_format="", dataset_name="n"))
    # Only the second call published its dataset.
    assert published == [(Events.DATASET_CREATED, (made,))]


@pytest.mark.parametrize("backend", ["sqlite"])
def test_a_published_dataset_is_stored(people, db):
    made = SimpleSparkDatasetBuilder.dataset(people, label="y", cat_col=["city", "y"], name="people")
    rows = db.query(Data).all()
    assert [(row.name, row.hash) for row in rows] == [("people", made.overall_checksum)]
    assert rows[0].config.config_details["dataset"]["label"] == "y"


def test_drawn_splits_are_read_from_the_cache_and_freed_with_the_dataset(spark):
    import gc
    import time

    from support.spark_datasets import split_sizes

    frame = spark.range(300).selectExpr("CAST(id AS DOUBLE) AS x", "id % 2 AS y")
    made = SimpleSparkDatasetBuilder.dataset(frame, label="y", cont_col=["x"], register_creation=False)
    splits = (made._training_data, made._validation_data, made._testing_data)
    assert all(split.storageLevel.useMemory for split in splits)
    assert sum(split_sizes(made)) == made.number_of_samples == 300
    # A job on one split scans the cached rows; the draw (a sort of the whole source) is not planned again.
    plan = made._training_data._jdf.queryExecution().executedPlan().toString()
    assert plan.startswith("InMemoryTableScan")
    del made
    gc.collect()
    # The release is asynchronous on the JVM side; a loaded machine may need a moment.
    for _ in range(600):
        if not any(split.storageLevel.useMemory for split in splits):
            break
        time.sleep(0.1)
    assert not any(split.storageLevel.useMemory or split.storageLevel.useDisk for split in splits)
