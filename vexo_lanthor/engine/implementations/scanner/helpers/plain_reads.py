"""Reading what a holder holds without running any of its code.

A holder is a dict, list, tuple, set, frozenset or deque (a subclass too: a named tuple, a dict subclass,
read by its base type's own storage), or an object holding attributes in its own dictionary or in slots
(a plain class, a dataclass, a class with ``__slots__``; an exception's ``args`` too). A property,
``__getattr__``, ``__getitem__`` or ``__iter__`` of the user's never runs: a named tuple's field and a slot are read by their own descriptors,
which are the interpreter's, and an item or a member by the base type's methods. Kinds are told by the
value's type, never by ``isinstance`` (which may read a ``__class__`` the holder makes up).
"""

from __future__ import annotations

import collections
import itertools
import types
from collections.abc import Iterator
from types import ModuleType
from typing import Any

__all__ = ["MISSING", "held_members", "plain_attribute", "plain_item"]

MISSING = object()

# The descriptors that read a field out of the instance's own storage: a slot's, a named tuple field's.
_FIELD_READERS = (types.MemberDescriptorType, type(collections.namedtuple("_Pair", "a").a))
_EXCEPTION_ARGS = BaseException.__dict__["args"]
_SEQUENCES = (list, tuple)
_COLLECTIONS = (list, tuple, set, frozenset, collections.deque)


def _class_field(kind: type, name: str) -> Any:
    """The field reader ``kind`` (or a base) defines for ``name``; None when the nearest class attribute of
    that name is of another kind, or there is none."""
    for klass in kind.__mro__:
        found = type.__dict__["__dict__"].__get__(klass).get(name, MISSING)
        if found is not MISSING:
            return found if type(found) in _FIELD_READERS else None
    return None


def plain_attribute(value: Any, name: str) -> Any:
    """The attribute ``name`` of ``value`` where it is held as a plain value: a module's, a slot's or a
    named tuple field's, one in the instance's own dictionary; `MISSING` otherwise (a property, a method,
    a class attribute, one ``__getattr__`` would make)."""
    kind = type(value)
    if issubclass(kind, ModuleType):
        return ModuleType.__dict__["__dict__"].__get__(value).get(name, MISSING)
    if issubclass(kind, type):
        return MISSING
    if name == "args" and issubclass(kind, BaseException):
        # What an exception was raised with (``except ValueError as err: part = err.args[0]``), read by the
        # interpreter's own descriptor.
        return _EXCEPTION_ARGS.__get__(value, kind)
    try:
        own = object.__getattribute__(value, "__dict__")
    except AttributeError:
        own = None
    if type(own) is dict:
        found = own.get(name, MISSING)
        if found is not MISSING:
            return found
    field = _class_field(kind, name)
    if field is None:
        return MISSING
    try:
        return field.__get__(value, kind)
    except (AttributeError, IndexError):
        # An unset slot.
        return MISSING


def plain_item(value: Any, key: Any) -> Any:
    """The item ``key`` of a dict (by its base type's lookup, not a subclass's ``__getitem__`` or
    ``__missing__``) or the member at an integer index of a list or tuple; `MISSING` otherwise."""
    kind = type(value)
    if issubclass(kind, dict):
        try:
            return dict.get(value, key, MISSING)
        except TypeError:
            return MISSING
    if issubclass(kind, _SEQUENCES) and type(key) is int:
        kind = list if issubclass(kind, list) else tuple
        size = kind.__len__(value)
        return kind.__getitem__(value, key) if -size <= key < size else MISSING
    return MISSING


def _slot_values(holder: Any) -> Iterator[Any]:
    seen: set[str] = set()
    for klass in type(holder).__mro__:
        slots = type.__dict__["__dict__"].__get__(klass).get("__slots__", ())
        for name in (slots,) if isinstance(slots, str) else slots:
            if not isinstance(name, str) or name in seen or name in ("__dict__", "__weakref__"):
                continue
            seen.add(name)
            found = _class_field(klass, name)
            if found is None:
                continue
            try:
                yield found.__get__(holder, type(holder))
            except AttributeError:
                continue


def held_members(holder: Any) -> Iterator[Any] | None:
    """The values ``holder`` holds: a dict's values, a list's, tuple's, set's or deque's members (a named
    tuple's or a subclass's by the base type's own iteration), an object's attributes in its own dictionary
    and its slots; None for anything else (a module, a class, a function, a value holding neither)."""
    kind = type(holder)
    if issubclass(kind, dict):
        return iter(dict.values(holder))
    for base in _COLLECTIONS:
        if issubclass(kind, base):
            return base.__iter__(holder)
    if issubclass(kind, (ModuleType, type)) or callable(holder):
        return None
    try:
        own = object.__getattribute__(holder, "__dict__")
    except AttributeError:
        own = None
    attributes = iter(own.values()) if type(own) is dict else None
    if not any("__slots__" in type.__dict__["__dict__"].__get__(klass) for klass in kind.__mro__[:-1]):
        return attributes
    slots = _slot_values(holder)
    return slots if attributes is None else itertools.chain(attributes, slots)
