"""`FuncStack`: a function stack (with the value's identity, the key of every recorded state) that is
built one element at a time and keeps its hash.

A stack reads as the tuple of its texts, outermost first: it compares equal to that tuple and hashes
like it, indexes, iterates and measures like it, and a slice of it is a plain tuple; records dump it
as a tuple.  The scanners ask for a stack at every trace event and key dictionaries and sets with it,
so each stack is one small node: its parent stack (one element shorter), its last element, its
length and its hash, worked out from the parent's in constant time.  Stacks grown from one root are
interned (`FuncStack.child`): equal stacks of one scan are one object and compare by identity.  A
deep recursion then costs one node per frame, never a copy, a hash or a comparison as long as the
stack.  The tuple of the elements is only made when something reads them (a lineage drawing, a text
prefix test) and is then kept.
"""

from __future__ import annotations

import sys
from collections.abc import Iterable, Iterator
from typing import Annotated, Any

from pydantic import PlainSerializer, WrapValidator

# The interpreter's tuple hash (xxHash-style, 64-bit), taken apart so that a stack one element
# longer hashes in constant time from its parent's accumulator.  Checked against `hash` below: where
# it does not hold (another interpreter, a 32-bit build) a stack hashes its whole tuple once instead.
_MASK = (1 << 64) - 1
_PRIME_1 = 11400714785074694791
_PRIME_2 = 14029467366897019727
_PRIME_5 = 2870177450012600261
_LENGTH_MANGLE = _PRIME_5 ^ 3527539
_MINUS_ONE = (1 << 64) - 1
_MINUS_ONE_REPLACEMENT = 1546275796


def _step(accumulator: int, element: str) -> int:
    accumulator = (accumulator + (hash(element) & _MASK) * _PRIME_2) & _MASK
    accumulator = ((accumulator << 31) | (accumulator >> 33)) & _MASK
    return (accumulator * _PRIME_1) & _MASK


def _finish(accumulator: int, length: int) -> int:
    accumulator = (accumulator + (length ^ _LENGTH_MANGLE)) & _MASK
    if accumulator == _MINUS_ONE:
        return _MINUS_ONE_REPLACEMENT
    return accumulator - (1 << 64) if accumulator >= 1 << 63 else accumulator


def _hash_holds() -> bool:
    if sys.hash_info.width != 64:
        return False
    for sample in ((), ("main",), ("main", "f,0af3", "for i in range(3):,#4"), tuple(map(str, range(40)))):
        accumulator = _PRIME_5
        for element in sample:
            accumulator = _step(accumulator, element)
        if _finish(accumulator, len(sample)) != hash(sample):
            return False
    return True


_INCREMENTAL_HASH = _hash_holds()


class FuncStack:
    """A function stack: a node holding its parent stack and its last element; reads as a tuple of texts."""

    __slots__ = ("_accumulator", "_children", "_elements", "_hash", "_jump", "_length", "_mapped", "_matched",
                 "element", "parent")

    def __init__(self, parent: FuncStack | None = None, element: str | None = None) -> None:
        # ``parent`` None makes an empty root; use `root`, `child` and `of` rather than this.
        self.parent = parent
        self.element = element
        # None, the one child stack, or the child stacks by their last element.
        self._children: FuncStack | dict[str, FuncStack] | None = None
        # (the element map, this stack mapped by it: `mapped`), once asked for.
        self._mapped: tuple[Any, FuncStack] | None = None
        # (the element test, whether some element passes it: `any_element`), once asked for.
        self._matched: tuple[Any, bool] | None = None
        if parent is None:
            self._length = 0
            self._jump: FuncStack | None = None
            self._accumulator = _PRIME_5
            self._elements: tuple[str, ...] | None = ()
            self._hash = hash(())
            return
        self._length = parent._length + 1
        # A stack further up (skew-binary jumps): `above` reaches any depth in steps of the log of the depth,
        # so that a lookup at the bottom of a deep recursion does not walk every level above it.
        jump = parent._jump
        if jump is not None and jump._jump is not None and (
                parent._length - jump._length == jump._length - jump._jump._length):
            self._jump = jump._jump
        else:
            self._jump = parent
        self._elements = None
        if _INCREMENTAL_HASH and parent._accumulator is not None:
            self._accumulator = _step(parent._accumulator, element)
            self._hash = _finish(self._accumulator, self._length)
        else:
            self._accumulator = None
            self._hash = hash(self.elements)

    # ------------------------------------------------------------------
    # Making stacks

    def above(self, depth: int) -> FuncStack:
        """The stack this one grew from at ``depth`` elements (itself at its own depth or deeper)."""
        stack = self
        while stack._length > depth:
            jump = stack._jump
            stack = jump if jump is not None and jump._length >= depth else stack.parent  # type: ignore[assignment]
        return stack

    @classmethod
    def root(cls) -> FuncStack:
        """A new empty stack, the interning root of the stacks grown from it (one per scan)."""
        return cls()

    @classmethod
    def of(cls, elements: Iterable[str]) -> FuncStack:
        """``elements`` as a stack: a stack is kept as it is, anything else grown from a new root."""
        if isinstance(elements, FuncStack):
            return elements
        return cls.root().extended(elements)

    def child(self, element: str) -> FuncStack:
        """This stack followed by ``element``: the same object every time it is asked for."""
        children = self._children
        if children is None:
            # Most stacks of a recursion have one child: kept without a dictionary.
            found = self._children = FuncStack(self, element)
            return found
        if type(children) is FuncStack:
            if children.element == element:
                return children
            children = self._children = {children.element: children}
        found = children.get(element)
        if found is None:
            found = children[element] = FuncStack(self, element)
        return found

    def extended(self, elements: Iterable[str]) -> FuncStack:
        """This stack followed by ``elements``, each step interned like `child`."""
        stack = self
        for element in elements:
            stack = stack.child(element)
        return stack

    def mapped(self, element_map: Any) -> FuncStack:
        """This stack with ``element_map`` applied to each element, grown from a root of the map's own and
        kept by each stack: a stack one element longer costs one step from its parent's, so a recursion
        thousands of frames deep maps its stacks in time and memory that follow the frames, never the
        depth times the frames. One map per stack is kept (the scan asks for one); another is made anew."""
        kept = self._mapped
        if kept is not None and kept[0] is element_map:
            return kept[1]
        pending: list[FuncStack] = []
        stack: FuncStack | None = self
        while stack is not None and stack._length:
            kept = stack._mapped
            if kept is not None and kept[0] is element_map:
                break
            pending.append(stack)
            stack = stack.parent
        if stack is None or not stack._length:
            # The root: its mapped root is kept in its place.
            root = stack if stack is not None else None
            kept = None if root is None else root._mapped
            if kept is None or kept[0] is not element_map:
                kept = (element_map, FuncStack.root())
                if root is not None:
                    root._mapped = kept
        mapped = kept[1]
        for stack in reversed(pending):
            mapped = mapped.child(element_map(stack.element))
            stack._mapped = (element_map, mapped)
        return mapped

    def any_element(self, test: Any) -> bool:
        """Whether ``test`` holds for some element, kept by each stack for one test and worked out from the
        parent's answer: asked of every state a recursion records, it costs one step per new stack, never
        the depth (the guard asks whether a state's stack runs inside a loop)."""
        kept = self._matched
        if kept is not None and kept[0] is test:
            return kept[1]
        pending: list[FuncStack] = []
        stack: FuncStack | None = self
        found = False
        while stack is not None and stack._length:
            kept = stack._matched
            if kept is not None and kept[0] is test:
                found = kept[1]
                break
            pending.append(stack)
            stack = stack.parent
        for stack in reversed(pending):
            found = found or bool(test(stack.element))
            stack._matched = (test, found)
        return found

    def prefix(self, length: int) -> tuple[str, ...] | FuncStack:
        """The first ``length`` elements: the stack they were grown from (0 <= ``length`` <= len)."""
        stack = self
        while stack._length > length and stack.parent is not None:
            stack = stack.parent
        if stack._length == length:
            return stack
        return self.elements[:length]

    # ------------------------------------------------------------------
    # Reading it as a tuple

    @property
    def elements(self) -> tuple[str, ...]:
        """The tuple of the elements, outermost first (made on first use, then kept)."""
        elements = self._elements
        if elements is None:
            # Up to the nearest stack whose tuple is known (a root's is empty); only this one keeps
            # its tuple, as every ancestor's would cost the whole depth again.
            collected: list[str] = []
            stack: FuncStack = self
            while stack._elements is None:
                collected.append(stack.element)  # type: ignore[arg-type]
                stack = stack.parent  # type: ignore[assignment]
            collected.reverse()
            elements = self._elements = (*stack._elements, *collected)
        return elements

    def __len__(self) -> int:
        return self._length

    def __bool__(self) -> bool:
        return self._length > 0

    def __iter__(self) -> Iterator[str]:
        return iter(self.elements)

    def __reversed__(self) -> Iterator[str]:
        return reversed(self.elements)

    def __getitem__(self, index: Any) -> Any:
        if index == -1 and self._length:
            return self.element
        return self.elements[index]

    def __contains__(self, element: object) -> bool:
        return element in self.elements

    def index(self, element: str, *bounds: int) -> int:
        return self.elements.index(element, *bounds)

    def count(self, element: str) -> int:
        return self.elements.count(element)

    def __hash__(self) -> int:
        return self._hash

    def __eq__(self, other: object) -> bool:
        if self is other:
            return True
        if isinstance(other, FuncStack):
            if self._length != other._length or self._hash != other._hash:
                return False
            return self.elements == other.elements
        if isinstance(other, tuple):
            return self._length == len(other) and self.elements == other
        return NotImplemented

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def _compared(self, other: object) -> tuple[str, ...] | None:
        if isinstance(other, FuncStack):
            return other.elements
        if isinstance(other, tuple):
            return other
        return None

    def __lt__(self, other: object) -> bool:
        others = self._compared(other)
        return NotImplemented if others is None else self.elements < others

    def __le__(self, other: object) -> bool:
        others = self._compared(other)
        return NotImplemented if others is None else self.elements <= others

    def __gt__(self, other: object) -> bool:
        others = self._compared(other)
        return NotImplemented if others is None else self.elements > others

    def __ge__(self, other: object) -> bool:
        others = self._compared(other)
        return NotImplemented if others is None else self.elements >= others

    def __add__(self, other: object) -> tuple[str, ...]:
        if isinstance(other, (tuple, FuncStack)):
            return self.elements + tuple(other)
        return NotImplemented

    def __radd__(self, other: object) -> tuple[str, ...]:
        if isinstance(other, tuple):
            return other + self.elements
        return NotImplemented

    def __repr__(self) -> str:
        return repr(self.elements)

    def __copy__(self) -> FuncStack:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> FuncStack:
        return self

    def __reduce__(self) -> Any:
        # A pickled stack comes back as a stack of the same elements, grown from a root of its own.
        return FuncStack.of, (self.elements,)


def _kept_or_validated(value: Any, validate: Any) -> FuncStack:
    # A stack is taken as it is (no copy, no walk over its elements); anything else is validated as a
    # tuple of texts first.
    if isinstance(value, FuncStack):
        return value
    return FuncStack.of(validate(value))


def _as_tuple(value: Any) -> tuple[str, ...]:
    return value.elements if isinstance(value, FuncStack) else tuple(value)


# The type of a record field holding a function stack: validated as a tuple of texts, kept as a
# stack, dumped as the tuple (a list in JSON).
FuncStackField = Annotated[
    tuple[str, ...],
    WrapValidator(_kept_or_validated),
    PlainSerializer(_as_tuple, return_type=tuple[str, ...]),
]
