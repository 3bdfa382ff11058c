"""`BiasPandasDataset`: protected values, checksums and history, its operations and its prediction cache."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.dataprofile import FeatureType
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset, BiasPandasPredictionCache
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.utils import hash_pandas_df

MASK = (1 << 128) - 1
COL = {"features_col": ["a", "b", "uid", "k"], "cat_col": ["b"], "cont_col": ["a", "k"]}


def make(**overrides):
    kwargs = dict(
        x_train=pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "x"], "uid": [7, 8, 9], "k": [3, 1, 5]}),
        y_train=pd.Series([0, 1, 0], name="t"),
        protected_train=pd.Series(["m", "f", "m"], index=[10, 11, 12]),
        x_valid=pd.DataFrame({"a": [4, 5], "b": ["y", "y"], "uid": [10, 11], "k": [9, 2]}),
        y_valid=pd.Series([1, 1], name="t"),
        protected_valid=pd.Series(["f", "m"]),
        x_test=pd.DataFrame({"a": [6], "b": ["x"], "uid": [12], "k": [1]}),
        y_test=pd.Series([0], name="t"),
        protected_test=pd.Series(["f"]),
        col={key: list(value) for key, value in COL.items()},
        id_features=["uid"],
        target_name="t",
        protected_name="g",
        name="bias",
    )
    kwargs.update(overrides)
    return BiasPandasDataset(**kwargs)


# -- construction -------------------------------------------------------------------------


def test_col_is_required():
    with pytest.raises(ValueError, match="^col must not be None$"):
        make(col=None)
    with pytest.raises(KeyError):
        make(col={"features_col": ["a"]})


def test_protected_values_numbered_like_the_target():
    ds = make()
    assert ds.protected_training.index.tolist() == [0, 1, 2]
    assert ds.protected.index.tolist() == list(range(6))
    assert ds.protected.tolist() == ["m", "f", "m", "f", "m", "f"]
    assert ds._all_training["g"].tolist() == ["m", "f", "m"]


@pytest.mark.parametrize(
    "split, values, message",
    [
        ("protected_valid", pd.Series(["f", "m", "f"]),
         "Protected values of the validation split have 3 rows, but the validation features have 2 rows."),
        ("protected_train", pd.Series(["f"]),
         "Protected values of the training split have 1 rows, but the training features have 3 rows."),
    ],
)
def test_protected_of_wrong_length_is_refused(split, values, message):
    with pytest.raises(ValueError) as error:
        make(**{split: values})
    assert str(error.value) == message


def test_empty_protected_series_is_accepted_and_leaves_gaps():
    ds = make(protected_valid=pd.Series([], dtype="int64"))
    assert ds._all_validation["g"].isna().all()
    assert ds.protected.index.tolist() == [0, 1, 2, 5]
    frame = ds.to_dataframe()
    assert frame["g"].isna().tolist() == [False, False, False, True, True, False]


def test_defaults_for_absent_protected_values():
    ds = make(protected_name=None, protected_valid=None, x_test=None, y_test=None, protected_test=None)
    assert ds.protected_name == "protected"
    assert ds.protected_validation.dtype == np.int64 and ds.protected_validation.name == "protected"
    assert "protected" in ds._all_training and ds.to_dataframe().columns[-1] == "protected"


def test_checksums_cover_protected_values_in_order():
    ds = make(prediction_name="p", prediction_valid=pd.Series([1, 0]))
    assert list(ds.checksum) == [
        "x_train", "x_valid", "x_test", "y_train", "protected_train", "y_valid", "protected_valid",
        "y_test", "protected_test", "prediction_train", "prediction_valid", "prediction_test",
    ]
    assert ds.checksum["protected_train"] == format(hash_pandas_df(ds.protected_training.to_frame()), "x")
    total = sum(int(value, 16) for value in ds.checksum.values())
    assert ds.overall_checksum == format(total & MASK, "x")
    assert make(protected_test=pd.Series(["m"])).overall_checksum != make().overall_checksum


def test_algorithmic_records_only_feature_entries():
    ds = make(is_algorithmic=True)
    assert ds.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"} and ds.overall_checksum == "0"


def test_history_is_a_copy_with_own_entry():
    given = [("1", "one", {}), ("2", "two", {})]
    ds = make(history=given)
    assert len(given) == 2
    assert ds.get_dataset_history()[:2] == given
    assert ds.get_dataset_history()[2] == (ds.id, "bias", ds.get_dataset_checksum())
    assert ds.get_dataset_history()[2][2] is ds.checksum
    assert make(name=None).history[-1][1] == ""


# -- to_dataframe ---------------------------------------------------------------------------


def test_to_dataframe_adds_protected_last_or_in_place():
    frame = make(prediction_name="p").to_dataframe()
    assert list(frame.columns) == ["a", "b", "uid", "k", "t", "p", "g"]
    assert frame["g"].tolist() == ["m", "f", "m", "f", "m", "f"]
    in_place = make(protected_name="b").to_dataframe()
    assert list(in_place.columns) == ["a", "b", "uid", "k", "t"]
    assert in_place["b"].tolist() == ["m", "f", "m", "f", "m", "f"]


@pytest.mark.parametrize("columns, expected", [(["a"], ["a"]), (["g", "a"], ["a", "g"]), (["g"], ["g"])])
def test_to_dataframe_with_columns(columns, expected):
    frame = make().to_dataframe(columns=columns)
    assert list(frame.columns) == expected


def test_histogram_reads_the_protected_column():
    labels, counts = make().histogram("g")
    assert dict(zip(labels, counts)) == {"m": 3, "f": 3}


@pytest.mark.parametrize("overrides", [
    {}, {"protected_name": "b"}, {"protected_valid": pd.Series([], dtype=object)}])
def test_histogram_columns_are_those_of_to_dataframe(overrides):
    ds = make(**overrides)
    for name in [*ds.all_feature_names, "t", ds.protected_name]:
        frame = ds.to_dataframe(columns=[name])
        expected = frame.iloc[:, [label == name for label in frame.columns].index(True)]
        pd.testing.assert_series_equal(ds._converted_column(name), expected)
    assert ds._converted_column("nope") is None


# -- metric parameters, segment data -----------------------------------------------------------


def test_protected_metric_params_select_like_the_features():
    ds = make()
    assert ds.get_protected_metric_calculation_params().tolist() == ["f", "m"]
    protected = ds.get_protected_metric_calculation_params("a > 4")
    features, _, target, _ = ds.get_metric_calculation_params("a > 4")
    assert protected.tolist() == ["m"] and protected.index.tolist() == [0]
    assert features["a"].tolist() == [5] and target.tolist() == [1]
    # Both read the dataset's one mask of the condition.
    assert "a > 4" in ds._eval_cache[DatasetSegment.VALIDATION]


def test_segment_data_of_protected():
    ds = make()
    everywhere = ds.get_segment_data("g", DatasetSegment.ALL, "a > 2")
    assert everywhere.tolist() == ["m", "f", "m", "f"]
    # Only the condition's mask is memoised; each call selects anew.
    again = ds.get_segment_data("g", DatasetSegment.ALL, "a > 2")
    assert again is not everywhere and again.equals(everywhere)
    assert ds.get_segment_data("g", DatasetSegment.TRAINING) is ds.protected_training
    assert ds.get_segment_data("g", DatasetSegment.VALIDATION, "k < 5").tolist() == ["m"]
    assert ds.get_segment_data("a", DatasetSegment.TESTING).tolist() == [6]


# -- filter ------------------------------------------------------------------------------------


def test_filter_training_empties_other_splits_and_grows_history():
    parent = make(prediction_name="p")
    filtered = parent.filter("`a` > 1", DatasetSegment.TRAINING)
    assert filtered.name == "bias|`a` > 1"
    assert filtered.number_of_training_samples == 2
    assert filtered.number_of_validation_samples == 0 and filtered.number_of_testing_samples == 0
    assert filtered.protected_training.tolist() == ["f", "m"]
    assert filtered.checksum == {"x_train": "0", "x_valid": "0", "x_test": "0"}
    assert not filtered.has_predictions
    assert len(filtered.history) == len(parent.history) + 1 and len(parent.history) == 1
    assert filtered.id_feature_names == ("uid",) and filtered.protected_name == "g"


def test_filter_on_protected_in_every_split():
    ds = make(name=None)
    filtered = ds.filter('g == "f"')
    assert filtered.name == 'None|g == "f"'
    assert filtered.protected.tolist() == ["f", "f", "f"]
    assert filtered.all_features.a.tolist() == [2, 4, 6]
    again = filtered.filter("a > 2")
    assert again.name == 'None|g == "f"|a > 2' and len(again.history) == 3


# -- ordering violations --------------------------------------------------------------------------


def test_ordering_violations_with_ids_and_protected_column():
    ds = make()
    items = list(ds.check_column_ordering_violations("a", "k"))
    assert [number for number, _ in items] == [0, 2, 3]
    number, row = items[2]
    assert list(row.index) == ["k", "a", "order_violation_id"]
    assert row["order_violation_id"] == "10" and row["k"] == 9
    assert list(ds.check_column_ordering_violations("a", "a")) == []
    by_number = list(ds.check_column_ordering_violations("a", "k", ids=()))
    assert [row["order_violation_id"] for _, row in by_number] == [0, 2, 3]
    prot = make(protected_train=pd.Series([9, 0, 0]), protected_valid=pd.Series([0, 0]), protected_test=pd.Series([0]))
    assert [n for n, _ in prot.check_column_ordering_violations("a", "g", ids=())] == [0]


def test_ordering_ids_join_values_with_dash():
    col = {"features_col": ["a", "b", "uid", "k"], "cat_col": ["a"], "cont_col": ["k"]}
    ds = make(col=col, id_features=["uid", "b"])
    (_, row), *_ = list(ds.check_column_ordering_violations("a", "k", ids=("uid", "b")))
    assert row["order_violation_id"] == "7-x"


@pytest.mark.parametrize(
    "args, message",
    [
        (("nope", "a"), "Feature or target nope does not exist."),
        (("a", "nope"), "Feature or target nope does not exist."),
        (("a", "k", ("uid", "b")), "b is not a valid id feature."),
    ],
)
def test_ordering_refusals(args, message):
    with pytest.raises(ValueError) as error:
        make().check_column_ordering_violations(*args)
    assert str(error.value) == message


# -- profiles, comparison ------------------------------------------------------------------------


def test_profile_adds_one_ungrouped_protected_profile():
    ds = make()
    plain = ds.generate_data_profile()
    assert [p.feature for p in plain.feature_profiles][-1] == "g"
    protected = plain.feature_profiles[-1]
    assert protected.type == FeatureType.Categorical and protected.distinct_values == 2
    grouped = ds.generate_data_profile(group_by="b")
    assert grouped.feature_profiles[-1].feature == "g" and grouped.feature_profiles[-1].condition is None
    assert len(grouped.feature_profiles) == 2 * 5 + 1


def test_compare_feature_of_protected():
    ds = make()
    assert ds.compare_feature(make(), "g")
    assert not ds.compare_feature(make(protected_test=pd.Series(["m"])), "g")
    simple = SimplePandasDataset(
        x_train=ds.all_features.assign(g=ds.protected), y_train=ds.target,
        feature_names=["a", "b", "uid", "k", "g"], categorical_features=["b", "g"], continuous_features=["a", "k"],
        id_features=["uid"], target_name="t",
    )
    assert not ds.compare_feature(simple, "g")
    assert ds.compare_feature(simple, "a") and ds.compare_feature(simple, "t")
    assert not ds.compare_feature(make(x_test=None, y_test=None, protected_test=None), "g")


# -- prediction cache ----------------------------------------------------------------------------


def validation_frame():
    return pd.DataFrame({"a": [4, 5], "t": [1, 1], "g": ["f", "m"], "p": [0, 1]}, index=[3, 4])


def test_bias_cache_reads_clause_conditions():
    ds = make()
    assert ds.get_predictions_cache() is None
    ds.cache_predictions(validation_frame(), "p")
    cache = ds.get_predictions_cache()
    assert isinstance(cache, BiasPandasPredictionCache)
    assert cache.get_data() is cache.get_data("") and cache.get_data().index.tolist() == [0, 1]
    selected = cache.get_data('`g` == "m"')
    assert selected.index.tolist() == [1] and cache.get_data('`g` == "m"').equals(selected)
    assert cache.condition_mask('`g` == "m"') is cache.condition_mask('`g` == "m"')
    assert cache.get_protected('`g` == "m"').tolist() == ["m"]
    assert cache.get_predicted('`g` == "m"').tolist() == [1]
    assert cache.get_target().tolist() == [1, 1]
    with pytest.raises(ValueError, match='Unknown operator "~"'):
        cache.get_data("`a` ~ 1")


def test_bias_cache_masks_and_refill():
    ds = make()
    ds.get_eval(DatasetSegment.VALIDATION, "a > 4")
    ds.cache_predictions(validation_frame(), "p")
    cache = ds.get_predictions_cache()
    assert cache.get_data("a > 4").a.tolist() == [5]
    ds.cache_predictions(validation_frame().rename(columns={"p": "q"}), "q", "`a` == 5")
    assert ds.get_predictions_cache() is cache and cache._eval_cache is None
    assert cache.get_data().a.tolist() == [5] and cache.get_predicted().tolist() == [1]
    missing = BiasPandasPredictionCache(validation_frame(), "t", "nope", "p")
    with pytest.raises(KeyError):
        missing.get_protected()
