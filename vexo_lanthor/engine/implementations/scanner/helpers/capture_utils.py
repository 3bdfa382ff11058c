"""What the monitoring scanner records at each trace event: call, line and return captures and the lineage linking.

The front end calls these module-level functions with keyword arguments and a
per-event record (`CaptureConfig`, `ReturnCaptureConfig`, `CallerCalledFrameConfig`)
that carries the scan's store, registries, stack builder and state factory.
They return nothing and catch nothing: a missing analysis, statement, state or
value only makes them return or skip.
"""

from __future__ import annotations

import inspect
import itertools
import weakref
from collections import deque
from collections.abc import Callable, Iterable
from contextvars import ContextVar
from dataclasses import dataclass
from types import FrameType
from typing import Any

from astroid import nodes
from pandas.core.indexing import NDFrameIndexerBase

from vexo_lanthor._uuids import random_uuid
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, FunctionMapping, State, UnstructuredState
from vexo_lanthor.engine.entities.scanner.state_factory import StateFactory
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import (
    ANON_RETURN,
    NodeInfo,
    find_enclosing_loop_astroid,
    get_loop_iterated_variables,
    is_list_comprehension,
    is_tuple_return,
    node_text,
    parse_node_info,
    split_tuple_return,
    tree_cache,
)
from vexo_lanthor.engine.implementations.scanner.helpers.bindings import ReturnedInto, plain_step, reads_as_seen
from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_stack_builder import FrameStackBuilder
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants
from vexo_lanthor.engine.implementations.scanner.helpers.loop_var_registry import LoopVarRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.plain_reads import MISSING as PLAIN_MISSING
from vexo_lanthor.engine.implementations.scanner.helpers.shared_atoms import is_shared_atom
from vexo_lanthor.engine.implementations.scanner.helpers.user_code_registry import UserCodeRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vexo_lanthor.engine.utils.column_crossing import kept_columns_source

ASSIGN_FUNCTION_NAME = "Assign"
ANONYMOUS_FUNCTION_NAME = "Anonymous"
UNMAPPED_RETURN_MESSAGE = "Unable to get AST node for return statement"
# The name under which a statement's state of an object returned into it is kept (`handed_again`).
RETURNED_INTO = "<returned>"

# Stands for a value that was not found; None is a real value.
MISSING = object()

# Queues of split tuple assignments still to hand out, by (frame identity, its
# start count, statement).  A context variable, so every thread and asyncio task
# works on its own; keyed by frame and statement, so a callee's tuple line never
# takes the elements of its caller's.
TupleQueues = dict[tuple[int, int, nodes.NodeNG], deque[nodes.Assign]]


class UnableToGetSourceError(Exception):
    """Custom exception for when source code cannot be retrieved for a given frame."""


@dataclass
class CaptureConfig:
    """What the line captures need of the scan."""

    scan_results: AbstractCodeScannerResult
    parser_registry: ParserRegistry
    user_function_registry: UserFunctionRegistry
    loop_var_registry: LoopVarRegistry
    types_to_capture: tuple[type, ...]
    # Gives a statement run before the current line its own loops' stack (`FrameStackBuilder.statement_stack`).
    frame_stack_builder: FrameStackBuilder | None = None


@dataclass
class ReturnCaptureConfig:
    """What the return capture needs of the scan."""

    scan_results: AbstractCodeScannerResult
    parser_registry: ParserRegistry
    user_function_registry: UserFunctionRegistry
    user_code_registry: UserCodeRegistry
    frame_stack_builder: FrameStackBuilder
    state_factory: StateFactory
    return_tuple_var: ContextVar[TupleQueues | None]


@dataclass
class CallerCalledFrameConfig:
    """The two frames of one return or yield: the one that receives the value and the one that hands it over."""

    caller_frame: FrameType | None
    called_frame: FrameType


# Derived from syntax trees that never change, emptied at every parse (`tree_cache`).
_tuple_splits: dict[nodes.NodeNG, tuple[nodes.Assign, ...]] = tree_cache()
_loop_pairs: dict[nodes.NodeNG, frozenset[tuple[str, int]]] = tree_cache()
# Capture targets of a scope, sorted by (line, name), valid while the scope's target count is unchanged
# (targets only ever grow).
_scope_targets: dict[nodes.NodeNG, tuple[int, tuple[NodeInfo, ...]]] = tree_cache()


def _link(new_state: State, parent: State, function_mapping: FunctionMapping) -> None:
    new_state.parent.add(parent)
    parent.children.add(new_state)
    function_mapping.function_arguments.add(parent.state_id)


def link_state_to_parents(
    *,
    new_state: State,
    value: Any,
    unfiltered_parents: dict[str, set[str]],
    function_mapping: FunctionMapping,
    scan_results: AbstractCodeScannerResult,
    locals_snapshot: dict[str, Any],
    user_functions: UserFunctionRegistry,
) -> None:
    """Link a not yet stored state to the states it was computed from."""
    # Rule 1: the very object is already recorded at this stack or inside it
    # (a user function returning what it recorded): the shallowest such state,
    # "inside" read on the stacks' texts joined with "-", not element by element.
    best_assign = scan_results.get_state_inside(id(value), new_state.func_stack)
    if best_assign is not None:
        _link(new_state, best_assign, function_mapping)
        function_mapping.function_name = ASSIGN_FUNCTION_NAME
        return

    # Rule 2: the recorded variables the statement reads, and the recorded tables a list, tuple or dict it
    # reads holds (`pd.concat(parts)` comes from each part, whether or not the list itself was recorded).
    if isinstance(new_state, AbstractDataState):
        read = (locals_snapshot.get(name, MISSING) for name in unfiltered_parents)
        for member in member_states(new_state, read, scan_results):
            _link(new_state, member, function_mapping)

    def readable(name: str) -> bool:
        if name not in locals_snapshot:
            return False
        if scan_results.has_state_name(name):
            return True
        # Assigned by the statement before on the same line: recorded there, named only at the next line event.
        state = scan_results.get_best_state_by_id_and_func_stack(id(locals_snapshot[name]), new_state.func_stack)
        return state is not None and state.line_no == new_state.line_no

    parents = [name for name in unfiltered_parents if readable(name)]
    if not parents:
        return
    parent_state_mapping: dict[State, set[str]] = {}
    for name in parents:
        state = scan_results.get_best_state_by_id_and_func_stack(id(locals_snapshot[name]), new_state.func_stack)
        if state is not None and state not in parent_state_mapping:
            parent_state_mapping[state] = unfiltered_parents[name]
    for state in parent_state_mapping:
        if function_mapping.function_name in user_functions:
            # The called user function's last state stands in for the first variable read.
            last_state = scan_results.get_last_state_from_func_name(function_mapping.function_name)
            if last_state is not None:
                _link(new_state, last_state, function_mapping)
                function_mapping.function_name = ASSIGN_FUNCTION_NAME
                continue
            # A user function that recorded nothing leaves its arguments as the parents.
        _link(new_state, state, function_mapping)


# A container read as a statement's input is looked into this far: its first members say where it comes
# from, and a list of a million numbers must not cost a million lookups at each state it feeds.
_MEMBERS_LOOKED_AT = 256


def member_states(new_state: State, containers: Iterable[Any], scan_results: AbstractCodeScannerResult) -> list[State]:
    """The recorded data states of the members of the lists, tuples and dicts (their values) among
    `containers`, as seen from the new state's stack: a statement that reads such a container (or a call it
    hands one to, `pd.concat(list(pool.map(part, frames)))`) computes its value from those members."""
    known = scan_results.known_object_ids()
    found: list[State] = []
    # By identity: a list of the found states compared each with each costs the square of the members.
    found_ids: set[int] = set()
    for container in containers:
        if isinstance(container, dict):
            members: Iterable[Any] = container.values()
        elif isinstance(container, (list, tuple)):
            members = container
        else:
            continue
        try:
            for member in itertools.islice(members, _MEMBERS_LOOKED_AT):
                if member is new_state.value or id(member) not in known:
                    continue
                state = scan_results.get_best_state_by_id_and_func_stack(id(member), new_state.func_stack)
                if isinstance(state, AbstractDataState) and state is not new_state and id(state) not in found_ids:
                    found_ids.add(id(state))
                    found.append(state)
        except RuntimeError:
            # Changed by another thread while read: what was read so far stands.
            continue
    return found


def _arguments(called_frame: FrameType | None) -> list[Any]:
    """The values of the returning call's parameters but a method's ``self``, read off its frame at the
    return."""
    if called_frame is None:
        return []
    code = called_frame.f_code
    count = code.co_argcount + code.co_kwonlyargcount
    count += bool(code.co_flags & inspect.CO_VARARGS) + bool(code.co_flags & inspect.CO_VARKEYWORDS)
    names = [name for name in code.co_varnames[:count] if name != "self"]
    if not names:
        return []
    try:
        frame_locals = called_frame.f_locals
        return [frame_locals.get(name) for name in names]
    except Exception:  # noqa: BLE001 - a frame whose locals cannot be read hands over nothing
        return []


def argument_containers(called_frame: FrameType | None) -> list[Any]:
    """The lists, tuples and dicts a returning library call was handed as its arguments (`objs` of
    `pd.concat`, a ``*args`` tuple, a ``**kwargs`` dict), read off its frame at the return."""
    return [value for value in _arguments(called_frame) if isinstance(value, (list, tuple, dict))]


def handed_to_call(called_frame: FrameType | None, value: Any) -> bool:
    """Whether the returning call was handed ``value``: as an argument other than a method's ``self`` (a
    model's ``fit`` returns its own object), or as a member of a ``*args`` tuple, a ``**kwargs`` dict or a
    list or tuple argument (``Pair(parts[0], parts[1])``, ``Pair._make(parts)``: a named tuple's or a
    generated ``__init__``'s return holds what it was handed, made elsewhere)."""
    for argument in _arguments(called_frame):
        if argument is value:
            return True
        if type(argument) in (list, tuple, dict):
            members = argument.values() if type(argument) is dict else argument
            if any(member is value for member in itertools.islice(members, _MEMBERS_LOOKED_AT)):
                return True
    return False


def handed_states(returned: Iterable[ReturnedInto], called_frame: FrameType | None) -> list[State]:
    """Of the states a statement's calls returned into it so far (`ReturnedInto`), those whose value a
    library's returning call (``called_frame``) was handed, as an argument or as the object its method is
    bound to: ``f(src) - g()`` subtracts what ``g`` returned."""
    if called_frame is None or not returned:
        return []
    bound = _bound_self(called_frame)
    return [state for state, _node in returned if state.value is bound or handed_to_call(called_frame, state.value)]


def note_kept_columns(new_state: State, called_frame: FrameType | None,
                      scan_results: AbstractCodeScannerResult) -> State | None:
    """Record on a returned data state the recorded state whose columns it keeps in order, where the call
    that returned it is known to keep them (`kept_columns_source`); that state, or None."""
    if not isinstance(new_state, AbstractDataState):
        return None
    source = kept_columns_source(called_frame, new_state.value)
    if source is None:
        return None
    found = scan_results.get_dataframe_by_id_and_func_stack(id(source), new_state.func_stack)
    if found is None or found is new_state:
        return None
    new_state.columns_kept_from = found
    return found


def bound_object_state(new_state: State, called_frame: FrameType | None, scan_results: AbstractCodeScannerResult,
                       data_kind: type) -> State | None:
    """The state of the object a returning method was bound to, when the statement it returns into reads no
    data state of its own: the method came to the script through an object that delegates to it (a wrapper's
    ``__getattr__``, an attribute chain), and its result comes from that object as if the script had called it
    by name; of a pandas indexer's method, the table the indexer reads (``f().iloc[2:5]``). None otherwise (a
    function, an unrecorded object, a statement that already reads a table)."""
    if called_frame is None or any(isinstance(parent, data_kind) for parent in new_state.parent):
        return None
    bound = _picked_from_value(called_frame)
    if bound is None or bound is new_state.value:
        return None
    found = scan_results.get_best_state_by_id_and_func_stack(id(bound), new_state.func_stack)
    return found if isinstance(found, data_kind) and found is not new_state else None


def _bound_self(called_frame: FrameType) -> Any:
    """The object a method's frame is bound to (its first parameter, named ``self``); None for a function."""
    code = called_frame.f_code
    if not code.co_argcount or code.co_varnames[0] != "self":
        return None
    try:
        return called_frame.f_locals["self"]
    except (KeyError, AttributeError):
        return None


def _picked_from_value(called_frame: FrameType) -> Any:
    """The value a returning method took its result from: the object it was bound to, or, for a pandas
    indexer (`.iloc`, `.loc`, `.at`, `.iat`), the table the indexer reads; None for a function."""
    bound = _bound_self(called_frame)
    if isinstance(bound, NDFrameIndexerBase):
        return getattr(bound, "obj", None)
    return bound


def note_picked_from(new_state: State, called_frame: FrameType | None,
                     scan_results: AbstractCodeScannerResult) -> State | None:
    """The state of the value a returning method picked its result from, where the statement the result
    returns into recorded that value itself (`scaler.transform(X).iloc[:, ::-1]`: a step of the same
    statement); None otherwise (a function, a variable's value bound elsewhere, an unrecorded object).

    The result descends from that value, not from the statement's variables directly: they reach it
    only through the step, and the parents the step has leave the result's own. Where the step's columns
    stand for its source's by position only (a transformer's frame keeps the table's names over values
    it mapped, a view moved the columns), the result's names say nothing of the source's columns either,
    and it is recorded as linked to the step only by a crossing read from the values
    (`columns_moved_from`), unless the call keeps the step's columns in order itself
    (`columns_kept_from`, set before)."""
    if called_frame is None or not isinstance(new_state, AbstractDataState):
        return None
    picked = _picked_from_value(called_frame)
    if picked is None or picked is new_state.value:
        return None
    found = scan_results.get_best_state_by_id_and_func_stack(id(picked), new_state.func_stack)
    if (not isinstance(found, AbstractDataState) or found is new_state
            or found.node is not new_state.node or found.line_no != new_state.line_no):
        return None
    stood_for = {id(parent) for parent in found.parent}
    for parent in [parent for parent in new_state.parent if id(parent) in stood_for]:
        new_state.parent.discard(parent)
        parent.children.discard(new_state)
    if new_state.columns_kept_from is None and (found.columns_kept_from is not None
                                                or found.columns_moved_from is not None):
        new_state.columns_moved_from = found
    return found


def parameter_line(node: nodes.NodeNG | None, lineno: int) -> int:
    """The line a function's parameters are recorded at: its ``def`` line.

    A decorated function's code starts at its first decorator, the line its frame reports at the start.
    """
    if isinstance(node, (nodes.FunctionDef, nodes.AsyncFunctionDef)) and isinstance(node.fromlineno, int):
        return node.fromlineno
    return lineno


# The call expression each (caller's code, instruction) suspends at, or None where none is found.
_call_nodes: weakref.WeakKeyDictionary[Any, dict[int, nodes.Call | None]] = weakref.WeakKeyDictionary()


def _call_node(caller: FrameType, parser: AstParser) -> nodes.Call | None:
    """The call expression of the statement ``caller`` is suspended at whose span is its current instruction's."""
    code = caller.f_code
    by_offset = _call_nodes.get(code)
    if by_offset is None:
        by_offset = _call_nodes[code] = {}
    offset = caller.f_lasti
    if offset in by_offset:
        return by_offset[offset]
    found = None
    span = instruction_span(caller)
    statement = statement_of_frame(parser, caller) if span is not None else None
    if statement is not None:
        line, end_line, column, end_column = span
        for call in statement.nodes_of_class(nodes.Call):
            if (call.lineno, call.end_lineno, call.col_offset, call.end_col_offset) == (line, end_line, column,
                                                                                       end_column):
                found = call
                break
    by_offset[offset] = found
    return found


def _argument_name(frame: FrameType, caller: FrameType | None, parser_registry: ParserRegistry,
                   parameter: str) -> str | None:
    """The variable the caller's own argument expression for ``parameter`` reads (``f(limit)``: "limit"), or
    None where that expression is no plain name (a literal, a computation), or the call is not the caller's
    own expression (a library such as `map` calls the function)."""
    # Only a caller whose file the scan parsed (the user's) has call expressions of its own.
    parser = None if caller is None else parser_registry.get(caller)
    call = None if parser is None else _call_node(caller, parser)
    if call is None:
        return None
    for keyword in call.keywords or ():
        if keyword.arg == parameter:
            return keyword.value.name if isinstance(keyword.value, nodes.Name) else None
    code = frame.f_code
    positional = code.co_varnames[:code.co_argcount]
    if parameter not in positional:
        return None
    index = positional.index(parameter)
    arguments = list(call.args)
    if positional and positional[0] in ("self", "cls"):
        # Bound implicitly (`obj.method(x)`, `Class(x)`) unless the call hands the object itself first.
        first = arguments[0] if arguments else None
        explicit = isinstance(first, nodes.Name) and (
            caller.f_locals.get(first.name, MISSING) is frame.f_locals.get(positional[0], MISSING))
        if not explicit:
            index -= 1
    if index < 0 or index >= len(arguments) or any(isinstance(arg, nodes.Starred) for arg in arguments[:index + 1]):
        return None
    argument = arguments[index]
    return argument.name if isinstance(argument, nodes.Name) else None


def capture_from_call(
    frame: FrameType,
    parser_registry: ParserRegistry,
    func_stack: tuple[str, ...],
    scan_results: AbstractCodeScannerResult,
    locals_snapshot: dict[str, Any],
    caller: FrameType | None = None,
) -> None:
    """Capture relevant states from called frame.

    Each argument whose value has a state visible from the callee's stack gets
    a copy of that state in the callee's stack, named after the parameter. A
    shared value (a small int, a text, True) says nothing by its identity of
    where it came from: its parameter is a copy only of the state of the
    variable the caller's own argument expression names (``caller``'s call).
    """
    frame_ast_dict = parser_registry.get(frame)
    if frame_ast_dict is not None:
        if is_list_comprehension(frame_ast_dict.line_mappings.get(frame.f_lineno)):
            return
    else:
        frame_ast_dict = parser_registry.get_or_create(frame)
    node = frame_ast_dict.line_mappings.get(frame.f_lineno)
    for name, value in locals_snapshot.items():
        if name == "self" or isinstance(value, type):
            continue
        state = scan_results.get_parent_or_existing_state(value=value, func_stack=func_stack)
        if state is None:
            continue
        if is_shared_atom(value) and state.func_stack != func_stack:
            argument = _argument_name(frame, caller, parser_registry, name)
            if argument is None or (argument not in state.names and argument != state.state_name):
                continue
        if state.func_stack == func_stack:
            # One object passed under two parameters: the copy made for the
            # first is found; it only gains the name, never itself as a child.
            # A shared value under two parameters (``f(sensor, step)`` with both 3) is two variables.
            if not is_shared_atom(value):
                scan_results.add_state_name(state, name)
            continue
        plain = isinstance(state, UnstructuredState)
        # A plain value handed in anew at each call (a row number a helper passes on to its own helper):
        # the parameter's state of an earlier call from the same caller's state takes it, one state per
        # parameter and caller's variable however many calls the loop makes.
        called_from = (name, state.state_id)
        earlier = scan_results.statement_state(node, func_stack, called_from, UnstructuredState) if plain else None
        if earlier is not None and state in earlier.parent and earlier.release is None:
            if earlier.value is not value:
                scan_results.hold_value(earlier, value, last_run=True)
            continue
        copy = state.model_copy(
            update={
                "state_id": random_uuid(),
                "node": node,
                "line_no": parameter_line(node, frame.f_lineno),
                "names": {name},
                "state_name": name,
                "parent": {state},
                # Its own set: a copy is a leaf until something is derived from it.
                "children": set(),
                "parent_func_mapping": FunctionMapping(
                    function_arguments={state.state_id}, function_name=ASSIGN_FUNCTION_NAME
                ),
                "func_stack": func_stack,
            }
        )
        state.children.add(copy)
        scan_results.add_result(copy)
        if plain:
            scan_results.note_statement_state(node, func_stack, called_from, copy, UnstructuredState)


def loop_variable_pairs(loop_node: nodes.NodeNG) -> frozenset[tuple[str, int]]:
    """The (name, line) pairs of a loop's iteration variables, nested loops included; worked out once per loop."""
    pairs = _loop_pairs.get(loop_node)
    if pairs is None:
        pairs = _loop_pairs[loop_node] = frozenset(get_loop_iterated_variables(loop_node))
    return pairs


def capture_local_variable_names(
    frame: FrameType,
    locals_items: list[tuple[str, Any]],
    func_stack: tuple[str, ...],
    capture_config: CaptureConfig,
) -> None:
    """Capture local variable names from a given frame.

    Known states take the names of the local variables that hold them, and the
    variables of the loops around the current line are recorded.
    """
    if frame.f_code.co_name == FrameConstants.LAMBDA_FUNC:
        return
    frame_ast_dict = capture_config.parser_registry.get(frame)
    if frame_ast_dict is None:
        return
    node = frame_ast_dict.line_mappings.get(frame.f_lineno)
    if node is not None:
        if is_list_comprehension(node):
            return
        loop_node = find_enclosing_loop_astroid(node)
        if loop_node is not None:
            capture_config.loop_var_registry.update(loop_variable_pairs(loop_node))
    name_recorded_locals(locals_items, func_stack, capture_config.scan_results)


def name_recorded_locals(
    locals_items: Iterable[tuple[str, Any]], func_stack: tuple[str, ...], scan_results: AbstractCodeScannerResult
) -> None:
    """Known states take the names of the local variables (``locals_items``) that hold them."""
    # Most locals hold values nothing recorded: one membership test each, no lookup.
    known = scan_results.known_object_ids()
    recorded = [(name, value) for name, value in locals_items if id(value) in known and not is_shared_atom(value)]
    for name, value in recorded:
        # A table a loop's statements write in turn has a state per statement, all named already: whichever
        # the rules below find, naming it changes nothing.
        if scan_results.named_throughout(id(value), name):
            continue
        # The exact key settles most lookups without the walk (or the lock) of the best-state rule.
        state = scan_results.get_state_by_id_and_func_stack(id(value), func_stack)
        if state is None:
            state = scan_results.get_best_state_by_id_and_func_stack(id(value), func_stack)
        if state is not None:
            scan_results.add_state_name(state, name)
            if state.state_name is None:
                state.state_name = name


def _sorted_scope_targets(parser: AstParser, scope: nodes.NodeNG) -> tuple[NodeInfo, ...]:
    count = len(parser.locals_to_capture.get(scope, ()))
    cached = _scope_targets.get(scope)
    if cached is not None and cached[0] == count:
        return cached[1]
    by_line = parser.scope_line_object_mappings(scope)
    # Sets of targets have no order of their own: line, then name, keeps runs reproducible.
    targets = tuple(
        info
        for line in sorted(by_line)
        for info in sorted(by_line[line], key=lambda info: (info.local_name, repr(info.qname), repr(info.pytype)))
    )
    _scope_targets[scope] = (count, targets)
    return targets


def capture_unstructured_local_variables(
    frame: FrameType,
    locals_items: list[tuple[str, Any]],
    func_stack: tuple[str, ...],
    capture_config: CaptureConfig,
    first: tuple[tuple[NodeInfo, str, int], ...] | None = None,
    earlier: tuple[frozenset[int], tuple[tuple[str, Any], ...]] | None = None,
) -> None:
    """Capture unstructured local variable names from a given frame.

    Capture targets of the frame's scope bound above the current line whose
    values no capture has recorded become linked `UnstructuredState` records.
    ``first``: when given, the targets looked at instead (the frame's last binders first, as the line
    plans list them); ``earlier`` as `capture_line_targets` takes it.
    """
    unstructured_parser = capture_config.parser_registry.get(frame)
    if unstructured_parser is None:
        return
    lineno = frame.f_lineno
    scope = unstructured_parser.scope_mappings.get(lineno)
    if scope is None:
        return
    targets = _sorted_scope_targets(unstructured_parser, scope)
    if not targets:
        return
    listed = first if first is not None else line_targets(targets, lineno)
    capture_line_targets(listed, dict(locals_items), func_stack, capture_config, earlier=earlier, frame=frame)


def line_targets(targets: tuple[NodeInfo, ...], lineno: int) -> tuple[tuple[NodeInfo, str, int], ...]:
    """The targets of a scope a line event at ``lineno`` looks at, each with its name and line: those bound
    by a statement above the line (captured at a later line of the frame, never at the statement's own)."""
    return tuple(
        (target, target.local_name, target.node.lineno)
        for target in targets
        if target.node is not None and isinstance(target.node.lineno, int) and lineno > target.node.lineno
    )


def capture_line_targets(
    targets: tuple[tuple[NodeInfo, str, int], ...],
    frame_locals: Any,
    func_stack: tuple[str, ...],
    capture_config: CaptureConfig,
    earlier: tuple[frozenset[int], tuple[tuple[str, Any], ...]] | None = None,
    frame: FrameType | None = None,
) -> None:
    """Record the values of ``targets`` (`line_targets`) the frame's locals (a mapping) hold and no capture
    has recorded: a new `UnstructuredState` at its statement, or the statement's earlier state holding
    the value. With ``frame`` (and the config's stack builder), each under its own statement's stack:
    ``func_stack`` is the current line's, inside a loop the statement may lie above.

    ``earlier``: the identities of a statement's targets and the values it read, before it ran, of names
    it binds (``s = s + i``): its first state is linked to the states of those values, which its run took
    out of the variables."""
    scan_results = capture_config.scan_results
    known = scan_results.known_object_ids()
    loop_vars = capture_config.loop_var_registry
    read_earlier = earlier
    builder = capture_config.frame_stack_builder if frame is not None else None
    line_stack = func_stack
    position = None  # the frame's, found at the first target that needs its statement's stack
    for target, local_name, target_line in targets:
        value = frame_locals.get(local_name, MISSING)
        if value is MISSING or id(value) in known:
            continue
        mapped_node = target.node
        if builder is not None:
            if position is None:
                position = builder.frame_position(frame)
            func_stack = builder.statement_stack(frame, line_stack, mapped_node, position)
        earlier = scan_results.statement_state(mapped_node, func_stack, local_name, UnstructuredState)
        if earlier is not None:
            # The statement ran again (a running total in a loop): one state, holding its last value,
            # linked as at its first run; a new state a run would make the cost grow with the iterations.
            # A loop's own variable keeps its first iteration's, as the end of the scan keeps it.
            if (local_name, target_line) not in loop_vars:
                scan_results.hold_value(earlier, value, last_run=True)
            continue
        function_mapping = FunctionMapping()
        unfiltered_parents, _assigned = parse_node_info(mapped_node)
        read_before = frame_locals
        if read_earlier is not None and id(target) in read_earlier[0]:
            read_before = {**frame_locals, **dict(read_earlier[1])}
        unstructured_state = UnstructuredState(
            names={local_name},
            state_name=local_name,
            line_no=mapped_node.lineno,
            value=value,
            func_stack=func_stack,
            node=mapped_node,
            parent_func_mapping=function_mapping,
        )
        link_state_to_parents(
            new_state=unstructured_state,
            value=value,
            unfiltered_parents=unfiltered_parents,
            function_mapping=function_mapping,
            locals_snapshot=read_before,
            scan_results=scan_results,
            user_functions=capture_config.user_function_registry,
        )
        mapping = unstructured_state.parent_func_mapping
        if mapping is not None and mapping.function_name == ANONYMOUS_FUNCTION_NAME:
            source = mapped_node
            if isinstance(mapped_node, (nodes.Assign, nodes.AnnAssign)) and mapped_node.value is not None:
                source = mapped_node.value
            mapping.function_name = node_text(source)
        scan_results.add_result(unstructured_state)
        scan_results.note_statement_state(mapped_node, func_stack, local_name, unstructured_state, UnstructuredState)


def _tuple_split(node: nodes.Assign) -> tuple[nodes.Assign, ...]:
    split = _tuple_splits.get(node)
    if split is None:
        split = _tuple_splits[node] = tuple(split_tuple_return(node))
    return split


def instruction_span(frame: FrameType) -> tuple[int, int, int, int] | None:
    """(line, end line, column, end column) of the source the frame's current instruction comes from, if known."""
    position = next(itertools.islice(frame.f_code.co_positions(), frame.f_lasti // 2, None), None)
    if position is None or None in position:
        return None
    return position  # type: ignore[return-value]


def statement_of_frame(parser: AstParser, frame: FrameType) -> nodes.NodeNG | None:
    """The statement the frame is executing: its line's statement, or on a line that several statements
    share, the one holding the current instruction."""
    lineno = frame.f_lineno
    if lineno in parser.shared_lines:
        return parser.statement_at(lineno, instruction_span(frame))
    return parser.line_mappings.get(lineno)


def received_reads(node: nodes.NodeNG, reads: dict[str, set[str]], line: int | None) -> dict[str, set[str]]:
    """What a value returned into ``node`` at ``line`` is made of, of the names the statement reads
    (`parse_node_info`): at a loop's header, what its iterator reads (the generator, the table it walks),
    never the names its body reads (the model each batch is fitted to, the list its rows are kept in)."""
    if isinstance(node, nodes.For) and line == node.lineno:
        header = _header_names.get(node)
        if header is None:
            header = _header_names[node] = frozenset(name.name for name in node.iter.nodes_of_class(nodes.Name))
        return {name: operations for name, operations in reads.items() if name in header}
    return reads


# The names a loop's iterator reads, by loop: asked at every value the iterator hands out.
_header_names: dict[nodes.For, frozenset[str]] = tree_cache()


def _split_holding_call(caller_frame: FrameType, split: tuple[nodes.Assign, ...]) -> nodes.Assign | None:
    """The split assignment whose value span holds the instruction the caller is suspended at."""
    position = instruction_span(caller_frame)
    if position is None:
        return None
    line, end_line, column, end_column = position
    for assign in split:
        value = assign.value
        if None in (value.lineno, value.col_offset, value.end_lineno, value.end_col_offset):
            continue
        if (value.lineno, value.col_offset) <= (line, column) and (end_line, end_column) <= (
            value.end_lineno,
            value.end_col_offset,
        ):
            return assign
    return None


def _steps_after_call(statement: nodes.NodeNG, span: tuple[int, int, int, int]) -> tuple[tuple[str, Any], ...]:
    """The attribute and constant item steps (`plain_step`'s) the statement takes of the value of its call at
    ``span`` (the call's own source), in order: ``h().frame.values`` gives (``.frame``, ``.values``),
    ``getattr(h(), "frame")`` and ``h()["t"]`` one step each. Empty where the call's value goes elsewhere."""
    line, end_line, column, end_column = span
    call = next((each for each in statement.nodes_of_class(nodes.Call)
                 if (each.lineno, each.end_lineno, each.col_offset, each.end_col_offset) == (
                     line, end_line, column, end_column)), None)
    steps: list[tuple[str, Any]] = []
    node = call
    while node is not None:
        parent = node.parent
        if isinstance(parent, nodes.Attribute) and parent.expr is node:
            if isinstance(parent.parent, nodes.Call) and parent.parent.func is parent:
                # A method called (``f().sum()``): what it hands back is its own call's result.
                break
            steps.append((".", parent.attrname))
        elif isinstance(parent, nodes.Subscript) and parent.value is node and isinstance(parent.slice, nodes.Const) and (
                type(parent.slice.value) in (str, int)):
            steps.append(("[]", parent.slice.value))
        elif (isinstance(parent, nodes.Call) and isinstance(parent.func, nodes.Name) and parent.func.name == "getattr"
              and len(parent.args) >= 2 and parent.args[0] is node and isinstance(parent.args[1], nodes.Const)
              and type(parent.args[1].value) is str):
            steps.append((".", parent.args[1].value))
        else:
            break
        node = parent
    return tuple(steps)


def steps_after_call_at(caller_frame: FrameType, statement: nodes.NodeNG) -> tuple[tuple[str, Any], ...]:
    """The steps (`_steps_after_call`) the caller's statement takes of the value of the call it is suspended
    at; () where positions do not tell. The scanners keep the answer per instruction in a scan."""
    span = instruction_span(caller_frame)
    return () if span is None else _steps_after_call(statement, span)


def states_read_through(scan_results: Any, value: Any, steps: tuple[tuple[str, Any], ...],
                        func_stack: Callable[[], Any]) -> list[State]:
    """The states of the recorded objects a statement reads out of ``value``, a call's result, by the attribute
    and constant item ``steps`` written right after the call (``h().frame * 2``, `steps_after_call_at`): no
    event shows those reads, so the statement's own reading cannot see what it made its value of. Each step
    is read as `plain_step` reads a name's; each state is found under the receiving frame's stack
    (``func_stack`` makes it, once a recorded object is met), a global's read inside a function among them;
    none refused."""
    if not steps:
        return []
    known = scan_results.known_object_ids()
    stack = None
    found: list[State] = []
    for step in steps:
        value = plain_step(value, step)
        if value is PLAIN_MISSING:
            break
        if id(value) not in known:
            continue
        if stack is None:
            stack = func_stack()
        # Under the frame's own stack, else under the one around it (a global's value read inside a function).
        state = scan_results.get_parent_or_existing_state(value, stack)
        if state is not None and state.value is value and not scan_results.refused(state):
            found.append(state)
    return found


def split_piece_at(caller_frame: FrameType, node: nodes.Assign) -> nodes.Assign | None:
    """Of a tuple assignment's pieces (``a, b = f(x), g(y)``), the one whose value holds the instruction the
    caller is suspended at; None where positions do not tell."""
    return _split_holding_call(caller_frame, _tuple_split(node))


def tuple_pieces(node: nodes.Assign) -> tuple[nodes.Assign, ...]:
    """A tuple assignment's pieces, one assignment per element, the same objects at every call."""
    return _tuple_split(node)


def _get_mapped_node_for_return(
    caller_frame: FrameType,
    parser_registry: ParserRegistry,
    return_tuple_var: ContextVar[TupleQueues | None],
    frame_registry: FrameRegistry | None = None,
) -> nodes.NodeNG:
    """Get the AST node corresponding to the return statement in the caller frame."""
    frame_ast_dict = parser_registry.get_or_create(caller_frame)
    node = statement_of_frame(frame_ast_dict, caller_frame)
    if node is None:
        raise UnableToGetSourceError(UNMAPPED_RETURN_MESSAGE, caller_frame)
    if not is_tuple_return(node):
        return node
    split = _tuple_split(node)
    element = _split_holding_call(caller_frame, split)
    if element is not None:
        return element
    # No position to go by (positions compiled out, or a call the statement does
    # not show): hand the elements out in order, per frame and statement.
    queues = return_tuple_var.get()
    if queues is None:
        queues = {}
        return_tuple_var.set(queues)
    key = (id(caller_frame), 0 if frame_registry is None else frame_registry[caller_frame], node)
    queue = queues.get(key)
    if not queue:
        queue = queues[key] = deque(split)
    element = queue.popleft()
    if not queue:
        del queues[key]
    return element


def _handle_anonymous_return(*, frame: FrameType, return_value: Any, return_capture_config: ReturnCaptureConfig) -> None:
    """Record a value returned by a user function inside that function, named after the returned expression."""
    config = return_capture_config
    current_frame_ast_dict = config.parser_registry.get_or_create(frame)
    current_mapped_node = statement_of_frame(current_frame_ast_dict, frame)
    if current_mapped_node is None:
        raise UnableToGetSourceError(UNMAPPED_RETURN_MESSAGE, frame)
    if past_bound(config.scan_results, current_mapped_node,
                  named=isinstance(current_mapped_node, nodes.Return) and current_mapped_node.value is not None,
                  value=return_value):
        return
    current_func_stack = config.frame_stack_builder.create_func_stack(frame)
    if config.scan_results.get_state_by_id_and_func_stack(id(return_value), current_func_stack) is not None:
        return
    anonymous_returning_state = config.state_factory.create_state(
        lineno=frame.f_lineno, value=return_value, func_stack=current_func_stack
    )
    if anonymous_returning_state is None:
        raise ValueError("Unable to create state from return value")
    anonymous_returning_state.node = current_mapped_node
    current_unfiltered_parents, _assigned = parse_node_info(current_mapped_node)
    current_function_mapping = FunctionMapping()
    if isinstance(current_mapped_node, nodes.Return) and current_mapped_node.value is not None:
        func_name = node_text(current_mapped_node.value)
        current_function_mapping.function_name = func_name
        anonymous_returning_state.names.add(func_name)
    link_state_to_parents(
        new_state=anonymous_returning_state,
        value=return_value,
        unfiltered_parents=current_unfiltered_parents,
        function_mapping=current_function_mapping,
        locals_snapshot=reads_as_seen(frame, current_unfiltered_parents),
        scan_results=config.scan_results,
        user_functions=config.user_function_registry,
    )
    if not anonymous_returning_state.parent:
        # A value read out of a holder the store does not know (``return keep['t']``) whose object is a global's
        # recorded value: that state is its parent.
        enclosing = config.scan_results.get_enclosing_state(id(return_value), current_func_stack, AbstractDataState)
        if enclosing is not None and enclosing.value is return_value:
            _link(anonymous_returning_state, enclosing, current_function_mapping)
    anonymous_returning_state.parent_func_mapping = current_function_mapping
    config.scan_results.add_result(anonymous_returning_state)


def past_bound(scan_results: Any, node: Any, named: bool, value: Any, offset: int | None = None) -> bool:
    """Whether the statement ``node`` stores no more states of its ``named`` kind or its nameless one received
    at ``offset`` (past its bound, or the scan past its floor) of ``value``: its captures need not be made."""
    full = getattr(scan_results, "statement_past_bound", None)
    return full is not None and full(node, named, value, offset)


def handed_again(scan_results: Any, node: Any, func_stack: Any, name: Any, value: Any) -> State | None:
    """The state an earlier run of ``node`` recorded of ``value`` handed to it under ``name``, now holding it
    again; None where there is none (or the store keeps no such record)."""
    again = getattr(scan_results, "handed_again", None)
    return None if again is None else again(node, func_stack, name, value)


def note_handed(scan_results: Any, node: Any, func_stack: Any, name: Any, value: Any, state: State) -> None:
    note = getattr(scan_results, "note_handed", None)
    if note is not None:
        note(node, func_stack, name, value, state)


def _move_to_receiving_statement(state: State, caller_frame: FrameType, parser_registry: ParserRegistry) -> None:
    """Put a nameless state on the statement that now receives its value under a name.

    A library may hand back an object it made earlier (pandas returns the Series it cached for a column
    read in an earlier statement): the state recorded there, still nameless, gets its name here, so this
    is its line and statement; the statement that happened to make it first only read it.
    """
    parser = parser_registry.get(caller_frame)
    if parser is None:
        return
    node = statement_of_frame(parser, caller_frame)
    if node is None:
        return
    if is_tuple_return(node):
        # Only by position: handing out queued elements here would take one from the capture it belongs to.
        node = _split_holding_call(caller_frame, _tuple_split(node))
        if node is None:
            return
    if node is state.node:
        return
    _unfiltered_parents, assigned = parse_node_info(node)
    if not assigned or ANON_RETURN in assigned:
        return
    state.line_no = caller_frame.f_lineno
    state.node = node


def capture_from_return(
    frames: CallerCalledFrameConfig,
    return_value: Any,
    function_mapping: FunctionMapping | list[FunctionMapping],
    return_capture_config: ReturnCaptureConfig,
    handed_back: list[State] | None = None,
) -> State | None:
    """Capture the return value from called frame; the state it made, if any. A value the store knows
    under the receiving frame's stack makes none: its state goes into ``handed_back``, when given.

    The value becomes a state in the receiving frame's stack, tied to the
    receiving statement and linked to what that statement reads; a returning
    user function also records it inside itself first. ``function_mapping`` may be a list its captures share,
    empty until one of them makes a state: the mapping is made then (most captures past their statement's
    bound make none).
    """
    config = return_capture_config
    caller_frame = frames.caller_frame
    if caller_frame is None:
        return
    scan_results = config.scan_results
    func_stack = config.frame_stack_builder.create_func_stack(caller_frame)
    existing = scan_results.get_state_by_id_and_func_stack(id(return_value), func_stack)
    if existing is not None:
        # A value the call was handed was made where it was recorded: the receiving statement only holds it.
        if not existing.names and not handed_to_call(frames.called_frame, return_value):
            _move_to_receiving_statement(existing, caller_frame, config.parser_registry)
        if handed_back is not None:
            handed_back.append(existing)
        return
    if (frames.called_frame is not None and not config.user_code_registry.is_user_code(frames.called_frame)
            and handed_to_call(frames.called_frame, return_value)):
        # A library's call that hands back what it was handed (a named tuple's or a generated ``__init__``'s
        # fields) made none of it: the receiving statement's own reading (`statement_bindings`) decides.
        return
    mapped_node = _get_mapped_node_for_return(
        caller_frame, config.parser_registry, config.return_tuple_var, config.frame_stack_builder.frame_registry
    )
    unfiltered_parents, return_names = parse_node_info(mapped_node)
    unfiltered_parents = received_reads(mapped_node, unfiltered_parents, caller_frame.f_lineno)
    if not unfiltered_parents or not return_names:
        return
    if past_bound(scan_results, mapped_node,
                  named=ANON_RETURN in return_names and isinstance(mapped_node, nodes.Return) and (
                      mapped_node.value is not None), value=return_value, offset=caller_frame.f_lasti):
        return
    if handed_again(scan_results, mapped_node, func_stack, RETURNED_INTO, return_value) is not None:
        # The statement received this object at an earlier run (a context manager's enter in a loop, whose
        # exit changed it meanwhile): its state takes the last run's value.
        return
    if isinstance(function_mapping, list):
        if not function_mapping:
            function_mapping.append(FunctionMapping())
        function_mapping = function_mapping[0]
    for operations in unfiltered_parents.values():
        if operations:
            # Sets have no order: the smallest name keeps runs reproducible.
            function_mapping.function_name = min(operations)
            break
    returned_state = config.state_factory.create_state(
        lineno=caller_frame.f_lineno, value=return_value, func_stack=func_stack
    )
    if returned_state is None:
        raise ValueError("Unable to create state from return value")
    returned_state.node = mapped_node
    if ANON_RETURN in return_names and isinstance(mapped_node, nodes.Return) and mapped_node.value is not None:
        returned_state.names.add(node_text(mapped_node.value))
    returned_state.parent_func_mapping = function_mapping
    if config.user_code_registry.is_user_code(frames.called_frame):
        _handle_anonymous_return(frame=frames.called_frame, return_value=return_value, return_capture_config=config)
    link_state_to_parents(
        new_state=returned_state,
        value=return_value,
        unfiltered_parents=unfiltered_parents,
        function_mapping=function_mapping,
        locals_snapshot=reads_as_seen(caller_frame, unfiltered_parents),
        scan_results=scan_results,
        user_functions=config.user_function_registry,
    )
    bound = bound_object_state(returned_state, frames.called_frame, scan_results, AbstractDataState)
    if bound is not None:
        _link(returned_state, bound, function_mapping)
    kept_from = note_kept_columns(returned_state, frames.called_frame, scan_results)
    if kept_from is not None and kept_from not in returned_state.parent:
        _link(returned_state, kept_from, function_mapping)
    picked_from = note_picked_from(returned_state, frames.called_frame, scan_results)
    if picked_from is not None and picked_from not in returned_state.parent:
        _link(returned_state, picked_from, function_mapping)
    if isinstance(returned_state, AbstractDataState) and not config.user_code_registry.is_user_code(frames.called_frame):
        # A library call handed a list of recorded tables (built inside the statement) made the value.
        for member in member_states(returned_state, argument_containers(frames.called_frame), scan_results):
            _link(returned_state, member, function_mapping)
    # The instruction it returned to and the event's one mapping tell this statement's earlier runs from
    # the other values of this run.
    scan_results.add_result(returned_state, step=(caller_frame.f_lasti, function_mapping))
    note_handed(scan_results, mapped_node, func_stack, RETURNED_INTO, return_value, returned_state)
    return returned_state
