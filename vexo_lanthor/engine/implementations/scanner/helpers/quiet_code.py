"""Quiet code: a function of the script that, read from its bytecode alone, can record nothing.

Such a function binds no name, writes nothing, calls nothing, imports nothing and reads nothing but its own
parameters and constants (and what those hand out: an item, a slice, an attribute, an operator's result). It
has no statement a binding, a change in place or a call could be recorded at, so the scanners treat it as
they treat library code: its starts, lines and returns inside need no steps, and its return into the
caller's statement is taken as a library's return is (the caller's statement binds the value and reads what
it read). A key function ``lambda v: -v`` or ``def half(a): return a[:3]`` is quiet; anything the reading
below does not know makes the code ordinary.
"""

from __future__ import annotations

import dis
import inspect
import weakref
from types import CodeType

__all__ = ["is_quiet_code"]

# Opcodes of a quiet function, as `dis` reads a code object (its own bytecode, neither specialised nor
# instrumented). Reads of the frame's own slots and constants, the operators, comparisons, item and slice
# reads, attribute reads, building tuples, lists, maps, slices and text, forward jumps and returns.
_QUIET_OPCODES = frozenset(dis.opmap[name] for name in (
    "RESUME", "NOP", "CACHE", "EXTENDED_ARG", "NOT_TAKEN",
    "LOAD_FAST", "LOAD_FAST_CHECK", "LOAD_FAST_LOAD_FAST", "LOAD_CONST",
    "POP_TOP", "COPY", "SWAP",
    "UNARY_NEGATIVE", "UNARY_NOT", "UNARY_INVERT", "TO_BOOL",
    "BINARY_OP", "BINARY_SUBSCR", "BINARY_SLICE", "BUILD_SLICE",
    "COMPARE_OP", "IS_OP", "CONTAINS_OP",
    "BUILD_TUPLE", "BUILD_LIST", "BUILD_SET", "BUILD_MAP", "BUILD_CONST_KEY_MAP", "BUILD_STRING",
    "FORMAT_SIMPLE", "FORMAT_WITH_SPEC", "CONVERT_VALUE",
    "LOAD_ATTR",
    "POP_JUMP_IF_FALSE", "POP_JUMP_IF_TRUE", "POP_JUMP_IF_NONE", "POP_JUMP_IF_NOT_NONE", "JUMP_FORWARD",
    "RETURN_VALUE", "RETURN_CONST",
) if name in dis.opmap)
# `BINARY_OP`'s arguments that write into their left operand (``+=`` and the other augmented forms).
_IN_PLACE_OPS = frozenset(index for index, (name, _text) in enumerate(getattr(dis, "_nb_ops", ()))
                          if name.startswith("NB_INPLACE_"))
# `LOAD_ATTR` with its low bit set loads a method for the call that follows (no call is quiet anyway).
_METHOD_LOAD = 1
# A function's own frame (its locals are slots, not a mapping), and no generator or coroutine of any kind.
_FUNCTION_FLAGS = inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
_RESUMABLE_FLAGS = inspect.CO_GENERATOR | inspect.CO_COROUTINE | inspect.CO_ITERABLE_COROUTINE | (
    inspect.CO_ASYNC_GENERATOR)

_verdicts: weakref.WeakKeyDictionary[CodeType, bool] = weakref.WeakKeyDictionary()


def is_quiet_code(code: CodeType) -> bool:
    """Whether ``code`` is a quiet function's (see the module's text); remembered per code object."""
    verdict = _verdicts.get(code)
    if verdict is None:
        verdict = _verdicts[code] = _reads_quiet(code)
    return verdict


def _reads_quiet(code: CodeType) -> bool:
    flags = code.co_flags
    if flags & _FUNCTION_FLAGS != _FUNCTION_FLAGS or flags & _RESUMABLE_FLAGS:
        return False
    # A closure's cells and free variables are another frame's names; an exception table means handlers.
    if code.co_cellvars or code.co_freevars or code.co_exceptiontable:
        return False
    if not _IN_PLACE_OPS:
        # Without the operator table the augmented forms cannot be told apart: nothing is quiet then.
        return False
    for instruction in dis.get_instructions(code):
        opcode = instruction.opcode
        if opcode not in _QUIET_OPCODES:
            return False
        if opcode == _BINARY_OP and instruction.arg in _IN_PLACE_OPS:
            return False
        if opcode == _LOAD_ATTR and (instruction.arg or 0) & _METHOD_LOAD:
            return False
    return True


_BINARY_OP = dis.opmap["BINARY_OP"]
_LOAD_ATTR = dis.opmap["LOAD_ATTR"]
