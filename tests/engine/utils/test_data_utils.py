import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.utils.data_utils import guess_num_cat_col, unique_cols_for_dataframe


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["a", "b", "c"], ["a", "b", "c"]),
        (["a", "b", "a", "a"], ["a_0", "b", "a_1", "a_2"]),
        (["a", "a", "b", "b"], ["a_0", "a_1", "b_0", "b_1"]),
        ([0, 1, 0], ["0_0", "1", "0_1"]),
        ([5, 1.0, 5, 1], ["5_0", "1.0_0", "5_1", "1_1"]),
        (["1", 1], ["1", "1"]),
        (["a", "a", "a_0"], ["a_0", "a_1", "a_0"]),
        ([], []),
    ],
)
def test_unique_cols(labels, expected):
    frame = pd.DataFrame([list(range(len(labels)))], columns=pd.Index(labels, dtype=object)) if labels else pd.DataFrame()
    assert unique_cols_for_dataframe(frame) == expected
    assert list(frame.columns) == labels


def test_guess_frame_threshold_is_strict():
    frame = pd.DataFrame({"one_value": [7] * 2000, "many": range(2000), "text": [str(i) for i in range(2000)]})
    categorical, numerical = guess_num_cat_col(frame)
    assert categorical == ["one_value"] and numerical == ["many"]
    exact = pd.DataFrame({"one_value": [7] * 1000})
    assert guess_num_cat_col(exact) == ([], ["one_value"])


def test_guess_empty_frame_lists_numeric_columns_by_dtype():
    frame = pd.DataFrame({"n": pd.Series([], dtype="int64"), "t": pd.Series([], dtype=object)})
    assert guess_num_cat_col(frame) == ([], ["n"])


def test_guess_arrays():
    data = np.column_stack([np.zeros(3000), np.arange(3000)]).astype("float64")
    assert guess_num_cat_col(data, ["const", "ramp"]) == (["const"], ["ramp"])
    categorical, numerical = guess_num_cat_col(np.arange(10, dtype="int8").reshape(5, 2), ["a", "b"])
    assert categorical == [] and numerical == []
    empty_categorical, empty_numerical = guess_num_cat_col(np.empty((0, 2)), ["a", "b"])
    assert empty_categorical == [] and sorted(empty_numerical) == ["a", "b"]
    with pytest.raises(ValueError, match=r"^No name columns specified\.$"):
        guess_num_cat_col(data)


@pytest.mark.parametrize("data", [None, [[1, 2]]])
def test_guess_other_values(data):
    assert guess_num_cat_col(data) == ([], [])


def test_guess_frame_with_a_repeated_label_judges_each_column():
    # The frames the scanner sees may repeat a label; each occurrence is judged on its own.
    frame = pd.DataFrame([[1, "t", 0.5], [1, "u", 1.5]] * 1500, columns=["a", "b", "a"])
    categorical, numerical = guess_num_cat_col(frame)
    assert sorted(categorical) == ["a", "b"] and numerical == []
    frame = pd.DataFrame({"x": range(10), "y": [str(i) for i in range(10)]})
    frame.columns = ["x", "x"]
    assert guess_num_cat_col(frame) == ([], ["x"])
