"""The lineage graph of a set of linked states, as DOT text or as JSON.

Every state is a circle inside nested clusters of the user functions and loops
it was recorded in; the operations that produced states are diamonds.  The scan
result store and the RCA results call `create_lineage_graph_from_nodes`.

States are visited in a fixed order (line number, then the order the states
were handed in, then state id), so labels, clusters and edges come out the same
on every run of a script: state ids are random, so states of one line are told
apart by the order of the store (a set handed in has none of its own: its states
go by their ids).  States are tested with
``is None``, never by truth: a data state's truth is its length, which may run
a Spark job or fail.
"""

import re
from collections import defaultdict
from collections.abc import Callable, Iterable
from typing import Any, Optional, Union

import pydot
from astroid import nodes
from pydot.core import make_quoted

from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    AbstractAgentState,
    AbstractDataState,
    FunctionMapping,
    State,
    UnstructuredState,
)
from vexo_lanthor.engine.utils.dot_to_json import generate_json_lineage

LINEAGE_GRAPH_NAME = "full-lineage"
CLUSTER_PREFIX = "cluster_"
CLUSTER_COLOR = "#50E6FF"
FUNCTION_NODE_COLOR = "#46A0FF"
DATA_STATE_COLOR = "#FFE18E"
AGENT_STATE_COLOR = "#088F8F"
UNSTRUCTURED_STATE_COLOR = "#DAB1DA"
MODULE_LEVEL = "main"

GraphLike = Union[pydot.Dot, pydot.Subgraph]


def _visit_key(state: State) -> tuple[int, int, str]:
    return state.line_no, 0, str(state.state_id)


def _visit_key_by(order: dict[State, int]) -> Callable[[State], tuple[int, int, str]]:
    """The visiting order with states of one line in ``order`` (their places; a record equal to a drawn
    one, as a parent may be, takes its place), others after."""
    last = len(order)

    def key(state: State) -> tuple[int, int, str]:
        return state.line_no, order.get(state, last), str(state.state_id)

    return key


def _state_node_name(state: State) -> str:
    return f"node_{state.state_id.hex}"


def _dot_node_name(name: str) -> str:
    # pydot reads an unquoted name "a:b" as node "a" with port ":b", so a
    # statement node for df[:100] would lose most of its name, and it writes a
    # name that starts with a quote as it is: such names are stored quoted
    # (the JSON form removes the quotes again).
    return make_quoted(name) if ":" in name or name.startswith('"') else name


# pydot writes a value shaped like "<...>" bare, which DOT reads as an HTML
# label: "<lambda>" would be drawn as "lambda".
_HTML_LIKE = re.compile(r"<.*>", re.S)


def _dot_label(text: str) -> str:
    """A label stored so that DOT shows it as the text itself (the JSON form removes the quotes again)."""
    return make_quoted(text) if _HTML_LIKE.fullmatch(text) else text


def _cluster_label(entry: str) -> str:
    """A stack entry without its last comma and what follows (a frame hash or loop line)."""
    return entry.rsplit(",", 1)[0] if "," in entry else entry


def _function_node(name: str, label: str) -> pydot.Node:
    return pydot.Node(
        _dot_node_name(name),
        style="filled",
        fillcolor=FUNCTION_NODE_COLOR,
        shape="diamond",
        label=_dot_label(label),
        fontsize=12,
    )


def state_get_name(state: State, visit_key: Callable[[State], Any] = _visit_key) -> str:
    """The display name: the state's own name, else one taken from its parents or variables, else its kind's."""
    if state.state_name:
        return state.state_name
    if state.parent:
        parents = sorted(state.parent, key=visit_key)
        for parent in parents:
            if parent.state_name and parent.state_name in state.names:
                return parent.state_name
        if state.names:
            return sorted(state.names)[0]
        for parent in parents:
            if parent.state_name:
                return parent.state_name
    if isinstance(state, AbstractDataState):
        return "AnonymousDFState"
    if isinstance(state, AbstractAgentState):
        return "AnonymousAgentState"
    if isinstance(state, UnstructuredState):
        return "AnonymousUnstructuredState"
    return "AnonymousState"


def state_to_node(
    state: State, shape: str = "circle", style: str = "filled", fillcolor: str = DATA_STATE_COLOR, fontsize: int = 12
) -> pydot.Node:
    """The state's circle, without its label."""
    if isinstance(state, AbstractAgentState):
        fillcolor = AGENT_STATE_COLOR
    elif isinstance(state, UnstructuredState):
        fillcolor = UNSTRUCTURED_STATE_COLOR
    return pydot.Node(_state_node_name(state), style=style, fillcolor=fillcolor, shape=shape, fontsize=fontsize)


def _call_node(mapping: FunctionMapping) -> pydot.Node:
    return _function_node(f"{mapping.function_name},{mapping.function_id}", mapping.function_name)


def _parent_link(parent_node_name: str, call_node: pydot.Node) -> pydot.Edge:
    return pydot.Edge(parent_node_name, call_node.get_name())


def state_get_parent_func_nodes(
    state: State, restricted_parent_subset: Optional[set[State]] = None
) -> list[tuple[pydot.Node, pydot.Edge]]:
    """The call node of the state's producing function, paired with one parent link per qualifying
    parent, in parent visiting order; empty without a mapping or without such parents."""
    mapping = state.parent_func_mapping
    if mapping is None:
        return []
    call_node = _call_node(mapping)
    return [
        (call_node, _parent_link(_state_node_name(parent), call_node))
        for parent in sorted(state.parent, key=_visit_key)
        if restricted_parent_subset is None or parent in restricted_parent_subset
    ]


def add_edge_to_lineage(dot_lineage: GraphLike, edge_to_add: pydot.Edge) -> None:
    """Add the edge unless this graph already holds one with the same ends."""
    # get_edge is a lookup by (source, destination), not a scan of the edge list.
    if not dot_lineage.get_edge(edge_to_add.get_source(), edge_to_add.get_destination()):
        dot_lineage.add_edge(edge_to_add)


def add_func_cluster(graph: GraphLike, func_name: str) -> None:
    """Add the cluster of the stack entry ``func_name`` to ``graph`` (no check for an existing one)."""
    graph.add_subgraph(
        pydot.Subgraph(
            graph_name=CLUSTER_PREFIX + func_name,
            graph_type="digraph",
            label=_dot_label(_cluster_label(func_name)),
            bgcolor=CLUSTER_COLOR,
        )
    )


def find_subgraph(graph: GraphLike, graph_name: str) -> Optional[pydot.Subgraph]:
    """The first cluster of that name below ``graph``, depth first in pre-order."""
    for subgraph in graph.get_subgraph_list():
        if subgraph.get_name() == graph_name:
            return subgraph
        found = find_subgraph(subgraph, graph_name)
        if found is not None:
            return found
    return None


def format_func_name(node: nodes.NodeNG) -> str:
    """The operation text of a syntax node: its source up to the first "("."""
    return node.as_string().split("(", 1)[0]


class _LineageBuilder:
    """Working data of one drawing: the graph, the clusters made, and the label counters."""

    def __init__(self, states_in_lineage: Iterable[State]) -> None:
        # Set membership goes by (value identity, function stack): a parent may be a
        # different record equal to the one drawn, so links start at the drawn one.
        self.drawn: dict[State, State] = {}
        for state in states_in_lineage:
            self.drawn.setdefault(state, state)
        # A set has no order of its own: its states of one line go by their ids, as they always did.
        ordered = not isinstance(states_in_lineage, (set, frozenset))
        self.visit_key = _visit_key_by({state: place for place, state in enumerate(self.drawn)} if ordered else {})
        self.dot_lineage = pydot.Dot(graph_name=LINEAGE_GRAPH_NAME, graph_type="digraph", compound="true")
        self.graph_list: list[str] = []
        self.df_counter: defaultdict[tuple[str, ...], defaultdict[str, int]] = defaultdict(lambda: defaultdict(int))
        # The first cluster made for each function: cluster names up to their last comma.
        self.first_cluster_of: dict[str, str] = {}
        # Every node name in the graph at any depth: a node is added once, so
        # the JSON form (which indexes nodes by name) never meets a duplicate.
        self.node_names: set[str] = set()
        # The last node and the last circle added to each graph, keyed by the
        # graph's attribute store (pydot hands out a new wrapper per lookup):
        # listing a cluster's nodes for every state would be quadratic.
        self.last_node: dict[int, pydot.Node] = {}
        self.last_circle: dict[int, pydot.Node] = {}
        self.found_clusters: dict[str, Optional[pydot.Subgraph]] = {}

    def add_node(self, graph: GraphLike, node: pydot.Node) -> None:
        if node.get_name() in self.node_names:
            return
        self.node_names.add(node.get_name())
        graph.add_node(node)
        self.last_node[id(graph.obj_dict)] = node
        if node.get("shape") == "circle":
            self.last_circle[id(graph.obj_dict)] = node

    def find_cluster(self, name: str) -> Optional[pydot.Subgraph]:
        if name not in self.found_clusters:
            self.found_clusters[name] = find_subgraph(self.dot_lineage, name)
        return self.found_clusters[name]

    def innermost_cluster(self, func_stack: tuple[str, ...]) -> GraphLike:
        func_graph: GraphLike = self.dot_lineage
        if len(func_stack) <= 1:
            return func_graph
        for entry in func_stack:
            if entry == MODULE_LEVEL:
                continue
            name = CLUSTER_PREFIX + entry
            if not func_graph.get_subgraph(name):
                add_func_cluster(func_graph, entry)
                self.graph_list.append(name)
                self.first_cluster_of.setdefault(_cluster_label(name), name)
                # A new cluster may precede a known one of its name in search order.
                self.found_clusters.clear()
            func_graph = func_graph.get_subgraph(name)[0]
        return func_graph

    def draw(self, state: State) -> None:
        stack = state.func_stack
        name = state_get_name(state, self.visit_key)
        label = name + "`" * self.df_counter[stack][name]
        self.df_counter[stack][name] += 1
        func_graph = self.innermost_cluster(stack)

        state_node = state_to_node(state)
        state_node.set("label", _dot_label(label))
        self.add_node(func_graph, state_node)
        state_node_name = state_node.get_name()

        mapping = state.parent_func_mapping
        parents = [] if mapping is None else [
            self.drawn[parent] for parent in sorted(state.parent, key=self.visit_key) if parent in self.drawn
        ]
        if not parents:
            if state.node is not None:
                statement = state.node
                assigned = isinstance(statement, (nodes.Assign, nodes.AnnAssign)) and statement.value is not None
                operation = format_func_name(statement.value if assigned else statement)
                statement_node = _function_node(f"{operation},{state.state_id}", operation)
                self.add_node(func_graph, statement_node)
                add_edge_to_lineage(self.dot_lineage, pydot.Edge(statement_node.get_name(), state_node_name))
            return

        cluster_name = self.first_cluster_of.get(CLUSTER_PREFIX + mapping.function_name)
        cluster = None if cluster_name is None else self.find_cluster(cluster_name)
        last = None
        if cluster is not None:
            # Its last state node, else its last node of any kind.
            last = self.last_circle.get(id(cluster.obj_dict))
            if last is None:
                last = self.last_node.get(id(cluster.obj_dict))
        if last is not None:
            add_edge_to_lineage(func_graph, pydot.Edge(last.get_name(), state_node_name, ltail=cluster.get_name()))
            return
        # No cluster for the function, or one without a node of its own to
        # start an edge from: draw the call itself.
        call_node = _call_node(mapping)
        self.add_node(func_graph, call_node)
        for parent in parents:
            add_edge_to_lineage(self.dot_lineage, _parent_link(_state_node_name(parent), call_node))
        add_edge_to_lineage(self.dot_lineage, pydot.Edge(call_node.get_name(), state_node_name))


def create_lineage_graph_from_nodes(states_in_lineage: Iterable[State], lineage_format: str = "dot") -> str:
    """The lineage graph of ``states_in_lineage`` as DOT text ("dot") or JSON text ("json"); states of one
    line are drawn in the order they are given (a list in store order draws the same graph on every run)."""
    builder = _LineageBuilder(states_in_lineage)
    for state in sorted(builder.drawn.values(), key=builder.visit_key):
        builder.draw(state)
    if lineage_format == "dot":
        return builder.dot_lineage.to_string()
    if lineage_format == "json":
        return generate_json_lineage(builder.dot_lineage)
    raise ValueError(f"Invalid format: {lineage_format}")
