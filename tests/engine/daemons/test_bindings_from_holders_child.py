"""Through a daemon child: a value bound out of a holder that no state holds (a list of slices, a dict, a
plain object's attribute, an iterator, or read through a named tuple or a slotted object at each use) is
walked as in process: the walk never names the line that took it out, nor the model's ``fit`` or ``score``
line, as a root; it names the planted write's line or says why it stops. And a sample of the holders table's rows has its planted write as a step of its own."""

import sys
from pathlib import Path

import pytest
from support.code_scanner import lineage_shape, reaches
from support.daemon_walks import fixing_daemon, root_cause_walks, scanned

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "implementations" / "scanner"))
from test_bindings_from_holders import SAMPLE, script, walk_script  # noqa: E402

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]

WALKS = [("comprehension of slices", "dict", "bound"),
         ("append of slices in a loop", "attribute of a plain object", "bound"),
         ("list(map(np.asarray, ...))", "iterator", "bound"), ("comprehension of slices", "named tuple", "through the holder"),
         ("comprehension of slices", "slotted object", "through the holder")]
# Every eleventh row of the quick sample, so that fills, holders, kinds and places come up.
ROWS = sorted(SAMPLE)[::11]


def _name(parts):
    return "holders_" + "_".join("".join(ch if ch.isalnum() else "_" for ch in part) for part in parts)


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("holders-daemon")) as found:
        yield found


@pytest.mark.parametrize(("fill", "holder", "use"), WALKS, ids=["-".join(cell) for cell in WALKS])
def test_a_value_bound_out_of_a_holder_is_walked_through_a_daemon_child(child_on_loopback, fill, holder, use):
    child, _model, work = child_on_loopback
    text, binding_line, planted, uses = walk_script(fill, holder, use)
    path, records = scanned(child, work, _name((fill, holder, use)), text)
    walked = list(root_cause_walks(child, path, [record for record in records if record["alias"] == "z_score"]))
    assert walked, text
    for _request, rca in walked:
        assert rca["state"] == "completed"
        # The roots it names; a stop names its line with the sentence why.
        roots = [line for line in rca["interpretation"].split(" \n\n", 1)[1].splitlines()
                 if line.startswith("Root cause")]
        for number in (*uses, binding_line):
            assert not any(f"(created on line {number})" in line for line in roots), (text, roots)
    assert any(f"(created on line {planted})" in rca["interpretation"] or "The walk stopped at" in rca["interpretation"]
               for _request, rca in walked), (text, walked)


@pytest.mark.parametrize(("fill", "holder", "kind", "place"), ROWS, ids=["-".join(row) for row in ROWS])
def test_a_sample_of_holders_through_a_daemon_child(child_on_loopback, tmp_path, fill, holder, kind, place):
    child, _model, work = child_on_loopback
    paths = []
    for number in range(2):
        table = tmp_path / f"part{number}.csv"
        table.write_text("v,w\n" + "\n".join(f"{value + number * 10.0},{value * 2.0}" for value in range(8)) + "\n")
        paths.append(str(table))
    text, _fill_lines, _binding_line, plant_line = script(fill, holder, kind, place, paths)
    path, _records = scanned(child, work, _name((fill, holder, kind, place)), text)
    lineage = child.reply("df_lineage", 60, filename=path)
    objects, edges = lineage_shape(lineage["result"])
    write = text.splitlines()[plant_line - 1].strip()
    # The planted write is a step of its own, taken from the bound value (whose state is at the line that
    # stored it into its holder, ``box.item = parts[1]``, where one did).
    assert any(label == write and shape == "diamond" for label, shape, _members in objects), (text, objects)
    stores = [line.split(" = ", 1)[0].replace('"', "'") for line in text.splitlines()
              if " = " in line and line.split(" = ", 1)[0].strip().startswith(("box.", "held["))]
    assert any(reaches(edges, name, write) for name in ("first", *stores)), (text, edges)
