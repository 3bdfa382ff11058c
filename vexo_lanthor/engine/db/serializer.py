"""JSON serializer of the engine store's JSON columns.

The store's engine is created with ``engine_json_serializer`` (see ``db``), so
every JSON value bound into a statement passes through here.  The stored text is
always strict JSON: non-finite floats become the strings "nan", "inf" and
"-inf" (PostgreSQL's JSON refuses the NaN/Infinity tokens), and NumPy values,
sets and data classes are turned into plain JSON values.
"""

from __future__ import annotations

import copy
import dataclasses
import json
import math
from typing import Any

import numpy as np

# Deeper than this (or a value that contains itself) is refused: the walk must
# never recurse without bound, and legitimate column values are shallow.
MAX_DEPTH = 200


class EngineNumpyJsonEncoder(json.JSONEncoder):
    """Extend default JSON behaviour to support numpy values"""

    def default(self, o: Any) -> Any:
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if isinstance(o, np.bool_):
            return bool(o)
        if dataclasses.is_dataclass(o) and not isinstance(o, type):
            return vars(o)
        return super().default(o)


def _named_float(value: float) -> str:
    if math.isnan(value):
        # Every NaN is "nan", also one whose sign bit is set.
        return "nan"
    return "inf" if value > 0 else "-inf"


def _set_key(value: Any) -> tuple[str, str]:
    return type(value).__name__, repr(value)


def _sorted_set(values: set | frozenset) -> list:
    items = list(values)
    has_nan = any(isinstance(v, (float, np.floating)) and math.isnan(v) for v in items)
    if not has_nan:
        try:
            return sorted(items)
        except TypeError:
            pass
    # NaN breaks the ordering and mixed types cannot be compared: a total key
    # keeps the stored order reproducible.
    return sorted(items, key=_set_key)


def _engine_walk_object_for_floats(obj: Any, _depth: int = 0) -> Any:
    if _depth > MAX_DEPTH:
        raise ValueError(
            f"Value nested deeper than {MAX_DEPTH} levels (or containing itself) cannot be stored as JSON"
        )
    depth = _depth + 1
    if isinstance(obj, (list, tuple)):
        return [_engine_walk_object_for_floats(item, depth) for item in obj]
    if isinstance(obj, dict):
        return {key: _engine_walk_object_for_floats(value, depth) for key, value in obj.items()}
    if isinstance(obj, (float, np.floating)):
        if math.isnan(obj) or math.isinf(obj):
            return _named_float(float(obj))
        return obj
    if isinstance(obj, np.ndarray):
        # tolist() yields plain Python scalars, so NaN cells are then replaced.
        return _engine_walk_object_for_floats(obj.tolist(), depth)
    if isinstance(obj, (set, frozenset)):
        return [_engine_walk_object_for_floats(item, depth) for item in _sorted_set(obj)]
    if dataclasses.is_dataclass(obj) and not isinstance(obj, type):
        # vars() raises the usual TypeError for a data class with slots.
        return {key: _engine_walk_object_for_floats(value, depth) for key, value in vars(obj).items()}
    return obj


def engine_substitute_named_floats(obj: Any) -> Any:
    """A deep copy of ``obj`` with every non-finite float replaced by its text."""
    return _engine_walk_object_for_floats(copy.deepcopy(obj))


def engine_json_serializer(obj: Any) -> str:
    """The strict JSON text stored for ``obj``."""
    return json.dumps(engine_substitute_named_floats(obj), cls=EngineNumpyJsonEncoder, allow_nan=False)
