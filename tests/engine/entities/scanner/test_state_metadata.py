import json
import math

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.engine.entities.scanner.base_state_objects as base
from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    AbstractDataState,
    FunctionMapping,
    ModelState,
)


class FrameState(AbstractDataState[pd.DataFrame]):
    """A minimal data-state kind over a pandas frame that counts reads of its frame view."""

    @property
    def features(self):
        return list(self.value.columns)

    @property
    def dataframe(self):
        type(self).frame_reads += 1
        return self.value

    def __len__(self):
        return self.value.shape[0]


FrameState.frame_reads = 0


def frame_state(frame, **fields):
    return FrameState(line_no=1, value=frame, **fields)


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x

    def __str__(self):
        return "Classifier()"


def test_data_state_summary():
    frame = pd.DataFrame(
        {
            "code": [1, 2, 3, 4] * 50,
            "uid": range(200),
            "amount": np.linspace(0.0, 1.0, 200),
            "label": ["x", "y"] * 100,
        }
    )
    mapping = FunctionMapping(function_name="load")
    s = frame_state(frame, names={"b", "a"}, parent_func_mapping=mapping)
    summary = s.metadata_json()
    assert list(summary) == ["id", "object_id", "variable_names", "table", "columns", "parent_function"]
    assert summary["id"] == str(s.state_id) and summary["object_id"] == str(id(frame))
    assert summary["variable_names"] == ["a", "b"]
    assert summary["table"] == {"number_of_rows": 200, "number_of_columns": 4}
    assert summary["parent_function"] == mapping.metadata_json()
    columns = summary["columns"]
    assert list(columns) == ["code", "uid", "amount", "label"]
    assert columns["code"] == {
        "dtype": "int64", "number_of_nulls": 0, "number_of_unique": 4, "is_id_feature": False,
        "category_counts": {"1": 50, "2": 50, "3": 50, "4": 50},
    }
    assert columns["uid"] == {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": 200, "is_id_feature": True}
    assert columns["amount"]["min"] == 0.0 and columns["amount"]["max"] == 1.0
    assert columns["amount"]["mean"] == pytest.approx(0.5) and "category_counts" not in columns["amount"]
    assert list(columns["label"]["category_counts"]) == ["x", "y"]
    json.dumps(summary)


def test_summary_statistics_of_sparse_float_columns():
    frame = pd.DataFrame({"empty": [np.nan] * 30, "single": [np.nan] * 29 + [2.5], "spread": np.arange(30.0)})
    columns = frame_state(frame).metadata_json()["columns"]
    assert [columns["empty"][k] for k in ("min", "max", "mean", "std")] == [None] * 4
    assert [columns["single"][k] for k in ("min", "max", "mean")] == [2.5] * 3
    assert math.isnan(columns["single"]["std"])
    assert columns["spread"]["std"] == pytest.approx(frame["spread"].std())


def test_same_text_categories_share_one_key():
    frame = pd.DataFrame({"mixed": [1, "1", "1", 2] * 30})
    counts = frame_state(frame).metadata_json()["columns"]["mixed"]["category_counts"]
    assert counts == {"1": 30, "2": 30}


def test_summary_of_frame_without_rows():
    frame = pd.DataFrame({"n": pd.Series([], dtype="float64"), "t": pd.Series([], dtype=object)})
    summary = frame_state(frame).metadata_json()
    assert summary["table"]["number_of_rows"] == 0 and summary["parent_function"] is None
    assert summary["columns"]["n"] == {
        "dtype": "float64", "number_of_nulls": 0, "number_of_unique": 0, "is_id_feature": False,
        "min": None, "max": None, "mean": None, "std": None,
    }
    assert summary["columns"]["t"] == {"dtype": "object", "number_of_nulls": 0, "number_of_unique": 0,
                                       "is_id_feature": False}


def test_feature_kinds_are_worked_out_once_per_summary(monkeypatch):
    calls = {"numerical": 0, "categorical": 0, "id": 0}

    def counting(name, function):
        def spy(*args):
            calls[name] += 1
            return function(*args)

        return spy

    monkeypatch.setattr(base, "_numerical_features", counting("numerical", base._numerical_features))
    monkeypatch.setattr(base, "_categorical_features", counting("categorical", base._categorical_features))
    monkeypatch.setattr(base, "_id_features", counting("id", base._id_features))
    frame = pd.DataFrame({f"c{i}": [i % 3] * 60 for i in range(12)})
    s = frame_state(frame)
    reads_before = FrameState.frame_reads
    s.metadata_json()
    assert calls == {"numerical": 1, "categorical": 1, "id": 1}
    assert FrameState.frame_reads - reads_before == 1
    s.metadata_json()
    # The identifier kind is kept on the state; the other two follow the current value.
    assert calls == {"numerical": 2, "categorical": 2, "id": 1}


def test_model_state_summary():
    classifier = Classifier()
    model = ModelState(line_no=3, value=classifier, names={"clf"})
    summary = model.metadata_json()
    assert summary == {
        "id": str(model.state_id), "object_id": str(id(classifier)), "model": "Classifier()",
        "variable_names": ["clf"], "training_dataset": {"features": None, "labels": None}, "validation_datasets": [],
    }
    x, y = frame_state(pd.DataFrame({"a": [1]})), frame_state(pd.DataFrame({"y": [0]}))
    empty = frame_state(pd.DataFrame({"a": []}))
    model.training_dataset, model.training_labels = empty, y
    model.validation_dataset.extend([x, empty])
    model.validation_labels.append(y)
    summary = model.metadata_json()
    assert summary["training_dataset"] == {"features": None, "labels": str(y.state_id)}
    assert summary["validation_datasets"] == [{"features": str(x.state_id), "labels": str(y.state_id)}]


def test_model_dataset_lists_are_fresh_per_state():
    a, b = ModelState(line_no=1, value=Classifier()), ModelState(line_no=1, value=Classifier())
    assert a.validation_dataset is not b.validation_dataset and a.validation_labels is not b.validation_labels


def test_durations_and_complex_numbers_do_not_break_the_summary():
    frame = pd.DataFrame(
        {"wait": pd.to_timedelta(np.arange(200) % 50, unit="s"), "wave": (np.arange(200) % 50) * (1 + 1j)}
    )
    columns = frame_state(frame).metadata_json()["columns"]
    assert columns["wait"]["min"] == 0.0 and columns["wait"]["max"] == 49.0 and columns["wait"]["mean"] == 24.5
    assert [columns["wave"][k] for k in ("min", "max", "mean", "std")] == [None] * 4


def test_list_cells_do_not_break_the_summary():
    frame = pd.DataFrame({"tags": [["a"], ["b"], ["a"], None], "n": [1, 2, 3, 4]})
    columns = frame_state(frame).metadata_json()["columns"]
    assert columns["tags"] == {"dtype": "object", "number_of_nulls": 1, "number_of_unique": 2, "is_id_feature": False}
    assert columns["n"]["is_id_feature"] is True
