"""`DataDifferential`: worked examples, degenerate inputs, and mutual information on tables as users have them."""

import inspect
import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import kurtosis, skew
from sklearn.feature_selection import mutual_info_classif, mutual_info_regression

from vexo_lanthor.engine.rca.data_diff.data_differential import DataDifferential as DD

CHILD = pd.DataFrame({"a": [1, 2, 3, 4], "b": [1, 3, 2, 4]})
PARENT = pd.DataFrame({"a": [1, 2, 3, 4], "b": [2, 1, 4, 3]})


def test_the_class_holds_thirteen_static_operations_in_order():
    assert [name for name in vars(DD) if not name.startswith("_")] == [
        "calc_moments", "diff_moments", "calc_mi", "diff_mi", "calc_corr_matrix", "diff_corr_matrix",
        "calc_corr_det_val", "diff_corr_det", "compute_corr_avg_distance", "calc_corr_avg_distance",
        "diff_corr_avg_distance", "diff_cv", "diff_target_corr_fisher"]
    assert all(isinstance(inspect.getattr_static(DD, name), staticmethod) for name in vars(DD)
               if not name.startswith("_"))
    assert DD.__doc__.splitlines()[0] == "Computes raw metrics and differences between two states (child and parent)."


def test_correlation_example():
    difference = DD.diff_corr_matrix(CHILD, PARENT)
    assert np.allclose(difference.to_numpy(), [[0, 0.2], [0.2, 0]])
    assert DD.calc_corr_det_val(CHILD) == pytest.approx(0.36)
    assert DD.calc_corr_det_val(PARENT) == pytest.approx(0.64)
    assert DD.diff_corr_det(CHILD, PARENT) == pytest.approx(0.28)
    for operation in (DD.compute_corr_avg_distance, DD.calc_corr_avg_distance, DD.diff_corr_avg_distance):
        assert operation(CHILD, PARENT) == pytest.approx(0.2)
    # One column left: 1x1 matrices, determinants 1.0, distance 0.0.
    assert DD.calc_corr_det_val(CHILD, exclude_col="b") == 1.0
    assert DD.diff_corr_det(CHILD, PARENT, exclude_col="b") == 0.0
    assert DD.compute_corr_avg_distance(CHILD, PARENT, exclude_col="b") == 0.0


@pytest.mark.parametrize("exclude_col", [None, "", "absent", "text"])
def test_exclusions_that_name_no_numeric_column_change_nothing(exclude_col):
    child, parent = CHILD.assign(text=list("wxyz")), PARENT.assign(text=list("wxyz"))
    assert DD.diff_corr_matrix(child, parent, exclude_col).equals(DD.diff_corr_matrix(CHILD, PARENT))
    assert DD.diff_moments(child, parent, exclude_col).equals(DD.diff_moments(CHILD, PARENT))
    assert DD.diff_cv(child, parent, exclude_col).equals(DD.diff_cv(CHILD, PARENT))


def test_labels_are_matched_by_name_and_joined_sorted():
    swapped = PARENT[["b", "a"]]
    same = DD.diff_corr_matrix(PARENT, swapped)
    assert list(same.index) == ["a", "b"] and (same.to_numpy() == 0).all()
    both_ba = DD.diff_moments(CHILD[["b", "a"]], PARENT[["b", "a"]])
    assert list(both_ba.index.get_level_values("feature"))[::4] == ["b", "a"]
    assert list(DD.diff_moments(CHILD[["b", "a"]], PARENT).index.get_level_values("feature"))[::4] == ["a", "b"]


def test_a_column_on_one_side_only():
    child = CHILD.assign(c=[4.0, 1.0, 2.0, 8.0], target=[0.5, 1.5, 2.5, 3.0])
    parent = PARENT.assign(target=[0.5, 1.5, 2.5, 3.0])
    difference = DD.diff_corr_matrix(child, parent, exclude_col="target")
    assert difference["c"].isna().all() and difference.loc["c"].isna().all()
    assert math.isnan(DD.compute_corr_avg_distance(child, parent, exclude_col="target"))
    moments = DD.diff_moments(child, parent, exclude_col="target")
    assert moments.loc["c", "diff"].isna().all()
    mi = DD.diff_mi(child, parent, label_col="target")
    assert mi["c"] == pytest.approx(DD.calc_mi(child, label_col="target")["c"])


def test_an_empty_child():
    empty = pd.DataFrame()
    assert DD.calc_corr_matrix(empty).empty and math.isnan(DD.calc_corr_det_val(empty))
    assert math.isnan(DD.diff_corr_det(empty, PARENT)) and DD.compute_corr_avg_distance(empty, PARENT) == 0.0
    difference = DD.diff_corr_matrix(empty, PARENT)
    assert list(difference.index) == ["a", "b"] and difference.isna().all().all()
    assert DD.diff_moments(empty, PARENT)["diff"].isna().all()
    parent = PARENT.assign(target=[0.0, 1.0, 1.0, 2.0, ])
    assert DD.diff_mi(empty, parent).equals(-DD.calc_mi(parent).rename("mi_diff"))


def test_frames_without_numeric_columns():
    text = pd.DataFrame({"t": ["a", "b"]})
    assert DD.calc_corr_matrix(text).shape == (0, 0)
    assert math.isnan(DD.calc_corr_det_val(text)) and DD.compute_corr_avg_distance(text, text) == 0.0
    moments = DD.diff_moments(text, text)
    assert moments.empty and moments.index.names == ["feature", "moment"] and list(moments.columns) == ["diff"]
    assert DD.diff_mi(pd.DataFrame(), pd.DataFrame()).empty


def test_a_constant_column_makes_the_distance_undefined():
    assert math.isnan(DD.compute_corr_avg_distance(CHILD.assign(b=1), PARENT))


def test_identical_frames_differ_by_nothing():
    frame = PARENT.assign(target=[0.0, 1.0, 0.0, 1.0], c=[2.0, 5.0, 1.0, 0.0])
    assert (DD.diff_corr_matrix(frame, frame).to_numpy() == 0).all()
    assert DD.diff_corr_det(frame, frame) == 0 and DD.compute_corr_avg_distance(frame, frame) == 0.0
    assert (DD.diff_moments(frame, frame)["diff"].dropna() == 0).all()
    assert (DD.diff_mi(frame, frame) == 0).all()


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, 2, 3, 4, 10], (4.0, 12.5, 1.697056, 6.152)),
        ([1, 2], (1.5, 0.5, 0.0, 1.0)),
        ([3, 3, 3], (3.0, 0.0, np.nan, np.nan)),
        ([0.96212855] * 23, (0.96212855, 0.0, np.nan, np.nan)),
        ([5, None, None], (5.0, np.nan, np.nan, np.nan)),
        ([None, None, None], (np.nan,) * 4),
    ],
    ids=["worked example", "two values", "constant", "constant with an inexact mean", "one value", "no value"],
)
def test_moments(values, expected):
    table = DD.calc_moments(pd.DataFrame({"x": pd.array(values, dtype="Float64")}))
    assert table.index.name == "feature" and list(table.columns) == ["mean", "var", "skew", "kurt"]
    assert np.allclose(table.loc["x"].to_numpy(dtype=float), expected, equal_nan=True)


@pytest.mark.parametrize("seed", range(4))
def test_moments_agree_with_scipy(seed):
    rng = np.random.default_rng(seed)
    columns = {"normal": rng.normal(size=30), "offset": rng.normal(size=9) * 1e-3 + 1e6,
               "counts": rng.integers(0, 3, 12).astype(float), "skewed": rng.exponential(size=5)}
    table = DD.calc_moments(pd.DataFrame({k: pd.Series(v) for k, v in columns.items()}))
    for name, values in columns.items():
        expected = [values.mean(), np.var(values, ddof=1), skew(values, bias=False),
                    kurtosis(values, fisher=False, bias=False)]
        assert np.allclose(table.loc[name].to_numpy(dtype=float), expected, rtol=1e-9), name


@pytest.mark.parametrize("missing", [False, True], ids=["complete", "with missing values"])
def test_the_correlation_matrix_is_pandas_own(missing):
    rng = np.random.default_rng(7)
    frame = pd.DataFrame(rng.normal(size=(25, 4)), columns=list("abcd")).assign(flat=2.0, text="t")
    if missing:
        frame.iloc[[1, 5], 0] = np.nan
    matrix = DD.calc_corr_matrix(frame)
    expected = frame.drop(columns="text").corr()
    assert list(matrix.index) == list(matrix.columns) == ["a", "b", "c", "d", "flat"]
    assert np.allclose(matrix.to_numpy(), expected.to_numpy(), rtol=0, atol=1e-14, equal_nan=True)
    assert np.array_equal(np.diag(matrix), [1, 1, 1, 1, np.nan], equal_nan=True)


def test_moment_tables_of_degenerate_frames():
    assert DD.calc_moments(pd.DataFrame()).shape == (0, 0)
    textual = DD.calc_moments(pd.DataFrame({"t": ["a"], "flag": [True]}))
    assert textual.empty and textual.index.name == "feature" and list(textual.columns) == ["mean", "var", "skew", "kurt"]
    table = DD.calc_moments(pd.DataFrame({"a": [1.0, 2.0], "y": [3, 4], "b": [1.0, None]}), exclude_col="y")
    assert list(table.index) == ["a", "b"]


def test_moment_differences_example():
    table = DD.diff_moments(pd.DataFrame({"a": [1, 2, 3, 4]}), pd.DataFrame({"a": [1, 2, 3]}))
    assert list(table.index) == [("a", "mean"), ("a", "var"), ("a", "skew"), ("a", "kurt")]
    assert np.allclose(table["diff"].to_numpy()[:3], [0.5, 0.6666667, 0.0])


def test_durations_count_as_numbers_in_seconds():
    child = pd.DataFrame({"d": pd.to_timedelta([1, 2, None, 4], unit="s"), "x": [1.0, 2.0, 3.0, 4.0]})
    assert DD.calc_moments(child).loc["d", "mean"] == pytest.approx(7 / 3)
    assert DD.calc_corr_matrix(child).loc["d", "x"] == pytest.approx(1.0)


CV_CASES = [
    ([1, 2, 3], [10, 11, 12], 0.1, (1 / 11, 0.5, 0.4090909, 2.4108779, 0.0159142, 1)),
    ([2, 4, 6, 8], [4, 5, 6, 7], 0.1, (0.2347263, 0.5163978, 0.2816715, 1.3656482, 0.1720494, 0)),
    ([2, 4, 6, 8], [4, 5, 6, 7], 0.2, (0.2347263, 0.5163978, 0.2816715, 1.3656482, 0.1720494, 1)),
    ([1, 2, 3], [2, 4, 6], 0.1, (0.5, 0.5, 0.0, 0.0, 1.0, 0)),
    ([1, 2, 3], [-1, 1], 0.1, (np.nan, 0.5, np.nan, np.nan, np.nan, 0)),
    ([5, 5, 5], [1, 2], 0.1, (0.4714045, 0.0, np.nan, np.nan, np.nan, 0)),
    ([-1, -2, -3], [1, 2], 0.1, (0.4714045, -0.5, np.nan, np.nan, np.nan, 0)),
]


@pytest.mark.parametrize("child, parent, alpha, expected", CV_CASES,
                         ids=["worked", "not significant", "alpha 0.2", "equal", "zero mean", "constant", "negative"])
def test_coefficient_of_variation(child, parent, alpha, expected):
    table = DD.diff_cv(pd.DataFrame({"x": child}), pd.DataFrame({"x": parent}), alpha=alpha)
    assert list(table.columns) == ["feature", "cv_parent", "cv_child", "cv_diff", "z_stat", "p_value",
                                   "significant_10"]
    [row] = table.to_dict("records")
    assert row["feature"] == "x" and isinstance(row["significant_10"], int)
    assert np.allclose([row[c] for c in table.columns[1:]], expected, equal_nan=True)


def test_coefficient_of_variation_rows_and_skips():
    child = pd.DataFrame({"b": [1, 2, 3], "a": [1, 2, 4], "B": [2, 3, 9], "one": [5, None, None], "t": [1, 2, 3],
                          "only_child": [1, 2, 3]})
    parent = pd.DataFrame({"b": [2, 3, 4], "a": [1, 3, 5], "B": [4, 1, 7], "one": [1, 2, 3], "t": ["x", "y", "z"]})
    table = DD.diff_cv(child, parent)
    assert table["feature"].tolist() == ["B", "a", "b"] and table.index.tolist() == [0, 1, 2]
    assert DD.diff_cv(child, parent, exclude_col="a")["feature"].tolist() == ["B", "b"]
    for empty in (pd.DataFrame(), pd.DataFrame({"x": []}), pd.DataFrame({"t": ["a", "b"]})):
        assert DD.diff_cv(empty, parent).shape == (0, 0)


def fisher_frame(r, n, seed):
    """`n` rows whose sample correlation of "x" with "target" is exactly `r`."""
    rng = np.random.default_rng(seed)
    x, noise = rng.normal(size=n), rng.normal(size=n)
    x = (x - x.mean()) / x.std()
    noise = noise - noise.mean() - (noise @ x) / (x @ x) * x
    noise /= noise.std()
    return pd.DataFrame({"x": x, "target": r * x + math.sqrt(1 - r * r) * noise})


def test_fisher_example():
    table = DD.diff_target_corr_fisher(fisher_frame(0.6, 28, 1), fisher_frame(0.2, 103, 2))
    assert table.index.name == "feature" and list(table.columns) == [
        "child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"]
    row = table.loc["x"]
    assert np.allclose(row[["child_corr", "parent_corr", "z_diff", "z_stat", "p_value"]].to_numpy(dtype=float),
                       [0.6, 0.2, 0.490415, 2.193201, 0.028293], atol=1e-6)
    assert (row["n_child"], row["n_parent"]) == (28, 103) and isinstance(table["n_child"].iloc[0], np.integer)


def test_fisher_skips():
    child = pd.DataFrame({"target": [1.0, 2, 3, 4, 5], "c": [2.0, 1, 4, 3, 5], "a": [1.0, 2, 3, 4, 5],
                          "few": [1.0, 2, 3, None, None], "flat": [1.0] * 5, "t": list("abcde")})
    parent = child.assign(t=[1, 2, 3, 4, 5], c=[1.0, 3, 2, 5, 4])
    table = DD.diff_target_corr_fisher(child, parent)
    assert table.index.tolist() == ["c", "flat"]
    assert table.loc["flat", ["child_corr", "z_diff", "z_stat", "p_value"]].isna().all()
    for frames in [(child.drop(columns="target"), parent), (child[["target", "a"]], parent)]:
        assert DD.diff_target_corr_fisher(*frames).shape == (0, 0)


def test_mi_of_accepted_tables_is_the_estimator_s_own_call():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=50), "b": rng.integers(0, 4, 50), "target": rng.normal(size=50)})
    expected = mutual_info_regression(frame[["a", "b"]], frame["target"], random_state=0)
    result = DD.calc_mi(frame)
    assert result.name == "MI" and result.index.tolist() == ["a", "b"]
    assert np.array_equal(result.to_numpy(), expected)
    digits = frame.assign(target=np.where(frame["target"] > 0, "1", "0"))
    expected = mutual_info_classif(frame[["a", "b"]], digits["target"].astype(int), discrete_features=[False, True],
                                   random_state=0)
    assert np.array_equal(DD.calc_mi(digits, discrete_features=[False, True]).to_numpy(), expected)
    assert DD.calc_mi(frame).equals(DD.calc_mi(frame))


def test_mi_estimates_other_tables_column_by_column():
    rng = np.random.default_rng(1)
    a, b = rng.normal(size=40), rng.integers(0, 3, 40).astype(float)
    label = a + rng.normal(size=40) * 0.1
    frame = pd.DataFrame({"a": a, "text": ["x", "y"] * 20, "b": b, "label": label})
    frame.loc[:4, "a"] = np.nan
    frame.loc[5, "label"] = np.nan
    frame.loc[7, "b"] = np.inf
    result = DD.calc_mi(frame, label_col="label", discrete_features=[False, False, True])
    assert result.index.tolist() == ["a", "text", "b"] and math.isnan(result["text"])
    rows = frame["a"].notna() & frame["label"].notna()
    expected = mutual_info_regression(frame.loc[rows, ["a"]], frame.loc[rows, "label"], random_state=0)
    assert result["a"] == pytest.approx(expected[0])
    rows = np.isfinite(frame["b"]) & frame["label"].notna()
    expected = mutual_info_regression(frame.loc[rows, ["b"]], frame.loc[rows, "label"], discrete_features=[True],
                                      random_state=0)
    assert result["b"] == pytest.approx(expected[0])


def test_mi_codes_a_label_that_does_not_read_as_integers():
    frame = pd.DataFrame({"a": [1.0, 2, 3, 4, 5, 6, 7, 8], "label": ["no", "yes", None, "no", "yes", "no", "yes", "no"]})
    result = DD.calc_mi(frame, label_col="label")
    rows = frame["label"].notna()
    codes = pd.factorize(frame.loc[rows, "label"])[0]
    assert result["a"] == pytest.approx(mutual_info_classif(frame.loc[rows, ["a"]], codes, random_state=0)[0])


@pytest.mark.parametrize(
    "frame",
    [pd.DataFrame(), pd.DataFrame({"a": [1, 2]}), pd.DataFrame({"target": [1, 2]})],
    ids=["empty", "no label", "only the label"],
)
def test_mi_with_nothing_to_measure(frame):
    result = DD.calc_mi(frame)
    assert result.empty and result.name == "MI"


def test_mi_with_too_few_rows_is_nan():
    result = DD.calc_mi(pd.DataFrame({"a": [1.0, 2.0, 3.0], "target": [1.0, 0.0, 1.0]}))
    assert result.index.tolist() == ["a"] and math.isnan(result["a"])


def test_mi_difference_example(monkeypatch):
    answers = iter([pd.Series({"x": 0.3, "y": 0.1}, name="MI"), pd.Series({"x": 0.2}, name="MI")])
    monkeypatch.setattr(DD, "calc_mi", staticmethod(lambda df, label_col="target": next(answers)))
    result = DD.diff_mi(pd.DataFrame(), pd.DataFrame())
    assert result.name == "mi_diff" and result.index.tolist() == ["x", "y"]
    assert np.allclose(result.to_numpy(), [0.1, 0.1])


def test_frames_are_never_changed():
    child = CHILD.assign(target=[0.0, 1.0, 1.0, 0.0], d=pd.to_timedelta([1, 2, 3, 4], unit="s"))
    parent = PARENT.assign(target=[1.0, 1.0, 0.0, 0.0])
    before = child.copy(), parent.copy()
    for name in ("diff_moments", "diff_corr_matrix", "diff_corr_det", "compute_corr_avg_distance", "diff_cv"):
        getattr(DD, name)(child, parent, "target")
    DD.diff_mi(child, parent)
    DD.diff_target_corr_fisher(child, parent)
    assert child.equals(before[0]) and parent.equals(before[1])
