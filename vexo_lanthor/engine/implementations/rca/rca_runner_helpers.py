"""The rules the lineage RCA runner applies at each node: which edges to follow, which (node, context)
pairs come next, how a context moves one step up the data lineage, and how a catalogue test is bound to
a context's datasets and model.

Stateless; nothing here logs, reads a file or catches an error.
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any, Optional

from vexo_lanthor.engine.entities.rca_config import (
    LineageTransitionOption,
    TransitionCondition,
    VexoDataset,
    VexoTestContext,
)
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, visit_key
from vexo_lanthor.engine.utils.column_crossing import parent_names

if TYPE_CHECKING:
    from networkx import DiGraph

    from vexo_lanthor.engine.entities.scanner.base_state_objects import State
    from vexo_lanthor.engine.entities.test_config import EntityTest

# The context field each lineage option moves up, in the order the options are tested.
LINEAGE_FIELDS = (
    (LineageTransitionOption.BASE, "dataset"),
    (LineageTransitionOption.COMPARISON, "comparison_dataset"),
    (LineageTransitionOption.COMPARISON_LABEL, "comparison_dataset_labels"),
    (LineageTransitionOption.BASE_LABEL, "dataset_labels"),
)
UNKNOWN_LINEAGE_TRANSITION = "Unknown data lineage transition specified."
FEATURES = "features"

CandidateTransition = tuple[str, VexoTestContext]


def is_valid_transition(*, agraph: DiGraph, anedge: tuple[str, str], current_node_has_issues: bool) -> bool:
    """Whether the edge's condition holds for the outcome of its source node."""
    condition = agraph.edges[anedge]["condition"]
    if condition == TransitionCondition.either:
        return True
    if condition == TransitionCondition.success:
        return not current_node_has_issues
    if condition == TransitionCondition.failure:
        return bool(current_node_has_issues)
    return False


def get_candidate_transitions(
    rca_graph: DiGraph,
    node: str,
    context: VexoTestContext,
    issue_features: set[str],
    node_issues_stack: list[bool],
) -> list[CandidateTransition]:
    """The (target, context) pairs to visit after `node`: out-edges in the order they were added, each
    with `context` itself or, for an edge that switches context, each parent context.

    An edge that switches context searches its parents before its condition is tested.
    """
    if node not in rca_graph:
        return []
    has_issues = any(node_issues_stack)
    candidates: list[CandidateTransition] = []
    for target in rca_graph.successors(node):
        attributes = rca_graph.edges[node, target]
        if attributes["switch_to_parent_context"]:
            contexts = get_valid_parent_contexts(
                rcacontext=context,
                feature_filter=issue_features if attributes["feature_filter"] else None,
                data_lineage_transition_options=attributes["lineage_transition_option"],
                maintain_base_comparison_linkage=attributes["maintain_base_comparison_linkage"],
            )
        else:
            contexts = [context]
        for candidate in contexts:
            if is_valid_transition(agraph=rca_graph, anedge=(node, target), current_node_has_issues=has_issues):
                candidates.append((str(target), candidate))
    return candidates


def _lineage_field(option: Any) -> str:
    for member, field in LINEAGE_FIELDS:
        if option == member:
            return field
    raise NotImplementedError(UNKNOWN_LINEAGE_TRANSITION)


def get_valid_parent_contexts(
    *,
    rcacontext: VexoTestContext,
    feature_filter: Optional[set[str]] = None,
    entrypoint: Optional[str] = None,
    data_lineage_transition_options: LineageTransitionOption = LineageTransitionOption.BASE,
    maintain_base_comparison_linkage: bool = False,
) -> list[VexoTestContext]:
    """Copies of `rcacontext` with the option's dataset moved to each of its valid parents.

    A copy shares every other field value with `rcacontext`, points back to it through `child_context`
    and starts with no parent contexts; `rcacontext` is not changed. With the base-comparison linkage,
    a move of the base (comparison) dataset is kept only onto a state on the way to the other dataset.
    """
    new_entrypoint = entrypoint if entrypoint is not None else rcacontext.entrypoint
    field = _lineage_field(data_lineage_transition_options)
    selected: Optional[VexoDataset] = getattr(rcacontext, field)
    parents = (
        []
        if selected is None
        else get_valid_parent_datastates(selected, feature_filter, set(rcacontext.base_features))
    )
    contexts = [
        rcacontext.model_copy(
            update={field: parent, "entrypoint": new_entrypoint, "child_context": rcacontext, "parent_contexts": set(),
                    "base_features": _base_features_in(selected.state, parent.state, rcacontext.base_features)}
        )
        for parent in parents
    ]
    comparison = rcacontext.comparison_dataset
    if not maintain_base_comparison_linkage or comparison is None:
        return contexts
    base_state, comparison_state = rcacontext.dataset.state, comparison.state
    path_states = base_state.get_all_states_between(parent_state=comparison_state)
    if data_lineage_transition_options == LineageTransitionOption.BASE:
        return [c for c in contexts if c.dataset.state in path_states or c.dataset.state == comparison_state]
    if data_lineage_transition_options == LineageTransitionOption.COMPARISON:
        return [
            c
            for c in contexts
            if c.comparison_dataset.state in path_states or c.comparison_dataset.state == base_state
        ]
    return contexts


def nearest_data_parents(state: State) -> list[AbstractDataState]:
    """The data states reached from `state` upward through parents that are no data states.

    A script's tables often come from objects that hold no columns (a bundled-data loader's result, a
    random generator, a path text): the walk passes over them to their own data parents, so lineage
    goes on where a table was made from such an object. Each state is visited once (lineages may
    have cycles); the answer is in (line number, state id) order.
    """
    found: dict[int, AbstractDataState] = {}
    seen: set[int] = {id(state)}
    pending = list(state.parent)
    while pending:
        parent = pending.pop()
        if id(parent) in seen:
            continue
        seen.add(id(parent))
        if isinstance(parent, AbstractDataState):
            found[id(parent)] = parent
        else:
            pending.extend(parent.parent)
    return sorted(found.values(), key=visit_key)


def crossed_names(child: AbstractDataState, parent: AbstractDataState, names: Any) -> list:
    """`names` of the child's columns as the parent names them: the same names, or across a statement that
    kept the columns in order (`column_crossing`), the parent's columns at the same positions; none of the
    parent's names where only such a crossing may link the two and there is none (`parent_names`)."""
    return parent_names(child, parent, names)


def _base_features_in(child: AbstractDataState, parent: AbstractDataState, base_features: list) -> list:
    # The child's own list where the names stay: contexts of one walk share it.
    crossed = crossed_names(child, parent, base_features)
    return base_features if crossed == list(base_features) else crossed


def get_valid_parent_datastates(
    dataset: VexoDataset,
    feature_filter: Optional[set[str]] = None,
    required_base_features: Optional[set[str]] = None,
) -> list[VexoDataset]:
    """The data parents of the dataset's state (`nearest_data_parents`) that still hold their values and hold
    the required base features (all of them) or, when none are required, at least one filtered feature;
    every such data parent when there is no filter.

    Parents come in (line number, state id) order; a kept parent's columns are its filtered features,
    sorted, or all its features without a filter.
    """
    kept = []
    filters: dict[int, Optional[set[str]]] = {}
    for parent in nearest_data_parents(dataset.state):
        if not parent.value_held:
            # An empty stand-in of values let go or never kept: a test there would find nothing.
            continue
        # An unlabelled array's columns go on in the table it was made from, at the same positions.
        required = set(crossed_names(dataset.state, parent, required_base_features or ())) or None
        if feature_filter is not None:
            filters[id(parent)] = set(crossed_names(dataset.state, parent, feature_filter))
        if feature_filter is None:
            keep = True
        elif required is None:
            keep = any(parent.feature_present_in_datastate(afeature=name) for name in filters[id(parent)])
        else:
            features = list(parent.features)
            keep = all(name in features for name in required)
        if keep:
            kept.append(parent)
    datasets = []
    for parent in kept:
        column_filter = None
        if feature_filter is not None:
            features = list(parent.features)
            column_filter = sorted(name for name in filters[id(parent)] if name in features)
        datasets.append(VexoDataset.from_scanned_state(astate=parent, is_base=False, column_filter=column_filter))
    return datasets


def update_config_with_context(test_config: EntityTest, current_context: VexoTestContext) -> EntityTest:
    """A deep copy of the test bound to the context: its model, datasets and labels by object id (with
    their columns in the metadata), and its base features when the test takes "features"."""
    config = copy.deepcopy(test_config)
    if current_context.model is not None:
        config.parameters["model"] = current_context.model.state.object_id
    if FEATURES in config.parameters and current_context.base_features:
        config.parameters[FEATURES] = list(current_context.base_features)
    bindings = [("dataset", current_context.dataset)]
    if current_context.dataset_labels is not None:
        bindings.append(("dataset_label", current_context.dataset_labels))
    if current_context.comparison_dataset is not None:
        bindings.append(("comparison_dataset", current_context.comparison_dataset))
        if current_context.comparison_dataset_labels is not None:
            bindings.append(("comparison_dataset_label", current_context.comparison_dataset_labels))
    for key, dataset in bindings:
        update_parameter_and_metadata(
            test_config=config,
            akey=key,
            asubkey=FEATURES,
            parameter_value=dataset.state.object_id,
            metadata_value=list(dataset.columns),
        )
    return config


def update_parameter_and_metadata(
    test_config: EntityTest, akey: str, asubkey: str, parameter_value: int, metadata_value: Any
) -> None:
    """Set parameter `akey` and, under metadata "parameters", `akey` / `asubkey`, keeping other entries."""
    test_config.parameters[akey] = parameter_value
    if "parameters" not in test_config.metadata:
        test_config.metadata["parameters"] = {}
    parameters = test_config.metadata["parameters"]
    if akey not in parameters:
        parameters[akey] = {}
    parameters[akey][asubkey] = metadata_value
