"""Transition rules, parent contexts up the data lineage, and binding a test to a context."""

import networkx as nx
import numpy as np
import pandas as pd
import pytest
from support.catalogue import template
from support.scan_results import frame_state, model_state

from vexo_lanthor.engine.entities.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    TransitionCondition,
    VexoDataset,
    VexoModel,
    VexoTestContext,
)
from vexo_lanthor.engine.entities.scanner.base_state_objects import UnstructuredState
from vexo_lanthor.engine.implementations.rca.rca_runner_helpers import (
    get_candidate_transitions,
    get_valid_parent_contexts,
    get_valid_parent_datastates,
    is_valid_transition,
    nearest_data_parents,
    update_config_with_context,
    update_parameter_and_metadata,
)

BASE, COMPARISON = LineageTransitionOption.BASE, LineageTransitionOption.COMPARISON


def state(name, line, columns=("a",), parents=()):
    made = frame_state(pd.DataFrame({column: [1.0, 2.0] for column in columns}), name, line_no=line)
    for parent in parents:
        made.parent.add(parent)
        parent.children.add(made)
    return made


def dataset(astate, **kwargs):
    return VexoDataset.from_scanned_state(astate, **kwargs)


def graph(*edges):
    return RCAConfig.model_validate({
        "tests": {"nodes": {"A": ["t"], "B": ["t"]}, "config": {}},
        "rca": {"graph": [list(edge) for edge in edges], "default_entrypoint": "A"},
    }).rca_networkx_graph


@pytest.mark.parametrize(
    "condition, with_issues, without_issues",
    [("either", True, True), ("success", False, True), ("failure", True, False)],
)
def test_is_valid_transition(condition, with_issues, without_issues):
    agraph = graph(["A", "B", {"condition": condition}])
    assert is_valid_transition(agraph=agraph, anedge=("A", "B"), current_node_has_issues=True) is with_issues
    assert is_valid_transition(agraph=agraph, anedge=("A", "B"), current_node_has_issues=False) is without_issues
    odd = nx.DiGraph([("A", "B", {"condition": "sometimes"})])
    assert is_valid_transition(agraph=odd, anedge=("A", "B"), current_node_has_issues=True) is False


@pytest.fixture
def lineage():
    """raw (line 1) <- left (2, columns a b) and right (3, columns c), both parents of child (4)."""
    raw = state("raw", 1, ("a", "b", "c"))
    left = state("left", 2, ("b", "c"), [raw])
    right = state("right", 3, ("c",), [raw])
    child = state("child", 4, ("a", "b", "c"), [right, left])
    return raw, left, right, child


def test_candidates(lineage):
    raw, left, right, child = lineage
    context = VexoTestContext(dataset=dataset(child))
    agraph = graph(["A", "B", False], ["A", "A", {"condition": "failure", "switch_to_parent_context": True}])
    assert get_candidate_transitions(agraph, "Z", context, set(), [True]) == []  # not a node
    no_issues = get_candidate_transitions(rca_graph=agraph, node="A", context=context, issue_features=set(),
                                          node_issues_stack=[])
    assert no_issues == [("B", context)] and no_issues[0][1] is context
    with_issues = get_candidate_transitions(agraph, "A", context, {"b"}, [False, True])
    assert [(node, c.dataset.name) for node, c in with_issues] == [("A", "left"), ("A", "right")]
    # B has no edge of its own, only the terminal one; "T" has no out-edges.
    assert get_candidate_transitions(agraph, "B", context, set(), []) == [("T", context)]
    assert get_candidate_transitions(agraph, "T", context, set(), [True]) == []


def test_the_parent_search_runs_before_the_condition(lineage):
    *_, child = lineage
    bad = nx.DiGraph([("A", "B", {"condition": TransitionCondition.success, "switch_to_parent_context": True,
                                  "feature_filter": False, "lineage_transition_option": "SIDEWAYS",
                                  "maintain_base_comparison_linkage": False})])
    with pytest.raises(NotImplementedError, match="^Unknown data lineage transition specified.$"):
        get_candidate_transitions(bad, "A", VexoTestContext(dataset=dataset(child)), set(), [True])


def test_parent_contexts(lineage):
    raw, left, right, child = lineage
    model = VexoModel.from_scanned_state(model_state("clf"))
    labels = dataset(state("labels", 5))
    context = VexoTestContext(dataset=dataset(child), dataset_labels=labels, model=model, entrypoint="B",
                              base_features=["a"])
    parents = get_valid_parent_contexts(rcacontext=context)
    assert [p.dataset.name for p in parents] == ["left", "right"]
    first = parents[0]
    assert first.child_context is context and first.parent_contexts == set() and first.entrypoint == "B"
    assert first.model is model and first.dataset_labels is labels and first.base_features is context.base_features
    assert first.dataset.columns == ["b", "c"] and context.parent_contexts == set()
    assert get_valid_parent_contexts(rcacontext=context, entrypoint="C")[0].entrypoint == "C"
    moved_labels = get_valid_parent_contexts(rcacontext=context, data_lineage_transition_options="BASE_LABEL")
    assert moved_labels == []  # the labels have no parents
    assert get_valid_parent_contexts(rcacontext=context, data_lineage_transition_options=COMPARISON) == []
    with pytest.raises(NotImplementedError, match="Unknown data lineage transition specified."):
        get_valid_parent_contexts(rcacontext=context, data_lineage_transition_options="OTHER")


@pytest.mark.parametrize(
    "feature_filter, required, kept",
    [
        (None, {"zz"}, {"left": ["b", "c"], "right": ["c"]}),
        ({"a", "b"}, None, {"left": ["b"]}),
        ({"a", "b"}, set(), {"left": ["b"]}),
        ({"zz"}, {"c"}, {"left": [], "right": []}),
        ({"c"}, {"b", "c"}, {"left": ["c"]}),
        ({"nothing"}, None, {}),
    ],
    ids=["no filter", "filter", "empty required set", "required only", "required and filter", "none hold it"],
)
def test_parent_datastates(lineage, feature_filter, required, kept):
    *_, child = lineage
    found = get_valid_parent_datastates(dataset(child), feature_filter, required)
    assert {d.name: d.columns for d in found} == kept and all(d.base is False for d in found)


@pytest.mark.parametrize("go_between", [
    pytest.param(lambda: object(), id="bundle"),
    pytest.param(lambda: np.random.default_rng(0), id="generator"),
    pytest.param(lambda: "data/raw.csv", id="path text"),
])
@pytest.mark.parametrize("feature_filter", [None, {"a"}])
def test_parents_that_hold_no_data_are_passed_over(go_between, feature_filter):
    # raw -> <object without columns> -> loaded -> child, and a source without data parents beside it.
    raw = state("raw", 1)
    between = UnstructuredState(line_no=2, value=go_between(), names={"between"})
    between.parent.add(raw)
    raw.children.add(between)
    lonely = UnstructuredState(line_no=3, value=go_between(), names={"lonely"})
    loaded = state("loaded", 4, parents=(between, lonely))
    child = state("child", 5, parents=(loaded,))
    # A cycle through the object without columns must end the walk.
    between.parent.add(child)
    assert nearest_data_parents(loaded) == [raw, child]
    found = get_valid_parent_datastates(dataset(loaded), feature_filter)
    assert [d.name for d in found] == ["raw", "child"]
    assert [d.name for d in get_valid_parent_datastates(dataset(child), feature_filter)] == ["loaded"]


def test_base_comparison_linkage(lineage):
    raw, left, right, child = lineage
    # The comparison dataset is the grandparent through both parents; only the left parent leads there
    # once the right one is cut off from raw.
    right.parent.clear()
    linked = VexoTestContext(dataset=dataset(child), comparison_dataset=dataset(raw))
    kept = get_valid_parent_contexts(rcacontext=linked, maintain_base_comparison_linkage=True)
    assert [c.dataset.name for c in kept] == ["left"]
    assert len(get_valid_parent_contexts(rcacontext=linked)) == 2
    # The comparison dataset is itself a parent: the move onto it is kept.
    onto = VexoTestContext(dataset=dataset(child), comparison_dataset=dataset(right))
    assert [c.dataset.name for c in get_valid_parent_contexts(rcacontext=onto, maintain_base_comparison_linkage=True)] \
        == ["right"]
    # COMPARISON: the base dataset is a parent of the comparison dataset.
    reverse = VexoTestContext(dataset=dataset(left), comparison_dataset=dataset(child))
    moved = get_valid_parent_contexts(rcacontext=reverse, data_lineage_transition_options=COMPARISON,
                                      maintain_base_comparison_linkage=True)
    assert [c.comparison_dataset.name for c in moved] == ["left"] and moved[0].dataset.name == "left"
    # No comparison dataset, or a label option: nothing is filtered.
    assert len(get_valid_parent_contexts(rcacontext=VexoTestContext(dataset=dataset(child)),
                                         maintain_base_comparison_linkage=True)) == 2
    labelled = VexoTestContext(dataset=dataset(raw), comparison_dataset=dataset(raw), comparison_dataset_labels=dataset(child))
    assert len(get_valid_parent_contexts(rcacontext=labelled, maintain_base_comparison_linkage=True,
                                         data_lineage_transition_options="COMPARISON_LABEL")) == 2


def test_binding_a_test_to_a_context(lineage):
    raw, left, right, child = lineage
    test = template("t", "univariate", parameters={"dataset": None, "features": ["x"], "comparison_dataset": 7},
                    metadata={"parameters": {"dataset": {"names": ["df"]}}})
    alone = update_config_with_context(test, VexoTestContext(dataset=dataset(child, column_filter=["a"])))
    assert alone.parameters == {"dataset": child.object_id, "features": ["x"], "comparison_dataset": 7}
    assert alone.metadata == {"parameters": {"dataset": {"names": ["df"], "features": ["a"]}}}
    assert test.parameters["dataset"] is None and test.metadata == {"parameters": {"dataset": {"names": ["df"]}}}
    model = model_state("clf")
    full = VexoTestContext(dataset=dataset(child), dataset_labels=dataset(raw), comparison_dataset=dataset(left),
                           comparison_dataset_labels=dataset(right), model=VexoModel.from_scanned_state(model),
                           base_features=["b"])
    bound = update_config_with_context(test_config=test, current_context=full)
    assert bound.parameters == {"dataset": child.object_id, "features": ["b"], "comparison_dataset": left.object_id,
                                "model": model.object_id, "dataset_label": raw.object_id,
                                "comparison_dataset_label": right.object_id}
    assert {key: value["features"] for key, value in bound.metadata["parameters"].items()} == {
        "dataset": ["a", "b", "c"], "dataset_label": ["a", "b", "c"], "comparison_dataset": ["b", "c"],
        "comparison_dataset_label": ["c"]}
    # Comparison labels without a comparison dataset bind neither; no "features" parameter, none written.
    plain = template("p", "univariate", parameters={"dataset": None})
    half = VexoTestContext(dataset=dataset(child), comparison_dataset_labels=dataset(right), base_features=["b"])
    assert update_config_with_context(plain, half).parameters == {"dataset": child.object_id}


def test_update_parameter_and_metadata():
    test = template("t", "univariate", metadata={})
    update_parameter_and_metadata(test, "dataset", "features", 5, ["a"])
    assert test.parameters["dataset"] == 5 and test.metadata == {"parameters": {"dataset": {"features": ["a"]}}}
    update_parameter_and_metadata(test, "dataset", "other", 6, 1)
    assert test.metadata == {"parameters": {"dataset": {"features": ["a"], "other": 1}}} and test.parameters["dataset"] == 6
