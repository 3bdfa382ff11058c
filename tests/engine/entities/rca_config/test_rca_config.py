"""RCA configuration records: edge normalisation, graph rules with their messages, overrides, graph view."""

import json

import pytest
from pydantic import ValidationError

import vexo_lanthor.engine.entities.rca_config as rca_package
from vexo_lanthor.engine.entities.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
    VexoRCA,
    VexoRCATransitionOptions,
)
from vexo_lanthor.engine.entities.rca_config.rca_config import MIN_EDGE_COMPONENTS, process_edge

DEFAULT = VexoRCATransitionOptions()


def config(graph, entrypoint="A", nodes=None, **tests):
    return RCAConfig.model_validate(
        {"tests": {"nodes": nodes if nodes is not None else {n: ["z_score"] for n in "ABC"}, "config": {},
                   **tests},
         "rca": {"graph": graph, "default_entrypoint": entrypoint}})


def messages(graph, entrypoint="A", nodes=None):
    with pytest.raises(ValidationError) as raised:
        config(graph, entrypoint, nodes)
    return [error["msg"].removeprefix("Value error, ") for error in raised.value.errors()]


def test_package_exports_ten_names():
    assert len(rca_package.__all__) == 10 and MIN_EDGE_COMPONENTS == 2


@pytest.mark.parametrize(
    ("edge", "options"),
    [
        (["A", "B"], DEFAULT),
        (["A", "B", True], VexoRCATransitionOptions(condition="failure")),
        (["A", "B", False], VexoRCATransitionOptions(condition="success")),
        (["A", "B", True, "x"], VexoRCATransitionOptions(condition="failure")),
        (["A", "B", None], None),
        (["A", "B", {"condition": "failure", "switch_to_parent_context": True, "unknown": 1}],
         VexoRCATransitionOptions(condition="failure", switch_to_parent_context=True)),
    ],
)
def test_process_edge(edge, options):
    assert process_edge(edge) == ("A", "B", options)


def test_process_edge_keeps_a_record():
    record = VexoRCATransitionOptions(feature_filter=True)
    assert process_edge(("A", "B", record))[2] is record


def test_validated_graph_gains_terminal_edges_and_round_trips():
    validated = config([["A", "B"], ["B", "C", None]])
    assert validated.rca.graph == [("A", "B", DEFAULT), ("B", "C", None), ("C", "T", None)]
    assert validated.tests.config_overrides is None
    text = validated.model_dump_json()
    parsed = json.loads(text)
    assert parsed["rca"]["graph"][0][2] == {
        "condition": "either", "switch_to_parent_context": False, "lineage_transition_option": "BASE",
        "maintain_base_comparison_linkage": False, "feature_filter": False}
    assert parsed["rca"]["graph"][2] == ["C", "T", None] and parsed["tests"]["config_overrides"] is None
    assert RCAConfig.model_validate_json(text) == validated


def test_explicit_terminal_edge_and_valid_self_loop():
    assert config([["A", "T"]]).rca.graph == [("A", "T", DEFAULT)]
    graph = config([["A", "A", {"switch_to_parent_context": True}], ["A", "B"]]).rca.graph
    assert graph[-1] == ("B", "T", None) and len(graph) == 3


@pytest.mark.parametrize(
    ("graph", "message"),
    [
        ([["A"]], "Invalid edge ['A']. A valid edge must be a tuple with at least 2 members."),
        ([["A", "B"], []], "Invalid edge []. A valid edge must be a tuple with at least 2 members."),
        ([], "Empty DAG for RCA graph."),
        ([["T", "A"]], 'The terminal node "T" canot be used as a non-terminal node.'),
        ([["A", "A"]], "Self loops with no context switch ('A', 'A') are not allowed."),
        ([["A", "A", None]], "Self loops with no context switch ('A', 'A') are not allowed."),
        ([["A", "A", {"switch_to_parent_context": True}], ["A", "A", {"condition": "failure"}]],
         "Self loops with no context switch ('A', 'A') are not allowed."),
    ],
)
def test_graph_rule_messages(graph, message):
    assert messages(graph) == [message]


@pytest.mark.parametrize(
    "graph",
    [
        [["A", "B"], ["B", "A"]],
        [["A", "B"], ["B", "C"], ["C", "A"]],
        # A cycle through a self-loop node is refused whichever node the enumeration lists first.
        [["A", "A", {"switch_to_parent_context": True}], ["A", "B"], ["B", "A"]],
        [["B", "A"], ["A", "B"], ["A", "A", {"switch_to_parent_context": True}]],
    ],
)
def test_cycles_are_refused(graph):
    [message] = messages(graph)
    assert message.startswith('Found one cycle for the nodes "[') and message.endswith(
        '". The RCA graph cannot contain cycles.')


def test_cycle_message_names_the_cycle():
    assert messages([["A", "B"], ["B", "A"]])[0] in {
        f'Found one cycle for the nodes "{cycle}". The RCA graph cannot contain cycles.'
        for cycle in ("['A', 'B']", "['B', 'A']")}


@pytest.mark.parametrize(
    "graph", [5, None, True, [5], [["A", "B", 5]], [["A", "B", "x"]], [[["A"], "B"]],
              [["A", "B", {"condition": "Failure"}]]])
def test_type_failures_stay_at_the_graph_field(graph):
    with pytest.raises(ValidationError) as raised:
        config(graph)
    assert all(error["loc"][:2] == ("rca", "graph") for error in raised.value.errors())


@pytest.mark.parametrize(("entrypoint", "valid"), [("A", True), ("B", True), ("T", False), ("C", False)])
def test_entry_point(entrypoint, valid):
    if valid:
        assert config([["A", "B"]], entrypoint).rca.default_entrypoint == entrypoint
    else:
        assert messages([["A", "B"]], entrypoint) == [f'Unknown default entry point "{entrypoint}" for RCA graph.']


@pytest.mark.parametrize(
    ("nodes", "message"),
    [
        ({"A": ["z"], "T": ["z"], "B": []}, 'The label "T" is reserved and cannot be used as a test node label.'),
        ({"A": ["z"], "B": []}, 'The label "B" has no tests associated with it.'),
        ({"A": ["z", "  "], "B": ["z"]}, 'Empty string test found for node "A"'),
        ({"A": ["z"]}, 'Unable to find node "B" in test nodes.'),
    ],
)
def test_configuration_rule(nodes, message):
    assert messages([["A", "B"]], nodes=nodes) == [message]


def test_failures_of_both_fields_are_reported_together():
    with pytest.raises(ValidationError) as raised:
        RCAConfig.model_validate({"tests": {"nodes": {"A": "z"}}, "rca": {"graph": [], "default_entrypoint": 1}})
    locations = {error["loc"] for error in raised.value.errors()}
    assert {("tests", "config"), ("rca", "graph"), ("rca", "default_entrypoint")} <= locations


def test_emptied_graph_is_caught_by_the_configuration():
    rca = VexoRCA(graph=[["A", "B"]], default_entrypoint="A")
    rca.graph = []
    with pytest.raises(ValidationError, match="Empty DAG for RCA graph."):
        RCAConfig(tests={"nodes": {"A": ["z"]}, "config": {}}, rca=rca)


def test_overrides():
    validated = config(
        [["A", "B"]],
        config={"A": {"z_score": {"features": ["x"]}}},
        config_overrides={"A": {"z_score": {"features": "features", "threshold": "threshold",
                                            "absent": "missing"}},
                          "Z": {"z_score": {"features": "features"}}},
    )
    parameters = {"features": ["y"], "threshold": 2.5}
    validated.apply_test_overrides(parameters)
    written = validated.tests.config["A"]["z_score"]
    assert written == {"features": ["y"], "threshold": 2.5}
    assert written["features"] is not parameters["features"]
    validated.apply_test_overrides({})
    assert validated.tests.config["A"]["z_score"]["features"] == ["y"] and "Z" not in validated.tests.config


def test_no_overrides_change_nothing():
    validated = config([["A", "B"]], config={"A": {"z_score": {"features": ["x"]}}})
    validated.apply_test_overrides({"features": ["y"]})
    assert validated.tests.config == {"A": {"z_score": {"features": ["x"]}}}


def test_graph_view():
    validated = config([["A", "B", None], ["A", "B", True], ["B", "C"]])
    graph = validated.rca_networkx_graph
    assert list(graph.nodes) == ["A", "B", "C", "T"]
    assert graph.edges["A", "B"]["condition"] is TransitionCondition.failure
    assert graph.edges["C", "T"] == DEFAULT.model_dump()
    assert graph.edges["B", "C"]["lineage_transition_option"] is LineageTransitionOption.BASE
    graph.remove_node("A")
    assert "A" in validated.rca_networkx_graph


def test_pool_entry():
    entry = RCARecommenderConfig.model_validate(
        {"test_name": "z_score", "test_version": "2.0.0",
         "rca_config": {"tests": {"nodes": {"A": ["z_score"]}, "config": {}},
                        "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}}})
    assert json.loads(entry.model_dump_json())["test_version"] == "2.0.0"
    with pytest.raises(ValidationError):
        RCARecommenderConfig.model_validate({**entry.model_dump(), "test_version": "2.0"})
