"""Condition masks, segment data, statistics, profiles, histograms and violation checks of the pandas mixin."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.dataprofile import FeatureType
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin

ALL, TRAINING, VALIDATION, TESTING = DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING


class Dataset(BasePandasDatasetMixin):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def numbers_dataset(**overrides):
    """Training rows x = 0..5, validation x = 10..17, testing x = 20, 21; target y = x % 2."""
    splits = {}
    for split, values in (("train", range(6)), ("valid", range(10, 18)), ("test", (20, 21))):
        values = list(values)
        splits[f"x_{split}"] = pd.DataFrame({"x": [float(v) for v in values], "k": [f"k{v % 3}" for v in values]})
        splits[f"y_{split}"] = pd.Series([v % 2 for v in values], name="y")
    kwargs = dict(feature_names=["x", "k"], continuous_features=["x"], categorical_features=["k"], target_name="y", **splits)
    kwargs.update(overrides)
    return Dataset(**kwargs)


# -- condition masks ---------------------------------------------------------------------


def test_get_eval_caches_per_split():
    ds = numbers_dataset()
    first = ds.get_eval(TRAINING, "`x` > 2")
    assert first.tolist() == [False, False, False, True, True, True]
    assert ds.get_eval(TRAINING, "`x` > 2") is first
    assert ds.get_eval(VALIDATION, "`x` > 2") is not first
    with pytest.raises(Exception):
        ds.get_eval(TRAINING, "`y` == 1")  # the training frame holds features only
    assert ds.get_eval(ALL, "`y` == 1").sum() == 8


def test_get_eval_evicts_least_recently_used():
    ds = numbers_dataset()
    first = ds.get_eval(TRAINING, "`x` > 0")
    for k in range(32):
        ds.get_eval(TRAINING, f"`x` > {k + 1}")
    assert ds.get_eval(TRAINING, "`x` > 0") is not first


def test_metric_calculation_params():
    ds = numbers_dataset()
    features, prediction, target, left_out = ds.get_metric_calculation_params()
    assert prediction is None and left_out is None and len(features) == 8
    features, _, target, _ = ds.get_metric_calculation_params("`x` == 13 or `x` == 17")
    assert features["x"].tolist() == [13.0, 17.0] and list(features.index) == [0, 1]
    assert target.tolist() == [1, 1] and list(target.index) == [0, 1]


def test_metric_calculation_params_with_predictions():
    ds = numbers_dataset(prediction_name="p", prediction_valid=pd.Series(range(8), name="p"))
    _, prediction, _, _ = ds.get_metric_calculation_params("`x` > 15")
    assert prediction.tolist() == [6, 7] and list(prediction.index) == [0, 1]


# -- feature reads and segment data ------------------------------------------------------


def test_feature_reads_keep_labels():
    ds = numbers_dataset()
    assert ds.feature_training("x", "`x` == 2 or `x` == 5").to_dict() == {2: 2.0, 5: 5.0}
    assert ds.feature_testing("x", "`x` > 0").tolist() == [20.0, 21.0]
    assert list(ds.feature("x").index) == list(range(16))


@pytest.mark.parametrize("read", ["feature", "feature_training", "feature_validation", "feature_testing"])
def test_unknown_feature(read):
    with pytest.raises(ValueError) as error:
        getattr(numbers_dataset(), read)("y")
    assert str(error.value) == "Unknown feature y"


def test_segment_data_for_the_target():
    ds = numbers_dataset()
    assert ds.get_segment_data("y", TRAINING, "`x` > 3").to_dict() == {4: 0, 5: 1}
    assert ds.get_segment_data("y", ALL, "`y` == 1").tolist() == [1] * 8
    with pytest.raises(Exception):
        ds.get_segment_data("y", TRAINING, "`y` == 1")
    assert ds.get_segment_data("y", VALIDATION) is ds.target_validation


def test_filter_count():
    ds = numbers_dataset()
    assert ds.filter_count("", VALIDATION) == 8
    assert ds.filter_count("") == 16
    assert ds.filter_count("`x` > 100", TESTING) == 0
    assert ds.filter_count("`k` == 'k0'") == 5
    assert type(ds.filter_count("`x` > 3")) is int


def test_statistics():
    ds = numbers_dataset()
    assert ds.quantiles("x", [0.5, 0.25], TRAINING) == [2.5, 1.25]
    assert ds.mean("x", TRAINING) == 2.5 and ds.median("x", TRAINING) == 2.5
    assert ds.feature_min("x", VALIDATION) == 10.0 and ds.feature_max("x", VALIDATION) == 17.0
    assert math.isnan(ds.mean("x", TRAINING, "`x` > 100"))
    assert math.isnan(ds.feature_min("x", TRAINING, "`x` > 100"))
    assert ds.get_feature_categories("k", TRAINING) == ("k0", "k1", "k2")
    assert ds.get_feature_categories("y") == (0, 1)
    assert ds.get_feature_categories("nope") == ()
    assert ds.get_feature_categories("k", TRAINING, "`x` > 100") == ()
    with pytest.raises(ValueError, match="Unknown feature nope"):
        ds.all_identical("nope")


def test_categories_of_a_categorical_column_in_value_order():
    # The categories are declared out of order; the result follows the values themselves.
    column = pd.Categorical(["b", "a", "b", None], categories=["c", "b", "a"])
    ds = Dataset(x_train=pd.DataFrame({"k": column}), feature_names=["k"], categorical_features=["k"])
    categories = ds.get_feature_categories("k")
    assert categories[:2] == ("a", "b") and len(categories) == 3 and pd.isna(categories[2])


@pytest.mark.parametrize(
    "values, identical",
    [([1.0, 1.0], True), ([np.nan, np.nan], True), ([1.0, np.nan], False), ([], False)],
)
def test_all_identical(values, identical):
    ds = Dataset(x_train=pd.DataFrame({"x": values}, dtype=float), feature_names=["x"], continuous_features=["x"])
    assert ds.all_identical("x") is identical


def test_feature_combined_std():
    a = Dataset(x_train=pd.DataFrame({"x": [1.0, 3.0]}), feature_names=["x"], continuous_features=["x"])
    b = Dataset(x_train=pd.DataFrame({"x": [5.0, 7.0, 100.0]}), feature_names=["x"], continuous_features=["x"])
    assert a.feature_combined_std(b, "x", mask="`x` < 50") == pytest.approx(math.sqrt(5))

    class Other:
        data_backend = "spark"

    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        a.feature_combined_std(Other(), "x")


# -- data profiles -----------------------------------------------------------------------


def profile_dataset(x, **kwargs):
    return Dataset(x_train=x, feature_names=list(x.columns), **kwargs)


def test_profile_kinds_and_order():
    x = pd.DataFrame({"a": ["u", "v"], "b": [1.0, 2.0], "d": pd.to_datetime(["1970-01-02", "1970-01-03"])})
    ds = profile_dataset(
        x, categorical_features=["a"], continuous_features=["b"], date_features=["d"],
        y_train=pd.Series([0, 1], name="t"), target_name="t",
        prediction_name="p", prediction_train=pd.Series([0.2, 0.9], name="p"), prediction_categorical=False, name="ds",
    )
    ds._overall_checksum = "abc"
    profile = ds.generate_data_profile()
    assert (profile.name, profile.hash) == ("ds", "abc")
    summary = [(p.feature, p.type, p.condition) for p in profile.feature_profiles]
    assert summary == [
        ("a", FeatureType.Categorical, None), ("b", FeatureType.Continuous, None), ("d", FeatureType.Date, None),
        ("t", FeatureType.Categorical, None), ("p", FeatureType.Continuous, None),
    ]
    date = profile.feature_profiles[2]
    assert date.minimum == 86_400_000_000_000 and date.maximum == 2 * 86_400_000_000_000


def test_categorical_column_with_one_missing_value():
    ds = profile_dataset(pd.DataFrame({"c": ["x", "y", None, "x"]}), categorical_features=["c"])
    (profile, _) = ds.generate_data_profile().feature_profiles
    assert (profile.distinct_values, profile.missing_values, profile.missing_values_percentage) == (2, 1, 0.25)
    assert math.isnan(profile.minimum) and math.isnan(profile.maximum)


def test_continuous_profile_counts_rows_not_values():
    ds = profile_dataset(pd.DataFrame({"v": [7.0] * 10}), continuous_features=["v"])
    profile = ds.generate_data_profile().feature_profiles[0]
    assert (profile.distinct_values, profile.minimum, profile.maximum) == (10, 7.0, 7.0)


def test_profile_of_a_categorical_typed_column_uses_its_values():
    # Unordered categories refuse min/max; ordered ones would answer in category order.
    x = pd.DataFrame(
        {
            "u": pd.Categorical([3, 1, None, 2]),
            "o": pd.Categorical([3, 1, 2, 1], categories=[3, 2, 1], ordered=True),
        }
    )
    ds = profile_dataset(x, continuous_features=["u", "o"])
    unordered, ordered, _ = ds.generate_data_profile().feature_profiles
    assert (unordered.minimum, unordered.maximum, unordered.missing_values) == (1.0, 3.0, 1)
    assert (ordered.minimum, ordered.maximum) == (1, 3)


def test_grouped_profile_with_a_missing_group_value():
    x = pd.DataFrame({"g": ["A", "B", None, "A"], "v": [1.0, 2.0, 3.0, np.nan], "d": pd.to_datetime([None, "1970-01-02", None, None])})
    ds = profile_dataset(x, categorical_features=["g"], continuous_features=["v"], date_features=["d"])
    profiles = ds.generate_data_profile(group_by="g").feature_profiles
    conditions = list(dict.fromkeys(p.condition for p in profiles))
    assert conditions == ['"g" = "A"', '"g" = "B"', '"g" = nan']
    by_key = {(p.feature, p.condition): p for p in profiles}
    group_a_v = by_key[("v", '"g" = "A"')]
    assert (group_a_v.minimum, group_a_v.maximum, group_a_v.missing_values, group_a_v.missing_values_percentage) == (1.0, 1.0, 1, 0.25)
    # The missing group holds the row with the missing value; its all-missing date column is NaN, not an error.
    missing_v = by_key[("v", '"g" = nan')]
    assert missing_v.minimum == 3.0
    missing_d = by_key[("d", '"g" = nan')]
    assert math.isnan(missing_d.minimum) and missing_d.missing_values == 1
    assert by_key[("g", '"g" = nan')].missing_values == 1


def test_grouped_profile_numeric_values_unquoted():
    ds = profile_dataset(pd.DataFrame({"n": [3, 2, 3]}), categorical_features=["n"])
    conditions = [(p.feature, p.condition) for p in ds.generate_data_profile(group_by="n").feature_profiles]
    assert conditions == [("n", '"n" = 3'), ("target", '"n" = 3'), ("n", '"n" = 2'), ("target", '"n" = 2')]


def test_grouped_profile_skips_unused_categories():
    column = pd.Categorical(["b", "a", "b"], categories=["c", "b", "a"])
    ds = profile_dataset(pd.DataFrame({"c": column}), categorical_features=["c"])
    conditions = list(dict.fromkeys(p.condition for p in ds.generate_data_profile(group_by="c").feature_profiles))
    assert conditions == ['"c" = "b"', '"c" = "a"']


def test_empty_dataset_profile_gives_nan_statistics():
    ds = profile_dataset(pd.DataFrame({"v": pd.Series([], dtype=float)}), continuous_features=["v"])
    profile = ds.generate_data_profile().feature_profiles[0]
    assert math.isnan(profile.minimum) and math.isnan(profile.missing_values_percentage)


def test_profile_group_by_unknown_column():
    ds = profile_dataset(pd.DataFrame({"v": [1.0]}), continuous_features=["v"])
    with pytest.raises(KeyError):
        ds.generate_data_profile(group_by="nope")


def test_get_feature_profile_takes_a_list():
    ds = profile_dataset(pd.DataFrame({"v": [1.0] * 4}), continuous_features=["v"])
    profile = ds.get_feature_profile("p", ["x", None, "x", "z"], FeatureType.Categorical)
    assert (profile.distinct_values, profile.missing_values, profile.missing_values_percentage) == (2, 1, 0.25)


# -- histograms --------------------------------------------------------------------------


def histogram_of(values, bins=15):
    ds = profile_dataset(pd.DataFrame({"c": values}), categorical_features=["c"])
    return ds.histogram("c", bins)


@pytest.mark.parametrize(
    "values, labels, counts",
    [
        ([0, 1, None, 1, 0, 1], ["0", "1"], [2, 3]),
        ([1, 3, 10], ["2", "6", "8"], [2, 0, 1]),
        ([5, 5, None], ["5"], [2]),
        (["b", "a", None, "b"], ["b", "a"], [2, 1]),
        ([True, False, True], ["0", "1"], [1, 2]),
        # A column without any value counts nothing (numbers once asked pandas for zero bins).
        ([np.nan, np.nan], [], []),
        ([None, None], [], []),
    ],
)
def test_histograms(values, labels, counts):
    assert histogram_of(values) == [labels, counts]


def test_histogram_of_fractions_uses_left_edges():
    labels, counts = histogram_of([0.5, 1.5])
    assert len(labels) == 15 and labels[:2] == ["0.5", "0.57"] and sum(counts) == 2


def test_histogram_encoding_limit():
    labels, _ = histogram_of(list(range(100)))
    assert len(labels) == 100 and labels[0] == "0"
    labels, _ = histogram_of(list(range(101)))
    assert len(labels) == 15 and labels[0] == "-0.1"


@pytest.mark.parametrize(
    "values, labels, counts",
    [
        # The intervals are those of the finite values; an infinite value counts in the edge interval.
        ([np.inf, 1.0, 3.0, 10.0, -np.inf, np.nan], ["2", "6", "8"], [3, 0, 2]),
        ([np.inf, np.inf, -np.inf], ["inf", "-inf"], [2, 1]),
        ([-np.inf, 2.0, 2.0], ["2"], [3]),
        # Nullable columns holding NA count as their plain counterparts.
        (pd.array([1, 3, None, 10], dtype="Int64"), ["2", "6", "8"], [2, 0, 1]),
        (pd.array([np.inf, 1.5, None, 3.0], dtype="Float64"), histogram_of([1.5, 3.0])[0], [1] + [0] * 13 + [2]),
        (pd.array(["b", None, "b"], dtype="string[pyarrow]"), ["b"], [2]),
    ],
)
def test_histograms_of_infinite_and_nullable_values(values, labels, counts):
    assert histogram_of(values) == [labels, counts]


def test_histogram_of_fractions_with_infinite_values_keeps_the_finite_intervals():
    assert histogram_of([0.5, -np.inf, 1.5, np.inf]) == [histogram_of([0.5, 1.5])[0], [2] + [0] * 13 + [2]]


def test_histogram_of_a_range_wider_than_the_largest_float():
    labels, counts = histogram_of([-1.7e308, 1.7e308, 0.0, 0.5, np.inf], bins=4)
    assert [float(label) for label in labels] == pytest.approx([-1.7e308, -8.5e307, 0.0, 8.5e307])
    assert counts == [1, 1, 1, 2]  # 0.0 closes the second interval; 1.7e308 and inf are in the last


def test_a_column_that_cannot_be_counted_is_named():
    mixed = pd.Series(["a", 1, "b"], dtype=object).astype("category")
    ds = profile_dataset(pd.DataFrame({"c": [1, 2, 3], "mixed": mixed}), categorical_features=["c", "mixed"])
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(pd.Series, "value_counts", lambda *args, **kwargs: (_ for _ in ()).throw(TypeError("boom")))
        with pytest.raises(ValueError, match=r"^Cannot count the histogram of column 'mixed': boom$"):
            ds.histogram("mixed")


def test_histogram_of_instants_and_target():
    x = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-01-01", "2020-01-02"])})
    ds = profile_dataset(x, date_features=["d"], y_train=pd.Series([1, 0, 1], name="t"), target_name="t")
    assert ds.histogram("d") == [["2020-01-01 00:00:00", "2020-01-02 00:00:00"], [2, 1]]
    assert ds.histogram("t") == [["0", "1"], [1, 2]]
    with pytest.raises(ValueError) as error:
        ds.histogram("nope")
    assert str(error.value) == "No feature, protected feature, prediction or target nope in dataset."


def _first_column_of_to_dataframe(ds, name):
    frame = ds.to_dataframe(columns=[name])
    positions = [i for i, label in enumerate(frame.columns) if label == name]
    return frame.iloc[:, positions[0]] if positions else None


@pytest.mark.parametrize("make", [
    # Integer labels, a feature sharing the target's label, a prediction column.
    lambda: Dataset(x_train=pd.DataFrame({0: [1.5, 2.5, None], 1: ["a", None, "b"], "t": [1, 2, 3]}),
                    y_train=pd.Series([0, 1, 1], name="t"), prediction_train=pd.Series([0.1, 0.2, 0.3]),
                    prediction_name="p", feature_names=[0, 1, "t"], continuous_features=[0, "t"],
                    categorical_features=[1], target_name="t"),
    lambda: numbers_dataset(),
])
def test_histogram_reads_the_column_to_dataframe_gives(make):
    ds = make()
    for name in [*ds.all_feature_names, ds.target_name, ds.prediction_name, "nope", 2]:
        column = ds._converted_column(name)
        expected = _first_column_of_to_dataframe(ds, name)
        if expected is None:
            assert column is None
            with pytest.raises(ValueError, match="No feature, protected feature, prediction or target"):
                ds.histogram(name)
        else:
            pd.testing.assert_series_equal(column, expected)
            assert ds.histogram(name) is not None


# -- violation checks --------------------------------------------------------------------


def rows(walk):
    return [(label, row.to_dict()) for label, row in walk]


def violations_dataset():
    x_train = pd.DataFrame({"id": [7, 8, 9], "lo": [1.0, 5.0, np.nan], "hi": [2.0, 3.0, 1.0], "c": ["a", "a", "b"]})
    x_valid = pd.DataFrame({"id": [None, 11.0], "lo": [1.0, 4.0], "hi": [2.0, 4.0], "c": ["a", "b"]})
    return Dataset(
        x_train=x_train, y_train=pd.Series([0, 0, 1], name="t"),
        x_valid=x_valid, y_valid=pd.Series([0, 1], name="t"),
        feature_names=["id", "lo", "hi", "c"], id_features=["id"], continuous_features=["lo", "hi"], categorical_features=["c"],
        target_name="t",
    )


def test_ordering_violations_with_ids():
    found = rows(violations_dataset().check_column_ordering_violations(gt_feature="hi", lt_feature="lo"))
    assert found == [(1, {"order_violation_id": "id=8.0", "lo": 5.0, "hi": 3.0})]


def test_ordering_violations_without_ids_and_target():
    found = rows(violations_dataset().check_column_ordering_violations(gt_feature="t", lt_feature="lo", ids=()))
    assert all(row["order_violation_id"] == label for label, row in found)
    assert [label for label, _ in found] == [0, 1, 3, 4]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(gt_feature="nope", lt_feature="lo"), "Feature or target nope does not exist."),
        (dict(gt_feature="hi", lt_feature="nope"), "Feature or target nope does not exist."),
        (dict(gt_feature="hi", lt_feature="lo", ids=("c",)), "c is not a valid id feature."),
    ],
)
def test_ordering_refusals(kwargs, message):
    with pytest.raises(ValueError) as error:
        violations_dataset().check_column_ordering_violations(**kwargs)
    assert str(error.value) == message


def test_duplicate_rows_running_numbers_read_whole():
    ds = violations_dataset()
    found = rows(ds.check_duplicate_row_violations(duplicate_features_subset=("lo", "hi", "c"), ids=()))
    assert [label for label, _ in found] == [0, 1]
    assert [row["duplicate_record_id"] for _, row in found] == [0, 1]
    assert all(type(row["duplicate_record_id"]) is int for _, row in found)
    assert found[0][1]["lo"] == 1.0 and found[0][1]["t"] == 0


def test_duplicate_rows_by_ids_and_missing_keys():
    x = pd.DataFrame({"id": [7, 8, 9, 10], "v": [1.0, 1.0, np.nan, np.nan]})
    ds = Dataset(x_train=x, feature_names=["id", "v"], id_features=["id"], continuous_features=["v"])
    found = rows(ds.check_duplicate_row_violations(duplicate_features_subset=("v",)))
    assert [row["duplicate_record_id"] for _, row in found] == ["id=7", "id=8"]
    with pytest.raises(ValueError, match="v is not a valid id feature."):
        ds.check_duplicate_row_violations(ids=("v",))


def _reference_duplicates(keys):
    return keys.duplicated(keep=False).to_numpy() & keys.notna().all(axis=1).to_numpy()


DUPLICATE_KEYS = {
    "signed zeros": pd.DataFrame({"a": [0.0, -0.0, 1.0, np.nan, np.nan], "b": [1, 1, 2, 3, 3]}),
    "equal numbers in text columns": pd.DataFrame({"a": pd.Series([1, 1.0, True, "1", None, -0.0, 0], dtype=object)}),
    "text": pd.DataFrame({"a": ["x", "y", "x", None, None], "b": ["u", "u", "u", "v", "v"]}),
    "nullable": pd.DataFrame({"a": pd.array([1, 1, None, None, 2], dtype="Int64"),
                              "b": pd.array(["p", "p", "q", "q", None], dtype="string[pyarrow]"),
                              "c": pd.array([0.0, -0.0, 1.0, 1.0, None], dtype="Float64"),
                              "d": pd.array([True, True, None, None, False], dtype="boolean")}),
    "categories and instants": pd.DataFrame({
        "a": pd.Categorical(["x", "x", "y", None, "y"]),
        "b": pd.to_datetime(["2020-01-01", "2020-01-01", None, "2020-01-02", "2020-01-02"]),
        "c": pd.to_datetime(["2020-01-01"] * 5).tz_localize("UTC"),
        "d": pd.to_timedelta([1, 1, 2, 2, 3], unit="s")}),
    "complex and unsigned": pd.DataFrame({"a": np.array([1 + 0j, complex(1, -0.0), 2j, 2j, 0]),
                                          "b": np.array([1, 1, 2, 2, 3], dtype=np.uint64)}),
    "no rows": pd.DataFrame({"a": pd.Series([], dtype=float)}),
}


@pytest.mark.parametrize("kind", DUPLICATE_KEYS)
@pytest.mark.parametrize("hashes", ["own", "all colliding"])
def test_hashed_duplicates_equal_the_exact_comparison(kind, hashes, monkeypatch):
    from vexo_lanthor.core.datasets.pandas import base_pandas_dataset

    keys = DUPLICATE_KEYS[kind]
    if hashes == "all colliding":
        monkeypatch.setattr(base_pandas_dataset, "_row_hashes",
                            lambda columns: np.zeros(len(keys), dtype=np.uint64))
    found = base_pandas_dataset._duplicated_rows(keys, list(keys.columns))
    assert found.dtype == bool and found.tolist() == _reference_duplicates(keys).tolist()


@settings(max_examples=60, deadline=None)
@given(st.lists(st.tuples(st.sampled_from([0.0, -0.0, 1.5, np.nan]), st.sampled_from(["a", "b", None]),
                          st.integers(0, 2)), max_size=30))
def test_hashed_duplicates_on_random_rows(rows_drawn):
    from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import _duplicated_rows

    keys = pd.DataFrame(rows_drawn, columns=["f", "s", "i"])
    assert _duplicated_rows(keys, list(keys.columns)).tolist() == _reference_duplicates(keys).tolist()
    # Only some columns as keys, in another order.
    assert _duplicated_rows(keys, ["i", "f"]).tolist() == _reference_duplicates(keys[["i", "f"]]).tolist()


def test_default_duplicate_keys_include_ids():
    x = pd.DataFrame({"id": [7, 8], "v": [1.0, 1.0]})
    ds = Dataset(x_train=x, feature_names=["id", "v"], id_features=["id"], continuous_features=["v"])
    assert rows(ds.check_duplicate_row_violations()) == []


def test_missing_ids():
    ds = violations_dataset()
    found = rows(ds.check_missing_ids(id_feature="id"))
    assert [(label, row["missing_record_id"]) for label, row in found] == [(3, 3)]
    assert type(found[0][1]["missing_record_id"]) is int
    found = rows(ds.check_missing_ids(id_feature="id", primary_ids=["c", "hi"]))
    assert found[0][1]["missing_record_id"] == "c=a|hi=2.0"


def test_missing_ids_integer_id_reads_whole():
    x = pd.DataFrame({"id": [7, 8], "other": [None, 1.5]})
    ds = Dataset(x_train=x, feature_names=["id", "other"], id_features=["id", "other"])
    found = rows(ds.check_missing_ids(id_feature="other"))
    assert found[0][1]["missing_record_id"] == "id=7"
