import json
import uuid

import astroid
import numpy as np
import pandas as pd
import pydot
import pytest

from vexo_lanthor.engine.entities.scanner import (
    AbstractAgentState,
    AbstractDataState,
    DataframeState,
    FunctionMapping,
    ModelState,
    UnstructuredState,
)
from vexo_lanthor.engine.utils import create_lineage_graph_from_nodes as reexported
from vexo_lanthor.engine.utils.lineage_utils import (
    add_edge_to_lineage,
    add_func_cluster,
    create_lineage_graph_from_nodes,
    find_subgraph,
    format_func_name,
    state_get_name,
)

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning:pydot.*")

_ids = iter(range(1, 10_000))


def data_state(name=None, line=1, stack=("main",), node=None, names=(), value=None, cls=DataframeState):
    return cls(
        state_id=uuid.UUID(int=next(_ids)),
        line_no=line,
        value=pd.DataFrame() if value is None else value,
        state_name=name,
        func_stack=stack,
        node=node,
        names=set(names),
    )


def link(child, *parents, function=None):
    for parent in parents:
        child.parent.add(parent)
        parent.children.add(child)
    if function is not None:
        child.parent_func_mapping = function


def objects(states):
    return json.loads(create_lineage_graph_from_nodes(set(states), "json"))


def by_label(out):
    return {o["label"]: o for o in out["objects"]}


def test_reexported_by_the_utilities_package():
    assert reexported is create_lineage_graph_from_nodes


def test_empty_set():
    assert create_lineage_graph_from_nodes(set(), "json") == '{"objects": [], "edges": []}'
    dot = create_lineage_graph_from_nodes(set())
    assert dot.split() == ['digraph', '"full-lineage"', "{", "compound=true;", "}"]


@pytest.mark.parametrize("fmt", ["DOT", "Json", "svg"])
def test_unknown_format(fmt):
    with pytest.raises(ValueError, match=f"^Invalid format: {fmt}$"):
        create_lineage_graph_from_nodes({data_state("df")}, fmt)


def test_read_csv_statement_gives_circle_diamond_and_edge():
    state = data_state("df", node=astroid.extract_node("df = pd.read_csv(path)"))
    hex_id, text_id = state.state_id.hex, str(state.state_id)
    assert objects([state]) == {
        "objects": [
            {"style": "filled", "fillcolor": "#FFE18E", "shape": "circle", "fontsize": 12, "label": "df",
             "_gvid": 1, "name": f"node_{hex_id}"},
            {"style": "filled", "fillcolor": "#46A0FF", "shape": "diamond", "label": "pd.read_csv", "fontsize": 12,
             "_gvid": 2, "name": f"pd.read_csv,{text_id}"},
        ],
        "edges": [{"_gvid": 0, "tail": 2, "head": 1}],
    }
    dot = create_lineage_graph_from_nodes({state})
    assert f'"pd.read_csv,{text_id}" -> node_{hex_id};' in dot


def test_statement_node_name_with_comma_and_colon_survives_dot_and_json():
    state = data_state("head", node=astroid.extract_node("head = df[:100]"))
    dot = create_lineage_graph_from_nodes({state})
    (graph,) = pydot.graph_from_dot_data(dot)
    names = {n.get_name().strip('"') for n in graph.get_node_list()}
    assert names == {f"node_{state.state_id.hex}", f"df[:100],{state.state_id}"}
    out = objects([state])
    assert out["objects"][1]["name"] == f"df[:100],{state.state_id}"
    assert out["edges"] == [{"_gvid": 0, "tail": 2, "head": 1}]


def test_non_assignment_statement_uses_the_whole_statement():
    state = data_state("df", node=astroid.extract_node("df.dropna(inplace=True)"))
    assert by_label(objects([state]))["df.dropna"]["shape"] == "diamond"


def test_same_name_under_same_stack_gets_backticks_in_visiting_order():
    first, second = data_state("df", line=1), data_state("df", line=2)
    other = data_state("df", line=3, stack=("main", "f,1"))
    labels = {o["name"]: o["label"] for o in objects([second, other, first])["objects"] if "shape" in o}
    assert labels[f"node_{first.state_id.hex}"] == "df"
    assert labels[f"node_{second.state_id.hex}"] == "df`"
    assert labels[f"node_{other.state_id.hex}"] == "df"
    dot = create_lineage_graph_from_nodes({first, second})
    assert 'label="df`"' in dot


def test_function_and_loop_clusters_nest_and_are_reused():
    outer = data_state("a", line=1, stack=("main", "load,8812"))
    inner = data_state("b", line=2, stack=("main", "load,8812", "for row in rows:,#7"))
    out = objects([outer, inner])
    assert [(o["name"], o.get("nodes")) for o in out["objects"]] == [
        ("cluster_load,8812", [2, 4]),
        ("cluster_for row in rows:,#7", [3]),
        (f"node_{inner.state_id.hex}", None),
        (f"node_{outer.state_id.hex}", None),
    ]
    assert out["objects"][0]["label"] == "load" and out["objects"][0]["bgcolor"] == "#50E6FF"
    assert out["objects"][1]["label"] == "for row in rows:"


@pytest.mark.parametrize("stack", [("load,1",), ("main", "main"), ()])
def test_stacks_without_a_cluster_entry_stay_in_the_root(stack):
    out = objects([data_state("df", stack=stack)])
    assert [o.get("shape") for o in out["objects"]] == ["circle"]


def test_call_node_with_parents_in_the_set_and_no_cluster():
    raw, lookup = data_state("raw", line=1), data_state("lookup", line=2)
    clean = FunctionMapping(function_name="clean")
    result = data_state("out", line=5, stack=("main", "report,3"))
    link(result, raw, lookup, function=clean)
    out = objects([raw, lookup, result])
    names = {o["_gvid"]: o["name"] for o in out["objects"]}
    call = by_label(out)["clean"]
    assert call["name"] == f"clean,{clean.function_id}" and call["shape"] == "diamond"
    cluster = out["objects"][0]
    assert cluster["name"] == "cluster_report,3" and call["_gvid"] in cluster["nodes"]
    assert sorted((names[e["tail"]], names[e["head"]]) for e in out["edges"]) == sorted([
        (f"node_{raw.state_id.hex}", call["name"]),
        (f"node_{lookup.state_id.hex}", call["name"]),
        (call["name"], f"node_{result.state_id.hex}"),
    ])


def test_parents_outside_the_set_count_as_none():
    outside = data_state("raw")
    with_node = data_state("a", line=2, node=astroid.extract_node("a = clean(raw)"))
    without_node = data_state("b", line=3)
    link(with_node, outside, function=FunctionMapping(function_name="clean"))
    link(without_node, outside, function=FunctionMapping(function_name="clean"))
    labels = sorted(o["label"] for o in objects([with_node, without_node])["objects"])
    assert labels == ["a", "b", "clean"]


def test_result_of_a_function_with_a_cluster_joins_the_first_cluster_of_that_name():
    clean = FunctionMapping(function_name="clean")
    raw = data_state("raw", line=1)
    inside_first = data_state("tmp", line=2, stack=("main", "clean,100"))
    inside_second = data_state("tmp2", line=3, stack=("main", "clean,200"))
    result = data_state("out", line=9)
    link(result, raw, inside_first, function=clean)
    out = objects([raw, inside_first, inside_second, result])
    names = {o["_gvid"]: o["name"] for o in out["objects"]}
    assert not [o for o in out["objects"] if o.get("shape") == "diamond"]  # no call node
    assert [(names[e["tail"]], names[e["head"]], e["ltail"]) for e in out["edges"]] == [
        (f"node_{inside_first.state_id.hex}", f"node_{result.state_id.hex}", "cluster_clean,100")
    ]
    dot = create_lineage_graph_from_nodes({raw, inside_first, inside_second, result})
    assert 'ltail="cluster_clean,100"' in dot


def test_cluster_result_edge_lies_in_the_innermost_cluster_and_starts_at_the_last_circle():
    clean = FunctionMapping(function_name="clean")
    first = data_state("t1", line=2, stack=("main", "clean,1"), node=astroid.extract_node("t1 = f(x)"))
    last = data_state("t2", line=3, stack=("main", "clean,1"))
    parent = data_state("p", line=1)
    result = data_state("r", line=8, stack=("main", "report,5"))
    link(result, parent, function=clean)
    out = objects([first, last, parent, result])
    report = next(o for o in out["objects"] if o["name"] == "cluster_report,5")
    names = {o["_gvid"]: o["name"] for o in out["objects"]}
    (edge,) = out["edges"][:1]
    assert names[edge["tail"]] == f"node_{last.state_id.hex}" and edge["ltail"] == "cluster_clean,1"
    assert edge["head"] in report["nodes"]


def test_a_call_node_shared_by_states_in_two_clusters_is_added_once():
    clean = FunctionMapping(function_name="clean")
    raw = data_state("raw", line=1)
    a = data_state("a", line=2, stack=("main", "f,1"))
    b = data_state("b", line=3, stack=("main", "g,2"))
    link(a, raw, function=clean)
    link(b, raw, function=clean)
    out = objects([raw, a, b])  # would fail on a duplicate node name
    assert [o["label"] for o in out["objects"]].count("clean") == 1
    names = {o["_gvid"]: o["name"] for o in out["objects"]}
    call = f"clean,{clean.function_id}"
    assert sorted((names[e["tail"]], names[e["head"]]) for e in out["edges"]) == sorted([
        (f"node_{raw.state_id.hex}", call),
        (call, f"node_{a.state_id.hex}"),
        (call, f"node_{b.state_id.hex}"),
    ])


def test_a_matched_cluster_without_nodes_of_its_own_draws_the_call():
    clean = FunctionMapping(function_name="clean")
    in_loop = data_state("row", line=2, stack=("main", "clean,1", "for r in rows:,#3"))
    raw = data_state("raw", line=1)
    result = data_state("out", line=9)
    link(result, raw, function=clean)
    out = objects([raw, in_loop, result])
    assert by_label(out)["clean"]["shape"] == "diamond"
    assert len(out["edges"]) == 2 and all("ltail" not in e for e in out["edges"])


def test_an_edge_is_drawn_once_per_graph():
    root = pydot.Dot(graph_type="digraph")
    for _ in range(3):
        add_edge_to_lineage(root, pydot.Edge("a", "b"))
    add_edge_to_lineage(root, pydot.Edge("b", "a"))
    assert [(e.get_source(), e.get_destination()) for e in root.get_edge_list()] == [("a", "b"), ("b", "a")]


class Agent(AbstractAgentState[object]):
    @property
    def system_prompt(self):
        return "be helpful"

    @property
    def tools(self):
        return []

    @property
    def model(self):
        return "test"


class ExplodingLength(AbstractDataState[object]):
    """A data state whose truth cannot be asked (a Spark job, an unsized dataset)."""

    @property
    def features(self):
        return ["x"]

    @property
    def dataframe(self):
        return pd.DataFrame({"x": []})

    def __len__(self):
        raise RuntimeError("length asked")


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


@pytest.mark.parametrize(
    ("make", "colour", "label"),
    [
        (lambda: Agent(line_no=1, value=object()), "#088F8F", "AnonymousAgentState"),
        (lambda: UnstructuredState(line_no=1, value=3), "#DAB1DA", "AnonymousUnstructuredState"),
        (lambda: data_state(), "#FFE18E", "AnonymousDFState"),
        (lambda: ModelState(line_no=1, value=Classifier()), "#FFE18E", "AnonymousState"),
        (lambda: ExplodingLength(line_no=1, value=object()), "#FFE18E", "AnonymousDFState"),
    ],
)
def test_fill_colours_and_kind_names(make, colour, label):
    (record,) = objects([make()])["objects"]
    assert (record["fillcolor"], record["label"]) == (colour, label)


def test_states_are_never_tested_for_truth():
    parent = ExplodingLength(line_no=1, value=object(), state_name="p")
    child = ExplodingLength(line_no=2, value=object())
    link(child, parent, function=FunctionMapping(function_name="f"))
    assert sorted(o["label"] for o in objects([parent, child])["objects"]) == ["f", "p", "p`"]


@pytest.mark.parametrize(
    ("own_names", "expected"),
    [({"raw", "x"}, "raw"), ({"y", "x"}, "x"), (set(), "raw")],
)
def test_display_name_from_parents_and_variables(own_names, expected):
    unnamed_parent = data_state(None, line=1)
    parent = data_state("raw", line=2)
    state = data_state(None, line=3, names=own_names)
    link(state, unnamed_parent, parent)
    assert state_get_name(state) == expected


def test_display_name_without_parents_ignores_variables():
    assert state_get_name(data_state(None, names={"x"})) == "AnonymousDFState"
    assert state_get_name(data_state("", names={"x"})) == "AnonymousDFState"


def test_find_subgraph_searches_every_depth():
    root = pydot.Dot(graph_type="digraph")
    add_func_cluster(root, "a,1")
    add_func_cluster(root, "b,2")
    second = root.get_subgraph("cluster_b,2")[0]
    add_func_cluster(second, "c,3")
    add_func_cluster(second.get_subgraph("cluster_c,3")[0], "d,4")
    assert find_subgraph(root, "cluster_d,4").get("label") == "d"
    assert find_subgraph(root, "cluster_e,5") is None


@pytest.mark.parametrize(
    ("source", "expected"),
    [("pd.read_csv(path)", "pd.read_csv"), ("df[:100]", "df[:100]"), ("f(g(x))", "f"), ("a + b", "a + b")],
)
def test_format_func_name(source, expected):
    assert format_func_name(astroid.extract_node(source)) == expected


def test_output_does_not_depend_on_set_construction_order():
    states = [data_state(f"s{i}", line=i % 3, stack=("main", f"f{i % 2},1")) for i in range(12)]
    for i in range(1, 12):
        link(states[i], states[i - 1], function=FunctionMapping(function_id=uuid.UUID(int=i), function_name=f"f{i % 2}"))
    forward = create_lineage_graph_from_nodes(set(states), "json")
    assert create_lineage_graph_from_nodes(set(reversed(states)), "json") == forward
    json.loads(forward)


def test_numpy_states_draw_like_any_data_state():
    from vexo_lanthor.engine.entities.scanner.datastate_objects import NumpyArrayState

    state = data_state("arr", value=np.zeros(3), cls=NumpyArrayState)
    assert objects([state])["objects"][0]["fillcolor"] == "#FFE18E"


def test_html_shaped_names_are_quoted_labels_in_dot_and_plain_in_json():
    # Unquoted, DOT reads <lambda> as an HTML label and draws "lambda".
    mapping = FunctionMapping(function_name="<lambda>")
    raw = data_state("raw", line=1)
    result = data_state("out", line=2, stack=("main", "<genexpr>,77"))
    link(result, raw, function=mapping)
    dot = create_lineage_graph_from_nodes({raw, result})
    assert 'label="<lambda>"' in dot and 'label="<genexpr>"' in dot
    assert "label=<" not in dot
    labels = {o["label"] for o in objects([raw, result])["objects"]}
    assert {"<lambda>", "<genexpr>"} <= labels


def test_html_shaped_function_name_still_matches_its_cluster():
    mapping = FunctionMapping(function_name="<lambda>")
    inside = data_state("tmp", line=1, stack=("main", "<lambda>,5"))
    raw = data_state("raw", line=2)
    result = data_state("out", line=3)
    link(result, raw, function=mapping)
    out = objects([inside, raw, result])
    assert [e.get("ltail") for e in out["edges"]] == ["cluster_<lambda>,5"]


def test_parent_equal_to_a_drawn_record_links_from_the_drawn_node():
    # Two records of one value under one stack are equal; the set keeps one of them,
    # and a child of the other must not link from a node that is never drawn.
    frame = pd.DataFrame({"a": [1]})
    kept = data_state("df", line=1, value=frame)
    rerecorded = data_state("df", line=4, value=frame)
    child = data_state("out", line=6)
    mapping = FunctionMapping(function_name="clean")
    link(child, rerecorded, function=mapping)
    out = objects([kept, child])  # failed with KeyError on the undrawn parent
    names = {o["_gvid"]: o["name"] for o in out["objects"]}
    call = f"clean,{mapping.function_id}"
    assert sorted((names[e["tail"]], names[e["head"]]) for e in out["edges"]) == sorted([
        (f"node_{kept.state_id.hex}", call),
        (call, f"node_{child.state_id.hex}"),
    ])
    assert f"node_{rerecorded.state_id.hex}" not in create_lineage_graph_from_nodes({kept, child})


@pytest.mark.parametrize("ids", [(7001, 7002), (7002, 7001)])
def test_states_of_one_line_are_drawn_in_the_order_given_whatever_their_ids(ids):
    # State ids are random from run to run: a store's states of one line keep their order in the drawing
    # (the first of two alike takes the plain label), however their ids compare.
    def state(state_id):
        return DataframeState(state_id=uuid.UUID(int=state_id), line_no=5, value=pd.DataFrame(), func_stack=("main",))

    first, second = state(ids[0]), state(ids[1])
    drawn = json.loads(create_lineage_graph_from_nodes([first, second], "json"))["objects"]
    labels = {entry["label"]: entry["name"] for entry in drawn}
    assert labels == {"AnonymousDFState": f"node_{first.state_id.hex}", "AnonymousDFState`": f"node_{second.state_id.hex}"}
    # A set has no order: its states of one line go by their ids.
    by_id = sorted((first, second), key=lambda entry: entry.state_id)
    drawn = json.loads(create_lineage_graph_from_nodes({first, second}, "json"))["objects"]
    assert {entry["label"]: entry["name"] for entry in drawn}["AnonymousDFState"] == f"node_{by_id[0].state_id.hex}"
