"""Values the interpreter shares between unrelated bindings (``True``, ``None``, a small int, an interned
text): their identity says nothing of which statement made them, so a state holding one takes a name only
at its own statement, never from another variable (a library's local, another scope's loop variable, a
second parameter, a literal passed to a call) that happens to hold the same object."""

from typing import Any

_SHARED_ATOMS = frozenset({bool, int, float, complex, str, bytes, type(None), type(Ellipsis), type(NotImplemented)})


def is_shared_atom(value: Any) -> bool:
    """Whether ``value`` is of a builtin immutable kind whose objects the interpreter may share."""
    return type(value) in _SHARED_ATOMS
