"""JSON form of a pydot graph, made without Graphviz: a flat list of clusters and
nodes and a list of edges that refer to each other by ``_gvid`` numbers.

The lineage graph builder (``lineage_utils``) returns this text for the "json"
format; the daemon sends it to the editor extension.  Started as the main
program with a script path, the module scans the script and writes its lineage
graph to /tmp as DOT text and as this JSON form.
"""

import contextlib
import itertools
import json
import os
import sys
import tempfile
from collections.abc import Iterator
from pathlib import Path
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


# ----------------------------------------------------------------------
# Lineage export tool: ``python -m vexo_lanthor.engine.utils.dot_to_json script.py``

DOT_OUTPUT = "/tmp/dot_to_json.dot"
JSON_OUTPUT = "/tmp/dot_to_json.json"


def _output_path(default: str) -> str:
    """`default`'s file in the folder ``TMPDIR`` names when it is set (as the system's temporary files go
    there), else `default` itself."""
    folder = os.environ.get("TMPDIR")
    return os.path.join(folder, os.path.basename(default)) if folder else default


def _replace_file(path: str, text: str) -> None:
    """Write ``text`` to ``path`` through a private temporary file beside it, then swap it in.

    The name is replaced, never opened: a link planted there is not followed,
    and a file of another user in a shared folder makes the swap fail.
    """
    folder, name = os.path.split(path)
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", dir=folder)
    try:
        with os.fdopen(handle, "w") as stream:
            stream.write(text)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _export_lineage(argv: list[str]) -> int:
    """Scan the script named by ``argv[1]`` and write its lineage as DOT and as JSON; the exit status."""
    if len(argv) < 2:
        print(f"Usage: {argv[0]} script.py", file=sys.stderr)
        return 1
    script_path = Path(argv[1])
    # Read before the working directory changes: a relative path names a file of the starting directory.
    code = script_path.read_text()
    folder = script_path.parent
    if str(folder) != ".":
        os.chdir(folder)
    # Loaded only now: the scanner takes seconds to import and is not needed for the usage line.
    from vexo_lanthor.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(code, scan_globals={"__file__": str(script_path)})
    dot_text = result.create_full_lineage_graph("dot")
    _replace_file(_output_path(DOT_OUTPUT), dot_text)
    graphs = pydot.graph_from_dot_data(dot_text)
    if not graphs:
        raise AssertionError
    _replace_file(_output_path(JSON_OUTPUT), generate_json_lineage(graphs[0]))
    return 0


if __name__ == "__main__":
    sys.exit(_export_lineage(sys.argv))
