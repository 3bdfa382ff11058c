import json
import math
from dataclasses import dataclass, field

import numpy as np
import pytest

from vexo_lanthor.engine.db.serializer import engine_json_serializer, engine_substitute_named_floats


@dataclass
class Point:
    x: float
    tags: set = field(default_factory=set)


@dataclass(slots=True)
class Slotted:
    x: int


def test_nested_non_finite_floats_are_named_and_caller_value_unchanged():
    value = {"a": [1.0, float("nan")], "b": (float("-inf"),)}
    assert engine_json_serializer(value) == '{"a": [1.0, "nan"], "b": ["-inf"]}'
    assert math.isnan(value["a"][1]) and value["b"] == (float("-inf"),)


@pytest.mark.parametrize(
    ("value", "text"),
    [
        (float("nan"), '"nan"'),
        (-float("nan"), '"nan"'),
        (float("inf"), '"inf"'),
        (np.float64("nan"), '"nan"'),
        (np.float32("nan"), '"nan"'),
        (np.float16("-inf"), '"-inf"'),
        (np.float32(0.5), "0.5"),
        (np.int64(7), "7"),
        (np.uint8(255), "255"),
        (np.bool_(True), "true"),
        ({"flag": np.bool_(False)}, '{"flag": false}'),
        (np.array([[1.0, np.nan], [np.inf, 2.0]], dtype=np.float32), '[[1.0, "nan"], ["inf", 2.0]]'),
        (np.array([True, False]), "[true, false]"),
        ({3, 1, 2}, "[1, 2, 3]"),
        ({"b", "a"}, '["a", "b"]'),
        (Point(float("nan"), {2, 1}), '{"x": "nan", "tags": [1, 2]}'),
        ([Point(1.0)], '[{"x": 1.0, "tags": []}]'),
        ("nan", '"nan"'),
        ("é", '"\\u00e9"'),
    ],
)
def test_values_become_strict_json(value, text):
    assert engine_json_serializer(value) == text
    json.loads(text)  # strict JSON, no NaN tokens


def test_set_with_nan_and_mixed_types_has_reproducible_order():
    values = {float("nan"), 1, "a", 2.5}
    first = engine_json_serializer(values)
    assert sorted(json.loads(first), key=str) == sorted([1, "a", 2.5, "nan"], key=str)
    assert engine_json_serializer(set(values)) == first


def test_substitute_returns_copy():
    inner = [float("inf")]
    out = engine_substitute_named_floats({"k": inner})
    assert out == {"k": ["inf"]} and inner[0] == float("inf")


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (object(), TypeError, "is not JSON serializable"),
        (Point, TypeError, "is not JSON serializable"),
        (Slotted(1), TypeError, "vars() argument must have __dict__ attribute"),
        ({float("nan"): 1}, ValueError, "Out of range float values are not JSON compliant"),
    ],
)
def test_refused_values(value, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        engine_json_serializer(value)


def test_self_containing_value_is_refused_without_unbounded_recursion():
    loop: list = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested deeper"):
        engine_json_serializer(loop)
