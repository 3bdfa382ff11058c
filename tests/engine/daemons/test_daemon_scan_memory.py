"""A daemon child over ZeroMQ: statements run again in a loop are one state each, and a file's earlier
scan is dropped when it is scanned again."""

import json
import re

import pytest
from support import scripts

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

pytestmark = pytest.mark.timeout(900)


def scanned(daemon, path, workspace):
    daemon.drain()
    daemon.send(scan_request(str(path), workspace=workspace))
    lineage = daemon.reply("df_lineage", 600, filename=str(path))
    return lineage, daemon.reply("recommendations", 600, filename=str(path))


def labels(lineage):
    document = json.loads(lineage["result"])
    return [str(record.get("label", "")) for record in document.get("objects", ())]


def test_statements_run_again_in_a_loop_are_one_state_each(daemon, tmp_path):
    path = tmp_path / "orders_flag_loop.py"
    path.write_text(scripts.source_of("orders_flag_loop"), encoding="utf-8")
    lineage, _recommendations = scanned(daemon, path, tmp_path)
    assert lineage["scan_error"] is None
    # Made, the two flag statements of the loop (400 rows, alternating), the write in cents.
    named = [label for label in labels(lineage) if label.strip("`") == "orders"]
    assert 3 <= len(named) <= 4, labels(lineage)


RUNNING_TOTAL = """import pandas as pd
s = 1000
for i in range(1000, 1300):
    s = s + i
frame = pd.DataFrame({'a': [s]})
"""


def test_a_running_total_reaches_the_table_through_the_loops_statement(daemon, tmp_path):
    path = tmp_path / "running_total.py"
    path.write_text(RUNNING_TOTAL, encoding="utf-8")
    lineage, _recommendations = scanned(daemon, path, tmp_path)
    assert lineage["scan_error"] is None
    document = json.loads(lineage["result"])
    by_id = {record["_gvid"]: record for record in document["objects"]}
    edges = [(by_id[edge["tail"]], by_id[edge["head"]]) for edge in document["edges"]]
    # The total the table is made of is what the loop's statement left, which read the first total.
    [made] = [head for tail, head in edges if tail.get("label") == "s + i"]
    assert [head["label"] for tail, head in edges if tail is made] == ["pd.DataFrame"]
    assert sorted(tail["label"].rstrip("`") for tail, head in edges if head.get("label") == "s + i") == ["i", "s"]
    [first] = [head for tail, head in edges if tail.get("label") == "1000"]
    assert [head["label"] for tail, head in edges if tail is first] == ["s + i"]


def test_a_files_earlier_scan_goes_when_it_is_scanned_again(daemon, tmp_path):
    path = tmp_path / "shop_prices_loc_in_cents.py"
    path.write_text(scripts.source_of("shop_prices_loc_in_cents"), encoding="utf-8")
    _lineage, recommendations = scanned(daemon, path, tmp_path)
    [record, *_others] = recommendations["result"]
    path.write_text("orders = (\n", encoding="utf-8")
    daemon.drain()
    daemon.send(scan_request(str(path), workspace=tmp_path))
    daemon.reply("scan_failure", 300, filename=str(path))
    # The test of the earlier scan no longer runs on values the file does not make any more.
    reply = daemon.ask({"action": "test", "test_id": record["test_id"], "path": str(path),
                        "line_no": record["line_no"], "test_config": record["content"]}, "test_failure", 300)
    assert "scan" in reply["result"].lower()
    daemon.ping()


PER_ROW_HELPER = """import numpy as np
import pandas as pd
rows = pd.DataFrame({"bmi": np.arange(600, dtype=float) - 300, "flag": np.zeros(600, dtype=int)})
def mark(frame, i):
    if frame.at[i, "bmi"] > 0:
        frame.at[i, "flag"] = 1
    else:
        frame.at[i, "flag"] = -1
for i in range(len(rows)):
    mark(rows, i)
total = int(rows["flag"].sum())
"""


@pytest.mark.slow
def test_a_helper_called_per_row_is_one_state_per_statement(daemon, tmp_path):
    path = tmp_path / "per_row_helper.py"
    path.write_text(PER_ROW_HELPER, encoding="utf-8")
    lineage, _recommendations = scanned(daemon, path, tmp_path)
    assert lineage["scan_error"] is None
    # The table made, its name in the helper and the helper's two writes: never a state per call.
    named = [label for label in labels(lineage) if label.strip("`") in ("rows", "frame")]
    assert 2 <= len(named) <= 5, labels(lineage)


# Calls made from one place by a library, a builtin or a context manager's exit: the states a daemon child
# records do not grow with the calls.
CALLED_PER_ROW = {
    "context manager writing on exit": """import contextlib
import pandas as pd
frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]})
@contextlib.contextmanager
def bumped(f):
    yield f
    f.loc[0, "a"] += 1
for i in range(ROWS):
    with bumped(frame):
        frame.loc[1, "a"] += 1
""",
    "key function of sorted": """import numpy as np
import pandas as pd
rows = pd.DataFrame({"bmi": np.arange(ROWS, dtype=float) - ROWS / 2, "flag": np.zeros(ROWS, dtype=int)})
def key(i):
    rows.at[i, "flag"] = 1 if rows.at[i, "bmi"] > 0 else -1
    return -i
order = sorted(range(ROWS), key=key)
""",
    "builtin map": """import numpy as np
import pandas as pd
rows = pd.DataFrame({"bmi": np.arange(ROWS, dtype=float) - ROWS / 2, "flag": np.zeros(ROWS, dtype=int)})
def mark(frame, i):
    frame.at[i, "flag"] = 1 if frame.at[i, "bmi"] > 0 else -1
done = list(map(mark, [rows] * ROWS, range(ROWS)))
""",
}


@pytest.mark.slow
@pytest.mark.parametrize("shape", list(CALLED_PER_ROW))
def test_calls_from_one_place_keep_the_same_states_however_many_there_are(daemon, tmp_path, shape):
    counts = []
    for rows in (50, 200):
        path = tmp_path / f"called_per_row_{rows}.py"
        path.write_text(CALLED_PER_ROW[shape].replace("ROWS", str(rows)), encoding="utf-8")
        lineage, _recommendations = scanned(daemon, path, tmp_path)
        assert lineage["scan_error"] is None
        # A label quotes its statement, whose count of rows differs.
        counts.append(sorted(re.sub(r"\d+", "N", label) for label in labels(lineage)))
    assert counts[0] == counts[1]
