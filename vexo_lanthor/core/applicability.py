"""Which checks and measures apply to which columns, and errors that name their column.

Scans, pipelines and trees that apply many checks or measures to many columns call these: a
check that cannot take a column's kind (text handed to a numeric routine, a missing value
where a value was expected) raises ``TypeError`` or ``AttributeError``; that pair of check and
column is "not applicable": left out with one warning naming both, and the rest runs. Every
other error still ends the work, its message naming the operation and the column.

The warnings are Python warnings of the class `NotApplicableWarning`: under the default
filter each distinct one is shown once, however often a tree or a group metric repeats it.
"""

from __future__ import annotations

import warnings
from typing import Any, Callable, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

__all__ = ["NOT_APPLICABLE_ERRORS", "NotApplicableWarning", "apply_to_column", "finite_number_columns",
           "group_rows", "name_the_column", "warn_missing_protected", "warn_not_applicable"]

NOT_APPLICABLE_ERRORS = (TypeError, AttributeError)


class NotApplicableWarning(UserWarning):
    """A check, measure or metric left out for a column whose kind it cannot take."""


def _plain(value: Any) -> Any:
    return value.item() if isinstance(value, np.generic) else value


def warn_not_applicable(kind: str, name: str, feature: Any, reason: Any) -> None:
    """The warning "<kind> '<name>' is not applicable to feature '<feature>': <reason>".

    An exception as the reason is written "<type>: <message>".
    """
    if isinstance(reason, BaseException):
        reason = f"{type(reason).__name__}: {reason}"
    warnings.warn(f"{kind} '{_plain(name)}' is not applicable to feature '{_plain(feature)}': {reason}",
                  NotApplicableWarning, stacklevel=2)


def group_rows(values: Any, members: Any) -> np.ndarray:
    """One boolean per entry of ``values``: whether it is one of ``members`` (a value or a list).

    A missing value (pandas' NA of a nullable column, NaN, None) belongs to no group, so a
    protected attribute with gaps has rows in neither the privileged nor the unprivileged
    group rather than stopping the comparison ("boolean value of NA is ambiguous").
    """
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        values = pd.Series(values).to_numpy(dtype=object, na_value=np.nan)
    values = np.asarray(values)
    if values.dtype != object:
        return np.isin(values, members)
    missing = np.asarray(pd.isna(values), dtype=bool).reshape(values.shape)
    if not isinstance(members, (list, tuple, set, frozenset, np.ndarray, pd.Series, pd.Index)):
        members = [members]
    found = pd.Series(values.ravel()).isin(list(members)).to_numpy(dtype=bool).reshape(values.shape)
    return found & ~missing


def warn_missing_protected(name: Any, count: int) -> None:
    """The one warning that ``count`` rows have no value of the protected attribute ``name``."""
    warnings.warn(f"{count} rows have no value of the protected attribute '{_plain(name)}': they belong to neither "
                  f"the privileged nor the unprivileged group", UserWarning, stacklevel=2)


def name_the_column(error: BaseException, operation: str, feature: Any) -> BaseException:
    """``error`` with "<operation> on feature '<feature>': " in front of its message, for re-raising.

    The exception keeps its type and traceback; one whose arguments are not a single
    text gets the words as a note instead.
    """
    where = f"{operation} on feature '{_plain(feature)}'"
    args = error.args
    if len(args) == 1 and isinstance(args[0], str):
        if not args[0].startswith(where):
            error.args = (f"{where}: {args[0]}",)
    else:
        error.add_note(where)
    return error


def apply_to_column(kind: str, name: str, feature: Any, call: Callable[..., Any], /, *args: Any,
                    **kwargs: Any) -> Tuple[bool, Any]:
    """``(True, call(*args, **kwargs))``, or ``(False, None)`` when the call is not applicable to the column.

    A ``TypeError`` or ``AttributeError`` is warned about once (`warn_not_applicable`);
    any other error is re-raised with the check and the column in its message.
    """
    try:
        return True, call(*args, **kwargs)
    except NOT_APPLICABLE_ERRORS as error:
        warn_not_applicable(kind, name, feature, error)
        return False, None
    except Exception as error:
        raise name_the_column(error, f"{kind} '{_plain(name)}'", feature)


def finite_number_columns(table: Any, kind: str, name: str) -> np.ndarray:
    """The columns of ``table`` (a DataFrame or a two-dimensional array) that hold finite numbers only, as float64.

    A column of text, or one with a missing or infinite value, is not applicable to the
    ``kind`` ``name`` (a distance, a clustering): it is left out with one warning naming
    it (by label, or by position in an array). The result has a column for each kept one.
    """
    named = isinstance(table, pd.DataFrame)
    frame = table if named else pd.DataFrame(np.asarray(table))
    kept = []
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        label = frame.columns[position] if named else f"column {position}"
        try:
            numbers = pd.to_numeric(column) if column.dtype == object else column
            if not (is_numeric_dtype(numbers.dtype) or is_bool_dtype(numbers.dtype)):
                raise TypeError(numbers.dtype)
            values = numbers.to_numpy(dtype=np.float64, na_value=np.nan)
        except (TypeError, ValueError):
            warn_not_applicable(kind, name, label, "it holds values that are not numbers")
            continue
        if not np.isfinite(values).all():
            warn_not_applicable(kind, name, label, "it holds missing or infinite values")
            continue
        kept.append(values)
    if not kept:
        return np.empty((len(frame), 0), dtype=np.float64)
    return np.column_stack(kept)
