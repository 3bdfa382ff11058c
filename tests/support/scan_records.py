"""What a scan recorded, in a form two scans can be compared by: each state with its names, value, release
and links, and the lineage by label; and the scripts of tests/support/scripts a test process can scan."""

import re

import numpy as np
import pandas as pd
from support import scripts
from support.code_scanner import lineage_shape
from support.scripts import hostile

from vexo_lanthor.engine.implementations.scanner.scan_results import user_function_stack
from vexo_lanthor.engine.interfaces.scanner.code_scanner import ScriptEndedError

# Addresses in a value's text differ from run to run.
_ADDRESS = re.compile(r"0x[0-9a-fA-F]+")


def _value_text(value):
    if isinstance(value, (pd.DataFrame, pd.Series)):
        value = value.to_dict()
    elif isinstance(value, np.ndarray):
        value = value.tolist()
    return _ADDRESS.sub("0x", repr(value))


def _key(state):
    return (type(state).__name__, state.line_no, state.state_name or "", state.state_name is None, tuple(sorted(state.names)),
            user_function_stack(state.func_stack))


def _release_text(release):
    return None if release is None else (release.shape, release.digest, release.reason)


def recorded(result, values=True):
    """Each state in store order: kind, line, names, user functions, value (its type alone unless
    ``values``) and description, release, its parents' and children's keys, and its parent mapping's
    function and arguments."""
    keys = {state.state_id: _key(state) for state in result.values}
    return [
        (_key(state), _value_text(state.value) if values else type(state.value).__name__,
         _value_text(state.metadata_json().get("value")) if values else None, state.value_held,
         _release_text(state.release) if values else state.release is None,
         sorted(_key(parent) for parent in state.parent), sorted(_key(child) for child in state.children),
         None if state.parent_func_mapping is None else (
             state.parent_func_mapping.function_name,
             sorted(keys.get(argument, ("not stored",))
                    for argument in state.parent_func_mapping.function_arguments)))
        for state in result.values
    ]


def lineage(result):
    """The lineage's nodes and edges by label; a label repeated gets back-quotes in the order the drawing
    met its nodes, which follows set order, so they are dropped."""
    objects, edges = lineage_shape(result.create_full_lineage_graph("json"))

    def plain(label):
        return label.rstrip("`")

    return (sorted((plain(label), shape, sorted(map(plain, members))) for label, shape, members in objects),
            sorted((plain(tail), plain(head)) for tail, head in edges))


# A test process cannot scan these and go on: they close its descriptors or detach its streams, set its
# parent-death signal, change it for good or interrupt it (the daemon tests run them). The thread
# `meddles_from_a_thread` leaves changes the process a second after its scan, in whichever test the worker
# runs by then.
# The rows of the process's settings that leave files in the working folder or a new session, the snapshot
# and its module, threads writing on or setting a policy after their scan, a long sleep and a pool whose
# failure names a process id are the daemon tests' too.
DAEMON_ONLY = {*hostile.DAEMON_CHANGERS, *hostile.INTERRUPTS, *hostile.MEDDLERS, "meddles_from_a_thread",
               *hostile.DAEMON_ONLY_ROWS, hostile.SNAPSHOT, hostile.SNAPSHOT_MODULE, hostile.LEAVES_A_THREAD,
               hostile.LEAVES_A_POLICY, hostile.SLEEPS, hostile.POOL_LOSES_A_WORKER}
HOSTILE = sorted(path.stem for path in hostile.FOLDER.glob("*.py")
                 if path.stem != "__init__" and path.stem not in DAEMON_ONLY)


# Scripts whose values differ from run to run (a temporary folder's name, a search's timings), and those
# whose threads record in an order of their own: the first are compared without their values' texts, the
# others by the states they record alone.
RUN_DEPENDENT_VALUES = {"loan_pipeline", "iris_search_results"}
THREADED = {"sensors_threaded_batches"}


def scan_outcome(tracer, text, scan_globals, values=True):
    """(recorded states, lineage, error type, ending) of a scan of ``text`` by ``tracer`` (either scanner);
    a script that ended the scan is compared by the states recorded until then."""
    try:
        result = tracer.scan(text, scan_globals=dict(scan_globals))
        ending = None
    except ScriptEndedError as error:
        result, ending = tracer.scan_results, str(error)
    error = None if result.scan_errors is None else result.scan_errors["type"]
    return recorded(result, values), lineage(result), error, ending


# Every support script and the hostile ones a test process can scan, by their names under tests/support/scripts.
SCRIPTS = [*scripts.NAMES, *(f"hostile/{name}" for name in HOSTILE)]


def script_scan(name):
    """(text, scan globals, whether values are compared) of the support script ``name``."""
    path = scripts.FOLDER / f"{name}.py"
    return (path.read_text(encoding="utf-8"), {"__name__": "__main__", "__file__": str(path)},
            name not in RUN_DEPENDENT_VALUES | THREADED)


def comparable(name, recorded_states, rest):
    """A scan's (recorded states, *rest) as the scans of script ``name`` can be compared: a threaded script's
    states as a set (its threads record in an order of their own), without the lineage."""
    if name in THREADED:
        return {entry[0] for entry in recorded_states}, rest[1:]
    return recorded_states, rest
