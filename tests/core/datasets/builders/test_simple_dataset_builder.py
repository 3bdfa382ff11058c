"""`SimpleDatasetBuilder`: fluent state, kinds, `build`, the DataFrame and array factories and `dataset`/`datasets`."""

import json
import re
import logging

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.config import vexo_config
from vexo_lanthor.core.datasets.builders import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import DatasetError
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def hundred():
    return pd.DataFrame({"a": range(100), "y": [0, 1] * 50})


@pytest.fixture
def dataset_config(tmp_path):
    def write(section):
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"dataset": section}))
        return vexo_config(path)

    return write


def abc_builder():
    return SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])


# -- state and setters ------------------------------------------------------------------------


def test_new_builder_state_and_reset():
    builder = SimpleDatasetBuilder()
    assert builder.random_seed is None and builder.splits == ()
    assert builder.name == "" and builder.target_name == "" and builder.prediction_name is None
    assert builder.target_categorical and builder.prediction_categorical
    assert builder.target_data.dtype == np.int64 and builder.feature_data.empty
    assert builder.training_prediction is None and builder.feature_names == []
    builder.add_train_test_valid_splits(random_seed=9)
    ids = builder.add_feature_names(["a"]).add_id_features(["a"]).id_features
    assert builder.reset() is builder
    assert builder.random_seed == 9 and builder.splits == ()
    assert ids == ["a"] and builder.id_features == [] and builder.id_features is not ids


@pytest.mark.parametrize(
    "setter, field",
    [
        ("add_name", "name"), ("add_target_name", "target_name"), ("add_prediction_name", "prediction_name"),
        ("add_feature_names", "feature_names"), ("add_feature_training_data", "training_data"),
        ("add_target_training_data", "training_target"), ("add_prediction_training_data", "training_prediction"),
        ("add_feature_validation_data", "validation_data"), ("add_target_validation_data", "validation_target"),
        ("add_prediction_validation_data", "validation_prediction"), ("add_feature_test_data", "test_data"),
        ("add_target_test_data", "test_target"), ("add_prediction_test_data", "test_prediction"),
        ("add_feature_data", "feature_data"), ("add_target_data", "target_data"),
        ("add_prediction_data", "prediction_data"),
    ],
)
def test_setters_store_the_object_and_chain(setter, field):
    builder = SimpleDatasetBuilder()
    value = object()
    assert getattr(builder, setter)(value) is builder
    assert getattr(builder, field) is value


def test_kind_switches():
    builder = SimpleDatasetBuilder().set_continuous_target().set_categorical_target().set_continuous_prediction()
    assert builder.target_categorical and not builder.prediction_categorical


@pytest.mark.parametrize(
    "given, expected",
    [
        ((3, 1, 1), (0.6, 0.2, 0.2)),
        ((1, 1, 1, 1), (0.25, 0.25, 0.25)),
        ((0.5, 0.5), (0.5, 0.5)),
        ((1, 0, 0), (1, 0, 0)),
    ],
)
def test_split_shares(given, expected):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits(given, 4)
    assert builder.splits == expected and builder.random_seed == 4


def test_split_shares_kept_as_given_when_they_sum_to_one():
    shares = (0.7, 0.2, 0.1)
    assert SimpleDatasetBuilder().add_train_test_valid_splits(shares).splits is shares
    listed = [0.5, 0.25, 0.25]
    assert SimpleDatasetBuilder().add_train_test_valid_splits(listed).splits is listed
    assert SimpleDatasetBuilder().add_train_test_valid_splits().splits == (0.6, 0.2, 0.2)


@pytest.mark.parametrize("given, error", [((0, 0, 0), ZeroDivisionError), ((1, 1), IndexError)])
def test_bad_split_shares_leave_the_builder(given, error):
    builder = SimpleDatasetBuilder().add_train_test_valid_splits((3, 1, 1), 7)
    with pytest.raises(error):
        builder.add_train_test_valid_splits(given, 1)
    assert builder.splits == (0.6, 0.2, 0.2) and builder.random_seed == 7


# -- feature kinds --------------------------------------------------------------------------------


def test_categorical_and_continuous_declarations_derive_the_other_kind():
    builder = abc_builder().add_categorical_features(["a"])
    assert builder.categorical_features == ["a"] and sorted(builder.continuous_features) == ["b", "c"]
    lists = builder.categorical_features, builder.continuous_features
    builder.add_continuous_features(["a", "a"])
    assert builder.continuous_features == ["a"] and sorted(builder.categorical_features) == ["b", "c"]
    assert (builder.categorical_features, builder.continuous_features) == lists
    assert lists[0] is builder.categorical_features
    assert abc_builder().add_categorical_features(["a", "a"]).categorical_features == ["a", "a"]
    assert sorted(abc_builder().add_continuous_features([]).categorical_features) == ["a", "b", "c"]


def test_id_and_date_declarations_take_names_out():
    builder = abc_builder().add_categorical_features(["a", "b"]).add_id_features(["a"])
    assert builder.categorical_features == ["b"] and builder.id_features == ["a"] and builder.continuous_features == ["c"]
    builder.add_date_features(["c"])
    assert builder.continuous_features == [] and builder.date_features == ["c"]
    builder.add_id_features(["b"])
    assert builder.id_features == ["b"] and builder.categorical_features == []
    builder.add_categorical_features(["b"])
    assert builder.id_features == [] and builder.continuous_features == ["a"]
    assert abc_builder().add_id_features(["a", "a"]).id_features == ["a", "a"]


@pytest.mark.parametrize(
    "operation", ["add_categorical_features", "add_continuous_features", "add_id_features", "add_date_features"]
)
def test_unknown_kind_names_are_refused_and_change_nothing(operation):
    builder = abc_builder().add_categorical_features(["a"]).add_id_features(["b"])
    before = [list(builder.categorical_features), list(builder.continuous_features), list(builder.id_features)]
    with pytest.raises(DatasetError) as error:
        getattr(builder, operation)(["z", "a"])
    assert str(error.value) == "The features {'z'} are not in the set"
    assert [builder.categorical_features, builder.continuous_features, builder.id_features] == before
    assert getattr(SimpleDatasetBuilder(), operation)([]) is not None


def test_kind_lists_hold_plain_text():
    builder = abc_builder().add_categorical_features(np.array(["a", "b"]))
    assert all(type(name) is str for name in builder.categorical_features)
    with pytest.raises(DatasetError, match=r"^The features \{'p'\} are not in the set$"):
        builder.add_categorical_features(np.array(["p"]))


# -- build ------------------------------------------------------------------------------------


def whole_data_builder(n=10, index=None, target_index=None):
    features = pd.DataFrame({"a": range(n), "b": [i % 3 for i in range(n)]}, index=index)
    target = pd.Series([i % 2 for i in range(n)], name="t", index=target_index)
    return (
        SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["b"])
        .add_target_name("t").add_feature_data(features).add_target_data(target)
    )


def test_whole_data_road_splits_every_row_once_and_repeatably():
    builder = whole_data_builder().add_train_test_valid_splits()
    first, second = builder.build(), builder.build()
    assert isinstance(first, SimplePandasDataset) and first is not second
    rows = sorted(first.all_features.a.tolist())
    assert rows == list(range(10))
    assert (first.number_of_training_samples, first.number_of_validation_samples, first.number_of_testing_samples) == (6, 2, 2)
    assert first.all_features.a.tolist() == second.all_features.a.tolist()
    assert builder.splits == (0.6, 0.2, 0.2)


def test_whole_data_road_pairs_by_position_and_cuts_predictions():
    builder = whole_data_builder(index=range(100, 110)).add_train_test_valid_splits((0.8, 0.2, 0.0))
    builder.add_prediction_name("p").add_prediction_data(pd.Series(range(10), name="p"))
    ds = builder.build()
    assert ds.number_of_testing_samples == 0 and list(ds._x_test.columns) == ["a", "b"]
    assert ds.prediction_testing.empty and ds.has_predictions
    assert (ds.all_features.a % 2).tolist() == ds.target.tolist()
    assert ds.all_features.a.tolist() == ds.prediction.tolist()


@pytest.mark.parametrize(
    "what, setter, message",
    [
        ("target", "add_target_data", "Target data has 9 rows, but the feature data has 10 rows."),
        ("target", "add_target_data", "Target data has 11 rows, but the feature data has 10 rows."),
        ("prediction", "add_prediction_data", "Prediction data has 9 rows, but the feature data has 10 rows."),
    ],
)
def test_whole_data_of_other_length_is_refused(what, setter, message):
    n = int(message.split(" has ")[1].split()[0])
    builder = whole_data_builder().add_train_test_valid_splits()
    getattr(builder, setter)(pd.Series(range(n), name=what))
    with pytest.raises(DatasetError) as error:
        builder.build()
    assert str(error.value) == message


def test_per_split_road():
    features = pd.DataFrame({"a": [1, 2], "b": [0, 1]})
    builder = (
        SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["b"]).add_target_name("t")
        .add_feature_training_data(features).add_target_training_data(pd.Series([0, 1], name="t"))
        .add_train_test_valid_splits()
    )
    ds = builder.build()
    assert ds.number_of_training_samples == 2 and ds.number_of_validation_samples == 0
    assert ds.target_validation.dtype == np.int64 and not ds.has_predictions
    builder.add_target_training_data(pd.Series([0, 1, 1]))
    with pytest.raises(DatasetError, match="^Target data of the training split has 3 rows, but the training feature data has 2 rows.$"):
        builder.build()


def test_whole_data_wins_over_split_data_and_needs_shares():
    builder = whole_data_builder()
    builder.add_feature_training_data(pd.DataFrame({"a": [50], "b": [1]})).add_target_training_data(pd.Series([1]))
    assert builder.build().number_of_samples == 1
    assert builder.add_train_test_valid_splits().build().number_of_samples == 10


def test_nothing_to_build():
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        SimpleDatasetBuilder().build()
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        whole_data_builder().build()


# -- from_dataframe -----------------------------------------------------------------------------


def credit_like(n=30):
    return pd.DataFrame({
        "uid": [f"{i:03d}" for i in range(n)],
        "age": [str(20 + i) for i in range(n)],
        "city": ["x", "y", "z"] * (n // 3),
        "score": [i / 7 for i in range(n)],
        "label": [0, 1] * (n // 2),
    })


def test_from_dataframe_guesses_kinds_and_keeps_ids_as_text():
    frame = credit_like()
    builder = SimpleDatasetBuilder.from_dataframe(frame, id_features=["uid"], dataset_name="c")
    assert builder.feature_names == ["uid", "age", "city", "score"] and builder.target_name == "label"
    assert builder.id_features == ["uid"] and builder.categorical_features == ["city"]
    assert sorted(builder.continuous_features) == ["age", "score"]
    assert builder.feature_data["uid"].tolist()[:2] == ["000", "001"]
    assert builder.feature_data["age"].dtype == np.int64
    assert frame["age"].dtype == object and builder.name == "c"
    # 30 rows: a 0/1 integer label is 2/30 distinct per row, but two values are classes at every length.
    assert builder.target_categorical
    ds = builder.build()
    assert ds.id_feature_names == ("uid",) and ds.number_of_samples == 30


def test_from_dataframe_kind_arguments():
    frame = credit_like()
    named = SimpleDatasetBuilder.from_dataframe(frame, target_feature="label", cat_features=["label", "age"])
    assert named.target_categorical and named.categorical_features == ["age"]
    assert sorted(named.continuous_features) == ["city", "score", "uid"]
    assert SimpleDatasetBuilder.from_dataframe(frame, cont_features=["score", "nope"]).continuous_features == ["score"]
    dated = SimpleDatasetBuilder.from_dataframe(frame, cat_features=["uid", "city"], id_features=["uid"])
    assert dated.categorical_features == ["city"] and dated.id_features == ["uid"]
    with_prediction = SimpleDatasetBuilder.from_dataframe(frame, target_feature="label", prediction_feature="score")
    assert with_prediction.prediction_name == "score" and "score" not in with_prediction.feature_names
    assert with_prediction.prediction_categorical


@pytest.mark.parametrize(
    "frame, kwargs, message",
    [
        (pd.DataFrame([[1, 2]], columns=["a", "a"]), {}, "Duplicate columns in dataframe."),
        (credit_like(), dict(target_feature="nope"), "Target feature nope not present in dataframe."),
        (credit_like(), dict(prediction_feature=""), "Prediction feature  not present in dataframe."),
        (credit_like(), dict(cat_features=["nope"]), "Categorical features specified that are not present in dataframe."),
        (credit_like(), dict(prediction_feature="score", cat_features=["score"]),
         "Categorical features specified that are not present in dataframe."),
        (credit_like(), dict(id_features=["label"]), "The features {'label'} are not in the set"),
        (credit_like().iloc[:0], {}, "The table has 0 rows: a dataset needs at least one row."),
        (credit_like().iloc[:0], dict(dataset_name="loans"), "The table 'loans' has 0 rows: a dataset needs at least one row."),
    ],
)
def test_from_dataframe_refusals(frame, kwargs, message):
    with pytest.raises(DatasetError) as error:
        SimpleDatasetBuilder.from_dataframe(frame, **kwargs)
    assert str(error.value) == message


def test_detection_threshold():
    many = pd.DataFrame({"f": [1, 2, 3] * 1500, "g": np.arange(4500) / 3, "t": [0, 1, 2] * 1500})
    builder = SimpleDatasetBuilder.from_dataframe(many)
    assert builder.categorical_features == ["f"] and builder.continuous_features == ["g"]
    assert builder.target_categorical
    few = SimpleDatasetBuilder.from_dataframe(many.iloc[:1000])
    assert few.categorical_features == [] and not few.target_categorical
    # Two values stay classes however short the table.
    two = SimpleDatasetBuilder.from_dataframe(many.iloc[:1000].assign(f=lambda t: t["f"] % 2, t=lambda t: t["t"] % 2))
    assert two.categorical_features == ["f"] and two.target_categorical


def test_called_on_a_builder_makes_a_new_builder_of_the_subclass():
    class Mine(SimpleDatasetBuilder):
        pass

    existing = Mine()
    made = existing.from_dataframe(credit_like())
    assert type(made) is Mine and made is not existing and existing.feature_names == []


# -- dates ----------------------------------------------------------------------------------------


def test_date_conversion_reads_each_value_and_reports_failures(caplog):
    frame = pd.DataFrame({"d": ["2020-01-31", "01/02/2020 10:00", "not a date", None], "n": ["1", "2", "3", "4"]})
    with caplog.at_level(logging.WARNING):
        SimpleDatasetBuilder.smart_convert_dataframe(frame, ["d"], convert_date_cols=True)
    assert frame["d"].tolist()[:2] == [pd.Timestamp("2020-01-31"), pd.Timestamp("2020-01-02 10:00")]
    assert frame["d"].isna().tolist() == [False, False, True, True]
    assert frame["n"].dtype == np.int64
    warnings = [r.getMessage() for r in caplog.records if "date column" in r.getMessage()]
    assert warnings == ["1 values of the date column 'd' could not be read as dates and are missing."]


def test_date_conversion_with_format_and_without_switch():
    frame = pd.DataFrame({"d": ["31/01/2020", "2020-01-31"]})
    SimpleDatasetBuilder.smart_convert_dataframe(frame, ["d"], convert_date_cols=True, datetime_format="%d/%m/%Y")
    assert frame["d"].isna().tolist() == [False, True]
    kept = pd.DataFrame({"d": ["2020-01-31"]})
    SimpleDatasetBuilder.smart_convert_dataframe(kept, ["d"])
    assert kept["d"].tolist() == ["2020-01-31"]


# -- from_split_dataframes ------------------------------------------------------------------------------


def split_frame(values, index=None):
    return pd.DataFrame({"a": values, "b": ["x", "y"] * (len(values) // 2), "t": [v % 2 for v in values]}, index=index)


def test_from_split_dataframes_training_only_keeps_types():
    builder = SimpleDatasetBuilder.from_split_dataframes(training=split_frame([1, 2, 3, 4], index=[9, 8, 7, 6]))
    assert builder.training_data.index.tolist() == [0, 1, 2, 3]
    assert builder.validation_data.empty and list(builder.validation_data.columns) == ["a", "b"]
    assert builder.validation_data["a"].dtype == np.int64
    assert builder.target_name == "t" and builder.categorical_features == ["b"]
    ds = builder.build()
    assert ds.checksum["x_valid"] == "0" and ds.number_of_training_samples == 4


def test_from_split_dataframes_stacks_splits_in_order():
    builder = SimpleDatasetBuilder.from_split_dataframes(
        training=split_frame([1, 2]), validation=split_frame([3, 4]),
        testing=split_frame([5, 6])[["t", "b", "a"]], prediction_feature="a", target_feature="t",
    )
    assert builder.feature_names == ["b"]
    assert builder.test_prediction.tolist() == [5, 6] and builder.test_prediction.index.tolist() == [0, 1]
    assert builder.validation_target.tolist() == [1, 0]
    only_testing = SimpleDatasetBuilder.from_split_dataframes(testing=split_frame([5, 6]))
    assert only_testing.test_data["a"].tolist() == [5, 6] and only_testing.training_data.empty


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(training=pd.DataFrame([[1, 2]], columns=["a", "a"])), "Duplicate columns in training dataframe."),
        (dict(training=split_frame([1, 2]), validation=pd.DataFrame([[1, 2]], columns=["a", "a"])),
         "Duplicate columns in validation dataframe."),
        (dict(training=split_frame([1, 2]), validation=split_frame([1, 2]).drop(columns="b")),
         "Validation dataframe contains columns not in training dataframe"),
        (dict(training=split_frame([1, 2]), testing=split_frame([1, 2]).assign(extra=1)),
         "Testing dataframe contains columns not in training dataframe"),
        (dict(validation=split_frame([1, 2]), testing=split_frame([1, 2]).assign(extra=1)),
         "Testing dataframe contains columns not in training dataframe"),
        (dict(), "No feature data provided."),
        (dict(training=split_frame([1, 2]).iloc[:0]), "The training table has 0 rows: a dataset needs at least one row."),
        (dict(training=split_frame([1, 2]).iloc[:0], validation=split_frame([1, 2]).iloc[:0]),
         "The training and validation tables have 0 rows: a dataset needs at least one row."),
        (dict(training=split_frame([1, 2]), target_feature="nope"), "Target feature nope not present in dataframes."),
        (dict(training=split_frame([1, 2]), prediction_feature="nope"), "Prediction feature nope not present in dataframe."),
        (dict(training=split_frame([1, 2]), cat_features=["nope"]),
         "Categorical features specified that are not present in dataframe."),
        (dict(training=split_frame([1, 2]), prediction_feature="a", cat_features=["a"]),
         "The features {'a'} are not in the set"),
    ],
)
def test_from_split_dataframes_refusals(kwargs, message):
    with pytest.raises(DatasetError) as error:
        SimpleDatasetBuilder.from_split_dataframes(**kwargs)
    assert str(error.value) == message


def test_from_split_dataframes_target_kind_and_caller_lists():
    cat = ["t", "b"]
    builder = SimpleDatasetBuilder.from_split_dataframes(training=split_frame([1, 2]), cat_features=cat)
    assert builder.target_categorical and builder.categorical_features == ["b"] and cat == ["t", "b"]


# -- array factories -------------------------------------------------------------------------------


def test_array_factories():
    array = np.arange(12).reshape(4, 3)
    builder = SimpleDatasetBuilder.from_nparray(array, ["a", "b", "t"], dataset_name="arr")
    assert builder.target_name == "t" and builder.splits == (0.6, 0.2, 0.2) and builder.name == "arr"
    with pytest.raises(DatasetError, match="^The number of feature names does not match the number of columns in the provided array.$"):
        SimpleDatasetBuilder.from_nparray(array, ["a", "b"])
    with pytest.raises(IndexError):
        SimpleDatasetBuilder.from_nparray(np.arange(3), ["a"])
    with pytest.raises(DatasetError, match="^The number of feature names does not match the number of columns in the validation array.$"):
        SimpleDatasetBuilder.from_split_nparrays(array[:, :2], array, array, ["a", "t"])
    split = SimpleDatasetBuilder.from_split_nparrays(array[:2], array[2:3], array[3:], ["a", "b", "t"])
    assert split.build().number_of_samples == 4


# -- dataset / datasets ----------------------------------------------------------------------------


def test_dataset_defaults_and_repeatability():
    ds = SimpleDatasetBuilder.dataset(hundred())
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (80, 20, 0)
    assert ds.target_name == "y"
    assert list(ds.checksum) == ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
    assert ds.checksum["x_test"] == "0"
    again = SimpleDatasetBuilder.dataset(hundred(), register_creation=False)
    assert again.overall_checksum == ds.overall_checksum


def test_dataset_reads_the_configuration(dataset_config):
    with dataset_config({"label": "a", "random_seed": 5}):
        configured = SimpleDatasetBuilder.dataset(hundred())
        explicit = SimpleDatasetBuilder.dataset(hundred(), label="y")
    assert configured.target_name == "a" and explicit.target_name == "y"
    with dataset_config({"label": "a", "extras": {"no_such_parameter": 1}}):
        with pytest.raises(TypeError):
            SimpleDatasetBuilder.dataset(hundred())
        ds = SimpleDatasetBuilder.datasets(training_features=hundred())
    assert ds.target_name == "a"


@pytest.mark.parametrize(
    "features, target, message",
    [
        (pd.DataFrame({"c": [1, "x"], "t": [0, 1]}), None,
         "Columns ['c'] of your dataframe contain mixed types.Please fix this before creating a pandas dataset."),
        (pd.DataFrame({"c": [1, 2]}), pd.Series([1, "x"], name="y"),
         "Columns ['y'] contain mixed types.Please fix this before creating a pandas dataset."),
        (pd.DataFrame({"c": [1, 2]}, index=[0, 1]), pd.Series([1, 0], name="y", index=[1, 2]),
         "Features and target have different row labels."),
    ],
)
def test_dataset_refusals(features, target, message):
    with pytest.raises(ValueError) as error:
        SimpleDatasetBuilder.dataset(features, target)
    assert str(error.value) == message


@pytest.mark.parametrize("values", [[52.5, 61.25, 47.0], [52.0, 61.0, 47.0], [52, 61, 47]],
                         ids=["floats", "whole floats", "integers"])
def test_an_object_column_of_numbers_builds_alike_whichever_marker_holds_its_missing_cells(values):
    # Read from JSON or a database, a numeric column arrives as objects with None or pd.NA where NaN would be.
    def built(missing):
        income = pd.Series((values * 14)[:40], dtype=object)
        income[[3, 17]] = missing
        frame = pd.DataFrame({"income": income, "y": np.arange(40) % 2})
        return SimpleDatasetBuilder.dataset(frame, label="y", register_creation=False)

    reference = built(np.nan)
    for missing in (None, pd.NA):
        dataset = built(missing)
        assert dataset.continuous_features == reference.continuous_features == ("income",)
        pd.testing.assert_frame_equal(dataset.all_features, reference.all_features)
    # Numbers beside a text are still mixed, missing cells or not.
    income = pd.Series([1, "x", None] * 10, dtype=object)
    with pytest.raises(ValueError, match=r"^Columns \['income'\] of your dataframe contain mixed types"):
        SimpleDatasetBuilder.dataset(pd.DataFrame({"income": income, "y": np.arange(30) % 2}), label="y")


def test_dataset_joins_target_by_label():
    features = pd.DataFrame({"c": range(10)}, index=range(10))
    target = pd.Series([i % 2 for i in range(10)], name="y", index=range(9, -1, -1))
    ds = SimpleDatasetBuilder.dataset(features, target)
    assert ds.target_name == "y"
    joined = pd.concat([ds.all_features, ds.target], axis=1)
    assert ((9 - joined["c"]) % 2 == joined["y"]).all()
    assert pd.DataFrame({"c": ["a", None]}).pipe(lambda f: SimpleDatasetBuilder.dataset(f.assign(t=[0, 1]))) is not None


def test_datasets_pair_by_position():
    features = pd.DataFrame({"c": [10, 20, 30]}, index=[5, 6, 7])
    target = pd.DataFrame({"y": [1, 0, 1]})
    ds = SimpleDatasetBuilder.datasets(training_features=features, training_target=target,
                                       validation_features=features, validation_target=target)
    assert ds.target_training.tolist() == [1, 0, 1] and ds.number_of_validation_samples == 3
    only_validation = SimpleDatasetBuilder.datasets(validation_features=features, validation_target=target["y"].to_frame())
    assert only_validation.number_of_training_samples == 0 and only_validation.number_of_validation_samples == 3


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(training_features=pd.DataFrame({"c": range(10)}), training_target=pd.DataFrame({"y": range(9)})),
         "Features and target of the training split have 10 and 9 rows."),
        (dict(training_target=pd.DataFrame({"y": [1]}), validation_features=pd.DataFrame({"c": [1, "x"]})),
         "Columns ['c'] of your validation dataframe contain mixed types.Please fix this before creating a pandas dataset."),
        (dict(training_target=pd.DataFrame({"y": [1]})), "No training features provided for training target."),
        (dict(testing_features=pd.DataFrame({"c": [1]}), testing_target=pd.DataFrame({"y": [1, "x"]})),
         "Columns ['y'] of your testing target dataframe contain mixed types.Please fix this before creating a pandas dataset."),
    ],
)
def test_datasets_refusals(kwargs, message):
    with pytest.raises(ValueError) as error:
        SimpleDatasetBuilder.datasets(**kwargs)
    assert str(error.value) == message


def test_subclass_inheriting_dataset_gets_a_simple_dataset():
    class Mine(SimpleDatasetBuilder):
        @classmethod
        def from_dataframe(cls, *args, **kwargs):  # never reached: dataset names its own class
            raise AssertionError

    assert type(Mine.dataset(hundred())) is SimplePandasDataset


def test_detection_counts_beyond_the_first_rows():
    from vexo_lanthor.core.datasets.utils import guess_cont_cat_col

    n = 45_000
    frame = pd.DataFrame({
        "two": [1, 2] * (n // 2),
        "distinct": np.arange(n),
        # The first rows hold one value, the rest all differ: only the full count sees it.
        "late": np.concatenate([np.zeros(30_000), np.arange(n - 30_000)]),
        "few_late": np.concatenate([np.zeros(30_000), np.arange(n - 30_000) % 40]),
    })
    categorical, continuous = guess_cont_cat_col(frame, frame.columns)
    assert categorical.tolist() == ["few_late", "two"] and continuous.tolist() == ["distinct", "late"]


def test_ids_are_not_converted_in_split_frames():
    frame = pd.DataFrame({"uid": ["007", "008"], "n": ["1", "2"], "t": [0, 1]})
    builder = SimpleDatasetBuilder.from_split_dataframes(training=frame, id_features=["uid"])
    assert builder.training_data["uid"].tolist() == ["007", "008"]
    assert builder.training_data["n"].tolist() == [1, 2]
    assert frame["n"].tolist() == ["1", "2"]


def test_builder_features_never_write_into_the_callers_table():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "c": pd.Categorical(["x", "y", "x"]), "n": ["1", "2", "3"], "t": [0, 1, 0]})
    builder = SimpleDatasetBuilder.from_dataframe(frame)
    with pytest.raises(ValueError, match="read-only"):
        builder.feature_data.loc[0, "a"] = 9.0
    builder.feature_data["c"] = builder.feature_data["c"].cat.add_categories(["z"])
    assert frame["a"].tolist() == [1.0, 2.0, 3.0] and list(frame["c"].cat.categories) == ["x", "y"]
    assert frame["n"].tolist() == ["1", "2", "3"]
    ds = builder.build()
    ds.all_features.loc[0, "a"] = 7.0
    assert frame["a"].tolist() == [1.0, 2.0, 3.0]


def test_a_built_dataset_never_sees_later_writes_into_the_callers_table():
    frame = pd.DataFrame({"a": np.arange(20.0), "o": list("ab") * 10, "d": pd.date_range("2020", periods=20),
                          "t": [0, 1] * 10})
    ds = SimpleDatasetBuilder.dataset(frame, label="t", cont_col=["a"])
    before, checksum = ds.to_dataframe().copy(), ds.overall_checksum
    frame.loc[:, "a"] = -1.0
    frame.iloc[0, 1] = "zz"
    frame.loc[3, "d"] = pd.Timestamp("1999-01-01")
    frame.loc[:, "t"] = 7
    assert ds.to_dataframe().equals(before) and ds.overall_checksum == checksum


@pytest.mark.parametrize("labels", [[0, 1, 2, 3], [("f", 1), ("f", 0), ("g", "x"), ("y", 0)]],
                         ids=["headerless", "tuples"])
@pytest.mark.parametrize("factory", ["whole", "splits"])
def test_labels_that_are_not_text_are_kept_and_compared_as_labels(labels, factory):
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"a": rng.normal(size=60), "b": rng.choice(["x", "y"], 60), "c": rng.normal(size=60),
                          "t": [0, 1] * 30}).set_axis(labels, axis=1)
    if factory == "whole":
        builder = SimpleDatasetBuilder.from_dataframe(frame)
    else:
        builder = SimpleDatasetBuilder.from_split_dataframes(frame.iloc[:40], frame.iloc[40:])
    assert builder.target_name == labels[3] and builder.feature_names == labels[:3]
    assert builder.categorical_features == [labels[1]]
    dataset = builder.build()
    assert dataset.feature_names == tuple(labels[:3]) and dataset.is_categorical_feature(labels[1])
    assert sorted(dataset.target) == sorted(frame.iloc[:, 3])


@pytest.mark.parametrize("rows, splits, text", [
    (1, (0.7, 0.3, 0.0), "1 row: too few to split by the shares (0.7, 0.3, 0.0), its training split"),
    (2, (0.6, 0.2, 0.2), "2 rows: too few to split by the shares (0.6, 0.2, 0.2), its training split"),
])
def test_a_table_too_small_to_split_is_refused_naming_the_table_its_rows_and_the_split(rows, splits, text):
    with pytest.raises(DatasetError, match=f"^The table 'loans' has {re.escape(text)} would have no rows.$"):
        SimpleDatasetBuilder.dataset(credit_like().iloc[:rows], label="label", train_valid_test_splits=splits,
                                     name="loans")


# A code column whose texts spell numbers in some splits and hold a word in another ("rotary" beside "3".."8"),
# in the forms readers give it.
SPLIT_CODE_FORMS = {
    "objects": lambda values: pd.Series(values, dtype=object),
    "string dtype": lambda values: pd.Series(values, dtype="string"),
    "Arrow strings": lambda values: pd.Series(values, dtype="string[pyarrow]"),
}


@pytest.mark.parametrize("word_in", ["training", "validation", "testing"])
@pytest.mark.parametrize("form", list(SPLIT_CODE_FORMS))
def test_a_code_column_is_one_kind_in_every_split_so_a_rule_selects_its_rows_in_each(form, word_in):
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment

    rng = np.random.default_rng(3)
    parts = {}
    for split, rows in (("training", 60), ("validation", 25), ("testing", 15)):
        codes = rng.choice(["3", "4", "6", "8"], rows).astype(object)
        if split == word_in:
            codes[-1] = "rotary"
        parts[split] = pd.DataFrame({"cylinders": SPLIT_CODE_FORMS[form](codes), "price": rng.normal(20, 5, rows),
                                     "y": rng.integers(0, 2, rows)})
    dataset = SimpleDatasetBuilder.from_split_dataframes(**parts, target_feature="y").build()
    for split, segment in (("training", DatasetSegment.TRAINING), ("validation", DatasetSegment.VALIDATION),
                           ("testing", DatasetSegment.TESTING)):
        assert dataset.filter_count('`cylinders` == "4"', segment) == int((parts[split]["cylinders"] == "4").sum())
    # Codes that are numbers in every split stay numbers.
    numbers = {split: part.assign(cylinders=part["cylinders"].replace("rotary", "5")) for split, part in parts.items()}
    plain = SimpleDatasetBuilder.from_split_dataframes(**numbers, target_feature="y").build()
    assert pd.api.types.is_numeric_dtype(plain.features_training["cylinders"].dtype)
    assert plain.filter_count("`cylinders` == 4", DatasetSegment.TRAINING) == int(
        (numbers["training"]["cylinders"] == "4").sum())
