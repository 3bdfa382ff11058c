"""A daemon child's resident memory under mixed requests: scans of a few small scripts, free-chat turns and
chat options answered by a loopback LLM (as OpenAI's chat completions), pings and LLM status look-ups,
assessments and chats of files never scanned, unknown actions, requests with members of every wrong kind and
raw frames that are no JSON, in a fixed random order.

The memory after a warm-up of `WARM` requests and after `REQUESTS` more is printed, with the growth per
thousand requests (target: flat, within 50 MB after the warm-up). Run from the repository root:
``.venv/bin/python benchmarks/bench_daemon_mixed_memory.py [REQUESTS [WARM]]`` (the working tree's package is
used when its native core is built in place, else the installed one). Prints figures only; never fails on one.
"""

from __future__ import annotations

import json
import random
import sys
import tempfile
import time
from pathlib import Path

from harness import checkout_when_built

ROOT = Path(__file__).resolve().parent.parent
checkout_when_built(ROOT)
sys.path.insert(0, str(ROOT / "tests"))

from support.loopback_llm import PROXY_VARIABLES, schema_answer, serve_llm_loopback  # noqa: E402

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request  # noqa: E402

REQUESTS = 3000
WARM = 500
SCRIPTS = {
    "sales.py": "import pandas as pd\nsales = pd.DataFrame({'price': [1.0, 2.5, 4.0], 'units': [3, 1, 2]})\n"
                "sales['revenue'] = sales['price'] * sales['units']\n",
    "visits.py": "import numpy as np\nimport pandas as pd\nrng = np.random.default_rng(1)\n"
                 "visits = pd.DataFrame({'day': rng.integers(0, 7, 500), 'count': rng.integers(1, 9, 500)})\n"
                 "by_day = visits.groupby('day')['count'].sum()\n",
    "broken.py": "import pandas as pd\nframe = pd.DataFrame({'a': [1]})\nraise ValueError('stops here')\n",
}


def _resident_mb(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def _junk(rng: random.Random) -> object:
    kind = rng.randrange(5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.randrange(-5, 10**6)
    if kind == 2:
        return "".join(rng.choice("ab_ ./{}é\u2603") for _ in range(rng.randrange(12)))
    if kind == 3:
        return [rng.random() for _ in range(rng.randrange(3))]
    return {"k": rng.random()}


def mixed_request(rng: random.Random, folder: Path) -> tuple[str, object]:
    """("json" or "raw", what to send) for the next request."""
    script = folder / rng.choice(sorted(SCRIPTS))
    draw = rng.random()
    if draw < 0.15:
        return "json", scan_request(script, folder)
    if draw < 0.35:
        return "json", {"action": "llm_chat", "filename": str(script), "message": f"hello {rng.randrange(10**6)}"}
    if draw < 0.40:
        return "json", {"action": "llm_chat", "filename": str(script), "message": "m",
                        "option": rng.choice(["assess_quality", "generate_documentation:technical"])}
    if draw < 0.45:
        # A chat of a file never scanned, by a name never seen before.
        return "json", {"action": "llm_chat", "filename": str(folder / f"never_{rng.randrange(10**9)}.py"),
                        "message": "hi"}
    if draw < 0.50:
        return "json", {"action": "run_assessment_agent", "path": str(folder / f"never_{rng.randrange(10**9)}.py")}
    if draw < 0.65:
        return "json", {"action": "ping"}
    if draw < 0.72:
        return "json", {"action": "get_llm_status"}
    if draw < 0.80:
        return "json", {"action": f"no_such_action_{rng.randrange(1000)}", "path": _junk(rng)}
    if draw < 0.90:
        return "json", {"action": rng.choice(["scan", "run_test", "run_rca", "get_logs", "llm_chat"]),
                        **{member: _junk(rng) for member in ("path", "test_id", "filename", "message")
                           if rng.random() < 0.6}}
    return "raw", bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))


def send_and_settle(child: DaemonChild, kind: str, request: object) -> None:
    """Send one request, then a ping, and wait for the pong: the request has been served by then."""
    if kind == "raw":
        child.send_raw(request)  # type: ignore[arg-type]
    else:
        child.send(request)
    child.ask({"action": "ping"}, "pong", 600)
    child.pending.clear()
    child.drain(0.0)


def main() -> None:
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else REQUESTS
    warm = int(sys.argv[2]) if len(sys.argv) > 2 else WARM
    rng = random.Random(117)
    with tempfile.TemporaryDirectory(prefix="bench-mixed-memory-") as name, \
            serve_llm_loopback(chat=schema_answer, keep_alive=True) as loopback:
        folder = Path(name)
        for file, source in SCRIPTS.items():
            (folder / file).write_text(source, encoding="utf-8")
        child = DaemonChild(folder / "daemon", extra_env={
            "VEXO_LLM_ENABLED": "1", "OPENAI_API_KEY": "sk-bench", "OPENAI_BASE_URL": f"{loopback.url}/v1"})
        for variable in PROXY_VARIABLES:
            child.env.pop(variable, None)
        try:
            child.start()
            pid = child.process.pid
            started = time.perf_counter()
            marks = []
            for count in range(1, warm + requests + 1):
                send_and_settle(child, *mixed_request(rng, folder))
                if count >= warm and (count - warm) % 500 == 0:
                    marks.append((count, _resident_mb(pid)))
                    print(f"  after {count:>5} requests: {marks[-1][1]:.0f} MB", flush=True)
            base_count, base = marks[0]
            last_count, last = marks[-1]
            per_thousand = (last - base) / max(last_count - base_count, 1) * 1000
            print(f"daemon child, {warm} requests of warm-up and {requests} mixed ones in "
                  f"{time.perf_counter() - started:.0f} s: {base:.0f} MB after the warm-up, {last:.0f} MB at the end, "
                  f"+{last - base:.1f} MB ({per_thousand:+.1f} MB a thousand requests; target: within 50 MB); "
                  f"{len(loopback.requests)} LLM requests answered")
            print(json.dumps({"warm": base, "end": last, "growth": last - base}))
            child.exit()
        finally:
            child.close()


if __name__ == "__main__":
    main()
