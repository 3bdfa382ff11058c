"""Statements that change a recorded table or array in place, and the state each change records at its line.

A subscript or attribute assignment (``frame.loc[mask, "price"] = ...``, ``arr[:8, 1] = ...``), an
augmented assignment (``frame["a"] *= 1000``), a method called with ``inplace=True``, ``insert`` and
``del`` of an item or attribute change the object a variable holds without binding it anew: no value
returns into user code to show the change. Both tracers take a copy of the object before such a
statement runs (`SnapshotBudget.take`) and, once it has run, `record_change` makes every state of the
object hold the copy (they stand for the value as it was) and records a new state of the variable at
the statement, holding the object itself, whose parent is its state before.
"""

from __future__ import annotations

import logging
import sys
import threading
import weakref
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from types import CodeType, FrameType
from typing import Any

import numpy as np
import pandas as pd
from astroid import nodes

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, FunctionMapping, State
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import node_text, tree_cache
from vexo_lanthor.engine.implementations.scanner.helpers.value_release import value_bytes
from vexo_lanthor.engine.implementations.scanner.helpers.reached_objects import (
    asks_in_place,
    content_digest,
    reached_values,
    viewing_values,
)
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

logger = logging.getLogger(__name__)

__all__ = [
    "DEFAULT_SNAPSHOT_BUDGET",
    "PendingChange",
    "SnapshotBudget",
    "changed_before",
    "changed_in_place",
    "give_back",
    "reached_changes",
    "record_change",
    "record_if_changed",
    "statements_ahead",
    "variable_value",
    "view_in_copy",
]

# Methods that change the object they are called on whatever their arguments.
_CHANGING_METHODS = frozenset({"insert"})
# The copies one scan holds at once of values before their changes, in bytes: past it, the state before a
# change is marked as not kept.
DEFAULT_SNAPSHOT_BUDGET = 1 << 30

# How many statements after the running one a tracer without line events looks at (`statements_ahead`).
STATEMENTS_AHEAD = 8
# An import of a module already loaded calls no Python function either: it is passed over like the others.
_SIMPLE_STATEMENTS = (nodes.Assign, nodes.AugAssign, nodes.AnnAssign, nodes.Expr, nodes.Delete, nodes.Import,
                      nodes.ImportFrom, nodes.Pass)

# Derived from syntax trees that never change, emptied at every parse (`tree_cache`).
_changed: dict[nodes.NodeNG, tuple[str, ...]] = tree_cache()
_ahead: dict[nodes.NodeNG, tuple[nodes.NodeNG, ...]] = tree_cache()


def _variable_of(expression: nodes.NodeNG) -> str | None:
    """The variable whose object an item or attribute chain (``frame.loc[m, "a"]``) reaches into.

    A call on the way (``frame.head()["a"]``) makes a new object: the variable's own is not reached.
    """
    current = expression
    steps = 0
    while True:
        if isinstance(current, nodes.Subscript):
            current = current.value
        elif isinstance(current, (nodes.Attribute, nodes.AssignAttr, nodes.DelAttr)):
            current = current.expr
        elif isinstance(current, nodes.Name):
            return current.name if steps else None
        else:
            return None
        steps += 1


def _target_variables(target: nodes.NodeNG) -> list[str]:
    if isinstance(target, (nodes.Tuple, nodes.List)):
        return [name for element in target.elts for name in _target_variables(element)]
    if isinstance(target, nodes.Starred):
        return _target_variables(target.value)
    name = _variable_of(target)
    return [name] if name is not None else []


def _changing_call(call: nodes.Call) -> str | None:
    function = call.func
    if not isinstance(function, nodes.Attribute):
        return None
    in_place = function.attrname in _CHANGING_METHODS or asks_in_place(call)
    if not in_place:
        return None
    if isinstance(function.expr, nodes.Name):
        return function.expr.name
    return _variable_of(function.expr)


def _changed_names(statement: nodes.NodeNG) -> list[str]:
    if isinstance(statement, nodes.Assign):
        return [name for target in statement.targets for name in _target_variables(target)]
    if isinstance(statement, nodes.AugAssign):
        target = statement.target
        # ``arr *= 2`` changes the array itself and binds the same object again.
        if isinstance(target, nodes.AssignName):
            return [target.name]
        return _target_variables(target)
    if isinstance(statement, nodes.Delete):
        return [name for target in statement.targets for name in _target_variables(target)]
    if isinstance(statement, nodes.Expr) and isinstance(statement.value, nodes.Call):
        name = _changing_call(statement.value)
        return [name] if name is not None else []
    return []


def changed_in_place(statement: nodes.NodeNG | None) -> tuple[str, ...]:
    """The variables whose object ``statement`` may change in place, each once, in source order."""
    if statement is None:
        return ()
    names = _changed.get(statement)
    if names is None:
        names = _changed[statement] = tuple(dict.fromkeys(_changed_names(statement)))
    return names


def statements_ahead(statement: nodes.NodeNG | None) -> tuple[nodes.NodeNG, ...]:
    """The simple statements that run after ``statement`` (a function's first ones after its header)
    before anything that may branch, at most `STATEMENTS_AHEAD` of them; where a loop comes next, the
    first simple statements of its body too.

    An array changed in place calls no Python function, so a tracer that sees only calls and returns
    sees nothing while such a statement runs: it copies the arrays these statements change at its last
    event before them. A loop whose body calls nothing runs all its turns between two events: the copy
    taken before it stands for the value before its first turn.
    """
    if statement is None:
        return ()
    found = _ahead.get(statement)
    if found is not None:
        return found
    if isinstance(statement, (nodes.FunctionDef, nodes.AsyncFunctionDef)):
        following = statement.body[0] if statement.body else None
    elif isinstance(statement, _SIMPLE_STATEMENTS):
        following = statement.next_sibling()
    else:
        following = None
    ahead: list[nodes.NodeNG] = []
    following = _simple_run(following, ahead)
    if isinstance(following, (nodes.For, nodes.While)) and following.body:
        # Into the loop's body, and no further: its turns and what follows it may branch.
        _simple_run(following.body[0], ahead)
    found = _ahead[statement] = tuple(ahead)
    return found


_turns: dict[nodes.NodeNG, tuple[nodes.NodeNG, ...]] = tree_cache()


def loop_turn_statements(statement: nodes.NodeNG | None) -> tuple[nodes.NodeNG, ...]:
    """The simple statements other than ``statement`` that a later turn of the loops around it, in its own
    scope, runs: the body of the outermost one (nested loops and branches included, not the bodies of the
    functions, classes and lambdas it defines, which run in frames of their own). A tracer without line
    events sees none of them run when they call nothing: a change found after one of those turns may be
    theirs."""
    if statement is None:
        return ()
    found = _turns.get(statement)
    if found is not None:
        return found
    scope = statement.scope()
    outermost = None
    current = statement.parent
    while current is not None and current is not scope:
        if isinstance(current, (nodes.For, nodes.While)):
            outermost = current
        current = current.parent
    turn: list[nodes.NodeNG] = []
    if outermost is not None:
        pending = list(outermost.body)
        while pending:
            node = pending.pop()
            if isinstance(node, _SIMPLE_STATEMENTS):
                if node is not statement:
                    turn.append(node)
            elif not isinstance(node, (nodes.FunctionDef, nodes.AsyncFunctionDef, nodes.ClassDef)):
                pending.extend(child for child in node.get_children()
                               if isinstance(child, (nodes.Statement, nodes.MatchCase)))
    found = _turns[statement] = tuple(sorted(turn, key=lambda node: (node.fromlineno, node.col_offset)))
    return found


def _simple_run(following: nodes.NodeNG | None, ahead: list[nodes.NodeNG]) -> nodes.NodeNG | None:
    """Add ``following`` and the simple statements after it to ``ahead`` (up to `STATEMENTS_AHEAD` in all);
    returns the statement it stopped at."""
    while isinstance(following, _SIMPLE_STATEMENTS) and len(ahead) < STATEMENTS_AHEAD:
        ahead.append(following)
        following = following.next_sibling()
    return following


def variable_value(frame: FrameType, name: str) -> Any:
    """What ``name`` holds in the frame: its local, else its global (None when it holds nothing)."""
    frame_locals = frame.f_locals
    return frame_locals[name] if name in frame_locals else frame.f_globals.get(name)


class SnapshotBudget:
    """The copies of one scan, taken while the bytes of the copies alive at once stay within the budget.

    A copy counts while something holds it (the states it stands for, a pending change): its bytes come
    back when it is freed, so a loop that copies at every run holds only the copies its states still need.

    A copy no state holds any more (the state of a statement run again took the object back) is kept as
    the spare of the object it copied (`keep_spare`): the object's next copy is written into it when the
    two still have one layout (`_refill`), instead of a new object made and the spare freed. Two
    statements that change one table in turn, in a loop, copy it at every switch.
    """

    # False keeps no spares: every copy is a new object, the reference of `_refill`.
    keep_spares = True

    def __init__(self, limit: int = DEFAULT_SNAPSHOT_BUDGET) -> None:
        self.limit = limit
        self.held = 0
        # Copies of an earlier scan that are freed later give nothing back to this one.
        self._scan = 0
        self._lock = threading.Lock()
        # Identity of each copy alive -> its bytes.
        self._copies: dict[int, int] = {}
        # Identity of a copied object -> (a weak reference to it, a spare copy of it).
        self._spares: dict[int, tuple[weakref.ref[Any], Any]] = {}

    @property
    def left(self) -> int:
        return self.limit - self.held

    def reset(self) -> None:
        with self._lock:
            self._scan += 1
            self.held = 0
            self._copies = {}
        self.drop_spares()

    @staticmethod
    def can_copy(value: Any) -> bool:
        return isinstance(value, (pd.DataFrame, pd.Series, np.ndarray))

    def take(self, value: Any) -> Any | None:
        """A copy of ``value`` as it is now, or None when its kind has no copy here or it does not fit."""
        if not self.can_copy(value):
            return None
        if self._spares:
            spare = self._spares.pop(id(value), None)
            if spare is not None and spare[0]() is value and _refill(spare[1], value):
                return spare[1]
            del spare
        size = value_bytes(value)
        if size > self.left and self._spares:
            # The spares go before a copy is refused for want of room.
            self.drop_spares()
        with self._lock:
            if size > self.limit - self.held:
                return None
            self.held += size
            scan = self._scan
        copy = value.copy(deep=True) if isinstance(value, (pd.DataFrame, pd.Series)) else value.copy()
        self._copies[id(copy)] = size
        returned = weakref.finalize(copy, self._returned, scan, size, id(copy))
        returned.atexit = False
        return copy

    def keep_spare(self, value: Any, copy: Any, held: Iterable[int] = ()) -> None:
        """``copy``, a copy of ``value`` no state holds any more (its identity is not among ``held``), is kept
        for ``value``'s next copy, when it is one of this scan's and nothing else holds it: the caller's
        name for it is the one reference left."""
        if (self.keep_spares and id(copy) in self._copies and sys.getrefcount(copy) <= _SOLE_REFERENCE
                and id(copy) not in held and self.can_copy(value)):
            self._spares[id(value)] = (weakref.ref(value), copy)

    def drop_spares(self) -> None:
        """The scan ends: its spares go (a table's copy must not outlive the scan that made it)."""
        with self._lock:
            spares, self._spares = self._spares, {}
        spares.clear()

    def _returned(self, scan: int, size: int, key: int) -> None:
        with self._lock:
            if scan == self._scan:
                self.held -= size
                self._copies.pop(key, None)


def _references(value: Any) -> int:
    return sys.getrefcount(value)


def _sole_reference() -> int:
    """What `keep_spare`'s count reads of a copy one name of its caller holds: that name, the argument and
    the count's own."""
    held = object()
    return _references(held)


_SOLE_REFERENCE = _sole_reference()


def _refill(copy: Any, value: Any) -> bool:
    """Write ``value``'s content into ``copy``, an earlier copy of it, as ``value.copy()`` would make it,
    when the two have one layout: the same kind, shape, dtypes, blocks and axes. False, with ``copy``
    unchanged, otherwise."""
    if type(copy) is not type(value) or type(value) not in (np.ndarray, pd.DataFrame, pd.Series):
        return False
    if type(value) is np.ndarray:
        if copy.shape != value.shape or copy.dtype != value.dtype or not copy.flags.c_contiguous:
            return False
        np.copyto(copy, value)
        return True
    source, target = value._mgr, copy._mgr
    # A copy's attributes came from the value when it was made: `__finalize__` below sets them only where
    # the value has some, so a copy holding some is made anew.
    if type(source) is not type(target) or len(source.blocks) != len(target.blocks) or copy.attrs:
        return False
    # A copy's axes are views of the value's (`Index.is_`): a new index or new column labels are new
    # objects. Their names can be set in place, so they are compared too.
    for axis, copied in zip(source.axes, target.axes, strict=True):
        if not copied.is_(axis) or copied.names != axis.names:
            return False
    pairs = []
    for block, copied in zip(source.blocks, target.blocks, strict=True):
        values, into = block.values, copied.values
        # A block is made anew where a column is set, inserted or changes dtype: its placement with it.
        if (type(block) is not type(copied) or block.mgr_locs is not copied.mgr_locs
                or type(values) is not np.ndarray or type(into) is not np.ndarray
                or values.shape != into.shape or values.dtype != into.dtype):
            return False
        pairs.append((into, values))
    for into, values in pairs:
        np.copyto(into, values)
    # What `copy()` takes over besides the data: attributes, flags and a series' name. A table without
    # attributes, whose flags the copy has, leaves it nothing to take.
    if value.attrs or value._metadata or value.flags.allows_duplicate_labels != copy.flags.allows_duplicate_labels:
        copy.__finalize__(value, method="copy")
    return True


@dataclass
class PendingChange:
    """A statement that may change ``value`` (held by ``name``), with the copy taken before it ran (None: the
    copy did not fit the budget) and the state the change starts from."""

    name: str
    value: Any
    snapshot: Any | None
    line_no: int
    node: nodes.NodeNG
    func_stack: tuple[str, ...]
    before: State
    # Set when the statement only may change the value (it hands it to a call, writes through a view or a
    # holder of it): the digest of the value before, and a state is recorded only if it differs after.
    digest: tuple[Any, ...] | None = None
    # The statement at whose event the copy was taken, when a tracer without line events takes it ahead of
    # ``node``: the statements between the two ran since with no event of their own.
    copied_at: nodes.NodeNG | None = None


def changed_before(scan_results: AbstractCodeScannerResult, value: Any, func_stack: tuple[str, ...],
                   node: nodes.NodeNG) -> State | None:
    """The state a change of ``value`` at ``node`` starts from: its data state seen from ``func_stack``.

    None when the object has no data state, or when its state is this statement's own from an earlier
    run (a loop): that state stands for the statement's last run, so nothing new is recorded.
    """
    before = scan_results.get_best_state_by_id_and_func_stack(id(value), func_stack)
    if not isinstance(before, AbstractDataState):
        return None
    if before.node is node and before.func_stack == func_stack:
        # The statement runs again on the object its state holds: the state stands for its last run.
        unguard = getattr(scan_results, "unguard", None)
        if unguard is not None:
            unguard(before)
        return None
    return before


def record_change(scan_results: AbstractCodeScannerResult, change: PendingChange, current: Any,
                  budget: SnapshotBudget | None = None) -> State | None:
    """Record the change once its statement ran and ``current`` is what its variable holds now, in the
    scan's store (a `CodeScannerResult`: its ``hold_snapshot`` gives the earlier states the copy).

    A variable bound to another object meanwhile (an augmented assignment that made a new one) is a
    rebinding, which the return capture records: nothing is done here. A state the statement itself
    made of the object (the method that changed it returned it, or returned None on it, inside a loop)
    becomes the state after the change; so does the statement's state from an earlier run (a loop whose
    statements change the object in turn): a statement run again is one state, holding its last value,
    linked as at its first run.

    Without a copy (it did not fit the budget) the states before are marked as not kept, with a warning
    naming the variable and line, rather than left to hold the values the change gives them.
    """
    value, before = change.value, change.before
    if current is not value or before.value is not value:
        return None
    made_here = scan_results.get_state_by_id_and_func_stack(id(value), change.func_stack)
    if made_here is not None and (made_here is before or made_here.node is not change.node):
        made_here = None
    earlier = None if made_here is not None else scan_results.statement_state(
        change.node, change.func_stack, change.name, AbstractDataState)
    if earlier is not None and earlier is not before and earlier.value is not value and _still_used(
            scan_results, earlier):
        # The statement last ran on another object, which the script still holds (a loop writing each part
        # of a list in turn): that object keeps its state at this line, and this run's object gets its own.
        earlier = None
    if earlier is not None and earlier is not before and change.snapshot is not None:
        # The copy the statement's state held stands for nothing now: the next copy is written into it.
        copy = earlier.value
        scan_results.hand_over(value, change.snapshot, earlier)
        if budget is not None:
            budget.keep_spare(value, copy, scan_results.known_object_ids())
        if copy is not value:
            _link_to_own_before(earlier, before, change)
        del copy
        return earlier
    if change.snapshot is None:
        _refused(scan_results, change, keep=made_here)
    else:
        scan_results.hold_snapshot(value, change.snapshot, keep=made_here)
    if earlier is not None and earlier is not before:
        former = earlier.value
        scan_results.hold_value(earlier, value)
        if former is not value:
            _link_to_own_before(earlier, before, change)
        del former
        return earlier
    if not before.names:
        # The variable held the object before the statement: a tracer without line events may not have
        # named its state yet, and once the state holds the copy no variable will.
        scan_results.add_state_name(before, change.name)
        before.state_name = before.state_name or change.name
    state = made_here
    if state is None:
        state = DataStateFactory.create_datastate(
            line_no=change.line_no, value=value, func_stack=change.func_stack, node=change.node
        )
        if state is None:
            return None
        scan_results.add_result(state)
        refused = getattr(scan_results, "refused", None)
        if refused is not None and refused(state):
            # Past its statement's bound: the state standing for the rest there is marked, and stands for
            # this object too.
            scan_results.stand_for_writes(state)
            return None
    for parent in state.parent:
        parent.children.discard(state)
    state.parent = {before}
    before.children.add(state)
    state.line_no, state.state_name = change.line_no, change.name
    state.parent_func_mapping = FunctionMapping(
        function_arguments={before.state_id}, function_name=node_text(change.node)
    )
    scan_results.add_state_name(state, change.name)
    scan_results.note_statement_state(change.node, change.func_stack, change.name, state, AbstractDataState)
    regard_later = getattr(scan_results, "regard_later", None)
    if regard_later is not None:
        # Its statement may write on after the change was seen (a generator it drives): its line's digest
        # is the one after the statement.
        regard_later(state)
    return state


def _still_used(scan_results: AbstractCodeScannerResult, state: State) -> bool:
    """Whether the script may still read the object ``state`` holds: something besides the store holds it."""
    held_elsewhere = getattr(scan_results, "held_beyond_store", None)
    return held_elsewhere is not None and held_elsewhere(state)


# How many states up from the state before a change `_link_to_own_before` looks for the statement's own.
_LINK_SEARCH = 256


def _link_to_own_before(state: State, before: State, change: PendingChange) -> None:
    """``state``, the statement's state from an earlier run on another object (the object it held went with
    that run), stands for this run's object now: its parent is that object's state before the change.

    Left linked as it is when ``before`` comes from ``state`` (two statements writing in turn, one's
    state made from the other's: the link would close a ring) or when that cannot be told within
    `_LINK_SEARCH` states."""
    if before in state.parent and len(state.parent) == 1:
        return
    seen: set[int] = set()
    pending = [before]
    while pending:
        current = pending.pop()
        if current is state or len(seen) >= _LINK_SEARCH:
            return
        if id(current) in seen:
            continue
        seen.add(id(current))
        pending.extend(current.parent)
    for parent in state.parent:
        parent.children.discard(state)
    state.parent = {before}
    before.children.add(state)
    state.parent_func_mapping = FunctionMapping(
        function_arguments={before.state_id}, function_name=node_text(change.node))


def _refused(scan_results: AbstractCodeScannerResult, change: PendingChange, keep: State | None) -> None:
    text = (f"No copy of '{change.name}' could be kept before line {change.line_no} changed it in place (past "
            f"the budget of copies held at once): its earlier states are marked as not kept, and a change "
            f"before that line cannot be placed")
    logger.warning(text)
    scan_results.add_warning(text)
    scan_results.release_value(change.value, keep=keep, kept=False)


def view_in_copy(view: Any, array: Any, copy: Any) -> np.ndarray | None:
    """What ``view`` (an array whose memory lies inside ``array``'s) held when ``copy`` was taken of ``array``:
    the copy laid out as ``array`` is, read at the view's place in it. None when ``view`` is no such array,
    or ``array``'s memory is not one dense block (the place could not be told)."""
    if (type(view) is not np.ndarray or type(array) is not np.ndarray or type(copy) is not np.ndarray
            or view.dtype != array.dtype or copy.shape != array.shape or copy.dtype != array.dtype
            or not array.size or not view.size or view is array):
        return None
    if array.flags.c_contiguous:
        order = "C"
    elif array.flags.f_contiguous:
        order = "F"
    else:
        return None
    start = array.__array_interface__["data"][0]
    offset = view.__array_interface__["data"][0] - start
    low, high = np.lib.array_utils.byte_bounds(view)
    if offset < 0 or low < start or high > start + array.nbytes:
        return None
    laid_out = np.empty(array.shape, dtype=array.dtype, order=order)
    laid_out[...] = copy
    flat = laid_out.reshape(-1, order=order).view(np.uint8)
    try:
        return np.ndarray(view.shape, dtype=view.dtype, buffer=flat, offset=offset, strides=view.strides).copy()
    except (TypeError, ValueError):
        return None


def give_back(budget: SnapshotBudget, snapshot: Any) -> None:
    """A copy taken and not used (the value did not change, or a later copy replaces it) counts no longer.

    A budget that counts its copies while they are alive needs no word: dropping the copy gives it back.
    """
    release = getattr(budget, "release", None)
    if release is not None and snapshot is not None:
        release(snapshot)


def record_if_changed(scan_results: AbstractCodeScannerResult, budget: SnapshotBudget, change: PendingChange,
                      current: Any) -> State | None:
    """`record_change` for a change its statement's form shows (``current``: what its variable holds now),
    and for one the statement only may have made (a digest kept) when the content differs from before;
    an unchanged value's copy is given back to the budget."""
    if change.digest is None:
        return record_change(scan_results, change, current, budget)
    if content_digest(change.value) == change.digest:
        give_back(budget, change.snapshot)
        return None
    state = record_change(scan_results, change, change.value, budget)
    if state is None:
        give_back(budget, change.snapshot)
    return state


def _holding_name(frame: FrameType, value: Any, bound: Mapping[str, Any] | None) -> str | None:
    for name, held in (*(bound or {}).items(), *frame.f_locals.items()):
        if held is value:
            return name
    return None


def reached_changes(scan_results: AbstractCodeScannerResult, budget: SnapshotBudget, frame: FrameType,
                    statement: nodes.NodeNG, func_stack_of: Callable[[], tuple[str, ...]],
                    is_user_code: Callable[[CodeType], bool], taken: Iterable[Any] = (),
                    kept: Callable[[Any], bool] = lambda value: True, bound: Mapping[str, Any] | None = None,
                    through: Iterable[Any] = ()) -> list[PendingChange]:
    """The changes ``statement`` may make to recorded values it does not name as its targets (see
    `reached_objects`), each with a copy and the digest of the value before it runs; ``taken`` are the
    values already copied for it, ``kept`` says which kinds of value the caller copies here.

    The variable a new state is named by is the one holding the value in the frame (``X_test`` of a
    write through ``v = X_test[:8, 1]``), else the name of its state before.
    """
    known = scan_results.known_object_ids()

    def wanted(value: Any) -> bool:
        return id(value) in known and budget.can_copy(value) and kept(value)

    done = {id(value) for value in taken}
    unrecorded: list[Any] = []
    values = [value for value in reached_values(frame, statement, is_user_code, wanted, bound, unrecorded)
              if id(value) not in done]
    values += [value for value in through if id(value) in known and budget.can_copy(value)]
    written = [(bound or {}).get(name, variable_value(frame, name)) for name in changed_in_place(statement)]
    written += values + unrecorded
    live = getattr(scan_results, "recorded_values", None)
    if live is not None:
        values += [value for value in viewing_values(written, live) if id(value) not in done and wanted(value)]
    changes: list[PendingChange] = []
    func_stack: tuple[str, ...] | None = None
    for value in values:
        if id(value) in done:
            continue
        done.add(id(value))
        name = _holding_name(frame, value, bound)
        if func_stack is None:
            func_stack = func_stack_of()
        before = changed_before(scan_results, value, func_stack, statement)
        if before is None:
            continue
        name = name or before.state_name or min(before.names, default="")
        if not name:
            # A nameless step of some expression: the scan drops its state at the end.
            continue
        snapshot = budget.take(value)
        if snapshot is None:
            continue
        changes.append(PendingChange(
            name=name, value=value, snapshot=snapshot, line_no=statement.lineno,
            node=statement, func_stack=func_stack, before=before, digest=content_digest(snapshot)))
    return changes
