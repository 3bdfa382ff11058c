"""`StackIndex`: where each object's states lie by function stack, kept by `CodeScannerResult` as states are
added, and the two stack rules it answers with a few dictionary probes however many states an object has.

The two rules compare stacks as joined text, character by character:
- the best-state rule: the object's deepest state whose stack, joined with ",", begins the query's joined
  text (else its shallowest state);
- the rule of a value already recorded inside a call: the object's shallowest state whose stack, joined
  with "-", begins with the query's joined text.
`plain_best_state` and `plain_state_inside` (with the scan-result interface) walk every state of the
object and are the rules as written; the index gives their answers exactly.

Why a few probes suffice.  The scanners' stack elements have three shapes: "main", a call ("name,"
followed by a 16-digit hexadecimal digest) and a loop (its header, which ends with ":" and holds no ",#",
then ",#" and its line).  Between elements of these shapes a joiner never follows a whole element inside
another element, so one joined text begins another only where the shorter stack is a leading run of the
longer one's elements, except that its last element may be a proper beginning of the element in its
place: "main" of a call whose name begins with "main", or a loop of the same header at a line whose
digits begin the other's ("for x in y:,#1" of "for x in y:,#12").  So the candidates lie at a handful of
stacks next to the query's own, found by key.  An element of any other shape (a stack made by hand, a
header holding ",#") turns the index off for the store: the rules then walk, as written, until the next
rebuild finds only regular elements again.
"""

from __future__ import annotations

import bisect
import re
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from vexo_lanthor.engine.entities.scanner.base_state_objects import State
from vexo_lanthor.engine.entities.scanner.func_stack import FuncStack
from vexo_lanthor.engine.interfaces.scanner.scan_results import plain_best_state, plain_state_inside

StateKey = tuple[int, tuple[str, ...]]

MAIN_ELEMENT = "main"
_CALL = re.compile(r"([^\W\d]\w*),[0-9a-f]{16}")
_LOOP = re.compile(r"((?:async for|for|while) (?:(?!,#).)*:),#(\d+)", re.DOTALL)

# What an element is, for the relations between elements: "main", a call (by its name) or a loop (by its
# header and line digits).
_Shape = tuple[str, str, str]
_MAIN_SHAPE: _Shape = ("main", MAIN_ELEMENT, "")
_UNSEEN = object()


def element_shape(element: Any) -> _Shape | None:
    """("main", ...), ("call", name, "") or ("loop", header, digits); None for an element of another shape."""
    if not isinstance(element, str):
        return None
    if element == MAIN_ELEMENT:
        return _MAIN_SHAPE
    call = _CALL.fullmatch(element)
    if call is not None:
        # "main" is never a call's name: a stack shows that call as "main" itself.
        return None if call.group(1) == MAIN_ELEMENT else ("call", call.group(1), "")
    loop = _LOOP.fullmatch(element)
    if loop is not None:
        return ("loop", loop.group(1), loop.group(2))
    return None


def _group(shape: _Shape) -> tuple[str, str] | None:
    """The elements one of which may properly begin another share a group; other elements have none."""
    kind, text, _digits = shape
    if kind == "loop":
        return ("loop", text)
    if text.startswith(MAIN_ELEMENT):
        return ("main", "")
    return None


def _proper_beginnings(element: str, shape: _Shape) -> list[str]:
    """The regular elements that are a proper beginning of ``element``."""
    kind, text, digits = shape
    if kind == "loop":
        return [f"{text},#{digits[:cut]}" for cut in range(1, len(digits))]
    if kind == "call" and text.startswith(MAIN_ELEMENT):
        return [MAIN_ELEMENT]
    return []


def _as_stack(func_stack: Sequence[str]) -> FuncStack:
    return func_stack if isinstance(func_stack, FuncStack) else FuncStack.of(func_stack)


def _up_to(stack: FuncStack, depth: int) -> FuncStack:
    return stack.above(depth)


class StackIndex:
    """The states of each object by depth and by the stack one element above theirs, in store order."""

    def __init__(self) -> None:
        self._reset({})

    def _reset(self, mapping: Mapping[StateKey, State]) -> None:
        self._mapping = mapping
        # Object id -> the depths its states are stored at, ascending.
        self._depths: dict[int, list[int]] = {}
        # (object id, stack) -> the object's states one element below that stack, by that element.
        self._below: dict[tuple[int, FuncStack], dict[str, State]] = {}
        # (object id, stack) -> group -> the elements below it, on the object's stacks' last two levels,
        # that may begin one another (kept in a dictionary as an ordered set).
        self._groups: dict[tuple[int, FuncStack], dict[tuple[str, str], dict[str, None]]] = {}
        # Object id -> its shallowest state, the first stored among equals.
        self._shallowest: dict[int, State] = {}
        # State identity -> its place in store order.
        self._order: dict[int, int] = {}
        self._added = 0
        # Stacks looked at, with their last element's shape; while all are regular the index answers.
        self._shapes: dict[FuncStack, _Shape | None] = {}
        self.regular = True

    # ------------------------------------------------------------------
    # Keeping it

    def rebuild(self, mapping: Mapping[StateKey, State]) -> None:
        """Index ``mapping`` (the store's, in store order) afresh: after states left it or it was replaced."""
        self._reset(mapping)
        for key, state in mapping.items():
            self.add(key, state)

    def add(self, key: StateKey, state: State) -> None:
        """A new key of the store, its state last in store order."""
        object_id, raw_stack = key
        stack = _as_stack(raw_stack)
        self._note(stack)
        self._order[id(state)] = self._added
        self._added += 1
        depth = len(stack)
        depths = self._depths.get(object_id)
        if depths is None:
            self._depths[object_id] = [depth]
        elif depths[-1] < depth:
            # Calls go deeper one level at a time: the new depth is most often the largest.
            depths.append(depth)
        else:
            at = bisect.bisect_left(depths, depth)
            if at == len(depths) or depths[at] != depth:
                depths.insert(at, depth)
        shallowest = self._shallowest.get(object_id)
        if shallowest is None or depth < len(shallowest.func_stack):
            self._shallowest[object_id] = state
        if depth:
            self._below.setdefault((object_id, stack.parent), {})[stack.element] = state  # type: ignore[index]
        # The last two elements, each under the stack above it: the rule of a value recorded inside looks
        # for the elements a query's last element begins, on its level and one above its states.
        for node in (stack, stack.parent)[:depth]:
            shape = self._shape_of(node)  # type: ignore[arg-type]
            group = None if shape is None else _group(shape)
            if group is not None:
                members = self._groups.setdefault((object_id, node.parent), {}).setdefault(group, {})  # type: ignore[union-attr]
                members[node.element] = None  # type: ignore[union-attr]

    def use(self, mapping: Mapping[StateKey, State]) -> None:
        """The store's mapping, replaced by one of the same states under their keys, in the same order."""
        self._mapping = mapping

    def forget_object(self, object_id: int, states: list[State]) -> None:
        """Drop the entries of an object whose states (``states``, all of them) are about to be keyed anew."""
        self._depths.pop(object_id, None)
        self._shallowest.pop(object_id, None)
        for state in states:
            stack = _as_stack(state.func_stack)
            depth = len(stack)
            if depth:
                self._below.pop((object_id, stack.parent), None)
            for node in (stack, stack.parent)[:depth]:
                self._groups.pop((object_id, node.parent), None)  # type: ignore[union-attr]

    def place(self, state: State) -> int:
        """The state's place in store order."""
        return self._order[id(state)]

    def indexes(self, object_id: int) -> bool:
        """Whether a state of the object is indexed."""
        return object_id in self._depths or object_id in self._shallowest

    def move_to_end(self, old_id: int, new_id: int, state: State) -> None:
        """The object's only state (``state``) now holds an object no state held (``new_id``), last in store
        order: the object's entries are keyed by the new object, as `forget_object` of the old and `add`
        of the new key would leave them, without working the stack's shapes out again."""
        self._order[id(state)] = self._added
        self._added += 1
        self.rename_object(old_id, new_id, state)

    def rename_object(self, old_id: int, new_id: int, state: State) -> None:
        """The object's only state (``state``) now holds an object no state is indexed under (``new_id``), in
        its place in store order: its entries are keyed by the new object, as `forget_object` of the old and
        `add_again` of the new key would leave them."""
        depths = self._depths.pop(old_id, None)
        if depths is not None:
            self._depths[new_id] = depths
        shallowest = self._shallowest.pop(old_id, None)
        if shallowest is not None:
            self._shallowest[new_id] = shallowest
        stack = _as_stack(state.func_stack)
        depth = len(stack)
        if depth:
            below = self._below.pop((old_id, stack.parent), None)  # type: ignore[index]
            if below is not None:
                self._below[(new_id, stack.parent)] = below  # type: ignore[index]
            for node in (stack, stack.parent)[:depth]:
                groups = self._groups.pop((old_id, node.parent), None)  # type: ignore[union-attr]
                if groups is not None:
                    self._groups[(new_id, node.parent)] = groups  # type: ignore[union-attr]

    def add_again(self, key: StateKey, state: State) -> None:
        """A state of the store indexed again (under a new key, or after `forget_object`), in its place in
        store order."""
        order = self._order[id(state)]
        self.add(key, state)
        self._order[id(state)] = order
        self._added -= 1

    def _note(self, stack: FuncStack) -> None:
        """Look at the elements of a stack not seen yet (up to the first seen one)."""
        shapes = self._shapes
        while stack and stack not in shapes:
            shape = shapes[stack] = element_shape(stack.element)
            if shape is None:
                self.regular = False
            stack = stack.parent  # type: ignore[assignment]

    def _shape_of(self, stack: FuncStack) -> _Shape | None:
        shape = self._shapes.get(stack, _UNSEEN)
        return element_shape(stack.element) if shape is _UNSEEN else shape  # type: ignore[return-value]

    def _regular_query(self, func_stack: Sequence[str]) -> FuncStack | None:
        """The query as a stack, or None when an element of it (or of the store) is not regular."""
        if not self.regular:
            return None
        stack = _as_stack(func_stack)
        if stack is func_stack:
            self._note(stack)
            return stack if self.regular else None
        # A stack handed in as a tuple is looked at whole, and not kept.
        return stack if all(element_shape(element) is not None for element in stack) else None

    def _first(self, states: Iterable[State], kind: type | None) -> State | None:
        order = self._order
        best: State | None = None
        for state in states:
            if (kind is None or isinstance(state, kind)) and (best is None or order[id(state)] < order[id(best)]):
                best = state
        return best

    def depths(self, object_id: int) -> list[int]:
        return self._depths.get(object_id, [])

    # ------------------------------------------------------------------
    # The rules

    def best_state(self, object_id: int, func_stack: Sequence[str], kind: type | None,
                   states: Sequence[State]) -> State | None:
        """The best-state rule for the object whose states are ``states`` (non-empty, store order)."""
        exact = self._mapping.get((object_id, func_stack))  # type: ignore[arg-type]
        if exact is not None and (kind is None or isinstance(exact, kind)):
            return exact
        query = self._regular_query(func_stack)
        if query is None:
            return plain_best_state(exact, states, func_stack, kind)
        mapping, below = self._mapping, self._below
        depths = self._depths[object_id]
        at = query
        for index in range(bisect.bisect_right(depths, len(query)) - 1, -1, -1):
            depth = depths[index]
            at = _up_to(at, depth)
            found = [] if depth == len(query) else [mapping.get((object_id, at))]
            if depth:
                element = at.element
                shape = self._shape_of(at)
                siblings = below.get((object_id, at.parent)) if shape is not None else None  # type: ignore[arg-type]
                if siblings:
                    found.extend(siblings.get(shorter) for shorter in _proper_beginnings(element, shape))  # type: ignore[arg-type]
            best = self._first((state for state in found if state is not None), kind)
            if best is not None:
                return best
        shallowest = self._shallowest[object_id]
        if kind is None or isinstance(shallowest, kind):
            return shallowest
        return plain_best_state(None, states, func_stack, kind)

    def state_inside(self, object_id: int, func_stack: Sequence[str], states: Sequence[State]) -> State | None:
        """The shallowest state whose "-"-joined stack begins with the query's, for the object of ``states``."""
        query = self._regular_query(func_stack)
        if query is None:
            return plain_state_inside(states, func_stack)
        depth = len(query)
        if depth == 0:
            return self._shallowest[object_id]
        depths = self._depths[object_id]
        if depths[-1] < depth:
            return None
        # The query's own element and the elements it properly begins, one below the query's parent.
        parent, element = query.parent, query.element
        elements = [element]
        shape = self._shape_of(query)
        if shape is not None and (shape[0] == "loop" or element == MAIN_ELEMENT):
            group = self._groups.get((object_id, parent), {}).get(_group(shape))  # type: ignore[arg-type]
            if group:
                elements.extend(other for other in group if other != element and other.startswith(element))
        siblings = self._below.get((object_id, parent), {})  # type: ignore[arg-type]
        best = self._first((siblings[other] for other in elements if other in siblings), None)
        if best is not None:
            return best
        # One level further down: the first stored below each of those stacks.
        firsts = []
        for other in elements:
            stack = query if other == element else parent.child(other)  # type: ignore[union-attr]
            below = self._below.get((object_id, stack))
            if below:
                firsts.append(next(iter(below.values())))
        best = self._first(firsts, None)
        if best is not None or depths[-1] <= depth + 1:
            return best
        # Deeper still, with nothing on the two levels above: rare enough to walk.
        return plain_state_inside(states, func_stack)

    def states_one_level_below(self, object_id: int, func_stack: Sequence[str]) -> list[State]:
        """The object's states under ``func_stack`` followed by one more element, in store order."""
        below = self._below.get((object_id, _as_stack(func_stack)))
        return list(below.values()) if below else []
