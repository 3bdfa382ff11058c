"""`BiasDatasetBuilder`: protected state, `build`, the made-up protected column, the factories and `bias_params`."""

import inspect
import json
import re

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import vexo_config
from vexo_lanthor.core.datasets.builders import BiasDatasetBuilder
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import DatasetError
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset

MADE_UP = re.compile(r"protected_feature\d{4}")


def ten():
    return pd.DataFrame({"a": np.arange(10), "b": np.arange(10) * 2.0})


def people(n=40, start=0):
    rows = np.arange(start, start + n)
    return pd.DataFrame({"x": rows * 1.5, "g": rows % 2, "y": (rows // 2) % 2}, index=rows + 100)


@pytest.fixture
def dataset_config(tmp_path):
    def write(section):
        path = tmp_path / "config.json"
        path.write_text(json.dumps({"dataset": section}))
        return vexo_config(path)

    return write


def frames_snapshot(*frames):
    return [frame.copy(deep=True) for frame in frames]


def assert_unchanged(frames, snapshots):
    for frame, snapshot in zip(frames, snapshots):
        pd.testing.assert_frame_equal(frame, snapshot)


# -- state and setters ------------------------------------------------------------------------


def test_new_builder_and_reset_hold_the_empty_protected_state():
    builder = BiasDatasetBuilder()
    assert builder.splits == () and builder.feature_names == []
    for field in ("protected_data", "protected_training_data", "protected_validation_data", "protected_testing_data"):
        assert getattr(builder, field).empty and getattr(builder, field).dtype == np.int64
    assert builder.protected_name is None and builder.retain_protected_feature is False
    values = pd.Series([1, 0])
    builder.add_protected_data(values).add_protected_name("g").set_retain_protected_feature(True)
    assert builder.reset() is builder
    assert builder.protected_data.empty and builder.protected_data is not values
    assert builder.protected_name is None and builder.retain_protected_feature is False


@pytest.mark.parametrize(
    "setter, field, copied",
    [
        ("add_protected_data", "protected_data", False),
        ("add_protected_training_data", "protected_training_data", False),
        ("add_protected_validation_data", "protected_validation_data", True),
        ("add_protected_testing_data", "protected_testing_data", True),
    ],
)
def test_protected_setters_store_the_series_or_a_copy(setter, field, copied):
    builder = BiasDatasetBuilder()
    values = pd.Series([0, 1, 1])
    assert getattr(builder, setter)(values) is builder
    values.iloc[0] = 7
    assert (getattr(builder, field).iloc[0] == 7) is not copied


# -- build ------------------------------------------------------------------------------------


def whole_builder(n=20):
    frame = pd.DataFrame({"a": np.arange(n), "b": np.arange(n) * 0.5}, index=np.arange(n) + 50)
    return (
        BiasDatasetBuilder()
        .add_feature_names(["a", "b"])
        .add_continuous_features(["a", "b"])
        .add_target_name("y")
        .add_feature_data(frame)
        .add_target_data(pd.Series(np.arange(n) % 2, name="y"))
        .add_protected_data(pd.Series(np.arange(n) % 3, name="g"))
        .add_protected_name("g")
        .add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=3)
    )


def test_build_cuts_protected_values_along_the_feature_rows():
    builder = whole_builder()
    first, second = builder.build(), builder.build()
    assert isinstance(first, BiasPandasDataset) and first is not second
    assert (first.number_of_training_samples, first.number_of_validation_samples,
            first.number_of_testing_samples) == (12, 4, 4)
    for features, protected in (
        (first.features_training, first.protected_training),
        (first.features_validation, first.protected_validation),
        (first.features_testing, first.protected_testing),
    ):
        assert protected.tolist() == (features["a"] % 3).tolist()
    assert first.protected_name == "g"
    assert first.features_training.equals(second.features_training)


def test_build_without_data_or_splits_is_refused():
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        BiasDatasetBuilder().build()
    builder = whole_builder()
    builder.splits = ()
    with pytest.raises(DatasetError, match="^No training, test or validation data provided.$"):
        builder.build()


def test_whole_data_protected_values_of_another_length_are_refused():
    builder = whole_builder(10).add_protected_data(pd.Series(np.arange(9)))
    with pytest.raises(DatasetError, match=r"^Protected data has 9 rows, but the feature data has 10 rows\.$"):
        builder.build()


def test_empty_whole_data_protected_values_fail_in_the_row_selection():
    builder = whole_builder(10).add_protected_data(pd.Series(dtype="int64"))
    with pytest.raises(IndexError):
        builder.build()


def per_split_builder():
    train = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
    valid = pd.DataFrame({"a": [4.0, 5.0]})
    return (
        BiasDatasetBuilder()
        .add_feature_names(["a"])
        .add_continuous_features(["a"])
        .add_target_name("y")
        .add_feature_training_data(train)
        .add_target_training_data(pd.Series([0, 1, 0]))
        .add_protected_training_data(pd.Series([1, 1, 0]))
        .add_feature_validation_data(valid)
        .add_target_validation_data(pd.Series([1, 0]))
        .add_protected_validation_data(pd.Series([0, 1]))
        .add_protected_name("g")
    )


def test_per_split_road_hands_each_split_on_with_the_prediction_kind():
    builder = (
        per_split_builder()
        .add_prediction_name("p")
        .add_prediction_training_data(pd.Series([0.2, 0.9, 0.1]))
        .add_prediction_validation_data(pd.Series([0.7, 0.4]))
        .set_continuous_prediction()
    )
    dataset = builder.build()
    assert dataset.protected_training.tolist() == [1, 1, 0]
    assert dataset.protected_validation.tolist() == [0, 1]
    assert dataset.protected_testing.empty and dataset.number_of_testing_samples == 0
    assert dataset.prediction_categorical is False


def test_per_split_protected_values_of_another_length_are_refused():
    builder = per_split_builder().add_protected_training_data(pd.Series([1, 0]))
    with pytest.raises(DatasetError, match="^Protected data of the training split has 2 rows"):
        builder.build()


def test_never_named_protected_attribute_is_called_protected():
    dataset = per_split_builder().add_protected_name(None).build()
    assert dataset.protected_name == "protected"


# -- made-up protected column -----------------------------------------------------------------


def test_dataset_with_features_only_makes_up_a_protected_column():
    first = BiasDatasetBuilder.dataset(features=ten())
    assert MADE_UP.fullmatch(first.protected_name)
    assert first.protected_name not in first.feature_names and first.target_name == "b"
    assert (first.number_of_training_samples, first.number_of_validation_samples,
            first.number_of_testing_samples) == (8, 2, 0)
    second = BiasDatasetBuilder.dataset(features=ten())
    assert second.protected_name == first.protected_name
    assert second.protected_training.tolist() == first.protected_training.tolist()
    assert second.features_training.equals(first.features_training)


def test_retained_made_up_column_is_a_feature_and_never_the_target():
    frame = ten()
    dataset = BiasDatasetBuilder.dataset(features=frame, remove_protected_from_features=False)
    pd.testing.assert_frame_equal(frame, ten())
    assert dataset.target_name == "b"
    assert list(dataset.feature_names) == ["a", dataset.protected_name]
    training = dataset.features_training
    assert training[dataset.protected_name].tolist() == dataset.protected_training.tolist()


def test_one_table_draws_name_then_one_value_per_row_from_the_seed():
    frame = ten()
    builder = BiasDatasetBuilder.from_dataframe(frame, random_seed=11)
    generator = np.random.RandomState(11)
    assert builder.protected_name == f"protected_feature{generator.randint(1, 1000):04}"
    assert builder.protected_data.tolist() == generator.choice([0, 1], 10).tolist()
    assert list(frame.columns) == ["a", "b"]


def test_split_factory_draws_name_then_one_choice_per_given_frame_in_split_order():
    training, testing = people(7), people(5, start=7)
    snapshots = frames_snapshot(training, testing)
    builder = BiasDatasetBuilder.from_split_dataframes(training=training, testing=testing, target_feature="y")
    generator = np.random.RandomState(2)
    assert builder.protected_name == f"protected_feature{generator.randint(1, 1000):04}"
    assert builder.protected_training_data.tolist() == generator.choice([0, 1], 7).tolist()
    assert builder.protected_testing_data.tolist() == generator.choice([0, 1], 5).tolist()
    assert builder.protected_validation_data.empty and builder.protected_validation_data.dtype == np.int64
    assert builder.protected_name not in builder.feature_names
    assert_unchanged((training, testing), snapshots)


def test_retained_made_up_column_in_split_tables_keeps_the_last_caller_column_as_target():
    training, validation = people(8).drop(columns=["g"]), people(4, start=8).drop(columns=["g"])
    snapshots = frames_snapshot(training, validation)
    builder = BiasDatasetBuilder.from_split_dataframes(
        training=training, validation=validation, retain_protected_feature=True
    )
    assert builder.target_name == "y"
    assert builder.feature_names == ["x", builder.protected_name]
    assert_unchanged((training, validation), snapshots)


def test_datasets_leave_the_callers_frames_unchanged():
    training, validation = people(20), people(10, start=20)
    target = training.pop("y")
    frames = (training, validation)
    snapshots = frames_snapshot(*frames)
    dataset = BiasDatasetBuilder.datasets(training_features=training, training_target=target,
                                          validation_features=validation, label="y",
                                          remove_protected_from_features=False)
    assert MADE_UP.fullmatch(dataset.protected_name) and dataset.protected_name in dataset.feature_names
    assert_unchanged(frames, snapshots)


# -- named protected column -------------------------------------------------------------------


@pytest.mark.parametrize("retain", [False, True])
def test_named_protected_column_in_one_table(retain):
    frame = people()
    snapshot = frame.copy()
    cat = ["g"]
    builder = BiasDatasetBuilder.from_dataframe(frame, target_feature="y", cat_features=cat,
                                                retain_protected_feature=retain, protected_feature="g")
    assert builder.protected_name == "g" and builder.protected_data.tolist() == frame["g"].tolist()
    assert ("g" in builder.feature_names) is retain and ("g" in builder.categorical_features) is retain
    assert cat == ["g"]
    pd.testing.assert_frame_equal(frame, snapshot)
    frame.loc[frame.index[0], "g"] = 9
    assert builder.protected_data.iloc[0] == 0
    dataset = builder.build()
    assert dataset.protected_training.tolist() == (dataset.features_training["x"] / 1.5 % 2).astype(int).tolist()


def test_named_protected_column_is_taken_out_of_split_tables_and_their_category_list():
    training, validation = people(10), people(6, start=10)
    snapshots = frames_snapshot(training, validation)
    cat = ["g"]
    builder = BiasDatasetBuilder.from_split_dataframes(training, validation, target_feature="y",
                                                      cat_features=cat, protected_feature="g")
    assert builder.feature_names == ["x"] and builder.categorical_features == [] and cat == ["g"]
    assert builder.protected_validation_data.tolist() == validation["g"].tolist()
    assert builder.protected_testing_data.empty
    assert_unchanged((training, validation), snapshots)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BiasDatasetBuilder.from_dataframe(people(), protected_feature="z"),
         "Protected feature z not present in dataframe."),
        (lambda: BiasDatasetBuilder.from_split_dataframes(people(), people().drop(columns=["g"]), people(),
                                                          protected_feature="g"),
         "Protected feature g not present in validation dataframe."),
        (lambda: BiasDatasetBuilder.from_split_dataframes(people(), None, people().drop(columns=["g"]),
                                                          protected_feature="g"),
         "Protected feature g not present in testing dataframe."),
        (lambda: BiasDatasetBuilder.from_dataframe(pd.DataFrame([[1, 2, 3]], columns=["g", "g", "y"]),
                                                   protected_feature="g"),
         "Duplicate columns in dataframe."),
        (lambda: BiasDatasetBuilder.from_nparray(np.zeros((4, 3)), ["a", "b"]),
         "The number of feature names does not match the number of columns in the provided array."),
        (lambda: BiasDatasetBuilder.from_split_nparrays(np.zeros((4, 3)), np.zeros((4, 2)), np.zeros((4, 3)),
                                                        ["a", "b"]),
         "The number of feature names does not match the number of columns in the training array."),
    ],
)
def test_factory_refusals(call, message):
    with pytest.raises(DatasetError) as raised:
        call()
    assert str(raised.value) == message


def test_protected_texts_become_numbers_in_split_factories_only():
    frame = pd.DataFrame({"x": np.arange(10.0), "g": ["0", "1"] * 5, "y": [0, 1] * 5})
    split = BiasDatasetBuilder.from_split_dataframes(frame, protected_feature="g", target_feature="y")
    assert split.protected_training_data.tolist() == [0, 1] * 5
    whole = BiasDatasetBuilder.from_dataframe(frame, protected_feature="g", target_feature="y")
    assert whole.protected_data.tolist() == ["0", "1"] * 5
    words = frame.assign(g=["a", "1"] * 5)
    assert BiasDatasetBuilder.from_split_dataframes(words, protected_feature="g").protected_training_data.tolist() \
        == ["a", "1"] * 5


def test_array_factories_fill_a_bias_builder():
    rows = np.column_stack([np.arange(12.0), np.arange(12) % 2, np.arange(12) % 3])
    builder = BiasDatasetBuilder.from_nparray(rows, ["x", "g", "y"], protected_feature="g", target_feature="y")
    assert isinstance(builder, BiasDatasetBuilder) and builder.feature_names == ["x"]
    split = BiasDatasetBuilder.from_split_nparrays(rows[:8], rows[8:10], rows[10:], ["x", "g", "y"],
                                                   protected_feature="g")
    assert split.protected_testing_data.tolist() == [0.0, 1.0]
    assert split.build().number_of_validation_samples == 2


# -- signatures -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "method, tail",
    [
        ("from_dataframe", ["dataset_name", "convert_date_cols", "datetime_format", "random_seed",
                            "retain_protected_feature", "protected_feature"]),
        ("from_split_dataframes", ["datetime_format", "dataset_name", "random_seed", "protected_feature",
                                   "retain_protected_feature"]),
        ("from_nparray", ["train_valid_test_splits", "random_seed", "protected_feature",
                          "retain_protected_feature"]),
        ("from_split_nparrays", ["datetime_format", "dataset_name", "protected_feature"]),
        ("dataset", ["cont_col", "train_valid_test_splits", "id_col", "date_col", "bias_params",
                     "convert_date_cols", "datetime_format", "remove_protected_from_features", "random_seed",
                     "name", "register_creation"]),
        ("datasets", ["cont_col", "bias_params", "remove_protected_from_features", "id_col", "date_col",
                      "convert_date_cols", "datetime_format", "name", "register_creation"]),
    ],
)
def test_positional_orders(method, tail):
    names = list(inspect.signature(getattr(BiasDatasetBuilder, method)).parameters)
    assert names[-len(tail):] == tail


def test_positional_calls_follow_the_bias_orders():
    frame = people(10)
    dataset = BiasDatasetBuilder.dataset(frame, None, "y", None, None, None, (0.5, 0.5, 0.0))
    assert (dataset.number_of_training_samples, dataset.number_of_validation_samples) == (5, 5)
    builder = BiasDatasetBuilder.from_dataframe(frame, (0.6, 0.2, 0.2), "y", None, None, None, None, None,
                                                None, False, "", 2, True, "g")
    assert builder.protected_name == "g" and "g" in builder.feature_names


# -- dataset and datasets ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: BiasDatasetBuilder.dataset(features=pd.DataFrame({"a": [1, "x", 2]})),
         "Columns ['a'] of your dataframe contain mixed types.Please fix this before creating a pandas dataset."),
        (lambda: BiasDatasetBuilder.dataset(ten(), pd.Series([1, "x"] * 5, name="y")),
         "Columns ['y'] contain mixed types.Please fix this before creating a pandas dataset."),
        (lambda: BiasDatasetBuilder.dataset(ten(), pd.Series(range(9), name="y")),
         "Features and target have 10 and 9 rows."),
        (lambda: BiasDatasetBuilder.datasets(training_features=ten(), training_target=pd.Series(range(9))),
         "Features and target of the training split have 10 and 9 rows."),
        (lambda: BiasDatasetBuilder.datasets(training_features=ten(), validation_target=pd.Series([1])),
         "No validation features provided for validation target."),
        (lambda: BiasDatasetBuilder.datasets(validation_target=pd.Series([1]),
                                             testing_features=pd.DataFrame({"c": [1, "x"]})),
         "Columns ['c'] of your testing dataframe contain mixed types.Please fix this before creating a pandas "
         "dataset."),
    ],
)
def test_dataset_refusals(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message


def test_dataset_pairs_features_and_target_by_position():
    features = people(10).drop(columns=["y"])
    target = pd.Series([0, 1] * 5, name="y")
    dataset = BiasDatasetBuilder.dataset(features, target, bias_params=BiasParams("g", [1], [0], 1, 0))
    assert dataset.number_of_samples == 10 and dataset.target_name == "y"
    assert list(dataset.feature_names) == ["x"] and dataset.protected_name == "g"


def test_register_creation_changes_nothing():
    first = BiasDatasetBuilder.dataset(people(), label="y", register_creation=False)
    second = BiasDatasetBuilder.dataset(people(), label="y")
    assert first.overall_checksum == second.overall_checksum


def test_configured_section_fills_missing_arguments(dataset_config):
    section = {"train_valid_test_splits": [0.5, 0.5, 0.0],
               "bias_params": {"protected": "g", "privileged": [1], "unprivileged": [0],
                               "positive_outcome_label": 1, "negative_outcome_label": 0}}
    with dataset_config(section):
        configured = BiasDatasetBuilder.dataset(people(10), label="y")
        passed = BiasDatasetBuilder.dataset(people(10), label="y", bias_params=None,
                                            train_valid_test_splits=(0.8, 0.2, 0.0))
        split = BiasDatasetBuilder.datasets(training_features=people(10), label="y")
    assert configured.protected_name == "g" and configured.number_of_validation_samples == 5
    assert MADE_UP.fullmatch(passed.protected_name) and passed.number_of_validation_samples == 2
    assert split.protected_name == "g" and split.number_of_training_samples == 10


# -- bias_params ------------------------------------------------------------------------------


def test_bias_params_without_anything_has_five_none_fields():
    assert BiasDatasetBuilder.bias_params() == BiasParams(None, None, None, None, None)


def test_bias_params_gives_back_the_given_object_or_one_of_the_separate_values():
    given = BiasParams("g", [1], [0], 1, 0)
    assert BiasDatasetBuilder.bias_params(given, protected="other") is given
    assert BiasDatasetBuilder.bias_params(None, "g", [1], [0], 1, 0) == given


def test_configured_bias_params_wins_over_separate_values(dataset_config):
    mapping = {"protected": "g", "privileged": ["m"], "unprivileged": ["f"],
               "positive_outcome_label": 1, "negative_outcome_label": 0}
    with dataset_config({"bias_params": mapping, "privileged": ["x"]}):
        assert BiasDatasetBuilder.bias_params(protected="h") == BiasParams(**mapping)
        assert BiasDatasetBuilder.bias_params(bias_params=None, protected="h") == BiasParams("h", ["x"], None, None,
                                                                                             None)
