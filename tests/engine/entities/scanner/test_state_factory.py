import logging
import uuid

import astroid
import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner import (
    AgentStateFactory,
    DataframeState,
    DataStateFactory,
    ModelState,
    StateFactory,
    UnstructuredState,
)
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractAgentState


@pytest.fixture
def factory():
    return StateFactory(
        data_types=tuple(DataStateFactory.registered_types()), agent_types=tuple(AgentStateFactory.registered_types())
    )


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


class FrameWithFit(pd.DataFrame):
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


class FitOnly:
    def fit(self, x, y):
        return self


class PredictNone(Classifier):
    predict = None


def test_data_value_gives_the_registered_data_state(factory):
    node = astroid.extract_node("df = load()")
    made = factory.create_state(pd.DataFrame({"a": [1]}), 12, ("main", "f,1"), node)
    assert type(made) is DataframeState
    assert (made.line_no, made.func_stack, made.node) == (12, ("main", "f,1"), node)
    assert made.names == set() and made.state_name is None and isinstance(made.state_id, uuid.UUID)
    assert made.parent_func_mapping is None and made.parent == set()


def test_data_type_wins_over_fit_and_predict(factory):
    assert type(factory.create_state(FrameWithFit({"a": [1]}), 1, ("main",))) is DataframeState


def test_agent_type_wins_over_fit_and_predict():
    class FakeAgent(Classifier):
        pass

    @AgentStateFactory.register(FakeAgent)
    class FakeAgentState(AbstractAgentState[FakeAgent]):
        system_prompt = property(lambda self: "")
        tools = property(lambda self: [])
        model = property(lambda self: None)

    try:
        made = StateFactory((), (FakeAgent,)).create_state(FakeAgent(), 1, ("main",))
        assert type(made) is FakeAgentState
    finally:
        del AgentStateFactory.registry[FakeAgent]


def test_classifier_gives_a_model_state(factory):
    made = factory.create_state(Classifier(), 4, ("main",))
    assert type(made) is ModelState
    assert made.training_dataset is None and made.training_labels is None
    assert made.validation_dataset == [] and made.validation_labels == []


@pytest.mark.parametrize("value", [FitOnly(), PredictNone(), 3, "text", [1, 2]])
def test_anything_else_is_unstructured(factory, value):
    made = factory.create_state(value, 1, ("main",))
    assert type(made) is UnstructuredState and made.library_used is None and made.node is None


def test_unregistered_data_type_gives_none_without_fallback(caplog):
    class Unregistered(Classifier):
        pass

    with caplog.at_level(logging.WARNING):
        assert StateFactory((Unregistered,), ()).create_state(Unregistered(), 1, ("main",)) is None
    assert "does not exist in the registry" in caplog.text


def test_empty_tuples_send_every_value_to_model_or_unstructured():
    factory = StateFactory((), ())
    assert type(factory.create_state(np.zeros(2), 1, ("main",))) is UnstructuredState
    assert type(factory.create_state(Classifier(), 1, ("main",))) is ModelState


def test_node_may_be_assigned_afterwards(factory):
    made = factory.create_state(1, 1, ("main",))
    made.node = astroid.extract_node("x = 1")
    assert made.node is not None


def test_same_object_and_stack_give_equal_records_with_different_ids(factory):
    value = pd.DataFrame({"a": [1]})
    first, second = (factory.create_state(value, 1, ("main",)) for _ in range(2))
    other_stack = factory.create_state(value, 1, ("main", "f,1"))
    assert first.state_id != second.state_id and first == second and hash(first) == hash(second)
    assert first != other_stack


def test_invalid_fields_raise_the_validation_error(factory):
    from pydantic import ValidationError

    with pytest.raises(ValidationError):
        factory.create_state(1, "not a line", ("main",))
