"""Model call handlers: link a classifier's model state to the data it is fitted on, predicts on and is evaluated on.

The tracers call them at the start of a `fit`, `predict`, `score` or `evaluate`
method whose "self" is a classifier and that the user's code called (not
another model's method, as a pipeline calls its steps), with that method's
frame, the scan result and the line of the user's call.  They raise what they
meet; the tracers absorb it so the user's script goes on.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from types import FrameType
from typing import Any

from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    ORIGIN_FIRST_SEEN_AT_USE,
    ORIGIN_READ_UNRECORDED,
    AbstractDataState,
    DataStateType,
    FunctionMapping,
    ModelState,
)
from vexo_lanthor.engine.implementations.scanner.helpers.bindings import expression_parents
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult

# The locals of a model method that hold data: features and labels.
DATA_ARGUMENTS = ("X", "x", "y")
# The handlers that add validation data.
VALIDATION_METHODS = ("predict", "score", "evaluate")

# A features value of two iterable elements, with no labels given, is read as
# (features, labels) pairs, as a batched dataset of a deep-learning library is.
BINARY_PARAM_LENGTH = 2


@dataclass(frozen=True)
class CallOrigin:
    """The user statement a model call comes from: the line and statement a state made for it takes.

    A pipeline fits and predicts with its inner estimators on data it made itself: those states belong
    to the user's statement that led there, not to a line of the library.
    """

    line_no: int
    node: Any = None


def _origin(frame: FrameType, origin: CallOrigin | None) -> CallOrigin:
    return origin if origin is not None else CallOrigin(line_no=frame.f_lineno)


def features_of_pair(features: Any, _: Any) -> Any:
    return features


def labels_of_pair(_: Any, labels: Any) -> Any:
    return labels


def present(state: AbstractDataState | None) -> bool:
    # A data state is false when it has no rows: an empty labels table is kept but not marked.
    return state is not None and bool(state)


def _fit_features(frame_locals: Any) -> Any:
    """``x`` when present and not None, else ``X``."""
    features = frame_locals.get("x")
    if features is None:
        features = frame_locals.get("X")
    return features


def _predict_features(frame_locals: Any) -> Any:
    """``X`` whenever the name exists, whatever it holds, else ``x``."""
    if "X" in frame_locals:
        return frame_locals["X"]
    return frame_locals.get("x")


def pair_states(
    source: Any, scan_results: CodeScannerResult, line_number: int, node: Any = None
) -> tuple[AbstractDataState, AbstractDataState]:
    features_state = scan_results.get_or_add_state_from_dataframe(source.map(features_of_pair), line_number, node)
    labels_state = scan_results.get_or_add_state_from_dataframe(source.map(labels_of_pair), line_number, node)
    return features_state, labels_state


def arguments_are_held(frame_locals: Any, scan_results: CodeScannerResult) -> bool:
    """Whether every data argument of a model call is a value the scan has recorded.

    A library that calls the user's model with the user's own data (a scorer handed ``X_test``) passes
    it on unchanged; copies it makes inside its own frames (columns shuffled by a permutation
    importance, folds) were never the user's and are not the model's validation data.
    """
    known = scan_results.known_object_ids()
    return all(frame_locals.get(name) is None or id(frame_locals[name]) in known for name in DATA_ARGUMENTS)


def _model_state(frame_locals: Any, scan_results: CodeScannerResult) -> ModelState | None:
    state = scan_results.get_model_state_by_object_id(id(frame_locals.get("self")))
    return state if isinstance(state, ModelState) else None


def handle_model_fit(frame: FrameType, scan_results: CodeScannerResult, origin: CallOrigin | None = None) -> None:
    """Set the model state's training data from a starting ``fit`` call; each call replaces the last.

    States made here take `origin` (by default the method's own line, without a statement).
    """
    frame_locals = frame.f_locals
    model_state = _model_state(frame_locals, scan_results)
    if model_state is None:
        return
    labels = frame_locals["y"]
    origin = _origin(frame, origin)
    line_number, node = origin.line_no, origin.node
    features = _fit_features(frame_locals)
    labels_state: AbstractDataState | None
    if labels is None:
        if (
            features is not None
            and len(features) == BINARY_PARAM_LENGTH
            and isinstance(features[0], Iterable)
            and isinstance(features[1], Iterable)
        ):
            features_state, labels_state = pair_states(features, scan_results, line_number, node)
        else:
            labels_state = None
            features_state = scan_results.get_or_add_state_from_dataframe(features, line_number, node)
    else:
        features_state = scan_results.get_or_add_state_from_dataframe(features, line_number, node)
        labels_state = scan_results.get_or_add_state_from_dataframe(labels, line_number, node)
    features_state.datastate_type = DataStateType.DATASET
    if present(labels_state):
        labels_state.datastate_type = DataStateType.LABELS
    model_state.training_dataset = features_state
    model_state.training_labels = labels_state


def add_validation_pair(
    model_state: ModelState, features_state: AbstractDataState, labels_state: AbstractDataState | None
) -> None:
    """Keep ``features_state`` with its labels in the model's validation data, the two lists side by side.

    Features the model only predicted on have no labels (None). Features already held take labels
    they had none for; the same pair is not held twice.
    """
    for index, known in enumerate(model_state.validation_dataset):
        if features_state != known:
            continue
        held = model_state.validation_labels[index]
        if labels_state is None or held == labels_state:
            return
        if held is None:
            model_state.validation_labels[index] = labels_state
            return
    model_state.validation_dataset.append(features_state)
    model_state.validation_labels.append(labels_state)


def add_predicted_features(
    scan_results: CodeScannerResult, model_state: ModelState, features_state: AbstractDataState
) -> None:
    """A ``predict`` input joins the model's validation data once, with the labels found for it, if any."""
    if any(features_state == known for known in model_state.validation_dataset):
        return
    labels_state = scan_results.get_validation_dfstate(model_state, features_state)
    if present(labels_state):
        labels_state.datastate_type = DataStateType.LABELS
    else:
        labels_state = None
    add_validation_pair(model_state, features_state, labels_state)


def handle_model_predict(
    frame: FrameType, scan_results: CodeScannerResult, origin: CallOrigin | None = None
) -> None:
    """Add the prediction input, and the labels that go with it, to the model state's validation data.

    A call to ``predict`` hands over no labels: those of the input come from
    the model's training (its training features) or from the statement that
    made the input (a split), never from a table that merely has as many rows.
    """
    frame_locals = frame.f_locals
    origin = _origin(frame, origin)
    features_state = scan_results.get_or_add_state_from_dataframe(
        _predict_features(frame_locals), origin.line_no, origin.node
    )
    model_state = _model_state(frame_locals, scan_results)
    # Marked even when no model state is known: the input is still data a model predicts on.
    features_state.datastate_type = DataStateType.DATASET
    if model_state is None:
        return
    add_predicted_features(scan_results, model_state, features_state)


def handle_model_score(
    frame: FrameType, scan_results: CodeScannerResult, origin: CallOrigin | None = None
) -> None:
    """``score(X, y)`` evaluates the model: its features and labels join the validation data as a pair.

    The same pair scored again is not added twice; a score without labels adds its features only.
    """
    frame_locals = frame.f_locals
    model_state = _model_state(frame_locals, scan_results)
    if model_state is None:
        return
    origin = _origin(frame, origin)
    features_state = scan_results.get_or_add_state_from_dataframe(
        _predict_features(frame_locals), origin.line_no, origin.node
    )
    features_state.datastate_type = DataStateType.DATASET
    labels = frame_locals.get("y")
    if labels is None:
        add_validation_pair(model_state, features_state, None)
        return
    labels_state = scan_results.get_or_add_state_from_dataframe(labels, origin.line_no, origin.node)
    labels_state.datastate_type = DataStateType.LABELS
    add_validation_pair(model_state, features_state, labels_state)


def handle_model_evaluate(
    frame: FrameType, scan_results: CodeScannerResult, origin: CallOrigin | None = None
) -> None:
    """Append the evaluation features and labels to the model state's validation data, on every call."""
    frame_locals = frame.f_locals
    model_state = _model_state(frame_locals, scan_results)
    if model_state is None:
        return
    labels = frame_locals["y"]
    origin = _origin(frame, origin)
    line_number, node = origin.line_no, origin.node
    if labels is None:
        features_state, labels_state = pair_states(frame_locals.get("x"), scan_results, line_number, node)
    else:
        features_state = scan_results.get_or_add_state_from_dataframe(
            _predict_features(frame_locals), line_number, node
        )
        labels_state = scan_results.get_or_add_state_from_dataframe(labels, line_number, node)
    features_state.datastate_type = DataStateType.DATASET
    labels_state.datastate_type = DataStateType.LABELS
    model_state.validation_dataset.append(features_state)
    model_state.validation_labels.append(labels_state)


def link_made_arguments(model_state: ModelState, arguments: dict[str, Any], frame_locals: Any,
                        caller: FrameType, parser: Any, find_state: Any, is_data: Any) -> None:
    """A state the model's call first recorded for an argument its own expression made
    (``clf.score(scaler.transform(X)[:, [2, 0, 1]], y)``: a copy no event shows made) is the child of the
    states of what that expression read (`expression_parents`), as a statement's bound value is of what
    the statement read; where the expression read values of a recorded kind no state holds, the state
    says its origin cannot be read. ``arguments``: the call's argument expressions by parameter name."""
    linked = [model_state.training_dataset, model_state.training_labels, *model_state.validation_dataset,
              *model_state.validation_labels]
    for name, expression in arguments.items():
        value = frame_locals.get(name)
        if value is None:
            continue
        for state in linked:
            if (state is None or state.value is not value or state.parent
                    or state.origin_unseen != ORIGIN_FIRST_SEEN_AT_USE or state.line_no != caller.f_lineno):
                continue
            found = expression_parents(caller, expression, value, find_state, is_data)
            if found is None:
                continue
            parents, unread = found
            if parents:
                mapping = FunctionMapping(function_name=parser.source_of(expression))
                for parent in parents:
                    state.parent.add(parent)
                    parent.children.add(state)
                    mapping.function_arguments.add(parent.state_id)
                state.parent_func_mapping = mapping
                state.origin_unseen = None
            elif unread:
                state.origin_unseen = ORIGIN_READ_UNRECORDED
