"""Row splitting, mixed-type detection, kind-list exclusion and column-kind guessing."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.utils import (
    detect_mixed_types,
    ensure_mutual_exclusion,
    guess_categorical_labels,
    guess_cont_cat_col,
    split_dataset,
)

TEN_ROWS = pd.DataFrame({"a": range(10)})


@pytest.mark.parametrize(
    "splits, sizes",
    [
        ((0.6, 0.2, 0.2), (6, 2, 2)),
        ((0.8, 0.2, 0.0), (8, 2, 0)),
        ((0.8, 0.0, 0.2), (7, 1, 2)),
        ((0, 1, 0), (0, 10, 0)),
    ],
)
def test_split_sizes_are_disjoint_and_cover_every_row(splits, sizes):
    parts = split_dataset(TEN_ROWS, splits, 2)
    assert tuple(len(p) for p in parts) == sizes
    together = [position for part in parts for position in part]
    assert sorted(together) == list(range(10))
    assert all(type(position) is int for position in together)


def test_split_is_reproducible_and_ignores_the_training_share():
    first = split_dataset(TEN_ROWS, (0.6, 0.2, 0.2), 2)
    assert split_dataset(TEN_ROWS, (0.6, 0.2, 0.2), 2) == first
    assert split_dataset(TEN_ROWS, (0.5, 0.2, 0.2), 2) == first
    assert list(first[0]) != sorted(first[0])


def test_zero_validation_share_gives_the_last_row_to_validation():
    training, validation, testing = split_dataset(TEN_ROWS, (0.8, 0.0, 0.2), 2)
    assert validation == (9,)
    assert 9 not in training + testing


def test_full_validation_share_keeps_ascending_order():
    assert split_dataset(TEN_ROWS, (0, 1, 0), None) == ((), tuple(range(10)), ())


@pytest.mark.parametrize("splits", [(1, 0, 0), (0.0, 0.5, 0.5)])
def test_split_refused_by_the_splitter(splits):
    with pytest.raises(ValueError):
        split_dataset(TEN_ROWS, splits, 2)


def test_split_needs_three_shares():
    with pytest.raises(IndexError):
        split_dataset(TEN_ROWS, (0.8, 0.2), 2)


def test_detect_mixed_types():
    frame = pd.DataFrame({"a": [1, "x"], "b": ["x", "y"]})
    assert detect_mixed_types(frame) == ["a"]
    assert detect_mixed_types(pd.Series([1, "x"])) == ["None"]
    assert detect_mixed_types(pd.Series([1.0, 2.0], name="price")) == []
    # Texts beside floats infer as the bare "mixed" kind, which is not counted.
    assert detect_mixed_types(pd.Series(["x", 1.5])) == []


def test_ensure_mutual_exclusion_removes_first_occurrences_in_place():
    new, first, second = ["a", "b"], ["b", "c"], ["a", "a", "d"]
    ensure_mutual_exclusion(new, [first, second])
    assert (new, first, second) == (["a", "b"], ["c"], ["a", "d"])


def _names(result):
    categorical, continuous = result
    assert categorical.dtype.kind == continuous.dtype.kind == "U"
    return list(categorical), list(continuous)


@pytest.mark.parametrize("rows, kind", [(1000, "continuous"), (1001, "categorical")])
def test_distinct_ratio_threshold_is_strict(rows, kind):
    categorical, continuous = _names(guess_cont_cat_col(pd.DataFrame({"i": [7] * rows}), ["i"]))
    assert (categorical, continuous) == ((["i"], []) if kind == "categorical" else ([], ["i"]))


def test_column_types_decide_kinds():
    frame = pd.DataFrame(
        {
            "boolean": [True, False, True],
            "text": ["x", "y", "z"],
            "date": pd.to_datetime(["2020-01-01", "2020-01-02", "2020-01-03"]),
            "category": pd.Categorical(["x", "y", "z"]),
            "int8": np.array([1, 2, 3], dtype="int8"),
            "uint64": np.array([1, 2, 3], dtype="uint64"),
            "int16": np.array([1, 2, 3], dtype="int16"),
            "int64": [1, 2, 3],
            "float16": np.array([1, 2, 3], dtype="float16"),
            "float64": [1.0, 2.0, 3.0],
        }
    )
    categorical, continuous = _names(guess_cont_cat_col(data=frame, names_col=list(frame.columns)))
    # Every ordered kind (integers of any width and sign, floats, instants) is continuous; labels are not.
    assert categorical == sorted(["boolean", "text", "category"])
    assert continuous == sorted(["date", "int8", "uint64", "int16", "int64", "float16", "float64"])


def test_continuous_names_come_from_names_col_alone():
    frame = pd.DataFrame({"t": ["x", "y"], "f": [1.0, 2.0]})
    categorical, continuous = _names(guess_cont_cat_col(frame, ["f", "extra"]))
    assert categorical == ["t"]
    assert continuous == ["extra", "f"]


def test_arrays_by_element_type():
    values = np.arange(12, dtype=float).reshape(4, 3)
    assert _names(guess_cont_cat_col(values, ["a", "b", "c"])) == ([], ["a", "b", "c"])
    assert _names(guess_cont_cat_col(values.astype(str), ["a", "b", "c"])) == (["a", "b", "c"], [])


def test_no_data_and_integer_labels():
    assert _names(guess_cont_cat_col(None, ["a", "b"])) == ([], ["a", "b"])
    frame = pd.DataFrame({0: ["x", "y"], 1: [1.0, 2.0]})
    assert _names(guess_cont_cat_col(frame, [0, 1])) == (["0"], ["1"])
    # The labels themselves, in the same order, for code that looks them up again.
    assert guess_categorical_labels(frame, [0, 1]) == ([0], [1])
    tuples = pd.DataFrame({("f", 10): ["x", "y"], ("f", 2): ["u", "v"], ("g", 1): [1.0, 2.0]})
    assert guess_categorical_labels(tuples, list(tuples.columns)) == ([("f", 10), ("f", 2)], [("g", 1)])


@pytest.mark.parametrize(
    "data, names, error",
    [
        (pd.DataFrame({"a": [1.0]}), None, TypeError),
        (pd.DataFrame({"a": pd.Series([], dtype=float)}), ["a"], ZeroDivisionError),
        (np.arange(3.0), ["a"], IndexError),
    ],
)
def test_guess_failures(data, names, error):
    with pytest.raises(error):
        guess_cont_cat_col(data, names)
