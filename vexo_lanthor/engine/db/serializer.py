"""JSON serializer of the engine store's JSON columns.

The store's engine is created with ``engine_json_serializer`` (see ``db``), so
every JSON value bound into a statement passes through here.  The stored text is
always strict JSON: non-finite floats become the strings "nan", "inf" and
"-inf" (PostgreSQL's JSON refuses the NaN/Infinity tokens), and NumPy values,
sets and data classes are turned into plain JSON values.  Both SQL stores share
this one serializer (``vexo_lanthor._sqlstore``).
"""

from __future__ import annotations

from vexo_lanthor._sqlstore import MAX_DEPTH
from vexo_lanthor._sqlstore import NumpyJsonEncoder as EngineNumpyJsonEncoder
from vexo_lanthor._sqlstore import json_serializer as engine_json_serializer
from vexo_lanthor._sqlstore import substitute_named_floats as engine_substitute_named_floats
from vexo_lanthor._sqlstore import walk_object_for_floats as _engine_walk_object_for_floats

__all__ = [
    "MAX_DEPTH",
    "EngineNumpyJsonEncoder",
    "engine_json_serializer",
    "engine_substitute_named_floats",
    "_engine_walk_object_for_floats",
]
