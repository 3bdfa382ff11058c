"""`AnomalyDetectionTestRecommender`: data-pattern tests mined from a state's rows, all or nothing.

Only this module imports the recommender (its language-model layer loads LangChain).
"""

import logging

import numpy as np
import pandas as pd
import pytest
from support.catalogue import template
from support.scan_results import model_state
from support.states import FrameState

from vexo_lanthor.engine.entities.scanner import UnstructuredState
from vexo_lanthor.engine.implementations.test_recommenders import anomaly_detection_test_recommender as module
from vexo_lanthor.engine.implementations.test_recommenders.anomaly_detection_test_recommender import (
    MININUM_SAMPLE_SIZE,
    MININUM_SUPPORT,
    AnomalyDetectionTestRecommender,
)
from vexo_lanthor.engine.test_pool import ConfigTestPool

PATTERN = template("pandas_logic_test", "data_patterns", parameters={"rule_logic": "a > 0"},
                   description="When a is high, b is high.")


@pytest.fixture(autouse=True)
def offline(tmp_path, monkeypatch):
    """No language model, and the optimizer's relative files under a temporary working folder."""
    monkeypatch.delenv("VEXO_LLM_ENABLED", raising=False)
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def engine(monkeypatch):
    """A stand-in rule engine: records what it is made with and answers `engine.answer`."""
    calls = []

    class StandIn:
        answer = [PATTERN]

        def __init__(self, **keywords):
            calls.append(("init", keywords))

        def generate_expectations(self, **keywords):
            calls.append(("generate", keywords))
            if isinstance(StandIn.answer, BaseException):
                raise StandIn.answer
            return StandIn.answer

    monkeypatch.setattr(module, "RuleEngine", StandIn)
    StandIn.calls = calls
    return StandIn


def table(rows=MININUM_SAMPLE_SIZE, columns=("a", "b"), names=("df",), parents=()):
    frame = pd.DataFrame({name: np.arange(rows, dtype=float) % 7 for name in columns})
    state = FrameState(line_no=1, value=frame, names=set(names))
    state.parent.update(parents)
    return state


def recommend(state, target_state=None):
    return AnomalyDetectionTestRecommender(ConfigTestPool()).recommend(state, target_state=target_state)


def test_mined_tests_are_bound_to_the_state(engine):
    state = table()
    [test] = recommend(state, target_state=table())
    assert test.parameters == {"rule_logic": "a > 0", "dataset": state.object_id}
    assert test.metadata == {"LLM Validated": False} and test.description == PATTERN.description
    (_, made), (_, asked) = engine.calls
    assert list(made) == ["dataframe", "optimizer"] and made["dataframe"].equals(state.value)
    assert asked == {"min_confidence_threshold": 0.9, "min_support_threshold": MININUM_SUPPORT}
    assert "dataset" not in PATTERN.parameters


@pytest.mark.parametrize("state", [model_state("m"), UnstructuredState(line_no=1, value="text", names={"u"})],
                         ids=["model", "unstructured"])
def test_other_states_get_nothing(engine, state):
    assert recommend(state) == [] and engine.calls == []


def test_a_lazy_state_is_not_read(engine):
    class Lazy(FrameState):
        @property
        def is_lazy(self):
            return True

        @property
        def dataframe(self):
            raise AssertionError("read")

    assert recommend(Lazy(line_no=1, value=pd.DataFrame(), names={"l"})) == [] and engine.calls == []


@pytest.mark.parametrize("rows, columns, mined", [
    (999, ("a", "b"), False), (1000, ("a", "b"), True), (1000, ("a", "row_id"), False),
    (1000, ("a", "b", "row_id"), True),
], ids=["999 rows", "1000 rows", "one column left", "two columns left"])
def test_the_working_table(engine, rows, columns, mined):
    frame = pd.DataFrame({name: (np.arange(rows) if name == "row_id" else np.arange(rows) % 5 * 1.5)
                          for name in columns})
    found = recommend(FrameState(line_no=1, value=frame, names={"df"}))
    assert (found != [], bool(engine.calls)) == (mined, mined)
    if mined:
        assert list(engine.calls[0][1]["dataframe"].columns) == ["a", "b"]


def test_identifiers_of_ancestors_are_dropped_when_the_table_has_them(engine):
    ancestor = FrameState(line_no=1, value=pd.DataFrame({"key_id": [1, 2], "gone_id": [1, 2]}), names={"raw"})
    state = table(columns=("a", "b", "key_id"), parents=[table(rows=3, columns=("x",), parents=[ancestor])])
    recommend(state)
    assert list(engine.calls[0][1]["dataframe"].columns) == ["a", "b"]


def own_lines(caplog):
    return [record for record in caplog.records if record.name == "tests.anomaly-recommender"]


def test_failures_give_nothing_and_one_error_line(engine, caplog):
    engine.answer = ("not", "a list")
    recommender = AnomalyDetectionTestRecommender(ConfigTestPool(), logging.getLogger("tests.anomaly-recommender"))
    with caplog.at_level(logging.INFO, logger="tests.anomaly-recommender"):
        assert recommender.recommend(table()) == []
    assert [(record.levelno, record.getMessage()) for record in own_lines(caplog)] == [
        (logging.ERROR, "Error Unexpected output from rules engine while finding recommendations for {'df'}. "
                        "No recommendations obtained.")]
    caplog.clear()
    engine.answer = []
    with caplog.at_level(logging.INFO, logger="tests.anomaly-recommender"):
        assert recommender.recommend(table(names=("b", "a"))) == []
    assert own_lines(caplog) == []
    engine.answer = [PATTERN, "not a test"]
    with caplog.at_level(logging.INFO, logger="tests.anomaly-recommender"):
        assert recommender.recommend(table(names=("b", "a"))) == []
    assert "while finding recommendations for {'a', 'b'}." in own_lines(caplog)[-1].getMessage()


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)], ids=type)
def test_interrupts_and_exit_requests_reach_the_caller(engine, interrupt):
    engine.answer = interrupt
    with pytest.raises(type(interrupt)):
        recommend(table())


def test_one_real_mining_run():
    frame = pd.DataFrame({"kind": np.repeat(["x", "y"], 500), "b": np.repeat([10.0, 20.0], 500)})
    state = FrameState(line_no=1, value=frame, names={"df"})
    found = recommend(state)
    assert found and all(test.parameters["dataset"] == state.object_id for test in found)
    assert all(test.metadata["LLM Validated"] is False for test in found)
