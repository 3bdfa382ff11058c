import json

import pydot
import pytest

from vexo_lanthor.engine.utils.dot_to_json import generate_json_lineage, unquote, unquoted_attrs

# pydot's DOT parser uses pyparsing names that pyparsing now marks deprecated.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:pydot.*")


def digraph():
    return pydot.Dot(graph_name="G", graph_type="digraph")


def cluster(name, **attrs):
    return pydot.Subgraph(graph_name=name, graph_type="digraph", **attrs)


def convert(graph, **kwargs):
    return json.loads(generate_json_lineage(graph, **kwargs))


def test_worked_example_converts_exactly():
    root = digraph()
    load = cluster("cluster_load", label="load", bgcolor="#50E6FF")
    load.add_node(pydot.Node("node_a", shape="circle", label="df"))
    root.add_subgraph(load)
    root.add_node(pydot.Node("node_b", shape="circle", label="df2"))
    root.add_edge(pydot.Edge("node_a", "node_b"))
    assert generate_json_lineage(root) == (
        '{"objects": [{"label": "load", "bgcolor": "#50E6FF", "_gvid": 1, "name": "cluster_load", "nodes": [2]}, '
        '{"shape": "circle", "label": "df", "_gvid": 2, "name": "node_a"}, '
        '{"shape": "circle", "label": "df2", "_gvid": 3, "name": "node_b"}], '
        '"edges": [{"_gvid": 0, "tail": 2, "head": 3}]}'
    )
    assert root.get("_gvid") == 0 and root.get_edge_list()[0].get("_gvid") == 0


def test_empty_graph():
    root = digraph()
    assert generate_json_lineage(root) == '{"objects": [], "edges": []}'
    assert root.get("_gvid") == 0


def test_clusters_come_before_nodes_and_edges_of_inner_clusters_first():
    root = digraph()
    a, b, s2 = cluster("A"), cluster("B"), cluster("S2")
    a.add_node(pydot.Node("a1"))
    a.add_subgraph(b)
    b.add_node(pydot.Node("b1"))
    root.add_subgraph(a)
    root.add_subgraph(s2)
    root.add_node(pydot.Node("r"))
    s2.add_node(pydot.Node("s"))
    root.add_edge(pydot.Edge("r", "a1", label="root"))
    a.add_edge(pydot.Edge("a1", "b1", label="in A"))
    b.add_edge(pydot.Edge("b1", "r", label="in B"))
    s2.add_edge(pydot.Edge("s", "r", label="in S2"))
    out = convert(root)
    assert [(o["name"], o["_gvid"], o.get("nodes")) for o in out["objects"]] == [
        ("A", 1, [2, 4]),
        ("B", 2, [3]),
        ("b1", 3, None),
        ("a1", 4, None),
        ("S2", 5, [6]),
        ("s", 6, None),
        ("r", 7, None),
    ]
    assert [(e["label"], e["_gvid"], e["tail"], e["head"]) for e in out["edges"]] == [
        ("in B", 0, 3, 7),
        ("in A", 1, 4, 3),
        ("in S2", 2, 6, 7),
        ("root", 3, 7, 4),
    ]


def test_empty_cluster_and_bare_node_records():
    root = digraph()
    root.add_subgraph(cluster("empty"))
    root.add_node(pydot.Node("bare"))
    assert convert(root)["objects"] == [{"_gvid": 1, "name": "empty", "nodes": []}, {"_gvid": 2, "name": "bare"}]


def test_quotes_are_removed_once_and_numbers_stay_numbers():
    root = digraph()
    node = pydot.Node("n", fontsize=10, fillcolor='"#101010"', odd='"')
    node.obj_dict["attributes"]['"quoted key"'] = '"\\"inner\\""'
    root.add_node(node)
    (record,) = convert(root)["objects"]
    assert record == {"fontsize": 10, "fillcolor": "#101010", "odd": "", "quoted key": '\\"inner\\"', "_gvid": 1, "name": "n"}


def test_quoted_node_name_is_unquoted_while_edges_still_find_it():
    root = digraph()
    root.add_node(pydot.Node('"f,1"'))
    root.add_node(pydot.Node("x"))
    root.add_edge(pydot.Edge('"f,1"', "x"))
    out = convert(root)
    assert [o["name"] for o in out["objects"]] == ["f,1", "x"]
    assert out["edges"] == [{"_gvid": 0, "tail": 1, "head": 2}]


def test_graph_read_back_from_dot_holds_text_values():
    text = 'digraph "full-lineage" {compound=true; subgraph "cluster_f,1" {label=f; n1 [fontsize=12, label="a b"];} n2; n1 -> n2 [ltail="cluster_f,1"];}'
    (graph,) = pydot.graph_from_dot_data(text)
    out = convert(graph)
    assert out["objects"][0] == {"label": "f", "_gvid": 1, "name": "cluster_f,1", "nodes": [2]}
    assert out["objects"][1] == {"fontsize": "12", "label": "a b", "_gvid": 2, "name": "n1"}
    assert out["edges"] == [{"ltail": "cluster_f,1", "_gvid": 0, "tail": 2, "head": 3}]


def test_converting_twice_gives_the_same_text():
    root = digraph()
    c = cluster("c")
    c.add_node(pydot.Node("a"))
    root.add_subgraph(c)
    root.add_node(pydot.Node("b"))
    root.add_edge(pydot.Edge("a", "b"))
    assert generate_json_lineage(root) == generate_json_lineage(root)


def test_graph_written_after_a_conversion_and_read_back_numbers_the_same():
    # The written root carries _gvid=0 as text; it is zero, so no node takes the root's number.
    root = digraph()
    root.add_node(pydot.Node("a"))
    root.add_node(pydot.Node("b"))
    root.add_edge(pydot.Edge("a", "b"))
    first = generate_json_lineage(root)
    (read_back,) = pydot.graph_from_dot_data(root.to_string())
    assert generate_json_lineage(read_back) == first


@pytest.mark.parametrize("where", ["two clusters", "root and cluster", "same graph"])
def test_duplicate_node_name_fails_with_bare_assertion(where):
    root = digraph()
    first, second = cluster("c1"), cluster("c2")
    root.add_subgraph(first)
    root.add_subgraph(second)
    targets = {"two clusters": (first, second), "root and cluster": (root, second), "same graph": (root, root)}[where]
    for graph in targets:
        graph.add_node(pydot.Node("dup"))
    with pytest.raises(AssertionError) as info:
        generate_json_lineage(root)
    assert str(info.value) == ""
    assert root.get("_gvid") == 0  # numbers are written before the check


def test_names_differing_only_by_quotes_are_distinct():
    root = digraph()
    root.add_node(pydot.Node("n"))
    root.add_node(pydot.Node('"n"'))
    assert [o["name"] for o in convert(root)["objects"]] == ["n", "n"]


def test_edge_to_unknown_name_fails_with_key_error():
    root = digraph()
    root.add_node(pydot.Node("a"))
    root.add_edge(pydot.Edge("a", "ghost"))
    with pytest.raises(KeyError, match="ghost"):
        generate_json_lineage(root)


def test_unserialisable_attribute_value_fails_with_type_error():
    root = digraph()
    root.add_node(pydot.Node("a", weird=object()))
    with pytest.raises(TypeError):
        generate_json_lineage(root)


def test_indent_spreads_the_same_document():
    root = digraph()
    root.add_node(pydot.Node("a", label="é"))
    compact = generate_json_lineage(root)
    assert "\\u00e9" in compact
    assert generate_json_lineage(root, indent=2) == json.dumps(json.loads(compact), indent=2)


@pytest.mark.parametrize(("value", "expected"), [('"a"', "a"), ('"', ""), ('""x""', '"x"'), ("a", "a"), (12, 12), ('"a', '"a')])
def test_unquote(value, expected):
    assert unquote(value) == expected


def test_unquoted_attrs_keeps_order_and_later_key_wins_in_earlier_place():
    attrs = {'"k"': "1", "j": '"2"', "k": "3"}
    assert list(unquoted_attrs(attrs).items()) == [("k", "3"), ("j", "2")]
    assert attrs == {'"k"': "1", "j": '"2"', "k": "3"}
