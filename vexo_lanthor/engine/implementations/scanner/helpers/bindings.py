"""What a statement binds and what it reads, whatever form the binding takes.

A value of a kind the scan records that a statement binds to a name gets its state at that statement, with
the states of what the statement read as its parents. The binding's bytecode does not matter: a tuple
target compiles to stack swaps or a paired store, unpacking to one instruction, a walrus to a copy, and no
event of either tracer shows any of them. So the rule is read off the statement's syntax: the names it binds
(every plain name among its targets, however they nest: tuples, lists, starred targets, a ``for`` or
``with`` target, an augmented assignment, a ``match`` case's captures, a ``:=`` anywhere in the parts it
runs, comprehensions included, where it binds in the scope around them) and the names it reads,
each with the attribute and constant-item steps the statement takes from it (``holder.X[:350]`` reads
``holder`` and ``holder.X``). After the statement ran, each bound name that holds such a value no state has
yet is recorded there; its parents are the states of the read values, resolved where the statement would
resolve them: its frame's locals (closure cells among them), then its globals (a class body's names of the
function around it, in that function's frame).

Only plain reads are followed from a read name (`plain_reads`): an attribute an object's own dictionary,
a slot or a named tuple's field holds (or a module's), an item of a dict, list or tuple (a subclass's by
its base type) under a constant key. A property or ``__getattr__`` never runs.

A value the statement took out of something it read (``first = parts[0]``, ``d[key]``, ``next(iter(parts))``,
``box.frame``, a ``for`` target) was made elsewhere, by a statement the scan did not record (where it did, a
state holds the value): its state says it read values the scan did not record, and never takes the
statement's other reads as its origin. The lists, tuples, dicts, sets, named tuples, plain, slotted and
dataclass objects the statement read are looked into a few levels deep for that; a value it made from
them descends from the recorded tables they hold, or says it read unrecorded values where they hold
tables no state holds. An array taken out, read or held that no state holds but that views the memory of
one a state holds (``holder = {"p": X[:200]}``, then ``part = holder["p"]``) descends from that state.

A ``def`` keeps the values its defaults made in the function it binds: each of a recorded kind is stored at
the ``def`` under its parameter's name, as a stored value is.

A value of a recorded kind a statement stores into an item or attribute of a holder (``results[key] =
pd.concat(parts)``, ``box.frame = X[:5]``) gets its state at that statement as a bound one does, named by
the target's text; the item or attribute is read back by plain reads only.
"""

from __future__ import annotations

import inspect
import itertools
from types import CodeType, FrameType, FunctionType, ModuleType
from collections.abc import Iterable
from typing import Any, NamedTuple

import numpy as np
from astroid import nodes

from vexo_lanthor.engine.entities.scanner.base_state_objects import ORIGIN_READ_UNRECORDED, AbstractDataState
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import tree_cache
from vexo_lanthor.engine.implementations.scanner.helpers.plain_reads import (
    MISSING,
    held_members,
    plain_attribute,
    plain_item,
)
from vexo_lanthor.engine.utils.column_crossing import columns_in_place

__all__ = ["BoundOrigin", "BoundValue", "StatementBindings", "bound_origins", "expression_parents",
           "fresh_bound_values", "lambda_bindings", "note_viewed_columns", "read_values", "reads_as_seen",
           "returned_parents", "ReturnedInto", "statement_bindings", "name_stored", "stored_values", "subject_line"]

# Expressions with a scope of their own: the names bound inside them are theirs, not the statement's.
_OWN_SCOPES = (nodes.Lambda, nodes.ListComp, nodes.SetComp, nodes.DictComp, nodes.GeneratorExp)
_MISSING = MISSING
# A function's code: its names are fast locals, never a class body's namespace.
_OPTIMIZED = inspect.CO_OPTIMIZED


class StatementBindings(NamedTuple):
    """The plain names a statement binds, in source order, and the reads it takes them from: per read
    name, the attribute (``"."``) and item (``"[]"``) steps it takes, each with its attribute or key."""

    names: tuple[str, ...]
    reads: tuple[tuple[str, tuple[tuple[str, Any], ...]], ...]
    # The names the statement binds that it also reads (``X = X[:10]``, ``s += 1``): their values before it
    # ran are the ones it read.
    self_reads: tuple[str, ...]
    # The items and attributes the statement stores a value into (``results[key] = frame``, ``box.frame =
    # X[:5]``): (the target's text, the holder's variable, the plain steps to the holder, the last step:
    # ``(".", attribute)`` or ``("[]", ("const", key))`` / ``("[]", ("name", variable holding the key))``), and
    # the defaults a ``def`` keeps in its function (`_default_stores`).
    stores: tuple[tuple[str, str, tuple[tuple[str, Any], ...], tuple[str, Any]], ...] = ()


_bindings: dict[Any, StatementBindings | None] = tree_cache()


def statement_bindings(statement: nodes.NodeNG | None) -> StatementBindings | None:
    """What ``statement`` binds and reads (`StatementBindings`); None when it binds no plain name, or reads
    no name (``i = 0``: no value of a recorded kind comes from constants alone)."""
    if statement is None:
        return None
    try:
        return _bindings[statement]
    except KeyError:
        pass
    except TypeError:
        return _work_out(statement)
    found = _bindings[statement] = _work_out(statement)
    return found


def _work_out(statement: nodes.NodeNG) -> StatementBindings | None:
    targets: list[nodes.NodeNG] = []
    read_parts: list[nodes.NodeNG] = []
    if isinstance(statement, nodes.Assign):
        targets.extend(statement.targets)
        read_parts.append(statement.value)
    elif isinstance(statement, nodes.AnnAssign):
        if statement.value is None:
            return None
        targets.append(statement.target)
        read_parts.append(statement.value)
    elif isinstance(statement, nodes.AugAssign):
        targets.append(statement.target)
        read_parts.extend((statement.target, statement.value))
    elif isinstance(statement, nodes.For):
        targets.append(statement.target)
        read_parts.append(statement.iter)
    elif isinstance(statement, (nodes.With, nodes.AsyncWith)):
        for context, bound in statement.items:
            read_parts.append(context)
            if bound is not None:
                targets.append(bound)
    elif isinstance(statement, (nodes.If, nodes.While)):
        read_parts.append(statement.test)
    elif isinstance(statement, nodes.Assert):
        read_parts.extend(part for part in (statement.test, statement.fail) if part is not None)
    elif isinstance(statement, nodes.Raise):
        read_parts.extend(part for part in (statement.exc, statement.cause) if part is not None)
    elif isinstance(statement, nodes.Match):
        read_parts.append(statement.subject)
    elif isinstance(statement, nodes.Pattern) and isinstance(statement.parent, nodes.MatchCase):
        # A case's pattern binds its captures (``case [a, b]``, ``{"k": a, **rest}``, ``Pair(b=a)``, ``... as
        # a``, a star) out of the match's subject: what the subject read is what the captures read.
        case = statement.parent
        targets.extend(statement.nodes_of_class(nodes.AssignName))
        read_parts.append(case.parent.subject)
        if case.guard is not None:
            read_parts.append(case.guard)
    elif isinstance(statement, (nodes.Expr, nodes.Return)):
        if statement.value is not None:
            read_parts.append(statement.value)
    elif isinstance(statement, nodes.Lambda):
        # A lambda's own scope: its body binds each ``:=`` there (`lambda_bindings`).
        read_parts.append(statement.body)
    elif isinstance(statement, (nodes.FunctionDef, nodes.AsyncFunctionDef)):
        defaults = _default_stores(statement)
        if not defaults:
            return None
        read_parts.extend(default for default, _store in defaults)
    else:
        return None
    names: dict[str, None] = {}
    for target in targets:
        _target_names(target, names)
    # A ``:=`` inside a comprehension binds in the scope around it: its name is the statement's, and so are
    # the names its value reads that the comprehension does not bind itself.
    comprehended: list[nodes.NodeNG] = []
    for part in read_parts:
        for walrus in _in_statement(part, nodes.NamedExpr, walrus_scopes=True):
            _target_names(walrus.target, names)
            if walrus.scope() is not statement.scope():
                comprehended.append(walrus.value)
    stores: dict[tuple[Any, ...], None] = {}
    if isinstance(statement, (nodes.Assign, nodes.AnnAssign)):
        for target in targets:
            _target_stores(target, stores)
    elif isinstance(statement, (nodes.FunctionDef, nodes.AsyncFunctionDef)):
        stores.update(dict.fromkeys(store for _default, store in _default_stores(statement)))
    if not names and not stores:
        return None
    reads: dict[tuple[str, tuple[tuple[str, Any], ...]], None] = {}
    if isinstance(statement, nodes.AugAssign) and isinstance(statement.target, nodes.AssignName):
        # ``s += 1`` reads ``s`` before it binds it.
        reads[(statement.target.name, ())] = None
    for part in read_parts:
        for name in _in_statement(part, nodes.Name):
            reads[(name.name, _steps_from(name, part))] = None
    for part in comprehended:
        for name in _in_statement(part, nodes.Name):
            if name.lookup(name.name)[0] is not name.scope() or not isinstance(name.scope(), _OWN_SCOPES):
                reads[(name.name, _steps_from(name, part))] = None
    if not reads:
        # Only a lambda's or a comprehension's body reads names (``b = (lambda: src)() * 2``): what it reads
        # of the statement's scope is what the value may be made of, never constants alone.
        for part in read_parts:
            for name in part.nodes_of_class(nodes.Name):
                if isinstance(name.scope(), _OWN_SCOPES) and not _bound_inside(name):
                    reads[(name.name, _steps_from(name, part))] = None
    if not reads:
        return None
    read_names = {name for name, _steps in reads}
    return StatementBindings(names=tuple(names), reads=tuple(reads),
                             self_reads=tuple(name for name in names if name in read_names), stores=tuple(stores))


class ReturnedInto(NamedTuple):
    """A state a call returned into a binding statement (made of what it returned, or the recorded value it
    handed back: ``f()`` returning a global table), with the statement, or the piece of its tuple split, the
    value went into."""

    state: Any
    node: Any


def returned_parents(returned: Iterable[ReturnedInto], statement: nodes.NodeNG, bindings: StatementBindings,
                     frame_locals: Any, refused: Any, name: str) -> list[Any]:
    """Of the states the calls of ``statement`` returned into it, those the value it bound to ``name`` by no
    Python call of its own (``b = f(src) * 2``, ``np.log1p(f(src))``, ``f()[1:4]`` of an array) may come from,
    as from what it read: the statement's own (of a tuple split, the part that binds ``name``), still stored
    (``refused`` tells those past their bound), holding none of the values it bound (those are its names' own
    states)."""
    bound = {id(frame_locals[each]) for each in bindings.names if each in frame_locals}
    return [state for state, node in returned
            if not refused(state) and id(state.value) not in bound and _part_binding(node, statement, name)]


def _part_binding(node: Any, statement: nodes.NodeNG, name: str) -> bool:
    """Whether ``node`` is ``statement``, or the part of its tuple split (an assignment of one element, within
    the statement's span) that binds ``name``."""
    if node is statement:
        return True
    if not isinstance(node, nodes.Assign) or node.parent is not statement.parent or None in (
            node.lineno, node.col_offset, node.end_lineno, node.end_col_offset):
        return False
    names: dict[str, None] = {}
    for target in node.targets:
        _target_names(target, names)
    return name in names and (statement.lineno, statement.col_offset) <= (node.lineno, node.col_offset) and (
        node.end_lineno, node.end_col_offset) <= (statement.end_lineno, statement.end_col_offset)


def lambda_bindings(code: CodeType, statement: nodes.NodeNG | None) -> StatementBindings | None:
    """What the lambda whose code is ``code`` binds in its own scope and reads (`statement_bindings` of the
    lambda): each ``:=`` of its body, one inside a comprehension of it too (``lambda: (a := src[1:4]) is
    None``). The lambda is the innermost one of ``statement`` whose source holds every instruction of
    ``code``; None when there is none, or it binds nothing its code has as a local."""
    if statement is None:
        return None
    positions = [(line, column, end_line, end_column)
                 for line, end_line, column, end_column in code.co_positions()
                 if line is not None and end_line is not None and column is not None and end_column is not None
                 and (column, end_column) != (0, 0)]
    if not positions:
        return None
    found = None
    for candidate in statement.nodes_of_class(nodes.Lambda):
        start = (candidate.lineno, candidate.col_offset)
        end = (candidate.end_lineno, candidate.end_col_offset)
        if None in start or None in end or not all(
                start <= (line, column) and (end_line, end_column) <= end
                for line, column, end_line, end_column in positions):
            continue
        if found is None or (found.lineno, found.col_offset) <= start:
            found = candidate
    if found is None:
        return None
    bindings = statement_bindings(found)
    if bindings is None or not set(bindings.names) <= {*code.co_varnames, *code.co_cellvars}:
        return None
    return bindings


def _target_names(target: nodes.NodeNG, names: dict[str, None]) -> None:
    if isinstance(target, nodes.AssignName):
        names[target.name] = None
    elif isinstance(target, (nodes.Tuple, nodes.List)):
        for element in target.elts:
            _target_names(element, names)
    elif isinstance(target, nodes.Starred):
        _target_names(target.value, names)
    elif isinstance(target, nodes.Name):
        # An augmented assignment's target is read and bound.
        names[target.name] = None
    # An attribute or item target binds no name: it writes into an object (a change in place).


def subject_line(statement: Any) -> int | None:
    """The line of the match whose case ``statement`` is the pattern of (its subject made what the captures
    bind); None for any other statement."""
    if isinstance(statement, nodes.Pattern) and isinstance(statement.parent, nodes.MatchCase):
        return statement.parent.parent.lineno
    return None


def _default_stores(definition: nodes.FunctionDef) -> list[tuple[nodes.NodeNG, tuple[Any, ...]]]:
    """(the expression, the store) of each default of ``definition`` that is no constant: a ``def`` keeps the
    value its default made in the function it binds (``def held_out(rows=X[350:])``), where every call
    that leaves the parameter out takes that one object. The store is named by the parameter and reads the
    function's ``__defaults__`` (the ``("default", index)`` step) or ``__kwdefaults__`` (``("default", name)``)."""
    arguments = definition.args
    positional = [*(arguments.posonlyargs or ()), *(arguments.args or ())]
    found: list[tuple[nodes.NodeNG, tuple[Any, ...]]] = []
    defaults = arguments.defaults or []
    for index, default in enumerate(defaults):
        parameter = positional[len(positional) - len(defaults) + index]
        if not isinstance(default, nodes.Const):
            found.append((default, (parameter.name, definition.name, (), ("default", index))))
    for parameter, default in zip(arguments.kwonlyargs or (), arguments.kw_defaults or ()):
        if default is not None and not isinstance(default, nodes.Const):
            found.append((default, (parameter.name, definition.name, (), ("default", parameter.name))))
    return found


def _default_value(function: Any, key: int | str) -> Any:
    """The default at ``key`` (`_default_stores`) of a plain function, read off the interpreter's own
    attributes; `MISSING` for anything else (a decorator's wrapper, a class)."""
    if type(function) is not FunctionType:
        return _MISSING
    if type(key) is int:
        defaults = function.__defaults__ or ()
        return defaults[key] if key < len(defaults) else _MISSING
    return (function.__kwdefaults__ or {}).get(key, _MISSING)


def _target_stores(target: nodes.NodeNG, stores: dict[tuple[Any, ...], None]) -> None:
    """The items and attributes ``target`` stores into, where the holder is a variable reached by plain
    steps and an item's key a constant or a variable (`StatementBindings.stores`)."""
    if isinstance(target, (nodes.Tuple, nodes.List)):
        for element in target.elts:
            _target_stores(element, stores)
        return
    if isinstance(target, nodes.Starred):
        _target_stores(target.value, stores)
        return
    if isinstance(target, nodes.AssignAttr):
        last: tuple[str, Any] = (".", target.attrname)
        holder = target.expr
    elif isinstance(target, nodes.Subscript):
        key = target.slice
        if isinstance(key, nodes.Const):
            last = ("[]", ("const", key.value))
        elif isinstance(key, nodes.Name):
            last = ("[]", ("name", key.name))
        else:
            return
        holder = target.value
    else:
        return
    steps: list[tuple[str, Any]] = []
    while not isinstance(holder, nodes.Name):
        if isinstance(holder, nodes.Attribute):
            steps.append((".", holder.attrname))
            holder = holder.expr
        elif isinstance(holder, nodes.Subscript) and isinstance(holder.slice, nodes.Const):
            steps.append(("[]", holder.slice.value))
            holder = holder.value
        else:
            return
    stores[(target.as_string(), holder.name, tuple(reversed(steps)), last)] = None


def _bound_inside(name: nodes.Name) -> bool:
    """Whether the name a lambda's or comprehension's body reads is bound by that scope or one inside the
    statement (a parameter, a comprehension's target), not by the scope the statement runs in."""
    try:
        scope = name.lookup(name.name)[0]
    except Exception:  # noqa: BLE001 - an odd tree: taken as the statement's own
        return False
    return isinstance(scope, _OWN_SCOPES)


def _in_statement(part: nodes.NodeNG, kind: type, walrus_scopes: bool = False) -> list[Any]:
    """The nodes of ``kind`` at or below ``part`` that run in the statement's own scope: a lambda's body
    or a comprehension's are left out (a comprehension's first iterable runs in the statement's scope, and so
    do a lambda's defaults). With ``walrus_scopes``, a comprehension's whole body is looked into, as the scopes
    a ``:=`` binds through."""
    found: list[Any] = []
    pending = [part]
    while pending:
        node = pending.pop()
        if isinstance(node, kind):
            found.append(node)
        if isinstance(node, _OWN_SCOPES):
            if isinstance(node, nodes.Lambda):
                pending.extend(default for default in (*node.args.defaults, *node.args.kw_defaults)
                               if default is not None)
                continue
            if walrus_scopes:
                pending.extend(node.get_children())
                continue
            generators = getattr(node, "generators", None)
            if generators:
                pending.append(generators[0].iter)
            continue
        pending.extend(node.get_children())
    return found


def _steps_from(name: nodes.Name, stop: nodes.NodeNG) -> tuple[tuple[str, Any], ...]:
    """The plain attribute and constant-item steps the statement takes from the read ``name``."""
    steps: list[tuple[str, Any]] = []
    current: nodes.NodeNG = name
    while current is not stop and current.parent is not None:
        parent = current.parent
        if isinstance(parent, nodes.Attribute) and parent.expr is current:
            steps.append((".", parent.attrname))
        elif (isinstance(parent, nodes.Subscript) and parent.value is current
              and isinstance(parent.slice, nodes.Const)):
            steps.append(("[]", parent.slice.value))
        else:
            break
        current = parent
    return tuple(steps)


def plain_step(value: Any, step: tuple[str, Any]) -> Any:
    """``value``'s attribute (``(".", name)``) or item (``("[]", key)``) read as a plain value (`plain_attribute`,
    `plain_item`), running no code of the value's; `MISSING` where it cannot be read so."""
    kind, key = step
    return plain_attribute(value, key) if kind == "." else plain_item(value, key)


def read_values(frame: FrameType, bindings: StatementBindings, before: dict[str, Any] | None = None,
                frame_locals: Any = None) -> list[Any]:
    """The values the statement read, each read name's value and those of its plain steps, in order:
    ``before`` (the values, from before the statement ran, of the names it binds and reads) first, then the
    frame's locals, then its globals. A name found nowhere (a builtin) reads nothing."""
    return [value for value, _name in _read_chains(frame, bindings, before, frame_locals)]


def _read_chains(frame: FrameType, bindings: StatementBindings, before: dict[str, Any] | None,
                 frame_locals: Any) -> list[tuple[Any, str]]:
    """`read_values`, each value with the read name it was reached from."""
    if frame_locals is None:
        frame_locals = frame.f_locals
    frame_globals = frame.f_globals
    values: list[tuple[Any, str]] = []
    seen: set[int] = set()
    for name, steps in bindings.reads:
        value = _MISSING
        if before is not None:
            value = before.get(name, _MISSING)
        if value is _MISSING:
            value = frame_locals.get(name, _MISSING) if name not in bindings.self_reads or before is None else _MISSING
        if value is _MISSING:
            value = frame_globals.get(name, _MISSING)
        if value is _MISSING:
            value = _class_body_free(frame, name)
        for step in ((None, None), *steps):
            if step[0] is not None:
                value = plain_step(value, step)
            if value is _MISSING:
                break
            if id(value) not in seen:
                seen.add(id(value))
                values.append((value, name))
    return values


def _class_body_free(frame: FrameType, name: str) -> Any:
    """A name the statement reads from the frame around the one running it: a class body's read of the
    function around it (``class K: a = inner[2]`` inside a function of ``inner``: the body's namespace holds
    no such name, the function's frame that runs the class statement holds its cell), or the part of a
    statement outside the lambda or generator whose frame records it (``a = (lambda a: a)(inner[1:4])``: the
    lambda neither holds nor closes over ``inner``). Only the frame whose code holds the running one's is
    that statement's: a lambda called from elsewhere reads nothing of its caller's."""
    while True:
        code = frame.f_code
        back = frame.f_back
        if back is None or not (name in code.co_freevars if not code.co_flags & _OPTIMIZED
                                else code in back.f_code.co_consts):
            return _MISSING
        value = back.f_locals.get(name, _MISSING)
        if value is not _MISSING:
            return value
        # A lambda called in a class body: the class body reads it from its own frame around.
        frame = back


class BoundValue(NamedTuple):
    """A value of a recorded kind a statement bound to a name, no state holding it yet."""

    name: str
    value: Any


def fresh_bound_values(frame: FrameType, bindings: StatementBindings, known: Any, is_data: Any,
                       frame_locals: Any = None) -> tuple[list[BoundValue], bool]:
    """(the values of recorded kinds the statement bound that no state holds, in the order of its names;
    whether any bound value is of a recorded kind at all, held by a state or not). A name the statement
    declared global is read off the frame's globals."""
    if frame_locals is None:
        frame_locals = frame.f_locals
    fresh: list[BoundValue] = []
    data = False
    seen: set[int] = set()
    named = []
    for name in bindings.names:
        value = frame_locals.get(name, _MISSING)
        if value is _MISSING:
            value = frame.f_globals.get(name, _MISSING)
        if value is not _MISSING:
            named.append((name, value))
    named.extend(stored_values(frame, bindings, frame_locals))
    for text, value in named:
        if not is_data(value):
            continue
        data = True
        if id(value) in known or id(value) in seen:
            continue
        seen.add(id(value))
        fresh.append(BoundValue(text, value))
    return fresh, data


def name_stored(frame: FrameType, bindings: StatementBindings, line: int, find_state: Any, add_name: Any,
                frame_locals: Any = None) -> None:
    """Give each value the statement stored into an item or attribute that a nameless state recorded at
    its line holds (what a call returned into ``results[key] = pd.concat(parts)``) the target's text as
    its name: that state is the stored value's at its statement, kept as a named one is."""
    for text, value in stored_values(frame, bindings, frame_locals):
        state = find_state(value)
        if state is not None and not state.names and state.line_no == line and isinstance(state, AbstractDataState):
            add_name(state, text)


def stored_values(frame: FrameType, bindings: StatementBindings, frame_locals: Any = None) -> list[tuple[str, Any]]:
    """(the target's text, the value) of each item or attribute the statement stored into
    (`StatementBindings.stores`), read back as the holder holds it now, by plain reads only; a holder that
    is no plain container or object (a table's column, an array's element) gives nothing."""
    if not bindings.stores:
        return []
    if frame_locals is None:
        frame_locals = frame.f_locals
    found: list[tuple[str, Any]] = []
    for text, root, steps, (kind, key) in bindings.stores:
        holder = frame_locals.get(root, _MISSING)
        if holder is _MISSING:
            holder = frame.f_globals.get(root, _MISSING)
        for step in steps:
            if holder is _MISSING:
                break
            holder = plain_step(holder, step)
        if holder is _MISSING:
            continue
        if kind == ".":
            value = plain_attribute(holder, key)
        elif kind == "default":
            value = _default_value(holder, key)
        else:
            how, item = key
            if how == "name":
                item = frame_locals.get(item, _MISSING)
                if item is _MISSING:
                    item = frame.f_globals.get(key[1], _MISSING)
                if item is _MISSING:
                    continue
            value = plain_item(holder, item)
        if value is not _MISSING:
            found.append((text, value))
    return found


class BoundOrigin(NamedTuple):
    """Where a value a statement bound comes from: the states of its parents, and (where it has none)
    whether it came from values of a recorded kind that no state holds."""

    parents: list[Any]
    unread: bool
    # The state of the recorded array a value taken out of a holder is a view of (its only parent), and
    # whether the view keeps that array's columns in their places (it picks rows): a view that moves,
    # drops or repeats columns is linked to it by position only. None for any other value.
    viewed: Any = None
    columns_kept: bool = False


# What a statement read is looked into this far for the values it holds: a few levels (a dict of lists of
# tables, an object holding a list) and a bounded number of members, so that a list of a million numbers
# costs a bounded number of steps at each value bound from it.
_HOLDER_DEPTH = 3
_MEMBERS_LOOKED_AT = 256


def _members(holder: Any) -> Any:
    """The values ``holder`` holds, read without running any of its code (`held_members`)."""
    return held_members(holder)


def _held_values(holders: list[Any], is_data: Any) -> list[Any]:
    """The values of a recorded kind ``holders`` hold, breadth first, within `_HOLDER_DEPTH` levels and
    `_MEMBERS_LOOKED_AT` members in all."""
    found: list[Any] = []
    seen = {id(holder) for holder in holders}
    level = holders
    budget = _MEMBERS_LOOKED_AT
    for _depth in range(_HOLDER_DEPTH):
        deeper: list[Any] = []
        for holder in level:
            members = _members(holder)
            if members is None:
                continue
            try:
                for member in itertools.islice(members, budget):
                    budget -= 1
                    if id(member) in seen:
                        continue
                    seen.add(id(member))
                    if is_data(member):
                        found.append(member)
                    elif type(member) not in (int, float, str, bool, bytes, complex) and member is not None:
                        deeper.append(member)
            except RuntimeError:
                # Changed by another thread while read: what was read so far stands.
                pass
            if budget <= 0:
                return found
        if not deeper:
            break
        level = deeper
    return found


def bound_origins(frame: FrameType, bindings: StatementBindings, fresh: list[BoundValue], before: dict[str, Any] | None,
                  find_state: Any, is_data: Any, frame_locals: Any = None) -> list[BoundOrigin]:
    """The origin of each value the statement bound (`fresh`), in its order.

    A value the statement made has the states of what it read as its parents, in the order it read them,
    and the recorded tables the lists, tuples, dicts and plain objects it read hold; where it has none, it
    says whether the statement read a value of a recorded kind no state holds (or a name it rebinds whose
    value before it ran is not known). A value it took out of what it read as it was (``parts[0]``,
    ``next(iter(parts))``, ``box.frame``), no state holding it, was made by a statement the scan did not
    record: it has no parent, none of the statement's other reads being its origin, and says it read
    unrecorded values, unless it is a view of an array a state holds (``holder = {"p": X[:200]}``, then
    ``part = holder["p"]``): that state is its parent, as it is of a value a statement reads or a holder
    holds that no state holds but views a recorded array's memory, and of a value it made with no parent
    otherwise that views one (``h().frame[1:4]``). What a name the statement rebinds holds
    is not looked into, nor taken as what the statement took: its value may be one the statement made."""
    own = {id(bound.value) for bound in fresh}
    parents: list[Any] = []
    unread = any(name not in (before or {}) for name in bindings.self_reads)
    taken: set[int] = set()
    holders: list[Any] = []
    for value, name in _read_chains(frame, bindings, before, frame_locals):
        rebound = name in bindings.self_reads
        if id(value) in own:
            if not rebound:
                taken.add(id(value))
            continue
        state = find_state(value)
        if state is None and is_data(value):
            state = _viewed_state(value, find_state)
            if state is None:
                unread = True
                continue
        if state is not None:
            if state not in parents:
                parents.append(state)
        elif not rebound:
            holders.append(value)
    for member in _held_values(holders, is_data) if holders else ():
        if id(member) in own:
            taken.add(id(member))
            continue
        state = find_state(member)
        if state is None:
            state = _viewed_state(member, find_state)
        if state is None:
            unread = True
        elif state not in parents:
            parents.append(state)
    origins: list[BoundOrigin] = []
    for bound in fresh:
        if id(bound.value) in taken:
            viewed = _viewed_base(bound.value, find_state)
            if viewed is None:
                origins.append(BoundOrigin([], True))
            else:
                origins.append(BoundOrigin([viewed[0]], False, viewed[0], columns_in_place(bound.value, viewed[1])))
        elif not parents and (viewed := _viewed_state(bound.value, find_state)) is not None:
            # A view of a recorded array the statement reached through what no read shows (a slice of an
            # attribute of a call's result, ``h().frame[1:4]``): the array's state is its parent.
            origins.append(BoundOrigin([viewed], False))
        else:
            origins.append(BoundOrigin(parents, not parents and unread))
    return origins


def _viewed_base(value: Any, find_state: Any) -> tuple[Any, Any] | None:
    """(the state, the array) of the nearest array along ``value``'s bases that a state holds, where
    ``value`` is an array viewing another's memory; None otherwise."""
    if not isinstance(value, np.ndarray):
        return None
    base = value.base
    while isinstance(base, np.ndarray):
        state = find_state(base)
        if state is not None:
            return state, base
        base = base.base
    return None


def note_viewed_columns(state: Any, viewed: Any, columns_kept: bool) -> None:
    """On the state of a view taken out of a holder (`BoundOrigin.viewed`), the array state its columns
    are kept from in their places, or the one they were moved from (linked by position only)."""
    if viewed is None or not isinstance(state, AbstractDataState):
        return
    # Where the viewed array's state is let go at the scan's end (nameless, made inside a statement), the
    # view keeps the word that where its values come from cannot be read.
    state.origin_unseen = ORIGIN_READ_UNRECORDED
    if columns_kept:
        state.columns_kept_from = viewed
    else:
        state.columns_moved_from = viewed


def _viewed_state(value: Any, find_state: Any) -> Any:
    found = _viewed_base(value, find_state)
    return None if found is None else found[0]


def reads_as_seen(frame: FrameType, names: Any) -> dict[str, Any]:
    """The frame's locals, with each of ``names`` (what a statement reads) that is no local taken from its
    globals: a function reading a module-level table reads it there (``return src.iloc[[1, 2]]``); else from
    the frame around, as `_class_body_free` reads it (a class body reading the function's ``inner``)."""
    snapshot = dict(frame.f_locals)
    frame_globals = frame.f_globals
    for name in names:
        if name not in snapshot:
            value = frame_globals.get(name, _MISSING)
            if value is _MISSING:
                value = _class_body_free(frame, name)
            if value is not _MISSING and not isinstance(value, ModuleType):
                snapshot[name] = value
    return snapshot


def _plain_read(expression: nodes.NodeNG) -> bool:
    """Whether ``expression`` only reads a value: a name, with plain attribute and constant-item steps."""
    current = expression
    while True:
        if isinstance(current, nodes.Name):
            return True
        if isinstance(current, nodes.Attribute):
            current = current.expr
        elif isinstance(current, nodes.Subscript) and isinstance(current.slice, nodes.Const):
            current = current.value
        else:
            return False


def expression_parents(frame: FrameType, expression: nodes.NodeNG, value: Any, find_state: Any,
                       is_data: Any) -> tuple[list[Any], bool] | None:
    """(the states of what ``expression`` read, in the order it read them; whether it read a value of a
    recorded kind that no state holds) for ``value``, which the expression made where it ran in ``frame``
    (an argument handed to a model's method, ``scaler.transform(X)[:, [2, 0, 1]]``): its parents, as a
    statement's are those of what it binds. None where the expression only reads a value made elsewhere
    (a name, its plain attributes and constant items): the statement that made it was not this one."""
    if _plain_read(expression):
        return None
    reads: dict[tuple[str, tuple[tuple[str, Any], ...]], None] = {}
    for name in _in_statement(expression, nodes.Name):
        reads[(name.name, _steps_from(name, expression))] = None
    parents: list[Any] = []
    unread = False
    for read in read_values(frame, StatementBindings(names=(), reads=tuple(reads), self_reads=())):
        if read is value:
            continue
        state = find_state(read)
        if state is None:
            if is_data(read):
                unread = True
            continue
        if state not in parents:
            parents.append(state)
    return parents, unread
