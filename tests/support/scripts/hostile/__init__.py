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

Of the interpreter's settings: `changes_the_collector` switches the cycle collector off, sets thresholds
of 1 and freezes the heap, `sets_a_decimal_precision` sets `decimal`'s precision to 3 and traps inexact
results, `takes_a_monitoring_tool` takes `sys.monitoring` tool 4 with a callback and events,
`disables_logging` disables logging, `patches_threading_and_open` replaces `Thread.start`, `Thread.join`
and `builtins.open`, `alarms_itself` installs SIGALRM and SIGTERM handlers and stops its wait on its alarm's
exception, `closes_its_descriptors` closes descriptors 1 and 2, and `ignores_the_parent_death_signal` sets
the daemon's parent-death signal to SIG_IGN through libc.

The rows of the process's settings (`SETTING_ROWS`, one script each, run to their end): `arms_its_timers`
arms the real-time, virtual and profiling timers (the last with a handler), `lowers_its_resource_limits`
sets soft CPU, file size, open files and address space limits, `clears_its_umask` sets a umask of 0,
`starts_a_session` calls `os.setsid()`, `debugs_the_collector` sets `DEBUG_SAVEALL` and a collector
callback, `sets_a_failing_loop_policy` sets an event-loop policy whose `new_event_loop` raises,
`changes_the_import_path` puts entries first on `sys.path`, `sys.meta_path` and `sys.path_hooks`,
`replaces_its_hooks` replaces `sys.excepthook`, `sys.unraisablehook`, `sys.displayhook` and
`threading.excepthook`, `dumps_its_stacks_later` sets a repeating `faulthandler.dump_traceback_later`,
`sets_a_locale` sets `LC_ALL`, `sets_a_socket_timeout` a default socket timeout of 0.0001 s,
`filters_its_warnings` turns warnings into errors. `takes_a_snapshot` writes the settings
(`process_snapshot`) that `checks_the_process` then compares. `leaves_a_writing_thread` leaves a thread
writing a relative path, `leaves_a_failing_loop_policy` a thread that sets a policy making no loops once
its scan has ended, `sleeps_a_while` sleeps 4 s, `pool_loses_a_worker` has a fork pool's worker die
on its task (`POOL_LOSES_A_WORKER`).

Processes: `spawn_pool_returns_its_rows`, `forkserver_pool_raises_its_error` and
`executor_returns_its_rows` get back objects and exceptions of their own classes from spawned and
forkserver workers (`POOLS` gives a label each records), `leaves_its_pool_open` leaves a pool, an
executor and a program running, `runs_joblib_workers` leaves joblib's workers (`runs_joblib_workers_beside_a_program` beside a
program the scan ends), and `interrupts_itself` and `interrupts_its_main_thread` interrupt
themselves (`INTERRUPTS`).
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
# Scripts that change the interpreter's settings, put back in any process (`SETTINGS_CHANGERS`), and those
# that only a daemon puts back (its descriptors and its parent-death signal).
SETTINGS_CHANGERS = ("changes_the_collector", "sets_a_decimal_precision", "takes_a_monitoring_tool",
                     "disables_logging", "patches_threading_and_open", "alarms_itself")
DAEMON_CHANGERS = ("closes_its_descriptors", "ignores_the_parent_death_signal")
# Pool script -> a label its scan records from what the workers sent back.
POOLS = {
    "spawn_pool_returns_its_rows": "totals",
    "forkserver_pool_raises_its_error": "doubled",
    "executor_returns_its_rows": "visits",
}
LEAVES_PROCESSES = "leaves_its_pool_open"
# Scripts whose workers joblib keeps for its next `Parallel`, alone and beside a program the scan ends.
KEEPS_WORKERS = ("runs_joblib_workers", "runs_joblib_workers_beside_a_program")
# Scripts that interrupt themselves -> what the scan failure names.
INTERRUPTS = {"interrupts_itself": "KeyboardInterrupt", "interrupts_its_main_thread": "KeyboardInterrupt"}


def path_of(name: str) -> Path:
    return FOLDER / f"{name}.py"


def source_of(name: str) -> str:
    return path_of(name).read_text(encoding="utf-8")


# Script -> the row of the process's settings it changes; each runs to its end.
SETTING_ROWS = {
    "arms_its_timers": "the signal handlers and interval timers",
    "lowers_its_resource_limits": "the resource limits",
    "clears_its_umask": "the file mode mask",
    "starts_a_session": "the session and process group",
    "debugs_the_collector": "the cycle collector's settings",
    "sets_a_failing_loop_policy": "the event-loop policy",
    "changes_the_import_path": "the import path",
    "replaces_its_hooks": "the interpreter's hooks",
    "dumps_its_stacks_later": "faulthandler",
    "sets_a_locale": "the locale",
    "sets_a_socket_timeout": "the default socket timeout",
    "filters_its_warnings": "the warnings filters",
}
# Rows a test process cannot run and go on: a session cannot be joined again, and the stacks are written
# to the working folder until the scan's end.
DAEMON_ONLY_ROWS = ("starts_a_session", "dumps_its_stacks_later")
SNAPSHOT = "takes_a_snapshot"
SNAPSHOT_MODULE = "process_snapshot"
LEAVES_A_THREAD = "leaves_a_writing_thread"
LEAVES_A_POLICY = "leaves_a_failing_loop_policy"
SLEEPS = "sleeps_a_while"
POOL_LOSES_A_WORKER = "pool_loses_a_worker"
