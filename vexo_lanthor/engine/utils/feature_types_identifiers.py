"""Predicates that tell whether a one-dimensional collection looks like an identifier or a date column.

Public utility functions; each takes the collection alone and answers with a bool.
"""

import datetime
import re
from collections.abc import Callable, Collection
from re import Pattern
from typing import Any
from uuid import UUID

import numpy as np
import pandas as pd
from dateutil.parser import ParserError
from dateutil.parser import parse as datetime_parse

INTEGER_DTYPES = ("int16", "int32", "int64")
SHA_512_PATTERN = "[0-9a-f]{128}"
SHA_256_PATTERN = "[0-9a-f]{64}"
DATE_PARSE_FAILURES = (ParserError, OverflowError)
# How many values of an object-dtype column are parsed to decide whether it holds dates.
DATE_SAMPLE_SIZE = 100


def check_all_elements_unique(func: Callable[[Collection], bool]) -> Callable[[Collection], bool]:
    def wrapper(iterable: Collection) -> bool:
        if len(set(iterable)) != len(iterable):
            return False
        return func(iterable)

    return wrapper


def check_collection_not_null(func: Callable[[Collection], bool]) -> Callable[[Collection], bool]:
    def wrapper(iterable: Collection) -> bool:
        if len(iterable) == 0:
            return False
        return func(iterable)

    return wrapper


@check_collection_not_null
@check_all_elements_unique
def is_integer_id(iterable: Collection) -> bool:
    if isinstance(iterable, (pd.Series, np.ndarray)) and iterable.dtype in INTEGER_DTYPES:
        return True
    return all(isinstance(element, int) for element in iterable)


@check_collection_not_null
@check_all_elements_unique
def is_uuid(iterable: Collection) -> bool:
    for element in iterable:
        if isinstance(element, UUID):
            continue
        if not isinstance(element, str):
            return False
        try:
            UUID(element)
        except Exception:
            return False
    return True


def _pattern_match(iterable: Collection, re_pattern: Pattern) -> bool:
    # re.match anchors at the start only: an element passes when it begins with a match.
    return all(re.match(re_pattern, element) for element in iterable)


@check_collection_not_null
@check_all_elements_unique
def is_sha_512(iterable: Collection) -> bool:
    return _pattern_match(iterable, re.compile(SHA_512_PATTERN))


@check_collection_not_null
@check_all_elements_unique
def is_sha_256(iterable: Collection) -> bool:
    return _pattern_match(iterable, re.compile(SHA_256_PATTERN))


def is_id(iterable: Collection) -> bool:
    return is_integer_id(iterable) or is_uuid(iterable) or is_sha_512(iterable) or is_sha_256(iterable)


def _parses_as_date(text: str) -> bool:
    try:
        datetime_parse(text)
    except DATE_PARSE_FAILURES:
        return False
    return True


def _object_values_look_like_dates(values: np.ndarray) -> bool:
    """Parse an evenly spread sample of the non-missing values of an object array.

    Date and time objects pass as they are, text must parse as a date, anything else fails. A column
    with no value at all does not look like dates.
    """
    present = values.ravel()
    present = present[~pd.isna(present)]
    if len(present) == 0:
        return False
    positions = np.unique(np.linspace(0, len(present) - 1, min(len(present), DATE_SAMPLE_SIZE)).astype(int))
    for element in present[positions]:
        if isinstance(element, (datetime.date, np.datetime64)):
            continue
        if not isinstance(element, str) or not _parses_as_date(element):
            return False
    return True


def _array_looks_like_dates(values: np.ndarray) -> bool:
    if np.issubdtype(values.dtype, np.datetime64):
        return True
    # NumPy maps the `date` class to its generic object dtype, so this holds for every object array,
    # whatever it holds: look at the values instead of answering yes for any of them.
    if np.issubdtype(values.dtype, datetime.date):
        return _object_values_look_like_dates(values)
    return False


@check_collection_not_null
def is_datetime(iterable: Collection[Any]) -> bool:
    if isinstance(iterable, np.ndarray):
        return _array_looks_like_dates(iterable)
    if isinstance(iterable, pd.Series):
        return _array_looks_like_dates(iterable.to_numpy())
    for element in iterable:
        if not isinstance(element, str) or not _parses_as_date(element):
            return False
    return True
