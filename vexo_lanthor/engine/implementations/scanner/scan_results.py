"""`CodeScannerResult`: the in-memory store of one scan's states, their lookups, end-of-scan clean-ups and candidates.

The capture engine fills it while the user's script runs; the daemon, the test
runner, the root-cause analysis and the LLM agents read it afterwards.  States
are keyed by (object identity, function stack); store order is the order in
which each key was first added.
"""

from __future__ import annotations

import bisect
import collections
import datetime
import functools
import heapq
import itertools
import numbers
import re
import sys
import logging
import threading
import weakref
from collections.abc import Iterable, KeysView
from dataclasses import dataclass
from types import MethodType
from typing import Any, TypeVar

import numpy as np
import pandas as pd

from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    AbstractAgentState,
    ORIGIN_FIRST_SEEN_AT_USE,
    AbstractDataState,
    ModelState,
    State,
    UnstructuredState,
    visit_key,
)
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory
from vexo_lanthor.engine.entities.scanner.func_stack import FuncStack
from vexo_lanthor.engine.implementations.scanner.helpers.value_release import (
    CHANGED_AFTER_LINE,
    NOT_KEPT,
    UNREACHABLE,
    ValueRelease,
    can_release,
    changed_after_line,
    content_digest,
    held_bytes,
    release_of,
    released_stand_in,
)
from vexo_lanthor.engine.implementations.scanner.stack_index import StackIndex
from vexo_lanthor.engine.interfaces.scanner.scan_results import (
    AbstractCodeScannerResult,
    ScanExceptionDict,
    plain_best_state,
    plain_state_inside,
)
from vexo_lanthor.engine.utils.column_crossing import columns_in_place
from vexo_lanthor.engine.utils.lineage_utils import create_lineage_graph_from_nodes
from vexo_lanthor.engine.implementations.scanner.helpers.shared_atoms import is_shared_atom

logger = logging.getLogger(__name__)

StateKey = tuple[int, tuple[str, ...]]
S = TypeVar("S", bound=State)

VALIDATION_LABELS_NAME = "validation_labels"
# What an array of objects must hold, in its first cells, to count as data.
_DATA_CELL_TYPES = (str, bytes, numbers.Number, datetime.date, datetime.timedelta, np.generic)
_CELLS_LOOKED_AT = 1000
# How far up from the training labels the source of the validation labels is looked for.
_LABEL_SOURCE_GENERATIONS = 3
# The fewest states stored between two passes that let unreachable values go (`release_unreachable`), and
# the bytes of arrays and tables stored that call a pass whatever their count. A pass costs a walk of the
# states still holding values: their number grows with the log of the states, and with the bytes stored
# over this.
_RELEASE_EVERY = 256
_RELEASE_BYTES = 128 << 20
# The states one statement keeps of the distinct objects it took (the members a loop wrote, the folds of a
# split, a helper's table at each call): past it one state, marked as the guard marks a state it cannot
# follow, stands for the rest, and the statement records nothing more. A walk or a test reads a handful of
# such objects (folds, splits, a few models); a statement run once per row or per call of a builtin would
# otherwise keep a state per row, whose cost (about 8 KB each, and the passes over them) grows with the run.
STATEMENT_OBJECTS = 32
# The floor under every scan: past this many states kept, or this many bytes of values only the states
# keep alive, the scan ends as a failure naming the statement. Each statement keeps at most
# `STATEMENT_OBJECTS` + 1 states, so the count is reached only by a script of some thousand statements
# each run on many objects; 25,000 states take about 200 MB. The bytes are those the scan alone holds (the
# script dropped the values): the copies taken before changes have their own budget of 1 GB
# (`DEFAULT_SNAPSHOT_BUDGET`), and twice that again is past anything a walk needs, well below what the
# daemon's machine holds.
SCAN_STATES = 25_000
SCAN_ALONE_BYTES = 2 << 30
# The containers a state of a function's statement lets go once the script dropped them, past
# `STATEMENT_OBJECTS` members: the list a loop appended every row, chunk or group to holds them all, and kept
# by its state after the function returned, the members of every such list would live until the scan's end.
# Exact types only (a subclass of the user's may hold more than its members).
_CONTAINERS_LET_GO = frozenset({list, dict, set, frozenset, tuple, collections.deque})


def _is_valid_model(state: ModelState) -> bool:
    """A model state is kept when its value has a bound ``predict``."""
    return type(getattr(state.value, "predict", None)) is MethodType


def _holds_data(state: State) -> bool:
    """False for a data state whose value is an array of objects none of which is a number or a text (the
    axes `plt.subplots` returns), or that has no rows (a 0-d array): such values take no data test."""
    if not isinstance(state, AbstractDataState):
        return True
    if not state.takes_tests:
        return False
    value = state.value
    if not isinstance(value, (np.ndarray, pd.Series)) or value.dtype != object:
        return True
    cells = [cell for cell in np.asarray(value, dtype=object).ravel()[:_CELLS_LOOKED_AT]
             if cell is not None and cell is not pd.NA]
    return not cells or any(isinstance(cell, _DATA_CELL_TYPES) for cell in cells)


def _is_data_root(state: State) -> bool:
    """Whether no data state lies above `state` (through parents that hold no data: a generator, a count,
    a path text): where a script's data starts, whichever values the scanner recorded around it. The
    monitoring scanner records such values, the profile hook cannot (no event for ``n = 600``); both
    start the data at the same tables."""
    seen, pending = {id(state)}, list(state.parent)
    while pending:
        parent = pending.pop()
        if id(parent) in seen:
            continue
        seen.add(id(parent))
        if isinstance(parent, AbstractDataState):
            return False
        pending.extend(parent.parent)
    return True


# A loop's element of a function stack: its header text, ",#" and its line.
_LOOP_ELEMENT = re.compile(r",#\d+$")


def user_function_stack(func_stack: tuple[str, ...]) -> tuple[str, ...]:
    """The stack's functions and loops without their call sites: "main", "predict_proba", a loop header.

    A call element is the function's name joined to a digest of the calling frame, which differs from
    call to call when a library calls the user's function (a cross-validation calls a method per fold).
    """
    if isinstance(func_stack, FuncStack) and map_stacks_by_node:
        # Kept by each stack and grown from its parent's: every pass that lets values go asks it of every
        # stored state, and the tuples of a recursion's stacks would cost its depth at each of its frames.
        return func_stack.mapped(_user_element)
    try:
        # By the texts: a kept stack would hold every stack its scan grew from the same root.
        return _user_function_stack(func_stack.elements if isinstance(func_stack, FuncStack) else func_stack)
    except TypeError:
        # Not hashable (a list): worked out as it is.
        return _user_function_stack.__wrapped__(func_stack)


# `user_function_stack` of a stack grown by the scanners is grown with it; False works it out from the
# stack's texts, its reference.
map_stacks_by_node = True


@functools.lru_cache(maxsize=8192)
def _user_element(element: str) -> str:
    return element if _LOOP_ELEMENT.search(element) else element.split(",", 1)[0]


@functools.lru_cache(maxsize=8192)
def _user_function_stack(func_stack: tuple[str, ...]) -> tuple[str, ...]:
    # Kept per stack: every pass that lets values go asks it of every stored state, and a scan's
    # states share a few stacks, or one per call of a helper.
    return tuple(
        element if _LOOP_ELEMENT.search(element) else element.split(",", 1)[0] for element in func_stack
    )


# Parent links followed, at most, from a state inside a function to the caller's state it came from.
_CALLER_CLIMB = 64


def _callers_names(state: State) -> frozenset[str]:
    """The names of the caller's state a state inside a user function comes from; empty outside one.

    A helper called on ``X_train`` and then on ``X_test`` changes two objects at one line of its own:
    the caller's variables tell them apart. The climb follows the first parent (in visiting order)
    until it reaches a state of a shorter stack, the caller's; a value a library made and handed in
    (a fold of a cross-validation) has no such state, or a nameless one, and all of them share one key.
    """
    depth = len(state.func_stack)
    current = state
    for _step in range(_CALLER_CLIMB):
        if not current.parent:
            return frozenset()
        parents = current.parent
        # One parent, the most common case, is the first without the ordering keys.
        current = next(iter(parents)) if len(parents) == 1 else min(parents, key=visit_key)
        if len(current.func_stack) < depth:
            return frozenset(current.names)
    return frozenset()


def _in_a_loop(state: State) -> bool:
    """Whether ``state`` was recorded inside a loop (its stack holds one, its caller's included)."""
    func_stack = state.func_stack
    if isinstance(func_stack, FuncStack) and map_stacks_by_node:
        # Kept by each stack from its parent's: a recursion's states would cost its depth each. A loop's
        # element is the same in the user function stack (only call elements lose their call site).
        return func_stack.any_element(_is_loop_element)
    try:
        return any(_LOOP_ELEMENT.search(element) for element in user_function_stack(func_stack))
    except TypeError:
        return False


def _is_loop_element(element: Any) -> bool:
    return isinstance(element, str) and _LOOP_ELEMENT.search(element) is not None


def statement_key(state: State) -> tuple[Any, ...]:
    """What one statement run again and again gives all its states alike: name, file and line, user function
    stack and, inside a function, the caller's variable. The file tells apart two helper modules binding one
    name at one line of a function of one name."""
    if state.names:
        name: Any = state.state_name if state.state_name is not None else frozenset(state.names)
    else:
        name = (None, state.state_name, getattr(state, "datastate_type", None), type(state))
    stack = user_function_stack(state.func_stack)
    caller = _callers_names(state) if len(stack) > 1 else frozenset()
    return name, state.file, state.line_no, stack, caller


def _last_of_each_statement(candidates: list[State]) -> list[State]:
    """One candidate per name, line, user function stack and caller's variable: the last one in store order.

    Such states come from one statement run again and again (a loop that refits, a function called
    in a loop or by a library once per fold or group); its last value stands for all of them, so that
    tests grow with the script and not with its iteration count. A helper's statement run on two of the
    caller's variables gives a candidate for each (`_callers_names`). A nameless state counts by the text
    it was labelled with and its role.
    """
    last: dict[tuple[Any, ...], State] = {}
    for state in candidates:
        last[statement_key(state)] = state
    return [state for state in candidates if last[statement_key(state)] is state]


def _rehash(states: set[State]) -> None:
    # The set object itself is kept: a copied state may share its children set with its original.
    members = list(states)
    states.clear()
    states.update(members)


class _Former:
    """A state as the link sets still hold it after it took another value: its former hash, and equal to
    that one state only (a state compares itself with nothing but states, so the set asks this side)."""

    __slots__ = ("hash", "state")

    def __init__(self, state: State, known_hash: int | None = None) -> None:
        # ``known_hash``: the state's hash as it is now, when the caller has it.
        self.hash = hash(state) if known_hash is None else known_hash
        self.state = state

    def __hash__(self) -> int:
        return self.hash

    def __eq__(self, other: object) -> bool:
        return other is self.state


def _rehash_links(state: State, former: _Former | None = None, new_hash: int | None = None) -> None:
    """The link sets holding ``state``, which hashes by its value's identity, after it took another value.

    With ``former`` (taken before the value changed) only ``state`` is keyed anew in each set: a table many
    states were made from (a frame handed to a helper at every call) has as many children, and hashing
    all of them again whenever one of its links takes a new value costs in proportion to the states
    recorded. Without it (`CodeScannerResult.rekey_one_link`, off: the reference) each set is built anew.
    """
    if former is None:
        for parent in state.parent:
            _rehash(parent.children)
        for child in state.children:
            _rehash(child.parent)
        return
    if former.hash == (hash(state) if new_hash is None else new_hash):
        return
    for links in [parent.children for parent in state.parent] + [child.parent for child in state.children]:
        # A set two links share (a copied state's children) is keyed anew once: the second time it no
        # longer holds the former key. Its size tells whether it did, without a lookup of its own.
        size = len(links)
        links.discard(former)
        if len(links) != size:
            links.add(state)


def _replace_links(model: ModelState, replacement: dict[int, State]) -> None:
    def replaced(state: Any) -> Any:
        return None if state is None else replacement.get(id(state), state)

    model.training_dataset = replaced(model.training_dataset)
    model.training_labels = replaced(model.training_labels)
    model.validation_dataset = [replaced(state) for state in model.validation_dataset]
    model.validation_labels = [replaced(state) for state in model.validation_labels]


class ScanPastBoundError(BaseException):
    """A scan kept more states, or held more bytes no one else holds, than its floor allows: it ends here.

    Not an `Exception`: the script's own handlers do not take it for one of theirs and run on."""


def _dead() -> None:
    """A weak reference's answer once its object went."""
    return None


# What a state refused past its statement's bound says of itself (`CodeScannerResult.refused`).
REFUSED = ValueRelease(shape=(), digest=None, reason="past its statement's bound")


def _statement_of(state: State) -> tuple[Any, ...]:
    """What the per-statement bound counts by: the statement (its node, or its line when it has none),
    whatever the stack it ran under (a recursion's levels are one statement)."""
    node = getattr(state, "node", None)
    return (None, state.line_no) if node is None else (id(node), None)


def _label(state: State) -> str:
    name = state.state_name or min(state.names, default=None)
    return f"'{name}' at line {state.line_no}" if name else f"line {state.line_no}"


class UnsupportedDataTypeError(ValueError):
    """A model was handed data of a type no data state can hold (a sparse matrix, a list)."""


@dataclass
class _NodeRecord:
    """Working entry of the shortest lineage path search: links from the start, and the path so far."""

    distance: float
    path: list[AbstractDataState]


# Values the interpreter hands out as one object wherever they are made (small numbers, texts of the
# code, constants): two threads holding one of them need not have handed it to each other. Their end
# runs no code and they hold no other object, so the state of a running total may also take such a
# value later than its statement ran, with nothing to show the delay.
PLAIN_SCALARS = frozenset({int, float, complex, bool, str, bytes, type(None)})


def shared_unhanded(value: Any) -> bool:
    """Whether threads may hold ``value`` without one handing it to the other: a plain number or text,
    or a tuple or frozen set of such values."""
    value_type = type(value)
    if value_type in PLAIN_SCALARS:
        return True
    if value_type is tuple or value_type is frozenset:
        return all(type(member) in PLAIN_SCALARS for member in value)
    return False


class _VisibleIds:
    """The identities of the objects one thread of the script finds recorded (`known_object_ids`)."""

    __slots__ = ("_results", "_token")

    def __init__(self, results: CodeScannerResult, token: object) -> None:
        self._results = results
        self._token = token

    def __contains__(self, object_id: object) -> bool:
        states = self._results._states_by_object_id.get(object_id)  # type: ignore[call-overload]
        return bool(states) and any(self._results._visible(state, self._token) for state in states)

    def isdisjoint(self, object_ids: Any) -> bool:
        by_object = self._results._states_by_object_id
        return not any(object_id in by_object and object_id in self for object_id in object_ids)


def _columns_past_dropped(state: AbstractDataState, dropped: set[int]) -> None:
    """Lead the state's column record past the dropped states it names to the state they came from.

    Kept in order by every step, the columns are kept from that state; moved by any step (a pick that
    reorders a transformer's frame), they are linked to it only by a crossing read from the values. A
    chain that ends at a dropped state or without a record leaves none."""
    kept, moved = state.columns_kept_from, state.columns_moved_from
    source = kept if kept is not None else moved
    if source is None or id(source) not in dropped:
        return
    all_kept = kept is not None
    passed: set[int] = set()
    while source is not None and id(source) in dropped and id(source) not in passed:
        passed.add(id(source))
        step_kept, step_moved = source.columns_kept_from, source.columns_moved_from
        all_kept = all_kept and step_kept is not None
        source = step_kept if step_kept is not None else step_moved
    if source is not None and id(source) in dropped:
        source = None
    state.columns_kept_from = source if all_kept else None
    state.columns_moved_from = None if all_kept else source


class CodeScannerResult(AbstractCodeScannerResult):
    """The states, scan error and imports of one scan.

    While a scan runs, a thread the script started finds the states of plain values (`shared_unhanded`)
    only when it or the scanning thread recorded them: threads share such values (small numbers,
    interned texts) by identity without handing them over, and which thread recorded one first depends
    on how they happen to interleave.  The scanning thread, and every reader once the scan is over,
    finds every state.
    """

    # `hand_over` keys both states anew at once; False takes its two steps, its reference.
    hand_over_at_once = True
    # A state taking another value is keyed anew alone in the link sets that hold it; False builds each of
    # those sets anew, its reference.
    rekey_one_link = True
    # An earlier run's nameless step leaves its parents' children when its step runs again; False keeps
    # every run among them until the scan's end, its reference.
    leave_nameless_runs = True
    # States taking objects no state holds are keyed anew last in the mapping, their place in store order
    # kept by the index (`_replace_values`); False builds the mapping anew in store order, its reference.
    rekey_out_of_place = True
    # The bounds (see `STATEMENT_OBJECTS`, `SCAN_STATES`, `SCAN_ALONE_BYTES`).
    statement_objects = STATEMENT_OBJECTS
    scan_states = SCAN_STATES
    scan_alone_bytes = SCAN_ALONE_BYTES

    def __init__(self) -> None:
        self._all_objects: dict[StateKey, State] = {}
        self._scan_errors: ScanExceptionDict | None = None
        self._results_lock = threading.RLock()
        # Indexes kept beside the mapping so that the per-line lookups of a scan
        # cost one dictionary probe however many states are stored: the states
        # of each object in store order, and every name the stored states bear.
        self._states_by_object_id: dict[int, list[State]] = {}
        # Where each object's states lie by stack (depths, the stack above each): the stack rules
        # probe it instead of walking every state of the object.
        self._stack_index = StackIndex()
        self._stack_index.rebuild(self._all_objects)
        # Set while states let go during the run sit last in the mapping instead of in their place in store
        # order (which the index keeps): `_restore_order` puts them back before anything reads that order.
        self._out_of_order = False
        self._state_names: set[str] = set()
        # Source texts of the expressions handed to model calls, by state identity.
        self._argument_texts: dict[int, tuple[State, str]] = {}
        # The nameless states the last run of each step recorded (by line, stack, kind and the instruction
        # that received them: the event that recorded them, and the states), and the earlier ones that left
        # their parents' children (`_leave_earlier_nameless_run`), by identity.
        self._nameless_runs: dict[tuple[Any, ...], tuple[object, list[State]]] = {}
        self._left_runs: dict[int, State] = {}
        # The state a statement recorded (a change in place, a plain value assigned), by (statement
        # identity, stack, variable, kind): the statement run again (a loop) gives that state its new value.
        self._statement_states: dict[tuple[int, tuple[str, ...], str, type], State] = {}
        # The state a statement recorded of an object handed to it (a value returned into it, an argument
        # copied into a call), by (statement identity, stack, name, object identity): (weak references to
        # the object and the state: an entry whose object or state went answers nothing). Whoever hands the
        # same object to the statement again (a loop, a library's callback, a context manager's exit) gives
        # that state the object back (`handed_again`).
        self._handed: dict[tuple[int, Any, Any, int], tuple[weakref.ref[Any], weakref.ref[State]]] = {}
        # How many times a statement's state was noted: an answer of `statement_state` kept by a caller
        # holds while it is unchanged.
        self.statement_notes = 0
        # What the scan says of itself beside its states (a copy it could not keep).
        self.warnings: list[str] = []
        # States stored since values no longer reachable were last let go, and how many before the next pass.
        self._added_since_release = 0
        self._bytes_since_release = 0
        self._release_every = _RELEASE_EVERY
        # Set while a pass runs from `add_result`, during the run (`release_unreachable`).
        self._passes_repeat = False
        # Lists handed to model calls, by identity: (the list, kept so that its identity stays its own, and
        # the state of the array read from it).
        self._sequence_states: dict[int, tuple[Any, AbstractDataState]] = {}
        # The thread that runs the scanned script, while it runs (`scanning_thread`), and the states
        # other threads recorded meanwhile, by identity: (the state, the recording thread's token).
        self._scanning_thread: int | None = None
        self._recorders: dict[int, tuple[State, object]] = {}
        self._thread_tokens = threading.local()
        # The guard of the states holding their objects by reference: by state identity, (the state, the
        # identity of the object it held, the digest of its content at the state's line), taken once per
        # state. Not the object itself: the passes that let values go count who holds them. A state
        # whose object's digest differs later, with no state recorded for the change, was changed after its
        # line by a statement the scan did not see (`check_line_digests`).
        self._line_digests: dict[int, tuple[State, int, str]] = {}
        # The states so marked, by the identity of the object they held: a test bound to that object says so.
        self._changed_unseen: dict[int, State] = {}
        # States of changes in place whose statement may still run (a generator it drives writes on after
        # the change was recorded): their line's digest is taken anew at the store's next event.
        self._regard_later: dict[int, State] = {}
        # Per statement (`_statement_of`): [states stored, the node (kept so its identity stays its own), the
        # state standing for the objects past the bound, how many it stands for].
        self._statement_objects: dict[tuple[Any, ...], list[Any]] = {}
        # Set once the scan passed its floor: nothing more is stored.
        self.past_bound: str | None = None
        # The last two objects each state standing for the rest let go, weakly (`_watch_stood_for`), by its
        # identity: (the state, the one before the last, the last).
        self._stood_for: dict[int, tuple[State, Any, Any]] = {}
        # The states of a function's statements that took a container (`_CONTAINERS_LET_GO`), by their
        # identity, looked at once per as many states stored as there are (`_let_dropped_containers_go`).
        self._containers: dict[int, State] = {}
        self._containers_due = 0

    # ------------------------------------------------------------------
    # Store

    @property
    def scan_errors(self) -> ScanExceptionDict | None:
        return self._scan_errors

    @scan_errors.setter
    def scan_errors(self, value: ScanExceptionDict | None) -> None:
        self._scan_errors = value

    @property
    def values(self) -> list[State]:
        self._restore_order()
        return list(self._all_objects.values())

    @property
    def scanning_thread(self) -> int | None:
        return self._scanning_thread

    @scanning_thread.setter
    def scanning_thread(self, ident: int | None) -> None:
        """The identity of the thread that runs the script; None once it no longer runs (all states seen)."""
        self._scanning_thread = ident

    def forget_recording_threads(self) -> None:
        """The end of the scan's clean-ups: which thread recorded which state matters no more."""
        self._recorders = {}

    def _thread_token(self) -> object | None:
        """The calling thread's token while it is a thread of the running script other than the scanning
        one; None otherwise (every state is visible)."""
        scanning = self._scanning_thread
        if scanning is None or threading.get_ident() == scanning:
            return None
        tokens = self._thread_tokens
        token = getattr(tokens, "token", None)
        if token is None:
            token = tokens.token = object()
        return token

    def _visible(self, state: State, token: object | None, own: bool = False) -> bool:
        """Whether the thread of ``token`` finds ``state``; ``own``: only if it or the scanning thread
        recorded it, whatever its value."""
        if token is None:
            return True
        recorder = self._recorders.get(id(state))
        if recorder is None or recorder[0] is not state or recorder[1] is token:
            return True
        # A table or a model another thread recorded was handed over: its lineage goes on here.
        return not own and not shared_unhanded(state.value)

    def _visible_states(self, states: Any, token: object | None) -> list[State]:
        return [state for state in states if self._visible(state, token)]

    def add_result(self, state: State, step: tuple[int, object] | None = None, received: Any = None) -> None:
        """Store ``state`` under its key; on a known key only its names join the stored state.

        ``step``: where a nameless step of a statement was received (the instruction of the receiving frame
        its value returned to, and a token of that one return event), which tells its statement's earlier
        runs from the other values of the same run (`_leave_earlier_nameless_run`). ``received``, without a
        step: the place a tracer with no instruction events took the value at (its receiving code and
        instruction), which the statement's bound counts apart (`_bound_key`)."""
        key = (state.object_id, state.func_stack)
        with self._results_lock:
            if self._regard_later:
                self._regard_pending(state)
            stored = self._all_objects.get(key)
            if stored is None and not self._within_bound(state, None if step is None else step[0], received):
                return
            if stored is None:
                # Its recorder first: the lookups that take no lock must never find it unowned.
                token = self._thread_token()
                if token is not None:
                    self._recorders[id(state)] = (state, token)
                self._all_objects[key] = state
                self._states_by_object_id.setdefault(key[0], []).append(state)
                self._stack_index.add(key, state)
                if step is not None and not state.names and state.state_name is None:
                    self._leave_earlier_nameless_run(state, step)
                self._watch_container(state, state.value)
            else:
                if stored is not state:
                    # Two states of one shared value (a small int two variables hold) are two variables.
                    if not is_shared_atom(state.value):
                        stored.names |= state.names
                    if state.names and self._left_runs:
                        self._rejoin_named_run(stored)
                if (id(stored) in self._line_digests and state.line_no == stored.line_no
                        and getattr(state, "node", None) is getattr(stored, "node", None)):
                    # Its statement ran again on the object it holds (a loop): it stands for this run.
                    self._stands_for_last_run(stored)
            self._state_names.update(state.names)
            self._added_since_release += 1
            if self._containers:
                self._containers_due += 1
                if self._containers_due >= len(self._containers):
                    self._let_dropped_containers_go()
            if stored is None and can_release(state.value):
                self._bytes_since_release += held_bytes(state.value)
                # At its line: a tracer that sees calls only may name it after later statements ran.
                self._guard(state)
            due = (self._added_since_release >= self._release_every
                   or self._bytes_since_release >= _RELEASE_BYTES)
        if due:
            self._passes_repeat = True
            try:
                self.release_unreachable()
            finally:
                self._passes_repeat = False
        if len(self._all_objects) > self.scan_states:
            self._end_past_bound(f"The scan kept {len(self._all_objects):,} states, past its bound of "
                                 f"{self.scan_states:,}, when {_label(state)} was recorded")

    def _watch_container(self, state: State, value: Any) -> None:
        """``state`` takes ``value``: a container a function's statement holds is looked at from now on."""
        if type(value) in _CONTAINERS_LET_GO and len(state.func_stack) > 1 and isinstance(state, UnstructuredState):
            self._containers[id(state)] = state

    def _let_dropped_containers_go(self) -> None:
        """Each state of `_containers` whose container the script dropped (only states hold it), holding more
        than `STATEMENT_OBJECTS` members, lets it go: an empty one of its type stands in, and its members
        live on only where something else holds them. Called under the lock, once per as many states stored
        as there are such states, and at the scan's end: so the check costs no more than storing them."""
        self._containers_due = 0
        holders: dict[int, int] = {}
        let_go: list[tuple[State, Any]] = []
        for key, state in list(self._containers.items()):
            value = state.value
            if self._all_objects.get((id(value), state.func_stack)) is not state:
                # No longer stored (a state taking another's value is stored as that one).
                del self._containers[key]
                continue
            if state.release is not None or type(value) not in _CONTAINERS_LET_GO or (
                    len(value) <= self.statement_objects):
                continue
            if id(value) not in holders:
                holders[id(value)] = sum(1 for each in self._states_by_object_id.get(id(value), ())
                                         if each.value is value)
            # Held by the states, this frame's name and the count's argument: the script holds it no more.
            if sys.getrefcount(value) - 2 <= holders[id(value)]:
                let_go.append((state, value))
        if not let_go:
            return
        stand_ins: dict[int, Any] = {}
        for state, value in let_go:
            self._line_digests.pop(id(state), None)
            state.release = ValueRelease(shape=(len(value),), digest=None, reason=UNREACHABLE)
            stand_ins.setdefault(id(value), type(value)())
        self._replace_values([(state, stand_ins[id(value)]) for state, value in let_go], out_of_place=True)

    def _within_bound(self, state: State, offset: int | None = None, received: Any = None) -> bool:
        """Whether ``state``, of an object its statement has no state of under its stack, is stored: within
        its statement's bound, or the first past it, which is marked to stand for the rest. Past that (and
        once the scan passed its floor) it is not stored, and leaves its parents' children. Model states are
        never refused. Called under the lock."""
        if self.past_bound is not None:
            self._refuse(state)
            return False
        if isinstance(state, ModelState):
            return True
        statement = self._bound_key(state, offset, received)
        entry = self._statement_objects.get(statement)
        if entry is None:
            entry = self._statement_objects[statement] = [0, getattr(state, "node", None), None, 0]
        if entry[0] < self.statement_objects:
            entry[0] += 1
            return True
        entry[3] += 1
        if entry[2] is None:
            # It stands for its statement's last run, as a statement run again does; marked once what it
            # stands for is more than that (`_take_up`, `stand_for_writes`).
            entry[2] = state
            return True
        self._refuse(state)
        self._take_up(entry[2], state.value)
        return False

    def _take_up(self, standing: State, value: Any) -> None:
        """The state standing for its statement's objects past the bound holds ``value``, the last of them, when
        no state holds it: a later statement reading it links to that state, as a statement run again is one
        state holding its last run's value. Where the script still holds the object it held before (the
        statement's objects live on side by side, each once a state of its own), it is marked, and a walk
        stops there. Called under the lock."""
        if (standing.value is value or id(value) in self._states_by_object_id or not can_release(value)
                or not isinstance(standing, AbstractDataState)):
            return
        if standing.release is None:
            self._watch_stood_for(standing)
        mark = standing.release
        self.hold_value(standing, value, last_run=True)
        standing.release = mark
        if mark is not None:
            self._regard_later.pop(id(standing), None)

    def _watch_stood_for(self, standing: State) -> None:
        """Watch the object ``standing`` lets go for the next, weakly: the one before it still alive when the
        next is let go (a variable holds the last one or two) is one of several the script keeps side by side
        (a list of them), and ``standing`` stands for more than its statement's last run: it is marked."""
        watched = self._stood_for.get(id(standing))
        if watched is not None and watched[0] is standing and self._held_by_script(watched[1]()):
            self._stand_for_the_rest(standing)
            self._stood_for.pop(id(standing), None)
            return
        try:
            previous = weakref.ref(standing.value)
        except TypeError:
            return
        self._stood_for[id(standing)] = (standing, watched[2] if watched is not None and watched[0] is standing
                                         else _dead, previous)

    def _held_by_script(self, value: Any) -> bool:
        """Whether something besides the stored states holds ``value`` (None: it went)."""
        if value is None:
            return False
        holders = sum(1 for each in self._states_by_object_id.get(id(value), ()) if each.value is value)
        # Beside the states: this frame's name for it and the count's argument.
        return sys.getrefcount(value) - 2 > holders

    def stand_for_writes(self, state: State) -> None:
        """``state`` was refused past its statement's bound and its statement wrote into its object: the state
        standing for the rest is marked, its object changed by writes the scan did not follow."""
        with self._results_lock:
            entry = self._statement_objects.get(self._bound_key(state, None))
            standing = None if entry is None else entry[2]
            if standing is not None and standing.release is None:
                self._stand_for_the_rest(standing)

    def _bound_key(self, state: State, offset: int | None, received: Any = None) -> tuple[Any, ...]:
        """What the bound counts ``state`` among. A statement's nameless steps (the values of its calls, named
        at the statement's end or dropped at the scan's) count apart from what it names, each by the
        instruction that received it (``offset``): a key function's thousands of results leave the list
        they sorted its state, and the step a name takes at each run is counted apart from the others'. Each
        thread of the script counts its own: which of two threads' calls came first is up to how they
        interleave, and every scan of a script keeps the same states."""
        named = bool(state.names) or state.state_name is not None
        if named:
            return (*_statement_of(state), True, None, self._thread_token())
        if offset is None and state.parent_func_mapping is not None:
            # Received where no instruction event tells (the profile hook's): by the operation that made it,
            # the kind of what it made (a column read on the way, the table made of it), and the frame's
            # instruction it returned to: a lambda's per-group values of ``groupby(...).apply(lambda g: ...)``
            # count apart from the table the statement's own call returns, which shares their operation.
            offset = (state.parent_func_mapping.function_name, type(state.value), received)
        return (*_statement_of(state), False, offset, self._thread_token())

    def statement_past_bound(self, node: Any, named: bool, value: Any, offset: int | None = None) -> bool:
        """Whether the statement ``node`` already has a state standing for the objects past its bound (or the
        scan passed its floor), among its ``named`` states or its nameless ones: whatever it takes now
        (``value``) is not stored, so its captures need not be made; the standing state takes it up."""
        if self.past_bound is not None:
            return True
        entry = self._statement_objects.get((id(node), None, named, None if named else offset,
                                             self._thread_token()))
        if entry is None or entry[2] is None or entry[1] is not node:
            return False
        with self._results_lock:
            entry[3] += 1
            self._take_up(entry[2], value)
        return True

    @staticmethod
    def refused(state: State) -> bool:
        """Whether ``state`` was refused past its statement's bound (or the scan's floor): it is not stored."""
        return state.release is REFUSED

    @staticmethod
    def _refuse(state: State) -> None:
        state.release = REFUSED
        for parent in state.parent:
            parent.children.discard(state)
        state.parent = set()

    def _stand_for_the_rest(self, state: State) -> None:
        """Mark ``state`` as the guard marks a state it cannot follow: its values are not its line's alone (it
        stands for every object its statement takes from now on), and no test, walk or fix takes them as its
        own. A data state lets its value go, keeping its shape."""
        text = (f"{changed_after_line(state.state_name or min(state.names, default=None), state.line_no)}: its "
                f"statement ran on more than {self.statement_objects} objects, and this state stands for the rest, "
                f"which the scan did not follow")
        if isinstance(state, AbstractDataState) and can_release(state.value):
            # It keeps the object it holds (the last its statement took, see `_take_up`), not as its line's.
            state.release = ValueRelease(shape=tuple(np.shape(state.value)), digest=None,
                                         reason=CHANGED_AFTER_LINE, text=text)
        logger.warning("%s", text)
        self.add_warning(text)

    def _end_past_bound(self, text: str) -> None:
        """The floor: the scan ends, as a failure naming the statement and the count."""
        self.past_bound = text
        raise ScanPastBoundError(text)

    def _leave_earlier_nameless_run(self, state: State, step: tuple[int, object]) -> None:
        """A nameless step of an expression (``f["a"]`` in ``total += f["a"].sum()``) recorded again by its
        statement: the earlier run's, a leaf still nameless, leaves its parents' children. Every such step
        reads the names its statement reads, so a running total would gain a child per run, and each run's
        new total would key all of them anew. The step keeps its own parents (a state later made from it
        still reaches them) and stays stored until the scan's end drops it with the other nameless states:
        the scan's end links every one back before its clean-ups read the links (`relink_earlier_runs`).

        An earlier run is a state received at the same instruction of the same statement (line, stack,
        kind) by an earlier return event: the members of one returned value (the four parts of a split)
        and the values of the statement's other calls are one run, and stay among their parents' children
        (they take their names when the statement ends)."""
        if not self.leave_nameless_runs:
            return
        offset, event = step
        key = (state.line_no, state.func_stack, type(state), offset)
        last = self._nameless_runs.get(key)
        if last is not None and last[0] is event:
            last[1].append(state)
            return
        self._nameless_runs[key] = (event, [state])
        if last is None:
            return
        for earlier in last[1]:
            if (earlier.names or earlier.state_name is not None or earlier.children
                    or id(earlier) in self._argument_texts):
                continue
            for parent in earlier.parent:
                parent.children.discard(earlier)
            self._left_runs[id(earlier)] = earlier

    def _rejoin_named_run(self, state: State) -> None:
        """A step that left its parents' children as an earlier run and takes a name after all (values a
        library function hands to one statement one call at a time, unpacked into its targets) is a
        variable's value like any other: it is among its parents' children again at once."""
        with self._results_lock:
            if self._left_runs.pop(id(state), None) is state:
                for parent in state.parent:
                    parent.children.add(state)

    def relink_earlier_runs(self) -> None:
        """The earlier runs' nameless steps among their parents' children again, as if they had never left:
        the scan's end reads the links as they were made (one of them may have been named since)."""
        with self._results_lock:
            for state in self._left_runs.values():
                for parent in state.parent:
                    parent.children.add(state)
            self._left_runs = {}
            self._nameless_runs = {}

    def hold_snapshot(self, value: Any, snapshot: Any, keep: State | None = None) -> None:
        """Every state holding ``value`` but ``keep`` holds ``snapshot`` (a copy of it) instead, in its place
        in the store.

        A statement is about to be recorded as changing ``value`` in place: the states made before it
        stand for the value as it was.
        """
        with self._results_lock:
            moved = [state for state in self._states_by_object_id.get(id(value), ())
                     if state.value is value and state is not keep]
            for state in moved:
                # Its digest waited for its statement's end, which this change came after: nothing to compare.
                if self._regard_later.pop(id(state), None) is not None:
                    self._line_digests.pop(id(state), None)
            # The copy shows each state's object just before the change: one whose line's digest differs
            # was changed before it by a statement the scan did not see.
            changed = self._compare_before_copy(moved, snapshot)
            self._replace_values([(state, snapshot) for state in moved])
            self._mark_changed(changed)

    def hold_value(self, state: State, value: Any, last_run: bool = False) -> None:
        """``state`` holds ``value`` again (a statement run again: its state takes the value it left).

        ``last_run``: the state goes last in store order, as if its key were first added by this run, so
        that a statement run at every iteration costs the same however many states the store holds.
        """
        with self._results_lock:
            if state.release is not None:
                state.release = None
            # `_stands_for_last_run`, inline: a loop's statement holds its value again at every run.
            self._line_digests.pop(id(state), None)
            self._regard_later[id(state)] = state
            if last_run and self._move_to_end(state, value):
                return
            self._replace_values([(state, value)], to_end=last_run)

    def hold_values(self, pairs: list[tuple[State, Any]]) -> None:
        """`hold_value` of each (state, value) pair, in one keying anew of the store: statements run again
        whose last values are given at once."""
        if not pairs:
            return
        with self._results_lock:
            for state, _value in pairs:
                state.release = None
                self._line_digests.pop(id(state), None)
            self._replace_values(pairs)

    def hand_over(self, value: Any, snapshot: Any, state: State) -> None:
        """`hold_snapshot` of ``value``, then `hold_value` of ``state``, which takes ``value`` back: a statement
        run again, whose object another statement's state held (two statements changing one table in turn,
        in a loop). One keying anew of both, unless `hand_over_at_once` is off (its reference)."""
        with self._results_lock:
            moved = [each for each in self._states_by_object_id.get(id(value), ()) if each.value is value]
            # Statements run again in turn: each state stands for its statement's last run, which no digest
            # of a first run tells (one taken at every switch would cost a digest per turn).
            for each in (*moved, state):
                self._stands_for_last_run(each)
            if not self.hand_over_at_once or any(each is state for each in moved):
                self.hold_snapshot(value, snapshot)
                self.hold_value(state, value)
                return
            state.release = None
            if len(moved) == 1 and self._swap(moved[0], snapshot, state, value):
                return
            self._replace_values([*((each, snapshot) for each in moved), (state, value)], vacated=True)

    def held_beyond_store(self, state: State) -> bool:
        """Whether anything besides the stored states holds ``state``'s object (a name, a list or a view of
        the script's): the script may still read it."""
        with self._results_lock:
            value = state.value
            holders = sum(1 for each in self._states_by_object_id.get(id(value), ()) if each.value is value)
            # Beside the states: this frame's name for it and the count's argument.
            return sys.getrefcount(value) - 2 > holders

    def _swap(self, before: State, snapshot: Any, state: State, value: Any) -> bool:
        """`_replace_values` of ``before`` taking ``snapshot`` and ``state`` taking ``value`` when each is the
        only state of its object and no state holds the snapshot: both states keep their places and their
        index entries, keyed by their new objects. False, with nothing changed, in any other case."""
        by_object = self._states_by_object_id
        old = state.value
        value_id, old_id, snapshot_id = id(value), id(old), id(snapshot)
        holding, held = by_object.get(value_id), by_object.get(old_id)
        if (holding is None or len(holding) != 1 or holding[0] is not before or held is None or len(held) != 1
                or held[0] is not state or snapshot_id in by_object or len({value_id, old_id, snapshot_id}) != 3
                or self._stack_index.indexes(snapshot_id)):
            return False
        self._restore_order()
        formers = (self._former(before), self._former(state))
        before.value = snapshot
        state.value = value
        self._watch_container(state, value)
        # A new mapping put in place at once: threads of the script read the store without the lock.
        self._all_objects = {((each.object_id, key[1]) if each is before or each is state else key): each
                             for key, each in self._all_objects.items()}
        index = self._stack_index
        index.use(self._all_objects)
        del by_object[value_id], by_object[old_id]
        by_object[snapshot_id] = [before]
        by_object[value_id] = [state]
        index.rename_object(value_id, snapshot_id, before)
        index.rename_object(old_id, value_id, state)
        _rehash_links(before, formers[0])
        _rehash_links(state, formers[1])
        return True

    def _former(self, state: State) -> _Former | None:
        return _Former(state) if self.rekey_one_link else None

    def release_value(self, value: Any, keep: State | None = None, kept: bool = True) -> None:
        """Every state holding ``value`` but ``keep`` lets it go, keeping its shape and digest; ``kept`` False
        marks them as not kept (no copy of the value could be held)."""
        with self._results_lock:
            states = [state for state in self._states_by_object_id.get(id(value), ())
                      if state.value is value and state is not keep]
            self._release([(state, value) for state in states], UNREACHABLE if kept else NOT_KEPT)

    def _release(self, pairs: list[tuple[State, Any]], reason: str,
                 releases: dict[int, tuple[Any, Any, bool]] | None = None) -> None:
        # ``releases``: what the values this pass already let go became, by identity: (the release, the
        # stand-in, whether it was digested). The pass's values were all alive at its start, so no two share
        # an identity.
        # A state with neither names nor a label gets no digest: a nameless step of an expression, which the
        # scan drops at its end (`remove_nameless_states`; one a model call read is labelled there, and it
        # is never let go before). A value two states hold is digested once, when one that is read lets it go.
        releases = {} if releases is None else releases
        for state, value in pairs:
            entry = releases.get(id(value))
            self._line_digests.pop(id(state), None)
            read = bool(state.names) or state.state_name is not None
            if entry is None or (read and not entry[2]):
                stand_in = released_stand_in(value) if entry is None else entry[1]
                releases[id(value)] = (release_of(value, reason, digested=read), stand_in, read)
            state.release = releases[id(value)][0]
        self._replace_values([(state, releases[id(value)][1]) for state, value in pairs],
                             out_of_place=reason == UNREACHABLE)

    def _replace_values(self, replacements: list[tuple[State, Any]], to_end: bool = False,
                        out_of_place: bool = False, vacated: bool = False) -> None:
        """Give each state its new value, keyed by it in the store. States hash by their value's identity,
        so the link sets that hold them are hashed again. Called under the lock.

        ``out_of_place``: states let go as unreachable (their stand-ins are new objects), which no pass looks
        at again: they are keyed anew last in the mapping, keeping their place in store order in the index
        only, so that a pass costs what it lets go and not a new mapping of every state stored."""
        if not replacements:
            return
        for state, value in replacements:
            self._watch_container(state, value)
        by_object = self._states_by_object_id
        if to_end and len(replacements) == 1 and self._move_to_end(*replacements[0]):
            return
        replaced = {id(state) for state, _value in replacements}
        formers = {id(state): self._former(state) for state, _value in replacements}
        # Most often the states take objects no state has (a running total's next value, a table's copy):
        # only the entries of the objects involved are indexed again; otherwise all are built afresh.
        # ``vacated``: so too when every state holding a new object is among those keyed anew (`hand_over`).
        if vacated:
            moves = all(id(state) in replaced for _state, value in replacements
                        for state in by_object.get(id(value), ()))
        else:
            moves = not any(id(value) in by_object for _state, value in replacements)
        old_states = {state.object_id: list(by_object.get(state.object_id, ())) for state, _value in replacements}
        # States taking objects no state holds (a change's copy) are keyed anew last in the mapping too,
        # their place kept in the index: a new mapping of every state stored at each change would make a
        # write per level of a recursion cost the states the levels above recorded. The passes that read
        # store order put it back first.
        out_of_place = (out_of_place or self.rekey_out_of_place) and moves and not to_end
        if not to_end and not out_of_place:
            # A state keyed anew in its place: the mapping is in store order first.
            self._restore_order()
        all_objects = self._all_objects
        if (to_end or out_of_place) and moves:
            for state, value in replacements:
                all_objects.pop((state.object_id, state.func_stack), None)
                state.value = value
                all_objects[(state.object_id, state.func_stack)] = state
            self._out_of_order = self._out_of_order or out_of_place
        else:
            for state, value in replacements:
                state.value = value
            # A new mapping put in place at once: threads of the script read the store without the lock.
            self._all_objects = {((state.object_id, key[1]) if id(state) in replaced else key): state
                                 for key, state in all_objects.items()}
            self._stack_index.use(self._all_objects)
        if not moves:
            self._rebuild_indexes()
        else:
            index = self._stack_index
            for old_id, states in old_states.items():
                index.forget_object(old_id, states)
                remaining = [state for state in states if id(state) not in replaced]
                if remaining:
                    by_object[old_id] = remaining
                    for state in remaining:
                        index.add_again((old_id, state.func_stack), state)
                else:
                    by_object.pop(old_id, None)
            for state, _value in replacements:
                by_object.setdefault(state.object_id, []).append(state)
                if to_end:
                    index.add((state.object_id, state.func_stack), state)
                else:
                    index.add_again((state.object_id, state.func_stack), state)
        for state, _value in replacements:
            _rehash_links(state, formers[id(state)])

    def _move_to_end(self, state: State, value: Any) -> bool:
        """`_replace_values` of one state taking, last in store order, an object no state holds, when it
        was the only state of its object (a running total's next value): its entries keyed anew in place.
        False, with nothing changed, in any other case."""
        by_object = self._states_by_object_id
        old_id, new_id = id(state.value), id(value)
        states = by_object.get(old_id)
        index = self._stack_index
        if (new_id in by_object or states is None or len(states) != 1 or states[0] is not state
                or index.indexes(new_id)):
            return False
        self._watch_container(state, value)
        all_objects = self._all_objects
        stack = state.func_stack
        old_key = (old_id, stack)
        all_objects.pop(old_key, None)
        # The state's hash is its key's (`State.__hash__`): worked out once for the old key and the new.
        former = _Former(state, hash(old_key)) if self.rekey_one_link else None
        state.value = value
        new_key = (new_id, stack)
        all_objects[new_key] = state
        del by_object[old_id]
        by_object[new_id] = states
        index.move_to_end(old_id, new_id, state)
        if former is not None:
            _rehash_links(state, former, hash(new_key))
        else:
            _rehash_links(state)
        return True

    def statement_state(self, node: Any, func_stack: tuple[str, ...], name: Any, kind: type[S]) -> S | None:
        """The state of ``kind`` an earlier run of the statement ``node`` recorded for ``name`` under
        ``func_stack``: a statement run again (a loop) gives that state its new value. ``name``: a
        variable's, or a parameter's with the identity of the caller's state it was handed from."""
        state = self._statement_states.get((id(node), func_stack, name, kind))
        return state if state is not None and state.node is node else None  # type: ignore[return-value]

    def note_statement_state(self, node: Any, func_stack: tuple[str, ...], name: Any, state: State,
                             kind: type) -> None:
        if state.release is REFUSED:
            # Past its statement's bound: not stored, so no later run takes it up again.
            return
        self._statement_states[(id(node), func_stack, name, kind)] = state
        self.statement_notes += 1

    def handed_again(self, node: Any, func_stack: tuple[str, ...], name: Any, value: Any) -> State | None:
        """The state an earlier run of the statement ``node`` recorded under ``func_stack`` for ``name`` of
        this very object, which it now holds again (its last run's value): calls made from one place share
        one state per statement and caller's variable, whoever makes them, even when a statement elsewhere
        changed the object between two runs. None when the statement was never handed the object."""
        entry = self._handed.get((id(node), func_stack, name, id(value)))
        if entry is None or entry[0]() is not value:
            return None
        state = entry[1]()
        if state is None or state.node is not node or state.func_stack != func_stack:
            return None
        if state.value is not value or state.release is not None:
            # In its first run's place, as a change in place run again keeps its state's.
            self.hold_value(state, value)
        return state

    def note_handed(self, node: Any, func_stack: tuple[str, ...], name: Any, value: Any, state: State) -> None:
        """``state`` is what the statement ``node`` recorded for ``name`` of ``value`` (see `handed_again`)."""
        if state.release is REFUSED:
            return
        # Both held weakly: a state the store drops (a nameless step at the scan's end) takes its value along.
        try:
            references = weakref.ref(value), weakref.ref(state)
        except TypeError:
            return
        with self._results_lock:
            self._handed[(id(node), func_stack, name, id(value))] = references

    def add_warning(self, text: str) -> None:
        with self._results_lock:
            if text not in self.warnings:
                self.warnings.append(text)

    def release_held_values(self) -> int:
        """Let every data state's table or array go (shape and digest kept): the scan is about to be
        replaced by a new scan of its file. Returns how many states did."""
        with self._results_lock:
            pairs = [(state, state.value) for state in self._all_objects.values()
                     if state.release is None and not isinstance(state, ModelState) and can_release(state.value)]
            self._release(pairs, UNREACHABLE)
            return len(pairs)

    def release_unreachable(self) -> int:
        """Let go the values no test, lineage link or walk can read any more; returns how many states did.

        A statement run again and again (a loop, a helper called in one) is one state, its last run's:
        its earlier states are linked past (a child of one takes that one's parents) and, once no
        later state descends from them, let their values go, keeping shape and digest. A value the
        script still holds stays: a later statement may yet link to its state. Model states and the
        data linked to models keep theirs.
        """
        with self._results_lock:
            self._added_since_release = self._bytes_since_release = 0
            if self._containers:
                self._let_dropped_containers_go()
            # The last state of each statement is the last in store order.
            self._restore_order()
            states = list(self._all_objects.values())
            # Only the states holding their values are looked at (and those whose copy could not be kept, which
            # still stand for their statement's last run). A state let go as unreachable holds only its
            # stand-in and stays an earlier run: it is no candidate (those hold their values), so it is no root
            # either, and the last run of a statement holding its value stands for the statement here as it
            # does among the candidates. So a pass costs what the store holds, not all it ever stored, and a
            # helper called in a long loop costs in proportion to its calls.
            stored = len(states)
            states = [state for state in states if state.release is None or state.release.reason != UNREACHABLE]
            last: dict[tuple[Any, ...], State] = {}
            for state in states:
                last[statement_key(state)] = state
            live_ids = {id(state) for state in last.values()}
            for state in last.values():
                self._link_past_earlier_runs(state, live_ids)
            # Model states are never let go: the states looked at hold them all.
            roots = list(last.values()) + [state for _model, state in self._model_links(states)]
            reached: set[int] = set()
            pending = [state for state in roots if state is not None]
            while pending:
                state = pending.pop()
                if id(state) in reached:
                    continue
                reached.add(id(state))
                pending.extend(state.parent)
            holders: dict[int, int] = {}
            for state in states:
                holders[id(state.value)] = holders.get(id(state.value), 0) + 1
            unreached = [state for state in states
                         if id(state) not in reached and state.release is None and not isinstance(state, ModelState)
                         and can_release(state.value)]
            released = 0
            releases: dict[int, tuple[Any, Any, bool]] = {}
            # The values threads of the script recorded go as the passes during the run let them go: when
            # a pass runs, against the moment each thread lets its values go, is up to the interleaving.
            threads_values = set() if self._passes_repeat else {
                id(state.value) for state, _token in self._recorders.values()}
            while unreached:
                pairs, unreached = self._unheld(unreached, holders, together=self._passes_repeat,
                                                together_ids=threads_values)
                if not pairs:
                    break
                self._release(pairs, UNREACHABLE, releases)
                released += len(pairs)
                del pairs
                if not self._passes_repeat:
                    if not threads_values:
                        break
                    unreached = [state for state in unreached if id(state.value) in threads_values]
                # During the run, what only the values just let go held (the array a released table was a
                # view of) goes in the same pass, as the same pass run again at once would find: so memory
                # is given back one pass earlier.
            self._release_every = max(_RELEASE_EVERY, stored)
            if self._passes_repeat:
                self._check_alone_bytes(states, holders)
            return released

    def _check_alone_bytes(self, states: list[State], holders: dict[int, int]) -> None:
        """The floor in bytes, at a pass during the run: the values the states still hold that nothing but
        the states holds (the script let them go), each once."""
        alone = 0
        most: dict[tuple[Any, ...], list[Any]] = {}
        seen: set[int] = set()
        for state in states:
            value = state.value
            if state.release is not None or id(value) in seen or not can_release(value):
                continue
            seen.add(id(value))
            # Held by the states, this loop's name and the count's argument.
            if sys.getrefcount(value) - 2 > holders.get(id(value), 0):
                continue
            size = held_bytes(value)
            alone += size
            entry = most.setdefault(_statement_of(state), [0, 0, state])
            entry[0] += size
            entry[1] += 1
        if alone > self.scan_alone_bytes:
            size, count, state = max(most.values(), key=lambda entry: entry[0])
            self._end_past_bound(f"The scan held {alone / 2**20:,.0f} MB of values only its states keep, past its "
                                 f"bound of {self.scan_alone_bytes / 2**20:,.0f} MB; {count:,} of them "
                                 f"({size / 2**20:,.0f} MB) from {_label(state)}")

    @staticmethod
    def _unheld(states: list[State], holders: dict[int, int], together: bool,
                together_ids: set[int] | frozenset[int] = frozenset()) -> tuple[list[tuple[State, Any]], list[State]]:
        """(the states whose value only states hold, with it; the others).

        ``together``: the other states of a value found unheld go with it. Otherwise the pair listed
        for the first holds the value too, and the others wait for a later pass (the end of the scan
        keeps that order of things, on which the states it leaves depend), except the states of a value
        whose identity ``together_ids`` holds.
        """
        pairs: list[tuple[State, Any]] = []
        held: list[State] = []
        unheld: set[int] = set()
        for state in states:
            value = state.value
            # Held by the states, this frame's name and the call's argument: the script holds it no more.
            if not ((together or id(value) in together_ids) and id(value) in unheld) and (
                    sys.getrefcount(value) - 2 > holders[id(value)]):
                held.append(state)
            else:
                unheld.add(id(value))
                pairs.append((state, value))
        return pairs, held

    @staticmethod
    def _link_past_earlier_runs(state: State, live_ids: set[int]) -> None:
        key = statement_key(state)
        earlier = [parent for parent in state.parent if id(parent) not in live_ids and statement_key(parent) == key]
        seen: set[int] = set()
        while earlier:
            parent = earlier.pop()
            if id(parent) in seen:
                continue
            seen.add(id(parent))
            state.parent.discard(parent)
            parent.children.discard(state)
            for grand in parent.parent:
                if grand is state:
                    continue
                if id(grand) not in live_ids and statement_key(grand) == key:
                    earlier.append(grand)
                else:
                    state.parent.add(grand)
                    grand.children.add(state)
        if seen and isinstance(state, AbstractDataState):
            # A record of the columns leads past them too (a pick of a step its statement made).
            _columns_past_dropped(state, seen)

    def recorded_values(self) -> list[Any]:
        """The objects the stored states hold, each once (copies held in place of changed values included)."""
        with self._results_lock:
            return [states[0].value for states in self._states_by_object_id.values() if states]

    def add_state_name(self, state: State, name: str) -> None:
        """Give ``state`` the name ``name`` and remember it among the names the store's states bear (one
        stored without its line's digest takes it now)."""
        state.names.add(name)
        if state.release is REFUSED:
            return
        self._state_names.add(name)
        if self._left_runs:
            self._rejoin_named_run(state)
        if id(state) not in self._line_digests and state.release is None and can_release(state.value):
            self._guard(state)

    # ------------------------------------------------------------------
    # The guard: a state's value is its line's value

    def _guard(self, state: State) -> None:
        """Keep the digest of ``state``'s object as it is now, at the state's line: once per state."""
        if not isinstance(state, AbstractDataState) or id(state) in self._line_digests:
            return
        if id(state) in self._regard_later:
            # Its digest waits for its statement's end: whatever reads a digest first either takes that one
            # (`_regard_pending`) or drops this state's unread (`hold_snapshot`, a release, its statement run
            # again). One taken now would never be read: a helper called per row, whose parameter's state is
            # its write's, named again at every call, digested its whole table at every call.
            return
        value = state.value
        try:
            digest = content_digest(value, objects=True)
        except Exception as error:  # a value of a layout no digest reads is left unguarded, not a scan failure
            logger.debug("No line digest of a state at line %s: %s", state.line_no, error)
            return
        if digest is not None:
            self._line_digests[id(state)] = (state, id(value), digest)

    def unguard(self, state: State) -> None:
        """``state`` stands for its statement's last run from now on (the statement runs again on the object it
        holds): its first run's digest says nothing of the values it will hold."""
        self._stands_for_last_run(state)

    def _stands_for_last_run(self, state: State) -> None:
        # Its digest is its last run's: taken anew once this run's statement has ended (the store's next event).
        self._line_digests.pop(id(state), None)
        self._regard_later[id(state)] = state

    def regard(self, state: State) -> None:
        """``state`` holds its object again just after its statement ran: its line's digest is taken anew."""
        self._line_digests.pop(id(state), None)
        self._guard(state)

    def regard_later(self, state: State) -> None:
        """`regard` of ``state`` at the store's next event of another statement: its own may not have ended."""
        self._regard_later[id(state)] = state

    def _regard_pending(self, recorded: State | None = None) -> None:
        """`regard` of each state waiting for its statement's end, but those of the statement that records
        ``recorded`` now (it still runs: `frame["a"]` read by `frame["a"] += 1` before it writes)."""
        pending, self._regard_later = self._regard_later, {}
        if recorded is not None:
            running = (recorded.line_no, recorded.func_stack)
            for key, state in list(pending.items()):
                if (state.line_no, state.func_stack) == running:
                    self._regard_later[key] = pending.pop(key)
        for state in pending.values():
            if state.release is None:
                self.regard(state)

    def check_line_digests(self, states: Iterable[State] | None = None) -> list[State]:
        """Compare each guarded state's object (of ``states`` only, when given) with its line's digest: a
        state whose object changed after its line, with no state recorded for that change, is marked as
        changed after its line by a statement the scan did not see (its values, later ones, are let go;
        its release says so). Each object is digested once; returns the states marked.

        The scan calls it at its end; a test, a walk and a fix request call it before they read states."""
        with self._results_lock:
            if self._regard_later:
                self._regard_pending()
            if states is None:
                entries = list(self._line_digests.values())
            else:
                entries = [entry for entry in (self._line_digests.get(id(state)) for state in states)
                           if entry is not None]
            current: dict[int, str | None] = {}
            changed: list[tuple[State, Any]] = []
            for state, value_id, digest in entries:
                value = state.value
                if not state.names and state.state_name is None:
                    # A nameless step of an expression, which the scan drops at its end: its statement may
                    # still have been writing into what it returned.
                    continue
                if id(value) != value_id or state.release is not None or self._all_objects.get(
                        (value_id, state.func_stack)) is not state:
                    # It holds another value now (a copy before a recorded change, a stand-in): nothing
                    # later reaches what it stands for.
                    self._line_digests.pop(id(state), None)
                    continue
                if id(value) not in current:
                    try:
                        current[id(value)] = content_digest(value, objects=True)
                    except Exception:
                        current[id(value)] = digest
                if current[id(value)] != digest:
                    changed.append((state, value))
            self._mark_changed(changed)
            return [state for state, _value in changed]

    def _compare_before_copy(self, moved: list[State], snapshot: Any) -> list[tuple[State, Any]]:
        """The states of ``moved`` (about to hold ``snapshot``, a copy of their object taken before a recorded
        change) whose line's digest differs from the copy's: a change the scan did not see came first."""
        guarded = [state for state in moved if id(state) in self._line_digests]
        if not guarded:
            return []
        try:
            digest = content_digest(snapshot, objects=True)
        except Exception:
            return []
        changed = []
        for state in guarded:
            _state, _value_id, line_digest = self._line_digests.pop(id(state))
            if line_digest != digest:
                changed.append((state, snapshot))
        return changed

    def _mark_changed(self, pairs: list[tuple[State, Any]]) -> None:
        """Mark each state as changed after its line by a statement the scan did not see: it lets its value
        (later values, not its line's) go, keeping its shape; a warning names it."""
        if not pairs:
            return
        replacements = []
        for state, value in pairs:
            self._line_digests.pop(id(state), None)
            text = changed_after_line(state.state_name or min(state.names, default=None), state.line_no)
            state.release = ValueRelease(shape=tuple(np.shape(value)), digest=None, reason=CHANGED_AFTER_LINE,
                                         text=text)
            self._changed_unseen[id(value)] = state
            replacements.append((state, released_stand_in(value)))
            logger.warning("%s: its values are not that line's, and no test, walk or fix takes them as its own",
                           text)
            self.add_warning(f"{text}: its values are not that line's, and no test, walk or fix takes them "
                             f"as its own")
        self._replace_values(replacements)

    def mark_changed_unseen(self, state: State) -> None:
        """Mark ``state`` as changed after its line by a statement the scan did not see (a tracer found its
        object changed where no statement it can name wrote into it)."""
        with self._results_lock:
            if isinstance(state, AbstractDataState) and state.release is None:
                self._mark_changed([(state, state.value)])

    def changed_unseen(self, object_id: int) -> State | None:
        """The state marked as changed after its line that held the object of ``object_id``, if any."""
        state = self._changed_unseen.get(object_id)
        if state is not None:
            return state
        for state in self._states_by_object_id.get(object_id, ()):
            if state.release is not None and state.release.reason == CHANGED_AFTER_LINE:
                return state
        return None

    def has_state_name(self, name: str) -> bool:
        return name in self._state_names

    def named_throughout(self, object_id: int, name: str) -> bool:
        if name not in self._state_names:
            return False
        with self._results_lock:
            states = self._states_by_object_id.get(object_id)
            if not states:
                return False
            for state in states:
                if state.state_name is None or name not in state.names:
                    return False
            return True

    def known_object_ids(self) -> KeysView[int] | _VisibleIds:
        # A live view: a line event tests every local against it without a lock or a call.  A thread of
        # the script gets its own view even before any thread recorded a state: an event holds its view
        # while other threads record.
        token = self._thread_token()
        if token is not None:
            return _VisibleIds(self, token)
        return self._states_by_object_id.keys()

    def _restore_order(self) -> None:
        """Put the mapping back in store order (`_replace_values` of states let go left them last)."""
        if not self._out_of_order:
            return
        with self._results_lock:
            place = self._stack_index.place
            # A new mapping put in place at once: threads of the script read the store without the lock.
            self._all_objects = dict(sorted(self._all_objects.items(), key=lambda item: place(item[1])))
            self._stack_index.use(self._all_objects)
            self._out_of_order = False

    def _rebuild_indexes(self) -> None:
        # Called under the lock whenever the mapping is replaced or states leave it.
        self._restore_order()
        by_object: dict[int, list[State]] = {}
        names: set[str] = set()
        for (object_id, _stack), state in self._all_objects.items():
            by_object.setdefault(object_id, []).append(state)
            names.update(state.names)
        self._states_by_object_id = by_object
        self._stack_index.rebuild(self._all_objects)
        self._state_names = names
        if self._recorders:
            # A state that left the store must not hold its value: the passes would find it still held.
            stored = {id(state) for state in self._all_objects.values()}
            self._recorders = {key: entry for key, entry in self._recorders.items() if key in stored}

    def clear(self) -> None:
        with self._results_lock:
            self._recorders = {}
            self._all_objects.clear()
            self._states_by_object_id.clear()
            self._stack_index.rebuild(self._all_objects)
            self._out_of_order = False
            self._state_names.clear()
            self._argument_texts.clear()
            self._handed.clear()
            self._statement_objects.clear()
            self._containers.clear()

    # ------------------------------------------------------------------
    # Lookups by key and object id

    def get_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> State | None:
        state = self._all_objects.get((object_id, func_stack))
        if state is not None and self._recorders and not self._visible(state, self._thread_token()):
            return None
        return state

    def get_state_by_object_id(self, object_id: int) -> State | None:
        with self._results_lock:
            states = self._states_by_object_id.get(object_id)
            if states and self._recorders:
                states = self._visible_states(states, self._thread_token())
            return states[0] if states else None

    def get_states_by_object_id(self, object_id: int) -> list[State]:
        states = list(self._states_by_object_id.get(object_id, ()))
        if states and self._recorders:
            return self._visible_states(states, self._thread_token())
        return states

    def _first_of_kind(self, object_id: int, kind: type[S]) -> S | None:
        with self._results_lock:
            token = self._thread_token() if self._recorders else None
            for state in self._states_by_object_id.get(object_id, ()):
                if isinstance(state, kind) and self._visible(state, token):
                    return state
        return None

    def get_dataframe_state_by_object_id(self, object_id: int) -> AbstractDataState | None:
        return self._first_of_kind(object_id, AbstractDataState)

    def get_model_state_by_object_id(self, object_id: int) -> ModelState | None:
        return self._first_of_kind(object_id, ModelState)

    def _best_state(self, object_id: int, func_stack: tuple[str, ...], kind: type | None) -> State | None:
        """The best-state rule: exact key, else deepest text-prefix enclosing state, else shallowest state."""
        with self._results_lock:
            states = self._states_by_object_id.get(object_id)
            if not states:
                return None
            token = self._thread_token() if self._recorders else None
            if token is not None:
                # The rule as written, over what this thread sees.
                visible = self._visible_states(states, token)
                exact = self._all_objects.get((object_id, func_stack))  # type: ignore[arg-type]
                if exact is not None and not self._visible(exact, token):
                    exact = None
                return plain_best_state(exact, visible, func_stack, kind)
            return self._stack_index.best_state(object_id, func_stack, kind, states)

    def get_state_inside(self, object_id: int, func_stack: tuple[str, ...]) -> State | None:
        """The object's shallowest state recorded at ``func_stack`` or inside it, the first stored among equals.

        "Inside" reads the stacks as text joined with "-": a stored stack whose text begins with the
        query's, so a loop at line 12 counts as inside the same loop header at line 1.
        """
        with self._results_lock:
            states = self._states_by_object_id.get(object_id)
            if not states:
                return None
            token = self._thread_token() if self._recorders else None
            if token is not None:
                return plain_state_inside(self._visible_states(states, token), func_stack)
            return self._stack_index.state_inside(object_id, func_stack, states)

    def get_best_state_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> State | None:
        return self._best_state(object_id, func_stack, None)

    def get_dataframe_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> AbstractDataState | None:
        return self._best_state(object_id, func_stack, AbstractDataState)

    def get_agent_by_id_and_func_stack(self, object_id: int, func_stack: tuple[str, ...]) -> AbstractAgentState | None:
        return self._best_state(object_id, func_stack, AbstractAgentState)

    def get_parent_or_existing_state(self, value: Any, func_stack: tuple[str, ...]) -> State | None:
        """The state of ``value`` under ``func_stack``, else under the deepest stack that leads it, element by element."""
        return self.get_enclosing_state(id(value), func_stack)

    def get_enclosing_state(self, object_id: int, func_stack: tuple[str, ...], kind: type | None = None) -> State | None:
        """The object's state (of ``kind``, if given) under the deepest stack that ``func_stack`` begins with, itself included.

        Only the lengths the object's states are stored under are probed, deepest
        first, each with one lookup of the key: the cost follows the levels
        tried, not the number of states the object has.  The shorter keys of a
        scanner's stack are the stacks it was grown from (hashed already), found
        by going up its parents; a plain tuple is sliced.
        """
        lengths = self._stack_index.depths(object_id)
        if not lengths:
            return None
        all_objects = self._all_objects
        depth = len(func_stack)
        grown = func_stack if isinstance(func_stack, FuncStack) else None
        for at in range(bisect.bisect_right(lengths, depth) - 1, -1, -1):
            length = lengths[at]
            if length == depth:
                key = func_stack
            else:
                if grown is not None and len(grown) > length:
                    grown = grown.above(length)
                key = grown if grown is not None and len(grown) == length else func_stack[:length]
            found = all_objects.get((object_id, key))
            if found is not None and (kind is None or isinstance(found, kind)) and (
                    not self._recorders or self._visible(found, self._thread_token())):
                return found
        return None

    def get_states_one_level_below(self, object_id: int, func_stack: tuple[str, ...]) -> list[State]:
        """The object's states stored under ``func_stack`` followed by one more element, in store order."""
        states = self._stack_index.states_one_level_below(object_id, func_stack)
        if states and self._recorders:
            return self._visible_states(states, self._thread_token())
        return states

    # ------------------------------------------------------------------
    # Lookups by name, function and model

    @staticmethod
    def _by_name(states: list[State], kind: type[S], name: str, line_number: int | None) -> S | None:
        for state in states:
            if isinstance(state, kind) and name in state.names and (not line_number or state.line_no == line_number):
                return state
        return None

    def get_dataframe_state(self, name: str, line_number: int | None = None) -> AbstractDataState | None:
        return self._by_name(self.values, AbstractDataState, name, line_number)

    def get_model_state(self, name: str, line_number: int | None = None) -> ModelState | None:
        return self._by_name(self.values, ModelState, name, line_number)

    def get_agent_state(self, name: str, line_number: int | None = None) -> AbstractAgentState | None:
        return self._by_name(self.values, AbstractAgentState, name, line_number)

    def get_last_state_from_func_name(self, func_name: str) -> State | None:
        """The most recently added state with a stack element that begins with ``func_name``.

        In a thread of the script, one it or the scanning thread recorded: the call that just returned
        is the thread's own, and another thread's call of the function may have ended later.
        """
        token = self._thread_token() if self._recorders else None
        for state in reversed(self.values):
            if any(element.startswith(func_name) for element in state.func_stack) and self._visible(
                    state, token, own=True):
                return state
        return None

    def get_validation_dfstate(
        self, state: ModelState, features: AbstractDataState | None = None
    ) -> AbstractDataState | None:
        """The labels that go with validation ``features`` (default: the model's first validation data).

        The model's training features go with its training labels.  Other
        features go with a named one-column table of as many rows made the way
        the training labels were: another child of their source (the other half
        of a split or a slice), looked for up to a few generations up; without
        training labels, one that the statement making the features made.
        Never the features themselves, the training data or its labels'
        sources, nor what a model predicted; the one named candidate, else a
        lone nameless one, which is named "validation_labels"; no labels when
        the candidates leave a choice. Features the model already holds with
        labels keep those.
        """
        if features is None:
            if not state.validation_dataset:
                return None
            features = state.validation_dataset[0]
        if state.training_dataset is not None and features is state.training_dataset:
            return state.training_labels
        for known, labels in zip(state.validation_dataset, state.validation_labels):
            if known is features and labels is not None:
                return labels
        excluded = {id(features), id(state.training_dataset), id(state.training_labels)}
        excluded.update(id(known) for known in state.validation_dataset)
        reference_length = len(features)

        def fits(candidate: State) -> bool:
            return (
                isinstance(candidate, AbstractDataState)
                and id(candidate) not in excluded
                and len(candidate.features) == 1
                and len(candidate) == reference_length
                # A model's predictions descend from the model.
                and not any(isinstance(parent, ModelState) for parent in candidate.parent)
            )

        labels = state.training_labels
        level = set(labels.parent) if labels is not None else set()
        for _generation in range(_LABEL_SOURCE_GENERATIONS):
            if not level:
                break
            excluded.update(id(source) for source in level)
            # Named ones only: a nameless child is a step of some expression (``y.values`` of ``y.values.ravel()``).
            pool = {id(child): child for source in level for child in source.children if child.names and fits(child)}
            if pool:
                return self._only_candidate(list(pool.values()))
            level = {grand for source in level for grand in source.parent}
        same_statement = [
            candidate
            for candidate in self.get_dataframes()
            if fits(candidate) and candidate.line_no == features.line_no and candidate.func_stack == features.func_stack
        ]
        return self._only_candidate(same_statement)

    def _only_candidate(self, candidates: list[AbstractDataState]) -> AbstractDataState | None:
        named = [candidate for candidate in candidates if candidate.names]
        if named:
            # Two named candidates (y_train and y_test before any fit): nothing tells them apart.
            return named[0] if len(named) == 1 else None
        if len(candidates) != 1:
            return None
        self.add_state_name(candidates[0], VALIDATION_LABELS_NAME)
        return candidates[0]

    # ------------------------------------------------------------------
    # Lists

    def get_models(self) -> list[ModelState]:
        return [state for state in self.values if isinstance(state, ModelState)]

    def get_dataframes(self) -> list[AbstractDataState]:
        return [state for state in self.values if isinstance(state, AbstractDataState)]

    def get_agent_states(self) -> list[AbstractAgentState]:
        return [state for state in self.values if isinstance(state, AbstractAgentState)]

    def get_unstructured_states(self) -> list[UnstructuredState]:
        return [state for state in self.values if isinstance(state, UnstructuredState)]

    @staticmethod
    def _names_of(states: list[State]) -> list[str]:
        names: set[str] = set()
        for state in states:
            names.update(state.names)
        return list(names)

    def list_states(self) -> list[str]:
        return self._names_of(self.values)

    def list_dataframes(self) -> list[str]:
        return self._names_of(self.get_dataframes())

    def list_models(self) -> list[str]:
        return self._names_of(self.get_models())

    def list_agents(self) -> list[str]:
        return self._names_of(self.get_agent_states())

    # ------------------------------------------------------------------
    # Data states handed to model calls

    def get_or_add_state_from_dataframe(self, dataframe: Any, line_number: int, node: Any = None) -> AbstractDataState:
        """The data state of ``dataframe``, made and stored under the empty stack when none with rows exists.

        A state made here takes ``node`` as its statement.
        """
        if isinstance(dataframe, (list, tuple)):
            return self._state_of_sequence(dataframe, line_number, node)
        if not isinstance(dataframe, tuple(DataStateFactory.registered_types())):
            raise UnsupportedDataTypeError(
                f"Dataset on line number: {line_number} is of unsupported data type: {type(dataframe)}"
            )
        found = self.get_dataframe_state_by_object_id(id(dataframe))
        # A truth test on purpose: the stored state of a table without rows is not reused.
        if found:
            return found
        state = DataStateFactory.create_datastate(line_no=line_number, value=dataframe)
        if state is None:
            raise TypeError(f"Unable to create DatasetState for type '{type(dataframe)}'")
        state.node = node
        # No statement the scan saw bound it: the model's line is where it was first seen, not made.
        state.origin_unseen = ORIGIN_FIRST_SEEN_AT_USE
        self._link_view_to_its_base(state)
        self.add_result(state)
        return state

    def _link_view_to_its_base(self, state: AbstractDataState) -> None:
        """A view the scan did not see made (`scaler.transform(X)[:, ::-1]` handed straight to a model) holds
        the elements of the recorded array it views: that array's state is its parent. Where the view keeps
        every column in its place (it picks rows) its columns are that array's; where it moves, drops or
        repeats columns no name links them, and only a crossing by values may (`columns_moved_from`)."""
        view = state.value
        if not isinstance(view, np.ndarray) or state.parent:
            return
        base = view.base
        while isinstance(base, np.ndarray):
            found = self.get_dataframe_state_by_object_id(id(base))
            if found is not None and found is not state:
                state.parent.add(found)
                found.children.add(state)
                if columns_in_place(view, base):
                    state.columns_kept_from = found
                else:
                    state.columns_moved_from = found
                return
            base = base.base

    def _state_of_sequence(self, values: Any, line_number: int, node: Any) -> AbstractDataState:
        """The state of the array a model reads a list (of rows, or of labels) as, one per list.

        scikit-learn takes such a list as ``numpy.asarray`` reads it, and so do the model's tests; a list
        numpy cannot read as one array (rows of different lengths) is refused as an unsupported type.
        """
        with self._results_lock:
            known = self._sequence_states.get(id(values))
            if known is not None and known[0] is values:
                return known[1]
            try:
                array = np.asarray(values)
            except (TypeError, ValueError):
                array = None
            if array is None or array.ndim == 0 or not array.size:
                raise UnsupportedDataTypeError(
                    f"Dataset on line number: {line_number} is of unsupported data type: {type(values)}")
            state = DataStateFactory.create_datastate(line_no=line_number, value=array)
            if state is None:
                raise TypeError(f"Unable to create DatasetState for type '{type(values)}'")
            state.node = node
            self.add_result(state)
            self._sequence_states[id(values)] = (values, state)
            return state

    def note_argument_text(self, state: AbstractDataState, text: str) -> None:
        """Remember the source text of the expression that handed ``state`` to a model call.

        A state a model trained or validated on that never gets a name keeps
        this text as its label at the end of the scan.
        """
        with self._results_lock:
            self._argument_texts.setdefault(id(state), (state, text))

    def _model_links(self, states: list[State] | None = None) -> list[tuple[ModelState, AbstractDataState]]:
        """Every (model, data state) pair of a training or validation link, in store and link order; ``states``:
        the store's states in store order to look among, when the caller has them."""
        links: list[tuple[ModelState, AbstractDataState]] = []
        models = self.get_models() if states is None else [state for state in states if isinstance(state, ModelState)]
        for model in models:
            if not _is_valid_model(model):
                continue
            for state in (model.training_dataset, model.training_labels, *model.validation_dataset, *model.validation_labels):
                if state is not None:
                    links.append((model, state))
        return links

    def settle_model_links(self) -> None:
        """After the clean-ups: every model link points to a state of the result, and no model is its data's parent.

        A linked state found under another record of the same key is replaced
        by the stored record; one missing from the result is stored again.
        """
        with self._results_lock:
            for model in self.get_models():
                model.training_dataset = self._stored(model.training_dataset)
                model.training_labels = self._stored(model.training_labels)
                model.validation_dataset = [self._stored(state) for state in model.validation_dataset]
                model.validation_labels = [self._stored(state) for state in model.validation_labels]
            for model, state in self._model_links():
                if model in state.parent:
                    state.parent.discard(model)
                    model.children.discard(state)
                    if state.parent_func_mapping is not None:
                        state.parent_func_mapping.function_arguments.discard(model.state_id)

    def _stored(self, state: S | None) -> S | None:
        if state is None:
            return None
        stored = self._all_objects.get((state.object_id, state.func_stack))
        if stored is None:
            self.add_result(state)
            return state
        return stored  # type: ignore[return-value]

    # ------------------------------------------------------------------
    # Lineage graph

    def create_full_lineage_graph(self, graph_format: str = "dot") -> str:
        # In store order: states of one line are drawn in the order they were recorded.
        states = self.get_dataframes() + self.get_agent_states() + self.get_unstructured_states()
        return create_lineage_graph_from_nodes(states_in_lineage=states, lineage_format=graph_format)

    # ------------------------------------------------------------------
    # End-of-scan clean-ups

    def remove_nameless_states(self) -> None:
        """Drop the data and unstructured states without names, unlinking them from their parents' children.

        A state a model trained or validated on stays, nameless, labelled with
        the text of the expression that handed it to the model call.
        """
        with self._results_lock:
            dropped: set[int] = set()
            try:
                linked = {id(state) for _model, state in self._model_links()}
                for state in self.values:
                    if not isinstance(state, (AbstractDataState, UnstructuredState)) or len(state.names) != 0:
                        continue
                    if id(state) in linked:
                        noted = self._argument_texts.get(id(state))
                        if state.state_name is None and noted is not None:
                            state.state_name = noted[1]
                        continue
                    for parent in state.parent:
                        parent.children.discard(state)
                    self._all_objects.pop((state.object_id, state.func_stack), None)
                    dropped.add(id(state))
                # A record of the columns kept or moved leads past the dropped steps (the array a
                # transformer was handed inside the statement) to the state they came from, and holds no
                # dropped value.
                for state in self._all_objects.values():
                    if isinstance(state, AbstractDataState):
                        _columns_past_dropped(state, dropped)
            finally:
                self._rebuild_indexes()

    def remove_invalid_modelstates(self) -> None:
        """Keep data, agent and unstructured states and the model states whose value has a bound ``predict``."""
        with self._results_lock:
            self._restore_order()
            kept: dict[StateKey, State] = {}
            for (object_id, func_stack), state in self._all_objects.items():
                if (
                    isinstance(state, AbstractDataState)
                    or (isinstance(state, ModelState) and _is_valid_model(state))
                    or isinstance(state, (AbstractAgentState, UnstructuredState))
                ):
                    kept[(object_id, func_stack)] = state
            if len(kept) == len(self._all_objects):
                # Every state stays: the indexes stand (a rebuild walks every state's stack).
                return
            self._all_objects = kept
            self._rebuild_indexes()

    def clean_up_loop_vars(self, loop_vars: set[tuple[str, int]]) -> None:
        """Keep the first iteration state of each loop variable and drop its later ones.

        Only the states that match a pair's (name, line) and are not its kept
        state leave the store; a parent set that listed a dropped state lists
        the kept state instead.  Survivors keep store order, and the kept states
        follow, by line and name.
        """
        with self._results_lock:
            if not loop_vars:
                return
            states = self.values
            kept: dict[tuple[str, int], State] = {}
            dropped: dict[tuple[str, int], set[State]] = {}
            for state in states:
                pair = (state.state_name, state.line_no)
                if pair not in loop_vars:
                    continue
                if pair in kept:
                    dropped.setdefault(pair, set()).add(state)
                else:
                    kept[pair] = state
            if not dropped:
                survivors = [state for state in states if (state.state_name, state.line_no) not in kept]
            else:
                # Identity, not state equality: a dropped state may equal no kept one.
                dropped_ids = {id(state) for group in dropped.values() for state in group}
                survivors = [state for state in states if id(state) not in dropped_ids]
                for pair in sorted(dropped):
                    to_drop = dropped[pair]
                    for state in survivors:
                        if not state.parent.isdisjoint(to_drop):
                            state.parent = (state.parent - to_drop) | {kept[pair]}
                # A model trained or validated on a dropped iteration's state links the kept one instead.
                replacement = {id(state): kept[pair] for pair, group in dropped.items() for state in group}
                for model in survivors:
                    if isinstance(model, ModelState):
                        _replace_links(model, replacement)
                kept_ids = {id(state) for state in kept.values()}
                survivors = [state for state in survivors if id(state) not in kept_ids]
            ordered = survivors + [kept[pair] for pair in sorted(kept, key=lambda pair: (pair[1], pair[0]))]
            self._all_objects = {(state.object_id, state.func_stack): state for state in ordered}
            self._rebuild_indexes()

    # ------------------------------------------------------------------
    # Candidate test states and lineage paths

    def _candidates(self, include_roots: bool) -> list[State]:
        common_ancestors = self.training_validation_common_ancestors
        models = self.get_models()
        candidates: list[State] = []
        for state in self.values:
            if (
                state in models
                or (include_roots and not state.parent)
                or (include_roots and isinstance(state, AbstractDataState) and _is_data_root(state))
                or not state.children
                or any(state == model.training_dataset or state == model.training_labels for model in models)
                or any(
                    any(state == entry for entry in model.validation_dataset)
                    or any(state == entry for entry in model.validation_labels)
                    for model in models
                )
                or state in common_ancestors
            ):
                candidates.append(state)
        # A state whose value went (unreachable, or no copy kept) has nothing a test could read.
        return _last_of_each_statement([state for state in candidates if state.release is None and _holds_data(state)])

    @property
    def candidate_test_states(self) -> list[State]:
        """Retrieve a list of candidate test states to be tested."""
        return self._candidates(include_roots=True)

    @property
    def debug_candidate_test_states(self) -> list[State]:
        """Retrieve a list of candidate test states to be tested in debug mode."""
        return self._candidates(include_roots=False)

    def get_shortest_path(
        self, parent_node: AbstractDataState, child_node: AbstractDataState
    ) -> list[AbstractDataState]:
        """Find the shortest path between two AbstractDataState nodes.

        This method uses Dijkstra's algorithm over ``parent`` links only, from
        ``child_node`` (the starting node) up to ``parent_node`` (the target
        node to reach), through stored data states; every link counts 1.
        Returns the path, both ends included, or an empty list.
        """
        if parent_node == child_node:
            return [parent_node]
        records: dict[State, _NodeRecord] = {
            state: _NodeRecord(distance=0 if state == child_node else float("inf"), path=[state])
            for state in self.get_dataframes()
        }
        if child_node not in records or parent_node not in records:
            return []
        # States have no order: a running counter breaks distance ties in the heap.
        tie_break = itertools.count()
        queue: list[tuple[float, int, State]] = [(0, next(tie_break), child_node)]
        visited: set[State] = set()
        while queue:
            _distance, _order, current = heapq.heappop(queue)
            if current == parent_node:
                break
            if current in visited:
                continue
            visited.add(current)
            current_record = records[current]
            for parent in current.parent:
                record = records.get(parent)
                if record is None:
                    continue
                if record.distance > current_record.distance + 1:
                    record.distance = current_record.distance + 1
                    record.path = [*current_record.path, parent]
                    heapq.heappush(queue, (record.distance, next(tie_break), parent))
        target = records[parent_node]
        return target.path if target.distance < float("inf") else []
