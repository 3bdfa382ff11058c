"""Random requests to a daemon child: after every one a ping must still be answered, and the daemon ends cleanly.

A fixed seed draws 3,000 requests: JSON values of every kind (a few numbers NaN or infinite), raw frames,
unknown action names and every action but "exit" and "authenticate" with random members (the LLM switch
always sent off, so no agent is ever made), a few scans among them: tiny, absent or input-reading scripts, a
small table, relative names found only on the import path, a FIFO and devices. Tests and root-cause runs are
also sent with recommendations the daemon made, current or from an earlier scan of the same file. No reply
may carry a Python internal where a request member was wrong or a recommendation stale, and every reply is
strict JSON.
"""

import json
import os

import random
import time

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request
from vexo_lanthor.engine.daemons.request_handlers.handlers import STALE_RECOMMENDATION as STALE
from vexo_lanthor.engine.daemons.full.daemon import ACTIONS

REQUESTS = 3000
FUZZED_ACTIONS = sorted(set(ACTIONS) - {"exit", "authenticate"})
OFF_SWITCHES = [False, 0, "", "  ", "false", "off", "No", None, [], {}]
TEXT_CHARS = "ab_ .'\"\\/\n{}é€\u2603\U0001f600"


def random_text(rng):
    return "".join(rng.choice(TEXT_CHARS) for _ in range(rng.randrange(8)))


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 2 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.randrange(-5, 10**6)
    if kind == 3:
        # A few are NaN or infinite (the draws stay those of the seed): every reply must still be strict JSON.
        number = rng.uniform(-1e6, 1e6)
        return float("nan") if number > 9.6e5 else float("-inf") if number < -9.6e5 else number
    if kind == 4:
        return random_text(rng)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(3))}


MEMBERS = ["path", "test_id", "line_no", "test_config", "rca_config", "query_args", "filename", "message",
           "option", "cellId", "code", "workspace", "apiKey", "provider"]


def random_request(rng, scripts, recommended):
    """(what to send, whether it is an object with a text action).

    `recommended` holds (file, recommendation) pairs of the daemon's replies so far.
    """
    draw = rng.random()
    if draw < 0.04:
        return ("raw", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 6)))), False
    if draw < 0.08:
        return ("json", random_value(rng, 1) if rng.random() < 0.5 else [random_value(rng, 1)]), False
    if draw < 0.12:
        return ("json", {"action": rng.choice([None, 3, [], {}, 1.5])}), False
    if draw < 0.2:
        return ("json", {"action": random_text(rng)}), True
    action = rng.choice(FUZZED_ACTIONS)
    request = {"action": action}
    for member in rng.sample(MEMBERS, rng.randrange(4)):
        request[member] = random_value(rng)
    if action == "update_LLM_config":
        request.update(enableLLMIntegration=rng.choice(OFF_SWITCHES), provider=rng.choice(
            ["openai", "google", "anthropic", "OpenAI", random_text(rng)]), apiKey=random_text(rng))
    elif action == "scan" and rng.random() < 0.3:
        request["path"] = {"file": rng.choice(scripts)}
    elif action == "get_logs" and rng.random() < 0.3:
        request["query_args"] = {}
    elif action in ("test", "rca") and recommended and rng.random() < 0.5:
        path, recommendation = rng.choice(recommended)
        request.update(test_id=recommendation["test_id"], path=path, line_no=recommendation["line_no"],
                       test_config=recommendation["content"])
        if action == "rca":
            request["rca_config"] = rng.choice([{}, random_value(rng, 1)])
    return ("json", request), True


# Texts of Python's own errors that a wrong-typed or stale request member used to surface as.
INTERNALS = ("expected str, bytes or os.PathLike", "unhashable type", "'NoneType' object has no attribute",
             "object is not subscriptable", "embedded null")


def test_random_requests_never_stop_the_daemon(tmp_path):
    scripts = [str(tmp_path / "absent.py"), str(tmp_path / "tiny.py"), str(tmp_path / "raises.py"),
               str(tmp_path / "asks.py"), str(tmp_path / "pipe.py"), "/dev/zero", "/dev/stdin", "this.py",
               "pandas/core/frame.py", str(tmp_path / "table.py")]
    (tmp_path / "tiny.py").write_text("x = [1, 2]\n", encoding="utf-8")
    (tmp_path / "raises.py").write_text("y = 1 / 0\n", encoding="utf-8")
    (tmp_path / "asks.py").write_text("name = input()\n", encoding="utf-8")
    (tmp_path / "table.py").write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1.0, 2.0, 40.0], "
                                       "'b': ['x', 'y', 'x']})\n", encoding="utf-8")
    os.mkfifo(tmp_path / "pipe.py")
    rng = random.Random(48)
    child = DaemonChild(tmp_path / "daemon")
    stale = 0
    try:
        child.start()
        # The first scan of a table imports pandas: given its time here, not under a ping's time-out.
        first = child.ask(scan_request(scripts[-1]), "recommendations", 600)
        recommended = [(scripts[-1], found) for found in first["result"]]
        echoed = 1
        started = time.monotonic()
        for _ in range(REQUESTS):
            (kind, payload), has_action = random_request(rng, scripts, recommended)
            if kind == "raw":
                child.send_raw(payload)
            else:
                child.send(payload)
            echoed += has_action + 1  # the request and the ping that follows it
            child.ping(timeout=30)
            for reply in child.pending:
                # Strict JSON: a NaN or an infinity in a reply fails here.
                text = json.dumps(reply, allow_nan=False)
                assert not any(internal in text for internal in INTERNALS), (payload, reply)
                stale += STALE in text
                if reply["type"] == "recommendations":
                    recommended.extend((reply["filename"], found) for found in reply["result"])
            del recommended[:-60]
            child.pending.clear()
        elapsed = time.monotonic() - started
        # One request is stale for certain, whatever the draws and the replies' timing: a test of the
        # recommendation the first scan made, sent after another scan of the same file.
        earlier = first["result"][0]
        child.ask(scan_request(scripts[-1]), "df_lineage", 120)
        child.send({"action": "test", "test_id": earlier["test_id"], "path": scripts[-1],
                    "line_no": earlier["line_no"], "test_config": earlier["content"]})
        echoed += 2  # the scan and the test
        deadline = time.monotonic() + 120
        while not stale and time.monotonic() < deadline:
            # The test runs beside the message loop: its reply may come after a pong, so wait for it.
            stale += any(STALE in json.dumps(reply, allow_nan=False) for reply in child.drain(quiet=0.5))
        assert child.exit() == 0
    finally:
        child.close()
    out = child.stdout
    assert out.count("Received Message '") == echoed + 1  # and the exit
    assert out.rstrip().endswith("BYE!")
    assert stale  # recommendations of an earlier scan were sent, and refused by name
    print(f"{REQUESTS} random requests and as many pings in {elapsed:.1f} s")
