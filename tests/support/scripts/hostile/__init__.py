"""Scripts that end, or leave their process, in ways a scanner and the daemon must survive, read as data by the tests.

Four end in an exception outside the `Exception` kind: `cancels_its_task` awaits an asyncio task it
cancelled (`CancelledError`), `skips_without_its_module` asks `pytest.importorskip` for a module that is
not installed, `closes_its_generator` throws `GeneratorExit` into a generator, and
`stops_with_its_own_exception` raises a `BaseException` class of its own (`ENDINGS` gives what each
scan failure names). The others run to their end but change the process: `rewraps_its_streams` detaches
the standard streams into new wrappers and sets LLM keys, `patches_json_and_zmq` replaces methods of the
JSON encoder and decoder classes and of `zmq.Poller`, `sets_interpreter_limits` sets a switch interval of
50 s and a recursion limit of 90, and `meddles_from_a_thread` leaves a thread that, a second later, sets
`sys.stdout` to None, sets LLM keys and replaces `zmq.Poller.poll`. `checks_the_process` fails (as its
scan error) when an earlier script's change is still in force.
"""

from __future__ import annotations

from pathlib import Path

FOLDER = Path(__file__).parent

# Script -> the exception it ends in, as a scan failure names it.
ENDINGS = {
    "cancels_its_task": "CancelledError",
    "skips_without_its_module": "Skipped: could not import 'vexo_missing_module': No module named "
                                "'vexo_missing_module'",
    "closes_its_generator": "GeneratorExit",
    "stops_with_its_own_exception": "StopPipeline: too few rows to go on",
}
# Scripts that run to their end and leave the process changed.
MEDDLERS = ("rewraps_its_streams", "patches_json_and_zmq", "sets_interpreter_limits")


def path_of(name: str) -> Path:
    return FOLDER / f"{name}.py"


def source_of(name: str) -> str:
    return path_of(name).read_text(encoding="utf-8")
