"""JSON form of a pydot graph, made without Graphviz: a flat list of clusters and
nodes and a list of edges that refer to each other by ``_gvid`` numbers.

The lineage graph builder (``lineage_utils``) returns this text for the "json"
format; the daemon sends it to the editor extension.
"""

import itertools
import json
from collections.abc import Iterator
from typing import Any, NewType, NotRequired, Optional, TypedDict, Union

import pydot

NodeName = NewType("NodeName", str)

GraphLike = Union[pydot.Dot, pydot.Subgraph]


class NodeDict(TypedDict):
    name: NodeName
    _gvid: int
    nodes: NotRequired[list[int]]


class EdgeDict(TypedDict):
    _gvid: int
    head: int
    tail: int


def unquote(text: Any) -> Any:
    """``text`` without one pair of surrounding double quotes; anything else unchanged."""
    if isinstance(text, str) and text.startswith('"') and text.endswith('"'):
        # A lone '"' both starts and ends with a quote and becomes empty text.
        return text[1:-1]
    return text


def unquoted_attrs(node_attrs: dict[Any, Any]) -> dict[Any, Any]:
    """A new ordered map with every key and value unquoted."""
    return {unquote(key): unquote(value) for key, value in node_attrs.items()}


def get_node_name(node: Union[pydot.Node, pydot.Subgraph]) -> NodeName:
    return NodeName(unquote(node.get_name()))


def set_node_gvids(dot_lineage: GraphLike, gvid_counter: Optional[Iterator[int]] = None) -> None:
    """Number the graph, then depth first each cluster before its contents, clusters before nodes."""
    if gvid_counter is None:
        gvid_counter = itertools.count()
    # A graph read back from DOT text holds its number as text: "0" is zero too.
    if unquote(dot_lineage.get("_gvid")) in (None, 0, "0", ""):
        dot_lineage.set("_gvid", next(gvid_counter))
    for subgraph in dot_lineage.get_subgraph_list():
        subgraph.set("_gvid", next(gvid_counter))
        set_node_gvids(subgraph, gvid_counter)
    for node in dot_lineage.get_node_list():
        node.set("_gvid", next(gvid_counter))


def set_edge_gvids(dot_lineage: GraphLike, gvid_counter: Optional[Iterator[int]] = None) -> None:
    """Number the edges: those of every cluster (its own clusters first) before the graph's own."""
    if gvid_counter is None:
        gvid_counter = itertools.count()
    for subgraph in dot_lineage.get_subgraph_list():
        set_edge_gvids(subgraph, gvid_counter)
    for edge in dot_lineage.get_edge_list():
        edge.set("_gvid", next(gvid_counter))


def _enumerate_node_names(dot_lineage: GraphLike, all_nodes_by_name: dict[str, pydot.Node]) -> None:
    for node in dot_lineage.get_node_list():
        name = node.get_name()
        if name in all_nodes_by_name:
            # Edge ends are looked up by name: a second node of one name would be ambiguous.
            raise AssertionError
        all_nodes_by_name[name] = node
    for subgraph in dot_lineage.get_subgraph_list():
        _enumerate_node_names(subgraph, all_nodes_by_name)


def _generate_nodes_and_edges(
    dot_lineage: GraphLike, all_nodes_by_name: dict[str, pydot.Node]
) -> tuple[list[NodeDict], list[EdgeDict], list[NodeDict]]:
    """Records of everything below ``dot_lineage``, its edges at any depth, and its direct children."""

    def make_node(element: Union[pydot.Node, pydot.Subgraph]) -> NodeDict:
        record = unquoted_attrs(element.get_attributes())
        record["name"] = get_node_name(element)
        return record

    def make_edge(edge: pydot.Edge) -> EdgeDict:
        record = unquoted_attrs(edge.get_attributes())
        record["tail"] = all_nodes_by_name[edge.get_source()].get("_gvid")
        record["head"] = all_nodes_by_name[edge.get_destination()].get("_gvid")
        return record

    records: list[NodeDict] = []
    edge_records: list[EdgeDict] = []
    children: list[NodeDict] = []
    for subgraph in dot_lineage.get_subgraph_list():
        record = make_node(subgraph)
        records.append(record)
        children.append(record)
        sub_records, sub_edges, sub_children = _generate_nodes_and_edges(subgraph, all_nodes_by_name)
        record["nodes"] = [child["_gvid"] for child in sub_children]
        records.extend(sub_records)
        edge_records.extend(sub_edges)
    for node in dot_lineage.get_node_list():
        record = make_node(node)
        records.append(record)
        children.append(record)
    for edge in dot_lineage.get_edge_list():
        edge_records.append(make_edge(edge))
    return records, edge_records, children


def generate_json_lineage(dot_lineage: pydot.Dot, indent: Optional[int] = None) -> str:
    """The JSON text of ``dot_lineage``; its elements keep the ``_gvid`` numbers given here."""
    set_node_gvids(dot_lineage)
    set_edge_gvids(dot_lineage)
    all_nodes_by_name: dict[str, pydot.Node] = {}
    _enumerate_node_names(dot_lineage, all_nodes_by_name)
    objects, edges, _ = _generate_nodes_and_edges(dot_lineage, all_nodes_by_name)
    return json.dumps({"objects": objects, "edges": edges}, indent=indent)
