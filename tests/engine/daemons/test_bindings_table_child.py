"""Through a daemon child: a sample of the bindings table's rows has its bound value recorded at the binding's
line with the source table up its published lineage, and the write planted after it is a step of its own
taken from it; a value made of a helper's result has the helper's write up its lineage; a split made by a
tuple of slices is walked and fixed at the planted line, never at the lines that only use its parts."""

import sys
from pathlib import Path

import pytest
from support.code_scanner import lineage_shape, reaches
from support.daemon_walks import fixing_daemon, root_cause_walks, scanned

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "implementations" / "scanner"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_bindings_left_on_their_line import FORMS, HEADER, SOURCES  # noqa: E402
from test_bindings_of_call_results import FORMS as CALL_FORMS  # noqa: E402
from test_bindings_of_call_results import HANDED_FORMS, HANDED_SOURCES, HANDERS, HELPERS, WRITES  # noqa: E402
from test_bindings_table import SAMPLE, script  # noqa: E402
from test_split_bindings import script as split_script  # noqa: E402

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]

# Every seventh row of the quick sample, so that each binding form, kind and place comes up.
ROWS = sorted(SAMPLE)[::7]


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("bindings-daemon")) as found:
        yield found


@pytest.mark.parametrize(("binding", "value_form", "kind", "place"), ROWS, ids=["-".join(row) for row in ROWS])
def test_a_sample_of_bindings_through_a_daemon_child(child_on_loopback, binding, value_form, kind, place):
    child, _model, work = child_on_loopback
    text, _binding_line, plant_line = script(binding, value_form, kind, place)
    name = "binding_" + "_".join(part.replace(" ", "_").replace(".", "").replace("()", "") for part in
                                 (binding, value_form, kind, place))
    path, _records = scanned(child, work, name, text)
    lineage = child.reply("df_lineage", 60, filename=path)
    objects, edges = lineage_shape(lineage["result"])
    # The bound value descends from the source; the planted write is a step of its own, taken from it.
    assert reaches(edges, "src", "a"), (text, edges)
    write = text.splitlines()[plant_line - 1].strip()
    assert any(label == write and shape == "diamond" for label, shape, _members in objects), (text, objects)
    # In a loop each run's binding is a state of its own, drawn as ``a``, ``a` ``, ...: the last run's is the
    # one its write is taken from.
    bound = {label for edge in edges for label in edge if label.rstrip("`") == "a"}
    assert any(reaches(edges, label, write) for label in bound), (text, edges)


@pytest.mark.parametrize("form", ["then its return", "then a yield", "a walrus in the return", "a walrus in a lambda"])
def test_a_binding_whose_frame_leaves_on_its_line_through_a_daemon_child(child_on_loopback, form):
    child, _model, work = child_on_loopback
    source, view, made = SOURCES["DataFrame"]
    text = HEADER + f"src = {source}\n" + FORMS[form][0].format(view=view, made=made)
    path, _records = scanned(child, work, "left_on_line_" + form.replace(" ", "_"), text)
    _objects, edges = lineage_shape(child.reply("df_lineage", 60, filename=path)["result"])
    assert reaches(edges, "src", "a"), (text, edges)


@pytest.mark.parametrize(("form", "kind"), [("an operator", "ndarray"), ("a numpy function", "ndarray"),
                                           ("two helpers' results", "ndarray"), ("a tuple target", "Series")])
def test_a_value_made_of_a_calls_result_through_a_daemon_child(child_on_loopback, form, kind):
    child, _model, work = child_on_loopback
    text = HEADER + f"src = {SOURCES[kind][0]}\n" + HELPERS + CALL_FORMS[form][0] + "\n"
    path, _records = scanned(child, work, "call_result_" + form.replace(" ", "_").replace("'", ""), text)
    _objects, edges = lineage_shape(child.reply("df_lineage", 60, filename=path)["result"])
    # The helper's write is up the bound value's published lineage.
    assert reaches(edges, WRITES[CALL_FORMS[form][1]][1], "b"), (text, edges)


@pytest.mark.parametrize("form", ["a slice", "a slice of an attribute of a helper's result", "a tuple of two helpers",
                                  "an operator on an attribute of a helper's result", "a named tuple's field",
                                  "a lambda's result"])
def test_a_value_made_of_a_recorded_value_a_call_hands_back_through_a_daemon_child(child_on_loopback, form):
    child, _model, work = child_on_loopback
    text = HEADER + f"src = {HANDED_SOURCES['ndarray']}\n" + HANDERS + HANDED_FORMS[form] + "\n"
    path, _records = scanned(child, work, "handed_back_" + form.replace(" ", "_").replace("'", ""), text)
    _objects, edges = lineage_shape(child.reply("df_lineage", 60, filename=path)["result"])
    assert reaches(edges, "src", "b"), (text, edges)


def test_a_split_by_a_tuple_of_slices_is_walked_and_fixed_at_the_planted_line(child_on_loopback):
    child, model, work = child_on_loopback
    text, planted, uses = split_script("tuple of slices")
    lines = text.splitlines()
    path, records = scanned(child, work, "split_tuple", text)
    walked = list(root_cause_walks(child, path, [record for record in records if record["alias"] == "z_score"]))
    assert walked
    for _request, rca in walked:
        assert rca["state"] == "completed"
        roots = rca["interpretation"].split(" \n\n", 1)[1]
        for number in uses:
            assert f"(created on line {number})" not in roots, roots
    named = [request for request, rca in walked if f"(created on line {planted})" in rca["interpretation"]]
    assert named
    model.statement, model.offered = lines[planted - 1], []
    reply = child.ask({"action": "run_vaz", **named[0]}, "vaz_result", 600)["result"]
    assert lines[planted - 1] in model.offered
    assert not {lines[number - 1] for number in uses} & {code.strip() for code in model.offered}, model.offered
    assert reply["originalStartLine"] == planted
