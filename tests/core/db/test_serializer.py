import datetime
import math

import numpy as np
import pytest

from vexo_lanthor.core.db import serializer
from vexo_lanthor.core.db.serializer import json_serializer, substitute_named_floats
from vexo_lanthor.engine.db.serializer import engine_json_serializer


def test_both_stores_share_one_serializer():
    assert json_serializer is engine_json_serializer


@pytest.mark.parametrize(
    ("value", "text"),
    [
        ({"a": float("nan"), "b": (1.0, np.int64(5)), 1: 2}, '{"a": "nan", "b": [1.0, 5], "1": 2}'),
        (np.float32("nan"), '"nan"'),
        ([1, 2, 3, [float("nan"), float("nan"), 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: float("-inf")}, '{"1": "a", "2": "-inf"}'),
        ([1.0], "[1.0]"),
        (np.bool_(True), "true"),
        (np.array([1.5, np.inf]), '[1.5, "inf"]'),
        ({"b", "a"}, '["a", "b"]'),
    ],
)
def test_values_become_strict_json(value, text):
    assert json_serializer(value) == text


def test_dates_keep_the_encoders_type_error():
    with pytest.raises(TypeError, match="not JSON serializable"):
        json_serializer(datetime.date(2024, 1, 2))


def test_walk_works_on_a_copy():
    value = [1, float("nan")]
    assert substitute_named_floats(value) == [1, "nan"] and math.isnan(value[1])
    assert serializer._walk_object_for_floats(12) == 12
