"""Through a daemon child: a script holding a value on no axis (``np.array(0.5)``, ``np.asarray(max(...))``,
a squeezed cell, an ``np.nditer`` target) gets its tests, and a planted write after it is walked to its line."""

import sys
from pathlib import Path

import pytest
from support.daemon_walks import ROOT_LINE, fixing_daemon, root_cause_walks

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_values_without_rows import HEADER, ZERO_D  # noqa: E402

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]

FORMS = ("np.array of a number", "np.asarray of a builtin's result", "np.squeeze of a cell", "an np.nditer target")
# The planted write: a few rows of Y's last column a thousand times larger.
USE = "Y = X * (t if t.dtype.kind in 'fiu' else 1)\nY[:4, 2] *= 1000\n"


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("zero-d-daemon")) as found:
        yield found


def recommendations_or_failure(child, path):
    """The scan's recommendations, failing at once when the daemon answers that it could not give them."""
    child.drain()
    child.send(scan_request(path, workspace=Path(path).parent))
    while True:
        reply = child.receive(600)
        if reply.get("filename") != path:
            continue
        assert reply["type"] not in ("recommendation_failure", "scan_failure", "lineage_failure"), reply
        if reply["type"] == "recommendations":
            return reply["result"]


@pytest.mark.parametrize("form", FORMS)
def test_a_file_holding_a_value_on_no_axis_gets_its_tests_and_walks(child_on_loopback, form):
    child, _model, work = child_on_loopback
    text = HEADER + ZERO_D[form] + "\n" + USE
    planted = text.splitlines().index("Y[:4, 2] *= 1000") + 1
    path = work / ("zero_d_" + form.replace(" ", "_").replace(".", "").replace("'", "") + ".py")
    path.write_text(text, encoding="utf-8")
    records = recommendations_or_failure(child, str(path))
    assert {record["line_no"] for record in records} >= {2, planted}, records
    walked = list(root_cause_walks(child, str(path), [record for record in records
                                                      if record["alias"] == "z_score" and record["line_no"] > 2]))
    assert walked, records
    roots = {int(number) for _request, rca in walked for number in ROOT_LINE.findall(rca["interpretation"])}
    assert planted in roots, [rca["interpretation"] for _request, rca in walked]
