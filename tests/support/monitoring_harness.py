"""Runs a "<string>" script under `sys.monitoring` with the capture engine, as the scanner's front end will.

Tests of the captures use it to get live frames before the front end exists:
the script's `AstParser` is registered under "<string>" first, the script runs
in fresh globals, and the events are switched off and the monitoring slot freed
in `finally`.  Helper modules that a script imports must live outside /tmp
(files there are never user code): `user_modules` writes them to such a place.
"""

from __future__ import annotations

import contextlib
import importlib
import os
import shutil
import sys
import tempfile
import textwrap
import time
from collections.abc import Generator, Iterable, Iterator, Sequence
from contextvars import ContextVar
from pathlib import Path
from types import CodeType
from typing import Any

import vexo_lanthor
from vexo_lanthor.engine.entities.scanner import (
    AbstractDataState,
    AgentStateFactory,
    ClassifierProtocol,
    DataStateFactory,
    FunctionMapping,
    StateFactory,
    UnstructuredState,
)
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import parse_node_info
from vexo_lanthor.engine.implementations.scanner.helpers.capture_utils import (
    CallerCalledFrameConfig,
    CaptureConfig,
    ReturnCaptureConfig,
    capture_from_call,
    capture_from_return,
    capture_local_variable_names,
    capture_unstructured_local_variables,
)
from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vexo_lanthor.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.interfaces.scanner.scan_results import exception_to_json

EVENTS = sys.monitoring.events
TOOL_NAME = "vexo_lanthor"
# Library starts that the model handlers of the front end would still need.
_MODEL_CALLS = frozenset({"fit", "predict", "evaluate"})
# The package and this harness are not the user's code, though they sit beside it.
OWN_PATHS = frozenset({str(Path(vexo_lanthor.__file__).parent), str(Path(__file__).resolve())})


def library_paths() -> set[str]:
    """The installation's library folders, as the code scanner takes them: site packages, the folders of
    installed packages on the import path and every interpreter path."""
    from vexo_lanthor.engine.implementations.scanner.code_scanner import library_folders

    return library_folders()


class MonitoringHarness:
    """One tool on the debugger slot; `run` scans a script and returns its `CodeScannerResult`."""

    def __init__(self, capture_targets: Iterable[str] | None = None) -> None:
        self.capture_targets = None if capture_targets is None else list(capture_targets)
        self.parser_registry = ParserRegistry()
        self.user_functions = UserFunctionRegistry()
        self.frame_registry = FrameRegistry()
        self.loop_registry = LoopVarRegistry()
        self.user_code_registry = UserCodeRegistry(skip_module_paths=library_paths() | OWN_PATHS)
        self.frame_stack_builder = FrameStackBuilder(
            parsers=self.parser_registry, user_functions=self.user_functions, frame_registry=self.frame_registry
        )
        data_types = tuple(DataStateFactory.registered_types())
        agent_types = tuple(AgentStateFactory.registered_types())
        self.types_to_capture = (*data_types, *agent_types, ClassifierProtocol)
        self.state_factory = StateFactory(data_types=data_types, agent_types=agent_types)
        self.return_tuple_var: ContextVar[Any] = ContextVar("return_tuple_var", default=None)
        self.scan_results = CodeScannerResult()
        self.tool_id = sys.monitoring.DEBUGGER_ID
        self._line_codes: dict[int, CodeType] = {}
        self.timings: dict[str, float] = {}

    def run(
        self,
        source: str,
        *,
        clean_up: bool = True,
        scan_globals: dict[str, Any] | None = None,
        scan_results: CodeScannerResult | None = None,
    ) -> CodeScannerResult:
        """Scan ``source``; an exception of the script becomes the result's scan error.

        A final ``pass`` line is appended, as the front end does, so that the
        last statement's values are named at one more line event.  A given
        ``scan_results`` (a benchmark's pre-filled store) is used in place of a
        new one.  ``timings`` then holds the seconds spent parsing and between
        claiming the monitoring slot and freeing it.
        """
        source = textwrap.dedent(source).rstrip("\n") + "\npass\n"
        self.frame_registry.clear()
        self.loop_registry.clear()
        self.user_functions.clear()
        self.frame_stack_builder.clear_cache()
        self.parser_registry.clear()
        started = time.perf_counter()
        parser = AstParser(source, run_isolated=True, registered_types=self.capture_targets)
        self.timings["parse"] = time.perf_counter() - started
        self.parser_registry[FrameConstants.STRING_MARKER] = parser
        self.scan_results = CodeScannerResult() if scan_results is None else scan_results
        self.scan_results.imports = parser.get_imports()
        code = compile(source, FrameConstants.STRING_MARKER, "exec")
        namespace = {"__name__": "__main__"} if scan_globals is None else scan_globals
        monitoring = sys.monitoring
        started = time.perf_counter()
        monitoring.use_tool_id(self.tool_id, TOOL_NAME)
        try:
            monitoring.register_callback(self.tool_id, EVENTS.PY_START, self._on_start)
            monitoring.register_callback(self.tool_id, EVENTS.LINE, self._on_line)
            monitoring.register_callback(self.tool_id, EVENTS.PY_RETURN, self._on_return)
            monitoring.register_callback(self.tool_id, EVENTS.PY_YIELD, self._on_return)
            self._enable_lines(code)
            monitoring.set_events(self.tool_id, EVENTS.PY_START | EVENTS.PY_RETURN | EVENTS.PY_YIELD)
            try:
                exec(code, namespace)
            except Exception as exc:  # the script's failure is data of the result
                self.scan_results.scan_errors = exception_to_json(exc, self.user_code_registry.is_user_code)
        finally:
            monitoring.set_events(self.tool_id, 0)
            for line_code in self._line_codes.values():
                monitoring.set_local_events(self.tool_id, line_code, 0)
            self._line_codes.clear()
            for event in (EVENTS.PY_START, EVENTS.LINE, EVENTS.PY_RETURN, EVENTS.PY_YIELD):
                monitoring.register_callback(self.tool_id, event, None)
            monitoring.free_tool_id(self.tool_id)
            monitoring.restart_events()
            self.timings["monitored"] = time.perf_counter() - started
            self.frame_stack_builder.clear_cache()
        if clean_up:
            self._clean_up()
        return self.scan_results

    def _clean_up(self) -> None:
        results = self.scan_results
        for state in results.values:
            if isinstance(state, (AbstractDataState, UnstructuredState)):
                state.remove_nameless_parent_states()
        results.remove_nameless_states()
        results.remove_invalid_modelstates()
        results.clean_up_loop_vars(self.loop_registry.get_all())
        results.settle_model_links()

    def _enable_lines(self, code: CodeType) -> None:
        if id(code) not in self._line_codes:
            self._line_codes[id(code)] = code
            sys.monitoring.set_local_events(self.tool_id, code, EVENTS.LINE)

    # ------------------------------------------------------------------
    # Callbacks

    def _on_start(self, code: CodeType, _offset: int) -> Any:
        frame = sys._getframe(1)
        if not self.user_code_registry.is_user_code(frame):
            return None if code.co_name in _MODEL_CALLS else sys.monitoring.DISABLE
        self.frame_registry.add(frame)
        self._enable_lines(code)
        locals_snapshot = dict(frame.f_locals)
        # The callee's file is analysed before its stack is built, so that the
        # stack holds the callee's call element from its first event on.
        callee_parser = self.parser_registry.get_or_create(frame)
        caller = FrameUtils.get_back_frame(frame)
        if caller is not None:
            caller_parser = self.parser_registry.get(caller)
            entry_node = caller_parser.line_mappings.get(caller.f_lineno) if caller_parser is not None else None
            current_node = callee_parser.line_mappings.get(frame.f_lineno)
            if entry_node is not None and current_node is not None:
                callee_parser.parse_user_function(current_node, entry_node)
        capture_from_call(
            frame=frame,
            parser_registry=self.parser_registry,
            func_stack=self.frame_stack_builder.create_func_stack(frame),
            scan_results=self.scan_results,
            locals_snapshot=locals_snapshot,
        )
        return None

    def _on_line(self, _code: CodeType, _line: int) -> None:
        frame = sys._getframe(1)
        if not self.user_code_registry.is_user_code(frame):
            return
        func_stack = self.frame_stack_builder.create_func_stack(frame)
        config = CaptureConfig(
            scan_results=self.scan_results,
            parser_registry=self.parser_registry,
            user_function_registry=self.user_functions,
            loop_var_registry=self.loop_registry,
            types_to_capture=self.types_to_capture,
        )
        locals_items = list(frame.f_locals.items())
        capture_local_variable_names(frame=frame, locals_items=locals_items, func_stack=func_stack, capture_config=config)
        capture_unstructured_local_variables(
            frame=frame, locals_items=locals_items, func_stack=func_stack, capture_config=config
        )

    def _on_return(self, code: CodeType, _offset: int, return_value: Any) -> None:
        frame = sys._getframe(1)
        try:
            self._capture_return(frame, code, return_value)
        finally:
            # A returning or yielding frame's kept stacks go, as in the front end.
            self.frame_stack_builder.forget(frame)

    def _capture_return(self, frame: Any, code: CodeType, return_value: Any) -> None:
        caller = FrameUtils.get_back_frame(frame)
        if caller is None or not self.user_code_registry.is_user_code(caller):
            return
        self._enable_lines(code)
        if return_value is None:
            # A constructor or an in-place method stands for the object it worked on.
            own = frame.f_locals.get("self")
            if isinstance(own, self.types_to_capture):
                return_value = own
        mapping = FunctionMapping()
        pending = [return_value]
        seen_containers: set[int] = set()
        while pending:
            value = pending.pop()
            if isinstance(value, self.types_to_capture):
                self._capture(frame, caller, value, mapping)
                continue
            if value is None:
                continue
            if self._assigned_to_target(caller):
                self._capture(frame, caller, value, mapping)
            if isinstance(value, (map, str, Generator)):
                continue
            if (isinstance(value, Sequence) or type(value) is set) and id(value) not in seen_containers:
                seen_containers.add(id(value))
                with contextlib.suppress(TypeError):
                    pending.extend(value)

    def _assigned_to_target(self, caller: Any) -> bool:
        parser = self.parser_registry.get_or_create(caller)
        statement = parser.line_mappings.get(caller.f_lineno)
        scope = parser.scope_mappings.get(caller.f_lineno)
        if statement is None or scope is None:
            return False
        targets = parser.scope_line_object_mappings(scope).get(caller.f_lineno, set())
        assigned = parse_node_info(statement)[1]
        return any(target.local_name in assigned for target in targets)

    def _capture(self, frame: Any, caller: Any, value: Any, mapping: FunctionMapping) -> None:
        capture_from_return(
            frames=CallerCalledFrameConfig(caller_frame=caller, called_frame=frame),
            return_value=value,
            function_mapping=mapping,
            return_capture_config=ReturnCaptureConfig(
                scan_results=self.scan_results,
                parser_registry=self.parser_registry,
                user_function_registry=self.user_functions,
                user_code_registry=self.user_code_registry,
                frame_stack_builder=self.frame_stack_builder,
                state_factory=self.state_factory,
                return_tuple_var=self.return_tuple_var,
            ),
        )


def _scratch_root() -> str:
    for candidate in (os.environ.get("VEXO_TEST_SCRATCH"), "/var/tmp", str(Path(__file__).resolve().parent.parent)):
        if candidate and os.path.isdir(candidate) and os.access(candidate, os.W_OK):
            return candidate
    raise RuntimeError("no writable folder outside /tmp for helper modules")


@contextlib.contextmanager
def user_modules(**sources: str) -> Iterator[Path]:
    """Write importable helper modules (name to source) to a folder outside /tmp, for the span of the block."""
    folder = Path(tempfile.mkdtemp(prefix="vexo-harness-", dir=_scratch_root()))
    for name, text in sources.items():
        (folder / f"{name}.py").write_text(textwrap.dedent(text), encoding="utf-8")
    sys.path.insert(0, str(folder))
    importlib.invalidate_caches()
    try:
        yield folder
    finally:
        sys.path.remove(str(folder))
        for name in sources:
            sys.modules.pop(name, None)
        shutil.rmtree(folder, ignore_errors=True)
