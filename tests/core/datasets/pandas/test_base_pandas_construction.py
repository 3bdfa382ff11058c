"""Construction, accessors, feature kinds and memoised queries of `BasePandasDatasetMixin`."""

import gc
import weakref

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from vexo_lanthor.core.datasets.pandas.instance_memo import memo_size


class Dataset(BasePandasDatasetMixin):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def make(**overrides):
    x_train = pd.DataFrame({"a": ["x", "y", "x"], "b": [1.0, 2.0, 3.0], "i": [7, 8, 9], "d": pd.to_datetime(["2020-01-01"] * 3)}, index=[10, 20, 30])
    x_valid = pd.DataFrame({"a": ["y", "z"], "b": [4.0, 5.0], "i": [10, 11], "d": pd.to_datetime(["2020-01-02"] * 2)})
    kwargs = dict(
        x_train=x_train,
        y_train=pd.Series([0, 1, 0], name="t", index=[10, 20, 30]),
        x_valid=x_valid,
        y_valid=pd.Series([1, 1], name="t"),
        feature_names=["a", "b", "i", "d"],
        categorical_features=["a"],
        continuous_features=["b"],
        id_features=["i"],
        date_features=["d"],
        target_name="t",
    )
    kwargs.update(overrides)
    return Dataset(**kwargs)


# -- construction refusals ---------------------------------------------------------------


@pytest.mark.parametrize(
    "overrides, message",
    [
        (dict(feature_names=None), "No feature names specified."),
        (dict(categorical_features=["a", "nope"]), 'Categorical feature "nope" not present in features.'),
        (dict(continuous_features=["b", "nope"]), 'Continuous feature "nope" not present in features.'),
        (dict(date_features=["nope"]), 'Date feature "nope" not present in features.'),
        (dict(id_features=["nope"]), 'ID feature" nope" not present in features.'),
        (dict(continuous_features=["a", "b"]), "Features ['a'] are  both categorical and continuous."),
        (dict(continuous_features=[]), "Category of features {'b'}  are not specified."),
        (dict(feature_names=["a", "b", "i", "d", "e"], categorical_features=["a", "e"]), "Expecting 4 feature names  but you provided 5."),
        (dict(x_valid=pd.DataFrame({"a": ["y"], "b": [4.0], "i": [10]}), y_valid=None), "Expecting 4 features in validation data but you provided 3."),
        (dict(x_test=pd.DataFrame({"a": ["y"]})), "Expecting 4 features in test data but you provided 1."),
        (dict(y_valid=pd.Series([1, 1, 1])), "Target of the validation split has 3 rows, but the validation features have 2 rows."),
        (dict(prediction_name="p", prediction_train=pd.Series([1])), "Prediction of the training split has 1 rows, but the training features have 3 rows."),
        (dict(y_test=pd.Series([1])), "Target of the testing split has 1 rows, but the testing features have 0 rows."),
    ],
)
def test_refusals(overrides, message):
    with pytest.raises(ValueError) as error:
        make(**overrides)
    assert str(error.value) == message


def test_categorical_message_wins_over_overlap():
    with pytest.raises(ValueError, match='Categorical feature "z"'):
        make(categorical_features=["a", "z"], continuous_features=["z", "b"])


def test_only_feature_names_gives_empty_splits():
    ds = Dataset(feature_names=["a"], categorical_features=["a"])
    assert ds.number_of_samples == 0
    assert list(ds.all_features.columns) == ["a"]
    assert ds.target_training.dtype == np.int64 and ds.target_training.name == "target"
    assert ds.prediction_training.name is None and ds.prediction_training.dtype == np.int64
    assert ds.get_restricted_features() == ("target",)
    assert len(ds._all_data) == 0


def test_empty_name_list_without_splits():
    ds = Dataset(feature_names=[])
    assert ds.number_of_features == 0 and ds.number_of_samples == 0
    assert ds._date_indices == ds._id_indices == ds._non_date_id_indices == []


def test_stored_splits_relabelled_and_callers_tables_untouched():
    x_train = pd.DataFrame({"a": ["x", "y"]}, index=[10, 20])
    ds = Dataset(x_train=x_train, feature_names=["a"], categorical_features=["a"])
    assert list(ds.features_training.index) == [0, 1]
    assert list(x_train.index) == [10, 20]


def test_combined_tables_stack_training_first():
    ds = make(prediction_name="p", prediction_train=pd.Series([5, 6, 7], name="p"), prediction_valid=pd.Series([8, 9], name="p"))
    assert ds.all_features["b"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert list(ds.target.index) == [0, 1, 2, 3, 4]
    assert list(ds._all_data.columns) == ["a", "b", "i", "d", "t", "p"]
    assert list(ds._all_validation.columns) == ["a", "b", "i", "d", "t", "p"]
    assert ds.prediction.tolist() == [5, 6, 7, 8, 9]
    # An absent split takes no part in the column types of the whole dataset.
    assert ds.all_features["i"].dtype == np.int64


def test_prediction_name_without_tables_gives_missing_prediction_column():
    ds = make(prediction_name="p")
    assert ds.has_predictions
    assert ds._all_data["p"].isna().all() and len(ds._all_data) == 5


def test_predictions_of_one_split_stay_on_that_splits_rows():
    # Validation predictions only: they belong to whole-dataset rows 3 and 4, not 0 and 1.
    ds = make(prediction_name="p", prediction_valid=pd.Series([1, 0], name="p"))
    assert ds._all_data["p"].isna().tolist() == [True, True, True, False, False]
    assert ds.prediction.to_dict() == {3: 1, 4: 0}
    assert ds.filter_count("`b` > 3 and `p` == 1") == 1
    assert ds.get_segment_data("t", DatasetSegment.ALL, "`p` == 1").tolist() == [1]
    # Without a training target the validation targets keep the validation rows too.
    ds = make(y_train=None)
    assert ds._all_data["t"].tolist()[3:] == [1.0, 1.0] and ds._all_data["t"].isna().sum() == 3


def test_prediction_tables_without_name_are_stacked_but_not_joined():
    ds = make(prediction_train=pd.Series([5, 6, 7], name="p"))
    assert not ds.has_predictions
    assert ds.prediction.tolist() == [5, 6, 7]
    assert list(ds._all_data.columns) == ["a", "b", "i", "d", "t"]


def test_id_and_date_take_precedence_over_other_kinds():
    ds = make(categorical_features=["a", "i"], continuous_features=["b", "d"])
    assert ds.categorical_features == ("a",)
    assert ds.continuous_features == ("b",)
    assert ds._id_indices == [2] and ds._date_indices == [3] and ds._non_date_id_indices == [0, 1]


@pytest.mark.slow
def test_feature_cap(capsys):
    n = 100001
    names = [f"c{i}" for i in range(n)]
    frame = pd.DataFrame(np.zeros((1, n)), columns=names)
    ds = Dataset(x_train=frame, feature_names=names, continuous_features=names[:3] + [names[-1]], categorical_features=names[3:-1])
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        "The training dataset has 100001 features",
        "The training dataset has more than 100000 features. We included only the first 100000 features in the dataset",
    ]
    assert ds.number_of_features == 100000 and ds.all_features.shape[1] == 100000
    assert ds.continuous_features == ("c0", "c1", "c2")


def test_ids_are_fresh_uuid4_texts():
    a, b = make(), make()
    assert a.id != b.id and len(a.id) == 36 and a.id[14] == "4"


def test_history_is_the_given_list():
    history = [("x", "y", {})]
    assert make(history=history).history is history
    assert make().history == [] and make().history is not make().history


# -- accessors ---------------------------------------------------------------------------


def test_accessors():
    ds = make(name="n", target_categorical=False)
    assert ds.data_backend is DataBackend.PANDAS
    assert ds.name == "n" and ds.target_name == "t" and ds.prediction_name is None
    assert not ds.has_predictions and ds.target_categorical is False and ds.is_target_continuous()
    assert ds.prediction_categorical is False
    assert (ds.number_of_samples, ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (5, 3, 2, 0)
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (4, 1, 1)
    assert list(ds.features_training.columns) == ["a", "b"]
    assert list(ds.id_features_validation.columns) == ["i"]
    assert list(ds.date_features.columns) == ["d"]
    assert ds.all_feature_names == ("a", "b", "i", "d")
    assert ds.feature_names == ("a", "b")
    assert ds.id_feature_names == ("i",) and ds.date_feature_names == ("d",)
    assert ds.checksum is ds.get_dataset_checksum()
    assert ds.get_dataset_history() is ds.history
    assert ds.is_categorical_feature("a") and not ds.is_categorical_feature("t")
    frame = ds.to_dataframe()
    assert list(frame.columns) == ["a", "b", "i", "d", "t"] and str(frame["a"].dtype) == "string"


def test_prediction_categorical_with_predictions():
    ds = make(prediction_name="p", prediction_categorical=False)
    assert ds.prediction_categorical is False and ds.target_categorical is True


def test_feature_frames_select_by_position():
    x = pd.DataFrame({0: [1], 1: [2]})
    ds = Dataset(x_train=x, feature_names=["a", "b"], id_features=["b"], continuous_features=["a"])
    assert ds.id_features_training.iloc[0, 0] == 2


def test_is_numerical():
    x = pd.DataFrame({"a": ["x"], "b": [True], "i": [1], "d": pd.to_datetime(["2020-01-01"])})
    ds = make(x_train=x, y_train=pd.Series([1], name="t"), x_valid=None, y_valid=None)
    assert ds.is_numerical("b") and ds.is_numerical("i") and ds.is_numerical("t")
    assert not ds.is_numerical("a") and not ds.is_numerical("d")


# -- kind setters ------------------------------------------------------------------------


def test_setter_moves_id_feature_and_keeps_positions_in_step():
    ds = make()
    ds.categorical_features = ["a", "i", "t"]
    assert set(ds.categorical_features) == {"a", "i"}
    assert ds.continuous_features == ("b",)
    assert not ds.is_id_feature("i")
    assert ds.feature_names == ("a", "b", "i")
    assert ds.id_feature_names == ()
    assert list(ds.features_training.columns) == ["a", "b", "i"]
    assert ds.id_features.shape[1] == 0


def test_setter_never_edits_callers_lists_and_accepts_tuples():
    ids, dates = ["i"], ("d",)
    ds = make(id_features=ids, date_features=dates)
    ds.continuous_features = ["b", "i", "d"]
    assert ids == ["i"] and dates == ("d",)
    assert ds.date_feature_names == () and ds.id_feature_names == ()


@pytest.mark.parametrize("kind", ["categorical_features", "continuous_features"])
def test_setter_empty_and_duplicate_values(kind):
    ds = make()
    setattr(ds, kind, [])
    other = "continuous_features" if kind == "categorical_features" else "categorical_features"
    assert getattr(ds, kind) == () and set(getattr(ds, other)) == {"a", "b"}
    setattr(ds, kind, ["a", "a"])
    assert getattr(ds, kind) == ("a",)


def test_setter_refuses_unknown_names_and_changes_nothing():
    ds = make()
    with pytest.raises(ValueError) as error:
        ds.categorical_features = ["a", "zz"]
    assert str(error.value) == "Feature(s) {'zz'} not in dataset features."
    assert ds.categorical_features == ("a",) and ds.continuous_features == ("b",)


# -- memoised queries --------------------------------------------------------------------


def test_selections_are_not_memoised_but_their_masks_are():
    a, b = make(), make()
    first = a.get_segment_data("b", DatasetSegment.TRAINING, "`b` > 1")
    again = a.get_segment_data("b", DatasetSegment.TRAINING, "`b` > 1")
    assert again is not first and again.equals(first)
    mask = a.get_eval(DatasetSegment.TRAINING, "`b` > 1")
    assert a.get_eval(DatasetSegment.TRAINING, "`b` > 1") is mask
    assert b.get_eval(DatasetSegment.TRAINING, "`b` > 1") is not mask


def test_memo_bounded_and_failures_not_stored():
    ds = make()
    for k in range(130):
        ds.filter_count(f"`b` > {k}")
    assert memo_size(ds, BasePandasDatasetMixin.filter_count) == 128
    fresh = make()
    with pytest.raises(Exception):
        fresh.filter_count("`nope` > 1")
    assert memo_size(fresh, BasePandasDatasetMixin.filter_count) == 0


@pytest.mark.slow
def test_memo_does_not_keep_datasets_alive():
    ds = make()
    ds.filter_count("`b` > 1")
    ds.get_segment_data("b")
    ref = weakref.ref(ds)
    del ds
    gc.collect()
    assert ref() is None


def test_filter_count_answers_from_memo_after_mask_eviction():
    ds = make()
    assert ds.filter_count("`b` > 1", DatasetSegment.TRAINING) == 2
    for k in range(40):
        ds.get_eval(DatasetSegment.TRAINING, f"`b` > {k + 100}")
    assert "`b` > 1" not in ds._eval_cache[DatasetSegment.TRAINING]
    assert ds.filter_count("`b` > 1", DatasetSegment.TRAINING) == 2


def test_mixin_fulfils_the_abstract_dataset():
    from vexo_lanthor.core.datasets.simple_dataset import SimpleDataset

    class Concrete(BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

        def filter(self, *args, **kwargs):
            raise NotImplementedError

        def compare_feature(self, *args, **kwargs):
            raise NotImplementedError

        def cache_predictions(self, *args, **kwargs):
            raise NotImplementedError

    assert Concrete(feature_names=["a"], categorical_features=["a"]).number_of_features == 1
