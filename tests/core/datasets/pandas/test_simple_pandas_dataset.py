"""`SimplePandasDataset`: checksums, filtering, column comparison, the prediction cache and the package names."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.instance_memo import memo_size
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import (
    SimplePandasDataset,
    SimplePandasPredictionCache,
)
from vexo_lanthor.core.datasets.utils import hash_pandas_df

MASK = (1 << 128) - 1


def make(**overrides):
    kwargs = dict(
        x_train=pd.DataFrame({"a": [1, 2, 3, 4], "b": ["x", "y", "x", "z"]}),
        y_train=pd.Series([0, 1, 0, 1], name="t"),
        x_valid=pd.DataFrame({"a": [5, 6, 7], "b": ["y", "y", "x"]}),
        y_valid=pd.Series([1, 0, 1], name="t"),
        x_test=pd.DataFrame({"a": [8, 9], "b": ["z", "x"]}),
        y_test=pd.Series([0, 0], name="t"),
        feature_names=["a", "b"],
        categorical_features=["b"],
        continuous_features=["a"],
        target_name="t",
        name="ds",
    )
    kwargs.update(overrides)
    return SimplePandasDataset(**kwargs)


# -- checksums ----------------------------------------------------------------------------


def test_checksums_are_per_table_hex_and_sum_modulo_2_128():
    ds = make()
    assert list(ds.checksum) == ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
    expected = {
        "x_train": hash_pandas_df(ds._x_train),
        "x_valid": hash_pandas_df(ds._x_valid),
        "x_test": hash_pandas_df(ds._x_test),
        "y_train": hash_pandas_df(ds._y_train.to_frame()),
        "y_valid": hash_pandas_df(ds._y_valid.to_frame()),
        "y_test": hash_pandas_df(ds._y_test.to_frame()),
    }
    assert ds.checksum == {key: format(value, "x") for key, value in expected.items()}
    assert ds.overall_checksum == format(sum(expected.values()) & MASK, "x")
    assert ds.get_dataset_checksum() is ds.checksum


def test_checksum_ignores_row_order_but_counts_duplicates_and_number_text():
    ds = make()
    shuffled = make(x_train=ds._x_train.iloc[::-1], y_train=ds._y_train.iloc[::-1])
    assert shuffled.overall_checksum == ds.overall_checksum
    doubled = make(
        x_train=pd.concat([ds._x_train, ds._x_train.iloc[:1]]), y_train=pd.concat([ds._y_train, ds._y_train.iloc[:1]])
    )
    assert doubled.overall_checksum != ds.overall_checksum
    as_floats = make(y_train=ds._y_train.astype(float))
    assert as_floats.checksum["y_train"] != ds.checksum["y_train"]


def test_training_only_dataset_has_zero_checksums_for_absent_splits():
    ds = make(x_valid=None, y_valid=None, x_test=None, y_test=None)
    assert [ds.checksum[k] for k in ("x_valid", "x_test", "y_valid", "y_test")] == ["0"] * 4
    total = int(ds.checksum["x_train"], 16) + int(ds.checksum["y_train"], 16)
    assert ds.overall_checksum == format(total & MASK, "x")


@pytest.mark.parametrize(
    "overrides, keys, all_zero",
    [
        (dict(is_algorithmic=True), 6, True),
        (dict(prediction_train=pd.Series([1, 1, 1, 1])), 6, False),
        (dict(prediction_name="p"), 9, False),
        (dict(prediction_name="p", is_algorithmic=True), 9, True),
    ],
)
def test_checksum_keys(overrides, keys, all_zero):
    ds = make(**overrides)
    assert len(ds.checksum) == keys
    if all_zero:
        assert set(ds.checksum.values()) == {"0"} and ds.overall_checksum == "0"
    if keys == 9:
        assert list(ds.checksum)[6:] == ["prediction_train", "prediction_valid", "prediction_test"]


# -- filter -------------------------------------------------------------------------------


def test_filter_training_keeps_other_splits_and_has_no_predictions():
    parent = make(prediction_name="p", prediction_train=pd.Series([1, 0, 1, 0]), history=[("i", "n", {})])
    parent.cache_predictions(pd.DataFrame({"a": [5, 6, 7], "t": [1, 0, 1], "p": [1, 1, 1]}), "p", "")
    filtered = parent.filter("`a` > 2", DatasetSegment.TRAINING)
    assert filtered.name == "ds|`a` > 2"
    assert set(filtered.checksum.values()) == {"0"} and filtered.overall_checksum == "0"
    assert not filtered.has_predictions and filtered.get_predictions_cache() is None
    assert filtered.all_features.a.tolist() == [3, 4, 5, 6, 7, 8, 9]
    assert filtered.target_training.tolist() == [0, 1]
    assert filtered._x_train.index.tolist() == [0, 1]
    assert filtered.history is parent.history
    assert filtered.categorical_features == ("b",) and filtered.target_name == "t"


def test_filter_all_segments_may_use_target_and_piles_up_names():
    ds = make(name=None)
    first = ds.filter("t == 1")
    assert first.name == "None|t == 1"
    assert first.all_features.a.tolist() == [2, 4, 5, 7]
    second = first.filter("a > 4")
    assert second.name == "None|t == 1|a > 4"
    assert second.number_of_samples == 2
    assert ds.filter("a > 100").number_of_samples == 0


def test_filter_with_unknown_segment_cuts_nothing_and_bad_condition_fails():
    ds = make()
    kept = ds.filter("a > 4", "not a segment")
    assert kept.number_of_samples == ds.number_of_samples and kept.overall_checksum == "0"
    with pytest.raises(Exception):
        ds.filter("nope > 1")


# -- compare_feature ------------------------------------------------------------------------


def test_compare_feature():
    ds = make()
    regrouped = make(
        x_train=pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}),
        y_train=pd.Series([0, 1]),
        x_valid=pd.DataFrame({"a": [3, 4, 5, 6, 7], "b": ["x", "z", "y", "y", "x"]}),
        y_valid=pd.Series([0, 1, 1, 0, 1]),
    )
    assert ds.compare_feature(regrouped, "a") and ds.compare_feature(regrouped, "t")
    assert not ds.compare_feature(make(x_test=None, y_test=None), "no such name")
    changed = make(x_test=pd.DataFrame({"a": [8, 10], "b": ["z", "x"]}))
    assert not ds.compare_feature(changed, "a")
    with_nan = make(x_test=pd.DataFrame({"a": [8, np.nan], "b": ["z", "x"]}))
    assert not with_nan.compare_feature(with_nan, "a")
    with_na = make(x_test=pd.DataFrame({"a": [8, 9], "b": ["z", pd.NA]}))
    assert not with_na.compare_feature(with_na, "b")
    with pytest.raises(ValueError, match="Unknown feature nope"):
        ds.compare_feature(ds, "nope")


# -- prediction cache -----------------------------------------------------------------------


def validation_frame():
    return pd.DataFrame({"a": [5, 6, 7], "t": [1, 0, 1], "p": [1, 1, 0]}, index=[10, 20, 30])


def test_cache_with_empty_condition_returns_stored_frame_and_columns():
    ds = make()
    assert ds.get_predictions_cache() is None
    ds.cache_predictions(validation_frame(), "p", "")
    cache = ds.get_predictions_cache()
    assert isinstance(cache, SimplePandasPredictionCache)
    assert cache.get_data() is cache.get_data("") and cache.get_data().index.tolist() == [0, 1, 2]
    assert cache.get_target().tolist() == [1, 0, 1] and cache.get_predicted().tolist() == [1, 1, 0]
    assert cache.get_protected() is None and cache.get_protected("a > 5") is None
    assert memo_size(cache, SimplePandasPredictionCache.condition_mask) == 0


def test_cache_query_keeps_labels_and_memoises_masks_only():
    ds = make()
    ds.cache_predictions(validation_frame(), "p", "")
    cache = ds.get_predictions_cache()
    selected = cache.get_data("a != 6")
    assert selected.index.tolist() == [0, 2]
    again = cache.get_data("a != 6")
    assert again is not selected and again.equals(selected)
    mask = cache.condition_mask("a != 6")
    assert mask.dtype == bool and mask.tolist() == [True, False, True] and cache.condition_mask("a != 6") is mask
    for k in range(130):
        cache.get_predicted(f"a > {k}")
    assert memo_size(cache, SimplePandasPredictionCache.condition_mask) == 128
    assert cache.get_predicted("a != 6").tolist() == [1, 0]
    assert cache.get_data("a > 100").empty and list(cache.get_data("a > 100").columns) == ["a", "t", "p"]


def test_cache_answers_from_the_datasets_validation_masks():
    ds = make()
    ds.get_eval(DatasetSegment.VALIDATION, "a >= 6")
    ds.cache_predictions(validation_frame(), "p", "")
    cache = ds.get_predictions_cache()
    # A text pandas query cannot read is still answered: the dataset's mask is used.
    ds._eval_cache[DatasetSegment.VALIDATION]["not a query ("] = pd.Series([True, False, True])
    assert cache.get_data("not a query (").a.tolist() == [5, 7]
    assert cache.get_data("a >= 6").a.tolist() == [6, 7]


def test_second_cache_predictions_reuses_cache_and_drops_stale_selections():
    ds = make()
    ds.cache_predictions(validation_frame(), "p", "")
    cache = ds.get_predictions_cache()
    assert cache.get_predicted("a > 5").tolist() == [1, 0]
    ds.cache_predictions(validation_frame().rename(columns={"p": "q"}), "q", "")
    assert ds.get_predictions_cache() is cache
    assert cache.get_predicted("a > 5").tolist() == [1, 0]


def test_cache_of_a_cut_frame_gets_no_masks():
    ds = make()
    ds.get_eval(DatasetSegment.VALIDATION, "a >= 6")
    ds.cache_predictions(validation_frame(), "p", "a > 5")
    cache = ds.get_predictions_cache()
    assert cache._eval_cache is None
    assert cache.get_data().a.tolist() == [6, 7]
    # Evaluated on the stored rows themselves, not through a mask of the whole split.
    assert cache.get_data("a >= 6").a.tolist() == [6, 7]
    ds.cache_predictions(validation_frame().iloc[:2], "p", "")
    assert cache._eval_cache is None


def test_set_cache_renumbers_rows_and_leaves_the_given_frame():
    frame = validation_frame()
    cache = SimplePandasPredictionCache(frame, "t", "p")
    assert cache.get_data().index.tolist() == [0, 1, 2] and frame.index.tolist() == [10, 20, 30]
    with pytest.raises(KeyError):
        SimplePandasPredictionCache(frame, "missing", "p").get_target()


def test_cache_predictions_requires_a_condition():
    with pytest.raises(TypeError):
        make().cache_predictions(validation_frame(), "p")


# -- package ------------------------------------------------------------------------------


def test_package_names():
    import vexo_lanthor.core.datasets.pandas as package
    from vexo_lanthor.core.datasets.pandas import bias_pandas_dataset, simple_pandas_dataset

    assert package.__all__ == [
        "SimplePandasDataset",
        "BiasPandasDataset",
        "PandasRecommenderDataset",
        "PandasEmbeddingsDataset",
        "PandasTimeSeriesDataset",
    ]
    assert package.SimplePandasDataset is simple_pandas_dataset.SimplePandasDataset
    assert package.BiasPandasDataset is bias_pandas_dataset.BiasPandasDataset


@pytest.mark.parametrize("target_name, given_name", [(None, None), ("approved", None), ("approved", "approved")])
def test_an_unnamed_target_takes_the_target_name(target_name, given_name):
    from vexo_lanthor.core.datasets.dataprofile import FeatureType

    x = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": ["x", "y", "x", "y"]})
    dataset = SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1, 0, 1], name=given_name),
                                  y_valid=pd.Series([1, 0], name=given_name), x_valid=x.iloc[:2],
                                  feature_names=["a", "b"], categorical_features=["b"], continuous_features=["a"],
                                  target_name=target_name)
    expected = target_name or "target"
    assert dataset.target_name == expected and dataset.target.name == expected
    assert list(dataset.to_dataframe().columns) == ["a", "b", expected]
    assert dataset.histogram(expected) == [["0", "1"], [3, 3]]
    kinds = {profile.feature: profile.type for profile in dataset.generate_data_profile().feature_profiles}
    assert kinds == {"a": FeatureType.Continuous, "b": FeatureType.Categorical, expected: FeatureType.Categorical}
