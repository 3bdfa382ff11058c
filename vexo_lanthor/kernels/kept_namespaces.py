"""The kept copies of namespaces (modules' dicts, classes' own dicts, plain dicts) that the sweep before a
script takes and compares after it (see native/namespaces/bind_namespaces.cpp), reused from one sweep to
the next where the interpreter proves a namespace unchanged since its copy was taken.

The proof is a dict watcher: a copy is taken with its dict watched, and the dict's first change (an entry
added, rebound or removed, the dict cleared or freed) makes the copy dirty for good. A clean copy holds, in
the same order, the very objects its dict holds now, so `copies` hands it out again instead of copying, and
`changed` takes its dict for unchanged without reading it. A dirty copy is never trusted: the dict is
copied again, or compared entry by entry. Where the interpreter has no watcher to spare, every copy is new
and every comparison entry by entry.

Their Python references, in `module_bindings`: `namespace.__dict__.copy()` for `copies`, `changed_namespaces`
for `changed`, `changeable_classes`, `swept_modules` and `differing_entries` for the functions of those names.
"""

from __future__ import annotations

from vexo_lanthor import _native


def copies(namespaces: list) -> list[dict]:
    """A copy of each namespace's entries (a module, a class or a dict), as ``namespace.__dict__.copy()``
    gives, the kept one where its dict is proven unchanged since it was taken."""
    return _native.namespaces.copies(namespaces)


def changed(namespaces: list, kept: list[dict]) -> list[int]:
    """The positions of ``namespaces`` whose entries differ from ``kept`` by identity, in the order bound
    (another number of entries, or another object at some position); a copy proven unchanged is not read.
    No value's ``__eq__`` is called."""
    return _native.namespaces.changed(namespaces, kept)


def unchanged(namespace: object, kept: dict) -> bool:
    """Whether ``namespace`` is proven unchanged since ``kept``, its copy, was taken (False: not known)."""
    return _native.namespaces.unchanged(namespace, kept)


def release_dirty() -> int:
    """Drop the kept copies whose dicts changed or were freed since; returns how many."""
    return _native.namespaces.release_dirty()


def forget() -> None:
    """Drop every kept copy: the next `copies` copies every namespace again."""
    _native.namespaces.forget()


def changeable_classes(copies: list[dict]) -> list[type]:
    """The classes among the values of ``copies`` that can be changed (``isinstance(value, type)`` and not
    immutable) and those they reach (their direct bases and the classes their own dicts bind, again and
    again), each once: the copies' own in the order first met, then the reach in the order walked. The walk
    is kept for the next call over copies binding the same classes, while every class found carries the
    version tag the interpreter renews at each change of it, or still reaches what it did. Over other copies
    (a module imported since) the walk is made again, reading what each class reached from the last walk
    where the class still carries the tag it had then."""
    return _native.namespaces.changeable_classes(copies)


def swept_modules(entries: dict, left_out: frozenset, left_out_packages: tuple[str, ...]
                  ) -> tuple[list, list[bool]] | None:
    """The plain modules (of the module class itself) of ``entries``, a copy of ``sys.modules``, in its order,
    but those named in ``left_out`` or whose first dotted part is in ``left_out_packages``; and for each
    whether its name has no dot. None where a name is no text."""
    return _native.namespaces.swept_modules(entries, left_out, left_out_packages)


def differing_entries(current: dict, kept: dict) -> list:
    """The names of ``kept`` whose entry in ``current`` is not the very object kept, in ``kept``'s order."""
    return _native.namespaces.differing_entries(current, kept)


def watching() -> bool:
    """Whether a dict watcher proves copies unchanged (else every copy is a new one)."""
    return _native.namespaces.watching()


def begin_function_sweep() -> int:
    """A sweep begins: from now on each change of a function's code, defaults or keyword defaults is noted
    with the attributes as they were just before it. Returns where its changes start (-1: no watcher can be
    had, nothing is noted)."""
    return _native.namespaces.begin_function_sweep()


def function_changes_since(since: int) -> int:
    """How many changes of functions' attributes were noted since ``since`` (a sweep's start)."""
    return _native.namespaces.function_changes_since(since)


def end_function_sweep(since: int, kept: set[int] | None) -> list:
    """The sweep begun at ``since`` ends: each function changed since whose ``id`` is in ``kept`` (every one:
    None) gets its code, defaults and keyword defaults back as before its first change. Returns those
    functions, each once."""
    return _native.namespaces.end_function_sweep(since, kept)
