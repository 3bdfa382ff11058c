"""The model call handlers on live frames of `fit`, `predict` and `evaluate` methods."""

import sys

import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner import DataStateType, ModelState
from vexo_lanthor.engine.implementations.scanner.model_handlers import (
    CallOrigin,
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
    handle_model_score,
)
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult


class Recorder:
    """A classifier whose methods hand back their own frame, as the tracers see it at the call's start."""

    def fit(self, X, y=None, x=None):
        return sys._getframe()

    def predict(self, X=None, x=None):
        return sys._getframe()

    def evaluate(self, x=None, y=None):
        return sys._getframe()

    def score(self, X, y=None, sample_weight=None):
        return sys._getframe()


class Pairs(list):
    """A (features, labels) source: two iterable members and a `map` over them."""

    def map(self, function):
        return function(*self)


def frame(n_rows=4, columns=("a", "b")):
    return pd.DataFrame({column: range(n_rows) for column in columns})


@pytest.fixture
def store():
    return CodeScannerResult()


@pytest.fixture
def model(store):
    recorder = Recorder()
    state = ModelState(value=recorder, line_no=1, names={"model"}, func_stack=("main",))
    store.add_result(state)
    return recorder, state


def test_fit_sets_the_training_data_and_a_second_fit_replaces_it(store, model):
    recorder, state = model
    first_x, first_y = frame(), frame(columns=("t",))
    handle_model_fit(frame=recorder.fit(first_x, first_y), scan_results=store)
    second_x, second_y = frame(6), frame(6, ("t",))
    handle_model_fit(frame=recorder.fit(second_x, second_y), scan_results=store)
    assert state.training_dataset.value is second_x
    assert state.training_labels.value is second_y
    assert state.training_dataset.datastate_type is DataStateType.DATASET
    assert state.training_labels.datastate_type is DataStateType.LABELS


def test_fit_takes_x_before_capital_x_unless_x_is_none(store, model):
    recorder, state = model
    lower, upper = frame(), frame(5)
    handle_model_fit(frame=recorder.fit(upper, frame(columns=("t",)), x=lower), scan_results=store)
    assert state.training_dataset.value is lower
    handle_model_fit(frame=recorder.fit(upper, frame(columns=("t",)), x=None), scan_results=store)
    assert state.training_dataset.value is upper


@pytest.mark.parametrize(
    ("features", "labels_expected"),
    [(Pairs([frame(), frame(columns=("t",))]), True), (frame(3), False)],
    ids=["pairs", "features only"],
)
def test_fit_without_labels_reads_a_pair_source_or_the_features_alone(store, model, features, labels_expected):
    recorder, state = model
    handle_model_fit(frame=recorder.fit(features, None), scan_results=store)
    if labels_expected:
        assert state.training_dataset.value is features[0]
        assert state.training_labels.value is features[1]
        assert state.training_labels.datastate_type is DataStateType.LABELS
    else:
        assert state.training_dataset.value is features
        assert state.training_labels is None


def test_fit_with_empty_labels_keeps_them_unmarked(store, model):
    recorder, state = model
    handle_model_fit(frame=recorder.fit(frame(), frame(0, ("t",))), scan_results=store)
    assert state.training_labels is not None
    assert state.training_labels.datastate_type is DataStateType.GENERIC


def test_fit_of_an_unknown_model_touches_nothing(store):
    handle_model_fit(frame=Recorder().fit(frame(), frame(columns=("t",))), scan_results=store)
    assert store.values == []


def test_predict_of_an_unknown_model_still_marks_its_input(store):
    data = frame()
    handle_model_predict(frame=Recorder().predict(data), scan_results=store)
    (state,) = store.values
    assert state.value is data and state.datastate_type is DataStateType.DATASET


def test_predict_adds_its_input_once_and_finds_the_labels(store, model):
    recorder, state = model
    labels = frame(columns=("t",))
    data = frame()
    # Made by one statement, as a split makes its halves.
    store.add_result(store.get_or_add_state_from_dataframe(labels, 3))
    store.get_or_add_state_from_dataframe(data, 3)
    store.get_dataframe_state_by_object_id(id(labels)).names.add("y_test")
    for _ in range(2):
        handle_model_predict(frame=recorder.predict(data), scan_results=store)
    assert [entry.value for entry in state.validation_dataset] == [data]
    assert [entry.value for entry in state.validation_labels] == [labels]
    assert state.validation_labels[0].datastate_type is DataStateType.LABELS


def test_predict_with_capital_x_none_fails_with_the_value_error(store, model):
    recorder, _state = model
    with pytest.raises(ValueError, match="is of unsupported data type: <class 'NoneType'>"):
        handle_model_predict(frame=recorder.predict(X=None, x=frame()), scan_results=store)


def test_evaluate_appends_features_and_labels_on_every_call(store, model):
    recorder, state = model
    data, labels = frame(), frame(columns=("t",))
    for _ in range(2):
        handle_model_evaluate(frame=recorder.evaluate(x=data, y=labels), scan_results=store)
    assert [entry.value for entry in state.validation_dataset] == [data, data]
    assert [entry.value for entry in state.validation_labels] == [labels, labels]
    assert state.validation_labels[0].datastate_type is DataStateType.LABELS


def test_evaluate_without_labels_reads_pairs(store, model):
    recorder, state = model
    pairs = Pairs([frame(), frame(columns=("t",))])
    handle_model_evaluate(frame=recorder.evaluate(x=pairs), scan_results=store)
    assert state.validation_dataset[0].value is pairs[0]
    assert state.validation_labels[0].value is pairs[1]


def test_a_frame_without_labels_fails_with_a_key_error(store, model):
    recorder, _state = model
    with pytest.raises(KeyError):
        handle_model_fit(frame=recorder.predict(frame()), scan_results=store)


def split(store, line, n_rows, n_features=2):
    """The four halves of a split made at ``line``, named, as the store holds them."""
    halves = {"X_train": frame(n_rows, tuple("abc"[:n_features])), "X_test": frame(n_rows, tuple("abc"[:n_features])),
              "y_train": frame(n_rows, ("t",)), "y_test": frame(n_rows, ("t",))}
    for name, table in halves.items():
        store.get_or_add_state_from_dataframe(table, line).names.add(name)
    return halves


@pytest.mark.parametrize(
    ("n_features", "fitted", "predicted", "labels"),
    [
        (2, True, "X_test", "y_test"),
        (2, True, "X_train", "y_train"),
        # Halves as long as each other: the training labels are never the test features' labels.
        (1, True, "X_test", "y_test"),
        # Without a fit nothing tells y_train from y_test: no guess.
        (2, False, "X_test", None),
        # A one-column input is never its own labels, nor the other one-column features.
        (1, False, "X_test", None),
    ],
)
def test_predict_pairs_labels_by_the_training_call_or_the_split_never_by_length_alone(
    store, model, n_features, fitted, predicted, labels
):
    recorder, state = model
    halves = split(store, 7, 4, n_features)
    if fitted:
        handle_model_fit(frame=recorder.fit(halves["X_train"], halves["y_train"]), scan_results=store,
                         origin=CallOrigin(line_no=9))
    # Same length, another statement: never taken.
    store.get_or_add_state_from_dataframe(frame(4, ("t",)), 8).names.add("elsewhere")
    handle_model_predict(frame=recorder.predict(halves[predicted]), scan_results=store,
                         origin=CallOrigin(line_no=10))
    # The lists stay side by side: input without labels is held with None.
    found = [None if entry is None else entry.value for entry in state.validation_labels]
    assert found == [None if labels is None else halves[labels]]
    assert [entry.value for entry in state.validation_dataset] == [halves[predicted]]


def test_score_adds_its_features_and_labels_as_a_pair_once_at_the_users_line(store, model):
    recorder, state = model
    features, labels = frame(), frame(columns=("t",))
    for _ in range(2):
        handle_model_score(frame=recorder.score(features, labels), scan_results=store,
                           origin=CallOrigin(line_no=12))
    assert [entry.value for entry in state.validation_dataset] == [features]
    assert [entry.value for entry in state.validation_labels] == [labels]
    assert state.validation_labels[0].datastate_type is DataStateType.LABELS
    assert {entry.line_no for entry in (*state.validation_dataset, *state.validation_labels)} == {12}
    unlabelled = frame(5)
    handle_model_score(frame=recorder.score(unlabelled), scan_results=store)
    assert [entry.value for entry in state.validation_dataset] == [features, unlabelled]
    assert state.validation_labels[1:] == [None]


def test_predict_only_inputs_keep_features_and_labels_in_pairs(store, model):
    """fit, predict on the training rows, on a few new rows, then score the test rows: every pair is whole."""
    recorder, state = model
    halves = split(store, 7, 4)
    handle_model_fit(frame=recorder.fit(halves["X_train"], halves["y_train"]), scan_results=store)
    new_rows = frame(3)
    for call in (recorder.predict(halves["X_train"]), recorder.predict(new_rows)):
        handle_model_predict(frame=call, scan_results=store, origin=CallOrigin(line_no=11))
    handle_model_score(frame=recorder.score(halves["X_test"], halves["y_test"]), scan_results=store)
    pairs = [(features.value, None if labels is None else labels.value)
             for features, labels in zip(state.validation_dataset, state.validation_labels)]
    assert pairs == [(halves["X_train"], halves["y_train"]), (new_rows, None), (halves["X_test"], halves["y_test"])]
    assert [(f.value, l.value) for f, l in state.labelled_validation_pairs()] == [pairs[0], pairs[2]]
    # Predicted on first, scored later: the held features take the labels the score gives.
    handle_model_score(frame=recorder.score(new_rows, frame(3, ("t",))), scan_results=store)
    assert len(state.validation_dataset) == len(state.validation_labels) == 3
    assert state.validation_labels[1].value.shape == (3, 1)
