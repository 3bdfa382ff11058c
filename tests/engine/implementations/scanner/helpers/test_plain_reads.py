"""Holders read through their base type's own storage: a table of holder kinds, each with hooks of its own
that fail if they run, read for their members, an attribute or item that holds the array and one that
does not."""

from __future__ import annotations

import collections
import dataclasses
import typing

import numpy as np
import pytest

from vexo_lanthor.engine.implementations.scanner.helpers.plain_reads import (
    MISSING,
    held_members,
    plain_attribute,
    plain_item,
)


def _refuse(*_args, **_kwargs):
    raise AssertionError("the holder's own code ran")


Pair = collections.namedtuple("Pair", "a b")


class TypedPair(typing.NamedTuple):
    a: object
    b: object


@dataclasses.dataclass
class Held:
    a: object
    b: object


@dataclasses.dataclass(slots=True)
class SlottedHeld:
    a: object
    b: object


class Slotted:
    __slots__ = ("a", "b", "unset")
    __getattr__ = _refuse
    __getattribute__ = _refuse


class SlottedChild(Slotted):
    """Slots of its base and a dictionary of its own."""


class Box:
    __getattr__ = _refuse

    @property
    def shown(self):
        raise AssertionError("a property ran")


class Rows(list):
    __iter__ = _refuse
    __getitem__ = _refuse


class Keyed(dict):
    values = _refuse
    __getitem__ = _refuse
    __missing__ = _refuse


class Row(tuple):
    __iter__ = _refuse
    __getitem__ = _refuse


def _slotted(kind, a, b):
    holder = object.__new__(kind)
    object.__setattr__(holder, "a", a)
    object.__setattr__(holder, "b", b)
    return holder


def _boxed(a, b):
    holder = Box()
    holder.a, holder.b = a, b
    return holder


# Holder kind -> (how it is made of two members, how its member ``b`` is reached: "." an attribute, or the
# item key).
HOLDERS = {
    "named tuple": (Pair, "."),
    "typed named tuple": (TypedPair, "."),
    "dataclass": (Held, "."),
    "slotted dataclass": (SlottedHeld, "."),
    "slotted class": (lambda a, b: _slotted(Slotted, a, b), "."),
    "slots of a base": (lambda a, b: _slotted(SlottedChild, a, b), "."),
    "plain object": (_boxed, "."),
    "list subclass": (lambda a, b: Rows([a, b]), 1),
    "tuple subclass": (lambda a, b: Row((a, b)), 1),
    "named tuple by position": (Pair, 1),
    "dict subclass": (lambda a, b: Keyed(a=a, b=b), "b"),
}


@pytest.mark.parametrize("kind", HOLDERS)
def test_a_holder_is_read_without_running_its_code(kind):
    make, step = HOLDERS[kind]
    array = np.arange(6.0)
    holder = make(0, array)
    assert any(member is array for member in held_members(holder))
    if step == ".":
        assert plain_attribute(holder, "b") is array
        assert plain_attribute(holder, "missing") is MISSING
    else:
        assert plain_item(holder, step) is array
        assert plain_item(holder, "missing" if isinstance(step, int) else 5) is MISSING


def test_what_no_storage_holds_is_missing():
    slotted = _slotted(Slotted, 1, 2)
    # An unset slot, a property, a class attribute, a module's absent name, an index past the end.
    assert plain_attribute(slotted, "unset") is MISSING
    assert plain_attribute(Box(), "shown") is MISSING
    assert plain_attribute(Pair(1, 2), "_fields") is MISSING
    assert plain_attribute(np, "no_such_name") is MISSING
    assert plain_attribute(np, "ndarray") is np.ndarray
    assert plain_item(Rows([1]), 3) is MISSING
    assert held_members(np) is None and held_members(Pair) is None and held_members(len) is None
