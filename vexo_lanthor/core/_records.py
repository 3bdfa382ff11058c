"""Equality shared by the frozen result records of the issue model and the stored scans."""

from dataclasses import fields


def fields_equal(self, other):
    """Records of one class are equal when their field tuples are.

    Comparing tuples lets an identical value count as equal to itself, as
    dataclasses did before Python 3.13: two issues that share the NaN default
    of an unset measure are equal, and the hash (over the same tuple) agrees.
    """
    if other.__class__ is not self.__class__:
        return NotImplemented
    names = [each.name for each in fields(self)]
    return tuple(getattr(self, name) for name in names) == tuple(getattr(other, name) for name in names)
