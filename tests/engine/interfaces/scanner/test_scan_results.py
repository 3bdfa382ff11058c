"""The scan result interface: provided members, and the scan error record of an escaped exception."""

import sys

import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner import DataframeState, ModelState
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult, exception_to_json


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def state(names, rows=2):
    return DataframeState(value=pd.DataFrame({"a": range(rows)}), names={names}, line_no=1)


def link(child, *parents):
    for parent in parents:
        child.parent.add(parent)
        parent.children.add(child)


class Minimal(AbstractCodeScannerResult):
    """Only the pure members, so the provided ones are tested as the interface gives them."""

    def __init__(self, models=()):
        self._models = list(models)

    values = property(lambda self: [])
    scan_errors = property(lambda self: None)

    def get_models(self):
        return list(self._models)

    def get_model_state(self, name, line_number=None): ...
    def get_dataframe_state(self, name, line_number=None): ...
    def get_state_by_id_and_func_stack(self, object_id, func_stack): ...
    def get_best_state_by_id_and_func_stack(self, object_id, func_stack): ...
    def get_parent_or_existing_state(self, value, func_stack): ...
    def get_states_by_object_id(self, object_id): ...
    def list_states(self): return ["df"]
    def list_dataframes(self): ...
    def list_models(self): ...
    def get_dataframe_state_by_object_id(self, object_id): ...
    def get_model_state_by_object_id(self, object_id): ...
    def get_dataframes(self): ...
    def create_full_lineage_graph(self, graph_format="dot"): ...


def test_provided_members():
    result, other = Minimal(), Minimal()
    assert result.imports == "" and result.candidate_test_states == [] and result.debug_candidate_test_states == []
    assert result.candidate_test_states is not result.candidate_test_states
    result.imports = "import pandas as pd"
    assert result.imports == "import pandas as pd" and other.imports == ""
    assert result.has_state_name("df") and not result.has_state_name("d")
    assert result.training_validation_common_ancestors == set()


def test_an_incomplete_result_cannot_be_made():
    with pytest.raises(TypeError):
        type("Incomplete", (AbstractCodeScannerResult,), {})()


def test_common_ancestors_of_training_and_validation_data():
    loaded = state("loaded")
    train, valid = state("train"), state("valid")
    link(train, loaded)
    link(valid, loaded)
    labels, empty_training = state("labels"), state("empty", rows=0)
    same = ModelState(value=Classifier(), line_no=1, training_labels=labels, validation_labels=[labels])
    derived = ModelState(value=Classifier(), line_no=1, training_dataset=train, validation_dataset=[valid])
    no_rows = ModelState(value=Classifier(), line_no=1, training_dataset=empty_training, validation_dataset=[valid])
    assert Minimal([derived, same, no_rows]).training_validation_common_ancestors == {loaded, labels}


def test_error_record_of_an_exception_never_raised():
    record = exception_to_json(ValueError("bad"), None)
    assert record == {"type": "ValueError", "message": "bad", "filename": None, "line_number": None, "traceback": None}


def raise_inside(source):
    namespace = {}
    exec(compile(source, "user.py", "exec"), namespace)
    try:
        namespace["entry"]()
    except Exception as exc:  # noqa: BLE001 - the record of any exception is the subject
        return exc
    raise AssertionError("no exception")


SOURCE = """\
import json
def entry():
    helper()
def helper():
    json.loads("{")
"""


def test_without_a_test_the_raising_frame_is_reported():
    record = exception_to_json(raise_inside(SOURCE), None)
    assert record["type"] == "JSONDecodeError" and record["filename"].endswith("decoder.py")
    assert record["traceback"].rstrip().endswith(record["type"] + ": " + record["message"])
    assert "\n\n" in record["traceback"]


def test_with_a_user_code_test_the_user_line_that_called_the_library_is_reported():
    record = exception_to_json(raise_inside(SOURCE), lambda frame: frame.f_code.co_filename == "user.py")
    assert (record["filename"], record["line_number"]) == ("user.py", 5)


def test_the_first_entry_is_reported_when_its_successor_fails_the_test():
    record = exception_to_json(raise_inside(SOURCE), lambda frame: False)
    assert record["filename"] == __file__ and record["line_number"] is not None


def test_an_exception_without_arguments_has_an_empty_message():
    try:
        raise KeyError()
    except KeyError as exc:
        assert exception_to_json(exc, None)["message"] == ""


def test_the_store_implements_the_interface():
    assert isinstance(CodeScannerResult(), AbstractCodeScannerResult)
    assert sys.modules[CodeScannerResult.__module__].__doc__
