"""The editor daemon's per-process context and the operations its request handlers share.

`DaemonContext` holds the reply channel, the telemetry object, the scan and test results and the lazily
made scanner and recommenders; beside it live the reply helpers, the scan, test and root-cause operations,
the reading of the user's source and the entering of its folder, the daemon's `.env` file and the reports
to the hosted dashboard. The daemon's message loop, its request handlers and the chat assistant call them.
"""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import gc
import io
import json
import linecache
import logging
import math
import os
import queue
import re
import signal
import stat
import sys
import threading
import time
import tokenize
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, Protocol, TextIO, TypeAlias

# Loaded with this module: `get_all_recommenders` reads the package's export list.
import vexo_lanthor.engine.implementations.test_recommenders as test_recommenders
from vexo_lanthor import settings
from vexo_lanthor._freed_memory import release_freed_memory
from vexo_lanthor.engine.daemons.full.parent_watch import rearm_kernel_backstop
from vexo_lanthor.engine.interfaces.scanner.code_scanner import ScriptEndedError
from vexo_lanthor.engine.utils.code_utils import whole_statement

if TYPE_CHECKING:
    from vexo_lanthor.agent.code_fix_base_agent import AbstractCodeFixAgent
    from vexo_lanthor.engine.entities.results import EntityTestResult, RCAResults
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
    from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
    from vexo_lanthor.engine.interfaces.rca import AbstractRCARecommender
    from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeScanner
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
    from vexo_lanthor.engine.interfaces.test_recommenders.base_test_recommender import BaseTestRecommender
    from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry
    from vexo_lanthor.engine.telemetry.telemetry import Telemetry

logger = logging.getLogger(__name__)

# The version every test configuration from the editor is validated and run as.
TEST_CONFIG_VERSION = "2.0.0"
DOTENV_NAME = ".env"

_JSONType: TypeAlias = Any


class SendJsonProtocol(Protocol):
    """Protocol for objects that can send JSON-serializable dictionaries."""

    def send_json(self, obj: Any, flags: int = 0, **kwargs: Any) -> None:
        """Send a dictionary as a JSON payload."""


class ReceiveJsonProtocol(Protocol):
    """Protocol for objects that can receive JSON objects"""

    def recv_json(self, flags: int = 0, **kwargs: Any) -> _JSONType:
        """Receive JSON"""


ScannerFactory: TypeAlias = "Callable[[BaseTelemetry], AbstractCodeScanner]"
RecommenderFactory: TypeAlias = "Callable[[], RecommenderRepository]"
RCAFactory: TypeAlias = "Callable[[], AbstractRCARecommender]"
PollingCallback: TypeAlias = "Callable[[DaemonContext], object]"


def default_code_scanner_factory(telemetry: BaseTelemetry) -> AbstractCodeScanner:
    """A new `DebuggerCodeScanner` that records its scans through `telemetry`."""
    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner

    return DebuggerCodeScanner(telemetry=telemetry)


def get_all_recommenders() -> list[type[BaseTestRecommender]]:
    """The test recommender classes of the recommender package's export list, in its order.

    Worked out afresh on every call, so a class added to the export list joins the daemon's recommenders.
    """
    return [
        getattr(test_recommenders, name)
        for name in test_recommenders.__all__
        if name != "RecommenderRepository"
    ]


def default_test_recommender_repo_factory() -> RecommenderRepository:
    """A new repository over one instance of every test recommender, sharing one new test catalogue."""
    from vexo_lanthor.engine.test_pool import ConfigTestPool

    recommenders = get_all_recommenders()
    return test_recommenders.RecommenderRepository(recommenders=recommenders, test_pool_config=ConfigTestPool())


def default_rca_recommender_repo_factory() -> AbstractRCARecommender:
    """A new `VexoRCARecommender` with its own new RCA configuration pool."""
    from vexo_lanthor.engine.implementations.rca import VexoRCARecommender

    return VexoRCARecommender()


class DaemonContext:
    """Bag of objects common to most daemon request handler calls.

    The scanner and the two recommenders are made by their factories on first use and kept; a factory
    that fails or returns None is asked again on the next use. The context is used from the daemon's
    event-loop thread only and takes no lock.
    """

    def __init__(
        self,
        publisher: SendJsonProtocol,
        telemetry: BaseTelemetry,
        code_scanner_factory: ScannerFactory = default_code_scanner_factory,
        test_recommender_factory: RecommenderFactory = default_test_recommender_repo_factory,
        rca_recommender_factory: RCAFactory = default_rca_recommender_repo_factory,
    ) -> None:
        self.publisher = publisher
        self.telemetry = telemetry
        self._code_scanner: AbstractCodeScanner | None = None
        self._scan_results: dict[str, AbstractCodeScannerResult] = {}
        self._test_results: dict[str, dict[str, Any]] = {}
        self._scan_workspaces: dict[str, str] = {}
        self._recommender_repository: RecommenderRepository | None = None
        self._rca_recommender: AbstractRCARecommender | None = None
        self._code_scanner_factory = code_scanner_factory
        self._test_recommender_factory = test_recommender_factory
        self._rca_factory = rca_recommender_factory
        self._callbacks: list[PollingCallback] = []
        # Paces the full collections of what earlier scans left (see `ScanGarbage`).
        self.scan_garbage = ScanGarbage()
        # Why the per-user data folder is not used, when it is not the user's own: every request is then
        # answered with it (see the daemon's start-up).
        self.refusal: str | None = None

    @property
    def code_scanner(self) -> AbstractCodeScanner:
        if self._code_scanner is None:
            self._code_scanner = self._code_scanner_factory(self.telemetry)
        return self._code_scanner

    @property
    def scan_results(self) -> dict[str, AbstractCodeScannerResult]:
        return self._scan_results

    @property
    def scan_workspaces(self) -> dict[str, str]:
        """The folder each stored scan ran in, by file name as the scan request gave it."""
        return self._scan_workspaces

    @property
    def test_results(self) -> dict[str, dict[str, Any]]:
        return self._test_results

    @property
    def recommender_repository(self) -> RecommenderRepository:
        if self._recommender_repository is None:
            self._recommender_repository = self._test_recommender_factory()
        return self._recommender_repository

    @property
    def rca_recommender(self) -> AbstractRCARecommender:
        if self._rca_recommender is None:
            self._rca_recommender = self._rca_factory()
        return self._rca_recommender

    @property
    def llm_agent(self) -> AbstractCodeFixAgent | None:
        """The process's code-fix agent, asked of its provider on every access (None while LLM use is off)."""
        from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

        return PydanticCodeFixAgentProvider.get_instance()

    def add_polling_callback(self, callback: PollingCallback) -> None:
        """Add a polling callback to be executed periodically"""
        self._callbacks.append(callback)

    def remove_polling_callback(self, callback: PollingCallback) -> None:
        """Remove a callback from being called again"""
        with contextlib.suppress(ValueError):
            self._callbacks.remove(callback)

    def run_polling_callbacks(self) -> None:
        """Run all polling callbacks"""
        if not self._callbacks:
            return
        # A callback may add or remove callbacks: this pass runs the list as it stood when it began.
        for callback in list(self._callbacks):
            callback(self)


# ----------------------------------------------------------------------------- replies and progress lines


def publish_json(adict: dict[str, Any], publisher: SendJsonProtocol) -> None:
    """Send one reply object on the reply channel, unchanged."""
    publisher.send_json(adict)


class _ReplyEncoder(json.JSONEncoder):
    """The standard encoder with the methods it had when this module loaded, as its own.

    A script that replaces `json.dumps`, or a method of `json.JSONEncoder` itself (also from a thread it
    leaves running), changes no reply.
    """

    encode = json.JSONEncoder.encode
    iterencode = json.JSONEncoder.iterencode
    default = json.JSONEncoder.default


class _RequestDecoder(json.JSONDecoder):
    """The standard decoder with the methods it had when this module loaded, as its own (see `_ReplyEncoder`)."""

    decode = json.JSONDecoder.decode
    raw_decode = json.JSONDecoder.raw_decode


_encode_reply = _ReplyEncoder(allow_nan=False).encode
_decode_request = _RequestDecoder().decode


def finite_json(value: Any) -> Any:
    """`value` with every NaN and infinity (in objects and arrays too) replaced by None."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: finite_json(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite_json(item) for item in value]
    return value


def strict_json_bytes(obj: Any) -> bytes:
    """The reply as strict JSON in UTF-8, as the extension's reader takes it: NaN and infinities as null.

    The text is the standard library's default form (ASCII escapes, ", " and ": "), as replies always had.
    """
    try:
        text = _encode_reply(obj)
    except ValueError:
        text = _encode_reply(finite_json(obj))
    return text.encode("utf-8")


def decode_request(data: bytes) -> Any:
    """One request frame (JSON text in UTF-8) decoded."""
    return _decode_request(data.decode("utf-8"))


# The daemon's own copies of its standard output and error (`keep_own_streams`); None outside the daemon.
_own_output: TextIO | None = None
_own_errors: TextIO | None = None


def _own_stream(descriptor: int, like: Any) -> TextIO:
    """A line-buffered text stream on a new copy of `descriptor` (the null device when there is none)."""
    encoding = getattr(like, "encoding", None) or "utf-8"
    try:
        copy = os.dup(descriptor)
    except OSError:
        return open(os.devnull, "w", encoding=encoding)  # noqa: SIM115 - kept for the process
    return open(copy, "w", buffering=1, encoding=encoding, errors="backslashreplace")  # noqa: SIM115


def keep_own_streams() -> tuple[TextIO, TextIO]:
    """From now on write the daemon's lines to streams of its own on copies of descriptors 1 and 2.

    The user's scripts run in the daemon's process: one may close, detach or replace `sys.stdout` and
    `sys.stderr` (also from a thread it leaves running), never these. Returns (output, errors) for the
    log handler.
    """
    global _own_output, _own_errors
    if _own_output is None or _own_errors is None:
        _own_output, _own_errors = _own_stream(1, sys.stdout), _own_stream(2, sys.stderr)
    return _own_output, _own_errors


def flush_own_streams() -> None:
    for stream in (_own_output, _own_errors):
        if stream is not None:
            with contextlib.suppress(Exception):
                stream.flush()


def output(text: str) -> None:
    """One progress line on the daemon's own output (`keep_own_streams`), else `sys.stdout`; one write, no flush.

    A line that cannot be written (the stream or its descriptor is gone) is lost: no progress or error
    line ever ends the daemon's work.
    """
    stream = _own_output if _own_output is not None else sys.stdout
    try:
        stream.write(text + "\n")
    except (OSError, ValueError, AttributeError):
        pass


def publish_pong_message(publisher: SendJsonProtocol) -> None:
    publish_json({"type": "pong", "result": None}, publisher)


def masked_key(key: str) -> str:
    """The key with every character but its last four replaced by an asterisk; a short key is all asterisks."""
    if len(key) <= 4:
        return "*" * len(key)
    return "*" * (len(key) - 4) + key[-4:]


def publish_llm_info(publisher: SendJsonProtocol, error: str | None = None) -> None:
    """Publish whether LLM use is on, with which vendor, and the vendor's key masked (false for what is absent).

    `error` says why a settings update was refused; the reply then carries it as its last member.
    """
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

    agent = PydanticCodeFixAgentProvider.get_instance()
    reply: dict[str, Any] = {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}
    if agent is not None:
        provider = agent.get_provider_name()
        # An agent built from the generic AGENT_API_KEY shows no key: the vendor's own setting is read.
        key = settings.get_setting(f"{provider.upper()}_API_KEY")
        reply.update(llm_enabled=True, llm_provider=provider, llm_key=False if key is None else masked_key(key))
    if error is not None:
        reply["error"] = error
    publish_json(reply, publisher)


def publish_logs(query_args: dict[str, Any], publisher: SendJsonProtocol) -> None:
    """Publish the stored test runs that match the filters of `query_args` (all of them when it is empty)."""
    from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs

    rows = SQLiteStorageTestLogs().get(**query_args)
    publish_json({"type": "test_logs", "result": [row.to_json() for row in rows]}, publisher)


# ----------------------------------------------------------------------------- scans and recommendations


def scan_file(code_scanner: AbstractCodeScanner, path: str) -> AbstractCodeScannerResult:
    """Scan the script or notebook at `path`; an error of the user's code is kept in the result, not raised."""
    source = get_file_source(path)
    return code_scanner.scan_code(code_str=source, scan_globals={"__file__": path})


def state_recommendations(
    recommender_repository: RecommenderRepository, state: Any, scan_results: AbstractCodeScannerResult
) -> list[Any]:
    """The tests the repository recommends for one candidate state, in its order.

    A state whose value a recommender cannot read gets none and is named in the scan's warnings: one such
    value never stops the tests of the file's other states.
    """
    try:
        return list(recommender_repository.recommend(state))
    except Exception as error:
        names = ", ".join(sorted(map(str, state.names))) or "a value"
        add_warning = getattr(scan_results, "add_warning", None)
        if add_warning is not None:
            add_warning(f"No test is recommended for {names} at line {state.line_no}: its value cannot be read "
                        f"({type(error).__name__}: {error})")
        return []


def generate_recommendations(
    recommender_repository: RecommenderRepository, scan_results: AbstractCodeScannerResult
) -> list[dict[str, Any]]:
    """One record per test recommended for each candidate state, sorted by rank.

    The sort is stable: records of equal rank stay in candidate-state order, then in the repository's.
    """
    records = []
    for state in scan_results.candidate_test_states:
        # A state without its statement node still gets its line, with no source text; an element of a
        # tuple assignment shows the statement it is part of.
        source = whole_statement(state.node).as_string() if state.node is not None else ""
        for test in state_recommendations(recommender_repository, state, scan_results):
            records.append({
                "vexo_api": f"vexo.{test.alias}",
                "alias": test.alias,
                "description": test.description,
                "code_line": f"Line {state.line_no}: {source}",
                "line_no": state.line_no,
                "test_id": f"{test.alias}__{uuid.uuid4()}",
                "content": test.to_dict(),
                "rank": test.get_test_rank(scan_results),
                # The file whose line `line_no` is: the scanned file, or a helper module it imports (null
                # when the statement is not known).
                "file": getattr(state, "file", None),
            })
    records.sort(key=lambda record: record["rank"])
    return records


class ScanGarbage:
    """Collects the cycles that scans leave, the collections taking about a tenth of the scans' own time.

    A rescan leaves the earlier scan's syntax tree, states and lineage as garbage held in reference
    cycles, which only the interpreter's full collections free; those run once the objects promoted
    since the last one reach a quarter of all the long-lived objects, which in a daemon holding pandas,
    scikit-learn and their syntax trees is a hundred megabytes and more. Meanwhile the interpreter's
    allocator takes new memory for every scan, and what it frees later lies scattered among live
    objects, so the daemon's resident memory grows by about that much. So a full collection runs after
    a scan once the scans since the last one (the interpreter's own included) took
    `SCAN_TIME_PER_COLLECTION` times as long as the last one did; afterwards the C library gives back the
    memory it holds free (`malloc_trim`). The user's objects' finalizers run inside `script_isolation`,
    as their script did, but for the child processes: the collection starts none, and a process a
    thread of the script starts meanwhile lives on as it would between scans.
    """

    SCAN_TIME_PER_COLLECTION = 10.0

    def __init__(self) -> None:
        self.scan_seconds = 0.0
        self.collect_seconds = 0.0
        self.full_collections = -1

    def after_scan(self, seconds: float) -> bool:
        """Count a scan's time; collect when due. Whether a collection ran."""
        full = gc.get_stats()[-1]["collections"]
        if full != self.full_collections:
            # A full collection ran since the last scan: the garbage of the scans before it is gone.
            self.full_collections = full
            self.scan_seconds = 0.0
        self.scan_seconds += seconds
        if self.scan_seconds < self.SCAN_TIME_PER_COLLECTION * self.collect_seconds:
            return False
        started = time.perf_counter()
        with script_isolation(children=False):
            gc.collect()
        release_freed_memory()
        self.collect_seconds = time.perf_counter() - started
        self.full_collections = gc.get_stats()[-1]["collections"]
        self.scan_seconds = 0.0
        return True


# ----------------------------------------------------------------------------- test and root-cause runs


def run_test(
    scan_results: AbstractCodeScannerResult,
    rca_recommender: AbstractRCARecommender,
    line_number: int,
    test_config: dict[str, Any],
    telemetry: BaseTelemetry,
) -> dict[str, Any]:
    """Run one test configuration on the scan, storing its log; the result as a plain JSON dictionary.

    `test_config` gets the version "2.0.0" in place before it is validated.
    """
    from vexo_lanthor.engine.entities.test_config import EntityTest
    from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner

    test_config["version"] = TEST_CONFIG_VERSION
    test = EntityTest.model_validate(test_config)
    storage = SQLiteStorageTestLogs()
    runner = VexoV1ContextAwareRunner(code_scan_results=scan_results, rca_recommender=rca_recommender,
                                      telemetry=telemetry)
    result = runner.run(test_config=test, line_no=line_number, logs_storage=storage)
    return json.loads(result.to_json())


def run_rca(
    scan_results: AbstractCodeScannerResult, test_config: dict[str, Any], rca_config: dict[str, Any]
) -> RCAResults:
    """Walk the root-cause graph of `rca_config` from the context of the test; its runs are not logged.

    `test_config` gets the version "2.0.0" in place first; the RCA configuration is validated before it.
    """
    from vexo_lanthor.engine.entities.rca_config import RCAConfig, VexoTestContext
    from vexo_lanthor.engine.entities.test_config import EntityTest
    from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner
    from vexo_lanthor.engine.implementations.runners.vexo_test_runner import refuse_changed_after_line

    test_config["version"] = TEST_CONFIG_VERSION
    config = RCAConfig.model_validate(rca_config)
    test = EntityTest.model_validate(test_config)
    refuse_changed_after_line(scan_results, test.parameters)
    context = VexoTestContext.from_test(test_config=test, scan_results=scan_results)
    return VexoLineageRCARunner.run(rca_config=config, test_context=context, code_scanner_result=scan_results)


def format_rca_results(rca_results: RCAResults) -> tuple[dict[str, dict[str, Any]], str]:
    """({"result": {"<node> - <context>": result dictionary, ...}}, interpretation text).

    Two entries whose node and context read the same leave the later one.
    """
    formatted = {
        f"{node} - {context}": json.loads(result.to_json())
        for (node, context), result in rca_results.results.items()
    }
    return {"result": formatted}, rca_results.interpret()


def run_candidate_tests(
    scan_results: AbstractCodeScannerResult,
    test_recommender_repository: RecommenderRepository | None = None,
    test_runner: VexoV1ContextAwareRunner | None = None,
    rca_repo: AbstractRCARecommender | None = None,
    max_tests: int = 15,
    telemetry: BaseTelemetry | None = None,
) -> list[EntityTestResult]:
    """Run the first `max_tests` recommended tests of every candidate state, unlogged, in recommendation order."""
    repository, runner = batch_test_tools(scan_results, test_recommender_repository, test_runner, rca_repo, telemetry)
    results = []
    for state in scan_results.candidate_test_states:
        for test in first_recommendations(repository, state, max_tests, scan_results):
            results.append(runner.run(test))
    return results


def batch_test_tools(
    scan_results: AbstractCodeScannerResult,
    test_recommender_repository: RecommenderRepository | None,
    test_runner: VexoV1ContextAwareRunner | None,
    rca_repo: AbstractRCARecommender | None,
    telemetry: BaseTelemetry | None,
) -> tuple[RecommenderRepository, VexoV1ContextAwareRunner]:
    """The repository and runner of a batch of tests: the given ones, else new default ones.

    A new runner runs over `scan_results` with `rca_repo` (a new RCA recommender when none is given, made
    also when a runner is given) and `telemetry`.
    """
    from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner

    if test_recommender_repository is None:
        test_recommender_repository = default_test_recommender_repo_factory()
    if rca_repo is None:
        rca_repo = default_rca_recommender_repo_factory()
    if test_runner is None:
        test_runner = VexoV1ContextAwareRunner(code_scan_results=scan_results, rca_recommender=rca_repo,
                                               telemetry=telemetry)
    return test_recommender_repository, test_runner


def first_recommendations(repository: RecommenderRepository, state: Any, max_tests: int,
                          scan_results: AbstractCodeScannerResult) -> list[Any]:
    """The first `max_tests` tests the repository recommends for `state`, in its order (`state_recommendations`)."""
    return state_recommendations(repository, state, scan_results)[:max(max_tests, 0)]


# ----------------------------------------------------------------------------- blocking work under the loop


def run_outside_event_loop(fn: Callable[..., Any], *args: Any,
                           wait: Callable[[threading.Thread], None] | None = None) -> Any:
    """`fn(*args)`, moved off a running event loop: the user's script or a blocking LLM run may start its own.

    With an event loop running in this thread, `fn` runs on a new thread that has a loop of its own (closed
    afterwards) and a copy of this thread's context variables, and this thread waits for it (`wait`, given
    the thread not yet started, starts it and returns once it has ended; by default a start and a join); its value is returned and its error (`SystemExit` and `KeyboardInterrupt` included) raised
    here. Without a running loop `fn` is simply called.
    """
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return fn(*args)
    outcome: dict[str, Any] = {}

    def work() -> None:
        loop = None
        try:
            # Inside the guard: a policy a script left that cannot make loops fails this run by name.
            loop = new_thread_event_loop()
            outcome["value"] = fn(*args)
        except BaseException as error:  # handed to the waiting thread, which raises it
            outcome["error"] = error
        finally:
            if loop is not None:
                with contextlib.suppress(Exception):
                    asyncio.set_event_loop(None)
                loop.close()

    worker = threading.Thread(target=contextvars.copy_context().run, args=(work,), name="vexo-outside-loop")
    if wait is None:
        worker.start()
        worker.join()
    else:
        wait(worker)
    if "error" in outcome:
        error = outcome.pop("error")
        try:
            raise error
        finally:
            del error
    return outcome.get("value")


class EventLoopStartError(RuntimeError):
    """The event-loop policy in force could not make or set the loop a run on a thread of its own needs."""


def new_thread_event_loop() -> asyncio.AbstractEventLoop:
    """A new event loop, set as this thread's; `EventLoopStartError` naming the policy when it cannot be."""
    policy = asyncio.get_event_loop_policy()
    loop = None
    try:
        loop = policy.new_event_loop()
        policy.set_event_loop(loop)
    except Exception as error:
        if loop is not None:
            with contextlib.suppress(Exception):
                loop.close()
        kind = type(policy)
        raise EventLoopStartError(f"The event-loop policy {kind.__module__}.{kind.__qualname__} could not start "
                                  f"an event loop: {type(error).__name__}: {error}") from error
    return loop


def run_user_script(fn: Callable[..., Any], *args: Any) -> Any:
    """`run_outside_event_loop(fn, *args)` for work that runs the user's script, which must never end the daemon.

    Every exception outside the `Exception` kind that the script's thread raises becomes a
    `ScriptEndedError` naming it: a `SystemExit` reads "SystemExit: <code>", any other its type name and
    text ("CancelledError", "Skipped: could not import 'x'"). An exception raised in the daemon's own
    thread meanwhile (its own exit) passes unchanged. While a script runs on a thread of its own, the
    waiting main thread serves its signals (`serve_script_signals`).
    """

    def guarded() -> Any:
        try:
            return fn(*args)
        except Exception:
            raise
        except SystemExit as stop:
            raise ScriptEndedError(f"SystemExit: {stop.code}") from stop
        except BaseException as ended:
            raise ScriptEndedError.naming(ended) from ended

    return run_outside_event_loop(guarded, wait=serve_script_signals)


# How often the main thread, waiting for a script's thread, looks for a signal handler to install.
_SIGNAL_SERVICE_SECONDS = 0.05


def raise_in_thread(thread: threading.Thread, error: BaseException | type[BaseException]) -> None:
    """Have `thread` raise `error` at its next Python instruction (nothing if it has ended)."""
    import ctypes

    if thread.ident is None:
        return
    if isinstance(error, BaseException):
        # The interpreter takes a class, which it calls when the thread raises: this one makes the very
        # exception the script's handler raised.
        kept = error

        class Raised(BaseException):
            def __new__(cls, *args: Any) -> BaseException:  # type: ignore[misc]
                return kept

        error = Raised
    ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(thread.ident), ctypes.py_object(error))


# What the main thread does, beside the script's signals, while a script runs on a thread of its own: the
# daemon's message loop sets it to answer pings (`while_scripts_run`).
_script_wait_services: list[Callable[[], None]] = []


@contextlib.contextmanager
def while_scripts_run(service: Callable[[], None]) -> Iterator[None]:
    """Have `service` called now and then from the main thread while a script runs (inside the block)."""
    _script_wait_services.append(service)
    try:
        yield
    finally:
        _script_wait_services.remove(service)


def serve_while_script_runs() -> None:
    """Run the services of `while_scripts_run`; one that fails is logged, never raised into the wait."""
    for service in list(_script_wait_services):
        try:
            service()
        except Exception as error:  # noqa: BLE001 - the wait for the script must go on
            logging.getLogger(__name__).warning("A service while a script runs failed: %r", error)


def serve_script_signals(worker: threading.Thread) -> None:
    """Wait in the main thread for the script running on `worker`, serving its signals as a plain run would.

    An interrupt (SIGINT, `_thread.interrupt_main()`) raises `KeyboardInterrupt` in the script, not in the
    daemon's loop. A handler the script installs with `signal.signal` (allowed in the main thread only) is
    installed from here for it; what the handler raises is raised in the script. The handlers are put back
    by the script's isolation (`KeptProcessSettings`). Between signals it runs the services of
    `while_scripts_run` (the daemon's answers to pings). `worker` is started here, once `signal.signal`
    serves it, so that a script's first statements cannot reach the plain one from its thread. Outside
    the main thread this is a plain start and `join`.
    """
    if threading.current_thread() is not threading.main_thread():
        worker.start()
        worker.join()
        return
    requests: queue.SimpleQueue[tuple[int, Any, queue.SimpleQueue[tuple[bool, Any]]]] = queue.SimpleQueue()
    install = signal.signal

    def interrupt(_number: int, _frame: Any) -> None:
        raise_in_thread(worker, KeyboardInterrupt)

    def in_script(handler: Callable[[int, Any], Any]) -> Callable[[int, Any], Any]:
        def served(number: int, frame: Any) -> Any:
            try:
                return handler(number, frame)
            except BaseException as error:  # the script's own, raised where the script runs
                raise_in_thread(worker, error)
        served.__wrapped__ = handler  # type: ignore[attr-defined]
        return served

    def script_signal(number: int, handler: Any) -> Any:
        if threading.current_thread() is threading.main_thread():
            return install(number, handler)
        answer: queue.SimpleQueue[tuple[bool, Any]] = queue.SimpleQueue()
        requests.put((number, handler, answer))
        done, value = answer.get()
        if not done:
            raise value
        return value

    previous = install(signal.SIGINT, interrupt)
    signal.signal = script_signal
    try:
        worker.start()
        while worker.is_alive():
            try:
                number, handler, answer = requests.get(timeout=_SIGNAL_SERVICE_SECONDS)
            except queue.Empty:
                serve_while_script_runs()
                continue
            try:
                served = in_script(handler) if callable(handler) else handler
                kept = install(number, served)
                answer.put((True, getattr(kept, "__wrapped__", kept)))
            except Exception as error:
                answer.put((False, error))
        worker.join()
    finally:
        signal.signal = install
        if signal.getsignal(signal.SIGINT) is interrupt:
            install(signal.SIGINT, previous)


@contextlib.contextmanager
def script_isolation(children: bool = True) -> Iterator[list[str]]:
    """Run a user's script with an empty standard input; afterwards the process is as the script found it.

    Yields a list that, once the block is left, holds the warnings naming what the script changed that could
    not be put back and the threads it left running (`KeptProcessSettings.warnings`), for the scan's reply.

    ``children`` False leaves the child processes out of what is put back: for work that runs no script
    of its own (a collection running the user's finalizers), so that a process a thread of an earlier
    script starts meanwhile is not ended by it.

    Scripts run in the daemon's own process: what `KeptProcessSettings` keeps (every module-level binding of
    the loaded modules and of the classes they reach, `sys.modules`, the standard streams, the warnings
    filters, the working directory, the environment variables, the interpreter's limits, NumPy's, pandas'
    and matplotlib's settings, ...) is put back on exit, each part
    whatever an earlier part raised, so later scans and the daemon's own work never see what a script
    changed. A standard stream that is closed, detached or gone (a thread the last script left may have
    replaced it since) is a new one on its descriptor, before the script runs and after; in the daemon,
    descriptors 1 and 2 are first made copies of its own again (a script may have closed them). A script
    reading its input gets an end of file. Afterwards the global random generators are seeded afresh (the
    next project's streams are no earlier one's) and the kernel's parent-death backstop is armed again (a
    script may have reset the signal's handler).
    """
    from vexo_lanthor.engine.implementations.scanner.helpers.process_settings import (
        KeptProcessSettings,
        fresh_random_streams,
        usable_stream,
    )

    reopen_standard_descriptors()
    sys.stdout = usable_stream(sys.stdout, 1, "w")
    sys.stderr = usable_stream(sys.stderr, 2, "w")
    sys.stdin = usable_stream(sys.stdin, 0, "r")
    kept = KeptProcessSettings(children=children)
    empty = open(os.devnull, encoding="utf-8")  # noqa: SIM115 - closed below, after the streams are back
    sys.stdin = empty
    left: list[str] = []
    try:
        yield left
    finally:
        kept.restore()
        # Each project draws from streams of its own, as on a new daemon.
        fresh_random_streams()
        empty.close()
        rearm_kernel_backstop()
        for warning in kept.not_put_back:
            logging.getLogger(__name__).info("%s", warning)
        left.extend(kept.warnings())


def reopen_standard_descriptors() -> None:
    """Descriptors 1 and 2 made copies of the daemon's own output and errors again (`keep_own_streams`).

    Outside the daemon (no own streams) nothing changes.
    """
    for stream, descriptor in ((_own_output, 1), (_own_errors, 2)):
        if stream is None:
            continue
        with contextlib.suppress(OSError, ValueError):
            os.dup2(stream.fileno(), descriptor)


# ----------------------------------------------------------------------------- the user's source and folder

NOTEBOOK_SUFFIX = ".ipynb"


class UnreadableSourceError(OSError):
    """The user's source cannot be read: the path names no regular file (a folder, a pipe, a device), the file
    no longer exists or cannot be opened, or Python could not decode it. The message names the file and why;
    nothing of it is scanned or sent anywhere."""


def _read_regular_file(path: str | os.PathLike[str]) -> tuple[bytes, os.stat_result]:
    """The bytes of the regular file at `path` with its status; `UnreadableSourceError` for anything else.

    Opened without blocking and checked on the open handle: a pipe or a device is refused before a byte
    is read (a FIFO would hold the daemon for good, /dev/zero fill its memory).
    """
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        status = os.fstat(descriptor)
        if not stat.S_ISREG(status.st_mode):
            raise UnreadableSourceError(f"{os.fspath(path)} is not a regular file: only regular files are read")
        os.set_blocking(descriptor, True)
        with os.fdopen(descriptor, "rb", closefd=False) as handle:
            return handle.read(), status
    finally:
        os.close(descriptor)


# A coding line, as Python reads one in the first two lines of a script.
_CODING_LINE = re.compile(rb"^[ \t\f]*#.*?coding[:=][ \t]*([-\w.]+)", re.ASCII)


def _declared_encoding(data: bytes) -> str | None:
    for line in data.splitlines()[:2]:
        found = _CODING_LINE.match(line)
        if found:
            return found.group(1).decode("ascii")
    return None


def _script_lines(data: bytes, path: str) -> list[str]:
    """The script's lines as the line cache reads them: source encoding, universal newlines, last line ended.

    A script Python would refuse to run raises `UnreadableSourceError` saying why: a byte that is no UTF-8
    (or not of the declared encoding), with its line, or a coding line Python cannot use.
    """
    declared = _declared_encoding(data)
    try:
        encoding, _ = tokenize.detect_encoding(io.BytesIO(data).readline)
    except SyntaxError as error:
        if declared is not None:
            raise UnreadableSourceError(f"{path} has a coding line Python cannot use ({error.msg})") from None
        # No coding line and a first line that is no UTF-8: the decoding below says where.
        encoding = "utf-8"
    try:
        data.decode(encoding)
    except UnicodeDecodeError as error:
        line = data.count(b"\n", 0, error.start) + 1
        name = "UTF-8" if encoding.startswith("utf-8") else encoding
        advice = "add a coding line" if declared is None else "the file does not match its coding line"
        raise UnreadableSourceError(f"{path} cannot be decoded as {name} (byte 0x{data[error.start]:02x}, "
                                    f"line {line}): {advice}") from None
    lines = io.TextIOWrapper(io.BytesIO(data), encoding, line_buffering=True).readlines()
    if lines and not lines[-1].endswith("\n"):
        lines[-1] += "\n"
    return lines


def get_file_source(path: str) -> str:
    """The code of a script, or of a notebook's code cells joined with line feeds.

    A cell's source may be one text or a list of lines, as notebook files have it.

    A path is taken as given: a relative one against the working directory only, never looked up on the
    import path. A plain file is read anew (the line cache is cleared and this file's lines put in it).
    A file that no longer exists, cannot be opened or cannot be decoded, or a path that names something
    other than a regular file, raises `UnreadableSourceError` naming the file and why (never an empty text
    that would pass for an empty script); every failure to read a notebook raises too.
    """
    if not isinstance(path, str):
        raise TypeError(f"a file path must be a text, not {type(path).__name__}")
    if path.lower().endswith(NOTEBOOK_SUFFIX):
        data, _status = _read_regular_file(path)
        notebook = json.loads(data.decode("utf-8"))
        cells = []
        for number, cell in enumerate(notebook["cells"], start=1):
            if cell["cell_type"] != "code":
                continue
            source = cell["source"]
            # A cell's source is one text or a list of lines; both are valid notebook files.
            if isinstance(source, str):
                cells.append(source)
            elif isinstance(source, list) and all(isinstance(line, str) for line in source):
                cells.append("".join(source))
            else:
                raise AssertionError(f"cell {number} of notebook {path}: its source is neither a text nor a list of "
                                     f"lines")
        return "\n".join(cells)
    linecache.clearcache()
    try:
        data, status = _read_regular_file(path)
    except UnreadableSourceError:
        raise
    except FileNotFoundError:
        raise UnreadableSourceError(f"{path} no longer exists") from None
    except OSError as error:
        raise UnreadableSourceError(f"{path} cannot be read: {error.strerror or error}") from None
    except ValueError as error:
        # A name the system refuses (an embedded NUL).
        raise UnreadableSourceError(f"{path} cannot be read: {error}") from None
    lines = _script_lines(data, path)
    if lines:
        # Tracebacks of the scanned script read its lines from here, under the path as given.
        linecache.cache[path] = (status.st_size, status.st_mtime, lines, path)
    return "".join(lines)


def path_within(path: str, folder: str) -> bool:
    """Whether `path` is `folder` or lies under it, by whole components; both absolute and normalised.

    A comparison of the two texts, linear in their lengths: `PurePath.is_relative_to` walks the path's
    parents, each built anew, which is quadratic in its components (a request naming a file under 100,000
    ``a/`` held the daemon for most of a minute).
    """
    if path == folder:
        return True
    return path.startswith(folder if folder.endswith(os.sep) else folder + os.sep)


def _path_limit() -> int:
    try:
        return os.pathconf("/", "PC_PATH_MAX")
    except (OSError, ValueError, AttributeError):
        return 4096


# The longest path, in bytes with its ending zero, that the system opens: a longer one names no file.
PATH_LIMIT = _path_limit()


def longest_path_refusal(request: str, paths: dict[str, str | None]) -> str | None:
    """The refusal of a `request` one of whose `paths` (by member name; None: not sent) is too long for the
    system to open, or None. Checked before the paths are resolved: resolving a path of 100,000 components
    asks the system about every one of them, while no file lies at its end."""
    for member, path in paths.items():
        if path is not None and len(path.encode(errors="surrogatepass")) >= PATH_LIMIT:
            return (f"The '{request}' request's {member} is {len(path)} characters long: the system opens no path "
                    f"of {PATH_LIMIT} bytes or more")
    return None


def resolved_inside(path: str, folder: str | os.PathLike[str]) -> bool:
    """Whether `path`, links resolved, lies inside `folder` (links resolved too), by whole components."""
    try:
        return path_within(os.path.realpath(path), os.path.realpath(folder))
    except (OSError, ValueError):
        return False


class OutsideWorkspaceError(PermissionError):
    """A file that is not a file of a scanned workspace: its text is not read, so never sent to a vendor."""


def workspace_file(filename: str, workspace: str | None, reader: str) -> str:
    """The path to read `filename` at, for a request that sends its text to a vendor; `reader` names the request.

    The file must lie, links resolved, inside the folder its stored scan ran in (`workspace`), so a link
    inside the workspace to a file elsewhere is refused too; without a stored scan there is no such folder.
    A relative name is taken against that folder, as the scan took it. Raises `OutsideWorkspaceError`.
    """
    if not workspace:
        raise OutsideWorkspaceError(f"{filename} has not been scanned: {reader} reads files of a scanned workspace "
                                    "only")
    path = os.path.join(workspace, filename)
    if not resolved_inside(path, workspace):
        raise OutsideWorkspaceError(f"{filename} lies outside the workspace {workspace}: {reader} reads files inside "
                                    "it only")
    return path


def workspace_reader(workspace: str | None, reader: str) -> Callable[[str], str]:
    """The reader of the files whose statements a request sends to a vendor besides its own file (a helper
    module the script imports): under the rule of `workspace_file`, so a file outside the workspace of
    the stored scan is refused (`OutsideWorkspaceError`) and never read."""
    return lambda file: get_file_source(workspace_file(file, workspace, reader))


@contextlib.contextmanager
def working_directory(path: str | os.PathLike[str]) -> Iterator[None]:
    """Work in `path` with it first on the import path; both undone on exit.

    The import-path entry is removed only while it is still the first one.
    """
    original = Path.cwd()
    entry = str(path)
    os.chdir(path)
    sys.path.insert(0, entry)
    try:
        yield
    finally:
        os.chdir(original)
        if sys.path and sys.path[0] == entry:
            del sys.path[0]


def _file_in_workspace(filename: str | None, workspace: str) -> bool:
    """Whether the file lies inside the workspace: both made absolute, links not resolved, whole components."""
    if not filename:
        return True
    return path_within(os.path.abspath(filename), os.path.abspath(workspace))


def _project_folder(filename: str | None, workspace_folder: str | os.PathLike[str] | None, original: Path) -> str:
    if workspace_folder and os.path.isdir(workspace_folder) and _file_in_workspace(filename, str(workspace_folder)):
        return str(workspace_folder)
    if filename:
        parent = os.path.dirname(filename) or os.curdir
        if os.path.isdir(parent):
            return parent
    return str(original)


@contextlib.contextmanager
def chdir_project_workspace(
    filename: str | None, workspace_folder: str | os.PathLike[str] | None = None
) -> Iterator[None]:
    """Work in the project folder of `filename`, appended to the import path; both undone on exit.

    The folder is the workspace when it is a directory holding the file (or no file is named), else the
    file's parent folder when it exists, else the current one. On exit the working directory is restored
    and the entry removed if it is still there, whether the block ended normally or not: a folder that
    could not be entered, or an entry the body removed, never hides the body's own outcome.
    """
    original = Path.cwd()
    chosen = _project_folder(filename, workspace_folder, original)
    try:
        os.chdir(chosen)
        sys.path.append(chosen)
        yield
    finally:
        os.chdir(original)
        with contextlib.suppress(ValueError):
            sys.path.remove(chosen)


# ----------------------------------------------------------------------------- the daemon's .env file


def get_or_create_dotenv() -> Path:
    """The daemon's `.env` file in the per-user data folder, created empty (mode 0600) when missing.

    It holds the LLM vendors' API keys: a folder made here gets mode 0700, and the file is created
    exclusively with mode 0600 (python-dotenv's rewrites keep that mode). A folder that is not the user's
    own (another user made it again after start-up, say) is refused by what it is (`settings.NotUsersOwnError`,
    its text saying what to do); nothing is created in it.
    """
    folder = settings.user_data_path()
    try:
        settings.ensure_private_dir(folder)
        settings.check_own_entry(folder, folder=True)
        path = folder / DOTENV_NAME
        if not path.exists():
            try:
                settings.write_private_file(path, b"", exclusive=True)
            except FileExistsError:
                # Another process made it between the look and the create.
                return path
            output(f".env file created at {path}")
    except settings.NotUsersOwnError as error:
        refused = settings.NotUsersOwnError(error.path, error.kind, error.reason)
        refused.args = (settings.refused_entry_text(error),)
        raise refused from None
    except Exception:
        # Raised while the first error is handled: that error stays attached as the context.
        raise Exception(  # noqa: B904
            f"Unable to create .env file automatically. Please try creating a .env file at location: {folder}"
        )
    return path


def load_settings_file(path: str | os.PathLike[str]) -> bool:
    """Put the settings of the `.env` file at `path` into this process's environment, over what is there, and
    into the settings the process holds (`settings.hold_settings`).

    A file that cannot be read, or that holds a setting the environment cannot take (a NUL character, a
    malformed name), changes nothing: a line says so and False is returned, and the daemon goes on without
    it (setting look-ups leave it out too, `settings.get_setting`, until it is mended).
    """
    try:
        values = settings.read_dotenv(path)
    except Exception as error:
        output(f"The settings file {path} cannot be read ({error}): going on without it")
        return False
    for name, value in values.items():
        if value is not None:
            os.environ[name] = value
    # The settings the daemon holds as its own copy change with the file, never with the environment.
    settings.update_held_settings({name: value for name, value in values.items() if value is not None})
    return True


def make_settings_file_private(path: Path) -> None:
    """Owner-only access to the `.env` file and its folder (0600 and 0700), set before a key is written into
    it: on what was opened and checked as the user's own (`settings.open_own_folder`), never by a name looked
    up again."""
    folder = settings.open_own_folder(path.parent)
    try:
        os.fchmod(folder, 0o700)
        try:
            os.chmod(path.name, 0o600, dir_fd=folder, follow_symlinks=False)
        except FileNotFoundError:
            pass
        except NotImplementedError:
            os.chmod(path.name, 0o600, dir_fd=folder)
    finally:
        os.close(folder)


def edit_settings_file(path: Path, edit: Callable[[Path], Any]) -> None:
    """Change the `.env` file at `path` with `edit` (python-dotenv's ``set_key``/``unset_key`` on a path):
    the edit runs on a private copy, and the result replaces the file in its checked folder
    (`settings.write_private_file`), so a key never goes into a folder or file swapped in by another user."""
    import tempfile

    try:
        current = settings.read_own_file(path)
    except FileNotFoundError:
        current = b""
    with tempfile.TemporaryDirectory(prefix="vexo-env-") as scratch:
        copy = Path(scratch) / DOTENV_NAME
        settings.write_private_file(copy, current)
        edit(copy)
        settings.write_private_file(path, copy.read_bytes())


def error_message(error: BaseException) -> str:
    """The error's own `message` member where it has a text one (LLM service errors), else its text.

    astroid keeps its `message` as a template ("Parsing Python code failed:\n{error}") that only its text
    fills with the reason, so its errors are said by their text.
    """
    from astroid.exceptions import AstroidError

    message = getattr(error, "message", None)
    if isinstance(message, str) and not isinstance(error, AstroidError):
        return message
    return str(error)


def json_kind(value: Any) -> str:
    """How a JSON value is named in a failure that says what a request member should have been."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "a boolean"
    if isinstance(value, (int, float)):
        return "a number"
    if isinstance(value, str):
        return "a text"
    if isinstance(value, list):
        return "a list"
    return "an object"


def get_value_from_json(payload: dict[str, Any], section: str, key: str) -> Any:
    """`payload[section][key]`, or None when the section is absent or no object, or the key is absent."""
    value = payload.get(section)
    if isinstance(value, dict):
        return value.get(key)
    return None


# ----------------------------------------------------------------------------- reports to the dashboard


def _telemetry_on(telemetry: Telemetry) -> bool:
    # Off means no sign-in, no request and no log line.
    return bool(telemetry.enabled())


def _session_key(telemetry: Telemetry) -> str | None:
    # A held key is used as it is; otherwise one sign-in, whose key the telemetry object keeps.
    return telemetry.get_session_key()


def _send_error_report(telemetry: Telemetry, report: dict[str, Any]) -> None:
    from vexo_lanthor.engine.client.http_client import send_error_to_dashboard

    try:
        key = _session_key(telemetry)
        if key is None:
            logger.info("No dashboard session key: the daemon error report is not sent")
            return
        send_error_to_dashboard(error_data=report, session_key=key)
    except Exception as err:
        logger.info("%s", err)


def log_error_to_dashboard(
    telemetry: Telemetry, error_msg: str, event_type: str, label: str | None
) -> threading.Thread | None:
    """Report one daemon error to the dashboard, on a short-lived daemon thread that is returned.

    The sign-in and the request (5 s time-outs each) never hold the caller's loop; their failures are
    logged and the report is lost. Nothing happens, and None is returned, while telemetry is off.
    """
    try:
        if not _telemetry_on(telemetry):
            return None
        report = {
            "userId": str(telemetry.user_id),
            "sessionId": str(telemetry.session_id),
            "errorMessage": error_msg,
            "eventType": event_type,
            "label": label,
        }
        sender = threading.Thread(target=_send_error_report, args=(telemetry, report),
                                  name="vexo-dashboard-error", daemon=True)
        sender.start()
        return sender
    except Exception as err:
        logger.info("%s", err)
        return None


def send_stored_telemetry_to_dashboard(telemetry: Telemetry) -> None:
    """Upload the usage events cached by earlier runs in one request, then delete exactly the rows sent.

    Any failure is logged and the events stay for the next start-up; so do they while no session key can
    be had. Nothing happens while telemetry is off or nothing is cached.
    """
    from vexo_lanthor.engine.client.http_client import send_user_telemetry_to_dashboard

    try:
        if not _telemetry_on(telemetry):
            return
        rows = telemetry.select_all()
        if rows is None:
            logger.info("Unable to read the cached usage events")
            return
        if not rows:
            return
        key = _session_key(telemetry)
        if key is None:
            logger.info("No dashboard session key: the cached usage events stay for the next start")
            return
        response = send_user_telemetry_to_dashboard(metrics=[row.to_json() for row in rows], session_key=key)
        # By primary key: events another daemon cached meanwhile are not among them.
        telemetry.delete_events(rows)
        logger.info("%s", response.text)
    except Exception as err:
        logger.info("%s", err)
