"""`AbstractCodeScannerResult`, the interface of what one scan captured, and the scan error record.

Scanners return it; the daemon, the runners, the agents and the capture engine
are written against it.  `exception_to_json` turns an exception that escaped
the user's script into its `ScanExceptionDict`.  `plain_best_state` and
`plain_state_inside` are the two stack rules as written, walking every state of
one object: the store's index gives their answers.
"""

from __future__ import annotations

import traceback as traceback_module
from abc import ABC, abstractmethod
from collections.abc import Callable, Container, Iterable, Sequence
from types import FrameType
from typing import Any, TypedDict

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState, State


class ScanExceptionDict(TypedDict):
    """A failure of the scanned script, ready for JSON."""

    type: str
    message: str
    filename: str | None
    line_number: int | None
    traceback: str | None


def exception_to_json(
    exc: BaseException, is_user_code_frame: Callable[[FrameType], Any] | None
) -> ScanExceptionDict:
    """The scan error record of ``exc``, located at the last frame of the user-code run after the first entry."""
    entry = exc.__traceback__
    if entry is None:
        return {
            "type": type(exc).__name__,
            "message": str(exc),
            "filename": None,
            "line_number": None,
            "traceback": None,
        }
    # The first entry is never tested: it is the frame that caught the exception.
    while entry.tb_next is not None and (is_user_code_frame is None or is_user_code_frame(entry.tb_next.tb_frame)):
        entry = entry.tb_next
    return {
        "type": type(exc).__name__,
        "message": str(exc),
        "filename": entry.tb_frame.f_code.co_filename,
        "line_number": entry.tb_lineno,
        "traceback": "\n".join(traceback_module.format_exception(type(exc), exc, exc.__traceback__)),
    }


def plain_best_state(exact: State | None, states: Iterable[State], func_stack: Sequence[str],
                     kind: type | None) -> State | None:
    """The best-state rule over ``states`` (one object's, in store order), ``exact`` the state under the key."""
    if exact is not None and (kind is None or isinstance(exact, kind)):
        return exact
    query = ",".join(str(element) for element in func_stack)
    enclosing: State | None = None
    shallowest: State | None = None
    for state in states:
        if kind is not None and not isinstance(state, kind):
            continue
        depth = len(state.func_stack)
        # Characters, not elements: a stored "f,1" encloses a queried "f,12".
        if query.startswith(",".join(str(element) for element in state.func_stack)):
            if enclosing is None or depth > len(enclosing.func_stack):
                enclosing = state
        if shallowest is None or depth < len(shallowest.func_stack):
            shallowest = state
    return enclosing if enclosing is not None else shallowest


def plain_state_inside(states: Iterable[State], func_stack: Sequence[str]) -> State | None:
    """The shallowest of ``states`` (in store order, first among equals) whose stack, joined with "-",
    begins with ``func_stack`` so joined: a text test, not an element test."""
    inside: State | None = None
    joined = "-".join(func_stack)
    for state in states:
        if "-".join(state.func_stack).startswith(joined):
            if inside is None or len(state.func_stack) < len(inside.func_stack):
                inside = state
    return inside


class AbstractCodeScannerResult(ABC):
    """What one scan captured: its states, the script's imports and its scan error."""

    # Text of the script's import statements, one per line; empty until a scanner stores them.
    _imports: str = ""
    # The path of the file the scanned text was read from (its ``__file__``), as its states' `file` names it;
    # None for a text scanned without a file name. A state of another file was made in a module it imports.
    script_file: str | None = None

    @property
    @abstractmethod
    def values(self) -> list[State]:
        """Every recorded state, in store order."""

    @property
    def imports(self) -> str:
        return self._imports

    @property
    @abstractmethod
    def scan_errors(self) -> ScanExceptionDict | None:
        """The scan error of this scan, None when the scanned code did not fail."""

    @imports.setter
    def imports(self, value: str) -> None:
        self._imports = value

    @abstractmethod
    def get_model_state(self, name: str, line_number: int | None = None) -> ModelState | None:
        """The model state bearing ``name`` (at ``line_number`` when given and not 0)."""

    @abstractmethod
    def get_dataframe_state(self, name: str, line_number: int | None = None) -> AbstractDataState | None:
        """The data state bearing ``name`` (at ``line_number`` when given and not 0)."""

    @abstractmethod
    def get_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> State | None:
        """The state stored under exactly this key, or None."""

    @abstractmethod
    def get_best_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> State | None:
        """The state of this object as seen from ``func_stack``, or None."""

    @abstractmethod
    def get_parent_or_existing_state(self, value: Any, func_stack: tuple[str, ...]) -> State | None:
        """The state of ``value`` under ``func_stack``, else under its deepest enclosing stack, else None."""

    @abstractmethod
    def get_states_by_object_id(self, object_id: int) -> list[State]:
        """Every state of this object, in store order."""

    @abstractmethod
    def list_states(self) -> list[str]:
        """The distinct variable names of the recorded states."""

    @abstractmethod
    def list_dataframes(self) -> list[str]:
        """The distinct variable names of the data states."""

    @abstractmethod
    def list_models(self) -> list[str]:
        """The distinct variable names of the model states."""

    @abstractmethod
    def get_dataframe_state_by_object_id(self, object_id: int) -> AbstractDataState | None:
        """The first data state of this object, or None."""

    @abstractmethod
    def get_model_state_by_object_id(self, object_id: int) -> ModelState | None:
        """The first model state of this object, or None."""

    @abstractmethod
    def get_models(self) -> list[ModelState]:
        """Every model state, in store order."""

    @abstractmethod
    def get_dataframes(self) -> list[AbstractDataState]:
        """Every data state, in store order."""

    @abstractmethod
    def create_full_lineage_graph(self, graph_format: str = "dot") -> str:
        """The lineage graph of the recorded states, as DOT or JSON text."""

    def get_state_inside(self, object_id: int, func_stack: tuple[str, ...]) -> State | None:
        """The object's shallowest state recorded at ``func_stack`` or inside it (stacks read as text
        joined with "-"), the first stored among equals; None when there is none."""
        return plain_state_inside(self.get_states_by_object_id(object_id), func_stack)

    def has_state_name(self, name: str) -> bool:
        """Whether some recorded state bears ``name``."""
        return name in self.list_states()

    def named_throughout(self, object_id: int, name: str) -> bool:
        """Whether naming any state of the object ``name`` changes nothing: each already bears it and has a
        state name, and the store knows the name. False when that is not known cheaply."""
        return False

    def known_object_ids(self) -> Container[int]:
        """The identities of the objects that have at least one recorded state."""
        return {state.object_id for state in self.values}

    def add_state_name(self, state: State, name: str) -> None:
        """Give ``state`` the variable name ``name``; stores that index names record it too."""
        state.names.add(name)

    @property
    def candidate_test_states(self) -> list[State]:
        """Retrieve a list of candidate test states to be tested."""
        return []

    @property
    def debug_candidate_test_states(self) -> list[State]:
        """Retrieve a list of candidate test states to be tested in debug mode."""
        return []

    @property
    def training_validation_common_ancestors(self) -> set[AbstractDataState]:
        """Return common ancestors of the training and validation datasets."""
        ancestors: set[AbstractDataState] = set()
        for model in self.get_models():
            # Truth tests on purpose: a training set of zero rows contributes nothing.
            if model.validation_dataset and model.training_dataset:
                for validation in model.validation_dataset:
                    ancestors |= model.training_dataset.get_lowest_common_ancestor_states(comparison_state=validation)
            if model.validation_labels and model.training_labels:
                for validation in model.validation_labels:
                    if validation is None:
                        continue
                    ancestors |= model.training_labels.get_lowest_common_ancestor_states(comparison_state=validation)
        return ancestors
