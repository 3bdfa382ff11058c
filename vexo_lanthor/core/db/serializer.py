"""JSON serializer of the analysis store's JSON columns.

The store's engine writes every JSON column through ``json_serializer``: strict
JSON, with non-finite floats as the strings "nan", "inf" and "-inf" and NumPy
values, sets and data classes turned into plain JSON values.  It is the one
serializer both SQL stores share (``vexo_lanthor._sqlstore``).
"""

from __future__ import annotations

from vexo_lanthor._sqlstore import (
    NumpyJsonEncoder,
    json_serializer,
    substitute_named_floats,
)
from vexo_lanthor._sqlstore import walk_object_for_floats as _walk_object_for_floats

__all__ = ["NumpyJsonEncoder", "json_serializer", "substitute_named_floats", "_walk_object_for_floats"]
