"""The quantile binning step and the binned dataset it leaves in the store."""

import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.pipelines.steps import BinningStep, make_binned_dataset
from vexo_lanthor.core.store import Store


def frame(values, **other):
    n = len(values)
    return pd.DataFrame({"x": values, **other, "approved": [1, 0] * (n // 2) + [1] * (n % 2),
                         "gender": ["m", "f"] * (n // 2) + ["m"] * (n % 2)})


def run_binning(stand_ins, dataset, step=None):
    pipeline = stand_ins.DataPipeline(dataset=dataset)
    (step or BinningStep()).execute(logging.getLogger("binning"), pipeline)
    return pipeline.store


def binned_column(store, split="validation", name="x"):
    return getattr(store.binned_dataset, f"features_{split}")[name].tolist()


def test_eleven_training_values_give_thresholds_zero_to_nine(stand_ins):
    dataset = stand_ins.bias_dataset(frame([float(v) for v in range(11)]), frame([-1, 0, 0.5, 3, 9.5, 10]))
    store = run_binning(stand_ins, dataset)
    np.testing.assert_array_equal(store.feature_thresholds["x"], np.arange(10.0))
    assert store.feature_thresholds["x"].dtype == np.float64
    # A value equal to threshold k gets bin k; above the last threshold, bin 10.
    assert binned_column(store) == [0, 0, 1, 3, 10, 10]
    assert binned_column(store, "training") == [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]


@pytest.mark.parametrize(
    ("quantiles", "expected_thresholds", "expected_bins"),
    [([0.5], [5.0], [0, 0, 0, 0, 1, 1]), ([], list(range(10)), [0, 0, 1, 3, 10, 10]),
     (None, list(range(10)), [0, 0, 1, 3, 10, 10])],
)
def test_given_quantiles_or_the_ten_defaults(stand_ins, quantiles, expected_thresholds, expected_bins):
    dataset = stand_ins.bias_dataset(frame([float(v) for v in range(11)]), frame([-1, 0, 0.5, 3, 9.5, 10]))
    store = run_binning(stand_ins, dataset, BinningStep(quantiles))
    assert store.feature_thresholds["x"].tolist() == expected_thresholds
    assert binned_column(store) == expected_bins


def test_each_step_gets_its_own_default_list():
    first, second = BinningStep(), BinningStep()
    assert first.binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    assert first.binning_quantiles is not second.binning_quantiles


def test_constant_column_and_categorical_copies(stand_ins):
    train = frame([4.0] * 6, code=[1, 2, 3, 1, 2, 3])
    valid = frame([3.0, 4.0, 5.0, 4.0], code=[7, 8, 9, 7])
    dataset = stand_ins.bias_dataset(train, valid, continuous=["x"])
    store = run_binning(stand_ins, dataset)
    assert store.feature_thresholds["x"].tolist() == [4.0] * 10
    assert binned_column(store) == [0, 0, 10, 0]
    assert binned_column(store, name="code") == [7.0, 8.0, 9.0, 7.0]
    assert list(store.feature_thresholds) == ["x"]


def test_binned_dataset_keeps_declarations_and_continues_the_history(stand_ins):
    dataset = stand_ins.bias_dataset(frame([1.0, 2.0, 3.0, 4.0], code=[1, 1, 2, 2]), frame([1.0, 5.0], code=[2, 1]),
                                     continuous=["x"], test=frame([0.0, 9.0], code=[1, 2]))
    store = run_binning(stand_ins, dataset)
    binned = store.binned_dataset
    assert binned.feature_names == dataset.feature_names
    assert binned.continuous_features == ("x",) and binned.categorical_features == ("code",)
    assert binned.history[:-1] == dataset.history and len(binned.history) == len(dataset.history) + 1
    assert len(dataset.history) == 1
    # The constructor's default names, not the parent's.
    assert binned.target_name == "target" and binned.protected_name == "protected"
    assert binned.target_validation.tolist() == dataset.target_validation.tolist()
    assert binned.protected_testing.tolist() == dataset.protected_testing.tolist()
    assert binned_column(store, "testing") == [0, 10]


def test_empty_continuous_list_copies_every_column(stand_ins):
    dataset = stand_ins.bias_dataset(frame([1.5, 2.5]), frame([3.5, 4.5]), continuous=[])
    store = run_binning(stand_ins, dataset)
    assert store.feature_thresholds == {}
    assert binned_column(store) == [3.5, 4.5]


def test_continuous_features_none_logs_and_writes_nothing(caplog):
    dataset = SimpleNamespace(feature_names=["x"], continuous_features=None, number_of_training_samples=1,
                              number_of_validation_samples=1, number_of_testing_samples=0)
    store = Store()
    store.dataset = dataset
    with caplog.at_level(logging.INFO, logger="binning"):
        BinningStep().execute(logging.getLogger("binning"), SimpleNamespace(store=store))
    assert [r.getMessage() for r in caplog.records] == ["Nothing to bin, all columns have categorical data"]
    assert store.get("binned_dataset", None) is None and store.get("feature_thresholds", None) is None


def test_without_training_rows_the_validation_split_gives_the_thresholds(stand_ins):
    dataset = stand_ins.bias_dataset(frame([])[["x", "approved", "gender"]].astype({"x": float}),
                                     frame([float(v) for v in range(11)]))
    store = run_binning(stand_ins, dataset)
    assert store.feature_thresholds["x"].tolist() == list(range(10))


def test_missing_values_stay_missing_and_do_not_shape_the_thresholds(stand_ins):
    train = frame([0.0, 1.0, np.nan, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0])
    dataset = stand_ins.bias_dataset(train, frame([np.nan, 3.0]))
    store = run_binning(stand_ins, dataset)
    assert store.feature_thresholds["x"].tolist() == list(range(10))
    bins = binned_column(store, "training")
    assert np.isnan(bins[2]) and bins[:2] + bins[3:] == list(range(11))
    assert np.isnan(binned_column(store)[0]) and binned_column(store)[1] == 3


def test_infinite_values_do_not_shape_the_thresholds_and_fall_in_the_edge_bins(stand_ins):
    train = frame([0.0, 1.0, -np.inf, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, np.inf])
    store = run_binning(stand_ins, stand_ins.bias_dataset(train, frame([np.inf, 3.0])))
    assert store.feature_thresholds["x"].tolist() == list(range(10))
    bins = binned_column(store, "training")
    assert bins[2] == 0 and bins[-1] == 10 and binned_column(store) == [10, 3]


def test_no_row_to_take_thresholds_from_is_an_error_naming_the_feature(stand_ins):
    empty = frame([])[["x", "approved", "gender"]].astype({"x": float})
    pipeline = stand_ins.DataPipeline(dataset=stand_ins.bias_dataset(empty, empty))
    with pytest.raises(ValueError, match=r"^Cannot bin feature 'x': no non-missing training or validation values\.$"):
        BinningStep().execute(logging.getLogger("binning"), pipeline)
    assert pipeline.store.get("binned_dataset", None) is None


@pytest.mark.parametrize("values, reason", [([np.nan, np.nan], "it holds no value"),
                                            ([np.inf, -np.inf], "it holds no finite value")])
def test_a_column_without_a_value_to_take_thresholds_from_is_left_out_naming_it(stand_ins, values, reason):
    train = frame([1.0, 2.0], blank=values)
    dataset = stand_ins.bias_dataset(train, frame([1.0, 2.0], blank=[np.nan, 1.0]), continuous=["x", "blank"])
    with pytest.warns(NotApplicableWarning) as caught:
        store = run_binning(stand_ins, dataset)
    assert [str(w.message) for w in caught] == [
        f"Step 'BinningStep' is not applicable to feature 'blank': {reason} in the split the thresholds are "
        "taken from"]
    assert np.isnan(binned_column(store, "training", "blank")).all()
    assert binned_column(store, "training") == [0.0, 10.0] and list(store.feature_thresholds) == ["x"]


@pytest.mark.parametrize("continuous", [["x"], ["x", "sex"]], ids=["categorical", "declared continuous"])
def test_a_text_feature_is_not_applicable_and_stays_missing(stand_ins, continuous):
    train = frame([1.0, 2.0], sex=["male", "female"])
    dataset = stand_ins.bias_dataset(train, frame([1.0, 2.0], sex=["male", "male"]), continuous=continuous)
    with pytest.warns(NotApplicableWarning) as caught:
        store = run_binning(stand_ins, dataset)
    assert [str(w.message) for w in caught] == [
        "Step 'BinningStep' is not applicable to feature 'sex': it holds text"]
    assert np.isnan(binned_column(store, "training", "sex")).all()
    assert binned_column(store, "training") == [0.0, 10.0] and list(store.feature_thresholds) == ["x"]


def test_id_and_date_features_are_left_out(stand_ins):
    train = frame([1.0, 2.0, 3.0, 4.0], row_id=[11, 12, 13, 14])
    features = ["x", "row_id"]
    dataset = stand_ins.bias_dataset(train, frame([2.0, 3.0], row_id=[15, 16]), continuous=features,
                                     id_features=["row_id"])
    assert list(dataset.feature_names) == ["x"] and list(dataset.all_feature_names) == features
    store = run_binning(stand_ins, dataset)
    assert list(store.binned_dataset.all_feature_names) == ["x"]
    assert list(store.feature_thresholds) == ["x"]


def test_make_binned_dataset_passes_everything_by_name(stand_ins):
    parent = stand_ins.bias_dataset(frame([1.0, 2.0]), frame([3.0, 4.0]))
    x = pd.DataFrame({"x": [0.0, 1.0]})
    binned = make_binned_dataset(parent, x, pd.Series([1, 0]), pd.Series(["m", "f"]), x, pd.Series([0, 1]),
                                 pd.Series(["f", "m"]), None, None, None,
                                 {"features_col": ["x"], "cat_col": [], "cont_col": ["x"]}, "binned")
    assert binned.name == "binned" and binned.history[0] == parent.history[0]
    assert binned.protected_validation.tolist() == ["f", "m"]
    with pytest.raises(ValueError, match="col must not be None"):
        make_binned_dataset(parent, x, None, None, None, None, None, None, None, None, None, None)
