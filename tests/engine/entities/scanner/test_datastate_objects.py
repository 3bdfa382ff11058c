import logging
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner import DataframeState, DataStateFactory, DataStateType, StateFactory
from vexo_lanthor.engine.entities.scanner import datastate_objects as kinds
from vexo_lanthor.engine.entities.scanner.datastate_objects import (
    NumpyArrayState,
    dataset_feature_names,
    dataset_frame,
    tensor_feature_names,
    tensorflow_cardinality_length,
)

GENERIC = "DataStateType.GENERIC"


def state(value, cls=None, **fields):
    made = DataStateFactory.create_datastate(line_no=1, value=value, func_stack=("main",))
    if cls is not None:
        assert type(made) is cls
    for key, val in fields.items():
        setattr(made, key, val)
    return made


def test_registry_order_follows_the_importable_libraries():
    expected = [pd.DataFrame, pd.Series, np.ndarray]
    if kinds.pl is not None:
        expected += [kinds.pl.Series, kinds.pl.DataFrame, kinds.pl.LazyFrame]
    if kinds.pyspark_available:
        expected.append(kinds.SparkDataFrame)
    if kinds.tf is not None and kinds.tf_data is not None:
        expected += [kinds.tf_data.Dataset, kinds.tf.Tensor]
    assert DataStateFactory.registered_types() == expected


@pytest.mark.slow
def test_loading_sets_the_tensorflow_log_level():
    env = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="1")
    code = "import os, vexo_lanthor.engine.entities.scanner.datastate_objects; print(os.environ['TF_CPP_MIN_LOG_LEVEL'])"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "3"


def test_pandas_frame_becomes_a_dataframe_state_with_an_id_feature():
    frame = pd.DataFrame({"customer": [f"c{i}" for i in range(60)], "amount": [1.5, 2.5] * 30, "kind": ["a", "b"] * 30})
    made = StateFactory(tuple(DataStateFactory.registered_types()), ()).create_state(frame, 3, ("main",))
    assert isinstance(made, DataframeState)
    columns = made.metadata_json()["columns"]
    assert columns["customer"]["is_id_feature"] is True
    assert columns["kind"]["is_id_feature"] is False


def test_value_without_registered_type_gives_none_and_a_warning(caplog):
    with caplog.at_level(logging.WARNING):
        assert DataStateFactory.create_datastate(line_no=1, value=[1, 2]) is None
    assert "Datastate for <class 'list'> does not exist in the registry" in caplog.text


@pytest.mark.parametrize(
    ("name", "feature"),
    [("amount", "amount"), (None, "0"), (7, "7"), ("", "0"), (False, "0"), (0, "0")],
)
def test_series_feature_is_its_name_and_the_view_column_matches(name, feature):
    made = state(pd.Series([1, 2, 3], name=name), DataframeState)
    assert made.features == [feature]
    assert list(made.dataframe.columns) == [feature]
    assert len(made) == 3
    made.categorical_features  # every feature is a label of the view


def test_frame_with_repeated_labels_gets_unique_text_names_and_a_deep_copy():
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"])
    made = state(frame, DataframeState)
    assert made.features == ["a_0", "b", "a_1"]
    view = made.dataframe
    assert list(view.columns) == ["a_0", "b", "a_1"]
    view.iloc[0, 0] = 99
    assert list(frame.columns) == ["a", "b", "a"] and frame.iloc[0, 0] == 1
    assert made.dataframe is not view
    assert state(pd.DataFrame([[1, 2]])).features == ["0", "1"]


@pytest.mark.parametrize(
    "make",
    [
        lambda: pd.Series([1.0, 2.0, 3.0], name="a"),
        lambda: np.zeros(3),
        lambda: np.zeros((3, 2)),
        lambda: np.zeros((3, 2, 2)),
        lambda: np.zeros(3, dtype=[("x", "i4"), ("y", "f8")]),
    ],
)
def test_writing_to_the_view_leaves_the_users_value_alone(make):
    value = make()
    before = value.copy()
    view = state(value).dataframe
    view.iloc[0, 0] = 99
    if isinstance(value, pd.Series):
        pd.testing.assert_series_equal(value, before)
    else:
        np.testing.assert_array_equal(value, before)


def test_empty_frame_has_length_zero_and_is_false():
    made = state(pd.DataFrame(columns=["a", "b"]), DataframeState)
    assert len(made) == 0 and not made


def test_one_dimensional_array():
    made = state(np.arange(10), NumpyArrayState)
    assert made.features == [f"ndarray_{GENERIC}_col1"]
    assert list(made.dataframe.columns) == made.features and len(made) == 10


def test_two_dimensional_array_names_its_columns_from_one():
    made = state(np.zeros((5, 3)))
    assert made.features == [f"ndarray_{GENERIC}_col{k}" for k in (1, 2, 3)]
    assert made.dataframe.shape == (5, 3)


@pytest.mark.parametrize(("shape", "width"), [((4, 3, 2), 6), ((2, 2, 2, 2), 8), ((0, 3, 2), 6), ((3, 0, 2), 0)])
def test_arrays_of_more_dimensions_fold_every_later_axis(shape, width):
    array = np.arange(int(np.prod(shape))).reshape(shape)
    made = state(array)
    assert len(made.features) == width
    view = made.dataframe
    assert view.shape == (shape[0], width) and list(view.columns) == made.features
    if array.size:
        assert view.iloc[0].tolist() == array[0].ravel().tolist()


def test_structured_array_uses_field_names():
    array = np.array([(1, 2.0), (3, 4.0)], dtype=[("x", "i4"), ("y", "f8")])
    made = state(array)
    assert made.features == ["x", "y"] and list(made.dataframe.columns) == ["x", "y"]


def test_zero_dimensional_array_fails_with_numpy_errors():
    made = state(np.array(5))
    with pytest.raises(TypeError):
        len(made)
    with pytest.raises(ValueError):
        made.dataframe


@pytest.mark.parametrize("role", list(DataStateType))
def test_generated_names_stay_those_of_plain_data_in_every_role(role):
    # The walk matches a column with its parents' by name: an array handed to fit or score keeps it.
    made = state(np.zeros((2, 2)))
    before = list(made.features)
    made.datastate_type = role
    assert made.features == before == [f"ndarray_{GENERIC}_col1", f"ndarray_{GENERIC}_col2"]
    assert list(made.dataframe.columns) == before


@pytest.mark.parametrize(
    ("dims", "numbers"),
    [((4, 3), [0, 1, 2]), ((4,), [1]), ((4, 1), [0]), ((None, 3), [0, 1, 2]), ((4, None), [1]), ((4, 3, 2), list(range(6))), ((4, 3, None), [1]), ((), [1])],
)
def test_tensor_feature_names(dims, numbers):
    assert tensor_feature_names(dims) == [f"tensor_{GENERIC}_col{k}" for k in numbers]


@pytest.mark.parametrize(("reported", "length"), [(5, 5), (np.int64(0), 0), (-1, 0), (-2, 0)])
def test_dataset_length_of_unknown_or_infinite_size_is_zero(reported, length):
    assert tensorflow_cardinality_length(reported) == length


class FakeSpec:
    pass


class WithTensors:
    _tensors = ("features", "labels")


def test_dataset_feature_names():
    assert dataset_feature_names(object(), {"a": 1, "b": 2}, FakeSpec) == ["a", "b"]
    assert dataset_feature_names(WithTensors(), (FakeSpec(), FakeSpec()), FakeSpec) == [f"tensorflow_dataset_{GENERIC}_col2"]
    assert dataset_feature_names(object(), (FakeSpec(), FakeSpec()), FakeSpec) == [f"tensorflow_dataset_{GENERIC}_col1"]
    assert dataset_feature_names(object(), FakeSpec(), FakeSpec) == [f"tensorflow_dataset_{GENERIC}_col1"]
    assert dataset_feature_names(object(), [1], FakeSpec) == []


def test_dataset_frame_lays_out_each_element_as_one_row():
    pairs = [(np.array([1, 2]), np.int64(0)), (np.array([3, 4]), np.int64(1))]
    assert dataset_frame(pairs).values.tolist() == [[1, 2, 0], [3, 4, 1]]
    assert list(dataset_frame(pairs).columns) == ["col_0", "col_1", "col_2"]
    dicts = [{"a": np.array([[1, 2]]), "b": 5}]
    assert dataset_frame(dicts).values.tolist() == [[1, 2, 5]]
    assert dataset_frame([np.array([[1, 2], [3, 4]])]).values.tolist() == [[1, 2, 3, 4]]
    assert dataset_frame([]).shape == (0, 0)


def test_only_lazy_kinds_report_lazy():
    assert not state(pd.DataFrame({"a": [1]})).is_lazy and not state(np.zeros(2)).is_lazy


@pytest.mark.skipif(kinds.pl is None, reason="Polars is not installed")
def test_polars_kinds():
    pl = kinds.pl
    frame = pl.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    made = state(frame)
    assert made.features == ["a", "b"] and len(made) == 3 and not made.is_lazy
    lazy = state(frame.lazy().filter(pl.col("a") > 1))
    assert lazy.is_lazy and lazy.features == ["a", "b"] and len(lazy) == 2
    assert list(lazy.dataframe.columns) == ["a", "b"]
    series = state(pl.Series("s", [1, 2]))
    assert series.features == ["s"] and list(series.dataframe.columns) == ["s"]


@pytest.mark.skipif(kinds.tf is None or kinds.tf_data is None, reason="TensorFlow is not installed")
def test_tensorflow_kinds():
    tf = kinds.tf
    tensor = state(tf.zeros((4, 3)))
    assert tensor.features == [f"tensor_{GENERIC}_col{k}" for k in range(3)] and len(tensor) == 4
    assert tensor.dataframe.shape == (4, 3)
    repeated = state(kinds.tf_data.Dataset.range(3).repeat())
    assert len(repeated) == 0 and not repeated


@pytest.mark.skipif(not kinds.pyspark_available, reason="PySpark is not installed")
def test_spark_frame_state(spark):
    frame = spark.sql("SELECT * FROM VALUES (1, 'a', 2), (3, 'b', 4) AS t(x, y, z)").toDF("x", "y", "x")
    made = state(frame)
    assert type(made).__name__ == "SparkDataFrameState"
    assert made.is_lazy
    assert made.features == ["x", "y", "x"]
    assert len(made) == 2
    first, second = made.dataframe, made.dataframe
    assert first is not second and first.shape == (2, 3)
