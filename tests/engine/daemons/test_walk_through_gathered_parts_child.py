"""A sample of `GATHERED_PARTS` through a daemon child's scan, test and root-cause requests: the walk from the
concatenation of a helper's results gathered in a list names the change written into the table one result
came from, never the concatenation."""

import pytest
from support import scripts
from support.daemon_walks import ROOT_LINE, fixing_daemon, root_cause_walks, scanned

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("gathered-daemon")) as found:
        yield found


@pytest.mark.parametrize("form", ["comprehension"])
def test_the_walk_from_gathered_parts_through_a_daemon_child(child_on_loopback, form):
    child, _model, work = child_on_loopback
    text, fault, whole = scripts.gathered_variant(form)
    path, records = scanned(child, work, f"sales_{form.replace(' ', '_')}", text)
    at_whole = [record for record in records if record["line_no"] == whole and record["alias"] == "z_score"]
    assert at_whole
    walked = []
    for _request, rca in root_cause_walks(child, path, at_whole):
        assert rca["state"] == "completed"
        roots = rca["interpretation"].split(" \n\n", 1)[1]
        assert str(whole) not in ROOT_LINE.findall(roots), roots
        walked.append(roots)
    assert walked
    assert any(f'for feature "price" is at Dataset with variable names "late" (created on line {fault})' in roots
               for roots in walked), walked
