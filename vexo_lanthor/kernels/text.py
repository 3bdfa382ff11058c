"""Per-value text checks of a column: date layouts, separators, UUIDs, whole
numbers, e-mail addresses, UTF-8 and capitalisation; and the per-cell type
counts of an object column.

The mixed-datatype metrics call the column functions here, the anomaly tests'
type checks call ``type_counts``.  Each keeps its
Python reference (``*_reference``, the metric's own pandas form) and runs the
native kernel when the extension has it.  The kernel reads exact ``str``
values only and answers for the forms it knows; every other value (missing
markers other than None and NaN, ``str`` subclasses, other objects, and the
non-ASCII text where Python's Unicode rules decide) is "undecided" and
goes through the per-value reference here, in row order, so the reference's
answers and exceptions stay.
"""

from __future__ import annotations

import re
from datetime import datetime
from typing import Any, NamedTuple
from uuid import UUID

import numpy as np
import pandas as pd
from pandas._libs.missing import checknull

from vexo_lanthor import _native

_text = getattr(_native, "text", None)


def _kernel(name: str) -> Any:
    return getattr(_text, name, None)


# The layouts the date-format count tries, in order.  The kernel knows these
# nine; a list changed at run time is counted by the reference.
DATE_FORMATS = ["%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"]
_NATIVE_DATE_FORMATS = tuple(DATE_FORMATS)
_NO_LAYOUT = "NaT"
_MISSING_LABEL = "None"
# Kernel codes after the layout positions 0 to 8.
_CODE_LABELS = [*_NATIVE_DATE_FORMATS, _NO_LAYOUT, _MISSING_LABEL]

EMAIL_PATTERN = r"^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+\.[a-zA-Z0-9-.]+$"
SEPARATOR_PATTERN = "[^a-zA-Z0-9]"
_EMAIL = re.compile(EMAIL_PATTERN)
_SEPARATOR = re.compile(SEPARATOR_PATTERN)

# Flag checks the kernel's flag_scan knows, by number.
_UTF8, _UUID, _INTEGER, _EMAIL_CHECK = 0, 1, 2, 3


# --- per-value references -------------------------------------------------

def infer_format(date_str: Any) -> str:
    """The first layout under which strptime reads the value, "None" when missing, else "NaT"."""
    if pd.isna(date_str):
        return _MISSING_LABEL
    for fmt in DATE_FORMATS:
        try:
            datetime.strptime(date_str, fmt)
            return fmt
        except ValueError:
            continue
    return _NO_LAYOUT


def is_utf8_encodable(x: Any) -> bool:
    try:
        x.encode("utf-8", errors="strict")
        return True
    except Exception:
        return False


def is_uuid(val: Any) -> bool:
    try:
        UUID(val, version=4)
        return True
    except (ValueError, AttributeError, TypeError):
        return False


def is_integer(x: Any) -> bool:
    try:
        return float(x).is_integer()
    except Exception:
        return False


def email_matches(x: Any) -> bool:
    """One value as the text accessor's ``match(EMAIL_PATTERN, na=False)`` judges it."""
    return isinstance(x, str) and _EMAIL.match(x) is not None


def _findall_separators(x: Any) -> set[str]:
    """The separators of one value as the reference builds its set.

    The text accessor leaves a missing value as it is and gives NaN for any
    other non-text value; neither is iterable, so the set fails as it does in
    the reference.
    """
    if isinstance(x, str):
        return set(_SEPARATOR.findall(x))
    return set(x if checknull(x) else np.nan)


# --- column references ----------------------------------------------------

def _passes(dataset: pd.Series, per_value) -> bool:
    # An empty column of the string dtype applies to an empty string-typed
    # result, which refuses ``all``: read the answers as booleans first.
    return bool(dataset.apply(per_value).astype(bool).all())


def count_date_formats_reference(dataset: pd.Series) -> int:
    return dataset.apply(infer_format).nunique()


def mixed_capitalisation_reference(dataset: pd.Series) -> int:
    all_caps = dataset.str.isupper().all()
    all_lower = dataset.str.islower().all()
    return 1 if not (all_caps or all_lower) else 0


def separator_rows_reference(dataset: pd.Series) -> dict[str, int]:
    """Rows holding each separator character, in order of first appearance."""
    rows: dict[str, int] = {}
    for found in dataset.str.findall(SEPARATOR_PATTERN):
        for character in set(found):
            rows[character] = rows.get(character, 0) + 1
    return rows


def utf_8_encoding_reference(dataset: pd.Series) -> int:
    return 1 if _passes(dataset, is_utf8_encodable) else 0


def valid_uuid_reference(dataset: pd.Series) -> int:
    return 1 if _passes(dataset, is_uuid) else 0


def unique_integers_reference(dataset: pd.Series) -> int:
    return 1 if _passes(dataset, is_integer) and dataset.is_unique else 0


def unique_emails_reference(dataset: pd.Series) -> int:
    return 1 if dataset.str.match(EMAIL_PATTERN, na=False).all() and dataset.is_unique else 0


# --- native paths ---------------------------------------------------------

def _native_values(dataset: Any) -> np.ndarray | None:
    """The values the reference's ``apply`` sees, for object and string columns; None sends the column to the reference.

    An object column hands over its own array (the kernel reads its cells).
    Other dtypes give ``apply`` values of their own kind (a nullable integer
    column gives floats), which converting to objects would not reproduce.
    """
    if not isinstance(dataset, pd.Series):
        return None
    if dataset.dtype == object or isinstance(dataset.dtype, pd.StringDtype):
        return dataset.to_numpy(dtype=object)
    return None


def _text_accessor_allows(dataset: pd.Series) -> bool:
    """Touch the text accessor as the reference does (its AttributeError stays).

    A column of byte strings passes the accessor but its methods refuse it: such
    a column is left to the reference, which raises that error.
    """
    accessor = dataset.str
    return getattr(accessor, "_inferred_dtype", None) != "bytes"


def count_date_formats(dataset: Any) -> int:
    """Number of distinct format labels of the column's values."""
    kernel = _kernel("date_formats")
    values = _native_values(dataset) if kernel is not None else None
    if values is None or tuple(DATE_FORMATS) != _NATIVE_DATE_FORMATS:
        return count_date_formats_reference(dataset)
    codes = np.frombuffer(kernel(values), dtype=np.int8)
    present = np.flatnonzero(np.bincount(codes[codes >= 0], minlength=len(_CODE_LABELS)))
    labels = {_CODE_LABELS[code] for code in present}
    # Undecided texts (non-ASCII ones) cost up to nine strptime calls each:
    # read every distinct one once.  Other values keep their own call, as
    # values equal across types (1, 1.0, True) fail with different messages.
    read: dict[str, str] = {}
    for position in np.flatnonzero(codes < 0):
        value = values[position]
        if type(value) is str:
            if value not in read:
                read[value] = infer_format(value)
            labels.add(read[value])
        else:
            labels.add(infer_format(value))
    return len(labels)


def mixed_capitalisation(dataset: Any) -> int:
    """1 when the column's text values are neither all upper-case nor all lower-case."""
    kernel = _kernel("case_scan")
    values = _native_values(dataset) if kernel is not None else None
    if values is None or not _text_accessor_allows(dataset):
        return mixed_capitalisation_reference(dataset)
    n = len(values)
    not_upper, not_lower, undecided = kernel(values)
    upper_failed, lower_failed = not_upper < n, not_lower < n
    for position in undecided:
        value = values[position]
        # Values other than text are missing results, which ``all`` skips.
        if isinstance(value, str):
            upper_failed = upper_failed or not str.isupper(value)
            lower_failed = lower_failed or not str.islower(value)
    return 1 if upper_failed and lower_failed else 0


def separator_rows(dataset: Any) -> dict[str, int]:
    """Rows holding each separator character (a character outside A-Z, a-z, 0-9)."""
    kernel = _kernel("separator_rows")
    values = _native_values(dataset) if kernel is not None else None
    if values is None or not _text_accessor_allows(dataset):
        return separator_rows_reference(dataset)
    counts, undecided = kernel(values)
    rows = {chr(code): count for code, count in counts.items()}
    for position in undecided:
        for character in _findall_separators(values[position]):
            rows[character] = rows.get(character, 0) + 1
    return rows


def _all_pass(check: int, values: np.ndarray, per_value) -> bool:
    """Every value passes: the kernel's answer up to its first failure, the undecided ones by ``per_value``."""
    first_failure, undecided = _kernel("flag_scan")(check, values)
    # Undecided values after the kernel's first failure cannot change the answer.
    for position in undecided:
        if not per_value(values[position]):
            return False
    return first_failure >= len(values)


def utf_8_encoding(dataset: Any) -> int:
    """1 when every value is text that encodes as UTF-8."""
    values = _native_values(dataset) if _kernel("flag_scan") is not None else None
    if values is None:
        return utf_8_encoding_reference(dataset)
    return 1 if _all_pass(_UTF8, values, is_utf8_encodable) else 0


def valid_uuid(dataset: Any) -> int:
    """1 when every value is a UUID in text form."""
    values = _native_values(dataset) if _kernel("flag_scan") is not None else None
    if values is None:
        return valid_uuid_reference(dataset)
    return 1 if _all_pass(_UUID, values, is_uuid) else 0


def unique_integers(dataset: Any) -> int:
    """1 when every value is a whole number and no value repeats."""
    if not isinstance(dataset, pd.Series):
        return unique_integers_reference(dataset)
    # Numeric columns stay in numpy: every integer and boolean is whole, and
    # a float is whole when finite and equal to its integer part.
    kind = dataset.dtype.kind if isinstance(dataset.dtype, np.dtype) else "O"
    if kind in "biu":
        whole = True
    elif kind == "f":
        numbers = dataset.to_numpy(dtype=np.float64)
        whole = bool(np.all(np.isfinite(numbers) & (numbers == np.trunc(numbers))))
    else:
        values = _native_values(dataset) if _kernel("flag_scan") is not None else None
        if values is None:
            return unique_integers_reference(dataset)
        whole = _all_pass(_INTEGER, values, is_integer)
    return 1 if whole and dataset.is_unique else 0


def unique_emails(dataset: Any) -> int:
    """1 when every value matches ``EMAIL_PATTERN`` and no value repeats."""
    values = _native_values(dataset) if _kernel("flag_scan") is not None else None
    if values is None or not _text_accessor_allows(dataset):
        return unique_emails_reference(dataset)
    return 1 if _all_pass(_EMAIL_CHECK, values, email_matches) and dataset.is_unique else 0


# --- per-cell type counts -------------------------------------------------

class TypeCounts(NamedTuple):
    """The types of a column's present cells."""

    types: list[type]  # distinct, in order of first appearance
    first: np.ndarray  # int64: position of each type's first cell
    counts: np.ndarray  # int64: cells of each type
    differing: int  # present cells whose type is not the first present cell's


def _type_counts_record(types: list, first: list, counts: list, differing: int) -> TypeCounts:
    return TypeCounts(list(types), np.asarray(first, dtype=np.int64).reshape(-1),
                      np.asarray(counts, dtype=np.int64).reshape(-1), int(differing))


def type_counts_reference(values: np.ndarray, missing: np.ndarray) -> TypeCounts:
    """``type`` of every cell whose ``missing`` entry is false, counted in one pass."""
    seen: dict[type, list[int]] = {}  # type -> [first position, count]
    for position, (value, absent) in enumerate(zip(values, missing)):
        if absent:
            continue
        kind = type(value)
        entry = seen.get(kind)
        if entry is None:
            seen[kind] = [position, 1]
        else:
            entry[1] += 1
    entries = list(seen.values())
    present = sum(count for _, count in entries)
    differing = present - entries[0][1] if entries else 0
    return _type_counts_record(list(seen), [first for first, _ in entries], [count for _, count in entries],
                               differing)


def type_counts(values: np.ndarray, missing: np.ndarray | None = None) -> TypeCounts:
    """The distinct types of the cells of ``values`` that are not missing.

    ``values`` is a one-dimensional object array; ``missing`` a boolean array of the same length, by
    default the column's ``isna``. Without a mask, None, float, int, bool and str cells are judged
    as ``isna`` judges them (None and NaN missing) without its look at every cell; a column holding
    any other type gets its ``isna`` mask.
    """
    values = np.ascontiguousarray(values, dtype=object).reshape(-1)
    if missing is not None:
        missing = np.ascontiguousarray(missing, dtype=bool).reshape(-1)
        if len(values) != len(missing):
            raise ValueError(f"values ({len(values)}) and missing ({len(missing)}) must have the same length")
    kernel = _kernel("type_counts")
    if kernel is None:
        return type_counts_reference(values, pd.isna(values) if missing is None else missing)
    found = kernel(values, missing)
    if found is None:  # a type whose missing values only isna knows
        found = kernel(values, pd.isna(values))
    return _type_counts_record(*found)
