"""`MonitoringScannerImplementation`: runs the user's text in-process under the interpreter's monitoring hooks.

`DebuggerCodeScanner` builds one and calls `scan` for every scan.  The tracer
claims the debugger tool slot, registers its start, line and return callbacks,
executes the text and, in one `finally`, switches off every event it switched
on, frees the slot and removes its callbacks.
"""

from __future__ import annotations

import abc
import inspect
import os
import sys
import threading
import weakref
from collections.abc import Callable, Mapping
from types import CodeType, FrameType
from typing import Any

from vexo_lanthor.engine.entities.scanner.base_state_objects import FunctionMapping
from vexo_lanthor.engine.implementations.scanner.capture_steps import (
    _CLASS_HOOKS,
    _NOT_WALKED_WITHOUT_TARGET,
    CaptureSteps,
)
from vexo_lanthor.engine.implementations.scanner.helpers.capture_utils import (
    CallerCalledFrameConfig,
    UnableToGetSourceError,
    capture_from_return,
)
from vexo_lanthor.engine.implementations.scanner.helpers.collector import script_objects_collected
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils, script_code
from vexo_lanthor.engine.implementations.scanner.helpers.process_settings import KeptProcessSettings
from vexo_lanthor.engine.implementations.scanner.helpers.quiet_code import (
    is_quiet_code,
    quiet_callee_guards,
    quiet_callees_hold,
)
from vexo_lanthor.engine.implementations.scanner.helpers.script_main import script_as_main
from vexo_lanthor.engine.implementations.scanner.scan_results import (
    PLAIN_SCALARS,
    CodeScannerResult,
    ScanPastBoundError,
)
from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeTracer, ScriptEndedError, script_ending
from vexo_lanthor.engine.interfaces.scanner.scan_results import exception_to_json
from vexo_lanthor.kernels.scanner_steps import LineSteps, ReturnSteps, StartSteps

__all__ = ["MonitoringScannerImplementation", "UnableToGetSourceError", "monitoring"]

monitoring = sys.monitoring

TOOL_NAME = "vexo_lanthor"
_EVENTS = monitoring.events
# A frame left by an exception (PY_UNWIND) drops its kept function stacks like a returning one.
_GLOBAL_EVENTS = _EVENTS.PY_START | _EVENTS.PY_RETURN | _EVENTS.PY_YIELD | _EVENTS.PY_UNWIND
# A thread's scan while a callback of it works: the events the scanner's own calls raise (a copy, the
# store's indexes, a library function reading a table) are not the script's, and each would cost a callback.
_BUSY = -2
# The capture engine's own modules: their starts and returns inside a callback are switched off where they
# happen (a library's own are not: the script calls it too). By code object; weak keys let code go.
_OWN_FOLDER = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))) + os.sep
_OWN_CODE: weakref.WeakKeyDictionary[CodeType, bool] = weakref.WeakKeyDictionary()
_ALL_CALLBACK_EVENTS = (_EVENTS.LINE, _EVENTS.PY_START, _EVENTS.PY_RETURN, _EVENTS.PY_YIELD, _EVENTS.PY_UNWIND)


class MonitoringScannerImplementation(CaptureSteps, AbstractCodeTracer):
    """Tracer on `sys.monitoring`: start, line and return/yield callbacks feed the capture engine."""

    def __init__(self, skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None) -> None:
        self.tool_id = monitoring.DEBUGGER_ID
        self._init_capture_steps(skip_module_paths, user_code_cache)
        # A callback's exception reaches the script and the events go on: a script's signal handler that
        # raises while a step runs raises into the script.
        self.faults.hand_back_signals = True
        # The code object `run` executes, and every code object given line
        # events during the run (held by reference, switched off at teardown).
        self._run_code: CodeType | None = None
        self._line_codes: dict[int, CodeType] = {}
        # Threads the script started may still raise events while the run is
        # torn down: once closed, no callback switches line events on.
        self._line_codes_lock = threading.Lock()
        self._line_codes_closed = True
        # A start of library code that needs no handler is switched off at its
        # location for the rest of the run; `restart_events` undoes it.
        self.disable_library_starts = True
        # Only user code objects that return or yield get line events.
        self.lines_for_user_returns_only = True
        # The run's return callback (see `_return_callback`), told apart from another tool's at teardown.
        self._on_return: Callable[[CodeType, int, Any], Any] | None = None
        # The native line steps' callback (`LineSteps.callback`), the line callback while they are armed.
        self._native_line_callback: Callable[[CodeType, int], Any] | None = None
        # Its commonest answer given natively; False keeps the Python closure, the native one's reference.
        self.native_return_steps = True
        # A return into user code that needs nothing answered before the return steps (`_returns_nothing`);
        # False takes every such return the whole way, its reference.
        self.quick_user_returns = True
        # That answer given natively too, where its caches answer it; False keeps `_returns_nothing`, its
        # reference.
        self.native_user_returns = True
        # Such a return leaves a plain value a quiet line held back (a helper's parameter taking the row's
        # number) held back: it reads nothing of the store, and the next step that does takes the value
        # first, as after the native line steps. False has the store take it at such a return, its reference.
        self.quick_held_values = True
        # The run's native return steps, and how many returns into user code they answered in the last run.
        self._return_steps_native: Any = None
        self.user_returns_answered = 0
        # The run's quiet keys (`is_quiet_key`, taken as library code): their returns are switched off where
        # they happen, as their starts are (only the builtin that calls them reads what they hand back).
        # Code id -> code, held; emptied with the run.
        self._quiet_returns: dict[int, CodeType] = {}
        # A call of a quiet function of the script (`is_quiet_code`) handed plain values only, in a scope with
        # no capture target, after one call of it took every step: it binds, writes and reads nothing the
        # store knows, so its start, lines and return take no step (`_plain_quiet_call`). False takes every
        # such call the whole way, its reference. Frame id -> frame, until the frame returns or unwinds.
        self.plain_quiet_calls = True
        # False releases armed native line steps at such a call's start and return, as at every other event.
        self.plain_quiet_keeps_lines = True
        # Such a function may call quiet functions of its module's by name (`quiet_callees`), each call its
        # own start; False takes only a function that calls nothing, the reference.
        self.quiet_callee_rule = True
        # Armed native line steps stay armed through a return the native return steps answer (a library's
        # into its own code or into the script's, needing nothing): it changes nothing they rest on. False
        # releases them at every return but a plain quiet call's, the reference.
        self.returns_keep_lines = True
        # A return or yield of the script's own code into the script's, of a value the return steps leave
        # (a generator expression's number per value), is answered as a library's is when the frame's other
        # leaving steps have nothing to do either: no statement's bindings or changes in place pending for
        # it, its line events on. False takes each the whole way, the reference.
        self.user_code_returns = True
        self._plain_quiet_frames: dict[int, FrameType] = {}
        # The quiet codes such a call met, with their parser and scope (code id -> those, held; the run's).
        self._plain_quiet_codes: dict[int, tuple[CodeType, Any, Any]] = {}
        # The statements receiving such a function's results found to assign a capture target: (code id,
        # instruction offset) -> code, held; the run's.
        self._plain_quiet_refused: dict[tuple[int, int], CodeType] = {}
        # The receiving points such a call was taken at: (caller code id, instruction) -> (caller code, the
        # caller scope's targets, the scope, their count then or -1 when the statement can assign none, the
        # function's targets, its scope). A later call from there is answered natively (`StartSteps`) while
        # the count is unchanged; False takes every start in `monitor_call`.
        self._plain_quiet_points: dict[tuple[int, int], tuple[Any, ...]] = {}
        self.native_start_steps = True
        self._start_callback: Any = None
        # How many starts the last run's native start steps answered.
        self.starts_answered = 0
        super().__init__()

    # ------------------------------------------------------------------
    # Scan and run

    def scan(
        self,
        cmd: str,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> CodeScannerResult:
        """Reset, parse, run ``cmd`` under monitoring and return the cleaned-up result."""
        self._let_go_of_last_scan()
        # The end steps walk every state the run kept: the collector leaves them aside until those are done.
        with script_objects_collected():
            return self._scan(cmd, scan_globals, scan_locals)

    def _scan(
        self, cmd: str, scan_globals: Mapping[str, Any] | None, scan_locals: Mapping[str, Any] | None
    ) -> CodeScannerResult:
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
        """Execute ``cmd`` with the slot claimed; an ordinary error of the code becomes the scan error.

        A script that frees the slot itself leaves the run's events behind:
        they are switched off all the same, and the error that met the
        teardown becomes the scan error unless the script failed first.  A
        script that ends in another exception (not an exit request) raises
        `ScriptEndedError` naming it, after the teardown.
        """
        if scan_globals is None:
            import __main__

            scan_globals = __main__.__dict__
        if scan_locals is None:
            scan_locals = scan_globals
        code = compile(cmd, FrameConstants.STRING_MARKER, "exec") if isinstance(cmd, str) else cmd
        # A busy slot fails here, before anything is registered: its holder keeps it.
        monitoring.use_tool_id(self.tool_id, TOOL_NAME)
        self._default_base_frame = None
        self._run_code = code
        self._line_codes_closed = False
        self._start_scan_membership()
        failure: Exception | None = None
        ended: ScriptEndedError | None = None
        try:
            try:
                monitoring.set_events(self.tool_id, _EVENTS.PY_START)
                monitoring.register_callback(self.tool_id, _EVENTS.PY_START, self.init_monitoring)
                with (
                    script_objects_collected(),
                    script_as_main(scan_globals, scan_locals, self._stop_in_forked_child) as (run_globals, run_locals),
                    script_code(code),
                ):
                    exec(code, run_globals, run_locals)  # noqa: S102 - running the user's script is the point
            except (Exception, ScanPastBoundError) as error:
                # The floor ends the script as a failure of the scan, named as the script's own would be.
                failure = error
            except BaseException as error:
                ended = script_ending(error)
                if ended is None:
                    raise
                ended.__cause__ = error
        finally:
            teardown_failure = self._teardown()
        if ended is not None:
            raise ended
        if failure is None:
            failure = teardown_failure
        if failure is not None:
            # Converted after teardown, so the conversion itself is not monitored.
            self.scan_results.scan_errors = exception_to_json(failure, self.user_code_registry.is_user_code)

    def _teardown(self) -> Exception | None:
        """Switch off every event this run switched on, then free the slot and remove the callbacks.

        Freeing the slot leaves its events on, and switching them off once it
        is free fails: so the events go first, while the slot is still ours.
        When the script freed the slot, the switch-off fails; the slot is then
        claimed back for it, unless another tool holds it by now (its events
        are its own).  Returns that failure, or None.
        """
        tool_id = self.tool_id
        self._native_release()
        with self._line_codes_lock:
            self._line_codes_closed = True
            line_codes = list(self._line_codes.values())
            self._line_codes.clear()
        failure: Exception | None = None
        try:
            holder = monitoring.get_tool(tool_id)
            if holder in (TOOL_NAME, None):
                try:
                    self._switch_off(line_codes)
                except ValueError as error:
                    failure = error
                    monitoring.use_tool_id(tool_id, TOOL_NAME)
                    self._switch_off(line_codes)
            else:
                failure = ValueError(f"tool {tool_id} is in use by {holder!r}")
        finally:
            self._run_code = None
            # No thread of the script records anything more: every reader sees every state.
            self.scan_results.scanning_thread = None
            if monitoring.get_tool(tool_id) == TOOL_NAME:
                monitoring.free_tool_id(tool_id)
            for event in _ALL_CALLBACK_EVENTS:
                previous = monitoring.register_callback(tool_id, event, None)
                if previous is not None and getattr(previous, "__self__", None) is not self and (
                        previous is not self._on_return and previous is not self._native_line_callback
                        and previous is not self._start_callback):
                    # Another tool's callback on the slot the script handed it: left in place.
                    monitoring.register_callback(tool_id, event, previous)
            self._on_return = None
            self._plain_quiet_frames.clear()
            self._plain_quiet_codes.clear()
            self._plain_quiet_refused.clear()
            self._plain_quiet_points.clear()
            if self._start_callback is not None:
                self.starts_answered = self._start_callback.__self__.answered
            self._start_callback = None
            steps, self._return_steps_native = self._return_steps_native, None
            if steps is not None:
                self.user_returns_answered = steps.user_returns_answered
            self._native_lines = self._native_line_callback = None
            quiet = bool(self._quiet_returns)
            self._quiet_returns.clear()
            if self.disable_library_starts or quiet:
                # Locations disabled during the run would stay disabled for the next one.
                monitoring.restart_events()
            # However the run ended, a value held back for the store goes there, with no event left to
            # raise on the way.
            self._hold_now()
        return failure

    def _stop_in_forked_child(self) -> None:
        """In a process forked by the script (a pool's worker): no events, no callbacks, the slot free.

        Takes no lock: a lock another thread held at the fork stays held in the child.
        """
        self._line_codes_closed = True
        self._switch_off(list(self._line_codes.values()))
        for event in _ALL_CALLBACK_EVENTS:
            monitoring.register_callback(self.tool_id, event, None)
        monitoring.free_tool_id(self.tool_id)

    def _switch_off(self, line_codes: list[CodeType]) -> None:
        monitoring.set_events(self.tool_id, 0)
        for code in line_codes:
            monitoring.set_local_events(self.tool_id, code, 0)

    def _enable_lines(self, code: CodeType) -> None:
        if id(code) in self._line_codes:
            return
        with self._line_codes_lock:
            if self._line_codes_closed or id(code) in self._line_codes:
                return
            self._line_codes[id(code)] = code
            monitoring.set_local_events(self.tool_id, code, _EVENTS.LINE)

    # ------------------------------------------------------------------
    # Callbacks

    def init_monitoring(self, code: CodeType, instruction_offset: int) -> None:
        """First start of the run's code: register the callbacks and give that code its line events."""
        # Another thread may start code between the event set-up and `exec`:
        # only the code this run executes installs the callbacks.
        if code is not self._run_code:
            return None
        if self.native_line_steps and self.quiet_line_steps and self.plan_line_captures:
            # A steady loop's line events are answered natively while its quiet steps keep them armed.
            # The recorded kinds the steps test by type alone: none whose class hooks `isinstance`.
            kinds = self.data_types_to_capture
            plain_tests = all(type(kind).__instancecheck__ is type.__instancecheck__ for kind in kinds)
            native = self._native_lines = LineSteps(self.monitor_line, self._native_cell, PLAIN_SCALARS,
                                                    kinds if plain_tests else None)
            native.use(self.scan_results, self.scan_results._stack_index)
            self._native_line_callback = native.callback
        monitoring.register_callback(self.tool_id, _EVENTS.LINE, self.monitor_line)
        start = self.monitor_call
        if self.native_start_steps and self.plain_quiet_calls and self.plain_quiet_keeps_lines:
            start = self._start_callback = StartSteps(
                self.monitor_call, self, self.scan_results, self._thread_scans, self._scan_id,
                self._plain_quiet_codes, self._plain_quiet_points, self._plain_quiet_refused,
                self._plain_quiet_frames, PLAIN_SCALARS, FrameConstants.ASYNC_FLAGS, threading.get_ident()).callback
        monitoring.register_callback(self.tool_id, _EVENTS.PY_START, start)
        on_return = self._on_return = self._return_callback()
        monitoring.register_callback(self.tool_id, _EVENTS.PY_RETURN, on_return)
        monitoring.register_callback(self.tool_id, _EVENTS.PY_YIELD, on_return)
        monitoring.register_callback(self.tool_id, _EVENTS.PY_UNWIND, self.monitor_unwind)
        monitoring.set_events(self.tool_id, _GLOBAL_EVENTS)
        self._enable_lines(code)
        return None

    def _native_switch(self, armed: bool) -> None:
        # Events the native steps cannot answer would pay for their call on the way to `monitor_line`: they
        # are the line callback only while armed. A slot the script took, or a callback of its own on it, is
        # left as it is.
        tool_id = self.tool_id
        if monitoring.get_tool(tool_id) != TOOL_NAME:
            return
        native = self._native_line_callback
        previous = monitoring.register_callback(tool_id, _EVENTS.LINE, native if armed else self.monitor_line)
        if previous is not None and previous is not native and getattr(previous, "__self__", None) is not self:
            monitoring.register_callback(tool_id, _EVENTS.LINE, previous)

    def monitor_call(self, code: CodeType, instruction_offset: int) -> Any:
        """PY_START: model calls reach their handler; a user function gets line events and its argument states."""
        if self._native_cell[1] is not None:
            if self._plain_quiet_start(code):
                return None
            self._native_release()
        if not self._in_this_scan():
            return self._own_code_event(code)
        try:
            frame = sys._getframe(1)
        except ValueError:
            return None
        self._thread_scans.scan_id = _BUSY
        try:
            return self._started(code, frame)
        finally:
            self._thread_scans.scan_id = self._scan_id

    def _started(self, code: CodeType, frame: FrameType) -> Any:
        if id(code) in self._plain_quiet_codes and self.plain_quiet_calls:
            # Met before as a quiet function of the script's: a plain call of it takes no step. A model
            # handler would find no model among plain values. A fault here leaves the call to every step.
            try:
                if self._plain_quiet_call(code, frame):
                    return None
            except Exception as error:
                self.faults.absorb("the start callback", error)
        handler = self._tracked_function_handlers.get(code.co_name)
        locals_snapshot: dict[str, Any] | None = None
        try:
            # A user's function named as a model method (``score(i)`` a builtin calls per value) has no model
            # as its "self": the handler would do nothing, and the copy of its locals is not made for it.
            if handler is not None and "self" in frame.f_locals:
                locals_snapshot = dict(frame.f_locals)
                self._run_model_handler(handler, frame, locals_snapshot)
            if not self._is_user_code(code, frame):
                if id(code) in self._quiet_codes and self._quiet_codes[id(code)] is code:
                    # A quiet key of the script's: its start and returns are switched off where they happen.
                    self._quiet_started(code)
                    return monitoring.DISABLE
                if handler is None and self.disable_library_starts:
                    return monitoring.DISABLE
                return None
            if locals_snapshot is None and self.plain_quiet_calls and self._plain_quiet_call(code, frame):
                return None
            self.frame_use_registry.add(frame)
            self._enable_lines(code)
        except Exception as error:
            self.faults.absorb("the start callback", error)
            return None
        self._call_steps(frame, locals_snapshot)
        return None

    def _plain_quiet_start(self, code: CodeType) -> bool:
        """With the native line steps armed: whether this start is a plain quiet call (`_plain_quiet_call`),
        taken here with the steps left armed, as it changes nothing they rest on (its return, answered as
        `_returned` answers it, leaves them armed too). What they answered so far is the scanner's first."""
        if (not self.plain_quiet_keeps_lines or id(code) not in self._plain_quiet_codes or not self.plain_quiet_calls
                or getattr(self._thread_scans, "scan_id", None) != self._scan_id):
            return False
        try:
            frame = sys._getframe(2)
        except ValueError:
            return False
        if frame.f_code is not code:
            return False
        if self._native_cell[0]:
            self._native_sync()
        self._thread_scans.scan_id = _BUSY
        try:
            return self._plain_quiet_call(code, frame)
        except Exception as error:
            self.faults.absorb("the start callback", error)
            return False
        finally:
            self._thread_scans.scan_id = self._scan_id

    def _plain_quiet_call(self, code: CodeType, frame: FrameType) -> bool:
        """Whether this start of user ``code`` is a plain quiet call, whose steps would leave the store as it
        is: a quiet function (it binds no name, writes nothing, calls nothing but other such functions of its
        module's while its names hold them, reads only its parameters and constants; each call it makes is
        its own start) never handed a recorded value in this run, whose parameters hold plain numbers or text
        the store does not know, in a scope with no capture target, returning into a statement that assigns
        none, with an earlier call of it taken the whole way (its line plans and user-function records
        stand). Built of plain values only, what it returns is a plain value or a container of them: the
        return steps take the latter the whole way. Its line events go off until a call needs them again."""
        known = self._plain_quiet_codes.get(id(code))
        if known is None or known[0] is not code:
            if id(code) not in self._line_codes or not self.quiet_code_rule:
                return False
            # A function quiet but for calls of quiet functions of its module's: those it calls when first
            # met, held while the module's names and the functions' codes stay as they were.
            guards = quiet_callee_guards(code, frame.f_globals) if self.quiet_callee_rule else (
                () if is_quiet_code(code) else None)
            if guards is None:
                return False
            parser = self.parser_registry.get(frame)
            if parser is None:
                return False
            body = next((line for _start, _end, line in code.co_lines()
                         if line is not None and line != code.co_firstlineno), code.co_firstlineno)
            scope = parser.scope_mappings.get(body)
            if scope is None:
                return False
            known = self._plain_quiet_codes[id(code)] = (code, parser, scope, guards)
        elif known[1] is None or (known[3] and not self._callees_plain(known[3])):
            return False
        caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
        if caller is None:
            return False
        # A statement receiving the result that assigns a capture target has the return steps take a plain
        # value too. Targets only ever grow: a statement found to assign one is refused from then on.
        refused = self._plain_quiet_refused
        receiving = (id(caller.f_code), caller.f_lasti)
        if refused and refused.get(receiving) is caller.f_code:
            return False
        # A plain value the store knows (a loop variable's, the value held back for a state) is one the call
        # steps name by the parameter: that call goes the whole way.
        by_object = self.scan_results._states_by_object_id
        held = self._held_later
        for value in frame.f_locals.values():
            if type(value) in PLAIN_SCALARS:
                if id(value) in by_object or (held is not None and value is held[3]):
                    return False
            else:
                # Handed a recorded value once, its later returns of plain values are the return steps'
                # (they keep a state of the statement that returned the recorded one): every call goes the
                # whole way from now on.
                self._plain_quiet_codes[id(code)] = (code, None, None, ())
                return False
        caller_user = self._is_user_code(caller.f_code, caller)
        if caller_user and self._assigns_capture_target(caller):
            refused[receiving] = caller.f_code
            return False
        # Looked at afresh at each call, as they may grow.
        if known[1].locals_to_capture.get(known[2]):
            return False
        with self._line_codes_lock:
            if self._line_codes_closed:
                return False
            # `_enable_lines` gives them back at the next call that needs them.
            if self._line_codes.pop(id(code), None) is not None:
                monitoring.set_local_events(self.tool_id, code, 0)
        self._plain_quiet_frames[id(frame)] = frame
        # Noted afresh: a point whose count of targets grew since is answered here until then.
        self._note_plain_quiet_point(receiving, caller, caller_user, known)
        return True

    def _callees_plain(self, guards: tuple[tuple[Any, ...], ...]) -> bool:
        """Whether ``guards`` (`quiet_callee_guards`) hold and each function they name is one of the plain
        quiet functions met: its calls from the function are then plain quiet calls too."""
        if not quiet_callees_hold(guards):
            return False
        codes = self._plain_quiet_codes
        for _module, _name, _function, callee in guards:
            entry = codes.get(id(callee))
            if entry is None or entry[0] is not callee or entry[1] is None:
                return False
        return True

    def _note_plain_quiet_point(self, receiving: tuple[int, int], caller: FrameType, caller_user: bool,
                                known: tuple[Any, ...]) -> None:
        """The receiving point of a plain quiet call just taken, with what its answer rested on there: the
        count of the caller scope's targets (`_assigns_capture_target` holds while it is unchanged; -1 when
        the statement can assign none), and the function's scope's targets, which must stay none."""
        targets, scope, count = {}, None, -1
        if caller_user:
            plan = self._parsed_line_plan(caller)
            if plan.node is not None and plan.scope is not None:
                targets, scope = plan.parser.locals_to_capture, plan.scope
                count = len(targets.get(scope, ()))
        self._plain_quiet_points[receiving] = (caller.f_code, targets, scope, count, known[1].locals_to_capture,
                                               known[2])

    def _quiet_started(self, code: CodeType) -> None:
        with self._line_codes_lock:
            if self._line_codes_closed:
                return
            self._quiet_returns[id(code)] = code
            steps = self._return_steps_native
            if steps is not None:
                steps.switch_off_returns(code, monitoring.DISABLE)

    def monitor_line(self, code: CodeType, line_number: int) -> None:
        """LINE: the user line's locals name their states; loop variables and capture targets are recorded."""
        armed = self._native_cell[1] is not None
        if armed:
            # An event the native line steps handed on: what they answered is the scanner's again, and
            # unless this event arms them once more their records go.
            if self._native_cell[0]:
                self._native_sync()
            self._native_armed = False
        try:
            # Called for every line the script runs: the common answers of `_in_this_scan` and
            # `_is_user_code` are read here without a call.
            thread_scans = self._thread_scans
            scan_id = self._scan_id
            thread_scan = getattr(thread_scans, "scan_id", None)
            if thread_scan != scan_id and (thread_scan is not None or not self._in_this_scan()):
                return
            try:
                frame = sys._getframe(1)
            except ValueError:
                return
            verdict = self._code_verdicts.get(id(code)) if self.cache_code_verdicts else None
            if verdict is not None and verdict[0] is code:
                if not verdict[1]:
                    return
            else:
                try:
                    if not self._is_user_code(code, frame):
                        return
                except Exception as error:
                    self.faults.absorb("the line callback", error)
                    return
            if self.quiet_line_steps and self.plan_line_captures:
                try:
                    if self._quiet_line_steps(frame):
                        return
                except Exception as error:
                    self.faults.absorb("the line callback", error)
                    return
            # The locals are taken inside, and only listed when a capture needs them.
            thread_scans.scan_id = _BUSY
            try:
                self._line_steps(frame, None)
            finally:
                thread_scans.scan_id = scan_id
        finally:
            if armed and not self._native_armed:
                self._native_release()

    def monitor_return(self, code: CodeType, instruction_offset: int, return_value: Any) -> Any:
        """PY_RETURN and PY_YIELD: a value handed to user code is captured, with the members of returned containers."""
        if self._native_cell[1] is not None:
            self._native_release()
        try:
            frame = sys._getframe(1)
        except ValueError:
            return None
        return self._returned(frame, code, return_value)

    def _return_callback(self) -> Callable[[CodeType, int, Any], Any]:
        """`monitor_return` for this run, its commonest answer given without a method's calls or attribute
        reads: a library's return into library code (some eighty per ``.at`` of a table, each a callback),
        on this scan's thread, with no change in place pending for the frame, only drops its kept stacks.
        Every other return goes the whole way, as `monitor_return` takes it. The commonest answer is given
        in C++ (`ReturnSteps`) unless `native_return_steps` is off; the closure below is its reference.

        Called on the scanning thread, which is this scan's whether its steps are busy or not: a return of
        the scanner's own steps into library code needs nothing either."""
        self.user_returns_answered = 0
        if not self.cache_code_verdicts:
            return self.monitor_return
        getframe = sys._getframe
        thread_scans, scan_id = self._thread_scans, self._scan_id
        scanning_thread, get_ident = threading.get_ident(), threading.get_ident
        changes, verdicts = self._changes_in_place, self._code_verdicts
        forget, returned = self.frame_stack_builder.forget, self._returned
        forget_line = self._previous_lines.pop
        async_flags = FrameConstants.ASYNC_FLAGS

        native_cell, release = self._native_cell, self._native_release
        quiet_returns = self._quiet_returns
        plain_quiet = self._plain_quiet_frames if self.plain_quiet_keeps_lines and self.plain_quiet_calls else None
        if self.native_return_steps:
            steps = self._return_steps_native = ReturnSteps(
                returned, native_cell, release, thread_scans, scan_id, changes, verdicts, self.frame_stack_builder,
                self._previous_lines, async_flags, scanning_thread)
            if self.quick_user_returns and self.lines_for_user_returns_only and self.native_user_returns:
                steps.answer_user_returns(self, self._uncaptured_types, self._uncaptured_unless_own, self._walk_kinds,
                                          _NOT_WALKED_WITHOUT_TARGET, self._line_plans, abc.get_cache_token,
                                          _CLASS_HOOKS)
                if self.user_code_returns:
                    steps.answer_user_code_returns(self._plain_ran, self._read_statements, self._line_codes)
            if plain_quiet is not None:
                steps.answer_plain_quiet(plain_quiet, PLAIN_SCALARS)
            steps.keep_lines(self.returns_keep_lines)
            return steps.callback

        def on_return(code: CodeType, instruction_offset: int, return_value: Any) -> Any:
            if plain_quiet and type(return_value) in PLAIN_SCALARS and not (quiet_returns and id(code) in quiet_returns):
                # A plain quiet call's plain result, on the scan's own thread, leaves armed line steps armed.
                frame = getframe(1)
                if plain_quiet.get(id(frame)) is frame and getattr(thread_scans, "scan_id", None) == scan_id:
                    del plain_quiet[id(frame)]
                    return None
            if native_cell[1] is not None:
                release()
            if quiet_returns and id(code) in quiet_returns:
                return monitoring.DISABLE
            try:
                frame = getframe(1)
            except ValueError:
                return None
            if (get_ident() == scanning_thread or getattr(thread_scans, "scan_id", None) == scan_id) and (
                    id(frame) not in changes and not (frame.f_code.co_flags & async_flags)):
                caller = frame.f_back
                if caller is None:
                    forget(frame)
                    forget_line(id(frame), None)
                    return None
                caller_code = caller.f_code
                verdict = verdicts.get(id(caller_code))
                if verdict is not None and verdict[0] is caller_code and not verdict[1]:
                    forget(frame)
                    forget_line(id(frame), None)
                    return None
            return returned(frame, code, return_value)

        return on_return

    def _returned(self, frame: FrameType, code: CodeType, return_value: Any) -> Any:
        thread_scan = getattr(self._thread_scans, "scan_id", None)
        if thread_scan != self._scan_id and (thread_scan is not None or not self._in_this_scan()):
            return self._own_code_event(code)
        if self._quiet_returns and id(code) in self._quiet_returns:
            # A quiet key records nothing at its returns either: each is switched off where it is met.
            return monitoring.DISABLE
        plain_quiet = self._plain_quiet_frames
        if plain_quiet and plain_quiet.pop(id(frame), None) is frame and type(return_value) in PLAIN_SCALARS:
            # A plain quiet call's plain result: the caller's statement reads it as any other value.
            return None
        # Most returns are a library's into its own code (dozens per call of a table method): with no
        # change in place pending for the frame and a caller known not to be user code, the steps below
        # would only drop the frame's kept stacks.
        if id(frame) not in self._changes_in_place and not frame.f_code.co_flags & FrameConstants.ASYNC_FLAGS:
            caller = frame.f_back
            verdict = None if caller is None or not self.cache_code_verdicts else self._code_verdicts.get(
                id(caller.f_code))
            if caller is None or (verdict is not None and verdict[0] is caller.f_code and not verdict[1]):
                self._frame_gone(frame)
                return None
            # The next commonest: a library's return into user code of what the return capture leaves (an
            # indexer, a number, None from a method of such an object) on a statement with no capture target
            # (three per row of a loop over ``frame.at``).
            if self.quick_user_returns and verdict is not None and verdict[0] is caller.f_code and (
                    self._returns_nothing(frame, code, caller, return_value)):
                self._frame_gone(frame)
                return None
        self._thread_scans.scan_id = _BUSY
        try:
            self.bindings_of_leaving(frame)
            self.frame_leaves(frame)
            try:
                caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
                if caller is None or not self._is_user_code(caller.f_code, caller):
                    return
                # Library code gets no line events: its lines would end at the user-code test anyway.
                if not self.lines_for_user_returns_only or self._is_user_code(code, frame):
                    self._enable_lines(code)
            except Exception as error:
                self.faults.absorb("the return callback", error)
                return
            self._return_steps(frame, caller, return_value)
        finally:
            self._frame_gone(frame)
            self._thread_scans.scan_id = self._scan_id

    def _returns_nothing(self, frame: FrameType, code: CodeType, caller: FrameType, return_value: Any) -> bool:
        """Whether the rest of `_returned` would leave the store as it is: the return of code known not to be
        the user's (so it gets no line events), or under `user_code_returns` of the user's own with nothing
        pending for its frame's leaving steps, into ``caller``, user code, with no change in place pending for
        the frame, of a value `_return_steps` leaves as it is. A value a quiet line held back stays held then
        (nothing here reads the store; without `quick_held_values` it is taken first). False when the rest
        must run: the held value is taken, by this or, where a check failed, by the rest's own steps (each
        step that reads the store takes it first)."""
        verdict = self._code_verdicts.get(id(code))
        if verdict is None or verdict[0] is not code or not self.lines_for_user_returns_only:
            return False
        if verdict[1] and not (
                # The script's own code: what `bindings_of_leaving` and `_enable_lines` would do is done.
                self.user_code_returns and code.co_flags & inspect.CO_OPTIMIZED and id(frame) not in self._plain_ran
                and id(frame) not in self._read_statements and id(code) in self._line_codes):
            return False
        self._thread_scans.scan_id = _BUSY
        try:
            if not self.quick_held_values:
                self._hold_now()
            if return_value is None:
                nothing = self._worked_on_object(frame) is None
            else:
                nothing = self._is_plain(return_value) and not self._assigns_capture_target(caller) and (
                    not self._reads_through(caller))
            if not nothing:
                self._hold_now()
            return nothing
        except Exception:  # noqa: BLE001 - the rest meets the same fault and absorbs it
            return False
        finally:
            self._thread_scans.scan_id = self._scan_id

    def _own_code_event(self, code: CodeType) -> Any:
        """An event no step handles: the scanner's own code, run by a callback, raises it no more."""
        if getattr(self._thread_scans, "scan_id", None) != _BUSY:
            return None
        own = _OWN_CODE.get(code)
        if own is None:
            own = _OWN_CODE[code] = code.co_filename.startswith(_OWN_FOLDER)
        return monitoring.DISABLE if own else None

    def monitor_unwind(self, code: CodeType, instruction_offset: int, exception: BaseException) -> None:
        """PY_UNWIND: a frame left by an exception drops its kept function stacks and its changes in place."""
        if self._native_cell[1] is not None:
            self._native_release()
        try:
            frame = sys._getframe(1)
        except ValueError:
            return
        if self._plain_quiet_frames and self._plain_quiet_frames.pop(id(frame), None) is frame:
            return
        self.bindings_of_leaving(frame, unwound=True)
        self.frame_leaves(frame, unwound=True)
        self._frame_gone(frame)

    # ------------------------------------------------------------------
    # Self-contained return capture

    def _capture_from_return(self, frame: FrameType, return_value: Any, function_mapping: FunctionMapping) -> None:
        """Capture one value that ``frame`` returns, finding its caller itself; no callback uses it.

        The steps are the capture engine's return capture, whose statement
        lookup (tuple assignments included) and errors it shares.
        """
        caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
        if caller is None:
            return
        capture_from_return(
            frames=CallerCalledFrameConfig(caller_frame=caller, called_frame=frame),
            return_value=return_value,
            function_mapping=function_mapping,
            return_capture_config=self._return_capture_config(),
        )
