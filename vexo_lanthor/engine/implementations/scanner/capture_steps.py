"""The scan steps the monitoring tracer and the trace-hook tracer share: their registries, the per-event capture
steps once an event is known to concern user code, the end-of-scan clean-ups, and the absorption of scanner faults.

A fault of the scanner (a handler, a registry, the source analysis, a capture)
is the scanner's, not the user's: it is logged at a limited rate and the
user's script goes on, so it never becomes the script's error.
"""

from __future__ import annotations

import abc
import ast
import contextlib
import functools
import inspect
import importlib
import logging
import operator
import signal
import sys
import threading
from collections.abc import Callable, Generator, Iterator, Sequence
from contextvars import ContextVar
from types import CodeType, FrameType, ModuleType
from typing import Any, NamedTuple

from astroid import nodes as astroid_nodes

from vexo_lanthor.engine.entities.scanner.agentstate_factory import AgentStateFactory
from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    ORIGIN_READ_UNRECORDED,
    AbstractDataState,
    ClassifierProtocol,
    FunctionMapping,
    State,
    UnstructuredState,
    statement_file,
)
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory
from vexo_lanthor.engine.entities.scanner.state_factory import StateFactory
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser, forget_tree_caches
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import (
    find_enclosing_loop_astroid,
    is_list_comprehension,
    is_tuple_return,
    node_text,
    parse_node_info,
)
from vexo_lanthor.engine.implementations.scanner.helpers.module_bindings import let_go
from vexo_lanthor.engine.implementations.scanner.helpers.bindings import (
    BoundValue,
    ReturnedInto,
    bound_origins,
    fresh_bound_values,
    lambda_bindings,
    name_stored,
    note_viewed_columns,
    returned_parents,
    statement_bindings,
    subject_line,
)
from vexo_lanthor.engine.implementations.scanner.helpers.shared_atoms import is_shared_atom
from vexo_lanthor.engine.implementations.scanner.helpers.capture_utils import (
    CallerCalledFrameConfig,
    CaptureConfig,
    ReturnCaptureConfig,
    capture_from_call,
    _sorted_scope_targets,
    capture_from_return,
    MISSING,
    capture_line_targets,
    capture_local_variable_names,
    capture_unstructured_local_variables,
    handed_states,
    split_piece_at,
    instruction_span,
    line_targets,
    loop_variable_pairs,
    name_recorded_locals,
    statement_of_frame,
    states_read_through,
    steps_after_call_at,
)
from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vexo_lanthor.engine.implementations.scanner.helpers.in_place import (
    PendingChange,
    SnapshotBudget,
    changed_before,
    changed_in_place,
    reached_changes,
    record_if_changed,
    variable_value,
)
from vexo_lanthor.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry, script_path
from vexo_lanthor.engine.implementations.scanner.helpers.quiet_code import is_quiet_key
from vexo_lanthor.engine.implementations.scanner.helpers.reached_objects import (
    reaches_nothing,
    statement_reaches,
    storing_guard,
    target_writes_plan,
)
from vexo_lanthor.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vexo_lanthor.engine.implementations.scanner.model_handlers import (
    VALIDATION_METHODS,
    CallOrigin,
    arguments_are_held,
    handle_model_evaluate,
    handle_model_fit,
    handle_model_predict,
    handle_model_score,
    link_made_arguments,
)
from vexo_lanthor.engine.implementations.scanner.scan_results import (
    PLAIN_SCALARS,
    CodeScannerResult,
    UnsupportedDataTypeError,
)

logger = logging.getLogger(__name__)

ModelHandler = Callable[..., None]

# Scanner faults logged in full per scan; later ones are only counted and
# reported once at the end, so a fault at every event cannot flood the log.
FAULT_LOG_LIMIT = 5

# Never looked into: a map or generator would be consumed, a string is no container.
_OPAQUE = (map, str, Generator)
# Containers of plain numbers or bytes: no element can be of a captured type.
_PLAIN = (range, bytes, bytearray, memoryview)

_second = operator.itemgetter(1)

# The most library frames between a model method and the user's call of it.
_MODEL_CALL_WRAPPERS = 8

# How the return walk treats a value of a type, beyond capturing it.
_SKIP, _WALK, _WALK_IF_TARGET = 0, 1, 2
_NOT_WALKED_WITHOUT_TARGET = (_SKIP, _WALK_IF_TARGET)
# The end of a container's members in the walk of a returned value.
_WALKED = object()

# The user's own modules a scan imported, by name: the next scan, by whichever
# scanner, imports them afresh.  Kept for the process, as ``sys.modules`` is.
_SCANNED_USER_MODULES: dict[str, ModuleType] = {}
_SCANNED_USER_MODULES_LOCK = threading.Lock()

def remember_user_modules(names_before: set[str], is_user_module: Callable[[str, Any], bool]) -> None:
    """Note the modules imported since `names_before` that `is_user_module` calls the user's: the next
    scan, by whichever scanner, imports them afresh (`forget_user_modules`)."""
    # Most scans import nothing new: then no entry is read one by one.
    if names_before.issuperset(sys.modules):
        return
    imported = {
        name: module
        for name, module in list(sys.modules.items())
        if name not in names_before and is_user_module(name, module)
    }
    with _SCANNED_USER_MODULES_LOCK:
        _SCANNED_USER_MODULES.update(imported)


def forget_user_modules() -> None:
    """Remove the user's modules an earlier scan imported, so the next import reads their current text (and
    another project's module of the same name is that project's own)."""
    with _SCANNED_USER_MODULES_LOCK:
        scanned = list(_SCANNED_USER_MODULES.items())
        _SCANNED_USER_MODULES.clear()
    for name, module in scanned:
        # The sweep of the daemon's isolation around this scan must not bring it back.
        let_go(module)
        if sys.modules.get(name) is module:
            del sys.modules[name]
        package_name, _dot, attribute = name.rpartition(".")
        package = sys.modules.get(package_name) if package_name else None
        # "from package import module" takes the package's attribute when it has one.
        if package is not None and getattr(package, attribute, None) is module:
            with contextlib.suppress(AttributeError, TypeError):
                delattr(package, attribute)
    importlib.invalidate_caches()


def _walk_kind(value_type: type) -> int:
    if issubclass(value_type, _OPAQUE):
        return _SKIP
    if not (issubclass(value_type, Sequence) or issubclass(value_type, set)):
        return _SKIP
    return _WALK_IF_TARGET if issubclass(value_type, _PLAIN) else _WALK



# A type flag (``Py_TPFLAGS_IMMUTABLETYPE``): a type whose attributes and bases cannot be set, so an answer
# that depends on them alone never changes.
_IMMUTABLE_TYPE = 1 << 8
# Read off a class by the instance tests besides the protocols' members: whether an instance names
# its own class (``isinstance`` asks ``__class__`` when the type itself fails).
_CLASS_HOOKS = ("__class__", "__getattribute__")


class _NotCapturedType(NamedTuple):
    """A type found not captured, with what its answer depends on besides an instance's own attributes."""

    names: tuple[str, ...]  # the attributes the instance tests read off an instance
    mro: tuple[type, ...]  # the type's bases as found (a new tuple once they are set)
    watched: tuple[Any, ...]  # the namespaces of its classes that can gain attributes
    token: object  # the classes' registrations as found (`abc.get_cache_token`: a new one at each `register`)


def is_captured_type(value: Any, types_to_capture: tuple[type, ...], uncaptured_types: set[type],
                     uncaptured_unless: dict[type, _NotCapturedType] | None = None) -> bool:
    """Whether ``value`` is of one of ``types_to_capture``; a type found not captured is remembered.

    The classifier test reads attributes off the instance, its own first, then its classes'. So
    ``uncaptured_types`` holds only types whose instances carry no attributes of their own and
    whose attributes cannot be set (built-in and extension types). Any other type found not
    captured joins ``uncaptured_unless`` when none of the attributes the test reads is found on
    the instance or on a class that can change: a later instance holding none of them itself is
    answered without the test (a library's helper object handed to user code at every line, an
    indexer such as ``frame.at``) while its classes still lack them, its bases are the same and no
    class has been registered with an abstract class since (``register`` makes a class an instance's
    kind without touching it).
    """
    value_type = type(value)
    if value_type in uncaptured_types:
        return False
    kept = None
    if uncaptured_unless is not None:
        kept = uncaptured_unless.get(value_type)
        if kept is not None and _still_not_captured(value, value_type, kept):
            return False
    if isinstance(value, types_to_capture):
        return True
    if value_type.__flags__ & _IMMUTABLE_TYPE and not hasattr(value, "__dict__"):
        uncaptured_types.add(value_type)
    elif uncaptured_unless is not None:
        # A record that no longer holds (a class changed, or this instance has attributes of its own)
        # makes way for the one this instance gives, if any.
        fresh = _not_captured_type(value, value_type, types_to_capture)
        if fresh is not None:
            uncaptured_unless[value_type] = fresh
        elif kept is not None:
            del uncaptured_unless[value_type]
    return False


def _still_not_captured(value: Any, value_type: type, kept: _NotCapturedType) -> bool:
    if value_type.__mro__ is not kept.mro or abc.get_cache_token() != kept.token:
        return False
    own = _own_attributes(value)
    if own is None:
        return False
    for name in kept.names:
        if name in own:
            return False
    for namespace in kept.watched:
        for name in kept.names:
            if name in namespace:
                return False
        for name in _CLASS_HOOKS:
            if name in namespace:
                return False
    return True


def _not_captured_type(value: Any, value_type: type, types_to_capture: tuple[type, ...]) -> _NotCapturedType | None:
    """The record of ``value``'s type found not captured, when its answer is its classes' alone."""
    names = _attributes_read(types_to_capture)
    own = _own_attributes(value)
    if names is None or own is None or any(name in own for name in names):
        return None
    if value_type.__getattribute__ not in _GENERIC_ATTRIBUTE_READS:
        return None
    mro = value_type.__mro__
    if any("__class__" in vars(kind) for kind in mro if kind is not object):
        return None
    watched = tuple(vars(kind) for kind in mro if not kind.__flags__ & _IMMUTABLE_TYPE)
    if any(name in namespace for namespace in watched for name in (*names, *_CLASS_HOOKS)):
        return None
    return _NotCapturedType(names, mro, watched, abc.get_cache_token())


# The attribute reads that are the interpreter's generic one: object's, and tuple's (a named tuple's).
_GENERIC_ATTRIBUTE_READS = (object.__getattribute__, tuple.__getattribute__)


def _own_attributes(value: Any) -> dict[str, Any] | None:
    # Where a protocol test looks first (`inspect.getattr_static`): none for an instance without a
    # `__dict__`; None when that is no plain mapping.
    try:
        own = object.__getattribute__(value, "__dict__")
    except AttributeError:
        return _NO_ATTRIBUTES
    return own if type(own) is dict else None


_NO_ATTRIBUTES: dict[str, Any] = {}


@functools.lru_cache(maxsize=32)
def _attributes_read(types_to_capture: tuple[type, ...]) -> tuple[str, ...] | None:
    """The attributes the instance tests of ``types_to_capture`` read off an instance: the members of
    their runtime protocols. None when some test may read others (a metaclass with a test of its own)."""
    plain_tests = (type.__instancecheck__, abc.ABCMeta.__instancecheck__)
    names: dict[str, None] = {}
    for kind in types_to_capture:
        test = type(kind).__instancecheck__
        if getattr(kind, "_is_protocol", False) and getattr(kind, "_is_runtime_protocol", False):
            if test is not type(ClassifierProtocol).__instancecheck__:
                return None
            names.update(dict.fromkeys(sorted(kind.__protocol_attrs__)))
        elif test not in plain_tests:
            return None
    return tuple(names)


# What an armed line event found of a capture target, as the native line steps number it.
_TARGET_UNKNOWN, _TARGET_LOOP_VARIABLE, _TARGET_PLAIN = 0, 1, 2
# A function's frame (its locals are fast locals): it ends with a line or return event of its own.
_OPTIMIZED = inspect.CO_OPTIMIZED
# The names of the code objects of a scope of their own inside a statement: they bind nothing of the statement's.
_OWN_SCOPE_CODE_NAMES = frozenset({"<lambda>", "<genexpr>", "<listcomp>", "<setcomp>", "<dictcomp>"})
# Types no value of a recorded kind is of: a look at a statement's bindings passes them at once.
_NEVER_DATA = frozenset({*PLAIN_SCALARS, tuple, list, dict, set, frozenset, range})
# The times a line may arm the native line steps for nothing before it no longer does.
_NATIVE_MISSES = 4


class _LinePlan:
    """What the captures at one line of user code need of the line's static analysis.

    Worked out once per code object and line in a scan: the parser, the
    mapped statement, whether locals are named there (never in a lambda or a
    comprehension statement), the variables of the loop around it, its scope.
    """

    __slots__ = (
        "assigns_target",
        "binds_data",
        "bindings",
        "changed_names",
        "code",
        "globals",
        "held_name",
        "hits_listed",
        "kept_targets",
        "lineno",
        "loop_pairs",
        "line_naming",
        "loops_recorded",
        "names_locals",
        "naming_loops",
        "native_misses",
        "node",
        "optimized",
        "own",
        "own_ids",
        "own_names",
        "parser",
        "quiet",
        "quiet_but_bindings",
        "quiet_when_plain",
        "reaches",
        "rebinds",
        "scope",
        "self_reads",
        "steps_after",
        "targets",
        "targets_after_line",
        "writes_plan",
    )

    def __init__(
        self, code: CodeType, frame_globals: dict[str, Any], parser: AstParser, lineno: int | None,
        node: Any = None,
    ) -> None:
        # Held, so that the identity the plan is filed under is not reused in the scan.
        self.code = code
        # A function's code: its frame ends with a line or return event of its own (`_note_plain_run`).
        self.optimized = bool(code.co_flags & _OPTIMIZED)
        # A file name of "<string>" code depends on the globals it runs in.
        self.globals = frame_globals
        self.parser = parser
        self.lineno = lineno
        self.node = node
        self.names_locals = code.co_name != FrameConstants.LAMBDA_FUNC and not is_list_comprehension(self.node)
        loop_node = find_enclosing_loop_astroid(self.node) if self.names_locals and self.node is not None else None
        self.loop_pairs = loop_variable_pairs(loop_node) if loop_node is not None else frozenset()
        self.loops_recorded = False
        self.scope = parser.scope_mappings.get(lineno) if lineno is not None else None
        # (the scope's target count, the answer) of the receiving-statement test.
        self.assigns_target: tuple[int, bool] | None = None
        # The steps by which the statement reads values out of the result of the call at this instruction,
        # which no event shows (``h().frame * 2``, `steps_after_call_at`): where there are some, a return here
        # is never answered as plain. None until a return here asks.
        self.steps_after: tuple[tuple[str, Any], ...] | None = None
        # The names the statement binds and what it reads (`statement_bindings`): after it ran, a value of a
        # recorded kind bound to one of the names that no state holds gets its state at the statement.
        # A statement whose value is a list comprehension runs it inlined in its own code, and a ``:=`` inside
        # binds there (``flags = [(a := X[i]) is None for i in idx]``): that code reads its bindings too, the
        # code of a comprehension's or lambda's own scope never does.
        self.bindings = statement_bindings(self.node) if self.names_locals or (
            code.co_name not in _OWN_SCOPE_CODE_NAMES and is_list_comprehension(self.node)) else None
        if code.co_name == FrameConstants.LAMBDA_FUNC:
            # A lambda's own line: what its body binds in its scope (``lambda: (a := src[1:4]) is None``).
            self.bindings = lambda_bindings(code, self.node)
        # The variables whose object the statement changes in place (``frame["a"] *= 1000``).
        self.changed_names = changed_in_place(self.node) if self.names_locals else ()
        # Whether the statement hands objects to calls or writes through holders (`statement_reaches`).
        self.reaches = bool(statement_reaches(self.node)) if self.names_locals else False
        # Worked out at the line's first capture (`plan_naming`, `line_targets`, `own_targets`,
        # `targets_after`).
        self.line_naming: bool | None = None
        self.naming_loops: frozenset[tuple[str, int]] | None = None
        self.targets: tuple[int, tuple[Any, ...]] | None = None
        self.own: tuple[int, tuple[Any, ...]] | None = None
        self.self_reads: tuple[str, ...] = ()
        self.own_ids: frozenset[int] = frozenset()
        self.own_names: dict[str, tuple[Any, ...]] = {}
        # Whether a name of the line's scope is a target of more than one statement: only then may the
        # statement that last bound it be other than the one `line_targets` finds.
        self.rebinds = False
        self.targets_after_line: tuple[Any, ...] | None = None
        # Whether the line leaves nothing for its next line or its return to finish (no binding to look at,
        # no change in place to look for): its events may take `_quiet_line_steps`.
        self.quiet = self.bindings is None and not self.changed_names and not self.reaches
        # (`quiet`, `quiet_when_plain`) as they would be but for its bindings: once a run of it bound no value
        # of a recorded kind (``s = s + i``, ``s += i``, ``for i in range(n)``), its later runs take them.
        self.quiet_but_bindings = (not self.changed_names and not self.reaches,
                                   not self.reaches and bool(self.changed_names))
        # Whether the statement's runs bound a value of a recorded kind (None: not run yet). A statement whose
        # runs bound none so far (``s = s + i``, ``key, value = parse(line)``) is quiet: the event after each
        # run only reads the names it binds (`_plain_binding_ran`, natively where the line steps answer it),
        # and a run that bound one makes it a binding statement again.
        self.binds_data: bool | None = None
        # A line whose only changes in place are of its targets (``s += i``) is quiet while each of them
        # holds a plain scalar: there is then nothing to copy before it, nor to compare after.
        self.quiet_when_plain = self.bindings is None and not self.reaches and bool(self.changed_names)
        # (the targets, the stack, per target its statement-state count, earlier state, and True for a
        # loop's variable or the registry's update count it was not one at) for the quiet line steps.
        self.kept_targets: tuple[tuple[Any, ...], Any, list[list[Any]]] | None = None
        # The local that held the held-back value at the line's last event: most often the only one.
        self.held_name: str | None = None
        # Whether the line's last event found values of the store's own among the locals: its next event
        # then lists them at once, without a first pass of their identities.
        self.hits_listed = False
        # How often in a row the native line steps were armed at this line and let go before they answered an
        # event (a loop whose other lines change the store at every turn): past a few, the line no longer arms
        # them.
        self.native_misses = 0
        # (the changed-names rule, what `reaches_nothing` looks at for the statement under it), once asked for.
        self.writes_plan: tuple[Any, Any] | None = None

    def reaches_nothing(self, frame: FrameType, is_user_code: Callable[[CodeType], bool]) -> bool:
        """`reaches_nothing` of the line's statement in ``frame`` (without aliases), its plan kept."""
        kept = self.writes_plan
        if kept is None or kept[0] is not changed_in_place:
            kept = self.writes_plan = (changed_in_place, target_writes_plan(self.node, changed_in_place))
        return reaches_nothing(frame, self.node, changed_in_place, is_user_code, aliases=False, plan=kept[1])

    def plan_naming(self) -> None:
        """Whether the line names the locals' states, and the loop variables it records first: as
        `capture_local_variable_names` finds them, by the statement mapped to the whole line."""
        self.line_naming = False
        if self.code.co_name == FrameConstants.LAMBDA_FUNC:
            return
        node = self.parser.line_mappings.get(self.lineno)
        if node is not None:
            if is_list_comprehension(node):
                return
            loop_node = find_enclosing_loop_astroid(node)
            if loop_node is not None:
                self.naming_loops = loop_variable_pairs(loop_node)
        self.line_naming = True

    def names_states(self, loop_registry: LoopVarRegistry) -> bool:
        """Whether the line names the locals' states (`plan_naming`), its loop variables recorded in
        ``loop_registry`` first. The registry only grows within a scan, and a plan lives no longer than one."""
        if self.line_naming is None:
            self.plan_naming()
        if self.line_naming and self.naming_loops is not None:
            loop_registry.update(self.naming_loops)
            self.naming_loops = None
        return self.line_naming

    def line_targets(self) -> tuple[Any, ...]:
        """The capture targets the line looks at (`line_targets`), kept while the scope's count of
        targets is unchanged (targets only ever grow)."""
        scope = self.scope
        if scope is None:
            return ()
        count = len(self.parser.locals_to_capture.get(scope, ()))
        kept = self.targets
        if kept is not None and kept[0] == count:
            return kept[1]
        targets = line_targets(_sorted_scope_targets(self.parser, scope), self.lineno)
        self.targets = (count, targets)
        return targets

    def own_targets(self) -> tuple[Any, ...]:
        """The capture targets the line's own statement binds, listed as `line_targets` lists them (one per
        name: targets of one statement and name share its state); kept with them, by name
        (``own_names``), their identities (``own_ids``) and the names the statement also reads
        (``self_reads``: ``s = s + i``)."""
        scope, node = self.scope, self.node
        if scope is None or node is None or not self.names_locals or not isinstance(node.lineno, int):
            return ()
        count = len(self.parser.locals_to_capture.get(scope, ()))
        kept = self.own
        if kept is not None and kept[0] == count:
            return kept[1]
        line = node.lineno
        by_name: dict[str, tuple[Any, ...]] = {}
        statements: dict[str, set[int]] = {}
        for target in _sorted_scope_targets(self.parser, scope):
            if target.node is None:
                continue
            statements.setdefault(target.local_name, set()).add(id(target.node))
            if target.node.lineno == line and target.local_name not in by_name:
                by_name[target.local_name] = ((target, target.local_name, line),)
        self.rebinds = any(len(nodes_of) > 1 for nodes_of in statements.values())
        own = tuple(entries[0] for entries in by_name.values())
        reads = parse_node_info(node)[0] if own else {}
        self.self_reads = tuple(sorted(name for name in by_name if name in reads))
        self.own_ids = frozenset(id(target) for target, _name, _line in own)
        self.own_names = by_name
        self.own = (count, own)
        return own

    def targets_after(self, previous: _LinePlan | None, binders: _LastBinders | None) -> tuple[Any, ...]:
        """The targets the line's event looks at, given the frame's statements that last bound each name
        (``binders``, ``previous`` the one that has just run).

        A value a name holds now is the statement's that last bound it: the targets of the statement
        just run come first, and each of the line's own `line_targets` whose name a statement of the
        frame was seen binding gives way to that statement's. A variable a loop's statement binds again
        is that statement's, not the first one above it that binds the same name; a name no statement
        of the frame was seen binding (a global another frame set) keeps its target."""
        targets = self.line_targets()
        if binders is None or not binders.by_name:
            return targets
        kept = self.targets_after_line
        if (kept is not None and kept[0] is binders and kept[1] == binders.version and kept[2] is previous
                and kept[3] is targets):
            return kept[4]
        by_name = binders.by_name
        listed: list[Any] = []
        seen: set[str] = set()
        if previous is not None:
            # `_previous_line` brought its targets up to date.
            for name, entries in previous.own_names.items():
                if by_name.get(name) is entries:
                    listed.extend(entries)
                    seen.add(name)
        for entry in targets:
            name = entry[1]
            if name in seen:
                continue
            entries = by_name.get(name)
            if entries is None:
                listed.append(entry)
            else:
                listed.extend(entries)
                seen.add(name)
        combined = tuple(listed)
        self.targets_after_line = (binders, binders.version, previous, targets, combined)
        return combined


class _LastBinders:
    """Per frame: the targets of the statement that last bound each name, as its next line event saw it
    run; ``version`` counts the changes."""

    __slots__ = ("by_name", "version")

    def __init__(self) -> None:
        self.by_name: dict[str, tuple[Any, ...]] = {}
        self.version = 0


def raised_by_signal_handler(error: BaseException) -> bool:
    """Whether a signal handler installed now (the script's, or a wrapper of it) raised ``error``."""
    codes = set()
    for number in signal.valid_signals():
        try:
            handler = signal.getsignal(number)
        except (OSError, ValueError):
            continue
        code = getattr(getattr(handler, "__func__", handler), "__code__", None)
        if code is not None:
            codes.add(code)
    trace = error.__traceback__
    while trace is not None:
        if trace.tb_frame.f_code in codes:
            return True
        trace = trace.tb_next
    return False


class ScannerFaults:
    """Counts the faults absorbed during one scan; logs the first few with their traceback."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.count = 0
        # Whether an exception a signal handler raised while a step ran is the script's again: a scanner
        # whose callbacks may raise into the script without losing its hooks sets it.
        self.hand_back_signals = False

    def reset(self) -> None:
        with self._lock:
            self.count = 0

    def absorb(self, where: str, error: Exception) -> None:
        if self.hand_back_signals and raised_by_signal_handler(error):
            # The script's alarm went off while a step ran: it raises where the script is, as it would have.
            raise error
        with self._lock:
            self.count += 1
            count = self.count
        if count > FAULT_LOG_LIMIT:
            return
        if isinstance(error, UnsupportedDataTypeError):
            # Expected of ordinary scripts (a sparse matrix handed to an estimator): one line, no traceback.
            logger.warning("Scanner fault in %s, the script goes on: %s", where, error)
        else:
            logger.warning("Scanner fault in %s, the script goes on: %r", where, error, exc_info=error)

    def report(self) -> None:
        if self.count > FAULT_LOG_LIMIT:
            logger.warning("%d further scanner faults in this scan were not logged", self.count - FAULT_LOG_LIMIT)


class CaptureSteps:
    """Registries, captured types and capture steps of one tracer; its scans run one at a time."""

    scan_results: CodeScannerResult

    def _init_capture_steps(self, skip_module_paths: set[str] | None, user_code_cache: dict[str, bool] | None) -> None:
        self.parser_registry = ParserRegistry()
        self.user_code_registry = UserCodeRegistry(
            initial_user_code_cache=user_code_cache, skip_module_paths=skip_module_paths
        )
        # Snapshots: types registered after construction do not reach this tracer.
        self.data_types_to_capture: tuple[type, ...] = tuple(DataStateFactory.registered_types())
        self.agent_types_to_capture: tuple[type, ...] = tuple(AgentStateFactory.registered_types())
        self.types_to_capture: tuple[type, ...] = (
            *self.data_types_to_capture,
            *self.agent_types_to_capture,
            ClassifierProtocol,
        )
        self.scan_results = CodeScannerResult()
        self.user_functions = UserFunctionRegistry()
        self.frame_use_registry = FrameRegistry()
        self.frame_stack_builder = FrameStackBuilder(
            parsers=self.parser_registry, user_functions=self.user_functions, frame_registry=self.frame_use_registry
        )
        self.loop_registry = LoopVarRegistry()
        self.return_tuple_var: ContextVar[Any] = ContextVar("return_tuple_var", default=None)
        self._tracked_function_handlers: dict[str, ModelHandler] = {
            "fit": handle_model_fit,
            "predict": handle_model_predict,
            "score": handle_model_score,
            "evaluate": handle_model_evaluate,
        }
        self.state_factory = StateFactory(data_types=self.data_types_to_capture, agent_types=self.agent_types_to_capture)
        self._default_base_frame: FrameType | None = None
        # User-code verdict per code object, held by reference so that an
        # identity is never reused while its verdict is cached; cleared per scan.
        self._code_verdicts: dict[int, tuple[CodeType, bool]] = {}
        self.cache_code_verdicts = True
        # A function of the script that can record nothing, used only as a builtin's key (`is_quiet_key`), is
        # taken as library code; False takes it as the script's, its reference. The run's such code: code id
        # -> code, held; cleared with the verdicts.
        self.quiet_code_rule = True
        self._quiet_codes: dict[int, CodeType] = {}
        # A named tuple (a subclass of tuple that iterates as one) of plain values, its type found not
        # captured, is a plain value as a tuple of them is: the return walk would capture none of it unless
        # the receiving line assigns a target. False walks it, the reference.
        self.plain_named_tuples = True
        # So is a list or tuple holding such lists and tuples (`_is_plain`); False looks at one level only.
        self.plain_nested_containers = True
        # Per-type answers of the return walk (see `is_captured_type`).
        self._uncaptured_types: set[type] = set()
        self._uncaptured_unless_own: dict[type, _NotCapturedType] = {}
        self._walk_kinds: dict[type, int] = {}
        # Per (code identity, instruction): the plan of its line; cleared per scan with the parsers.
        self._line_plans: dict[tuple[int, int], _LinePlan] = {}
        self._line_capture_config: CaptureConfig | None = None
        # The line captures work with what the line's plan keeps of its static analysis; False has them
        # work it out at every event, as the capture functions do on their own.
        self.plan_line_captures = True
        # Frame id -> (frame, plan, values before it ran of the names it binds and reads) of a statement that
        # binds names, until the frame's next line shows what it bound.
        self._read_statements: dict[int, tuple[FrameType, _LinePlan, dict[str, Any]]] = {}
        # Frame id -> (a binding statement, the nameless states its calls returned into it in its run and the
        # recorded values they handed back, `ReturnedInto`, each once), until the frame goes on to another
        # statement or leaves: a value the statement made of them by no Python call (``b = f(src) * 2``)
        # descends from them as from what it read.
        self._returned_into: dict[int, tuple[Any, dict[Any, Any]]] = {}
        # Frame id -> (code, plan, the frame where it is a module's, else None) of a statement whose runs bound
        # no value of a recorded kind so far, until the frame's next event shows what this run bound
        # (`_plain_binding_ran`). A function's frame is not held: its next line or its return comes first.
        self._plain_ran: dict[int, tuple[CodeType, _LinePlan, FrameType | None]] = {}
        # Frame id -> (frame, changes) of a statement that may change recorded values in place, with
        # their copies from before it ran, until the frame's next line or its return shows it ran.
        self._changes_in_place: dict[int, tuple[FrameType, list[PendingChange]]] = {}
        # Frame id -> (frame, plan, values, binders) of the frame's last line event: the statement that runs
        # until the frame's next line event, with the values it reads of the names it binds as they were, and
        # the statements that last bound each name.
        self._previous_lines: dict[int, tuple[FrameType, _LinePlan, list[tuple[str, Any]], _LastBinders]] = {}
        # Line events of quiet lines (`_LinePlan.quiet`) take `_quiet_line_steps`; False sends every line
        # event through `_line_steps`.
        self.quiet_line_steps = True
        # A statement whose form shows it reaches nothing beyond its own targets skips the copy steps that
        # would find nothing (`reaches_nothing`); False takes them all, its reference.
        self.quick_statement_steps = True
        # A line that only hands values to calls of the user's own functions takes `_quiet_line_steps` when
        # `reaches_nothing` says so at its event; False sends it through `_line_steps`, its reference.
        self.quiet_handing_lines = True
        # (the store, a state, the identity of the value it holds there, its new value): the value a
        # repeated plain assignment gave its state, which takes it when anything else reads the store
        # (`_hold_now`). Each quiet line event reads the store as if it had.
        self._held_later: tuple[CodeScannerResult, State, int, Any] | None = None
        # A scanner whose line events a native `LineSteps` may answer sets it here for the run: events of a
        # loop whose quiet steps changed nothing but the frame's last line and the held value are answered
        # there, without a Python call. The cell holds [whether it answered events the scanner has not taken
        # back yet, the frame it is armed for or None].
        self._native_lines: Any = None
        self._native_cell: list[Any] = [False, None]
        # Whether the line event being taken armed them, and the line that armed them last.
        self._native_armed = False
        self._native_plan: _LinePlan | None = None
        # False leaves the native line steps out: every line event is the Python steps'.
        self.native_line_steps = True
        # False leaves the native line steps no event whose locals hold a store value.
        self.native_hits = True
        # False leaves them no line that stores into plain containers (``keep.append(row)``).
        self.native_storing = True
        # Whether the scanning thread is the only one whose events belong to the scan: another thread's
        # events could read the store between a deferred value and its hold.
        self._one_thread = True
        self.snapshots = SnapshotBudget()
        self.faults = ScannerFaults()
        # Which scan each thread's events belong to: a thread an earlier scan
        # started may still run, and its captures must not reach this one.
        self._scan_id = 0
        self._thread_scans = threading.local()
        self._threads_before_scan: dict[int | None, threading.Thread] = {}

    # ------------------------------------------------------------------
    # Scan preparation and end

    def _prepare_scan(self, cmd: str, path: str | None = None) -> None:
        """Reset the registries, parse the text (which may raise) and start a new result holding its imports.

        `path` is the file the text was read from (the script's ``__file__``), which its statements name.
        """
        self._forget_user_modules()
        self._let_go_of_last_scan()
        parser = AstParser(cmd, path=script_path(path))
        self.parser_registry[FrameConstants.STRING_MARKER] = parser
        self.scan_results.imports = parser.get_imports()
        self.scan_results.script_file = statement_file(parser.base_module)
        self._default_base_frame = None
        self._forget_run_caches()
        self.snapshots.reset()
        self.faults.reset()

    def _let_go_of_last_scan(self) -> None:
        """Drop what the scanner holds of its last scan (its result, registries and the caches of its
        syntax tree). A scan calls it before its run sets the heap aside (`script_objects_collected`), so that
        the young collection there frees what nothing else holds; let go inside the run, it would be aged
        into the oldest generation with the heap."""
        self.loop_registry.clear()
        self.parser_registry.clear()
        self.frame_use_registry.clear()
        self.scan_results = CodeScannerResult()
        self.user_functions.clear()
        self.frame_stack_builder.clear_cache()
        self._line_capture_config = None
        forget_tree_caches()

    # ------------------------------------------------------------------
    # Isolation between scans

    def _start_scan_membership(self) -> None:
        """A new scan: only the scanning thread and threads started from now on belong to it."""
        self._scan_id += 1
        self._one_thread = True
        current = threading.get_ident()
        self._threads_before_scan = {
            thread.ident: thread for thread in threading.enumerate() if thread.ident != current
        }
        self._thread_scans.scan_id = self._scan_id
        self.scan_results.scanning_thread = current

    def _in_this_scan(self) -> bool:
        """Whether the calling thread's events belong to the running scan."""
        scan_id = getattr(self._thread_scans, "scan_id", None)
        if scan_id is None:
            # The thread's first event: decided once, by whether it ran before the scan began.  An
            # identity is only reused once its thread has ended, so a live owner means this thread.
            earlier = self._threads_before_scan.get(threading.get_ident())
            before = earlier is not None and earlier.is_alive()
            scan_id = self._thread_scans.scan_id = -1 if before else self._scan_id
            if not before:
                self._one_thread = False
        return scan_id == self._scan_id

    def _is_user_module(self, name: str, module: Any) -> bool:
        if name == "__main__":
            return False
        path = getattr(module, "__file__", None)
        return isinstance(path, str) and self.user_code_registry.is_user_code_file(path)

    def _remember_user_modules(self, names_before: set[str]) -> None:
        """Note the user's own modules the run imported (never site packages, never this package)."""
        remember_user_modules(names_before, self._is_user_module)

    def _forget_user_modules(self) -> None:
        """Remove the user's modules an earlier scan imported, so this scan imports their current text."""
        forget_user_modules()

    def _forget_run_caches(self) -> None:
        # They hold the run's code objects and types: kept no longer than a run.
        self._code_verdicts.clear()
        self._quiet_codes.clear()
        self._uncaptured_types.clear()
        self._uncaptured_unless_own.clear()
        self._walk_kinds.clear()
        self._line_plans.clear()
        self._read_statements.clear()
        self._returned_into.clear()
        self._plain_ran.clear()
        self._changes_in_place.clear()
        self._native_release()
        self._previous_lines.clear()
        self._held_later = None

    def _finish_scan(self) -> None:
        """The end-of-scan clean-ups, in their order."""
        self._native_release()
        self._hold_now()
        # A script's last statement has no next line to show what it assigned.
        for frame, plan, before in list(self._read_statements.values()):
            try:
                self._record_read_values(frame, plan, before)
            except Exception as error:
                self.faults.absorb("the values read at the end", error)
        for _code, _plan, frame in list(self._plain_ran.values()):
            if frame is not None:
                try:
                    self._plain_binding_ran(frame)
                except Exception as error:
                    self.faults.absorb("the values read at the end", error)
        for frame, _changes in list(self._changes_in_place.values()):
            self.frame_leaves(frame)
        self._forget_run_caches()
        # Frames the run left without a return event (the code that ran the script) are let go.
        self.frame_stack_builder.clear_cache()
        # Every change the scan recorded is in: a state whose object differs from its line's digest now
        # was changed by a statement it did not see.
        self.scan_results.check_line_digests()
        self.remove_nameless_states()
        self.scan_results.remove_invalid_modelstates()
        self.scan_results.clean_up_loop_vars(self.loop_registry.get_all())
        self.scan_results.settle_model_links()
        self.snapshots.drop_spares()
        self.scan_results.release_unreachable()
        self.scan_results.forget_recording_threads()

    def remove_nameless_states(self) -> None:
        """Remove nameless parents from each DataframeState."""
        # Parents are re-linked past nameless states before those are dropped,
        # so a named value's lineage runs through them to its named source.
        self.scan_results.relink_earlier_runs()
        for state in self.scan_results.values:
            if isinstance(state, (AbstractDataState, UnstructuredState)):
                state.remove_nameless_parent_states()
        self.scan_results.remove_nameless_states()

    # ------------------------------------------------------------------
    # Shared tests

    def _is_captured(self, value: Any) -> bool:
        """Whether ``value`` is of a captured type (data, agent, classifier)."""
        return is_captured_type(value, self.types_to_capture, self._uncaptured_types, self._uncaptured_unless_own)

    def _is_user_code(self, code: CodeType, frame: FrameType) -> bool:
        """The registry's verdict for the frame, remembered for its code object."""
        if not self.cache_code_verdicts:
            return self.user_code_registry.is_user_code(frame) and not self._quiet(code, frame)
        cached = self._code_verdicts.get(id(code))
        if cached is not None:
            return cached[1]
        verdict = self.user_code_registry.is_user_code(frame) and not self._quiet(code, frame)
        self._code_verdicts[id(code)] = (code, verdict)
        return verdict

    def _quiet(self, code: CodeType, frame: FrameType) -> bool:
        """Whether the script's ``code`` is a quiet key (`is_quiet_key`) the rule takes as library code (a
        model method's name keeps its handler's steps)."""
        if not self.quiet_code_rule or code.co_name in self._tracked_function_handlers:
            return False
        parser = self.parser_registry.get(frame)
        if not is_quiet_key(code, None if parser is None else parser.source_text):
            return False
        self._quiet_codes[id(code)] = code
        return True

    def _call_origin(self, frame: FrameType) -> CallOrigin | None:
        """The line and statement of the innermost user frame at or above ``frame``; None when none is found."""
        current: FrameType | None = frame
        while current is not None and not self._is_user_code(current.f_code, current):
            current = FrameUtils.get_back_frame(current, self._default_base_frame)
        if current is None or not isinstance(current.f_lineno, int):
            return None
        parser = self.parser_registry.get(current)
        node = statement_of_frame(parser, current) if parser is not None else None
        return CallOrigin(line_no=current.f_lineno, node=node)

    def _run_model_handler(self, handler: ModelHandler, frame: FrameType, locals_snapshot: dict[str, Any]) -> None:
        if not isinstance(locals_snapshot.get("self"), ClassifierProtocol):
            return
        try:
            self._hold_now()
            internal, caller = self._model_call_site(frame)
            if internal:
                # A pipeline's step or a model's own method called from another model method:
                # the user's call of the outer one carries the links.
                return
            if frame.f_code.co_name in VALIDATION_METHODS and not self._called_by_user_code(frame) and (
                    not arguments_are_held(locals_snapshot, self.scan_results)):
                return
            # States the handler makes carry the line and statement of the user's call, however
            # deep in a library the method runs.
            handler(frame=frame, scan_results=self.scan_results, origin=self._call_origin(frame))
            self._note_model_arguments(frame, locals_snapshot, caller)
        except Exception as error:
            self.faults.absorb(f"the {frame.f_code.co_name} handler", error)

    def _called_by_user_code(self, frame: FrameType) -> bool:
        caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
        return caller is not None and self._is_user_code(caller.f_code, caller)

    def _model_call_site(self, frame: FrameType) -> tuple[bool, FrameType | None]:
        """(whether a model method called this one, the user's frame that made the call if found).

        The user's call may reach the method through a library's wrappers (a
        fitting context, a decorator); a library frame whose "self" is a model
        on the way means a model method made the call.
        """
        caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
        for _hop in range(_MODEL_CALL_WRAPPERS):
            if caller is None or self._is_user_code(caller.f_code, caller):
                return False, caller
            if isinstance(caller.f_locals.get("self"), ClassifierProtocol):
                return True, None
            caller = FrameUtils.get_back_frame(caller, self._default_base_frame)
        return False, None

    def _note_model_arguments(self, frame: FrameType, locals_snapshot: dict[str, Any], caller: FrameType | None) -> None:
        """Give the model's linked states the text of the argument expressions the user's call handed over.

        A state the call made for an argument read off a variable's table (``y.ravel()``,
        ``y.values``, ``y.to_numpy()``) is that variable's child.
        """
        model = self.scan_results.get_model_state_by_object_id(id(locals_snapshot.get("self")))
        if model is None:
            return
        if caller is None or not isinstance(caller.f_lineno, int):
            return
        parser = self.parser_registry.get(caller)
        if parser is None:
            return
        arguments = parser.call_arguments(caller.f_lineno, instruction_span(caller), frame.f_code)
        linked = [model.training_dataset, model.training_labels, *model.validation_dataset, *model.validation_labels]
        for name, argument in arguments.items():
            text = parser.source_of(argument)
            value = locals_snapshot.get(name)
            for state in linked:
                if state is not None and state.value is value:
                    self.scan_results.note_argument_text(state, text)
                    self._link_to_read_variable(state, text, caller)
        func_stack = self.frame_stack_builder.create_func_stack(caller)
        results = self.scan_results
        link_made_arguments(
            model, arguments, locals_snapshot, caller, parser,
            lambda value: results.get_best_state_by_id_and_func_stack(id(value), func_stack), self._is_data_value)

    def _link_to_read_variable(self, state: Any, text: str, caller: FrameType) -> None:
        """A state made at the call for ``name.ravel()`` and the like descends from ``name``'s state alone.

        Made by the handler it has no parents; made when the expression
        returned, the statement's other variables (the features) are its
        parents, which the expression never read.
        """
        if state.parent and state.line_no != caller.f_lineno:
            return
        root = _read_off_variable(text)
        if root is None or root not in caller.f_locals:
            return
        func_stack = self.frame_stack_builder.create_func_stack(caller)
        source = self.scan_results.get_best_state_by_id_and_func_stack(id(caller.f_locals[root]), func_stack)
        if source is None or source is state:
            return
        for parent in state.parent:
            parent.children.discard(state)
        state.parent = {source}
        source.children.add(state)
        state.parent_func_mapping = FunctionMapping(function_arguments={source.state_id}, function_name=text)

    # ------------------------------------------------------------------
    # Capture steps of a user-code event

    def _line_plan(self, frame: FrameType) -> _LinePlan | None:
        """The plan of the frame's current line; None when its file has no parser."""
        plan = self._line_plans.get((id(frame.f_code), frame.f_lasti))
        if plan is not None and plan.code is frame.f_code and plan.globals is frame.f_globals:
            return plan
        parser = self.parser_registry.get(frame)
        return None if parser is None else self._new_line_plan(frame, parser)

    def _parsed_line_plan(self, frame: FrameType) -> _LinePlan:
        """The plan of the frame's current line, its file parsed first if no parser has it yet."""
        plan = self._line_plan(frame)
        if plan is not None:
            return plan
        return self._new_line_plan(frame, self.parser_registry.get_or_create(frame))

    def _new_line_plan(self, frame: FrameType, parser: AstParser) -> _LinePlan:
        code = frame.f_code
        lineno = frame.f_lineno
        # Plans are kept per instruction, so on a line of several statements each gets its own.
        node = statement_of_frame(parser, frame) if lineno is not None else None
        plan = self._line_plans[(id(code), frame.f_lasti)] = _LinePlan(code, frame.f_globals, parser, lineno, node)
        if isinstance(lineno, int):
            # The function a stack built here would register: the stack itself
            # is only built when something is captured.
            self.user_functions.add(parser.get_func_name(lineno))
        return plan

    def _call_steps(self, frame: FrameType, locals_snapshot: dict[str, Any] | None) -> None:
        """A user function starts: bind its parameters at the call site and carry the argument states into it.

        ``locals_snapshot`` is a copy of the frame's locals at the start; None
        has them copied here, when an argument needs carrying in.
        """
        try:
            if self._plain_ran:
                # A frame that starts ran no statement yet (an entry under its identity is a gone frame's).
                self._plain_ran.pop(id(frame), None)
            # The callee's file is parsed first, so that its function stack
            # holds the call's own element from this first event on.
            callee_plan = self._parsed_line_plan(frame)
            caller = FrameUtils.get_back_frame(frame, self._default_base_frame)
            if caller is not None:
                caller_plan = self._line_plan(caller)
                entry_node = None
                if caller_plan is not None and isinstance(caller.f_lineno, int):
                    entry_node = caller_plan.node
                current_node = callee_plan.node if isinstance(frame.f_lineno, int) else None
                if entry_node is not None and current_node is not None:
                    callee_plan.parser.parse_user_function(current_node, entry_node)
            # Only an argument whose value is recorded is carried in: no stack is needed otherwise.
            values = list(frame.f_locals.values() if locals_snapshot is None else locals_snapshot.values())
            if self._held_later is not None and not self._held_apart(values):
                self._hold_now()
            if not self.scan_results.known_object_ids().isdisjoint(map(id, values)):
                if locals_snapshot is None:
                    locals_snapshot = dict(frame.f_locals)
                func_stack = self.frame_stack_builder.create_func_stack(frame)
                if self._held_later is not None and not self._names_own_states_only(values, func_stack):
                    self._hold_now()
                capture_from_call(
                    frame=frame,
                    parser_registry=self.parser_registry,
                    func_stack=func_stack,
                    scan_results=self.scan_results,
                    locals_snapshot=locals_snapshot,
                    caller=caller,
                )
        except Exception as error:
            self.faults.absorb("the call capture", error)

    def _held_apart(self, values: list[Any]) -> bool:
        """Whether a value a quiet line held back may stay held at a call whose frame's locals hold ``values``
        (`quick_held_values`): no local is the held value or the object its state holds in the store, so the
        call's test of which locals are recorded reads the same either way. False: the value is taken first."""
        held = self._held_later
        if held is None or held[0] is not self.scan_results or not getattr(self, "quick_held_values", False):
            return False
        old_id, value_id = held[2], id(held[3])
        return all(id(each) != old_id and id(each) != value_id for each in values)

    def _names_own_states_only(self, values: list[Any], func_stack: Any) -> bool:
        """Whether the call capture of locals holding ``values`` (each apart from the held value, `_held_apart`)
        only names states again: each local's state, if any, is one of the callee's own stack other than the
        held one (a helper called per row), so the capture adds, moves and links nothing, and the held value
        may stay held. False: the value is taken first."""
        held = self._held_later
        if held is None:
            return True
        results, state = held[0], held[1]
        for each in values:
            found = results.get_parent_or_existing_state(value=each, func_stack=func_stack)
            if found is not None and (found is state or found.func_stack != func_stack):
                return False
        return True

    def _line_steps(self, frame: FrameType, locals_items: list[tuple[str, Any]] | None) -> None:
        """A user line runs: name known states, record loop variables and unstructured capture targets.

        ``locals_items`` is the frame's locals listed at the event; None has
        them taken here, when the line needs them.
        """
        try:
            self._hold_now()
            plan = self._line_plan(frame)
            previous, earlier, binders = self._previous_line(frame, plan)
            if plan is None:
                return
            ran = self._read_statements.pop(id(frame), None)
            if ran is not None and ran[0] is frame:
                self._record_read_values(frame, ran[1], ran[2])
            if self._returned_into:
                # A statement of several lines has line events of its own lines as it runs.
                kept = self._returned_into.get(id(frame))
                if kept is not None and (plan is None or kept[0] is not plan.node):
                    del self._returned_into[id(frame)]
            if self._plain_ran:
                self._plain_binding_ran(frame)
            if plan.bindings is not None and plan.binds_data is False:
                self._note_plain_run(frame, plan)
            elif plan.bindings is not None:
                before: dict[str, Any] = {}
                if plan.bindings.self_reads:
                    frame_locals = frame.f_locals
                    for name in plan.bindings.self_reads:
                        value = frame_locals.get(name, MISSING)
                        if value is MISSING:
                            value = frame.f_globals.get(name, MISSING)
                        if value is not MISSING:
                            before[name] = value
                self._read_statements[id(frame)] = (frame, plan, before)
            self.frame_leaves(frame)
            if plan.changed_names or plan.reaches:
                self._begin_changes(frame, plan)
            if plan.bindings is not None and plan.binds_data is not False and (
                    id(frame) not in self._changes_in_place):
                # Pending for the frame as a change in place is: its return takes the whole return steps,
                # which record what the statement bound while the frame's locals are still there.
                self._changes_in_place[id(frame)] = (frame, [])
            if plan.loop_pairs and not plan.loops_recorded:
                self.loop_registry.update(plan.loop_pairs)
                plan.loops_recorded = True
            # Both captures need the stack only to record or name a state: a
            # local holding a recorded value, or a capture target in scope.
            if not (plan.scope is not None and plan.parser.locals_to_capture.get(plan.scope)):
                if not plan.names_locals:
                    return
                values = frame.f_locals.values() if locals_items is None else map(_second, locals_items)
                if self.scan_results.known_object_ids().isdisjoint(map(id, values)):
                    return
            # Listed at once: a thread of the script may bind a global while the captures work.
            if locals_items is None:
                locals_items = list(frame.f_locals.items())
            func_stack = self.frame_stack_builder.create_func_stack(frame)
        except Exception as error:
            self.faults.absorb("the function stack", error)
            return
        if not self.plan_line_captures:
            try:
                capture_local_variable_names(frame=frame, locals_items=locals_items, func_stack=func_stack,
                                             capture_config=self._capture_config())
            except Exception as error:
                self.faults.absorb("capture_local_variable_names", error)
            try:
                capture_unstructured_local_variables(
                    frame=frame, locals_items=locals_items, func_stack=func_stack, capture_config=self._capture_config(),
                    first=plan.targets_after(previous, binders), earlier=earlier)
            except Exception as error:
                self.faults.absorb("capture_unstructured_local_variables", error)
            return
        # The two captures of `capture_local_variable_names` and `capture_unstructured_local_variables`, with
        # what they work out of the line's static analysis taken from its plan.
        try:
            if plan.names_states(self.loop_registry):
                name_recorded_locals(locals_items, func_stack, self.scan_results)
        except Exception as error:
            self.faults.absorb("capture_local_variable_names", error)
        try:
            targets = plan.targets_after(previous, binders)
            if targets:
                capture_line_targets(targets, dict(locals_items), func_stack, self._capture_config(), earlier=earlier,
                                     frame=frame)
        except Exception as error:
            self.faults.absorb("capture_unstructured_local_variables", error)

    def _previous_line(self, frame: FrameType, plan: _LinePlan | None) -> tuple[_LinePlan | None, Any, Any]:
        """(the plan of the frame's line event before this one, or None; what `capture_line_targets` takes as
        ``earlier`` of it; the frame's `_LastBinders`, that statement's names bound), this event noted as the
        frame's last. Kept only in a scope where some name is a target of several statements."""
        previous_lines = self._previous_lines
        key = id(frame)
        if plan is None:
            previous_lines.pop(key, None)
            return None, None, None
        plan.own_targets()
        if not plan.rebinds:
            if previous_lines:
                previous_lines.pop(key, None)
            return None, None, None
        reads = plan.self_reads
        values: Any = ()
        if reads:
            frame_locals = frame.f_locals
            values = [(name, frame_locals[name]) for name in reads if name in frame_locals]
        entry = previous_lines.get(key)
        if entry is None or entry[0] is not frame:
            previous_lines[key] = (frame, plan, values, _LastBinders())
            return None, None, None
        previous, earlier_values, binders = entry[1], entry[2], entry[3]
        previous_lines[key] = (frame, plan, values, binders)
        if previous.scope is not plan.scope or previous.globals is not plan.globals:
            return None, None, binders
        previous.own_targets()
        by_name = binders.by_name
        for name, entries in previous.own_names.items():
            if by_name.get(name) is not entries:
                by_name[name] = entries
                binders.version += 1
        # The identities as `targets_after` lists them now.
        return previous, ((previous.own_ids, earlier_values) if earlier_values else None), binders

    def _native_sync(self) -> None:
        """The frame's last line and the held value the native line steps answered with become the scanner's."""
        self._native_cell[0] = False
        taken = self._native_lines.take()
        if taken is None:
            return
        if self._native_plan is not None:
            # Armed to some use: only arms let go one after another before answering anything count.
            self._native_plan.native_misses = 0
        frame, plan, kept, values, binders, held_value = taken
        # The steps looked at what each answered statement before the last bound: the last one's run is the
        # frame's statement pending.
        if plan.bindings is not None and plan.binds_data is False:
            self._note_plain_run(frame, plan)
        elif self._plain_ran:
            self._plain_ran.pop(id(frame), None)
        if kept:
            self._previous_lines[id(frame)] = (frame, plan, values, binders)
        else:
            self._previous_lines.pop(id(frame), None)
        held = self._held_later
        if held is not None and held[3] is not held_value:
            self._held_later = (held[0], held[1], held[2], held_value)

    def _native_release(self) -> None:
        """Before an event that may change what the native line steps' records rest on: what they answered
        is taken back and the records go."""
        cell = self._native_cell
        if cell[1] is None:
            return
        if cell[0]:
            self._native_sync()
        else:
            self._native_plan.native_misses += 1
        cell[1] = self._native_plan = None
        self._native_lines.clear()
        self._native_switch(False)

    def _native_switch(self, armed: bool) -> None:
        """The line callback made the native line steps (``armed``) or the scanner's own; a scanner without
        them has nothing to switch."""

    def _frame_gone(self, frame: FrameType) -> None:
        """The frame returns, yields or is left by an exception: its kept stacks and last line go."""
        self.frame_stack_builder.forget(frame)
        self._previous_lines.pop(id(frame), None)

    def _hold_now(self) -> None:
        """The state a quiet line left its new value to takes it now: something else reads the store."""
        held = self._held_later
        if held is None:
            return
        self._held_later = None
        results, state, _old_id, value = held
        try:
            results.hold_value(state, value, last_run=True)
        except Exception as error:
            self.faults.absorb("the held value", error)

    def _quiet_line_steps(self, frame: FrameType) -> bool:
        """`_line_steps` of a quiet line's event, when it leaves the store as `_line_steps` would; False, with
        nothing done, when the event needs `_line_steps`.

        A quiet line, or one that changes only its targets in place while each holds a plain scalar
        (``s += i``), with nothing pending. A running total's line is the common case: its locals are
        named and its capture targets looked at as there, with the line's stack, statement states and
        loop answers kept between its events. The one change such an event makes, a plain value's state
        taking the value its statement assigned again, is kept back (`_held_later`) as long as only quiet
        events follow: the store then takes it in one move instead of one per iteration, and every event in
        between reads the store as if it had.

        An event that changed nothing else, with every answer it needed already kept, arms the native line
        steps (`_native_lines`) with what it looked at: the loop's next events of this line are answered
        there as long as their locals give the same branches.
        """
        code = frame.f_code
        plan = self._line_plans.get((id(code), frame.f_lasti))
        if plan is None or plan.code is not code or plan.globals is not frame.f_globals or not self._one_thread:
            return False
        # A statement of another frame still pending (its reads or changes in place, recorded at that frame's
        # next line: a key function's body while the caller's ``sorted`` runs) is no part of this frame's
        # steps: a quiet line of this frame leaves it as `_line_steps` would. Only such a line, and never
        # answered natively (the native steps take nothing pending anywhere).
        elsewhere = bool(self._read_statements or self._changes_in_place)
        if elsewhere and (not plan.quiet or id(frame) in self._read_statements or id(frame) in self._changes_in_place):
            return False
        # Read in place, not copied: only the scanning thread runs script code meanwhile (`_one_thread`).
        frame_locals = frame.f_locals
        if self._plain_ran and self._plain_binding_ran(frame, frame_locals):
            # The statement before bound a value of a recorded kind: recorded, the event takes every step.
            return False
        # A line that only hands values to calls of the user's own functions (``mark(rows, i)``), binding and
        # changing nothing itself: `_line_steps` would copy nothing before it (`_reached_changes` finds
        # nothing) nor leave anything pending, so its event is a quiet line's. Looked at afresh at each
        # event (the name may be bound to another function by then): never answered natively.
        results = self.scan_results
        held = self._held_later
        if held is not None and held[0] is not results:
            return False
        handed_only = False
        if not plan.quiet:
            if (plan.reaches and plan.bindings is None and not plan.changed_names and self.quiet_handing_lines
                    and self.quick_statement_steps):
                if not plan.reaches_nothing(frame, self._is_user_function_code):
                    return False
                handed_only = True
            elif not plan.quiet_when_plain or not self._plain_targets_changed(frame_locals, frame, plan):
                # A statement run again writing through its own targets (``frame.at[i, "flag"] = 1`` in a
                # helper called per row) leaves nothing pending either, when its state stands for its last
                # run: the same steps, without the rest of `_line_steps`.
                if not (plan.changed_names and plan.bindings is None and self.quiet_handing_lines
                        and self.quick_statement_steps and self._rerun_writes(frame, plan)):
                    return False
                handed_only = True
        native = self._native_lines
        steady = (native is not None and not elsewhere and plan.native_misses < _NATIVE_MISSES
                  and (plan.loops_recorded or not plan.loop_pairs))
        # A line that only stores into plain containers (``keep.append(row)``) is answered natively while its
        # variables hold containers of the same exact types; any other line handing values on is not.
        storing: Any = ()
        if steady and handed_only:
            storing = storing_guard(frame, plan.writes_plan[1]) if plan.writes_plan is not None else None
            if storing is None or not self.native_storing:
                steady = False
        if steady:
            # What the frame's last line was before this event: an armed event keeps it as it found it.
            entry = self._previous_lines.get(id(frame))
            entry_plan = entry[1] if entry is not None and entry[0] is frame else None
            version = entry[3].version if entry_plan is not None else -1
        previous, earlier, binders = self._previous_line(frame, plan)
        if plan.bindings is not None:
            # Quiet: a statement whose runs bound no value of a recorded kind so far (`_note_plain_run`).
            self._plain_ran[id(frame)] = (code, plan, None if plan.optimized else frame)
        if steady and plan.rebinds and (entry_plan is None or binders.version != version):
            steady = False
        if plan.loop_pairs and not plan.loops_recorded:
            self.loop_registry.update(plan.loop_pairs)
            plan.loops_recorded = True
        scope = plan.scope
        scope_targets = scope is not None and plan.parser.locals_to_capture.get(scope)
        if not scope_targets and not plan.names_locals:
            if steady:
                self._arm_native(frame, plan, entry_plan, binders, early=True, storing=storing)
            return True
        by_object = results._states_by_object_id
        # The locals holding a value the store would hold: the held value, or one of the store's other
        # than the held state's old value (whose identity it no longer knows). Most events find none of
        # the store's own, and the held value under the name that held it at the line's last event.
        hits: Any = None
        if held is None:
            held_state, held_id, old_id = None, -1, -1
            if not plan.hits_listed and by_object.keys().isdisjoint(map(id, frame_locals.values())):
                hits = ()
        else:
            held_state, held_id, old_id = held[1], id(held[3]), held[2]
            if not plan.hits_listed and by_object.keys().isdisjoint(ids := list(map(id, frame_locals.values()))):
                count = ids.count(held_id)
                if not count:
                    hits = ()
                elif count == 1:
                    name = plan.held_name
                    if name is not None and frame_locals.get(name, MISSING) is held[3]:
                        hits = ((name, held_id),)
        listed_hits = hits is None
        if listed_hits:
            # Store values among the locals: the native steps take them as the names they stand under below
            # leave them.
            hits = [(name, object_id) for name, value in frame_locals.items()
                    if (object_id := id(value)) == held_id or (object_id in by_object and object_id != old_id)]
            if held is not None:
                plan.held_name = next((name for name, object_id in hits if object_id == held_id), None)
            plan.hits_listed = len(hits) > 1 or (len(hits) == 1 and hits[0][1] != held_id)
        if not scope_targets and not hits:
            if steady:
                self._arm_native(frame, plan, entry_plan, binders, scope_targets=False, storing=storing)
            return True
        # The store values the native steps are armed with, the held-back value aside.
        armed_hits = tuple((name, frame_locals[name], len(by_object[object_id]))
                           for name, object_id in hits if object_id != held_id) if listed_hits and steady else ()
        if armed_hits and not self.native_hits:
            steady = False
        # Built only when a look-up or a target needs it: it is the frame's, made once and kept.
        func_stack = None
        if steady and (plan.line_naming is None or plan.naming_loops is not None):
            steady = False
        if plan.names_states(self.loop_registry):
            state_names = results._state_names
            for name, object_id in hits:
                # A shared value (True, a small int, an interned text) is named only at its own statement,
                # as `name_recorded_locals` has it.
                if is_shared_atom(frame_locals.get(name)):
                    continue
                # One state of the object is the state both rules of `name_recorded_locals` find.
                states = (held_state,) if object_id == held_id else by_object.get(object_id)
                if states and len(states) == 1:
                    state = states[0]
                else:
                    if states and name in state_names and all(
                            each.state_name is not None and name in each.names for each in states):
                        # Every state of the object bears the name (a table a loop's statements write in
                        # turn): whichever the rules below find, the test below leaves it as it is.
                        continue
                    if func_stack is None:
                        func_stack = self.frame_stack_builder.create_func_stack(frame)
                    state = results.get_state_by_id_and_func_stack(object_id, func_stack)
                    if state is None:
                        state = results.get_best_state_by_id_and_func_stack(object_id, func_stack)
                    if state is None:
                        continue
                if state.state_name is not None and name in state.names and name in state_names:
                    continue
                steady = False
                results.add_state_name(state, name)
                if state.state_name is None:
                    state.state_name = name
        targets = plan.targets_after(previous, binders)
        if targets and not self._quiet_targets(
                plan, targets, frame_locals,
                self.frame_stack_builder.create_func_stack(frame) if func_stack is None else func_stack, earlier,
                frame):
            steady = False
        if steady:
            self._arm_native(frame, plan, entry_plan, binders, scope_targets=bool(scope_targets), targets=targets,
                             hits=armed_hits, storing=storing)
        return True

    @staticmethod
    def _plain_targets_changed(frame_locals: Any, frame: FrameType, plan: _LinePlan) -> bool:
        """Whether each variable the statement changes in place holds a plain scalar (``s += i``)."""
        for name in plan.changed_names:
            # As `variable_value` reads it.
            value = frame_locals[name] if name in frame_locals else frame.f_globals.get(name)
            if type(value) not in PLAIN_SCALARS:
                return False
        return True

    def _rerun_writes(self, frame: FrameType, plan: _LinePlan) -> bool:
        """`_begin_changes` of a statement that changes values in place, when it would find nothing to copy:
        `_reached_changes` finds nothing, and each recorded value the statement names has, under the frame's
        stack, its state from this statement's earlier run (it stands for the statement's last run, and is
        told so, as `changed_before` does). False, with nothing done, when a change is to be recorded."""
        if not plan.reaches_nothing(frame, self._is_user_function_code):
            return False
        results = self.scan_results
        known = results.known_object_ids()
        func_stack = None
        reruns = []
        for name in plan.changed_names:
            value = variable_value(frame, name)
            if id(value) not in known or not self.snapshots.can_copy(value):
                continue
            if func_stack is None:
                func_stack = self.frame_stack_builder.create_func_stack(frame)
            # The best-state rule's first answer is the exact key's, when every state is visible here.
            before = None if results._recorders else results._all_objects.get((id(value), func_stack))
            if before is None:
                before = results.get_best_state_by_id_and_func_stack(id(value), func_stack)
            if not isinstance(before, AbstractDataState):
                continue
            if before.node is not plan.node or before.func_stack != func_stack:
                return False
            reruns.append(before)
        for before in reruns:
            results.unguard(before)
        return True

    def _arm_native(self, frame: FrameType, plan: _LinePlan, entry_plan: _LinePlan | None, binders: Any,
                    early: bool = False, scope_targets: bool = True, targets: tuple[Any, ...] = (),
                    hits: tuple[Any, ...] = (), storing: tuple[Any, ...] = ()) -> None:
        """The native line steps armed with the steady event just taken (see `_quiet_line_steps`): the line,
        the line before it, per target what the event's answers say of it, and the locals holding a store
        value, named as the event left them ((name, value, its count of states)), and the variables a line
        storing into plain containers needs of the same types (`storing_guard`)."""
        held = self._held_later
        held_state = None if held is None else held[1]
        held_name = plan.held_name
        hit_ok = held_state is not None and held_name is not None and (
            held_state.state_name is not None and held_name in held_state.names
            and held_name in self.scan_results._state_names)
        listed = []
        if targets:
            kept = plan.kept_targets
            answers = kept[2] if kept is not None and kept[0] is targets else ()
            notes, updates = self.scan_results.statement_notes, self.loop_registry.updates
            for index, (target, local_name, _line) in enumerate(targets):
                kind, earlier = _TARGET_UNKNOWN, None
                if index < len(answers):
                    answer = answers[index]
                    if answer[0] == notes and answer[1] is not None and answer[1].node is target.node:
                        if answer[2] is True:
                            kind = _TARGET_LOOP_VARIABLE
                        elif answer[2] == updates:
                            kind, earlier = _TARGET_PLAIN, answer[1]
                listed.append((local_name, kind, earlier))
        entry = self._previous_lines.get(id(frame)) if plan.rebinds else None
        self._native_armed = True
        if self._native_cell[1] is None:
            self._native_switch(True)
        self._native_cell[1], self._native_plan = frame, plan
        self._native_lines.arm(
            frame, plan.code, frame.f_lasti, entry_plan if plan.rebinds else None, plan, plan.rebinds,
            plan.self_reads, () if plan.quiet else tuple(plan.changed_names), early,
            scope_targets, bool(plan.line_naming), held_name, hit_ok, tuple(listed),
            None if entry is None else entry[3], () if entry is None else entry[2],
            None if held is None else (held[1], held[2], held[3]),
            plan.bindings.names if plan.bindings is not None and plan.binds_data is False else (), hits, storing)

    def _quiet_targets(self, plan: _LinePlan, targets: tuple[Any, ...], frame_locals: dict[str, Any],
                       func_stack: Any, earlier_values: Any = None, frame: FrameType | None = None) -> bool:
        """`capture_line_targets` of a quiet line: a target whose statement's state exists takes its value
        (held back when both values are plain); at the first target that needs more, the held value goes
        to the store and `capture_line_targets` does the rest. True when the event changed nothing but the
        held value, with every answer it needed kept from an earlier event."""
        results = self.scan_results
        kept = plan.kept_targets
        steady = True
        if kept is None or kept[0] is not targets or kept[1] is not func_stack:
            kept = plan.kept_targets = (targets, func_stack, [[-1, None, -1] for _target in targets])
            steady = False
        answers = kept[2]
        loop_vars = self.loop_registry
        position = None  # the frame's, found at the first target whose statement's stack is asked
        for index, (target, local_name, target_line) in enumerate(targets):
            value = frame_locals.get(local_name, MISSING)
            if value is MISSING:
                continue
            object_id = id(value)
            held = self._held_later
            by_object = results._states_by_object_id
            if held is not None:
                if object_id == id(held[3]):
                    continue
                if object_id == held[2]:
                    break
            if object_id in by_object:
                continue
            answer = answers[index]
            earlier = answer[1]
            if answer[0] != results.statement_notes or earlier is None or earlier.node is not target.node:
                steady = False
                if frame is not None and position is None:
                    position = self.frame_stack_builder.frame_position(frame)
                stack = func_stack if frame is None else self.frame_stack_builder.statement_stack(
                    frame, func_stack, target.node, position)
                earlier = results.statement_state(target.node, stack, local_name, UnstructuredState)
                if earlier is None:
                    break
                answer[0], answer[1] = results.statement_notes, earlier
            # Loop variables only grow in a scan: a target found among them stays there, one not found
            # stays out until the registry takes more.
            if answer[2] is True:
                continue
            if answer[2] != loop_vars.updates:
                steady = False
                if (local_name, target_line) in loop_vars:
                    answer[2] = True
                    continue
                answer[2] = loop_vars.updates
            if held is not None:
                if held[1] is earlier and type(value) in PLAIN_SCALARS and not results._stack_index.indexes(
                        object_id):
                    # Taken now and then again, as `hold_value` would have it: one move, to the last value.
                    self._held_later = (results, earlier, held[2], value)
                    continue
                self._hold_now()
            by_object = results._states_by_object_id
            old_value = earlier.value
            states = by_object.get(id(old_value))
            # As `hold_value` would move it: the only state of its value, to a value no state holds.
            if (type(value) in PLAIN_SCALARS and type(old_value) in PLAIN_SCALARS and states is not None
                    and len(states) == 1 and states[0] is earlier and object_id not in by_object
                    and not results._stack_index.indexes(object_id)):
                self._held_later = (results, earlier, id(old_value), value)
            else:
                results.hold_value(earlier, value, last_run=True)
            steady = False
        else:
            return steady
        self._hold_now()
        capture_line_targets(targets[index:], dict(frame_locals), func_stack, self._capture_config(),
                             earlier=earlier_values, frame=frame)
        return False

    def _capture_config(self) -> CaptureConfig:
        config = self._line_capture_config
        if config is None or config.scan_results is not self.scan_results:
            config = self._line_capture_config = CaptureConfig(
                scan_results=self.scan_results,
                parser_registry=self.parser_registry,
                user_function_registry=self.user_functions,
                loop_var_registry=self.loop_registry,
                types_to_capture=self.types_to_capture,
                frame_stack_builder=self.frame_stack_builder,
            )
        return config

    def _record_read_values(self, frame: FrameType, plan: _LinePlan, before: dict[str, Any]) -> None:
        """After a statement that binds names ran (``a, b = X[:350], X[350:]``, ``for part in parts``,
        ``a = src.loc[:, ["v"]]``): each value of a recorded kind it bound that no state holds is recorded at
        that statement under its name, a child of the states of what the statement read (its locals,
        globals, closure cells, their plain attributes and items; ``before`` holds the values, from before it
        ran, of the names it binds and reads). Where it read a value of a recorded kind no state holds, the
        state says its origin cannot be read. A statement whose runs bound no value of a recorded kind so
        far is quiet where it would be but for its bindings, its later runs looked at by `_plain_binding_ran`."""
        bindings = plan.bindings
        frame_locals = frame.f_locals
        is_data = self._is_data_value
        fresh, data = fresh_bound_values(frame, bindings, self.scan_results.known_object_ids(), is_data,
                                         frame_locals)
        # A statement storing into an item or attribute is looked at on every run: its later runs' quiet
        # look reads the names it binds only.
        plan.binds_data = bool(plan.binds_data) or data or bool(bindings.stores)
        if not plan.binds_data:
            plan.quiet, plan.quiet_when_plain = plan.quiet_but_bindings
        unlinked = self._unlinked_bound(frame, plan, frame_locals, fresh) if data else []
        if bindings.stores and data:
            stack = self.frame_stack_builder.create_func_stack(frame)
            name_stored(frame, bindings, plan.lineno,
                        lambda value: self.scan_results.get_state_by_id_and_func_stack(id(value), stack),
                        self.scan_results.add_state_name, frame_locals)
        if not fresh and not unlinked:
            return
        func_stack = self.frame_stack_builder.create_func_stack(frame)
        results = self.scan_results
        node = plan.node
        loop = isinstance(node, astroid_nodes.For)
        if loop:
            # A loop's own variable keeps its first run's state, as the end of the scan keeps it: a state per
            # run would make a loop over an array's rows cost a state each.
            fresh = [bound for bound in fresh
                     if results.statement_state(node, func_stack, bound.name, AbstractDataState) is None]
            if not fresh and not unlinked:
                return
        origins = bound_origins(
            frame, bindings, [*fresh, *(BoundValue(name, value) for name, value, _state in unlinked)], before,
            lambda value: results.get_best_state_by_id_and_func_stack(id(value), func_stack), is_data, frame_locals)
        source = node.value if isinstance(node, (astroid_nodes.Assign, astroid_nodes.AnnAssign,
                                                  astroid_nodes.AugAssign)) else node
        for (_name, _value, state), (parents, unread, viewed, kept) in zip(unlinked, origins[len(fresh):]):
            # Recorded at this statement by a return the call's own frame could not link (a helper of the
            # user's handed a value it was given): its parents are what the statement read.
            if parents:
                mapping = FunctionMapping(function_name=node_text(source))
                for parent in parents:
                    if parent is not state:
                        state.parent.add(parent)
                        parent.children.add(state)
                        mapping.function_arguments.add(parent.state_id)
                state.parent_func_mapping = mapping
                note_viewed_columns(state, viewed, kept)
            elif unread:
                state.origin_unseen = ORIGIN_READ_UNRECORDED
        returned = self._returned_into.get(id(frame)) if self._returned_into else None
        returned_states = () if returned is None or returned[0] is not node else tuple(returned[1].values())
        for (name, value), (parents, unread, viewed, kept) in zip(fresh, origins):
            state = self.state_factory.create_state(lineno=plan.lineno, value=value, func_stack=func_stack)
            if state is None:
                continue
            if returned_states:
                # Made of what the statement's calls returned, by no call of its own (an operator, a function
                # of numpy's): their states are its parents too.
                parents = [*parents, *(each for each in returned_parents(
                    returned_states, node, bindings, frame_locals, results.refused, name)
                    if each not in parents)]
            state.node = node
            state.state_name = name
            state.names.add(name)
            if parents:
                mapping = FunctionMapping(function_name=node_text(source))
                for parent in parents:
                    state.parent.add(parent)
                    parent.children.add(state)
                    mapping.function_arguments.add(parent.state_id)
                state.parent_func_mapping = mapping
                note_viewed_columns(state, viewed, kept)
            elif unread and isinstance(state, AbstractDataState):
                state.origin_unseen = ORIGIN_READ_UNRECORDED
            results.add_result(state)
            results.add_state_name(state, name)
            if loop:
                results.note_statement_state(node, func_stack, name, state, AbstractDataState)

    def _unlinked_bound(self, frame: FrameType, plan: _LinePlan, frame_locals: Any,
                        fresh: list[Any]) -> list[tuple[str, Any, AbstractDataState]]:
        """(name, value, state) of each value of a recorded kind the statement bound that a state recorded at this
        statement holds with no parent but nameless steps (let go at the scan's end) and no word on its origin:
        what a return into it recorded where the returning frame showed no source (``a = (lambda x: x)(inner[1:4])`` reading a closure's table)."""
        own = {bound.name for bound in fresh}
        results = self.scan_results
        known = results.known_object_ids()
        found: list[tuple[str, Any, AbstractDataState]] = []
        func_stack = None
        for name in plan.bindings.names:
            if name in own:
                continue
            value = frame_locals.get(name, MISSING)
            if value is MISSING:
                value = frame.f_globals.get(name, MISSING)
            if value is MISSING or id(value) not in known or not isinstance(value, self.data_types_to_capture):
                continue
            if func_stack is None:
                func_stack = self.frame_stack_builder.create_func_stack(frame)
            state = results.get_state_by_id_and_func_stack(id(value), func_stack)
            # At its line: a tuple's element is recorded at the element's part of the statement, a match
            # capture's at the match's subject.
            if (isinstance(state, AbstractDataState) and state.line_no in (plan.lineno, subject_line(plan.node))
                    and state.origin_unseen is None and not _reaches_a_named_state(state)
                    and all(other is not state for _other_name, _other_value, other in found)):
                found.append((name, value, state))
        return found

    def _is_data_value(self, value: Any) -> bool:
        """Whether ``value`` is of a data kind the scan records (an array, a table, a series)."""
        return isinstance(value, self.data_types_to_capture)

    def _begin_changes(self, frame: FrameType, plan: _LinePlan) -> None:
        """Before a statement that may change recorded tables or arrays in place: copy each one it names."""
        known = self.scan_results.known_object_ids()
        changes: list[PendingChange] = []
        func_stack: tuple[str, ...] | None = None
        for name in plan.changed_names:
            value = variable_value(frame, name)
            if id(value) not in known or not self.snapshots.can_copy(value):
                continue
            if func_stack is None:
                func_stack = self.frame_stack_builder.create_func_stack(frame)
            before = changed_before(self.scan_results, value, func_stack, plan.node)
            if before is None:
                continue
            # No copy (past the budget) still records the change: its states before are marked as not kept.
            changes.append(PendingChange(name=name, value=value, snapshot=self.snapshots.take(value),
                                         line_no=plan.lineno, node=plan.node, func_stack=func_stack, before=before))
        # Also after a write through a variable that holds a view of a recorded value, recorded or not.
        changes.extend(self._reached_changes(frame, plan, changes))
        if changes:
            self._changes_in_place[id(frame)] = (frame, changes)

    def _reached_changes(self, frame: FrameType, plan: _LinePlan, taken: list[PendingChange]) -> list[PendingChange]:
        """Copies of the recorded values the statement may change through calls, holders and views."""
        if self.quick_statement_steps and reaches_nothing(frame, plan.node, changed_in_place,
                                                          self._is_user_function_code, aliases=False):
            # A write through its own target's chain (``frame.at[i, "flag"] = 1``) or a call of the user's
            # own function (``mark(rows, i)``), run once per row: nothing to copy, found without the walk.
            # (A write through a view a name holds is found by its own line, as a view written.)
            return []
        return reached_changes(
            self.scan_results, self.snapshots, frame, plan.node,
            lambda: self.frame_stack_builder.create_func_stack(frame), self._is_user_function_code,
            taken=[change.value for change in taken])

    def _is_user_function_code(self, code: CodeType) -> bool:
        return self.user_code_registry.is_user_code_file(code.co_filename)

    def bindings_of_leaving(self, frame: FrameType, unwound: bool = False) -> None:
        """The frame returns, yields or is left by an exception (``unwound``): what its last statement bound
        is recorded now, unless the statement failed (a frame's locals go with it)."""
        if self._plain_ran:
            if unwound:
                self._plain_ran.pop(id(frame), None)
            else:
                try:
                    self._hold_now()
                    plain = self._plain_ran.get(id(frame))
                    if self._plain_binding_ran(frame):
                        self._name_bound(frame, plain[1])
                except Exception as error:
                    self.faults.absorb("the values bound before a return", error)
        ran = self._read_statements.pop(id(frame), None)
        if ran is None or ran[0] is not frame or unwound:
            if self._returned_into:
                self._returned_into.pop(id(frame), None)
            return
        try:
            self._hold_now()
            self._record_read_values(frame, ran[1], ran[2])
            self._name_bound(frame, ran[1])
        except Exception as error:
            self.faults.absorb("the values bound before a return", error)
        finally:
            if self._returned_into:
                self._returned_into.pop(id(frame), None)

    def _name_bound(self, frame: FrameType, plan: _LinePlan) -> None:
        """The states holding what the frame's last statement bound take its names, as the frame's next line
        would name them: the frame leaves on the statement's line (``a = src[1:4]; return a``, a yield after
        the binding), and a value a call returned into the statement has a state with no name yet."""
        bindings = plan.bindings
        # A lambda's line names no locals (its parameters are its caller's values), but what its body bound.
        if bindings is None or not bindings.names or not (
                plan.code.co_name == FrameConstants.LAMBDA_FUNC or plan.names_states(self.loop_registry)):
            return
        frame_locals = frame.f_locals
        bound = [(name, frame_locals[name]) for name in bindings.names if name in frame_locals]
        if bound and not self.scan_results.known_object_ids().isdisjoint(id(value) for _name, value in bound):
            name_recorded_locals(bound, self.frame_stack_builder.create_func_stack(frame), self.scan_results)

    def _note_plain_run(self, frame: FrameType, plan: _LinePlan) -> None:
        """A statement whose runs bound no value of a recorded kind so far runs: the frame's next event looks
        at what this run bound (`_plain_binding_ran`)."""
        self._plain_ran[id(frame)] = (plan.code, plan, None if plan.optimized else frame)

    def _plain_binding_ran(self, frame: FrameType, frame_locals: Any = None) -> bool:
        """The frame's statement that ran last, one whose runs bound no value of a recorded kind so far (``s +=
        i``, ``v = f(i)`` of a helper that returned a number so far): where this run bound one, it is recorded
        at the statement as any binding statement's run is (`_record_read_values`; the values from before
        the run are not known), and the statement is looked at on every run from then on. True when it
        bound one. Each look reads the names it binds, nothing else."""
        ran = self._plain_ran.pop(id(frame), None)
        if ran is None or ran[0] is not frame.f_code:
            return False
        plan = ran[1]
        if plan.binds_data is not False or plan.bindings is None:
            return False
        if frame_locals is None:
            frame_locals = frame.f_locals
        kinds = self.data_types_to_capture
        for name in plan.bindings.names:
            value = frame_locals.get(name, MISSING)
            if value is MISSING:
                value = frame.f_globals.get(name, MISSING)
            if type(value) not in _NEVER_DATA and value is not MISSING and isinstance(value, kinds):
                break
        else:
            return False
        # A binding statement again: never quiet, its runs looked at as its first was.
        plan.binds_data = None
        plan.quiet = plan.quiet_when_plain = False
        self._record_read_values(frame, plan, {})
        return True

    def frame_leaves(self, frame: FrameType, unwound: bool = False) -> None:
        """The frame goes on to its next line, returns, or is left by an exception (``unwound``): the
        changes its last statement made in place are recorded, unless the statement failed."""
        pending = self._changes_in_place.pop(id(frame), None)
        if pending is None or pending[0] is not frame or unwound:
            return
        self._hold_now()
        for change in pending[1]:
            try:
                record_if_changed(self.scan_results, self.snapshots, change, variable_value(frame, change.name))
            except Exception as error:
                self.faults.absorb("the change in place", error)

    def _worked_on_object(self, frame: FrameType) -> Any:
        """What a function returning None worked on: its "self", or the "self" entry of its "kwargs"."""
        frame_locals = frame.f_locals
        own = frame_locals.get("self")
        if own is not None and self._is_captured(own):
            return own
        kwargs = frame_locals.get("kwargs")
        if isinstance(kwargs, dict) and kwargs:
            own = kwargs.get("self")
            if own is not None and self._is_captured(own):
                return own
        return None

    def _assigns_capture_target(self, caller: FrameType) -> bool:
        """Whether the receiving statement assigns a capture target of its scope and line."""
        plan = self._parsed_line_plan(caller)
        statement = plan.node
        if statement is None:
            return False
        scope = plan.scope
        if scope is None:
            return False
        # Targets only ever grow: the answer holds while the scope's count is unchanged.
        count = len(plan.parser.locals_to_capture.get(scope, ()))
        if plan.assigns_target is not None and plan.assigns_target[0] == count:
            return plan.assigns_target[1]
        targets = plan.parser.scope_line_object_mappings(scope).get(plan.lineno, ())
        answer = bool(targets) and any(target.local_name in parse_node_info(statement)[1] for target in targets)
        plan.assigns_target = (count, answer)
        return answer

    def _reads_through(self, caller: FrameType) -> bool:
        """Whether the receiving statement reads values out of what the call it is suspended at returns, by
        steps no event shows (`states_read_through`): its return steps then look at the value however plain."""
        return bool(self._steps_after(caller))

    def _steps_after(self, caller: FrameType) -> tuple[tuple[str, Any], ...]:
        """The steps the receiving statement takes of what the call it is suspended at returns
        (`steps_after_call_at`), kept in the plan of the call's instruction."""
        plan = self._parsed_line_plan(caller)
        if plan.steps_after is None:
            plan.steps_after = () if plan.node is None else steps_after_call_at(caller, plan.node)
        return plan.steps_after

    def _is_plain(self, value: Any, depth: int = 0) -> bool:
        """Whether the walk below would capture nothing of ``value`` unless the receiving line assigns a target.

        Known answers only: a value of a type already found not captured and
        not walked, or a list or tuple holding only such values (or None, or
        such lists and tuples, `_PLAIN_NESTING` deep: ``((0, 1), 2.5)`` of
        ``np.ndenumerate``). A value of a library's class found not captured
        (an indexer such as ``frame.at``, handed to user code at every use) is
        one while the answer found holds for it, as `is_captured_type` reads it.
        """
        uncaptured, walk_kinds = self._uncaptured_types, self._walk_kinds
        value_type = type(value)
        if value_type not in uncaptured:
            kept = self._uncaptured_unless_own.get(value_type)
            if kept is None or not _still_not_captured(value, value_type, kept):
                return False
        kind = walk_kinds.get(value_type)
        if kind in _NOT_WALKED_WITHOUT_TARGET:
            return True
        if value_type is not tuple and value_type is not list and not (
                self.plain_named_tuples and _walked_as_tuple(value_type)):
            return False
        nested = depth < _PLAIN_NESTING and self.plain_nested_containers
        return all(
            member is None or (type(member) in uncaptured and walk_kinds.get(type(member)) in _NOT_WALKED_WITHOUT_TARGET)
            or (nested and (type(member) is tuple or type(member) is list) and self._is_plain(member, depth + 1))
            for member in value
        )

    def _return_steps(self, frame: FrameType, caller: FrameType, return_value: Any) -> None:
        """A value returns or is yielded into user code: capture it, and walk into returned sequences and sets.

        Values are examined last pushed first, so a returned tuple's last
        member is captured first; containers are walked depth first, each
        container once (a container that holds itself ends), through
        iterators rather than copies.
        """
        value = return_value
        if value is None:
            try:
                value = self._worked_on_object(frame)
            except Exception as error:
                self._hold_now()
                self.faults.absorb("the returned object", error)
                return
            if value is None:
                # Nothing to capture: the return reads nothing of the store, and a value a quiet line held
                # back (a helper's parameter taking the row's number) stays held, as at a library's return.
                if not getattr(self, "quick_held_values", False):
                    self._hold_now()
                return
        self._hold_now()
        if self._is_plain(value):
            # Plain values (a number, a text, a tuple of them): only a capture
            # target assigned by the receiving line takes them.
            try:
                if not self._assigns_capture_target(caller) and not self._reads_through(caller):
                    return
            except Exception:  # noqa: BLE001, S110 - the walk below meets the same fault and absorbs it
                pass
        if id(caller) in self._read_statements and not self._is_captured(value):
            self._note_read_through(caller, value)
        # One mapping per event, shared by all its captures; made at the first state they make.
        mapping: list[FunctionMapping] = []
        walk_kinds = self._walk_kinds
        # Depends on the receiving line only: asked once per event, when first needed.
        assigns_target: bool | None = None
        visited: set[int] = set()
        pending: list[Iterator[Any]] = [iter((value,))]
        while pending:
            try:
                # No StopIteration at a walk's end: setting an exception costs the depth of the running
                # generators (each one's exception state is looked through), a cost per event in a deep
                # `yield from` chain.
                current = next(pending[-1], _WALKED)
            except Exception as error:
                # A container whose iteration fails part-way: its remaining members are skipped.
                pending.pop()
                self.faults.absorb("the returned container", error)
                continue
            if current is _WALKED:
                pending.pop()
                continue
            if current is None:
                continue
            if self._is_captured(current):
                self._capture_returned(frame, caller, current, mapping)
                continue
            if assigns_target is None:
                try:
                    assigns_target = self._assigns_capture_target(caller)
                except Exception as error:
                    self.faults.absorb("the receiving statement", error)
                    assigns_target = False
            if assigns_target:
                self._capture_returned(frame, caller, current, mapping)
            kind = walk_kinds.get(type(current))
            if kind is None:
                kind = walk_kinds[type(current)] = _walk_kind(type(current))
            if kind == _SKIP or (kind == _WALK_IF_TARGET and not assigns_target):
                continue
            if id(current) in visited:
                continue
            visited.add(id(current))
            try:
                pending.append(_last_first(current))
            except TypeError:
                continue
            except Exception as error:
                self.faults.absorb("the returned container", error)

    def _return_capture_config(self) -> ReturnCaptureConfig:
        return ReturnCaptureConfig(
            scan_results=self.scan_results,
            parser_registry=self.parser_registry,
            user_function_registry=self.user_functions,
            user_code_registry=self.user_code_registry,
            frame_stack_builder=self.frame_stack_builder,
            state_factory=self.state_factory,
            return_tuple_var=self.return_tuple_var,
        )

    def _capture_returned(self, frame: FrameType, caller: FrameType, value: Any, mapping: list[FunctionMapping]) -> None:
        try:
            handed_back: list[State] = []
            made = capture_from_return(
                frames=CallerCalledFrameConfig(caller_frame=caller, called_frame=frame),
                return_value=value,
                function_mapping=mapping,
                return_capture_config=self._return_capture_config(),
                handed_back=handed_back,
            )
            if made is not None and not made.names and not self.scan_results.refused(made):
                self._note_returned_into(frame, caller, made)
            elif handed_back and not self.scan_results.refused(handed_back[0]):
                self._note_returned_into(frame, caller, handed_back[0], handed=True)
        except Exception as error:
            self.faults.absorb("the return capture", error)

    def _note_read_through(self, caller: FrameType, value: Any) -> None:
        """A value no state holds returned into the binding statement ``caller`` runs, which reads recorded
        values out of it by steps no event shows (``b = h().frame * 2``): their states are noted as handed
        back into the statement, so that what it makes of them descends from them."""
        run = self._read_statements.get(id(caller))
        if run is None or run[0] is not caller:
            return
        try:
            for state in states_read_through(self.scan_results, value, self._steps_after(caller),
                                             lambda: self.frame_stack_builder.create_func_stack(caller)):
                self._note_returned_into(caller, caller, state, handed=True)
        except Exception as error:
            self.faults.absorb("the values read out of a call's result", error)

    def _note_returned_into(self, frame: FrameType, caller: FrameType, made: State, handed: bool = False) -> None:
        """``made``, a nameless state of what ``frame`` returned into the binding statement ``caller`` runs (with
        ``handed``, the state of a recorded value it handed back), is noted for the statement's run
        (`_record_read_values`), once for each piece of the statement it went into; a library's call that
        made it of what the statement's other calls returned (``f(src) - g()``) has their states as its
        parents."""
        run = self._read_statements.get(id(caller))
        if run is None or run[0] is not caller:
            return
        statement = run[1].node
        kept = self._returned_into.get(id(caller))
        if kept is None or kept[0] is not statement:
            kept = self._returned_into[id(caller)] = (statement, {})
        if handed:
            piece = split_piece_at(caller, statement) if is_tuple_return(statement) else None
            node = piece if piece is not None else statement
        else:
            # The piece it went into now: a later call handing it back moves it to its own.
            node = getattr(made, "node", None)
            if not self.user_code_registry.is_user_code(frame):
                for each in handed_states(kept[1].values(), frame):
                    if each is not made and each not in made.parent:
                        made.parent.add(each)
                        each.children.add(made)
                        if made.parent_func_mapping is not None:
                            made.parent_func_mapping.function_arguments.add(each.state_id)
        # Once for each piece it went into (two helpers may hand back one table).
        kept[1].setdefault((id(made), id(node)), ReturnedInto(made, node))


# Ways to read a table's values as an array: the result is the same data, so it descends from the table.
_VALUE_READS = frozenset({"ravel", "values", "to_numpy", "flatten"})


# How many states `_reaches_a_named_state` looks at above a state.
_NAMELESS_LOOKED_AT = 16


def _reaches_a_named_state(state: State) -> bool:
    """Whether a parent of ``state``, or of the nameless states above it, bears a name (a nameless step
    goes at the scan's end, its links with it); True past `_NAMELESS_LOOKED_AT` states."""
    pending, seen = list(state.parent), 0
    while pending:
        parent = pending.pop()
        if parent.names:
            return True
        seen += 1
        if seen > _NAMELESS_LOOKED_AT:
            return True
        pending.extend(parent.parent)
    return False


def _read_off_variable(text: str) -> str | None:
    """The variable a ``name.ravel()`` / ``name.values`` / ``name.to_numpy()`` chain reads, else None."""
    try:
        node = ast.parse(text, mode="eval").body
    except SyntaxError:
        return None
    steps = 0
    while True:
        if isinstance(node, ast.Call) and not node.args and not node.keywords and isinstance(node.func, ast.Attribute):
            if node.func.attr not in _VALUE_READS:
                return None
            node = node.func.value
        elif isinstance(node, ast.Attribute):
            if node.attr not in _VALUE_READS:
                return None
            node = node.value
        elif isinstance(node, ast.Name):
            return node.id if steps else None
        else:
            return None
        steps += 1


# How deep `_is_plain` looks into lists and tuples held by one.
_PLAIN_NESTING = 2


def _walked_as_tuple(value_type: type) -> bool:
    """Whether the return walk reads a value of ``value_type`` as the tuple it is (a named tuple, a row of
    ``itertuples``): a subclass of tuple that iterates as a tuple does."""
    return issubclass(value_type, tuple) and value_type.__iter__ is tuple.__iter__


def _last_first(container: Any) -> Iterator[Any]:
    """The members of a sequence or set, last first: the order a stack of pushed members is worked in."""
    if type(container) in (list, tuple):
        return reversed(container)
    return reversed(list(container))
