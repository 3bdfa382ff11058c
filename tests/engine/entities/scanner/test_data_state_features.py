import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState, UnstructuredState

from support.states import FrameState


def frame_state(frame, **fields):
    return FrameState(line_no=1, value=frame, **fields)


def test_abstract_kinds_cannot_be_built():
    with pytest.raises(TypeError):
        AbstractDataState(line_no=1, value=pd.DataFrame())

    class Incomplete(AbstractDataState[pd.DataFrame]):
        @property
        def features(self):
            return []

    with pytest.raises(TypeError):
        Incomplete(line_no=1, value=pd.DataFrame())


def test_datastate_type_is_an_ordinary_field():
    s = frame_state(pd.DataFrame())
    assert s.datastate_type == "generic"
    assert frame_state(pd.DataFrame(), datastate_type="labels").datastate_type == "labels"
    assert "datastate_type" in s.model_dump()


def test_length_is_the_truth_value():
    assert not frame_state(pd.DataFrame({"a": []}))
    assert frame_state(pd.DataFrame({"a": [1]}))


def test_frame_without_rows():
    s = frame_state(pd.DataFrame({"n": pd.Series([], dtype="int64"), "t": pd.Series([], dtype=object)}))
    assert s.id_features == [] and s.categorical_features == [] and s.numerical_features == ["n"]


@pytest.mark.parametrize(
    "column, categorical",
    [
        (["a", "b", "c", "d"] * 25, True),
        (["a", "b", "c", "d", "e"] * 20, False),
        ([1, 2, 3] * 40, True),
        (["2021-01-01", "2021-02-01", "2021-03-01"] * 40, False),
        # Dates with nulls in a fifth of the rows no longer look like dates.
        (["2021-01-01", "2021-02-01", "2021-03-01", "2021-04-01", None] * 40, True),
        ([None] * 50, False),
        ([[1], [2]] * 50, False),
    ],
)
def test_categorical_features(column, categorical):
    s = frame_state(pd.DataFrame({"c": column}))
    assert s.categorical_features == (["c"] if categorical else [])


def test_numerical_features_by_dtype():
    frame = pd.DataFrame({"i": [1, 2], "f": [0.5, 1.5], "t": ["a", "b"], "b": [True, False]})
    assert frame_state(frame).numerical_features == ["i", "f"]


@pytest.mark.parametrize(
    "column, label, identifier",
    [
        (list(range(90)) + [0] * 10, "v", False),
        (list(range(91)) + [0] * 9, "v", True),
        ([float(i) for i in range(100)], "row_id", False),
        ([1, 2] * 50, "Customer_ID", True),
        ([f"k{i}" for i in range(95)] + [None] * 5, "key", True),
        ([None] * 100, "v", False),
        ([None] * 100, "user_id", True),
        ([np.nan] * 100, "user_id", False),
        # Cells that cannot be hashed cannot be counted: only the label can make an identifier.
        ([[i] for i in range(100)], "tags", False),
        ([{"k": i} for i in range(100)], "event_id", True),
    ],
)
def test_id_features(column, label, identifier):
    s = frame_state(pd.DataFrame({label: column}))
    assert s.id_features == ([label] if identifier else [])


def test_id_features_of_large_frames_are_sampled_reproducibly():
    frame = pd.DataFrame({"x": np.arange(10_000) % 97, "u": np.arange(10_000)})
    assert frame_state(frame).id_features == frame_state(frame.copy()).id_features


def test_id_features_are_kept_from_the_first_read():
    frame = pd.DataFrame({"a": range(100)})
    s = frame_state(frame)
    first = s.id_features
    frame["b_id"] = 1
    assert s.id_features == first == ["a"]


def test_id_features_in_lineage_walks_data_states_only():
    grandparent = frame_state(pd.DataFrame({"user_id": [1, 1], "x": [1, 1]}))
    parent = frame_state(pd.DataFrame({"x": [1, 1]}))
    child = frame_state(pd.DataFrame({"x": [2, 2]}))

    class Model:
        def fit(self, x, y):
            return self

        def predict(self, x):
            return x

    model = ModelState(line_no=1, value=Model())
    model.parent.add(frame_state(pd.DataFrame({"hidden_id": [1, 1]})))
    child.parent.update({parent, model})
    parent.parent.add(grandparent)
    grandparent.parent.add(child)  # a cycle ends the walk too
    assert child.id_features_in_lineage == {"user_id"}
    assert frame_state(pd.DataFrame({"a_id": [1]})).id_features_in_lineage == {"a_id"}


def test_feature_mapping_and_membership():
    parent = frame_state(pd.DataFrame({"b": [1], "c": [2]}))
    other = UnstructuredState(line_no=1, value=object())
    s = frame_state(pd.DataFrame({"a": [1], "b": [2]}))
    s.parent.update({parent, other})
    mapping = s.feature_mapping
    assert list(mapping) == ["a", "b", "c"]
    assert mapping["a"] == set() and mapping["b"] == {parent} and mapping["c"] == {parent}
    assert mapping["missing"] == set()
    assert s.number_of_features() == 2
    assert s.feature_present("a") and s.feature_present_in_datastate("a")
    assert not s.feature_present("c") and not s.feature_present_in_datastate("c")
