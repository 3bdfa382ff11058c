"""A daemon child whose fixes come from a loopback stand-in of OpenAI's chat completions (`FirstFixOf`), and
the requests the editor sends it in turn: a script's scan, a recommended test, the root-cause walk of a test
that found issues. The daemon-child tests of root-cause walks and single fixes share them."""

from __future__ import annotations

import contextlib
import re
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from support.loopback_llm import FirstFixOf, serve_llm_loopback, started_daemon_child

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

# A feature's root as the walk's interpretation names it, with the line of the statement that made it.
ROOT_LINE = re.compile(r'for feature ".*?" is at .*?\(created on line (\d+)\)')


@contextlib.contextmanager
def fixing_daemon(folder: Path) -> Iterator[tuple[Any, FirstFixOf, Path]]:
    """A started daemon child on the loopback vendor: (the child, the vendor's model, the scripts' folder).
    The child exits when the block ends."""
    work = folder / "work"
    work.mkdir()
    model = FirstFixOf()
    with serve_llm_loopback() as loopback:
        loopback.chat = model
        with started_daemon_child(loopback, folder / "daemon") as child:
            yield child, model, work


def scanned(child: Any, work: Path, file_name: str, text: str) -> tuple[str, list[dict[str, Any]]]:
    """The path of `text` written as `file_name`.py in `work`, and the recommendations of its scan."""
    # A single fix's request answers with its root causes too: left unread, they would answer a later request.
    child.drain()
    path = work / f"{file_name}.py"
    path.write_text(text, encoding="utf-8")
    reply = child.ask(scan_request(str(path), workspace=work), "recommendations", 600, filename=str(path))
    return str(path), reply["result"]


def run_test_of(child: Any, path: str, record: dict[str, Any]) -> dict[str, Any]:
    """The result of running the recommended test `record` of the script at `path`."""
    return child.ask({"action": "test", "test_id": record["test_id"], "path": path, "line_no": record["line_no"],
                      "test_config": record["content"]}, "test_result", 600)["result"]


def root_cause_walks(child: Any, path: str, records: list[dict[str, Any]]) -> Iterator[tuple[dict, dict]]:
    """For each of `records` whose test finds issues it can walk back: the request that names the test and
    its walk (the fix request takes it again), and the walk's result."""
    for record in records:
        outcome = run_test_of(child, path, record)
        if not (outcome["result"]["issues"] and outcome["rca_config"]):
            continue
        request = {"test_id": record["test_id"], "path": path, "test_config": record["content"],
                   "rca_config": outcome["rca_config"]}
        yield request, child.ask({"action": "rca", **request}, "rca_result", 600)["result"]
