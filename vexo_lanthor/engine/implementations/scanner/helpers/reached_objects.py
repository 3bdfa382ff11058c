"""Objects a statement may change without naming them as its target, and the digest that tells whether it did.

`changed_in_place` knows the statements that write into a variable's object by their form. A statement
also changes a recorded table or array when it hands it, a view of it or an attribute chain ending in it
to a call that writes into it (``np.multiply(a[:8, 1], 1000, out=a[:8, 1])``, ``np.copyto``, ``np.put``,
``frame.update(...)``), when it writes through an object holding it (``batch.frame.loc[m, "a"] *= 1000``),
or when it writes through a view of it (``v = a[:8, 1]; v *= 1000``), through what a call made of it
(``frame.to_numpy()[0, 0] = 5``, ``arr.ravel().sort()``), through the members a comprehension takes from
it (``any(row.fill(0) for row in arr)``), or in a lambda it hands to a call
(``frame.apply(lambda column: column.clip(0, 1, inplace=True))``). Neither tracer can see inside such a
call, so both copy what the statement reaches before it runs (`reached_values`, `viewing_values`) and
record a state at its line only when the object's `content_digest` differs afterwards. Both tracers call
these functions; the copies and their states go through `in_place`.
"""

from __future__ import annotations

import builtins
import collections
import inspect
import itertools
from collections.abc import Callable, Iterable, Iterator, Mapping
from dataclasses import dataclass
from types import CodeType, FrameType, FunctionType, MethodType, ModuleType
from typing import Any, NamedTuple

import numpy as np
import pandas as pd
from astroid import nodes

from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import tree_cache
from vexo_lanthor.engine.implementations.scanner.helpers.plain_reads import MISSING, held_members, plain_attribute, plain_item
from vexo_lanthor.engine.implementations.scanner.helpers.value_release import content_digest as value_content_digest

__all__ = [
    "Alias",
    "Reach",
    "aliased_roots",
    "asks_in_place",
    "content_digest",
    "may_hold",
    "may_write_into",
    "reached_values",
    "statement_reaches",
    "stores_into",
    "target_writes_only",
    "viewing_values",
    "written_through_aliases",
]

# Builtins that read their arguments and never write into them.
_READING_BUILTINS = frozenset({
    "abs", "all", "any", "bool", "callable", "dict", "dir", "divmod", "enumerate", "filter", "float", "format",
    "frozenset", "getattr", "hasattr", "hash", "id", "int", "isinstance", "issubclass", "iter", "len", "list",
    "map", "max", "min", "next", "print", "range", "repr", "reversed", "round", "set", "sorted", "str", "sum",
    "tuple", "type", "vars", "zip",
})
# Functions of numpy (and methods of its random generators) that write into their first argument.
_NUMPY_WRITERS = frozenset({"copyto", "put", "place", "putmask", "fill_diagonal", "put_along_axis", "shuffle"})
# Methods that write into the array or table they are called on.
_WRITING_METHODS = frozenset({
    "update", "pop", "put", "fill", "sort", "partition", "resize", "setfield", "itemset", "isetitem",
    "__setitem__", "__delitem__", "__iadd__", "__isub__", "__imul__", "__itruediv__",
})
_LIBRARIES_THAT_WRITE_ONLY_WHEN_ASKED = ("numpy", "pandas")
# The containers whose own methods write into nothing but themselves, and those methods' type.
_PLAIN_HOLDERS = frozenset({list, dict, set, collections.deque, collections.OrderedDict})
_BUILTIN_METHOD = type([].append)

_reaches: dict[nodes.NodeNG, tuple[Reach, ...]] = tree_cache()
_aliases: dict[nodes.NodeNG, Any] = tree_cache()
_written_through: dict[nodes.NodeNG, Any] = tree_cache()


@dataclass(frozen=True)
class Reach:
    """One way a statement reaches an object: a chain from a variable (``batch``, ``("frame",)``) and the
    call it is handed to (``in_call``; ``callee`` the chain of the function called, None when no chain
    names it, as in ``Model().fit(X)``), or, outside a call, a write through the chain itself.

    ``position`` is the argument's index or keyword, "self" for the object a method is called on.
    """

    root: str
    attributes: tuple[str, ...]
    in_call: bool = False
    callee: tuple[str, tuple[str, ...]] | None = None
    position: int | str | None = None
    asks_for_output: bool = False
    asks_in_place: bool = False
    method: str | None = None
    # The variable's own object may be written outside a call, not only its attributes: the write goes into
    # what a call made of it (``frame.to_numpy()[0] = 5``), which may be a view of it.
    through: bool = False
    # The call is handed a lambda that writes into what it is given: the lambda's body runs as part of this
    # statement, which no line of its own shows.
    calls_back: bool = False
    # The chain is what a comprehension takes its members from: the call is handed each member.
    members: bool = False


# A step of a chain that takes an item of a plain container (a dict, list or tuple holding the splits):
# ("[]", "const", key) or ("[]", "name", variable holding the key). Other steps are attribute names.
_ITEM = "[]"
_CONTAINERS = (dict, list, tuple)
# The plain containers, and their methods, whose call changes the container alone (`_stores_only`). Not
# ``extend`` nor ``update``: they run the code of an iterator they are handed.
_STORING_CONTAINERS = (list, dict, set, collections.deque)
_STORING_METHODS = frozenset({"append", "appendleft", "insert", "add", "setdefault", "pop", "popleft", "popitem",
                              "clear", "discard", "get", "copy"})
# Members of a list or tuple looked at for the arrays they hold (a list of views of an array).
_MEMBERS_LOOKED_AT = 4096


def _item_step(subscript: nodes.Subscript) -> tuple[str, str, Any] | None:
    key = subscript.slice
    if isinstance(key, nodes.Const) and isinstance(key.value, (str, int, bytes)) and not isinstance(key.value, bool):
        return (_ITEM, "const", key.value)
    if isinstance(key, nodes.Name):
        return (_ITEM, "name", key.name)
    return None


def _call_step(call: nodes.Call) -> tuple[Any, nodes.NodeNG] | None:
    """(step, what it is taken of) of a call that reads an attribute or an item as a step does:
    ``getattr(holder, "frame")`` is the attribute ``frame`` of ``holder``, ``holder.get("k")`` the item
    ``"k"`` (of a plain container only: `_item` looks at no other)."""
    function, arguments = call.func, call.args or []
    if call.keywords or any(isinstance(argument, nodes.Starred) for argument in arguments):
        return None
    if isinstance(function, nodes.Name) and function.name == "getattr" and len(arguments) in (2, 3) and (
            isinstance(arguments[1], nodes.Const) and isinstance(arguments[1].value, str)):
        return arguments[1].value, arguments[0]
    if isinstance(function, nodes.Attribute) and function.attrname == "get" and len(arguments) in (1, 2) and (
            isinstance(arguments[0], nodes.Const) and isinstance(arguments[0].value, (str, int, bytes))
            and not isinstance(arguments[0].value, bool)):
        return (_ITEM, "const", arguments[0].value), function.expr
    return None


def _chain(expression: nodes.NodeNG, target: bool = False,
           calls: bool = False) -> tuple[str, tuple[Any, ...]] | None:
    """(variable, steps) of a chain of attributes and items ending in a variable (``batch.frame.loc[m, "a"]``
    is ``("batch", ("frame", "loc"))``); None when a call is on the way.

    An item taken by a constant or a variable is a step too (`_ITEM`: ``frames["test"].loc[m, "a"]``
    reaches the table the dict holds), save the outermost item of a ``target``, which is the write itself,
    and items taken by slices or expressions, which the chain passes over. With ``calls``, a call that reads
    an attribute or item by a constant (`_call_step`) is a step too."""
    attributes: list[Any] = []
    current = expression
    while True:
        if calls and isinstance(current, nodes.Call):
            found = _call_step(current)
            if found is None:
                return None
            attributes.append(found[0])
            current = found[1]
        elif isinstance(current, nodes.Subscript):
            step = None if target and current is expression else _item_step(current)
            if step is not None:
                attributes.append(step)
            current = current.value
        elif isinstance(current, (nodes.Attribute, nodes.AssignAttr, nodes.DelAttr)):
            attributes.append(current.attrname)
            current = current.expr
        elif isinstance(current, (nodes.Name, nodes.AssignName)):
            return current.name, tuple(reversed(attributes))
        else:
            return None


def _made_of(expression: nodes.NodeNG) -> list[tuple[str, tuple[str, ...]]]:
    """The chains whose objects ``expression``'s may view: its own chain, else, where a call is on the way,
    those of what the call is handed (a method's object and its arguments, through calls again): what a
    call returns may be a view of them (``frame.to_numpy()``, ``np.asarray(arr).reshape(-1)``)."""
    found = _chain(expression)
    if found is not None:
        return [found]
    # ``getattr(holder, "frame").loc[...]``, ``holders.get("test").values``: the attribute or item such a call
    # reads is reached as the chain's own would be, besides what the call is handed.
    stepped = _chain(expression, calls=True)
    current = expression
    while isinstance(current, (nodes.Subscript, nodes.Attribute, nodes.AssignAttr, nodes.DelAttr)):
        current = current.value if isinstance(current, nodes.Subscript) else current.expr
    if not isinstance(current, nodes.Call):
        return []
    handed = _arguments(current) + [keyword.value for keyword in current.keywords or ()]
    if isinstance(current.func, nodes.Attribute):
        handed.append(current.func.expr)
    return ([] if stepped is None else [stepped]) + [chain for part in handed for chain in _made_of(part)]


def _arguments(call: nodes.Call) -> list[nodes.NodeNG]:
    """A call's positional arguments, a starred one as what it unpacks."""
    return [argument.value if isinstance(argument, nodes.Starred) else argument for argument in call.args or ()]


def asks_in_place(call: nodes.Call) -> bool:
    """Whether the call asks to work in place (``inplace=True``)."""
    return any(keyword.arg == "inplace" and isinstance(keyword.value, nodes.Const) and keyword.value.value is True
               for keyword in call.keywords or ())


def _asks_for_output(call: nodes.Call) -> bool:
    return any(keyword.arg == "out" for keyword in call.keywords or ())


def _writes(call: nodes.Call) -> bool:
    """Whether a call, seen by its form alone, writes into what it is called on or handed."""
    function = call.func
    name = function.attrname if isinstance(function, nodes.Attribute) else getattr(function, "name", None)
    return (name in _WRITING_METHODS or name in _NUMPY_WRITERS or name == "setattr" or asks_in_place(call)
            or _asks_for_output(call))


def _writing_lambda(expression: nodes.NodeNG) -> bool:
    return isinstance(expression, nodes.Lambda) and any(_writes(call) for call in expression.nodes_of_class(nodes.Call))


def _call_reaches(call: nodes.Call) -> Iterator[Reach]:
    callee = _chain(call.func) if isinstance(call.func, (nodes.Name, nodes.Attribute)) else None
    method = call.func.attrname if isinstance(call.func, nodes.Attribute) else None
    handed = _arguments(call)
    shared = {"in_call": True, "callee": callee, "method": method,
              "asks_for_output": _asks_for_output(call), "asks_in_place": asks_in_place(call),
              "calls_back": any(_writing_lambda(value) for value in
                                [*handed, *(keyword.value for keyword in call.keywords or ())])}
    for index, value in enumerate(handed):
        for root, attributes in _made_of(value):
            yield Reach(root, attributes, position=index, **shared)
    for keyword in call.keywords or ():
        for root, attributes in _made_of(keyword.value):
            yield Reach(root, attributes, position=keyword.arg, **shared)
    if isinstance(call.func, nodes.Attribute):
        for root, attributes in _made_of(call.func.expr):
            yield Reach(root, attributes, position="self", **shared)


def _target_reaches(target: nodes.NodeNG) -> Iterator[Reach]:
    if isinstance(target, (nodes.Tuple, nodes.List)):
        for element in target.elts:
            yield from _target_reaches(element)
        return
    if isinstance(target, (nodes.Subscript, nodes.AssignAttr, nodes.Attribute, nodes.DelAttr)):
        found = _chain(target, target=True)
        if found is None:
            # A write into what a call made (``frame.to_numpy()[0, 0] = 5``).
            for root, attributes in _made_of(target):
                yield Reach(root, attributes, through=True)
        # Through a variable's own attributes: the variable itself is `changed_in_place`'s.
        elif found[1]:
            yield Reach(found[0], found[1])


def _taken_from(call: nodes.Call, statement: nodes.NodeNG) -> dict[str, list[tuple[str, tuple[str, ...]]]]:
    """The names comprehensions around ``call`` (inside ``statement``) bind to the members of what they
    iterate -> the chains of what they iterate: a member may be a view of it (a row of an array)."""
    found: dict[str, list[tuple[str, tuple[str, ...]]]] = {}
    current = call.parent
    while current is not None and current is not statement:
        if isinstance(current, (nodes.ListComp, nodes.SetComp, nodes.DictComp, nodes.GeneratorExp)):
            for generator in current.generators:
                iterated = generator.iter
                # A list or tuple written out hands its own members (``for c in [df["a"], df["b"]]``).
                parts = iterated.elts if isinstance(iterated, (nodes.List, nodes.Tuple, nodes.Set)) else [iterated]
                chains = [chain for part in parts for chain in _made_of(part)]
                for target in generator.target.nodes_of_class(nodes.AssignName):
                    found.setdefault(target.name, chains)
        current = current.parent
    return found


def statement_reaches(statement: nodes.NodeNG | None) -> tuple[Reach, ...]:
    """The chains through which ``statement`` may change an object it does not name as its target:
    arguments and receivers of its calls, and the attribute chains its targets write through."""
    if statement is None:
        return ()
    found = _reaches.get(statement)
    if found is not None:
        return found
    reaches: list[Reach] = []
    targets: list[nodes.NodeNG] = []
    if isinstance(statement, nodes.Assign):
        targets = list(statement.targets)
    elif isinstance(statement, (nodes.AugAssign, nodes.AnnAssign)):
        targets = [statement.target]
    elif isinstance(statement, nodes.Delete):
        targets = list(statement.targets)
    for target in targets:
        reaches.extend(_target_reaches(target))
    if isinstance(statement, (nodes.Assign, nodes.AugAssign, nodes.AnnAssign, nodes.Expr, nodes.Return)):
        value = statement.value
        if value is not None:
            for call in value.nodes_of_class(nodes.Call, skip_klass=nodes.Lambda):
                taken = _taken_from(call, statement)
                for reach in _call_reaches(call):
                    if reach.root not in taken:
                        reaches.append(reach)
                        continue
                    # A comprehension's member: the call may write into what it was taken from. Its
                    # function, read off the member, is not known before the statement runs.
                    reaches.extend(Reach(root, attributes, in_call=True, position=reach.position,
                                         asks_for_output=reach.asks_for_output,
                                         asks_in_place=reach.asks_in_place, method=reach.method,
                                         calls_back=reach.calls_back, members=True)
                                   for root, attributes in taken[reach.root])
    found = _reaches[statement] = tuple(dict.fromkeys(reaches))
    return found


def written_through_aliases(statements: Iterable[nodes.NodeNG],
                            changed: Callable[[nodes.NodeNG], Iterable[str]]) -> dict[nodes.NodeNG, tuple[str, ...]]:
    """Statements that run one after another -> the variables each may write through a name an earlier one
    read out of them (``v = a[:8, 1]`` then ``v *= 1000`` writes into ``a``); ``changed`` gives the
    variables a statement writes into itself (a function of the statement alone).

    The answer depends on the statements only: it is kept per first statement, for the statements after
    it and ``changed`` it was worked out for (a tracer asks it at every event of a statement run in a
    loop). The mapping returned is shared: read it, never change it."""
    statements = tuple(statements)
    if not statements:
        return {}
    first, rest = statements[0], statements[1:]
    kept = _written_through.get(first)
    if kept is not None and kept[1] is changed and kept[0] == rest:
        return kept[2]
    found = _written_through_aliases(statements, changed)
    _written_through[first] = (rest, changed, found)
    return found


def _written_through_aliases(statements: tuple[nodes.NodeNG, ...],
                             changed: Callable[[nodes.NodeNG], Iterable[str]]) -> dict[nodes.NodeNG, tuple[str, ...]]:
    # Name -> every variable it was read out of, nearest first: a view of a view (``v = a.to_numpy()``,
    # ``s = v[:, :]``) writes into both ``v`` and ``a``, and each may hold a recorded value.
    aliases: dict[str, tuple[str, ...]] = {}
    holders: set[str] = set()
    found: dict[nodes.NodeNG, tuple[str, ...]] = {}
    for statement in statements:
        loop = statement.parent
        if isinstance(loop, nodes.For) and statement in loop.body:
            # A loop's variable takes the members of what it iterates: a row of an array views it.
            root = loop.iter.name if isinstance(loop.iter, nodes.Name) else _root_variable(loop.iter)
            if root is not None:
                for target in loop.target.nodes_of_class(nodes.AssignName):
                    aliases.setdefault(target.name, (root, *aliases.get(root, ())))
        written = set(changed(statement)) | {reach.root for reach in statement_reaches(statement)}
        written = {name for name in written if name not in holders or not stores_into(statement, name)}
        through = tuple(dict.fromkeys(root for name in sorted(written) for root in aliases.get(name, ())))
        if through:
            found[statement] = through
        alias = aliased_roots(statement)
        if alias is not None:
            aliases[alias.name] = tuple(dict.fromkeys(
                (*(() if alias.bound else aliases.get(alias.name, ())),
                 *(found_root for root in alias.roots for found_root in (root, *aliases.get(root, ()))))))
            if alias.holder:
                holders.add(alias.name)
            elif alias.bound:
                holders.discard(alias.name)
    return found


def _root_variable(expression: nodes.NodeNG) -> str | None:
    """The variable an expression is read out of through items, attributes and method calls (``arr`` of
    ``arr[:3].T``, ``frame`` of ``frame["a"].to_numpy()``), None for a bare name or any other form."""
    current, steps = expression, 0
    while isinstance(current, (nodes.Subscript, nodes.Attribute, nodes.Call)):
        current = current.func if isinstance(current, nodes.Call) else (
            current.value if isinstance(current, nodes.Subscript) else current.expr)
        steps += 1
    return current.name if steps and isinstance(current, nodes.Name) else None


class Alias(NamedTuple):
    """What an assignment makes ``name`` hold (`aliased_roots`)."""

    name: str
    # The variables whose objects ``name``'s may be, view or hold.
    roots: tuple[str, ...]
    # Bound to the name anew (else stored into its object, which holds it besides what it held).
    bound: bool
    # A holder of them (a container written out, or an object given one as an attribute or item), not a view:
    # an item or attribute stored into it (``holder["k"] = 0``) writes into none of them.
    holder: bool
    # The variables whose objects a call the value is made by is handed first (``mv = memoryview(vals)``,
    # ``flat = np.ravel(arr)``), which its result may view: a caller that can look at the memory itself
    # tells (`may_hold`), so they are not among ``roots``.
    handed: tuple[str, ...]


def aliased_roots(statement: nodes.NodeNG) -> Alias | None:
    """What an assignment makes a name hold or view: a value read out of a variable through items, attributes
    and method calls (``prices = frame["price"].to_numpy()``), a container written out that holds such values
    (``holder = {"p": part}``), bound to the name; or a value stored into an attribute or item of the name's
    object (``box.p = part``, ``holder["p"] = part``)."""
    if statement in _aliases:
        return _aliases[statement]
    found: Alias | None = None
    if isinstance(statement, nodes.Assign) and len(statement.targets) == 1:
        target, value = statement.targets[0], statement.value
        if isinstance(target, nodes.AssignName):
            roots = tuple(dict.fromkeys(_held_roots(value)))
            handed = tuple(dict.fromkeys(_member_roots(value.args[0]))) if (
                isinstance(value, nodes.Call) and value.args) else ()
            if roots or handed:
                found = Alias(target.name, roots, True, isinstance(value, _DISPLAYS), handed)
        elif isinstance(target, (nodes.AssignAttr, nodes.Subscript)) and isinstance(value, (nodes.Name, *_DISPLAYS)):
            # A reference stored: ``arr[:3] = other[:3]`` copies values into the array, and holds nothing.
            holder = _variable_of_chain(target)
            roots = tuple(dict.fromkeys(_member_roots(value)))
            if holder is not None and roots:
                found = Alias(holder, roots, False, True, ())
    _aliases[statement] = found
    return found


def stores_into(statement: nodes.NodeNG, name: str) -> bool:
    """Whether ``statement`` only stores items or attributes into the object ``name`` holds (``holder["k"] =
    x``, ``box.q = x``), and reads nothing out of it: for a holder, no write into what it holds."""
    if not isinstance(statement, nodes.Assign):
        return False
    for target in statement.targets:
        if not isinstance(target, (nodes.Subscript, nodes.AssignAttr)):
            return False
        base = target.value if isinstance(target, nodes.Subscript) else target.expr
        if not isinstance(base, nodes.Name) or base.name != name:
            return False
    return not any(node.name == name for node in statement.value.nodes_of_class(nodes.Name))


def _variable_of_chain(target: nodes.NodeNG) -> str | None:
    current = target
    while isinstance(current, (nodes.Subscript, nodes.AssignAttr, nodes.Attribute)):
        current = current.value if isinstance(current, nodes.Subscript) else current.expr
    return current.name if isinstance(current, nodes.Name) else None


_DISPLAYS = (nodes.List, nodes.Tuple, nodes.Set, nodes.Dict)


def _held_roots(expression: nodes.NodeNG) -> list[str]:
    """The variables whose objects the value of ``expression`` may be, view or hold (see `aliased_roots`); a
    bare name is the variable's object itself, for which the name is no new way in."""
    if isinstance(expression, (nodes.List, nodes.Tuple, nodes.Set)):
        return [root for element in expression.elts for root in _member_roots(element)]
    if isinstance(expression, nodes.Dict):
        return [root for _key, element in expression.items for root in _member_roots(element)]
    root = _root_variable(expression)
    return [] if root is None else [root]


def _member_roots(element: nodes.NodeNG) -> list[str]:
    if isinstance(element, nodes.Starred):
        element = element.value
    if isinstance(element, nodes.Name):
        return [element.name]
    return _held_roots(element)


# ---------------------------------------------------------------- resolving the chains in a frame


def _variable(frame: FrameType, name: str, bound: Mapping[str, Any] | None = None) -> Any:
    if bound is not None and name in bound:
        return bound[name]
    frame_locals = frame.f_locals
    if name in frame_locals:
        return frame_locals[name]
    if name in frame.f_globals:
        return frame.f_globals[name]
    return vars(builtins).get(name)


# A type built into the interpreter or an extension (not made by a class statement) that no one can
# change, whose instances hold no attributes of their own: what `inspect.getattr_static` finds of an
# instance (a list's ``append``) is its type's alone, the same for every instance.
_STATIC_TYPE, _CHANGEABLE_TYPE = 1 << 8, 1 << 9  # Py_TPFLAGS_IMMUTABLETYPE, Py_TPFLAGS_HEAPTYPE
# By such a type (they live as long as the interpreter): whether its instances have no dict of their own.
_fixed_kinds: dict[type, bool] = {}
_static_by_type: dict[tuple[type, str], Any] = {}


def _static_attribute(value: Any, name: str) -> Any:
    """The attribute without running a property or ``__getattr__`` of the user's (None when absent). Kept
    per type and name where the type alone decides it (a statement ``keep.append(row)`` run per row)."""
    kind = type(value)
    if kind.__flags__ & (_STATIC_TYPE | _CHANGEABLE_TYPE) != _STATIC_TYPE or kind.__dictoffset__:
        return _static_attribute_of(value, name)
    fixed = _fixed_kinds.get(kind)
    if fixed is None:
        # An extension may still give its instances a dict through a ``__dict__`` of its own.
        fixed = _fixed_kinds[kind] = not issubclass(kind, type) and not any(
            "__dict__" in vars(base) for base in kind.__mro__)
    if not fixed:
        return _static_attribute_of(value, name)
    key = (kind, name)
    found = _static_by_type.get(key, _MISSING)
    if found is _MISSING:
        found = _static_by_type[key] = _static_attribute_of(value, name)
    return found


def _static_attribute_of(value: Any, name: str) -> Any:
    try:
        found = inspect.getattr_static(value, name)
    except Exception:
        return None
    if isinstance(found, (staticmethod, classmethod)):
        return found.__func__
    return found


def _item(frame: FrameType, value: Any, step: tuple[str, str, Any], bound: Mapping[str, Any] | None) -> Any:
    """The item ``step`` takes of ``value`` when it is a plain container holding it; `_MISSING` otherwise (no
    code of the user's runs to find it)."""
    if not issubclass(type(value), _CONTAINERS):
        return _MISSING
    key = step[2] if step[1] == "const" else _variable(frame, step[2], bound)
    found = plain_item(value, key)
    return _MISSING if found is MISSING else found


_MISSING = object()


def _walk(frame: FrameType, root: str, attributes: tuple[Any, ...], bound: Mapping[str, Any] | None) -> list[Any]:
    """The objects along the chain: the variable's, then each attribute's that is held as a plain value and
    each item a plain container holds."""
    value = _variable(frame, root, bound)
    found = [value]
    for name in attributes:
        if type(name) is tuple:
            value = _item(frame, value, name, bound)
            if value is _MISSING:
                break
            found.append(value)
            continue
        if isinstance(value, ModuleType):
            break
        value = plain_attribute(value, name)
        if value is MISSING:
            break
        found.append(value)
    return found


def _callee(frame: FrameType, chain: tuple[str, tuple[Any, ...]]) -> Any:
    root, attributes = chain
    value = _variable(frame, root)
    for name in attributes:
        if type(name) is tuple:
            value = _item(frame, value, name, None)
            if value is _MISSING:
                return None
            continue
        value = _static_attribute(value, name)
        if value is None:
            return None
    return value


def _origin(callee: Any) -> str:
    """The module a library callable comes from ("" when it cannot be told)."""
    owner = getattr(callee, "__objclass__", None)
    if owner is not None:
        return getattr(owner, "__module__", "") or ""
    bound = getattr(callee, "__self__", None)
    if bound is not None and not isinstance(bound, ModuleType) and type(callee).__name__ != "builtin_function_or_method":
        return type(bound).__module__ or ""
    return getattr(callee, "__module__", "") or ""


def _code_of(callee: Any) -> CodeType | None:
    if isinstance(callee, MethodType):
        callee = callee.__func__
    if isinstance(callee, FunctionType):
        return callee.__code__
    if isinstance(callee, type):
        init = callee.__dict__.get("__init__") or callee.__dict__.get("__new__")
        return init.__code__ if isinstance(init, FunctionType) else None
    return None


def _may_write(reach: Reach, callee: Any, is_user_code: Callable[[CodeType], bool]) -> bool:
    """Whether the call may write into the object handed at ``reach.position``.

    The user's own functions record their changes at their own lines; numpy and pandas write only where
    asked (an ``out`` argument, a writer's destination, a writing method); any other library may write
    into what it is handed.
    """
    if not reach.in_call or reach.calls_back:
        return True
    if callee is None:
        # A callable no chain reads statically: a receiver is written by a writing method only, or by a call
        # asking for an output or to work in place.
        if reach.position != "self" or reach.asks_for_output or reach.asks_in_place:
            return True
        return reach.method in _WRITING_METHODS
    code = _code_of(callee)
    if code is not None and is_user_code(code):
        return False
    if reach.asks_in_place and reach.position == "self":
        # ``holder.frame.clip(..., inplace=True)``: asked to work on its own object, whatever the method.
        return True
    name = getattr(callee, "__name__", "") or ""
    if getattr(callee, "__objclass__", None) is np.ufunc or isinstance(getattr(callee, "__self__", None), np.ufunc):
        # A ufunc's own methods: ``at`` writes into its first argument, as ``np.put`` does; the others
        # (``reduce``, ``accumulate``, ``outer``) only into an output asked for.
        return reach.position == 0 if name == "at" else reach.position == "out"
    if isinstance(callee, np.ufunc):
        return reach.position == "out" or (isinstance(reach.position, int) and reach.position >= callee.nin)
    if getattr(callee, "__module__", None) == "builtins" and name in _READING_BUILTINS and (
            getattr(callee, "__self__", builtins) is builtins or isinstance(callee, type)):
        return False
    if (getattr(callee, "__objclass__", None) in _PLAIN_HOLDERS
            or (type(callee) is _BUILTIN_METHOD and type(getattr(callee, "__self__", None)) in _PLAIN_HOLDERS)):
        # ``keep.append(row)``, ``parts.extend(chunks)``, ``seen.add(g)``: a plain container's own method
        # writes into the container, never into what it is handed (nor into its members).
        return False
    if reach.position == "out":
        return True
    if _origin(callee).split(".", 1)[0] in _LIBRARIES_THAT_WRITE_ONLY_WHEN_ASKED:
        if reach.position == "self":
            return name in _WRITING_METHODS
        return name in _NUMPY_WRITERS and reach.position == 0
    return reach.position != "self" or name in _WRITING_METHODS


def reached_values(frame: FrameType, statement: nodes.NodeNG, is_user_code: Callable[[CodeType], bool],
                   wanted: Callable[[Any], bool], bound: Mapping[str, Any] | None = None,
                   unrecorded: list[Any] | None = None) -> list[Any]:
    """The values ``statement`` may change through its calls and holders, as they are in ``frame`` now
    (``bound``: names about to hold other values), each once, those ``wanted`` (recorded, copyable) only.
    The variables its targets name are not among them: `changed_in_place` gives those.

    ``unrecorded``, when given, gets the arrays and tables it may change that are not ``wanted``: a view of
    a recorded value among them (``row.fill(0)`` in ``for row in arr``) changes what it views."""
    found: dict[int, Any] = {}
    for reach in statement_reaches(statement):
        walked = _walk(frame, reach.root, reach.attributes, bound)
        # The variable of a write through its own attribute is the target's, not a reach's.
        candidates = walked if reach.in_call or reach.through else walked[1:]
        if not candidates:
            continue
        if reach.members and any(type(value) in _CONTAINERS for value in candidates):
            # A comprehension's members taken from a list or tuple of arrays (rows taken of a recorded
            # array): a call handed one writes into it, and through it into what it views.
            candidates = [*candidates, *(member for value in candidates if type(value) in _CONTAINERS
                                         for member in _members(value))]
        kept = [value for value in candidates if wanted(value)]
        views = [] if unrecorded is None else [value for value in candidates if _is_view(value) and not wanted(value)]
        if not kept and not views:
            continue
        callee = _callee(frame, reach.callee) if reach.callee is not None else None
        if not _may_write(reach, callee, is_user_code):
            continue
        for value in kept:
            found.setdefault(id(value), value)
        if unrecorded is not None:
            unrecorded.extend(views)
    return list(found.values())


def _members(container: Any) -> list[Any]:
    members = container.values() if type(container) is dict else container
    return [member for member in itertools.islice(members, _MEMBERS_LOOKED_AT)
            if isinstance(member, (np.ndarray, pd.Series, pd.DataFrame))]


# Statement -> what `reaches_nothing` looks at in the frame: the (variable, first attribute) of each write
# through its own target's chain, the variables it changes, the chains of the functions it hands values to,
# and whether it writes through a name another statement read out of a value; None when a reach is of
# another kind.
_target_writes: dict[nodes.NodeNG, Any] = tree_cache()


def _target_writes_of(statement: nodes.NodeNG, changed: Callable[[nodes.NodeNG], Iterable[str]]) -> tuple[
        tuple[tuple[str, Any], ...], tuple[str, ...], tuple[tuple[str, tuple[Any, ...]], ...], bool] | None:
    kept = _target_writes.get(statement, False)
    if kept is False or kept is not None and kept[0] is not changed:
        reaches = statement_reaches(statement)
        plan = None
        # A call named by a chain (``mark(rows, i)``) is looked at in the frame: when it runs the user's own
        # code, `_may_write` leaves every value handed to it (its own lines record their changes).
        if all((not reach.in_call and not reach.through and not reach.calls_back) or (
                reach.in_call and reach.callee is not None and not reach.calls_back and not reach.members)
               for reach in reaches):
            plan = (tuple((reach.root, reach.attributes[0]) for reach in reaches
                          if reach.attributes and not reach.in_call),
                    tuple(changed(statement)),
                    tuple(dict.fromkeys(reach.callee for reach in reaches if reach.in_call)),
                    bool(written_through_aliases((statement,), changed).get(statement)))
        kept = _target_writes[statement] = None if plan is None else (changed, plan)
    return None if kept is None else kept[1]


def reaches_nothing(frame: FrameType, statement: nodes.NodeNG, changed: Callable[[nodes.NodeNG], Iterable[str]],
                    is_user_code: Callable[[CodeType], bool] | None = None, aliases: bool = True,
                    plan: Any = False) -> bool:
    """Whether `reached_values(frame, statement, ...)` finds nothing whatever it wants, views included, and
    none of the variables ``changed`` gives holds a view (`viewing_values` would find nothing either): each
    reach is a write through the statement's own target whose chain ends at its variable, as in
    ``rows.at[k, "flag"] = 1``, or, given ``is_user_code`` (as `reached_values` is), a value handed to a
    function of the user's named by a chain, as in ``mark(rows, i)``; and, with ``aliases`` (for a caller
    that also copies what `written_through_aliases` names), the statement writes through no name another
    one read out of a value. False whenever it cannot tell so at once (the whole way then decides).
    ``plan``: what `target_writes_plan` gave for the statement and ``changed``, when the caller keeps it."""
    if plan is False:
        plan = _target_writes_of(statement, changed)
    if plan is None:
        return False
    chains, written, calls, aliased = plan
    if aliases and aliased:
        return False
    if calls:
        if is_user_code is None:
            return False
        for chain in calls:
            callee = _callee(frame, chain)
            code = _code_of(callee)
            if (code is None or not is_user_code(code)) and not _stores_only(frame, chain, callee):
                return False
    for root, attribute in chains:
        # `_walk` would go past the variable: its first attribute is held as a plain value, or it is a
        # container whose item the chain takes.
        value = _variable(frame, root)
        if type(attribute) is tuple:
            if issubclass(type(value), _CONTAINERS):
                return False
            continue
        if not isinstance(value, ModuleType) and plain_attribute(value, attribute) is not MISSING:
            return False
    if written:
        frame_locals = frame.f_locals
        for name in written:
            if _is_view(frame_locals[name] if name in frame_locals else frame.f_globals.get(name)):
                return False
    return True


def _stores_only(frame: FrameType, chain: tuple[str, tuple[Any, ...]], callee: Any) -> bool:
    """Whether the call of ``callee`` named by ``chain`` is a plain container's own method that only stores,
    takes or reads its members (``keep.append(row)``): it changes the container alone, never what it is
    handed (stored as it is) nor a member, and runs no code of theirs but a key's hash."""
    root, attributes = chain
    if not attributes or attributes[-1] not in _STORING_METHODS:
        return False
    owner = getattr(callee, "__objclass__", None)
    if owner not in _STORING_CONTAINERS:
        return False
    return type(_callee(frame, (root, attributes[:-1]))) is owner


def storing_guard(frame: FrameType, plan: Any) -> tuple[tuple[str, type, bool], ...] | None:
    """For a statement whose `reaches_nothing` (given ``plan``, what `target_writes_plan` gave) holds only
    because it stores into plain containers, through their own methods (``keep.append(row)``, `_stores_only`)
    or as the variables it changes in place: per variable, (its name, the exact container type it holds,
    whether it must hold a value the store does not know). The same answer holds at every run whose
    variables hold containers of those exact types (builtin types: their methods cannot be replaced, nor
    their instances given others) and whose changed variables the store does not know (`changed_before`
    then copies nothing). None for any other statement."""
    if plan is None:
        return None
    chains, written, calls, _aliased = plan
    if chains:
        return None
    names = []
    for root, attributes in calls:
        if len(attributes) != 1 or attributes[0] not in _STORING_METHODS:
            return None
        names.append((root, False))
    names.extend((name, True) for name in written)
    guard = []
    for name, unknown in names:
        held = type(_variable(frame, name))
        if held not in _STORING_CONTAINERS:
            return None
        guard.append((name, held, unknown))
    return tuple(guard)


def target_writes_plan(statement: nodes.NodeNG, changed: Callable[[nodes.NodeNG], Iterable[str]]) -> Any:
    """What `reaches_nothing` looks at in the frame for ``statement`` (None when it cannot tell at once): fixed
    for the statement and ``changed``, so a caller may keep it and hand it to `reaches_nothing`."""
    return _target_writes_of(statement, changed)


def target_writes_only(statement: nodes.NodeNG, changed: Callable[[nodes.NodeNG], Iterable[str]]) -> tuple[
        tuple[str, ...], tuple[tuple[str, Any], ...]] | None:
    """(the variables ``changed`` gives, the (variable, first attribute or item step) of each write through the
    statement's own target's chain) of a statement whose `reaches_nothing` looks at nothing else in the
    frame: it hands no value to a call and writes through no name another one read out of a value. None
    for any other statement."""
    plan = _target_writes_of(statement, changed)
    if plan is None:
        return None
    chains, written, calls, aliased = plan
    if calls or aliased:
        return None
    return written, chains


def may_write_into(frame: FrameType, statement: nodes.NodeNG, name: str,
                   changed: Callable[[nodes.NodeNG], Iterable[str]], is_user_code: Callable[[CodeType], bool]) -> bool:
    """Whether ``statement`` may write into the object the variable ``name`` holds: it changes the variable in
    place (``changed``), writes through its chain, or hands it to a call that may write into it."""
    if name in changed(statement):
        return True
    for reach in statement_reaches(statement):
        if reach.root != name:
            continue
        if not reach.in_call:
            return True
        callee = _callee(frame, reach.callee) if reach.callee is not None else None
        if _may_write(reach, callee, is_user_code):
            return True
    return False


def writes_into(frame: FrameType, statement: nodes.NodeNG, value: Any,
                changed: Callable[[nodes.NodeNG], Iterable[str]]) -> bool:
    """Whether ``statement`` writes into ``value`` for certain, as the frame holds its variables now: one of
    the variables ``changed`` gives holds it, or a write through its own target's chain ends at it
    (``holder.values[:5] *= 1000``), not through what a call makes."""
    frame_locals = frame.f_locals
    for name in changed(statement):
        held = frame_locals[name] if name in frame_locals else frame.f_globals.get(name)
        if _writes_into_through(held, value):
            return True
    for reach in statement_reaches(statement):
        if reach.in_call or reach.through or reach.calls_back or not reach.attributes:
            continue
        walked = _walk(frame, reach.root, reach.attributes, None)
        if len(walked) == len(reach.attributes) + 1 and _writes_into_through(walked[-1], value):
            return True
    return False


def _writes_into_through(written: Any, value: Any) -> bool:
    """Whether a write into ``written`` is one into ``value``: it is ``value``, or a view of its memory (a
    write through ``vals = frame.values`` or a named tuple's field ``pair.a`` holding a part of an array)."""
    if written is value:
        return True
    return written is not None and _is_view(written) and not _memory_roots(written).isdisjoint(_memory_roots(value))


# ---------------------------------------------------------------- views


def _arrays_of(value: Any) -> list[Any]:
    if isinstance(value, np.ndarray):
        return [value]
    if type(value) is memoryview:
        # A memoryview writes into the memory of the object it was made of.
        return _arrays_of(value.obj)
    if isinstance(value, pd.DataFrame):
        arrays = list(getattr(value._mgr, "arrays", ()))
    elif isinstance(value, pd.Series):
        arrays = [value._values]
    else:
        return []
    found = []
    for array in arrays:
        for inner in (array, getattr(array, "_ndarray", None), getattr(array, "_data", None),
                      getattr(array, "_mask", None)):
            if isinstance(inner, np.ndarray):
                found.append(inner)
    return found


def _memory_roots(value: Any) -> set[int]:
    """The identities of the objects owning the memory of ``value``'s buffers."""
    roots = set()
    for array in _arrays_of(value):
        while isinstance(array.base, np.ndarray):
            array = array.base
        roots.add(id(array if array.base is None else array.base))
    return roots


def _is_view(value: Any) -> bool:
    if isinstance(value, np.ndarray):
        return value.base is not None
    if type(value) is memoryview:
        return True
    return isinstance(value, pd.Series) and any(array.base is not None for array in _arrays_of(value))


def may_hold(holder: Any, value: Any) -> bool:
    """Whether writing through ``holder`` may write into ``value``: it is ``value``, shares memory with it (a
    view, a view of a view, a memoryview), or is a plain container or an instance one of whose members or
    attributes (nested ones too) may hold it."""
    pending, seen = [holder], set()
    roots: set[int] | None = None
    while pending:
        current = pending.pop()
        if current is value:
            return True
        if id(current) in seen:
            continue
        seen.add(id(current))
        members = _held(current)
        if members is not None:
            pending.extend(itertools.islice(members, _MEMBERS_LOOKED_AT))
            continue
        mine = _memory_roots(current)
        if mine:
            if roots is None:
                roots = _memory_roots(value)
            if not mine.isdisjoint(roots):
                return True
    return False


def _held(value: Any) -> Iterator[Any] | None:
    """The members of a container (a subclass's too: a named tuple) and the attributes an instance holds in
    its own dictionary or slots (``box.p = part``), read without running any code of the user's
    (`held_members`); None for a value of the data kinds or one holding none of them."""
    if issubclass(type(value), (np.ndarray, pd.Series, pd.DataFrame, memoryview)):
        return None
    try:
        return held_members(value)
    except Exception:
        return None


def viewing_values(written: Iterable[Any], live: Callable[[], Iterable[Any]]) -> list[Any]:
    """The values of ``live()`` (the recorded objects, asked for only when a view is written) whose memory a
    write into one of the views in ``written`` may change: a view's write is a change of what it views."""
    written = list(written)
    views = [value for value in written if _is_view(value)]
    if not views:
        return []
    roots: set[int] = set().union(*(_memory_roots(value) for value in views))
    skip = {id(value) for value in written}
    return [value for value in live() if id(value) not in skip and not roots.isdisjoint(_memory_roots(value))]


# ---------------------------------------------------------------- content


def content_digest(value: Any) -> str | tuple[int]:
    """A digest of every value of an array or table, and of a table's labels: equal digests, equal contents
    (the scan's one digest, objects included); an object of another kind by its identity."""
    if isinstance(value, (np.ndarray, pd.Series, pd.DataFrame)):
        found = value_content_digest(value, objects=True)
        if found is not None:
            return found
    return (id(value),)
