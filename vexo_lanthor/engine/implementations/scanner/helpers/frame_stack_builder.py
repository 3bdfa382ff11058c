"""`FrameStackBuilder`: the function stack of a live frame of user code, the key of every recorded state.

A stack reads outermost first: "main", then per user function call its name and
a digest of the calling frame, each followed by the loops around the current
line inside that function.  The monitoring scanner and the return capture ask
for it at every event.  A frame's stack is its caller's stack (at the caller's
current position) followed by the frame's own elements, so each frame keeps
its stacks by position while it runs: a call costs its own elements and one
lookup of its caller, however deep the recursion.  The stacks are `FuncStack`
nodes grown from one root per scan, so equal stacks are one object whose hash
was computed once, from its parent's: building a stack and the lookups keyed
by it cost the same at any depth.  The tracers drop a frame's entries when it returns, yields or is left
by an exception.
"""

from __future__ import annotations

import threading
from types import FrameType

from astroid import nodes

from vexo_lanthor.engine.entities.scanner.func_stack import FuncStack
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import find_all_enclosing_loop_astroid
from vexo_lanthor.engine.implementations.scanner.helpers.frame_registry import FrameRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry
from vexo_lanthor.engine.implementations.scanner.helpers.user_function_registry import UserFunctionRegistry

MAIN_FUNC = FrameConstants.MAIN_FUNC
# The digest's seed is an unsigned 64-bit number.
_SEED_MASK = (1 << 64) - 1


class _Position:
    """What one frame adds to the stack at one instruction, and the whole stack there once built."""

    __slots__ = ("back", "element", "ends_at_main", "function", "loops", "stack")

    def __init__(
        self,
        back: FrameType | None,
        element: str,
        loops: tuple[str, ...],
        ends_at_main: bool,
        stack: FuncStack | None = None,
        function: str = MAIN_FUNC,
    ) -> None:
        self.back = back
        # The enclosing function's name at the position (its own part of the element).
        self.function = function
        # The call element ("main", or the function's name and the call site's digest).
        self.element = element
        # The loops around the current line, outermost first.
        self.loops = loops
        # A frame at module level outside any loop adds nothing above a stack
        # that already begins with "main": the walk ends there.
        self.ends_at_main = ends_at_main
        self.stack = stack


# A frame without a caller: the walk ends before it adds anything (its stack is the scan's root).
_NO_CALLER = _Position(back=None, element=MAIN_FUNC, loops=(), ends_at_main=True)


class _FrameSlot:
    """One running frame's logical caller, call elements and positions.

    The frame itself is held: while the slot lives no other frame can take
    its identity, so an identity match is always the same frame.
    """

    __slots__ = ("back", "callees", "elements", "frame", "positions")

    def __init__(self, frame: FrameType, back: FrameType | None) -> None:
        self.frame = frame
        self.back = back
        self.elements: dict[str, str] = {}
        self.positions: dict[int, _Position] = {}
        # The positions of the frames called from this one, by (its instruction, their code's identity, their
        # instruction, their globals' identity, the thread): each entry holds that code and those globals, so
        # no other takes their identity while it is kept. Kept with the slot, not with the position (which
        # the frames of one call site share): each holds this frame as its caller, and goes when it returns.
        self.callees: dict[tuple[int, int, int, int, int], tuple[object, object, _Position]] | None = None


class FrameStackBuilder:
    """Builds function stacks from the caller's stack, kept per running frame and position."""

    def __init__(
        self,
        parsers: ParserRegistry,
        user_functions: UserFunctionRegistry,
        frame_registry: FrameRegistry,
        default_base_frame: FrameType | None = None,
    ) -> None:
        self.parsers = parsers
        self.frame_registry = frame_registry
        self._default_base_frame = default_base_frame
        self.user_functions = user_functions
        # By frame identity.  Plain dictionary steps, atomic under the
        # interpreter lock; each thread only ever touches its own frames' slots.
        self._slots: dict[int, _FrameSlot] = {}
        self._clear_lock = threading.Lock()
        # Rendering a loop renders its whole body: each header text is made once.
        self._loop_elements: dict[nodes.NodeNG, str] = {}
        # What a line of a parsed file adds (`_own_part`), by parser and line: a helper called in a loop
        # starts a new frame at every call, and each would look its lines up in the tree again.
        self._own_parts: dict[tuple[int, int], tuple[object, str, tuple[str, ...]]] = {}
        # Call elements by (function, calling code's identity, its instruction, thread): the element depends on
        # nothing else, and a helper called per row would hash its call site anew at every call. The entry
        # holds the calling code, so no other code takes its identity while it is kept.
        self._call_elements: dict[tuple[str, int, int, int], tuple[object, str]] = {}
        # The empty stack every stack of the scan is grown from, element by element.
        self._root = FuncStack.root()
        # The loop elements around a statement, outermost first (`statement_stack`).
        self._statement_loops: dict[nodes.NodeNG, tuple[str, ...]] = {}

    def clear_cache(self) -> None:
        """Forget every frame, loop text and stack (at the start and the end of a scan)."""
        with self._clear_lock:
            self._slots = {}
            self._loop_elements = {}
            self._own_parts = {}
            self._call_elements = {}
            self._statement_loops = {}
            self._root = FuncStack.root()

    def forget(self, frame: FrameType) -> None:
        """Drop the frame's stacks: it returns, yields or is left by an exception.

        A resumed generator or coroutine may have a new caller, and a frame
        that ended must not stay alive in the builder.
        """
        self._slots.pop(id(frame), None)

    def _loop_element(self, loop: nodes.NodeNG) -> str:
        element = self._loop_elements.get(loop)
        if element is None:
            header = loop.as_string().split("\n", 1)[0]
            element = self._loop_elements[loop] = f"{header},#{loop.lineno}"
        return element

    def _call_element(self, frame: FrameType, back: FrameType, cur_func: str) -> str:
        if cur_func == MAIN_FUNC:
            return MAIN_FUNC
        # The call site and the thread, not the call: every call a loop or one library call makes from one
        # place is one element, so a statement of the helper finds the state its earlier calls made (one
        # state per statement and caller's variable, never one and a copy per call), while threads that
        # run one helper at once keep states of their own.
        ident, lasti, code = threading.get_ident(), back.f_lasti, back.f_code
        key = (cur_func, id(code), lasti, ident)
        known = self._call_elements.get(key)
        if known is not None and known[0] is code:
            return known[1]
        seed = hash((ident, lasti)) & _SEED_MASK
        element = f"{cur_func},{FrameUtils.create_hash_from_frame(back, seed=seed)}"
        self._call_elements[key] = (code, element)
        return element

    def _own_part(self, frame: FrameType) -> tuple[str, tuple[str, ...]]:
        """The enclosing function's name at the frame's line and its loops, outermost first."""
        return self._parsed_part(frame)[:2]

    def _parsed_part(self, frame: FrameType) -> tuple[str, tuple[str, ...], bool]:
        """`_own_part`, and whether the frame's file has a parser (without one, a later frame of the same code
        may find one)."""
        parser = self.parsers.get(frame)
        if parser is None:
            return MAIN_FUNC, (), False
        lineno = frame.f_lineno
        # The entry holds its parser: no other parser can take its identity while it is kept.
        known = self._own_parts.get((id(parser), lineno))
        if known is None:
            loops = find_all_enclosing_loop_astroid(parser.line_mappings.get(lineno))
            known = self._own_parts[(id(parser), lineno)] = (
                parser, parser.get_func_name(lineno), tuple(self._loop_element(loop) for loop in reversed(loops)))
        self.user_functions.add(known[1])
        return known[1], known[2], True

    def _position(self, frame: FrameType) -> _Position:
        slots = self._slots
        slot = slots.get(id(frame))
        if slot is None or slot.frame is not frame:
            slot = slots[id(frame)] = _FrameSlot(frame, FrameUtils.get_back_frame(frame, self._default_base_frame))
        back = slot.back
        if back is None:
            return _NO_CALLER
        lasti = frame.f_lasti
        position = slot.positions.get(lasti)
        if position is None:
            # A helper called per row starts a new frame at every call: at an instruction an earlier frame of
            # its code reached from the same place of the same caller (same globals, same thread), its
            # element, loops and stack are that frame's (they depend on nothing else), and are taken as they are.
            # (The caller's position is looked up, not made: only one its own stack walk made already.)
            code, frame_globals = frame.f_code, frame.f_globals
            back_lasti = back.f_lasti
            key = (back_lasti, id(code), lasti, id(frame_globals), threading.get_ident())
            back_slot = slots.get(id(back))
            if back_slot is not None and back_slot.frame is not back:
                back_slot = None
            caller = back_slot.positions.get(back_lasti) if back_slot is not None else None
            known = back_slot.callees.get(key) if caller is not None and back_slot.callees is not None else None
            if known is not None and known[0] is code and known[1] is frame_globals and known[2].back is back:
                position = slot.positions[lasti] = known[2]
                self.user_functions.add(position.function)
                return position
            cur_func, loops, parsed = self._parsed_part(frame)
            element = slot.elements.get(cur_func)
            if element is None:
                element = slot.elements[cur_func] = self._call_element(frame, back, cur_func)
            position = slot.positions[lasti] = _Position(
                back=back, element=element, loops=loops, ends_at_main=cur_func == MAIN_FUNC and not loops,
                function=cur_func,
            )
            if parsed and caller is not None and caller is not _NO_CALLER:
                if back_slot.callees is None:
                    back_slot.callees = {}
                back_slot.callees[key] = (code, frame_globals, position)
        return position

    def create_func_stack(self, caller_frame: FrameType) -> FuncStack:
        """The function stack of ``caller_frame``, outermost element first."""
        position = self._position(caller_frame)
        if position is _NO_CALLER:
            return self._root
        if position.stack is not None:
            return position.stack
        # Up the callers until one whose stack is known, or where the walk ends.
        pending: list[_Position] = []
        prefix: FuncStack
        seen = {id(caller_frame)}
        while True:
            pending.append(position)
            back = position.back
            if back is None:
                prefix = self._root
                break
            back_position = self._position(back)
            if back_position is _NO_CALLER or (position.element == MAIN_FUNC and back_position.ends_at_main):
                prefix = self._root
                break
            if back_position.stack is not None:
                prefix = back_position.stack
                break
            if id(back) in seen:
                # The asyncio caller search never loops by design; if it does,
                # the walk ends at the repeated frame, which is the walk's own rule.
                return self.walk_func_stack(caller_frame)
            seen.add(id(back))
            position = back_position
        for position in reversed(pending):
            # Grown from the caller's stack: one node per new stack, its hash
            # worked out from the parent's, never a copy of the whole stack.
            prefix = position.stack = prefix.child(position.element).extended(position.loops)
        return prefix

    def frame_position(self, frame: FrameType) -> _Position:
        """Where ``frame`` stands now, for `statement_stack` calls of one event (it does not move between them)."""
        return self._position(frame)

    def statement_stack(self, frame: FrameType, func_stack: FuncStack, statement: nodes.NodeNG,
                        position: _Position | None = None) -> FuncStack:
        """The stack of a statement of ``frame``'s scope that ran before its current line (``func_stack`` the
        frame's stack there): the loops around that statement in place of the current line's. A binding
        just above a loop is captured at the loop's header, yet it lies outside the loop, as the profile
        hook, which sees no loop, records it. ``position``: the frame's (`frame_position`), when the caller
        asks for several statements of one event."""
        loops = self._statement_loops.get(statement)
        if loops is None:
            loops = self._statement_loops[statement] = tuple(
                self._loop_element(loop) for loop in reversed(find_all_enclosing_loop_astroid(statement)))
        if position is None:
            position = self._position(frame)
        current = position.loops
        if loops == current or position is _NO_CALLER or not isinstance(func_stack, FuncStack):
            return func_stack
        stack = func_stack
        for _loop in current:
            if stack.parent is None:
                return func_stack
            stack = stack.parent
        return stack.extended(loops)

    def walk_func_stack(self, caller_frame: FrameType) -> FuncStack:
        """The function stack built afresh by walking every outer frame, without the kept stacks.

        `create_func_stack` must always equal it; it is also the answer when a
        chain of callers loops back on itself.
        """
        stack: list[str] = []  # innermost first, reversed at the end
        current = caller_frame
        visited: set[int] = set()
        last_element: str | None = None
        while id(current) not in visited:
            visited.add(id(current))
            back = FrameUtils.get_back_frame(current, self._default_base_frame)
            if back is None:
                break
            cur_func, loops = self._own_part(current)
            # One leading "main": the walk ends at the code that runs the user's script.
            if last_element == MAIN_FUNC and cur_func == MAIN_FUNC and not loops:
                break
            stack.extend(reversed(loops))
            last_element = self._call_element(current, back, cur_func)
            stack.append(last_element)
            current = back
        return self._root.extended(reversed(stack))
