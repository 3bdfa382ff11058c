import logging

import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    AbstractAgentState,
    AbstractDataState,
    FunctionMapping,
)
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory

from support.states import FrameState


class OtherFrameState(FrameState):
    pass


class SeriesState(AbstractDataState[pd.Series]):
    @property
    def features(self):
        return [self.value.name]

    @property
    def dataframe(self):
        return self.value.to_frame()

    def __len__(self):
        return len(self.value)


class Agent:
    pass


class FakeAgentState(AbstractAgentState[Agent]):
    @property
    def system_prompt(self):
        return "prompt"

    @property
    def tools(self):
        return []

    @property
    def model(self):
        return "model"


# Each test gets empty registries of its own: the real ones only ever grow.
@pytest.fixture(autouse=True)
def empty_registries(monkeypatch):
    monkeypatch.setattr(DataStateFactory, "registry", {})
    monkeypatch.setattr(AgentStateFactory, "registry", {})


def test_empty_registry(caplog):
    assert DataStateFactory.registered_types() == [] and not DataStateFactory.in_registry(pd.DataFrame())
    with caplog.at_level(logging.WARNING, logger="vexo_lanthor.engine.entities.scanner.datastate_factory"):
        assert DataStateFactory.create_datastate(line_no=1, value=pd.DataFrame()) is None
    assert caplog.messages == [f"Datastate for {pd.DataFrame} does not exist in the registry"]


def test_registered_type_is_found_subclasses_included():
    assert DataStateFactory.register(pd.DataFrame)(FrameState) is FrameState

    class MyFrame(pd.DataFrame):
        pass

    mapping = FunctionMapping()
    state = DataStateFactory.create_datastate(
        line_no=4, value=MyFrame({"a": [1]}), func_stack=("main",), parent_func_mapping=mapping
    )
    assert type(state) is FrameState and state.line_no == 4 and state.parent_func_mapping is mapping
    assert state.names == set() and state.state_name is None and state.node is None
    assert DataStateFactory.in_registry(MyFrame()) and not DataStateFactory.in_registry([1])


def test_first_registered_type_wins_and_stacked_decorators_register_innermost_first():
    @DataStateFactory.register(pd.Series)
    @DataStateFactory.register(pd.DataFrame)
    class Stacked(FrameState):
        pass

    DataStateFactory.register(object)(SeriesState)
    assert DataStateFactory.registered_types() == [pd.DataFrame, pd.Series, object]
    assert type(DataStateFactory.create_datastate(line_no=1, value=pd.DataFrame())) is Stacked


def test_replacement_warns_and_keeps_order(caplog):
    DataStateFactory.register(pd.DataFrame)(FrameState)
    DataStateFactory.register(pd.Series)(SeriesState)
    with caplog.at_level(logging.WARNING):
        DataStateFactory.register(pd.DataFrame)(OtherFrameState)
        DataStateFactory.register(pd.DataFrame)(OtherFrameState)
    assert caplog.messages == [
        f"Registered class for {pd.DataFrame} already exists. Replacing it with {OtherFrameState}"
    ] * 2
    assert DataStateFactory.registered_types() == [pd.DataFrame, pd.Series]
    assert type(DataStateFactory.create_datastate(line_no=1, value=pd.DataFrame())) is OtherFrameState


def test_registered_types_is_a_fresh_list():
    DataStateFactory.register(pd.DataFrame)(FrameState)
    types = DataStateFactory.registered_types()
    types.append(int)
    assert DataStateFactory.registered_types() == [pd.DataFrame]


def test_create_needs_a_value_and_passes_other_keywords_on(caplog):
    DataStateFactory.register(pd.DataFrame)(FrameState)
    with caplog.at_level(logging.WARNING), pytest.raises(KeyError, match="value"):
        DataStateFactory.create_datastate(line_no=1)
    assert caplog.messages == []
    # Keywords outside the parameter set go to the state class, which ignores unknown fields.
    assert DataStateFactory.create_datastate(line_no=1, value=pd.DataFrame(), colour="red") is not None
    with pytest.raises(Exception, match="line_no"):
        DataStateFactory.create_datastate(value=pd.DataFrame())


def test_none_value_warns_with_none_type(caplog):
    with caplog.at_level(logging.WARNING):
        assert DataStateFactory.create_datastate(line_no=1, value=None) is None
    assert caplog.messages == ["Datastate for <class 'NoneType'> does not exist in the registry"]


def test_agent_registry(caplog):
    with caplog.at_level(logging.WARNING, logger="vexo_lanthor.engine.entities.scanner.agentstate_factory"):
        assert AgentStateFactory.create_agentstate(line_no=1, value=Agent()) is None
    assert caplog.messages == [f"Agent state for {Agent} does not exist in the registry"]
    AgentStateFactory.register(Agent)(FakeAgentState)
    assert AgentStateFactory.registered_types() == [Agent] and DataStateFactory.registered_types() == []
    assert type(AgentStateFactory.create_agentstate(line_no=1, value=Agent())) is FakeAgentState
