import datetime
import hashlib
import uuid

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.utils.feature_types_identifiers import (
    _pattern_match,
    is_datetime,
    is_id,
    is_integer_id,
    is_sha_256,
    is_sha_512,
    is_uuid,
)

SHA256 = [hashlib.sha256(str(i).encode()).hexdigest() for i in range(3)]
SHA512 = [hashlib.sha512(str(i).encode()).hexdigest() for i in range(3)]


@pytest.mark.parametrize("detector", [is_integer_id, is_uuid, is_sha_512, is_sha_256, is_id, is_datetime])
def test_empty_collection_is_no_match(detector):
    assert detector([]) is False


@pytest.mark.parametrize("detector", [is_integer_id, is_uuid, is_sha_512, is_sha_256])
def test_repeated_values_are_no_id(detector):
    assert detector([SHA512[0], SHA512[0]]) is False


def test_decorated_detectors_report_wrapper_name():
    assert is_integer_id.__name__ == "wrapper" and is_datetime.__name__ == "wrapper"


@pytest.mark.parametrize(
    "values, expected",
    [
        (pd.Series([1, 2, 3], dtype="int64"), True),
        (pd.Series([1, 1, 3], dtype="int64"), False),
        (np.array([1, 2, 3], dtype="int8"), False),
        (np.array([1, 2, 3], dtype="uint64"), False),
        (pd.Series([1, 2, 3], dtype="int8"), True),
        ([1, 2, 3], True),
        ([1, 1.0 + 1], False),
        ([True, False], True),
    ],
)
def test_is_integer_id(values, expected):
    assert is_integer_id(values) is expected


def test_sha_detectors_match_lowercase_prefixes():
    assert is_sha_256(SHA256) and not is_sha_512(SHA256)
    assert is_sha_256(SHA512) and is_sha_512(SHA512)
    assert not is_sha_256(["A" + SHA256[0][1:], SHA256[1]])
    assert is_sha_256([SHA256[0] + "-suffix"])
    assert _pattern_match([], None) is True
    with pytest.raises(TypeError):
        is_sha_256([1.5, 2.5])


def test_is_uuid():
    u = uuid.uuid4()
    texts = [str(uuid.uuid4()), uuid.uuid4().hex, "{" + str(uuid.uuid4()) + "}"]
    assert is_uuid([u, *texts])
    assert not is_uuid([u, "not-a-uuid"])
    assert not is_uuid([u, 5])


def test_is_id():
    assert is_id([1, 2, 3])
    with pytest.raises(TypeError):
        is_id([1.5, 2.5])
    assert is_id([1.5, 1.5]) is False
    assert is_id(SHA256)
    with pytest.raises(TypeError):
        is_id(x for x in [1, 2])


@pytest.mark.parametrize(
    "values, expected",
    [
        (["2021-01-01", "March 3 2020"], True),
        (["2021-01-01", "not a date"], False),
        ([datetime.datetime(2020, 1, 1)], False),
        (np.array(["2021-01-01", "2021-01-02"]), False),
        (pd.Series([1, 2], dtype="int64"), False),
        (np.array(["2020-01-01", "2020-01-01"], dtype="datetime64[D]"), True),
        (["2021-01-01", "2021-01-01"], True),
        # Object columns are judged by their values, not by their dtype alone.
        (pd.Series(["apple", "pear"], dtype=object), False),
        (pd.Series(["2021-01-01", None, "2021-02-01"], dtype=object), True),
        (pd.Series([datetime.date(2020, 1, 1), datetime.date(2020, 1, 2)]), True),
        (pd.Series([None, None], dtype=object), False),
        (np.array([3, "2021-01-01"], dtype=object), False),
        (pd.Series(pd.date_range("2020-01-01", periods=3, tz="UTC")), True),
    ],
)
def test_is_datetime(values, expected):
    assert is_datetime(values) is expected


def test_is_datetime_samples_large_object_columns():
    dates = pd.Series([f"2021-01-{day:02d}" for day in range(1, 29)] * 1000, dtype=object)
    assert is_datetime(dates)
    dates[len(dates) - 1] = "not a date"
    # The last value is always part of the sample.
    assert not is_datetime(dates)
