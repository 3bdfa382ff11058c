"""RCA test contexts: dataset and model records from scanned states, identity, text forms, `from_test`."""

import pandas as pd
import pytest
from pydantic import ValidationError
from support.scan_results import ScanResultStandIn, frame_state, model_state

from vexo_lanthor.engine.entities.rca_config import VexoDataset, VexoModel, VexoTestContext
from vexo_lanthor.engine.entities.rca_config.rca_config import get_datastate
from vexo_lanthor.engine.entities.test_config import EntityTest


def frame(*columns, rows=2):
    return pd.DataFrame({column: range(rows) for column in columns})


def test_dataset_from_state():
    state = frame_state(frame("a", "c", "b"), "df")
    dataset = VexoDataset.from_scanned_state(state)
    assert (dataset.name, dataset.object_id, dataset.base, dataset.columns) == ("df", state.object_id, False, ["a", "c", "b"])
    assert dataset.state is state and dataset.uri is None and dataset.config == {}
    filtered = VexoDataset.from_scanned_state(astate=state, is_base=True, column_filter=["b", "a", "zz"])
    assert filtered.columns == ["a", "b"] and filtered.base is True
    assert VexoDataset.from_scanned_state(state, is_base=False).base is False
    assert VexoDataset.from_scanned_state(frame_state(frame("a"))).name == ""
    assert VexoDataset.from_scanned_state(frame_state(frame("a"), "b", "a")).name == "a,b"


def test_dataset_text_form_and_hash():
    state = frame_state(frame("label"), "y_train")
    dataset = VexoDataset(name="y_train", object_id=42, state=state, base=False, columns=["label"])
    assert str(dataset) == "name='y_train' object_id=42 uri=None base=False config={} columns=['label']"
    assert hash(dataset) == 42
    dataset.base = True
    assert hash(dataset) == 43


def test_model_from_state():
    state = model_state(line_no=12)
    model = VexoModel.from_scanned_state(state)
    assert (model.name, model.trained, model.uri, model.object_id) == ("AnonymousModel", False, None, state.object_id)
    assert hash(model) == state.object_id
    assert VexoModel.from_scanned_state(model_state("clf")).name == "clf"
    assert VexoModel.from_scanned_state(model_state("m", "clf")).name == "clf"
    assert "state" not in str(model)


def test_context_requires_a_dataset():
    with pytest.raises(ValidationError):
        VexoTestContext(dataset=None)
    with pytest.raises(ValidationError):
        VexoTestContext(dataset="df")


@pytest.fixture
def base():
    return VexoDataset.from_scanned_state(frame_state(frame("a"), "df"))


def test_context_text(base):
    assert str(VexoTestContext(dataset=base)) == (
        "Base Dataset = df, Base Label Dataset = None, Comparison Dataset = None, "
        "Comparison Label Dataset = None, Model = None")
    labels = VexoDataset(name="y", object_id=1, state=base.state, base=False)
    model = VexoModel.from_scanned_state(model_state("clf"))
    text = str(VexoTestContext(dataset=base, dataset_labels=labels, comparison_dataset=base, model=model))
    assert text == ("Base Dataset = df, Base Label Dataset = name='y' object_id=1 uri=None base=False config={} "
                    "columns=[], Comparison Dataset = df, Comparison Label Dataset = None, Model = clf")


def test_context_identity(base):
    first = VexoTestContext(dataset=base, base_features=["a"])
    second = VexoTestContext(dataset=base.model_copy(), child_context=first)
    assert first == second and hash(first) == hash(second)
    other_entry = VexoTestContext(dataset=base, entrypoint="B")
    assert other_entry != first and hash(other_entry) == hash(first)
    with_parent = VexoTestContext(dataset=base, parent_contexts={VexoTestContext(dataset=base, entrypoint="X")})
    assert with_parent != first
    assert first != "context" and first != base
    assert len({first, second, other_entry}) == 2


def test_get_datastate():
    state = frame_state(frame("a"), "df")
    model = model_state("clf")
    scan = ScanResultStandIn(state, model)
    assert get_datastate(None, scan) is None
    assert get_datastate(model.object_id, scan) is None
    assert get_datastate(state.object_id, scan).state is state


def catalogue_test(parameters, requires_dataset_features=False):
    return EntityTest(name="t", category="general", parameters=parameters, number_of_datasets_required=1,
                      number_of_models_required=0, description="", feature_type=[], version="2.0.0",
                      active=True, requires_dataset_features=requires_dataset_features)


@pytest.fixture
def scan():
    states = {
        "dataset": frame_state(frame("x", "z"), "x_train"),
        "dataset_label": frame_state(frame("y"), "y_train"),
        "comparison_dataset": frame_state(frame("x", "z"), "x_test"),
        "comparison_dataset_label": frame_state(frame("y"), "y_test"),
        "model": model_state("clf"),
    }
    return states, ScanResultStandIn(*states.values())


def test_from_test_binds_every_member(scan):
    states, result = scan
    context = VexoTestContext.from_test(
        test_config=catalogue_test({key: state.object_id for key, state in states.items()}), scan_results=result)
    assert context.dataset.state is states["dataset"] and context.dataset_labels.state is states["dataset_label"]
    assert context.comparison_dataset.state is states["comparison_dataset"]
    assert context.comparison_dataset_labels.state is states["comparison_dataset_label"]
    assert context.model.state is states["model"]
    assert context.base_features == [] and context.dataset.columns == ["x", "z"]


@pytest.mark.parametrize(("parameters", "columns"), [({"features": ["x"]}, ["x"]), ({}, ["x", "z"])])
def test_from_test_with_dataset_features(scan, parameters, columns):
    states, result = scan
    bound = {key: states[key].object_id for key in ("dataset", "dataset_label", "comparison_dataset")}
    context = VexoTestContext.from_test(
        test_config=catalogue_test({**bound, **parameters}, requires_dataset_features=True), scan_results=result)
    assert context.base_features == columns
    assert context.dataset.columns == columns and context.comparison_dataset.columns == columns
    assert context.dataset_labels.columns == ["y"]


def test_from_test_without_model_or_dataset(scan):
    states, result = scan
    context = VexoTestContext.from_test(
        test_config=catalogue_test({"dataset": states["dataset"].object_id, "model": 12345}), scan_results=result)
    assert context.model is None and context.comparison_dataset is None
    for parameters in ({}, {"dataset": None}, {"dataset": 12345}):
        with pytest.raises(ValidationError):
            VexoTestContext.from_test(test_config=catalogue_test(parameters), scan_results=result)


def test_model_contexts():
    training, labels = frame_state(frame("x"), "x"), frame_state(frame("y"), "y")
    validations = [frame_state(frame("x"), f"v{i}") for i in range(2)]
    validation_labels = [frame_state(frame("y"), f"l{i}") for i in range(2)]
    state = model_state("clf", training_dataset=training, training_labels=labels,
                        validation_dataset=validations, validation_labels=validation_labels[:1])
    [only] = VexoModel.get_test_contexts(state)
    assert only.comparison_dataset.state is validations[0] and only.model.name == "clf"
    state.validation_labels = validation_labels
    contexts = VexoModel.get_test_contexts(state)
    assert [c.comparison_dataset_labels.state for c in contexts] == validation_labels
    assert contexts[0].model is contexts[1].model and contexts[0].dataset is not contexts[1].dataset
    state.validation_dataset, state.validation_labels = [], []
    [alone] = VexoModel.get_test_contexts(state)
    assert alone.comparison_dataset is None and alone.dataset_labels.state is labels
    state.training_labels = frame_state(frame("y", rows=0))
    assert VexoModel.get_test_contexts(state) == []
