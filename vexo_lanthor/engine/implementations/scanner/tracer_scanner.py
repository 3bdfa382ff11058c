"""`TracerScannerImplementation`: a tracer-based implementation for scanning python code execution.

It runs the user's text under the interpreter's trace hook (`sys.settrace` and
`threading.settrace`) instead of the monitoring hooks, with the same
registries, capture steps and clean-ups as the monitoring tracer.  Nothing in
the system selects it; a caller may build it and call `scan`.
"""

from __future__ import annotations

import sys
import threading
from collections.abc import Mapping
from types import CodeType, FrameType
from typing import Any

from vexo_lanthor.engine.implementations.scanner.capture_steps import CaptureSteps
from vexo_lanthor.engine.implementations.scanner.helpers.collector import script_objects_collected
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils, script_code
from vexo_lanthor.engine.implementations.scanner.helpers.process_settings import KeptProcessSettings
from vexo_lanthor.engine.implementations.scanner.helpers.script_main import script_as_main
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeTracer, ScriptEndedError, script_ending
from vexo_lanthor.engine.interfaces.scanner.scan_results import exception_to_json

# A frame whose last instruction is this far in at a call event is starting, not resuming.
_FIRST_INSTRUCTIONS = 4


class TracerScannerImplementation(CaptureSteps, AbstractCodeTracer):
    """A tracer-based implementation for scanning python code execution."""

    def __init__(self, skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None) -> None:
        """Build the registries.

        ``skip_module_paths``: A set of paths to skip when scanning code.
        ``user_code_cache``: file path to user-code verdict, seeding the cache.
        """
        self._init_capture_steps(skip_module_paths, user_code_cache)
        self.skip_module_paths = skip_module_paths
        self.cmd: str | None = None
        # Which run each traced thread belongs to: a thread the script started
        # may outlive the run, and its events must not reach a later scan.
        self._run_number = 0
        self._tracing = False
        self._thread_runs = threading.local()
        super().__init__()

    def scan(
        self,
        cmd: str,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> CodeScannerResult:
        """Reset, parse, run ``cmd`` under the trace hook and return the cleaned-up result."""
        self._let_go_of_last_scan()
        # The end steps walk every state the run kept: the collector leaves them aside until those are done.
        with script_objects_collected():
            return self._scan(cmd, scan_globals, scan_locals)

    def _scan(
        self, cmd: str, scan_globals: Mapping[str, Any] | None, scan_locals: Mapping[str, Any] | None
    ) -> CodeScannerResult:
        self.cmd = cmd
        self._prepare_scan(cmd, (scan_globals or {}).get("__file__"))
        modules_before = set(sys.modules)
        settings = KeptProcessSettings()
        try:
            self.run(cmd=cmd, scan_globals=scan_globals, scan_locals=scan_locals)
        finally:
            settings.restore()
        for warning in settings.warnings():
            self.scan_results.add_warning(warning)
        self._remember_user_modules(modules_before)
        self.faults.report()
        self._finish_scan()
        return self.scan_results

    def run(
        self,
        cmd: str | CodeType,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> None:
        """Execute ``cmd`` under the trace hook; an ordinary error of the code becomes the scan error.

        Another exception that ends the script (not an exit request) raises `ScriptEndedError` naming it,
        once the hooks are off. The trace functions the thread and the threading module had before
        the run are put back afterwards.
        """
        if scan_globals is None:
            import __main__

            scan_globals = __main__.__dict__
        if scan_locals is None:
            scan_locals = scan_globals
        code = compile(cmd, FrameConstants.STRING_MARKER, "exec") if isinstance(cmd, str) else cmd
        previous_trace = sys.gettrace()
        previous_thread_trace = threading.gettrace()
        self._run_number += 1
        self._thread_runs.run = self._run_number
        self._tracing = True
        failure: Exception | None = None
        ended: ScriptEndedError | None = None
        try:
            sys.settrace(self.tracer)
            threading.settrace(self.tracer)
            try:
                with (
                    script_objects_collected(),
                    script_as_main(scan_globals, scan_locals, self._stop_in_forked_child) as (run_globals, run_locals),
                    script_code(code),
                ):
                    exec(code, run_globals, run_locals)  # noqa: S102 - running the user's script is the point
            except Exception as error:
                failure = error
            except BaseException as error:
                ended = script_ending(error)
                if ended is None:
                    raise
                ended.__cause__ = error
        finally:
            self._tracing = False
            sys.settrace(previous_trace)
            threading.settrace(previous_thread_trace)
        if ended is not None:
            raise ended
        if failure is not None:
            self.scan_results.scan_errors = exception_to_json(failure, self.user_code_registry.is_user_code)

    def _stop_in_forked_child(self) -> None:
        """In a process forked by the script (a pool's worker): no trace function."""
        self._tracing = False
        sys.settrace(None)
        threading.settrace(None)

    def _event_belongs_to_run(self) -> bool:
        if not self._tracing:
            return False
        run = getattr(self._thread_runs, "run", None)
        if run is None:
            # First event of a thread started during this run.
            self._thread_runs.run = run = self._run_number
        return run == self._run_number

    def tracer(self, frame: FrameType, event: str, arg: Any) -> Any:
        """Full tracer for all events once in user code context."""
        if not self._event_belongs_to_run():
            return None
        try:
            if event == "call":
                self._dispatch_call(frame)
            elif event == "return":
                # Also a yield, and a frame left by an exception: its kept stacks go either way.
                try:
                    self.bindings_of_leaving(frame)
                    self.frame_leaves(frame)
                    caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
                    if caller is not None and self._is_user_code(caller.f_code, caller):
                        self.trace_return(frame, caller, arg)
                finally:
                    self._frame_gone(frame)
            elif event == "line":
                if self._is_user_code(frame.f_code, frame):
                    self.trace_line(frame=frame, locals_items=list(frame.f_locals.items()))
        except Exception as error:
            self.faults.absorb(f"the trace hook ({event})", error)
        return self.tracer

    def _dispatch_call(self, frame: FrameType) -> None:
        handler = self._tracked_function_handlers.get(frame.f_code.co_name)
        user_code = self._is_user_code(frame.f_code, frame)
        if handler is None and not user_code:
            frame.f_trace_lines = False
            return
        # Taken before a handler runs, and only for frames that need it.
        locals_snapshot = dict(frame.f_locals)
        if handler is not None:
            self._run_model_handler(handler, frame, locals_snapshot)
        if user_code:
            self.trace_call(frame, locals_snapshot)
        else:
            frame.f_trace_lines = False

    def trace_call(self, frame: FrameType, locals_snapshot: dict[str, Any]) -> None:
        """A user function is entered (or a user generator or coroutine resumes)."""
        if frame.f_lasti <= _FIRST_INSTRUCTIONS:
            self.frame_use_registry.add(frame)
        self._call_steps(frame, locals_snapshot)

    def trace_line(self, frame: FrameType, locals_items: list[tuple[str, Any]]) -> None:
        """A line of user code is about to run."""
        self._line_steps(frame, locals_items)

    def trace_return(self, frame: FrameType, caller_frame: FrameType, return_value: Any) -> None:
        """A frame returns (or yields, or is left by an exception) into user code."""
        self._return_steps(frame, caller_frame, return_value)
