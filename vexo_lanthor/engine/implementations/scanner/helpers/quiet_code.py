"""Quiet keys: a function of the script that can record nothing, and whose results only a builtin reads.

A quiet function, read from its bytecode alone, binds no name, writes nothing, calls nothing, imports
nothing and reads nothing but its own parameters and constants (and what those hand out: an item, a slice,
an attribute, an operator's result): ``lambda v: -v`` or ``def half(a): return a[:3]``. Anything the reading
does not know makes the code ordinary.

What it hands back may still be a value made from a recorded argument (``half(X)``), whose state the return
steps link to the argument's: so the scanners take as library code only a quiet function whose every use in
the script's text is the key of the builtin ``sorted``, ``min`` or ``max``. The builtin reads its results
and hands none of them on, so neither its calls nor its returns have anything to record, whatever values it
is given; its starts, lines and returns need no steps. The same holds of the predicate (the first argument)
of the builtin ``filter`` and of ``itertools.filterfalse``, ``takewhile`` and ``dropwhile``: they read its
results for their truth alone and hand on the values they were given, never what it returned.
"""

from __future__ import annotations

import ast
import dis
import functools
import inspect
import weakref
from types import CodeType, FunctionType
from typing import Any

__all__ = ["is_quiet_code", "is_quiet_key", "quiet_callees", "quiet_callees_hold", "quiet_callee_guards"]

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
    return quiet_callees(code) == ()


_callee_verdicts: weakref.WeakKeyDictionary[CodeType, tuple[str, ...] | None] = weakref.WeakKeyDictionary()


def quiet_callees(code: CodeType) -> tuple[str, ...] | None:
    """The module names ``code`` calls when it is quiet but for calls of them (``def small(i): return
    score(i) < 500``): each such name is read only to be called at once, and nothing else of the module is
    read. () for a quiet function; None for any other code. Remembered per code object."""
    try:
        return _callee_verdicts[code]
    except KeyError:
        verdict = _callee_verdicts[code] = _quiet_reading(code)
        return verdict


def quiet_callee_guards(code: CodeType, module: dict[str, Any]) -> tuple[tuple[Any, ...], ...] | None:
    """What a call of ``code`` (`quiet_callees`) run in the ``module``'s globals rests on: for each name it
    calls, (the module's globals, the name, the function found there, its code), each function a plain
    Python function whose code is quiet; None when a name holds anything else or is not the module's own.
    `quiet_callees_hold` says whether they still hold."""
    names = quiet_callees(code)
    if names is None:
        return None
    guards = []
    for name in names:
        function = module.get(name)
        if type(function) is not FunctionType or not is_quiet_code(function.__code__):
            return None
        guards.append((module, name, function, function.__code__))
    return tuple(guards)


def quiet_callees_hold(guards: tuple[tuple[Any, ...], ...]) -> bool:
    """Whether each name still holds the function, and the function the code, they held when ``guards``
    (`quiet_callee_guards`) were taken."""
    for module, name, function, code in guards:
        if module.get(name) is not function or function.__code__ is not code:
            return False
    return True


def _quiet_reading(code: CodeType) -> tuple[str, ...] | None:
    flags = code.co_flags
    if flags & _FUNCTION_FLAGS != _FUNCTION_FLAGS or flags & _RESUMABLE_FLAGS:
        return None
    # A closure's cells and free variables are another frame's names; an exception table means handlers.
    if code.co_cellvars or code.co_freevars or code.co_exceptiontable:
        return None
    if not _IN_PLACE_OPS:
        # Without the operator table the augmented forms cannot be told apart: nothing is quiet then.
        return None
    callees: dict[str, None] = {}
    for instruction in dis.get_instructions(code):
        opcode = instruction.opcode
        if opcode == _LOAD_GLOBAL and (instruction.arg or 0) & _NULL_PUSHED:
            # A module name read to be called (the null beside it is taken only by the call).
            callees[instruction.argval] = None
            continue
        if opcode == _CALL and callees:
            continue
        if opcode not in _QUIET_OPCODES:
            return None
        if opcode == _BINARY_OP and instruction.arg in _IN_PLACE_OPS:
            return None
        if opcode == _LOAD_ATTR and (instruction.arg or 0) & _METHOD_LOAD:
            return None
    return tuple(callees)


_BINARY_OP = dis.opmap["BINARY_OP"]
_LOAD_ATTR = dis.opmap["LOAD_ATTR"]
_LOAD_GLOBAL = dis.opmap["LOAD_GLOBAL"]
_CALL = dis.opmap["CALL"]
# `LOAD_GLOBAL` with its low bit set pushes a null under the name's value, for the call that follows.
_NULL_PUSHED = 1


# The builtins whose ``key`` function's results they read and hand none of on.
_KEYED_BUILTINS = frozenset(("sorted", "min", "max"))
# The builtins and `itertools` functions whose predicate (their first argument) they read only for its
# truth, handing on the values they were given.
_PREDICATE_BUILTINS = frozenset(("filter",))
_ITERTOOLS_PREDICATES = frozenset(("filterfalse", "takewhile", "dropwhile"))
# The names a script must not rebind for the rule to read its calls.
_RULED_NAMES = _KEYED_BUILTINS | _PREDICATE_BUILTINS
# Names through which a script may reach a function other than by its own name.
_DYNAMIC_NAMES = frozenset(("globals", "locals", "vars", "eval", "exec", "getattr", "__import__", "__dict__"))


def is_quiet_key(code: CodeType, source: str | None) -> bool:
    """Whether ``code`` is quiet and is a function of ``source`` (the text it was compiled from) used nowhere
    but as the ``key`` of a call of the builtin ``sorted``, ``min`` or ``max``, or as the predicate of
    ``filter`` or of ``itertools.filterfalse``, ``takewhile`` or ``dropwhile``: a ``def`` at the module's
    level whose name is read nowhere else and bound nowhere else, or a lambda written as that argument."""
    if source is None or not is_quiet_code(code):
        return False
    uses = _key_uses(source)
    if uses is None:
        return False
    if code.co_name == "<lambda>":
        return (code.co_firstlineno, "<lambda>") in uses
    return (code.co_firstlineno, code.co_name) in uses


def _names_bound_apart(node: ast.AST) -> set[str]:
    """The names a node binds other than as a `ast.Name` target: a definition's, a parameter's, a handler's
    or a pattern's capture, and a ``global`` or ``nonlocal`` statement's."""
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return {node.name}
    if isinstance(node, ast.arg):
        return {node.arg}
    if isinstance(node, (ast.ExceptHandler, ast.MatchAs, ast.MatchStar)):
        return {node.name} if node.name else set()
    if isinstance(node, ast.MatchMapping):
        return {node.rest} if node.rest else set()
    if isinstance(node, (ast.Global, ast.Nonlocal)):
        return set(node.names)
    return set()


@functools.lru_cache(maxsize=8)
def _key_uses(source: str) -> frozenset[tuple[int, str]] | None:
    """(first line, name) of each function of ``source`` used only as a keyed builtin's key or a predicate
    (`is_quiet_key`), lambdas as "<lambda>" and only where one lambda alone starts on that line; None when
    the text cannot be read, or reaches names by text or rebinds the builtins. ``itertools`` is read as the
    module where the text binds the name only by ``import itertools``."""
    try:
        tree = ast.parse(source)
    except (SyntaxError, ValueError):
        return None
    keys: list[ast.AST] = []
    # The predicates of `itertools` calls, kept only if the text binds ``itertools`` as the module alone.
    tool_predicates: list[ast.AST] = []
    itertools_module = True
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            if node.id in _DYNAMIC_NAMES or (node.id in _RULED_NAMES and not isinstance(node.ctx, ast.Load)):
                return None
            if node.id == "itertools" and not isinstance(node.ctx, ast.Load):
                itertools_module = False
        elif isinstance(node, ast.Attribute) and node.attr in _DYNAMIC_NAMES:
            return None
        elif isinstance(node, (ast.Import, ast.ImportFrom)) and any(
                (alias.asname or alias.name) in _RULED_NAMES for alias in node.names):
            return None
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in _KEYED_BUILTINS:
            keys.extend(keyword.value for keyword in node.keywords if keyword.arg == "key")
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in _PREDICATE_BUILTINS:
            keys.extend(node.args[:1])
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and (
                node.func.attr in _ITERTOOLS_PREDICATES and isinstance(node.func.value, ast.Name)
                and node.func.value.id == "itertools"):
            tool_predicates.extend(node.args[:1])
        if isinstance(node, (ast.Import, ast.ImportFrom)) and any(
                (alias.asname or alias.name).split(".")[0] == "itertools" and (
                    isinstance(node, ast.ImportFrom) or alias.name != "itertools") for alias in node.names):
            itertools_module = False
        else:
            bound = _names_bound_apart(node)
            if bound & _RULED_NAMES:
                return None
            if "itertools" in bound:
                itertools_module = False
    if itertools_module:
        keys.extend(tool_predicates)
    key_ids = {id(value) for value in keys}
    uses: set[tuple[int, str]] = set()
    # Module-level functions named once, whose name is read only as such a key.
    defined: dict[str, list[ast.AST]] = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.decorator_list:
            defined.setdefault(node.name, []).append(node)
    names_read: dict[str, list[ast.Name]] = {}
    bound_elsewhere: set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            if isinstance(node.ctx, ast.Load):
                names_read.setdefault(node.id, []).append(node)
            else:
                bound_elsewhere.add(node.id)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and (
                node not in tree.body or not isinstance(node, ast.FunctionDef)):
            bound_elsewhere.add(node.name)
        elif isinstance(node, ast.arg):
            bound_elsewhere.add(node.arg)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound_elsewhere.update((alias.asname or alias.name).split(".")[0] for alias in node.names)
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            bound_elsewhere.update(node.names)
    for name, nodes in defined.items():
        reads = names_read.get(name, [])
        if len(nodes) == 1 and name not in bound_elsewhere and reads and all(id(read) in key_ids for read in reads):
            uses.add((nodes[0].lineno, name))
    # Lambdas written as such a key, alone on their first line.
    lambda_lines: dict[int, int] = {}
    for node in ast.walk(tree):
        if isinstance(node, ast.Lambda):
            lambda_lines[node.lineno] = lambda_lines.get(node.lineno, 0) + 1
    for value in keys:
        if isinstance(value, ast.Lambda) and lambda_lines[value.lineno] == 1:
            uses.add((value.lineno, "<lambda>"))
    return frozenset(uses)

