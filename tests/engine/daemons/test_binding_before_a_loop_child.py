"""Through a daemon child's scan: the lineage it publishes places a binding just above a loop outside that
loop's cluster, and the statements the loop runs inside it."""

import pytest
from support.code_scanner import lineage_shape
from support.daemon_walks import fixing_daemon, scanned

pytestmark = [pytest.mark.slow, pytest.mark.timeout(900)]

LOOPS = {
    "for": "for i in range(2):\n    frame.loc[i, 'a'] = frame.loc[i, 'a'] * scale\n",
    "nested for": ("for j in range(2):\n    for i in range(2):\n"
                   "        frame.loc[i, 'a'] = frame.loc[i, 'a'] * scale\n"),
}


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("loop-binding-daemon")) as found:
        yield found


@pytest.mark.parametrize("loop", list(LOOPS))
def test_a_binding_above_a_loop_lies_outside_its_cluster_through_a_daemon_child(child_on_loopback, loop):
    child, _model, work = child_on_loopback
    text = ("import pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0]})\nscale = 2\n" + LOOPS[loop]
            + "out = frame.copy()\n")
    path, _records = scanned(child, work, f"loop_binding_{loop.replace(' ', '_')}", text)
    lineage = child.reply("df_lineage", 60, filename=path)
    objects, _edges = lineage_shape(lineage["result"])
    clusters = {label: members for label, shape, members in objects if shape == "cluster"}
    loops = [members for label, members in clusters.items() if label.startswith("for ")]
    assert loops, clusters
    assert any("frame.loc[i, 'a'] = frame.loc[i, 'a'] * scale" in members for members in loops), clusters
    assert not any("scale" in members for members in loops), clusters
    assert any(label == "scale" and shape == "circle" for label, shape, _members in objects), objects
