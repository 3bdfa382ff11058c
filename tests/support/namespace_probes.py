"""What the sweep tests write into the namespaces they probe: a value no comparison may call, and an entry
set or deleted alike in a dict, a module or a class."""

from __future__ import annotations


class Angry:
    """A value whose comparison raises: no path may call it."""

    def __eq__(self, other):
        raise AssertionError("compared by equality")

    __hash__ = object.__hash__


def set_entry(owner, name, value):
    if isinstance(owner, dict):
        owner[name] = value
    else:
        setattr(owner, name, value)


def delete_entry(owner, name):
    if isinstance(owner, dict):
        del owner[name]
    else:
        delattr(owner, name)
