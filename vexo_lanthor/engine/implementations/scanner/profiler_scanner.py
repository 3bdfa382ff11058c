"""`ProfilerScannerImplementation`: a code tracer on the interpreter's profile hook (`sys.setprofile`).

It runs a user's script with a profile function installed in the calling thread (and in
each thread the script starts while it runs) and records the script's data and model
values as states, with their names, lines, function stacks and lineage, in a
`CodeScannerResult`. Nothing in the system builds it; the
monitoring tracer is the engine's scanner. The two share the frame path rules
(`FrameUtils`), the user-code rule, the scan result store and the fault log, not state.

A fault of the scanner inside the hook (a capture, a model handler, the source analysis)
is logged through `ScannerFaults` and the script goes on: the interpreter would otherwise
drop the profile function and raise the fault in the user's script. Called directly, the
methods raise what they meet.
"""

from __future__ import annotations

import abc
import bisect
import dataclasses
import inspect
import sys
import threading
import weakref
from collections import deque
from collections.abc import Generator, Iterable, Mapping, Sequence
from types import CodeType, FrameType
from typing import Any

import astroid
import numpy as np
import pandas as pd
import xxhash
from astroid.nodes import NodeNG

from vexo_lanthor._uuids import random_uuid
from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    ORIGIN_READ_UNRECORDED,
    AbstractDataState,
    ClassifierProtocol,
    DataStateType,
    FunctionMapping,
    ModelState,
    State,
    UnstructuredState,
    statement_file,
)
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory
from vexo_lanthor.engine.entities.scanner.func_stack import FuncStack
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser, forget_tree_caches
from vexo_lanthor.engine.implementations.scanner.capture_steps import (
    _CLASS_HOOKS,
    ScannerFaults,
    _read_off_variable,
    forget_user_modules,
    is_captured_type,
    remember_user_modules,
)
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import (
    find_enclosing_loop_astroid,
    is_list_comprehension,
    is_tuple_return,
    node_text,
    parse_node_info,
    tree_cache,
)
from vexo_lanthor.engine.implementations.scanner.helpers.capture_utils import (
    MISSING,
    RETURNED_INTO,
    CaptureConfig,
    argument_containers,
    bound_object_state,
    capture_line_targets,
    handed_again,
    handed_states,
    split_piece_at,
    tuple_pieces,
    handed_to_call,
    line_targets,
    loop_variable_pairs,
    _sorted_scope_targets,
    instruction_span,
    member_states,
    name_recorded_locals,
    note_handed,
    note_kept_columns,
    note_picked_from,
    parameter_line,
    received_reads,
    statement_of_frame,
    states_read_through,
    steps_after_call_at,
)
from vexo_lanthor.engine.implementations.scanner.helpers.bindings import (
    bound_origins,
    expression_parents,
    fresh_bound_values,
    lambda_bindings,
    name_stored,
    note_viewed_columns,
    reads_as_seen,
    ReturnedInto,
    returned_parents,
    statement_bindings,
)
from vexo_lanthor.engine.implementations.scanner.helpers.collector import script_objects_collected
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils, script_code
from vexo_lanthor.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.in_place import (
    PendingChange,
    SnapshotBudget,
    changed_before,
    changed_in_place,
    give_back,
    loop_turn_statements,
    reached_changes,
    record_if_changed,
    statements_ahead,
    variable_value,
    view_in_copy,
)
from vexo_lanthor.engine.implementations.scanner.helpers.process_settings import KeptProcessSettings
from vexo_lanthor.engine.implementations.scanner.helpers.quiet_code import (
    is_quiet_code,
    is_quiet_key,
    quiet_callee_guards,
    quiet_callees,
)
from vexo_lanthor.engine.implementations.scanner.helpers.reached_objects import (
    aliased_roots,
    content_digest,
    may_hold,
    may_write_into,
    reaches_nothing,
    statement_reaches,
    stores_into,
    target_writes_only,
    writes_into,
    written_through_aliases,
)
from vexo_lanthor.engine.implementations.scanner.helpers.script_main import script_as_main
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import script_path
from vexo_lanthor.engine.implementations.scanner.helpers.user_code_registry import is_library_file
from vexo_lanthor.engine.implementations.scanner.model_handlers import (
    BINARY_PARAM_LENGTH,
    VALIDATION_METHODS,
    CallOrigin,
    add_predicted_features,
    arguments_are_held,
    handle_model_evaluate,
    handle_model_score,
    link_made_arguments,
    pair_states,
    present,
)
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult, ScanPastBoundError
from vexo_lanthor.engine.interfaces.scanner.code_scanner import AbstractCodeTracer, ScriptEndedError, script_ending
from vexo_lanthor.engine.interfaces.scanner.scan_results import exception_to_json
from vexo_lanthor.kernels.scanner_steps import ProfileSteps, frame_locals_readable

ASSIGN_FUNCTION_NAME = "Assign"
ANON_RETURN = "anon_return"
UNABLE_TO_GET_SOURCE = "Unable to get source for function"
NO_SCAN_RESULTS = "Unable to find scan results."
# The most library frames between a model method and the user's call of it.
MODEL_CALL_WRAPPERS = 8
# Code flags of frames that return more than once (a yield, an await).
_RESUMABLE = inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_ASYNC_GENERATOR | inspect.CO_ITERABLE_COROUTINE
# Stands for a model method called by another model method's frame.
_MODEL_METHOD = object()


# Numbers and texts of the builtin types themselves: what a quiet key hands back that no statement binds as
# an array.
_SCALARS = frozenset((int, float, bool, str, bytes, complex))


# The scanner's own handlers by profile event, and by the model method whose call it records.
_OWN_EVENT_HANDLERS = {"call": "profile_call", "return": "profile_return"}
_OWN_MODEL_HANDLERS = {"fit": "_handle_model_fit", "predict": "_handle_model_predict", "score": "_handle_model_score",
                       "evaluate": "_handle_model_evaluate"}


class ProfilerScannerImplementation(AbstractCodeTracer):
    """The implementation of the ProfilerScanner class."""

    def __init__(self, skip_module_paths: set[str] | None = None, user_code_cache: dict[str, bool] | None = None) -> None:
        """``skip_module_paths``: prefixes of file names that are not user code (None: every file is).
        ``user_code_cache``: file name to user-code answer, used and filled in place (not copied).
        """
        self.parser_dict: dict[str, AstParser] = {}
        self.user_code_cache: dict[str, bool] = user_code_cache if user_code_cache is not None else {}
        self.skip_module_paths = skip_module_paths
        # A snapshot: a type registered after construction is not seen by this scanner.
        self.data_types_to_capture: tuple[type, ...] = tuple(DataStateFactory.registered_types())
        self.types_to_capture: tuple[type, ...] = (*self.data_types_to_capture, ClassifierProtocol)
        self.scan_results: CodeScannerResult | None = CodeScannerResult()
        # The statement and its tuple pieces not yet handed out (`_next_statement`).
        self.return_tuple: tuple[NodeNG, deque[Any]] | None = None
        self.user_functions: set[str] = set()
        self.fncache: dict[str, str] = {}
        # Bound while a scan runs (`_bind_own_handlers`).
        self._tracked_function_handlers: dict[str, Any] = dict.fromkeys(_OWN_MODEL_HANDLERS)
        self.profiler_handlers: dict[str, Any] = dict.fromkeys(_OWN_EVENT_HANDLERS)
        # The user-code answer per code object, held by reference so that an identity is
        # never reused while its answer is kept; asked before the per-file memo, cleared per scan.
        self._code_verdicts: dict[int, tuple[CodeType, bool]] = {}
        # Per running frame (held, so its identity is not reused): its stack and own entry by line.
        # A frame's entry goes when it returns; the whole map at the start and the end of a scan.
        self._kept_stacks: dict[int, tuple[FrameType, dict[int, tuple[FuncStack, str]]]] = {}
        # Call-site digests by (file, line, code name, instruction) of the calling frame (`_create_hash_from_frame`).
        self._call_site_hashes: dict[tuple[str, Any, str, int], str] = {}
        # `line_targets` by (identity of a scope's targets, line): (those targets, kept so that the identity
        # stays theirs, and the line's targets).
        self._line_targets: dict[tuple[int, int], tuple[Any, Any]] = {}
        # (parser, scope, line) identities -> (parser, scope, the scope's target count, the line's targets).
        self._line_target_plans: dict[tuple[int, int, int], tuple[Any, Any, int, Any]] = {}
        # The empty stack every stack of a scan is grown from (see `FuncStack`); new per scan.
        self._stack_root = FuncStack.root()
        # Frame id -> (frame, line of its last event), for the values its statements read in between.
        self._read_lines: dict[int, tuple[FrameType, int]] = {}
        # (code identity, line) of a lambda -> (its code, held so that the identity stays its, the parser, the
        # line's statement, what the lambda binds in its own scope: `lambda_bindings`); cleared per scan.
        self._lambda_lines: dict[tuple[int, int], tuple[CodeType, Any, Any, Any]] = {}
        # Code identity -> (the code, held so that the identity stays its, `_continued_lines` of its file).
        self._statement_starts: dict[int, tuple[CodeType, dict[int, int]]] = {}
        # Parser identity -> (the parser, `_continued_lines` of its file).
        self._continued_by_file: dict[int, tuple[Any, dict[int, int]]] = {}
        # Frame id -> (frame, line -> (the instruction the last was returned to, the nameless states a
        # statement's calls returned into it in its last run and the recorded values they handed back,
        # `ReturnedInto`, each once)), until `_record_read_values` passes the line.
        self._returned_into: dict[int, tuple[FrameType, dict[int, tuple[int, dict[Any, Any]]]]] = {}
        # (code, the steps a statement takes of the value of its call at the instruction) by (code id, instruction):
        # `_note_read_through`'s, for the scan.
        self._steps_after: dict[tuple[int, int], tuple[CodeType, tuple[tuple[str, Any], ...]]] = {}
        # The states with parents `_record_read_values` recorded in the scan (`_bound_after_writes`).
        self._bound_in_step: list[AbstractDataState] = []
        # Types found not captured during the scan (held, so no identity is reused); cleared per scan.
        self._uncaptured_types: set[type] = set()
        self._uncaptured_unless_own: dict[type, Any] = {}
        # Frame id -> its changes in place not yet recorded (see `_in_place_steps`).
        self._frame_changes: dict[int, _FrameChanges] = {}
        # Code id -> (code, line -> (its statement, whether it binds names, ...: see `_note_switch`)) for the
        # lines whose statement was found inert there (`_statement_facts`) or writing only through its own
        # targets, of frames named without a module spec: the native profile steps answer a call from a frame
        # moving to such a line when the steps would only move it there. Held, cleared per scan.
        self._inert_lines: dict[int, tuple[CodeType, dict[int, tuple[Any, ...]]]] = {}
        # Parser id -> (parser, the lines that read a value out of a variable); held, cleared per scan.
        self._chain_lines: dict[int, tuple[AstParser, tuple[int, ...]]] = {}
        # Code id -> (code, whether a binding line lies in its lines): see `_may_bind_data`. Held, cleared per
        # scan.
        self._binding_codes: dict[int, tuple[CodeType, bool]] = {}
        # No line events show a loop's header: every run of a statement keeps its last value (none is listed).
        self._loop_vars = LoopVarRegistry()
        # State id -> (the state of a statement run again that holds no data, the last value its run bound).
        self._plain_last_values: dict[int, tuple[State, Any]] = {}
        self.snapshots = SnapshotBudget()
        self.faults = ScannerFaults()
        # Library events answered natively (`ProfileSteps`); False keeps `profiler`, their reference.
        self.native_profile_steps = True
        # With them, a library's calls from and returns into a user frame at a steady statement; False
        # hands those to `profiler`, their reference.
        self.native_profile_user_events = True
        # A statement that cannot change a value in place but through its own targets' chains skips the
        # copy steps that would find nothing (`_statement_facts`, `reaches_nothing`); False takes them all,
        # their reference.
        self.quick_statement_steps = True
        # A library's return into a user frame whose locals already name the states under the frame's own
        # stack is answered natively (a helper called per row: its parameter's copy is named, the caller's
        # state of the same object is not, nor need be); the frame's stack is kept at each line a library
        # call leaves from, so that the return finds it. False: every state of a local's value must bear
        # its name, and no stack is kept ahead, their reference.
        self.settled_naming_by_stack = True
        # Naming a user frame's locals at a call or return is skipped when the native steps find every
        # local holding a recorded value already naming its state (`ProfileSteps.names_settled`); False
        # names them every time, their reference.
        self.quick_local_naming = True
        # A frame's stack at a new line of the same function is the one kept for its other line
        # (`_entry_of_same_function`); False walks its callers at every new line, the reference.
        self.quick_stack_entries = True
        # A function of the script that can record nothing, used only as a builtin's key (`is_quiet_key`), is
        # taken as library code; False takes it as the script's, its reference.
        self.quiet_code_rule = True
        # The scan's quiet code: code id -> code, held; cleared per scan with the verdicts.
        self._quiet_codes: dict[int, CodeType] = {}
        # A quiet function of the script's (`is_quiet_code`), called with numbers and texts the store does
        # not know, whose call a user statement made and whose steps ran the whole way once: its later such
        # calls from a steady statement, and their returns into one that binds no name, are answered
        # natively (`ProfileSteps.answer_plain_quiet`). False takes each of them the whole way, their
        # reference.
        self.plain_quiet_calls = True
        # Code id -> code of those functions; a code handed anything else is refused for the scan.
        self._plain_quiet_codes: dict[int, CodeType] = {}
        self._plain_quiet_refused: dict[int, CodeType] = {}
        # Such a function may call quiet functions of its module's by name (`quiet_callees`): code id -> what
        # its calls rest on (`quiet_callee_guards`), for those that call any. Their calls are answered
        # natively while those hold. False takes only a function that calls nothing, the reference.
        self.quiet_callee_rule = True
        self._plain_quiet_guards: dict[int, tuple[Any, ...]] = {}
        # How many of those the native steps answered in the last scan.
        self.profile_user_events_answered = 0
        self._profile_steps: ProfileSteps | None = None
        # The native steps of the threads the running scan's script started (`_profile_function`).
        self._thread_profile_steps: list[ProfileSteps] = []
        # Stands for the running scan in the threads its script starts (`_thread_gate`): a thread whose
        # token is no longer this takes its profile function off at its next event. None between scans.
        self._thread_scan: object | None = None
        # The thread that runs the script (`_create_hash_from_frame`).
        self._scanning_ident: int | None = None
        super().__init__()

    # ------------------------------------------------------------------
    # Scan, run and the profile functions

    def scan(
        self,
        cmd: str,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> CodeScannerResult:
        """Parse ``cmd``, run it under the profile hook and return what it recorded.

        An exception of the script, an exit request included, leaves ``scan`` unchanged
        after the hook that was installed before is back (one outside the `Exception` kind
        that is no exit request as `ScriptEndedError`); the states recorded until then stay
        in ``scan_results``.
        """
        self._let_go_of_last_scan()
        self._bind_own_handlers(True)
        try:
            # The end steps walk every state the run kept: the collector leaves them aside until those are done.
            with script_objects_collected():
                return self._scan(cmd, scan_globals, scan_locals)
        finally:
            self._bind_own_handlers(False)

    def _bind_own_handlers(self, bound: bool) -> None:
        """Put the scanner's own methods into its handler tables (``bound``), or take them out again: held
        there between scans, they would make every scanner a reference cycle, which a caller that drops it
        leaves to a full collection, with its last result, parsers and user-code answers. A handler a caller
        put in their place stays."""
        for table, own in ((self.profiler_handlers, _OWN_EVENT_HANDLERS),
                           (self._tracked_function_handlers, _OWN_MODEL_HANDLERS)):
            for key, name in own.items():
                method = getattr(self, name)
                if bound and table.get(key) is None:
                    table[key] = method
                elif not bound and table.get(key) == method:
                    table[key] = None

    def _let_go_of_last_scan(self) -> None:
        """Drop what the scanner holds of its last scan (its result, parsers and the caches of their syntax
        trees) before the run sets the heap aside (`script_objects_collected`): the young collection there
        frees what nothing else holds; let go inside the run, it would be aged into the oldest generation."""
        self.parser_dict.clear()
        self.scan_results = CodeScannerResult()
        self.user_functions.clear()
        self._code_verdicts.clear()
        self._quiet_codes.clear()
        self._plain_quiet_codes.clear()
        self._plain_quiet_refused.clear()
        self._plain_quiet_guards.clear()
        self._kept_stacks.clear()
        self._call_site_hashes.clear()
        self._line_targets.clear()
        self._line_target_plans.clear()
        self._uncaptured_types.clear()
        self._uncaptured_unless_own.clear()
        self._frame_changes.clear()
        self._chain_lines.clear()
        self._binding_codes.clear()
        self._inert_lines.clear()
        self._plain_last_values.clear()
        self._read_lines.clear()
        self._lambda_lines.clear()
        self._statement_starts.clear()
        self._continued_by_file.clear()
        self._returned_into.clear()
        self._steps_after.clear()
        self._profile_steps = None
        self._thread_profile_steps = []
        forget_tree_caches()

    def _scan(
        self, cmd: str, scan_globals: Mapping[str, Any] | None, scan_locals: Mapping[str, Any] | None
    ) -> CodeScannerResult:
        self.return_tuple = None
        # The user's modules an earlier scan imported are read again: their text may have changed.
        forget_user_modules()
        modules_before = set(sys.modules)
        self.parser_dict[FrameConstants.STRING_MARKER] = AstParser(cmd, path=script_path((scan_globals or {}).get("__file__")))
        self.scan_results = CodeScannerResult()
        # The profile hook records a statement's nameless steps only at calls, and links them as it goes
        # (a state it keeps nameless reads its step's children): every run's step stays among its parents'.
        self.scan_results.leave_nameless_runs = False
        self.scan_results.imports = self.parser_dict[FrameConstants.STRING_MARKER].get_imports()
        self.scan_results.script_file = statement_file(self.parser_dict[FrameConstants.STRING_MARKER].base_module)
        self._stack_root = FuncStack.root()
        self.snapshots.reset()
        self.faults.reset()
        self.profile_user_events_answered = 0
        settings = KeptProcessSettings()
        try:
            self.run(cmd=cmd, scan_globals=scan_globals, scan_locals=scan_locals)
        finally:
            settings.restore()
            if self.skip_module_paths is not None:
                remember_user_modules(modules_before, self._is_user_module)
            # The script's last statements have no later event.
            for frame, _line in list(self._read_lines.values()):
                if frame.f_code.co_flags & _RESUMABLE and (
                        frame.f_code.co_freevars or not frame_locals_readable(frame)):
                    # A generator expression's frame (or a generator's reading a closure) that finished
                    # holds cells its function let go: its locals are not read. What a ``:=`` in it bound,
                    # the statement around it reads in its own frame. Nor are those of a generator the
                    # script let go while suspended (``next(rows())``): its frame holds none.
                    continue
                try:
                    self._record_read_values(frame, up_to=cmd.count("\n") + 2)
                except Exception as error:
                    self.faults.absorb("the values read at the end", error)
            self._read_lines.clear()
            self._returned_into.clear()
            self._steps_after.clear()
            for kept in list(self._frame_changes.values()):
                if frame_locals_readable(kept.frame):
                    self._in_place_steps(kept.frame, leaving=True)
                else:
                    self._changes_of_cleared(kept)
            self._bound_after_writes()
            self._frame_changes.clear()
            last_values, self._plain_last_values = self._plain_last_values, {}
            self.scan_results.hold_values([(state, value) for state, value in last_values.values()
                                           if state.value is not value])
            self.snapshots.drop_spares()
            # The events its threads' steps answered count too.
            every_steps = [*([self._profile_steps] if self._profile_steps is not None else []),
                           *self._thread_profile_steps]
            self.profile_user_events_answered = sum(steps.user_events_answered for steps in every_steps)
            for steps in self._thread_profile_steps:
                steps.retire()
            self._profile_steps = None
            self._thread_profile_steps = []
            # The memos hold the run's code objects and frames: kept no longer than the run.
            self._code_verdicts.clear()
            self._quiet_codes.clear()
            self._plain_quiet_codes.clear()
            self._plain_quiet_refused.clear()
            self._plain_quiet_guards.clear()
            self._kept_stacks.clear()
            self._call_site_hashes.clear()
            self._line_targets.clear()
            self._line_target_plans.clear()
            self._inert_lines.clear()
            self._stack_root = FuncStack.root()
            self._uncaptured_types.clear()
            self._uncaptured_unless_own.clear()
            self.faults.report()
        for warning in settings.warnings():
            self.scan_results.add_warning(warning)
        # Every change the scan recorded is in: a state whose object differs from its line's digest now
        # was changed by a statement it did not see.
        self.scan_results.check_line_digests()
        # The same clean-ups as the monitoring scanner's, in its order: a value no name held (a chain's
        # step, a library's inner result) is linked past and dropped, so both scanners give the same
        # states, and tests run on the named states only.
        self.remove_nameless_states()
        self.scan_results.remove_invalid_modelstates()
        self.scan_results.clean_up_loop_vars(self._recorded_loop_variables())
        self.scan_results.settle_model_links()
        self.scan_results.release_unreachable()
        self.scan_results.forget_recording_threads()
        return self.scan_results

    def _recorded_loop_variables(self) -> set[tuple[str, int]]:
        """The (name, line) pairs of the variables of the loops around the recorded statements: the loops
        the monitoring scanner meets at their lines, which this hook does not see."""
        pairs: set[tuple[str, int]] = set()
        loops: set[int] = set()
        for state in self.scan_results.values:
            loop = find_enclosing_loop_astroid(state.node) if state.node is not None else None
            if loop is not None and id(loop) not in loops:
                loops.add(id(loop))
                pairs |= loop_variable_pairs(loop)
        return pairs

    def run(
        self,
        cmd: str | CodeType,
        scan_globals: Mapping[str, Any] | None = None,
        scan_locals: Mapping[str, Any] | None = None,
    ) -> None:
        """Execute ``cmd`` (text compiled as "<string>", or a code object as it is) under the gate.

        Without globals the script runs in the host's ``__main__`` namespace. The profile
        function installed before the run is put back however the run ends. An exception
        outside the `Exception` kind that is no exit request becomes `ScriptEndedError`.
        """
        if scan_globals is None:
            import __main__

            scan_globals = __main__.__dict__
        if scan_locals is None:
            scan_locals = scan_globals
        code = compile(cmd, FrameConstants.STRING_MARKER, "exec") if isinstance(cmd, str) else cmd
        previous = sys.getprofile()
        previous_for_threads = threading.getprofile()
        scan = self._thread_scan = object()
        self._scanning_ident = threading.get_ident()
        if self.scan_results is not None:
            self.scan_results.scanning_thread = threading.get_ident()
        # The threads the script starts are profiled too: a helper a thread pool runs is recorded as the
        # same helper called on this thread.
        threading.setprofile(self._thread_gate(scan))
        sys.setprofile(self.gate_profiler)
        ended: ScriptEndedError | None = None
        past_bound: ScanPastBoundError | None = None
        try:
            # A process the script forks runs without the hook.
            with (
                script_objects_collected(),
                script_as_main(scan_globals, scan_locals, self._unprofiled_child) as (run_globals, run_locals),
                script_code(code),
            ):
                exec(code, run_globals, run_locals)  # noqa: S102 - running the user's script is the point
        except ScanPastBoundError as error:
            # The floor ends the script as a failure of the scan, not of the script.
            past_bound = error
        except BaseException as error:
            ended = script_ending(error)
            if ended is None:
                raise
            ended.__cause__ = error
        finally:
            sys.setprofile(previous)
            threading.setprofile(previous_for_threads)
            # A thread the script left running records nothing more.
            self._thread_scan = self._scanning_ident = None
            if self.scan_results is not None:
                self.scan_results.scanning_thread = None
        if ended is not None:
            raise ended
        if past_bound is not None and self.scan_results is not None:
            self.scan_results.scan_errors = exception_to_json(past_bound, self.is_user_code)

    def gate_profiler(self, frame: FrameType, event: str, arg: Any) -> Any:
        """Until the first event in user code: install `profiler` there (that event is not handed on)."""
        try:
            if self.is_user_code(frame):
                sys.setprofile(self._profile_function())
                # The script's frame starts: what its statements bind from here on is looked at from its
                # next event, or from the end of the run.
                self._read_lines[id(frame)] = (frame, 0)
        except Exception as error:
            self.faults.absorb("the profile gate", error)
        return self.gate_profiler

    def _unprofiled_child(self) -> None:
        """In a process the script forks: no profile function, nor one for its threads."""
        self._thread_scan = None
        sys.setprofile(None)
        threading.setprofile(None)

    def _thread_gate(self, scan: object) -> Any:
        """The profile function a thread the script starts begins with: until its first event in user code,
        then the scan's profile function (handed that event too, a helper's call the thread makes). A thread
        still running once ``scan`` has ended takes its profile function off. (It asks nothing of `threading`:
        a thread's last events come after `threading` has let it go.)"""

        def profile_thread(frame: FrameType, event: str, arg: Any) -> Any:
            if self._thread_scan is not scan:
                sys.setprofile(None)
                return None
            try:
                if not self.is_user_code(frame):
                    return None
                profile = self._profile_function(scan)
                sys.setprofile(profile)
            except Exception as error:
                self.faults.absorb("the profile gate", error)
                return None
            return profile(frame, event, arg)

        return profile_thread

    def _profile_function(self, scan: object | None = None) -> Any:
        """The profile function of the scanning thread, or (``scan`` given) of a thread its script started,
        which takes itself off once that scan has ended."""
        profiler = self.profiler
        if scan is not None:

            def profiler(frame: FrameType, event: str, arg: Any) -> Any:
                if self._thread_scan is not scan:
                    sys.setprofile(None)
                    return None
                return self.profiler(frame, event, arg)

        if not self.native_profile_steps:
            return profiler
        steps = ProfileSteps(profiler, self, self._code_verdicts, self._tracked_function_handlers,
                             self._read_lines, self._kept_stacks)
        if scan is None:
            self._profile_steps = steps
        else:
            # Retired at the scan's end: a thread still running then would answer its events with the maps
            # the next scan clears and fills, and never reach the step that takes its profile function off.
            self._thread_profile_steps.append(steps)
        if self.native_profile_user_events:
            steps.answer_user_events(self._frame_changes, self._uncaptured_types, self._uncaptured_unless_own,
                                     abc.get_cache_token, _CLASS_HOOKS, (map, str, Generator), (Sequence, set),
                                     _RESUMABLE)
            # `_is_view` finds a view only among arrays, series and memoryviews.
            steps.answer_inert_switches(self._inert_lines, AbstractDataState, (np.ndarray, pd.Series, memoryview))
            steps.answer_quiet_returns(self._quiet_codes)
            if self.plain_quiet_calls:
                steps.answer_plain_quiet(self._plain_quiet_codes, self._plain_quiet_guards)
        return steps.callback

    def profiler(self, frame: FrameType, event: str, arg: Any) -> Any:
        """Hand "call" and "return" events to their handlers; a scanner fault is logged and the script goes on."""
        if (event == "call" or event == "return") and self.skip_module_paths is not None:
            # Most events are a library's calls and returns inside its own code, for which both handlers
            # return at once (`profile_call`, `profile_return`): answered here, without their calls.
            verdicts = self._code_verdicts
            code = frame.f_code
            known = verdicts.get(id(code))
            if known is not None and known[0] is code and not known[1]:
                back = frame.f_back
                if back is None:
                    back_known = event == "call"
                else:
                    back_code = back.f_code
                    known = verdicts.get(id(back_code))
                    back_known = known is not None and known[0] is back_code and not known[1]
                if back_known:
                    if event == "call":
                        if code.co_name not in self._tracked_function_handlers:
                            return None
                    elif id(frame) not in self._read_lines:
                        self._kept_stacks.pop(id(frame), None)
                        return None
        handler = self.profiler_handlers.get(event)
        if handler is None:
            return None
        try:
            return handler(frame, arg)
        except Exception as error:
            self.faults.absorb(f"the profile hook ({event} of {frame.f_code.co_name})", error)
        finally:
            if event == "return":
                # Returned, yielded or left by an exception: a resumed generator may have a new caller.
                self._kept_stacks.pop(id(frame), None)
        return None

    def profile_call(self, frame: FrameType, argument_list: Any) -> None:
        """A function starts: a model method goes to its handler only, a user function to the call capture."""
        code = frame.f_code
        func_name = code.co_name
        back = frame.f_back
        verdict = self._code_verdicts.get(id(code)) if self.skip_module_paths is not None else None
        library = verdict is not None and verdict[0] is code and not verdict[1]
        if library and func_name not in self._tracked_function_handlers and (back is None or self._known_library(back)):
            # A library's call inside its own code: every step below would find no user frame.
            return
        if not library and back is not None:
            self._rewind_to_definition(back, code)
        self._record_read_values(back)
        self._in_place_steps(back)
        if library and back is not None and self.settled_naming_by_stack and back.f_back is not None and (
                back.f_code.co_name != FrameConstants.LAMBDA_FUNC and self.is_user_code(back)):
            # Kept for the line: the call's return, at the same line, is then answered natively.
            self._create_func_stack(back)
        if func_name in self._tracked_function_handlers:
            frame_locals = frame.f_locals
            if "self" in frame_locals and isinstance(frame_locals["self"], ClassifierProtocol):
                handler = self._tracked_function_handlers.get(func_name)
                # A pipeline's step, or a model's method called by its own `score`: the outer call links.
                if handler is None or self._user_call_site(frame) is _MODEL_METHOD:
                    return
                # A library's call on data it made itself adds no validation data.
                if func_name in VALIDATION_METHODS and not (
                        frame.f_back is not None and self.is_user_code(frame.f_back)) and (
                        not arguments_are_held(frame_locals, self.scan_results)):
                    return
                handler(frame)
                self._link_made_arguments(frame)
                return
        if not library and self.is_user_code(frame):
            if isinstance(frame.f_lineno, int) and self._may_bind_data(frame):
                # What the function's statements bind is looked at from its start (or its resume).
                self._read_lines[id(frame)] = (frame, frame.f_lineno)
            if back is not None:
                # The caller's variables bound since its last return (``raw = pd.DataFrame(...)`` before
                # ``clean(raw)``) are named now: a value handed down keeps its state and name at its line.
                self._capture_local_variable_names(back)
            self._capture_from_call(frame)
            kept = self._kept_stacks.get(id(frame))
            if self.settled_naming_by_stack and (kept is None or kept[0] is not frame) and (
                    self._writes_noted(frame.f_code)):
                # Kept from its start: the library calls of its lines that write only through their own
                # targets are then answered natively (a key function writing a row of a global table,
                # whose arguments hold nothing recorded, keeps no stack otherwise).
                self._create_func_stack(frame)
            self._in_place_steps(frame)
            if back is not None and self.plain_quiet_calls:
                self._note_plain_quiet(frame, back)

    def _note_plain_quiet(self, frame: FrameType, caller: FrameType) -> None:
        """After the whole steps of a user function's start: note its code as a plain quiet function's when
        its later calls and returns would need none of its own steps. It is quiet (it binds, writes and calls
        nothing), its locals hold numbers or texts the store does not know (`_capture_from_call` finds
        nothing, the return names nothing), its lines bind no recorded kind and write nothing
        (`_may_bind_data`, `_writes_noted`), and its ``def`` gives no default that `_rewind_to_definition`
        would look at. A code handed anything else is refused for the scan: its returns may then be of
        values made from a recorded one. So is a code whose own instructions are not quiet's."""
        code = frame.f_code
        plain, refused = self._plain_quiet_codes, self._plain_quiet_refused
        if refused.get(id(code)) is code:
            return
        if plain.get(id(code)) is code:
            # Taken the whole way by the Python steps: handed something the native steps do not answer.
            if any(type(value) not in _SCALARS for value in frame.f_locals.values()):
                del plain[id(code)]
                refused[id(code)] = code
            return
        if not self.is_user_code(caller):
            return
        guards = quiet_callee_guards(code, frame.f_globals) if self.quiet_callee_rule else (
            () if is_quiet_code(code) else None)
        if guards is None:
            if not self.quiet_callee_rule or quiet_callees(code) is None:
                # Not quiet by its own code (a generator expression resumed per value): never, in this scan.
                refused[id(code)] = code
            return
        known = self.scan_results.known_object_ids()
        for value in frame.f_locals.values():
            if type(value) not in _SCALARS:
                refused[id(code)] = code
                return
            if id(value) in known:
                return
        # A lambda's line is its caller's statement, which may bind a recorded kind: what that statement
        # reads out of the lambda's frame are its parameters, numbers and texts the store does not know.
        if (code.co_name != FrameConstants.LAMBDA_FUNC and self._may_bind_data(frame)) or self._writes_noted(code):
            return
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is None:
            return
        definition = parser.line_mappings.get(code.co_firstlineno)
        if isinstance(definition, (astroid.nodes.FunctionDef, astroid.nodes.AsyncFunctionDef)) and (
                definition.args.defaults or definition.args.kw_defaults):
            return
        if guards:
            self._plain_quiet_guards[id(code)] = guards
        plain[id(code)] = code

    def _rewind_to_definition(self, caller: FrameType, code: CodeType) -> None:
        """A user function called from the line of the caller's last event (a loop's later turn: no event
        showed the turn's other lines run) whose ``def`` the caller ran again above that line in the same loop,
        its defaults now holding a value of a recorded kind no state holds: the caller's lines are looked at
        again from the ``def`` (`_record_read_values`), which gives the default its state at its line."""
        if code.co_name[:1] == "<":
            # A generator expression's, a comprehension's or a lambda's code: no ``def`` of that name.
            return
        last = self._read_lines.get(id(caller))
        line = caller.f_lineno
        if last is None or last[0] is not caller or not isinstance(line, int) or last[1] < line:
            return
        parser = self.parser_dict.get(self._get_filename_from_frame(caller))
        if parser is None:
            return
        definition = parser.line_mappings.get(code.co_firstlineno)
        if not isinstance(definition, (astroid.nodes.FunctionDef, astroid.nodes.AsyncFunctionDef)) or (
                definition.name != code.co_name or not (definition.args.defaults or definition.args.kw_defaults)
                or not definition.lineno < line):
            return
        loop = find_enclosing_loop_astroid(definition)
        statement = parser.line_mappings.get(line)
        # The def's own scope is its function: the caller runs the scope around it.
        around = definition.parent.scope()
        if loop is None or statement is None or loop.scope() is not around or (
                _frame_scope(parser, caller, line) is not around or not loop.parent_of(statement)):
            return
        function = caller.f_locals.get(code.co_name, caller.f_globals.get(code.co_name))
        if getattr(function, "__code__", None) is not code:
            return
        known = self.scan_results.known_object_ids()
        defaults = [*(function.__defaults__ or ()), *(function.__kwdefaults__ or {}).values()]
        if any(self._is_data_value(value) and id(value) not in known for value in defaults):
            self._read_lines[id(caller)] = (caller, definition.lineno)

    def _writes_noted(self, code: CodeType) -> bool:
        """Whether a line of ``code`` is noted as writing only through its own targets (`_note_switch`)."""
        noted = self._inert_lines.get(id(code))
        return noted is not None and noted[0] is code and any(plan[4] is not None for plan in noted[1].values())

    def _in_place_steps(self, frame: FrameType | None, leaving: bool = False) -> None:
        """At an event of a user frame: record the changes in place its statements made since its last
        event, and copy what the running statement, and the statements ahead of it, may change.

        Without line events a statement is known to have run once the frame's event comes from another
        statement (or the frame returns, ``leaving``). The copies for the statements ahead (array changes
        call nothing a profile hook sees) are taken again at every new statement before them.
        """
        if frame is None:
            return
        kept = self._frame_changes.get(id(frame))
        line = frame.f_lineno
        if kept is not None and not leaving and kept.line is not None and kept.frame is frame and kept.line == line:
            # Still on the line of its last event, which no other statement shares: the same statement
            # (a parser's lines are fixed), for which everything below is done.
            return
        if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC or not isinstance(line, int) or not self.is_user_code(frame):
            return
        if kept is not None and kept.frame is not frame:
            kept = None
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        statement = statement_of_frame(parser, frame) if parser is not None else None
        if kept is not None and kept.statement is statement and not leaving:
            return
        ahead = () if leaving else statements_ahead(statement)
        if kept is not None and kept.pending:
            changed: set[int] = set()
            for key, change in list(kept.pending.items()):
                if not leaving and (key[0] is statement or key[0] in ahead):
                    if key[0] is statement and change.copied_at is not None and change.copied_at is not statement:
                        try:
                            if self._settle_copied_ahead(frame, kept, key, change, statement):
                                changed.add(id(change.value))
                        except Exception as error:
                            self.faults.absorb("the change in place", error)
                    continue
                del kept.pending[key]
                try:
                    if change.digest is not None:
                        placed = self._placed_change(frame, change, statement, leaving)
                        if placed is None:
                            give_back(self.snapshots, change.snapshot)
                            if content_digest(change.value) != change.digest:
                                self.scan_results.mark_changed_unseen(change.before)
                                changed.add(id(change.value))
                            continue
                        change = placed
                    if record_if_changed(self.scan_results, self.snapshots, change,
                                         variable_value(frame, change.name)) is not None:
                        changed.add(id(change.value))
                except Exception as error:
                    self.faults.absorb("the change in place", error)
            # A copy kept for a statement still to run was taken before the change just recorded: taken
            # anew below, it starts from that change.
            for key in [key for key, change in kept.pending.items() if id(change.value) in changed]:
                give_back(self.snapshots, kept.pending.pop(key).snapshot)
        if leaving or statement is None:
            self._frame_changes.pop(id(frame), None)
            return
        if kept is None:
            kept = self._frame_changes[id(frame)] = _FrameChanges(frame)
        kept.statement = statement
        binds, inert = _statement_facts(statement)
        kept.binds = binds
        kept.line = None if parser is None or line in parser.shared_lines else line
        quiet = not kept.pending and self.quick_statement_steps
        if inert and quiet:
            # Neither the statement nor those ahead may change a value in place, by name, call, holder or
            # view, and no copy is kept for them: every step below would find nothing to copy.
            self._note_switch(frame, parser, statement, line, binds, None)
            return
        own = changed_in_place(statement)
        if quiet and own and not ahead:
            # A statement writing only through its own targets (``frame.at[i, "flag"] = 1``): the steps below
            # find nothing when each value's state under the frame's stack is the statement's own from an
            # earlier run, which the native steps test at a later call from the line.
            writes = target_writes_only(statement, changed_in_place)
            if writes is not None:
                self._note_switch(frame, parser, statement, line, binds, writes)
        self._copy_changed(frame, statement, own, kept, ahead=False)
        # Only the first change ahead of each variable: a later one's copy would be of the value before both.
        taken = set(own)
        for node in ahead:
            names = [name for name in changed_in_place(node) if name not in taken]
            taken.update(names)
            self._copy_changed(frame, node, names, kept, ahead=True)
        self._copy_reached(frame, statement, ahead, kept)

    def _changes_of_cleared(self, kept: _FrameChanges) -> None:
        """The changes in place pending for a generator's frame the script let go while suspended, whose
        locals are gone (`frame_locals_readable`): each is recorded from the object it copied, which no name
        of the frame holds any more."""
        self._frame_changes.pop(id(kept.frame), None)
        for change in kept.pending.values():
            try:
                record_if_changed(self.scan_results, self.snapshots, change, change.value)
            except Exception as error:
                self.faults.absorb("the change in place", error)

    def _note_switch(self, frame: FrameType, parser: AstParser | None, statement: NodeNG, line: int, binds: bool,
                     writes: tuple[tuple[str, ...], tuple[tuple[str, Any], ...]] | None) -> None:
        """Note the frame's line for the native steps (`answer_inert_switches`): a later library call from a
        frame moving to it is answered there when `_record_read_values` and `_in_place_steps` would only
        set the frame's last line and its statement. Kept with the statement: whether it binds names, the
        last line before it that reads a value out of a variable (a frame moving on from a line after that
        one reads none on the way), its function's name (the frame's stack kept for another of its lines
        is the line's, `_entry_of_same_function`), and ``writes`` (None for an inert statement, else what
        `target_writes_only` gives, tested against the store at each call). Only a line no other statement
        shares, of a file or of text run with no module spec (the parser's statements are the frame's)."""
        code = frame.f_code
        if parser is None or line in parser.shared_lines or (code.co_filename == FrameConstants.STRING_MARKER and (
                frame.f_globals.get("__spec__") is not None)):
            return
        noted = self._inert_lines.get(id(code))
        if noted is None or noted[0] is not code:
            noted = self._inert_lines[id(code)] = (code, {})
        chain_lines = self._read_chain_lines(parser)
        place = bisect.bisect_left(chain_lines, line)
        reading = chain_lines[place - 1] if place else -1
        function = parser.get_func_name(line)
        noted[1][line] = (statement, binds, reading, (function, function == FrameConstants.MAIN_FUNC), writes)

    def _settle_copied_ahead(self, frame: FrameType, kept: _FrameChanges, key: tuple[NodeNG, str],
                             change: PendingChange, statement: NodeNG) -> bool:
        """``statement``'s first event, for a change it only may make whose copy was taken at an earlier
        statement's event: the statements between ran since, with no event of their own, and a change they
        made is not ``statement``'s (``first[:6, 2] *= 1000`` into a view of the array a later ``fit`` is
        handed). It is recorded now at the last of them that writes into the value for certain; where none
        does and the value differs from its copy all the same, the value's state is marked as changed after
        its line unseen. Either way the change is dropped and ``statement``'s own copy is taken anew (True
        when something was recorded or marked). Untouched (the statements between may write nothing, or
        the value is as copied), the copy stands for the value before ``statement``."""
        copied_at, change.copied_at = change.copied_at, statement
        # The statement whose event took the copy ran on after it too: a function it called may have written.
        between = [copied_at]
        for node in statements_ahead(copied_at):
            if node is statement:
                break
            between.append(node)
        else:
            # Not a statement ahead of the copy's: which statements ran between cannot be told.
            return False
        if not any(changed_in_place(node) or statement_reaches(node) for node in between):
            return False
        if change.before.value is not change.value:
            # A change recorded since the copy (in a function the statement called) gave its state before a
            # copy: this copy stands for the value before that change, not before ``statement``.
            del kept.pending[key]
            give_back(self.snapshots, change.snapshot)
            return True
        writer = None
        # The copying statement's own writes are its own change's, recorded at its end.
        for node in between[1:]:
            if writes_into(frame, node, change.value, changed_in_place):
                writer = node
        if writer is None:
            if change.digest is None or content_digest(change.value) == change.digest:
                return False
            del kept.pending[key]
            give_back(self.snapshots, change.snapshot)
            self.scan_results.mark_changed_unseen(change.before)
            return True
        del kept.pending[key]
        placed = dataclasses.replace(change, node=writer, line_no=writer.lineno, copied_at=None)
        return record_if_changed(self.scan_results, self.snapshots, placed, change.value) is not None

    def _placed_change(self, frame: FrameType, change: PendingChange, statement: NodeNG | None,
                       leaving: bool) -> PendingChange:
        """A change its statement only may have made (a call handed it the value), as it is recorded: the
        statements ahead of it that ran since, with no event of their own (``statement`` is the frame's
        now, or ``leaving``), may have made it instead; the last of them that writes into the value through
        a name or its target's chain for certain is where the change is placed (the copy stands for the
        value before both). Without such a statement, the change is its own; but where a later turn of a
        loop around it may have run since (the frame is at no statement ahead of it) and another statement
        of the loop may write into the value, which one changed it cannot be told: None, and the change is
        marked on the state it started from rather than named at either."""
        placed = None
        ahead = statements_ahead(change.node)
        for node in ahead:
            if node is statement and not leaving:
                break
            if writes_into(frame, node, change.value, changed_in_place):
                placed = node
        if placed is not None:
            return dataclasses.replace(change, node=placed, line_no=placed.lineno)
        if not leaving and statement is not None and statement in ahead:
            return change
        for node in loop_turn_statements(change.node):
            if node is not statement and self._may_write_value(frame, node, change.value):
                return None
        return change

    def _may_write_value(self, frame: FrameType, node: NodeNG, value: Any) -> bool:
        """Whether ``node`` may write into ``value``: for certain (`writes_into`), or through a variable that
        may hold it now which the statement changes in place, writes through or hands to a call that may
        write into it."""
        if writes_into(frame, node, value, changed_in_place):
            return True
        names = {*changed_in_place(node), *(reach.root for reach in statement_reaches(node))}
        return any(may_write_into(frame, node, name, changed_in_place, self._is_user_function_code)
                   and may_hold(variable_value(frame, name), value) for name in names)

    def _copy_reached(self, frame: FrameType, statement: NodeNG, ahead: Sequence[NodeNG], kept: _FrameChanges,
                      bound: dict[str, Any] | None = None) -> None:
        """Copy what the running statement, and the statements ahead, may change through calls, holders and
        views (`reached_changes`). Ahead, only what changes without a Python call: arrays, and any value
        written through a name an earlier statement read out of it (``v = frame["a"].to_numpy()``)."""
        if not ahead and bound is None and self.quick_statement_steps and reaches_nothing(
                frame, statement, changed_in_place, self._is_user_function_code):
            return
        through = written_through_aliases((statement, *ahead), changed_in_place)
        # A comprehension's or lambda's frame runs a statement of its caller's: what the caller copied for
        # that statement stands for it. Copied again here, at a resume of the generator after its first
        # members were written, the copy would hold some of the change.
        caller = frame.f_back
        outer = self._frame_changes.get(id(caller)) if caller is not None else None
        outer_values = [] if outer is None or outer.frame is not caller else [
            change.value for key, change in outer.pending.items() if key[0] is statement]
        run = (statement, *ahead)
        # Copies ahead are taken anew, each value for the first statement in the run that may change it only:
        # one a later statement holds from an earlier event does not keep an earlier one from its own.
        for key in [key for key in kept.pending if key[0] is not statement and key[0] in ahead
                    and key[1].startswith(_REACHED)]:
            give_back(self.snapshots, kept.pending.pop(key).snapshot)
        for place, node in enumerate(run):
            if node is statement and bound is not None:
                # The binding statement's own values were copied at its first event.
                continue
            later = run[place + 1:]
            aliased = [(bound or {}).get(name, variable_value(frame, name)) for name in through.get(node, ())]
            changes = reached_changes(
                self.scan_results, self.snapshots, frame, node, lambda: self._create_func_stack(frame),
                self._is_user_function_code,
                taken=[change.value for key, change in kept.pending.items() if key[0] not in later] + (
                    outer_values if node is statement else []),
                kept=(lambda value: True) if node is statement else (lambda value: isinstance(value, np.ndarray)),
                bound=bound, through=[value for value in aliased if value is not None])
            for change in changes:
                if node is not statement:
                    change.copied_at = statement
                kept.pending[(node, f"{_REACHED}{id(change.value)}")] = change

    def _is_user_function_code(self, code: CodeType) -> bool:
        filename = code.co_filename
        verdict = self.user_code_cache.get(filename)
        if verdict is None and self.skip_module_paths is not None:
            verdict = not is_library_file(FrameUtils.canonic(filename), self.skip_module_paths)
        return True if verdict is None else verdict

    def _copy_changed(self, frame: FrameType, node: NodeNG, names: Sequence[str], kept: _FrameChanges,
                      ahead: bool) -> None:
        """Copy the recorded values ``node`` may change; a statement ahead has its arrays copied anew."""
        known = self.scan_results.known_object_ids()
        for name in names:
            key = (node, name)
            value = variable_value(frame, name)
            stale = kept.pending.get(key)
            if stale is not None and value is not None and stale.value is not value:
                # Copied for what a call inside the statement before returned (``np.ones`` in
                # ``frame = pd.DataFrame({"a": np.ones(9)})``), which the statement did not bind.
                del kept.pending[key]
                give_back(self.snapshots, stale.snapshot)
            if key in kept.pending and not ahead:
                continue
            if ahead and not isinstance(value, np.ndarray):
                # A table's changes call the library's Python code: their own events copy them.
                continue
            if id(value) not in known or not self.snapshots.can_copy(value):
                continue
            func_stack = self._create_func_stack(frame)
            before = changed_before(self.scan_results, value, func_stack, node)
            if before is None:
                continue
            # A copy replaced by a later one gives its bytes back once it is dropped here.
            kept.pending.pop(key, None)
            kept.pending[key] = PendingChange(name=name, value=value, snapshot=self.snapshots.take(value),
                                              line_no=node.lineno, node=node, func_stack=func_stack, before=before)

    def _reads_of_returning(self, frame: FrameType) -> None:
        """A function's frame returns: what its last statements read is recorded now, and the frame let go
        (held until the end of the scan, every call's frame would keep its tables alive). A generator's
        or coroutine's frame may resume: it stays, its reads up to the yield recorded (the script may let it go
        suspended, its locals with it, and no event shows that). A generator expression's bind only its own
        loop targets (what a ``:=`` in it binds, the statement around it reads in its own frame)."""
        if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC:
            self._lambda_bound(frame)
        if id(frame) not in self._read_lines:
            if self._returned_into and not frame.f_code.co_flags & _RESUMABLE:
                self._returned_into.pop(id(frame), None)
            return
        line = frame.f_lineno
        if frame.f_code.co_flags & _RESUMABLE:
            if isinstance(line, int) and frame.f_code.co_name != _GENERATOR_EXPRESSION:
                self._record_read_values(frame, up_to=line + 1)
            return
        if isinstance(line, int):
            parser = self.parser_dict.get(self._get_filename_from_frame(frame))
            node = parser.line_mappings.get(line) if parser is not None else None
            if isinstance(node, astroid.nodes.For) and node.lineno == line and isinstance(node.tolineno, int):
                # Left at a loop's header: its body's statements ran last, below it.
                line = max(line, node.tolineno)
            self._record_read_values(frame, up_to=line + 1)
        self._read_lines.pop(id(frame), None)
        self._returned_into.pop(id(frame), None)

    def _lambda_bound(self, frame: FrameType) -> None:
        """A lambda of the user's returns: what its body bound in its own scope (``lambda: (a := src[1:4]) is
        None``) gets its states at its line, as a statement's bindings do. Its locals go with its frame."""
        line = frame.f_lineno
        if not isinstance(line, int):
            return
        code = frame.f_code
        kept = self._lambda_lines.get((id(code), line))
        if kept is None or kept[0] is not code:
            parser = self.parser_dict.get(self._get_filename_from_frame(frame)) if self.is_user_code(frame) else None
            node = parser.line_mappings.get(line) if parser is not None else None
            kept = self._lambda_lines[(id(code), line)] = (code, parser, node, lambda_bindings(code, node))
        _code, parser, node, bindings = kept
        if bindings is None:
            return
        frame_locals = frame.f_locals
        known = self.scan_results.known_object_ids()
        fresh, _data = fresh_bound_values(frame, bindings, known, self._is_data_value, frame_locals)
        if fresh:
            self._record_bound(frame, parser, _frame_scope(parser, frame, line), line + 1,
                               [(line, node, bindings, fresh)], frame_locals)
        # A value a call returned into the body has its state there, with no name yet.
        bound = [(name, frame_locals[name]) for name in bindings.names if name in frame_locals]
        if not known.isdisjoint(id(value) for _name, value in bound):
            name_recorded_locals(bound, self._create_func_stack(frame), self.scan_results)

    def _record_read_values(self, frame: FrameType | None, up_to: int | None = None) -> None:
        """Record what the user's statements that ran since the frame's last event took out of a variable by
        attribute, slice or index alone (``a = b.data[:, 2]``: no Python function returns it, so no event
        shows it): each new value at its statement, a child of the variable's recorded value.

        The lines from the last event's up to the current one are looked at, last first, so that a name
        assigned twice is recorded at the statement that gave it its value.
        """
        if frame is None or not self.is_user_code(frame) or not isinstance(frame.f_lineno, int):
            return
        if up_to is None:
            # An event inside a statement of several lines (``b = np.log1p(\n    f(src))``) is at its first: the
            # statement has not bound yet, and is looked at by a later event.
            current = frame.f_lineno
            code = frame.f_code
            starts = self._statement_starts.get(id(code))
            if starts is None or starts[0] is not code:
                starts = self._statement_starts[id(code)] = (code, self._continued_lines(frame))
            current = starts[1].get(current, current)
        else:
            current = up_to
        last = self._read_lines.get(id(frame))
        self._read_lines[id(frame)] = (frame, current)
        if last is None or last[0] is not frame or last[1] >= current:
            return
        returned = self._returned_passed(frame, last[1], current)
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is None:
            return
        chain_lines = self._read_chain_lines(parser)
        first = bisect.bisect_left(chain_lines, last[1])
        if first == len(chain_lines) or chain_lines[first] >= current:
            # None of the lines that ran since reads a value out of a variable.
            return
        # Noted at the script's start (line 0), the frame is the module's.
        scope = _frame_scope(parser, frame, last[1] if up_to is not None else current) if last[1] else (
            parser.base_module)
        known: Any = None
        frame_locals: Any = None
        done: set[str] = set()
        is_data = self._is_data_value
        found: list[tuple[int, NodeNG, Any, list[Any]]] = []
        augmented: list[tuple[int, NodeNG, Any, Any]] = []
        stored: list[tuple[int, Any]] = []
        for line in range(current - 1, last[1] - 1, -1):
            node = parser.line_mappings.get(line)
            bindings = statement_bindings(node) if node is not None and node.lineno == line else None
            if bindings is None or _frame_scope(parser, frame, line) is not scope:
                continue
            if known is None:
                # Most runs of lines bind no value of a recorded kind: the locals are looked at only for one.
                known = self.scan_results.known_object_ids()
                frame_locals = frame.f_locals
            # Every run is looked at: one that bound a value of a recorded kind after runs that bound none
            # (``v = f(i)`` of a helper returning a number, then an array) gets its state as the first would.
            fresh, data = fresh_bound_values(frame, bindings, known, is_data, frame_locals)
            if bindings.stores and data:
                stored.append((line, bindings))
            # A name bound again by a later statement of the run holds that statement's value; an augmented
            # assignment (``view *= 10``) most often binds the object it read, which an earlier one bound.
            fresh = [bound for bound in fresh if bound.name not in done]
            if isinstance(node, astroid.nodes.AugAssign):
                augmented.extend((line, node, bindings, bound) for bound in fresh)
                continue
            done.update(bindings.names)
            if fresh:
                found.append((line, node, bindings, fresh))
        for line, node, bindings, bound in augmented:
            if bound.name not in done:
                found.append((line, node, bindings, [bound]))
        found.sort(key=lambda entry: -entry[0])
        if stored:
            stack = self._create_func_stack(frame)
            for line, bindings in stored:
                name_stored(frame, bindings, line,
                            lambda value: self.scan_results.get_state_by_id_and_func_stack(id(value), stack),
                            self.scan_results.add_state_name, frame_locals)
        if found:
            self._record_bound(frame, parser, scope, current, found, frame_locals, returned)

    def _continued_lines(self, frame: FrameType) -> dict[int, int]:
        """Of the frame's file, each line that continues a statement (or a compound statement's header) begun on
        an earlier line, with that first line; worked out once per file in a scan."""
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is None:
            return {}
        kept = self._continued_by_file.get(id(parser))
        if kept is not None and kept[0] is parser:
            return kept[1]
        continued: dict[int, int] = {}
        self._continued_by_file[id(parser)] = (parser, continued)
        for line, node in list(parser.line_mappings.items()):
            if node is None or not isinstance(node.fromlineno, int) or node.fromlineno >= line:
                continue
            body = getattr(node, "body", None)
            # A compound statement's own lines are its header's; its body's are its statements'.
            if isinstance(body, list) and body and line >= body[0].fromlineno:
                continue
            continued[line] = node.fromlineno
        return continued

    def _returned_passed(self, frame: FrameType, first: int, current: int) -> dict[int, list[State]]:
        """The notes of `_note_returned_into` for the frame's lines from ``first`` up to ``current``, which
        `_record_read_values` now passes: taken out, by line."""
        kept = self._returned_into.get(id(frame))
        if kept is None:
            return {}
        if kept[0] is not frame:
            del self._returned_into[id(frame)]
            return {}
        starts = self._statement_starts.get(id(frame.f_code))
        continued = starts[1] if starts is not None and starts[0] is frame.f_code else {}
        # A note at a line that continues a statement goes with the statement's first line.
        return {line: list(kept[1].pop(line)[1].values()) for line in [
            line for line in kept[1] if first <= continued.get(line, line) < current]}

    def _record_bound(self, frame: FrameType, parser: AstParser, scope: Any, current: int,
                      found: list[tuple[int, NodeNG, Any, list[Any]]], frame_locals: Any,
                      returned: dict[int, list[State]] | None = None) -> None:
        """`_record_read_values`' last step: each (line, statement, its bindings, the values of a recorded kind
        it bound that no state holds) of ``found``, last line first, gets its states there. ``returned``: by
        line, the nameless states the statements' calls returned into them (`_note_returned_into`)."""
        func_stack = self._create_func_stack(frame)
        results = self.scan_results
        is_data = self._is_data_value
        # In the order they ran: a value read out of one recorded just before finds its parent.
        recorded: set[int] = set()
        for line, node, bindings, fresh in reversed(found):
            # A value an earlier statement of the run bound or stored has its state there: a later one
            # binding it again (``box.item = parts[1]``, then ``first = box.item``) only took it out.
            fresh = [bound for bound in fresh if id(bound.value) not in recorded]
            if not fresh:
                continue
            # No event shows the values before the statement ran: a name it rebinds reads as unknown.
            origins = bound_origins(
                frame, bindings, fresh, None,
                lambda value: results.get_best_state_by_id_and_func_stack(id(value), func_stack), is_data,
                frame_locals)
            noted = [state for at, states in returned.items() if line <= at <= node.tolineno
                     for state in states] if returned else None
            source = node.value if isinstance(node, (astroid.nodes.Assign, astroid.nodes.AnnAssign,
                                                      astroid.nodes.AugAssign)) else node
            loop = isinstance(node, astroid.nodes.For)
            for (name, value), (parents, unread, viewed, kept) in zip(fresh, origins):
                if loop and results.statement_state(node, func_stack, name, AbstractDataState) is not None:
                    # A loop's own variable keeps its first run's state.
                    continue
                recorded.add(id(value))
                # A stored value's later writes are looked for through its holder's variable.
                stored = not name.isidentifier()
                writer = self._later_writer(frame, parser, scope, _holder_variable(name) if stored else name, value,
                                            line, current, holder=stored)
                earlier = None if writer is None else self._value_before_writes(frame, value)
                if earlier is not None and content_digest(earlier) == content_digest(value):
                    # Handed to a call that wrote nothing into it.
                    writer = earlier = None
                state = DataStateFactory.create_datastate(line_no=line, value=value if earlier is None else earlier,
                                                          func_stack=func_stack, node=node)
                if state is None:
                    continue
                state.state_name = name
                if noted:
                    # Made of what the statement's calls returned, by no call of its own (an operator, a
                    # function of numpy's): their states are its parents too.
                    parents = [*parents, *(each for each in returned_parents(
                        noted, node, bindings, frame_locals, results.refused, name) if each not in parents)]
                if parents:
                    mapping = FunctionMapping(function_name=node_text(source))
                    for parent in parents:
                        _link(state, parent)
                        mapping.function_arguments.add(parent.state_id)
                    state.parent_func_mapping = mapping
                    note_viewed_columns(state, viewed, kept)
                elif unread:
                    state.origin_unseen = ORIGIN_READ_UNRECORDED
                results.add_result(state)
                results.add_state_name(state, name)
                if parents:
                    self._bound_in_step.append(state)
                if loop:
                    results.note_statement_state(node, func_stack, name, state, AbstractDataState)
                if writer is not None:
                    self._place_late_write(frame, state, writer, name, value, earlier, func_stack)

    def _bound_after_writes(self) -> None:
        """At the scan's end, once every change in place is recorded: a value bound after a statement that
        wrote into what it read (``split.test[:6, 2] *= 1000``, then ``X_test = split.test``) was recorded
        before that change was (no event shows a statement end), so it took the state the change was
        taken from as its parent; the latest change's state between the two lines is the one it read."""
        bound, self._bound_in_step = self._bound_in_step, []
        for state in bound:
            for parent in list(state.parent):
                # The change is a child of the same state at a statement that writes in place, of the object
                # it wrote through: the one read, the view the binding took, or another view of its memory.
                changes = [other for other in parent.children
                           if other is not state and other.func_stack == parent.func_stack
                           and parent.line_no < other.line_no < state.line_no
                           and other.node is not None and changed_in_place(other.node)
                           and _same_memory(other.value, state.value)]
                if not changes:
                    continue
                latest = max(changes, key=lambda other: other.line_no)
                state.parent.discard(parent)
                parent.children.discard(state)
                _link(state, latest)
                mapping = state.parent_func_mapping
                if mapping is not None:
                    mapping.function_arguments.discard(parent.state_id)
                    mapping.function_arguments.add(latest.state_id)

    def _may_bind_data(self, frame: FrameType) -> bool:
        """Whether a statement of the frame's code may bind a value of a recorded kind (one of the lines
        `_read_chain_lines` gives lies in the code's lines); kept per code object."""
        code = frame.f_code
        kept = self._binding_codes.get(id(code))
        if kept is not None and kept[0] is code:
            return kept[1]
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is None:
            return False
        lines = self._read_chain_lines(parser)
        last = max((line for _start, _end, line in code.co_lines() if line is not None), default=code.co_firstlineno)
        place = bisect.bisect_left(lines, code.co_firstlineno)
        answer = place < len(lines) and lines[place] <= last
        self._binding_codes[id(code)] = (code, answer)
        return answer

    def _is_data_value(self, value: Any) -> bool:
        """Whether ``value`` is of a data kind the scan records (an array, a table, a series)."""
        return isinstance(value, self.data_types_to_capture)

    def _later_writer(self, frame: FrameType, parser: AstParser, scope: Any, name: str, value: Any, line: int,
                      current: int, holder: bool = False) -> NodeNG | None:
        """The last statement after ``line`` and before ``current`` (all run with no event between) that
        writes into ``value``, which ``name`` was given at ``line``: by that name, or through a name a
        statement between made to view or hold it (`aliased_roots`) and that holds it still (`may_hold`): a
        view read out of a recorded array and written through at once (``sub = view[:, :]``, then
        ``sub[:1, 0] *= 1000``), or a holder of it (``holder = {"p": part}``, then ``holder["p"][:4] *= 1000``).
        With ``holder``, ``name`` is the variable of the holder ``value`` was stored into at ``line``."""
        names = {name}
        holders: set[str] = {name} if holder else set()
        writer = None
        for later in range(line + 1, current):
            node = parser.line_mappings.get(later)
            if node is None or node.lineno != later or _frame_scope(parser, frame, later) is not scope:
                continue
            if any(may_write_into(frame, node, held, changed_in_place, self._is_user_function_code)
                   and not (held in holders and stores_into(node, held)) for held in names):
                writer = node
            alias = aliased_roots(node)
            if alias is not None:
                if not (names.isdisjoint(alias.roots) and names.isdisjoint(alias.handed)) and may_hold(
                        variable_value(frame, alias.name), value):
                    names.add(alias.name)
                    if alias.holder:
                        holders.add(alias.name)
                    elif alias.bound:
                        holders.discard(alias.name)
                elif alias.bound:
                    # A name bound anew holds what this statement gave it.
                    names.discard(alias.name)
        return writer

    def _value_before_writes(self, frame: FrameType, value: Any) -> Any:
        """What a view read out of a recorded array held before the statements after it wrote through it:
        read at the same place out of the copy a pending change of that array keeps (taken before them)."""
        kept = self._frame_changes.get(id(frame))
        if kept is None or kept.frame is not frame:
            return None
        for change in kept.pending.values():
            earlier = view_in_copy(value, change.value, change.snapshot)
            if earlier is not None:
                return earlier
        return None

    def _place_late_write(self, frame: FrameType, state: AbstractDataState, writer: NodeNG, name: str,
                          value: Any, earlier: Any, func_stack: FuncStack) -> None:
        """``state`` was recorded after ``writer`` wrote into its value: a state of ``name`` at the writer's line
        holds the value, a child of ``state``, which holds the value before (``earlier``) or, when no copy
        shows it, is marked as not kept rather than given the later values."""
        if earlier is None:
            self.scan_results.release_value(value, kept=False)
        placed = DataStateFactory.create_datastate(line_no=writer.lineno, value=value, func_stack=func_stack,
                                                   node=writer)
        if placed is None:
            return
        placed.state_name = name
        _link(placed, state)
        placed.parent_func_mapping = FunctionMapping(function_arguments={state.state_id},
                                                     function_name=node_text(writer))
        self.scan_results.add_result(placed)
        self.scan_results.add_state_name(placed, name)

    def _read_chain_lines(self, parser: AstParser) -> tuple[int, ...]:
        """The lines of the parser's file whose statement starts there and reads a value out of a variable
        (`statement_bindings`), in order: the lines `_record_read_values` can record at."""
        kept = self._chain_lines.get(id(parser))
        if kept is None or kept[0] is not parser:
            lines = tuple(sorted(line for line, node in parser.line_mappings.items()
                                 if node is not None and node.lineno == line and statement_bindings(node) is not None))
            kept = self._chain_lines[id(parser)] = (parser, lines)
        return kept[1]

    def profile_return(self, frame: FrameType, return_value: Any) -> None:
        """A function returns: name the locals of both frames, then capture what returns into user code.

        A function returning None counts as returning the captured object it worked on.
        Returned sequences and sets are walked last member first, each container once,
        and every value captured from one return shares one `FunctionMapping`.
        """
        caller_frame = frame.f_back
        if caller_frame is not None and id(frame) not in self._read_lines and self._known_library(frame) and (
                self._known_library(caller_frame)):
            # A library's return into its own code (dozens per call of a table method): every step below
            # would find no user frame.
            return
        self._record_read_values(caller_frame)
        self._reads_of_returning(frame)
        self._in_place_steps(frame, leaving=True)
        self._in_place_steps(caller_frame)
        if caller_frame is not None:
            self._capture_local_variable_names(caller_frame)
        self._capture_local_variable_names(frame)
        if frame.f_code.co_name == "<module>" and isinstance(frame.f_lineno, int) and self.is_user_code(frame):
            # A module's last statement has no later event: what it bound is taken as it ends.
            self._capture_plain_targets(frame, line=frame.f_lineno + 1)
        if caller_frame is None or not self.is_user_code(caller_frame):
            return
        if return_value is None:
            return_value = self._worked_on_object(frame)
        if id(caller_frame) in self._read_lines:
            self._note_read_through(caller_frame, return_value)
        return_stack = [return_value]
        # Made at the first capture: most returns into user code capture nothing (an indexer, a number).
        afunction_mapping: FunctionMapping | None = None
        # A container that holds itself (or is held twice) is expanded once.
        expanded: set[int] = set()
        while return_stack:
            areturn_val = return_stack.pop()
            if self._is_captured(areturn_val):
                if afunction_mapping is None:
                    afunction_mapping = FunctionMapping()
                self._capture_from_return(frame, areturn_val, afunction_mapping)
            elif isinstance(areturn_val, (map, str, Generator)):
                continue
            elif isinstance(areturn_val, (Sequence, set)):
                if id(areturn_val) in expanded:
                    continue
                expanded.add(id(areturn_val))
                try:
                    return_stack.extend(areturn_val)
                except Exception:  # a container that cannot be iterated is skipped
                    continue
        if return_value is None and frame.f_code.co_name == "__init__":
            # A class called: the statement binds what `__init__` made, not what it returned.
            return_value = frame.f_locals.get("self")
        if type(return_value) in _SCALARS and id(frame.f_code) in self._quiet_codes:
            # A quiet key's number or text: no array for the statement to bind, and the key changed nothing
            # that a statement ahead would need copied afresh.
            return
        self._copy_before_bound(caller_frame, return_value)

    def _copy_before_bound(self, frame: FrameType, value: Any) -> None:
        """Arrays the running statement is about to bind (``X_test`` of ``X_train, X_test = split(X)``) that
        a statement ahead changes in place are copied now: no event comes between the binding and the
        change."""
        kept = self._frame_changes.get(id(frame))
        # `binds` is the native steps' answer too: a statement binding no name returns here either way.
        if kept is None or kept.frame is not frame or not kept.binds:
            return
        bound = _bound_values(kept.statement, value)
        if not bound:
            return
        taken: set[str] = set()
        for node in statements_ahead(kept.statement):
            for name in changed_in_place(node):
                target = bound.get(name)
                if name in taken or not isinstance(target, np.ndarray):
                    continue
                # Only the first change ahead: a later one's copy would be of the value before both.
                taken.add(name)
                func_stack = self._create_func_stack(frame)
                before = changed_before(self.scan_results, target, func_stack, node)
                if before is not None:
                    kept.pending[(node, name)] = PendingChange(
                        name=name, value=target, snapshot=self.snapshots.take(target), line_no=node.lineno,
                        node=node, func_stack=func_stack, before=before)
        self._copy_reached(frame, kept.statement, statements_ahead(kept.statement), kept, bound=bound)

    def _is_captured(self, value: Any) -> bool:
        """Whether ``value`` is of a captured type; a type found not captured is remembered for the scan
        (see `is_captured_type`)."""
        return is_captured_type(value, self.types_to_capture, self._uncaptured_types, self._uncaptured_unless_own)

    def _worked_on_object(self, frame: FrameType) -> Any:
        """The "self" of the frame, else the "self" entry of its "kwargs", when of a captured type."""
        frame_locals = frame.f_locals
        own = frame_locals.get("self", None)
        if own is not None and self._is_captured(own):
            return own
        kwargs = frame_locals.get("kwargs", None)
        if kwargs and isinstance(kwargs, dict):
            own = kwargs.get("self", None)
            if own is not None and self._is_captured(own):
                return own
        return None

    def remove_nameless_states(self) -> None:
        """Link past the nameless parents of every data state, then drop the nameless data states."""
        self.scan_results.relink_earlier_runs()
        for state in self.scan_results.values:
            if isinstance(state, AbstractDataState):
                state.remove_nameless_parent_states()
        self.scan_results.remove_nameless_states()

    # ------------------------------------------------------------------
    # Frame identity and local naming

    def canonic(self, filename: str) -> str:
        """The canonical form of ``filename``: names in angle brackets as they are, others absolute."""
        if filename.startswith("<") and filename.endswith(">"):
            return filename
        canonical = self.fncache.get(filename)
        if not canonical:
            canonical = self.fncache[filename] = FrameUtils.canonic(filename)
        return canonical

    def _get_filename_from_frame(self, frame: FrameType) -> str:
        """The frame's canonical file name; code run from a string in a module's namespace is that module's file."""
        filename = frame.f_code.co_filename
        if filename == FrameConstants.STRING_MARKER:
            # The module spec's origin; with none, "<string>" itself for the script's code, else text a
            # library made and runs (`FrameConstants.FOREIGN_STRING`).
            return FrameUtils.get_filename_from_frame(frame)
        return self.canonic(filename)

    def _is_user_module(self, name: str, module: Any) -> bool:
        path = getattr(module, "__file__", None)
        return name != "__main__" and isinstance(path, str) and self.skip_module_paths is not None and \
            not is_library_file(FrameUtils.canonic(path), self.skip_module_paths)

    def _known_library(self, frame: FrameType) -> bool:
        """Whether the frame's code is already known not to be user code (`is_user_code` answered False)."""
        code = frame.f_code
        known = self._code_verdicts.get(id(code))
        return known is not None and known[0] is code and not known[1] and self.skip_module_paths is not None

    def is_user_code(self, frame: FrameType) -> bool:
        """Whether the frame's file is user code; every frame is when there are no skip paths."""
        if self.skip_module_paths is None:
            return True
        code = frame.f_code
        known = self._code_verdicts.get(id(code))
        if known is not None and known[0] is code:
            return known[1]
        filename = self._get_filename_from_frame(frame)
        verdict = self.user_code_cache.get(filename)
        if verdict is None:
            verdict = self.user_code_cache[filename] = not is_library_file(filename, self.skip_module_paths)
        if verdict and self.quiet_code_rule and code.co_name not in self._tracked_function_handlers and (
                is_quiet_key(code, getattr(self.parser_dict.get(filename), "source_text", None))):
            # A function of the script that can record nothing, used only as a builtin's key, is taken as
            # library code.
            verdict = False
            self._quiet_codes[id(code)] = code
        self._code_verdicts[id(code)] = (code, verdict)
        return verdict

    def _get_code_source(self, filepath: str) -> str:
        """The whole text of the file, read afresh; empty when it cannot be read."""
        return FrameUtils.get_code_source(filepath)

    def _create_hash_from_frame(self, frame: FrameType) -> str:
        """The call-site hash: XXH64 (seed 0) of the text of (file, line, code name, last instruction)."""
        frame_attributes: tuple[Any, ...] = (self._get_filename_from_frame(frame), frame.f_lineno, frame.f_code.co_name,
                                             frame.f_lasti)
        scanning = self._scanning_ident
        if scanning is not None and (ident := threading.get_ident()) != scanning:
            # Another thread's calls from the same place (a thread pool's workers) keep states of their own,
            # as on the monitoring scanner.
            frame_attributes += (ident,)
        # Kept by those attributes, all it depends on: a helper called per row starts a new frame at every
        # call, and each would hash its one call site again.
        digest = self._call_site_hashes.get(frame_attributes)
        if digest is None:
            hasher = xxhash.xxh64()
            hasher.update(str(frame_attributes).encode("utf-8"))
            digest = self._call_site_hashes[frame_attributes] = hasher.hexdigest()
        return digest

    def _create_func_stack(self, caller_frame: FrameType) -> FuncStack:
        """The function stack of the frame, outermost first: "main" entries and "name,call-site hash" entries.

        The walk ends at the bottom frame (not represented) or at a second "main" in a row.
        A frame's stack is its caller's stack (which cannot change while the frame runs)
        followed by its own entry, so each running frame keeps its stack by line: a call
        costs its own entry and one lookup of its caller, however deep the recursion.  Stacks
        are grown from the scan's root (`FuncStack.child`): equal stacks are one object whose
        hash is kept, so the lookups keyed by it cost the same at any depth.
        """
        pending: list[tuple[FrameType, str, bool]] = []
        current = caller_frame
        prefix: FuncStack = self._stack_root
        while True:
            if current.f_back is None:
                break
            kept = self._kept_stacks.get(id(current))
            if kept is not None and kept[0] is current:
                known = kept[1].get(current.f_lineno)
                if known is None and kept[1] and self.quick_stack_entries:
                    known = self._entry_of_same_function(current, kept[1])
                if known is not None:
                    # A "main" below a "main" ends the walk: the kept stack would start above it.
                    if not (pending and pending[-1][1] == FrameConstants.MAIN_FUNC and known[1] == FrameConstants.MAIN_FUNC):
                        prefix = known[0]
                    break
            entry, stable = self._stack_entry(current)
            if entry == FrameConstants.MAIN_FUNC and pending and pending[-1][1] == FrameConstants.MAIN_FUNC:
                break
            pending.append((current, entry, stable))
            current = current.f_back
        stable_prefix = True
        for frame, entry, stable in reversed(pending):
            prefix = prefix.child(entry)
            stable_prefix = stable_prefix and stable
            if stable_prefix:
                kept = self._kept_stacks.get(id(frame))
                if kept is None or kept[0] is not frame:
                    kept = self._kept_stacks[id(frame)] = (frame, {})
                kept[1][frame.f_lineno] = (prefix, entry)
        return prefix

    def _entry_of_same_function(self, frame: FrameType, lines: dict[int, tuple[FuncStack, str]]) -> Any:
        """The frame's stack kept for another of its lines when its current line is of the same function:
        kept (as the walk would keep it) and returned, else None.

        A frame's entry is its function's name at the line and its caller's call site, which stays put while
        the frame runs (its stacks go when it returns or yields), and the stack below was stable when the
        other line's was kept: the walk would give the same stack. A helper's frame, new at every call,
        then walks its callers once, not once per line."""
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is None:
            return None
        name = parser.get_func_name(frame.f_lineno)
        known = next(iter(lines.values()))
        entry = known[1]
        if name == FrameConstants.MAIN_FUNC:
            if entry != FrameConstants.MAIN_FUNC:
                return None
        elif entry.partition(",")[0] != name:
            return None
        lines[frame.f_lineno] = known
        return known

    def _stack_entry(self, frame: FrameType) -> tuple[str, bool]:
        """The frame's own entry, and whether it stays the same while the frame runs at this line.

        A user file analysed later in the scan would name the function the entry shows.
        """
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is None:
            entry = FrameConstants.MAIN_FUNC
            stable = not self.is_user_code(frame)
        else:
            entry = parser.get_func_name(frame.f_lineno)
            stable = True
        self.user_functions.add(entry)
        if entry != FrameConstants.MAIN_FUNC:
            entry = f"{entry},{self._create_hash_from_frame(frame.f_back)}"
        return entry, stable

    def _capture_plain_targets(self, frame: FrameType, line: int | None = None) -> None:
        """Values that hold no data (a generator, a count: ``rng = np.random.default_rng(0)``, ``n = 100``)
        bound by the frame's statements above ``line`` (its current one) that no capture recorded: states at
        their statements, linked as the monitoring scanner's line events make them, so that both scanners
        give a script the same states."""
        if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC:
            return
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        current = frame.f_lineno
        line = current if line is None else line
        if parser is None or not isinstance(line, int) or not isinstance(current, int):
            return
        scope = parser.scope_mappings.get(current)
        if scope is None:
            return
        scope_count = len(parser.locals_to_capture.get(scope, ()))
        if not scope_count:
            return
        # The line's targets, kept by parser, scope and line while the scope's count of targets is unchanged
        # (targets only ever grow): every call and return of a helper called per row asks them again.
        planned = self._line_target_plans.get((id(parser), id(scope), line))
        if planned is not None and planned[0] is parser and planned[1] is scope and planned[2] == scope_count:
            targets = planned[3]
        else:
            scope_targets = _sorted_scope_targets(parser, scope)
            kept = self._line_targets.get((id(scope_targets), line))
            if kept is None or kept[0] is not scope_targets:
                kept = self._line_targets[(id(scope_targets), line)] = (scope_targets,
                                                                         line_targets(scope_targets, line))
            targets = kept[1]
            self._line_target_plans[(id(parser), id(scope), line)] = (parser, scope, scope_count, targets)
        if not targets:
            return
        known = self.scan_results.known_object_ids()
        frame_locals = frame.f_locals
        listed = [(target, value) for target in targets
                  if (value := frame_locals.get(target[1], MISSING)) is not MISSING and id(value) not in known]
        if not listed:
            return
        func_stack = self._create_func_stack(frame)
        new = []
        for target, value in listed:
            earlier = self.scan_results.statement_state(target[0].node, func_stack, target[1], UnstructuredState)
            if earlier is None:
                new.append(target)
            else:
                # The statement ran again (a count in a loop): its one state takes the last value at the
                # scan's end, in its place, in one pass (whichever of the loop's events the native steps
                # answered, and at a cost that does not grow with the states stored).
                self._plain_last_values[id(earlier)] = (earlier, value)
        if new:
            capture_line_targets(tuple(new), frame_locals, func_stack, CaptureConfig(
                scan_results=self.scan_results, parser_registry=None, user_function_registry=self.user_functions,
                loop_var_registry=self._loop_vars, types_to_capture=self.types_to_capture))

    def _capture_local_variable_names(self, frame: FrameType) -> None:
        """Give the states recorded for the frame's function stack the names of the locals that hold them."""
        if not self.is_user_code(frame) or frame.f_code.co_name == _GENERATOR_EXPRESSION:
            # A generator expression's own variables name nothing: what it hands out is named by the
            # statement that takes it (``for part in (row for _at, row in frame.iterrows())``), as on the
            # monitoring scanner, never once per object it walks.
            return
        if self.scan_results is None:
            raise ValueError(NO_SCAN_RESULTS)
        self._capture_plain_targets(frame)
        steps = self._profile_steps
        if steps is not None and self.settled_naming_by_stack and self.quick_local_naming and (
                steps.names_settled(frame)):
            # Every local holding a recorded value already names its state (the caller of a helper called
            # per row, at each call and return): the native test of the returns it answers says so.
            return
        # Most locals hold values nothing recorded: one membership test each, before any analysis or stack.
        known = self.scan_results.known_object_ids()
        recorded = [
            (name, value)
            for name, value in list(frame.f_locals.items())
            if id(value) in known and not isinstance(value, type) and isinstance(value, self.types_to_capture)
        ]
        if not recorded:
            return
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        if parser is not None:
            statement = parser.line_mappings.get(frame.f_lineno)
            if is_list_comprehension(statement):
                # An inlined comprehension runs in its statement's frame: its own loop variables name
                # nothing, the frame's other variables (bound before it) are named as at any line.
                loop_names = {target.name for comprehension in statement.value.nodes_of_class(
                    astroid.nodes.Comprehension) for target in comprehension.target.nodes_of_class(
                    astroid.nodes.AssignName)}
                recorded = [(name, value) for name, value in recorded if name not in loop_names]
                if not recorded:
                    return
            if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC:
                return
        func_stack = self._create_func_stack(frame)
        if not func_stack:
            return
        for name, value in recorded:
            state = self.scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
            if state is None:
                # As the monitoring scanner names it: the object's state from a call below (a helper
                # that changed it in place) takes the name of the caller's variable.
                state = self.scan_results.get_best_state_by_id_and_func_stack(id(value), func_stack)
            if state is None:
                continue
            self.scan_results.add_state_name(state, name)
            if state.state_name is None:
                state.state_name = name

    # ------------------------------------------------------------------
    # Capture at calls and returns

    def _parser_for(self, frame: FrameType) -> AstParser:
        """The parser of the frame's file, built from its text on first use in the scan."""
        filename = self._get_filename_from_frame(frame)
        parser = self.parser_dict.get(filename)
        if parser is None:
            parser = self.parser_dict[filename] = AstParser(self._get_code_source(filename), path=script_path(filename))
        return parser

    def _capture_from_call(self, frame: FrameType) -> None:
        """A user function starts: every argument recorded in its stack, or in an enclosing one, is copied
        into its stack under the parameter's name, a child of the state it was copied from."""
        if self.scan_results is None:
            raise ValueError(NO_SCAN_RESULTS)
        filename = self._get_filename_from_frame(frame)
        parser = self.parser_dict.get(filename)
        if parser is not None:
            if is_list_comprehension(parser.line_mappings.get(frame.f_lineno)):
                return
        else:
            parser = self._parser_for(frame)
        # Only an argument whose value is recorded is copied in: no stack is needed otherwise, only the
        # function's name among the user functions, which building the stack would have noted.
        known = self.scan_results.known_object_ids()
        arguments = [
            (name, value)
            for name, value in list(frame.f_locals.items())
            if id(value) in known and name != "self" and not isinstance(value, type) and self._is_captured(value)
        ]
        if not arguments:
            self.user_functions.add(parser.get_func_name(frame.f_lineno))
            return
        func_stack = self._create_func_stack(frame)
        node = parser.line_mappings.get(frame.f_lineno)
        for name, value in arguments:
            found = self.scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
            if found is not None:
                # An earlier call from the same place made the copy (a helper called per row), or one object
                # came under two parameters: the copy only gains the name, never itself as a child.
                self.scan_results.add_state_name(found, name)
                if found.state_name is None:
                    found.state_name = name
                continue
            if handed_again(self.scan_results, node, func_stack, name, value) is not None:
                # An earlier call from the same place was handed this object (a generator resumed by a
                # context manager's exit at every run, the object changed by the caller in between).
                continue
            found = self.scan_results.get_enclosing_state(id(value), func_stack, AbstractDataState)
            if found is None:
                continue
            fields = {
                "names": {name},
                "state_name": name,
                "line_no": parameter_line(node, frame.f_lineno),
                "value": value,
                "parent": {found},
                "parent_func_mapping": FunctionMapping(
                    function_arguments={found.state_id}, function_name=ASSIGN_FUNCTION_NAME
                ),
                "func_stack": func_stack,
                "node": node,
            }
            if isinstance(found, AbstractDataState):
                # A copy of the found record, not a new one built and validated from the value
                # (whose cost grows with the stack): a copy is a leaf until something derives from it.
                copy = found.model_copy(update={**fields, "state_id": random_uuid(), "children": set()})
            elif isinstance(found, ModelState):
                copy = ModelState(**fields)
            else:
                continue
            found.children.add(copy)
            self.scan_results.add_result(copy)
            note_handed(self.scan_results, node, func_stack, name, value, copy)

    def _capture_from_return(self, frame: FrameType, return_value: Any, afunction_mapping: FunctionMapping) -> None:
        """A value of a captured type returns into user code: make its state from the receiving statement,
        link its parents and store it under the caller's stack."""
        caller_frame = frame.f_back
        if self.scan_results is None or caller_frame is None:
            return
        caller_stack = self._create_func_stack(caller_frame)
        existing = self.scan_results.get_state_by_id_and_func_stack(id(return_value), caller_stack)
        if existing is not None:
            if id(caller_frame) in self._read_lines and not self.scan_results.refused(existing):
                # A recorded value handed back (``f()[1:4]`` of a global array): what the statement makes of
                # it by no call of its own descends from it.
                self._note_returned_into(caller_frame, existing, handed=True)
            return
        if not self.is_user_code(frame) and handed_to_call(frame, return_value):
            # A library's call that hands back what it was handed (a named tuple's or a generated
            # ``__init__``'s fields) made none of it: the receiving statement's own reading decides.
            return
        parser = self._parser_for(caller_frame)
        # On a line of several statements, the one whose call returned.
        anode = statement_of_frame(parser, caller_frame)
        if anode is None or node_text(anode) is None:
            raise Exception(UNABLE_TO_GET_SOURCE, caller_frame)
        anode = self._next_statement(anode, caller_frame)
        unfiltered_parents, return_names = parse_node_info(anode)
        unfiltered_parents = received_reads(anode, unfiltered_parents, caller_frame.f_lineno)
        if not unfiltered_parents or not return_names:
            return
        if handed_again(self.scan_results, anode, caller_stack, RETURNED_INTO, return_value) is not None:
            # The statement received this object at an earlier run (a context manager's enter in a loop,
            # whose exit changed it meanwhile): its state takes the last run's value.
            return
        for operations in unfiltered_parents.values():
            if operations:
                # The smallest name: a set's own order would change from run to run.
                afunction_mapping.function_name = min(operations)
                break
        state: State | None = None
        if isinstance(return_value, self.data_types_to_capture):
            state = self._make_df_state_from_return(
                caller_frame, return_value, unfiltered_parents, afunction_mapping, anode
            )
        elif isinstance(return_value, ClassifierProtocol):
            state = self._make_model_state_from_return(caller_frame, return_value, unfiltered_parents, anode)
        if state is None:
            return
        bound = bound_object_state(state, frame, self.scan_results, AbstractDataState)
        if bound is not None:
            _link(state, bound)
            afunction_mapping.function_arguments.add(bound.state_id)
        kept_from = note_kept_columns(state, frame, self.scan_results)
        if kept_from is not None and kept_from not in state.parent:
            _link(state, kept_from)
            afunction_mapping.function_arguments.add(kept_from.state_id)
        picked_from = note_picked_from(state, frame, self.scan_results)
        if picked_from is not None and picked_from not in state.parent:
            _link(state, picked_from)
            afunction_mapping.function_arguments.add(picked_from.state_id)
        if isinstance(state, AbstractDataState) and not self.is_user_code(frame):
            # A library call handed a list of recorded tables (built inside the statement) made the value.
            for member in member_states(state, argument_containers(frame), self.scan_results):
                _link(state, member)
                afunction_mapping.function_arguments.add(member.state_id)
        noted = self._returned_into.get(id(caller_frame))
        if noted is not None and noted[0] is caller_frame and not self.is_user_code(frame):
            # A library's call made it of what the statement's other calls returned (``f(src) - g()``).
            run = noted[1].get(caller_frame.f_lineno)
            for handed in handed_states(run[1].values() if run is not None else (), frame):
                if handed is not state and handed not in state.parent:
                    _link(state, handed)
                    afunction_mapping.function_arguments.add(handed.state_id)
        if isinstance(state, AbstractDataState) and not state.parent and frame.f_code.co_flags & _RESUMABLE and (
                self.is_user_code(frame)):
            self._link_yielded(frame, state, return_value, afunction_mapping, caller_stack)
        if ANON_RETURN in return_names and isinstance(anode, astroid.nodes.Return) and anode.value is not None:
            self.scan_results.add_state_name(state, node_text(anode.value))
        state.parent_func_mapping = afunction_mapping
        code = caller_frame.f_code
        self.scan_results.add_result(state, received=(code.co_name, code.co_firstlineno, caller_frame.f_lasti))
        note_handed(self.scan_results, anode, caller_stack, RETURNED_INTO, return_value, state)
        if not state.names and not self.scan_results.refused(state):
            self._note_returned_into(caller_frame, state)

    def _note_read_through(self, frame: FrameType, value: Any) -> None:
        """A value no state holds returned into the frame's statement, which reads recorded values out of it by
        steps no event shows (``b = h().frame * 2``): their states are noted as handed back into the
        statement, so that what it makes of them descends from them."""
        if self.scan_results is None:
            return
        try:
            code = frame.f_code
            kept = self._steps_after.get((id(code), frame.f_lasti))
            if kept is None or kept[0] is not code:
                statement = statement_of_frame(self._parser_for(frame), frame)
                kept = self._steps_after[(id(code), frame.f_lasti)] = (
                    code, () if statement is None else steps_after_call_at(frame, statement))
            if not kept[1] or self._is_captured(value):
                return
            for state in states_read_through(self.scan_results, value, kept[1], lambda: self._create_func_stack(frame)):
                self._note_returned_into(frame, state, handed=True)
        except Exception as error:
            self.faults.absorb("the values read out of a call's result", error)

    def _note_returned_into(self, frame: FrameType, state: State, handed: bool = False) -> None:
        """A nameless state a call returned into the frame's statement (with ``handed``, the state of a recorded
        value it handed back), noted once: a value the statement made of it by no Python call
        (``b = f(src) * 2``) descends from it as from what it read (`_record_bound`). A return at or before
        the instruction of the last one noted for the line starts another run of the statement: the earlier
        run's go."""
        kept = self._returned_into.get(id(frame))
        if kept is None or kept[0] is not frame:
            kept = self._returned_into[id(frame)] = (frame, {})
        line, offset = frame.f_lineno, frame.f_lasti
        noted = kept[1].get(line)
        if noted is None or noted[0] >= offset:
            noted = kept[1][line] = (offset, {})
        else:
            noted = kept[1][line] = (offset, noted[1])
        if handed:
            statement = statement_of_frame(self._parser_for(frame), frame)
            piece = split_piece_at(frame, statement) if statement is not None and is_tuple_return(statement) else None
            node = piece if piece is not None else statement
        else:
            # The piece it went into now: a later call handing it back moves it to its own.
            node = getattr(state, "node", None)
        # Once for each piece it went into (two helpers may hand back one table).
        noted[1].setdefault((id(state), id(node)), ReturnedInto(state, node))

    def _link_yielded(self, frame: FrameType, state: AbstractDataState, value: Any, mapping: FunctionMapping,
                      caller_stack: Any) -> None:
        """A value a user generator yielded (``yield X[start:stop], y[start:stop]``) that no state held: it
        descends from what the yield's expression read, or says it was made of values no state holds."""
        parser = self.parser_dict.get(self._get_filename_from_frame(frame))
        node = parser.line_mappings.get(frame.f_lineno) if parser is not None else None
        if not isinstance(node, astroid.nodes.Expr) or not isinstance(node.value, astroid.nodes.Yield) or (
                node.value.value is None):
            return
        found = expression_parents(
            frame, node.value.value, value,
            lambda read: self.scan_results.get_best_state_by_id_and_func_stack(id(read), caller_stack),
            self._is_data_value)
        if found is None:
            return
        parents, unread = found
        for parent in parents:
            _link(state, parent)
            mapping.function_arguments.add(parent.state_id)
        if not parents and unread:
            state.origin_unseen = ORIGIN_READ_UNRECORDED

    def _next_statement(self, anode: NodeNG, caller_frame: FrameType) -> NodeNG:
        """Of a tuple assignment, the piece whose value holds the caller's instruction; where positions do not
        tell, its pieces one per captured return, left to right, the statement's own (a piece left over from
        another statement is never handed out). Any other statement drops the pieces left over."""
        if not is_tuple_return(anode):
            self.return_tuple = None
            return anode
        piece = split_piece_at(caller_frame, anode)
        if piece is not None:
            return piece
        if not self.return_tuple or self.return_tuple[0] is not anode or not self.return_tuple[1]:
            self.return_tuple = (anode, deque(tuple_pieces(anode)))
        if self.return_tuple[1]:
            return self.return_tuple[1].popleft()
        return anode

    # ------------------------------------------------------------------
    # States from returned values

    def _make_df_state_from_return(
        self,
        caller_frame: FrameType,
        value: Any,
        unfiltered_parents: dict[str, set[str]],
        afunction_mapping: FunctionMapping | None = None,
        anode: NodeNG | None = None,
    ) -> AbstractDataState | None:
        """The data state of a returned value, linked to its parents; not stored here.

        The object's own state one call level below (recorded inside the call that returned
        it) is the only parent when there is one; otherwise the recorded data states of the
        variables the statement reads are, or, for the result of a user function, that
        function's newest state.
        """
        func_stack = self._create_func_stack(caller_frame)
        to_add = DataStateFactory.create_datastate(
            line_no=caller_frame.f_lineno, value=value, func_stack=func_stack, node=anode
        )
        if to_add is None:
            return None
        for candidate_state in self.scan_results.get_states_one_level_below(id(value), func_stack):
            _link(to_add, candidate_state)
            if afunction_mapping is not None:
                afunction_mapping.function_name = ASSIGN_FUNCTION_NAME
                afunction_mapping.function_arguments.add(candidate_state.state_id)
            return to_add
        enclosing = self.scan_results.get_enclosing_state(id(value), func_stack, AbstractDataState)
        if enclosing is not None and enclosing.value is value:
            # A global's value handed back by a call (``return src``): the object's own state is its parent.
            _link(to_add, enclosing)
            if afunction_mapping is not None:
                afunction_mapping.function_name = ASSIGN_FUNCTION_NAME
                afunction_mapping.function_arguments.add(enclosing.state_id)
            return to_add
        frame_locals = reads_as_seen(caller_frame, unfiltered_parents)
        # The recorded tables a list, tuple or dict the statement reads holds, as the monitoring scanner links.
        read = (frame_locals.get(name) for name in unfiltered_parents if name in frame_locals)
        for member in member_states(to_add, read, self.scan_results):
            _link(to_add, member)
            if afunction_mapping is not None:
                afunction_mapping.function_arguments.add(member.state_id)
        parent_state_mapping: dict[State, set[str]] = {}
        for name, operations in unfiltered_parents.items():
            if not self.scan_results.has_state_name(name) or name not in frame_locals:
                continue
            # Any recorded state the statement reads, the model a prediction comes from included.
            parent = self.scan_results.get_best_state_by_id_and_func_stack(id(frame_locals[name]), func_stack)
            if parent is not None:
                parent_state_mapping[parent] = operations
        if afunction_mapping is None:
            return to_add
        for state in parent_state_mapping:
            if afunction_mapping.function_name in self.user_functions:
                parent_state = self.scan_results.get_last_state_from_func_name(afunction_mapping.function_name)
                if parent_state is not None:
                    _link(to_add, parent_state)
                    afunction_mapping.function_name = ASSIGN_FUNCTION_NAME
                    afunction_mapping.function_arguments.add(parent_state.state_id)
            else:
                _link(to_add, state)
                afunction_mapping.function_arguments.add(state.state_id)
        return to_add

    def _make_model_state_from_return(
        self,
        caller_frame: FrameType,
        value: Any,
        unfiltered_parents: dict[str, set[str]],
        anode: NodeNG | None = None,
    ) -> ModelState:
        """A model state of the returned classifier, without training data or lineage; not stored here."""
        line_no = caller_frame.f_lineno
        return ModelState(
            value=value,
            line_no=line_no,
            training_dataset=None,
            training_labels=None,
            func_stack=self._create_func_stack(caller_frame),
            node=anode,
        )

    # ------------------------------------------------------------------
    # Model calls

    def _handle_model_fit(self, frame: FrameType) -> None:
        """A recorded model's ``fit`` starts: its arguments become its training dataset and labels."""
        frame_locals = frame.f_locals
        model_state = self.scan_results.get_model_state_by_object_id(id(frame_locals["self"]))
        if not isinstance(model_state, ModelState):
            return
        line_no = self._user_line(frame)
        labels = frame_locals["y"]
        training_labels: AbstractDataState | None
        if labels is None:
            x_param = frame_locals["x"] if "x" in frame_locals else frame_locals.get("X", None)
            if (
                x_param is not None
                and len(x_param) == BINARY_PARAM_LENGTH
                and isinstance(x_param[0], Iterable)
                and isinstance(x_param[1], Iterable)
            ):
                dataset_state, training_labels = pair_states(x_param, self.scan_results, line_no)
            else:
                dataset_state = self.scan_results.get_or_add_state_from_dataframe(x_param, line_no)
                training_labels = None
        else:
            features = frame_locals["X"] if "X" in frame_locals else frame_locals.get("x", None)
            dataset_state = self.scan_results.get_or_add_state_from_dataframe(features, line_no)
            training_labels = self.scan_results.get_or_add_state_from_dataframe(labels, line_no)
        dataset_state.datastate_type = DataStateType.DATASET
        if present(training_labels):
            training_labels.datastate_type = DataStateType.LABELS
        model_state.training_dataset = dataset_state
        model_state.training_labels = training_labels
        self._link_read_off_labels(frame, training_labels)

    def _link_made_arguments(self, frame: FrameType) -> None:
        """The states a model's method just recorded for arguments the user's call made in its own expressions
        descend from what those expressions read (`link_made_arguments`)."""
        frame_locals = frame.f_locals
        model = self.scan_results.get_model_state_by_object_id(id(frame_locals.get("self")))
        caller = self._user_call_site(frame)
        if not isinstance(model, ModelState) or not isinstance(caller, FrameType) or not isinstance(
                caller.f_lineno, int):
            return
        parser = self.parser_dict.get(self._get_filename_from_frame(caller))
        if parser is None:
            return
        arguments = parser.call_arguments(caller.f_lineno, instruction_span(caller), frame.f_code)
        if not arguments:
            return
        func_stack = self._create_func_stack(caller)
        results = self.scan_results
        link_made_arguments(
            model, arguments, frame_locals, caller, parser,
            lambda value: results.get_best_state_by_id_and_func_stack(id(value), func_stack), self._is_data_value)

    def _link_read_off_labels(self, frame: FrameType, labels: AbstractDataState | None) -> None:
        """``fit(X, y.values.ravel())``: labels made for the call by reading a variable's values descend from
        that variable, on the user's line and statement (not on the library's line the call reached)."""
        if labels is None or labels.parent:
            return
        caller = self._user_call_site(frame)
        if not isinstance(caller, FrameType) or not isinstance(caller.f_lineno, int):
            return
        parser = self.parser_dict.get(self._get_filename_from_frame(caller))
        if parser is None:
            return
        texts = parser.call_argument_texts(caller.f_lineno, instruction_span(caller), frame.f_code)
        for name, text in texts.items():
            if frame.f_locals.get(name) is not labels.value:
                continue
            root = _read_off_variable(text)
            if root is None or root not in caller.f_locals:
                continue
            func_stack = self._create_func_stack(caller)
            source = self.scan_results.get_best_state_by_id_and_func_stack(id(caller.f_locals[root]), func_stack)
            if source is None or source is labels:
                continue
            _link(labels, source)
            labels.parent_func_mapping = FunctionMapping(function_arguments={source.state_id}, function_name=text)
            labels.line_no = caller.f_lineno
            labels.node = statement_of_frame(parser, caller)
            self.scan_results.note_argument_text(labels, text)
            return

    def _handle_model_predict(self, frame: FrameType) -> None:
        """``predict`` starts: its input is recorded as a dataset and attached to the model's validation data
        once; otherwise, in user code, a model state holding it is added."""
        frame_locals = frame.f_locals
        line_no = self._user_line(frame)
        features = frame_locals["X"] if "X" in frame_locals else frame_locals.get("x", None)
        dataset_state = self.scan_results.get_or_add_state_from_dataframe(features, line_no)
        model_state = self.scan_results.get_model_state_by_object_id(id(frame_locals.get("self", None)))
        dataset_state.datastate_type = DataStateType.DATASET
        if model_state is not None:
            add_predicted_features(self.scan_results, model_state, dataset_state)
        elif self.is_user_code(frame):
            self.scan_results.add_result(
                ModelState(
                    line_no=line_no,
                    value=frame_locals["self"],
                    validation_dataset=[dataset_state],
                    validation_labels=[None],
                    func_stack=self._create_func_stack(frame),
                )
            )

    def _user_line(self, frame: FrameType) -> int:
        """The line of the innermost user frame at or above a model method's ``frame``: states a library
        makes inside its own frames (a fold's labels handed to an inner model) belong to the user's line
        that led there, never to a line of the library's file."""
        current: FrameType | None = frame
        while current is not None and not self.is_user_code(current):
            current = current.f_back
        if current is None or not isinstance(current.f_lineno, int):
            return frame.f_lineno
        return current.f_lineno

    def _user_call_site(self, frame: FrameType) -> Any:
        """The user's frame that called this model method through library wrappers, `_MODEL_METHOD` when a
        library frame of another model method made the call, else None."""
        caller = frame.f_back
        for _hop in range(MODEL_CALL_WRAPPERS):
            if caller is None or self.is_user_code(caller):
                return caller
            if isinstance(caller.f_locals.get("self"), ClassifierProtocol):
                return _MODEL_METHOD
            caller = caller.f_back
        return None

    def _handle_model_score(self, frame: FrameType) -> None:
        """``score(X, y)`` starts: its features and labels join the model's validation data as a pair."""
        caller = self._user_call_site(frame)
        origin = CallOrigin(line_no=caller.f_lineno) if isinstance(caller, FrameType) else None
        handle_model_score(frame=frame, scan_results=self.scan_results, origin=origin)

    def _handle_model_evaluate(self, frame: FrameType) -> None:
        """``evaluate`` starts (a deep-learning model's): its data and labels are appended to the model's
        validation data on every call."""
        handle_model_evaluate(frame=frame, scan_results=self.scan_results)


# The key of a pending change a statement may make to a value it reaches (not a variable it names).
_REACHED = "reached "


class _FrameChanges:
    """A running frame's statement at its last event and its changes in place still to record, by statement."""

    __slots__ = ("binds", "frame", "line", "pending", "statement")

    def __init__(self, frame: FrameType) -> None:
        # Held, so that no other frame takes its identity while the entry lives.
        self.frame = frame
        self.statement: NodeNG | None = None
        # Whether `_copy_before_bound` may find the statement binds a returned value to a name.
        self.binds = False
        # The statement's line when no other statement shares it: an event on it is of the same statement.
        self.line: int | None = None
        self.pending: dict[tuple[NodeNG, str], PendingChange] = {}


# Statement -> (whether `_bound_values` may find names it binds, whether it is inert: see `_statement_facts`).
_facts: dict[NodeNG, tuple[bool, bool]] = tree_cache()


def _statement_facts(statement: NodeNG) -> tuple[bool, bool]:
    """(binds, inert) of a statement, worked out once: ``binds`` when it assigns to a name or to names
    unpacked (`_bound_values` may find some); ``inert`` when neither it nor the statements ahead of it
    change a variable in place, hand one to a call, write through an attribute chain or through a name
    read out of another (`changed_in_place`, `statement_reaches`, `written_through_aliases`), so that
    `_copy_changed` and `_copy_reached` find nothing at its events."""
    facts = _facts.get(statement)
    if facts is None:
        binds = isinstance(statement, astroid.nodes.Assign) and any(
            isinstance(target, (astroid.nodes.AssignName, astroid.nodes.Tuple, astroid.nodes.List))
            for target in statement.targets)
        run = (statement, *statements_ahead(statement))
        inert = not any(changed_in_place(node) or statement_reaches(node) for node in run) and not any(
            written_through_aliases(run, changed_in_place).values())
        facts = _facts[statement] = (binds, inert)
    return facts


# Scopes a line may hold inside a function's own statement: a frame at that line runs them only in frames of
# their own (of these names).
_INLINE_SCOPES = (astroid.nodes.Lambda, astroid.nodes.ListComp, astroid.nodes.SetComp, astroid.nodes.DictComp,
                  astroid.nodes.GeneratorExp)
_GENERATOR_EXPRESSION = "<genexpr>"
_INLINE_NAMES = frozenset({"<lambda>", "<listcomp>", "<setcomp>", "<dictcomp>", _GENERATOR_EXPRESSION})
_DEFINED_SCOPES = (astroid.nodes.ClassDef, astroid.nodes.FunctionDef, astroid.nodes.AsyncFunctionDef)


def _holder_variable(target: str) -> str:
    """The variable a store's target text starts from (``box`` of ``box.item``, ``results`` of
    ``results[key]``)."""
    end = 0
    while end < len(target) and (target[end].isalnum() or target[end] == "_"):
        end += 1
    return target[:end]


def _frame_scope(parser: AstParser, frame: FrameType, line: int) -> Any:
    """The scope of the frame's statements at ``line``: the line's innermost scope, past a lambda or a
    comprehension on it (``a += (lambda x: x)(v)``) unless the frame is that one's own, and past a class or
    function whose header is the line unless the frame runs its body (``class Box: pass`` runs in the
    frame around it, which goes on to its next statements)."""
    scope = parser.scope_mappings.get(line)
    name = frame.f_code.co_name
    if name in _INLINE_NAMES:
        return scope
    while scope is not None and scope.parent is not None and (
            isinstance(scope, _INLINE_SCOPES) or (isinstance(scope, _DEFINED_SCOPES) and scope.name != name
                                                  and _header_line(scope, line))):
        scope = scope.parent.scope()
    return scope


def _header_line(scope: Any, line: int) -> bool:
    """Whether ``line`` is one of the lines of a class's or function's header (its decorators, its
    signature), which the frame around it runs, rather than of its body."""
    body = scope.body
    first = body[0].fromlineno if body else scope.tolineno + 1
    return line < first or line == scope.lineno


def _bound_values(statement: astroid.nodes.Assign, value: Any) -> dict[str, Any]:
    """Name -> the value an assignment binds to it from ``value``: a plain name, or a tuple of names
    unpacked from a sequence of as many members."""
    bound: dict[str, Any] = {}
    for target in statement.targets:
        if isinstance(target, astroid.nodes.AssignName):
            bound[target.name] = value
        elif isinstance(target, (astroid.nodes.Tuple, astroid.nodes.List)) and isinstance(value, (list, tuple)) and (
                len(target.elts) == len(value)):
            for element, member in zip(target.elts, value):
                if isinstance(element, astroid.nodes.AssignName):
                    bound[element.name] = member
    return bound


# The work `np.shares_memory` may take to tell two views' overlap exactly.
_OVERLAP_WORK = 10_000


def _same_memory(first: Any, second: Any) -> bool:
    """Whether two values are one object, or arrays viewing the same memory."""
    if first is second:
        return True
    if not (isinstance(first, np.ndarray) and isinstance(second, np.ndarray)):
        return False
    try:
        return bool(np.shares_memory(first, second, max_work=_OVERLAP_WORK))
    except np.exceptions.TooHardError:
        # Strides too tangled to settle in bounded work: overlapping bounds answer.
        return bool(np.may_share_memory(first, second))


def _link(child: State, parent: State) -> None:
    """A lineage link, parent first into the child's set, then the child into the parent's."""
    child.parent.add(parent)
    parent.children.add(child)
