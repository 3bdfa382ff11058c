"""A daemon child through members drawn from its own loaded modules (tests/support/module_members): each
scan checks that the member the scan before it patched is as it found it, then patches the next one (a new
attribute on a class, a method replaced, a function's code, defaults or keyword defaults replaced). One
daemon serves every member."""

import json

import pytest
from support import module_members

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

pytestmark = pytest.mark.slow

MEMBERS = 90


def scan(child, folder, name, source):
    path = folder / f"{name}.py"
    path.write_text(source, encoding="utf-8")
    lineage = child.ask(scan_request(str(path), folder), "df_lineage", 300, filename=str(path))
    # Then its recommendations, or the failure to make them (the scripts record nothing a test is made for).
    while True:
        found = child.receive(120)
        if found.get("filename") == str(path) and found["type"] in ("recommendations", "recommendation_failure"):
            return lineage
        child.pending.append(found)


# A daemon's first scan alone may take minutes on a loaded machine, and this test scans once a member.
@pytest.mark.timeout(900)
def test_every_member_a_scan_patches_is_as_it_was_for_the_next_scan(tmp_path):
    child = DaemonChild(tmp_path / "daemon")
    try:
        child.start()
        # The daemon's first scan has loaded what it loads for any scan: its modules are listed after it.
        listed_file = tmp_path / "members.json"
        scan(child, tmp_path, "warms_up", "import pandas\nframe = pandas.DataFrame({'a': [1]})\n")
        lineage = scan(child, tmp_path, "lists", module_members.lister(str(listed_file)))
        assert lineage["scan_error"] is None, lineage["scan_error"]
        listed = json.loads(listed_file.read_text(encoding="utf-8"))
        members = module_members.sample(listed, MEMBERS)
        kinds = {len(path) for path in members}
        # Module bindings, classes' own functions and bases are all among them.
        assert kinds == {2, 3}, kinds
        assert any(step[0] == "base" for path in members for step in path)
        kept = str(tmp_path / "kept.json")
        failures = []
        for index, patch in enumerate([*members, None]):
            check = members[index - 1] if index else None
            lineage = scan(child, tmp_path, f"member_{index}", module_members.patcher(check, patch, kept, index))
            if lineage["scan_error"] is not None:
                failures.append(lineage["scan_error"]["message"])
        assert not failures, failures
        child.ping()
        child.exit()
    finally:
        child.close()
