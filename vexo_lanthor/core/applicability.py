"""Which checks and measures apply to which columns, and errors that name their column.

Scans, pipelines and trees that apply many checks or measures to many columns call these: a
check that cannot take a column's kind (text handed to a numeric routine) raises ``TypeError``
or ``AttributeError``; that pair of check and column is "not applicable": left out with one
warning naming both and saying what the column holds, and the rest runs. The same errors on
columns of numbers are faults of the check, not of the column: like every other error they end
the work, the message naming the operation and the column.

The warnings are Python warnings of the class `NotApplicableWarning`: under the default
filter each distinct one is shown once, however often a tree or a group metric repeats it.
"""

from __future__ import annotations

import warnings
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Callable, Iterator, Optional, Tuple

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype, is_object_dtype, is_string_dtype

from vexo_lanthor._integers import beyond_float, is_integer_kind
from vexo_lanthor._missing import is_missing, missing_mask
from vexo_lanthor._ordered_view import exact_decimal_offsets, exact_float_offsets
from vexo_lanthor._ordering import plain, total_key

__all__ = ["NOT_APPLICABLE_ERRORS", "ColumnKindError", "NotApplicableWarning", "apply_check_to_column",
           "apply_to_column", "coded_column", "coded_protected", "coded_target", "finite_number_columns",
           "group_rows", "holds_no_value", "name_the_column", "numbers_or_reason", "spark_numbers_reason", "register_no_value_check", "refuse_unusable_table", "shared_group_rows",
           "target_codes", "two_valued_codes",
           "values_reason", "warn_missing_protected", "warn_not_applicable"]

NOT_APPLICABLE_ERRORS = (TypeError, AttributeError)


class NotApplicableWarning(UserWarning):
    """A check, measure or metric left out for a column whose kind it cannot take."""


class ColumnKindError(TypeError):
    """A measure refusing a column of a kind it cannot take, where the column is no pandas one
    (a back end's frame): ``reason`` says what the column holds, as `values_reason` would."""

    def __init__(self, message: str, reason: str):
        super().__init__(message)
        self.reason = reason


def warn_not_applicable(kind: str, name: str, feature: Any, reason: Any) -> None:
    """The warning "<kind> '<name>' is not applicable to feature '<feature>': <reason>".

    An exception as the reason is written "<type>: <message>".
    """
    if isinstance(reason, BaseException):
        reason = f"{type(reason).__name__}: {reason}"
    warnings.warn(f"{kind} '{plain(name)}' is not applicable to feature '{plain(feature)}': {reason}",
                  NotApplicableWarning, stacklevel=2)


def group_rows(values: Any, members: Any) -> np.ndarray:
    """One boolean per entry of ``values``: whether it is one of ``members`` (a value or a list).

    A missing value (pandas' NA of a nullable column, NaN, None) belongs to no group, so a
    protected attribute with gaps has rows in neither the privileged nor the unprivileged
    group rather than stopping the comparison ("boolean value of NA is ambiguous").

    Inside `shared_group_rows` the mask of one column and one group is made once and
    handed out again (as a copy) to every later call that asks for it.
    """
    memo = _SHARED_MASKS.get()
    key = _mask_key(values, members) if memo is not None else None
    if key is not None:
        kept = memo.get(key)
        if kept is not None:
            return kept[1].copy()
    mask = _group_rows(values, members)
    if key is not None:
        # The column is kept with its mask, so its identity cannot pass to another object meanwhile.
        memo[key] = (values, mask.copy())
    return mask


def _group_rows(values: Any, members: Any) -> np.ndarray:
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        series = pd.Series(values)
        # A column of objects is taken as it is: its missing values are matched by no present member,
        # so only a missing member needs them found (below).
        values = (series.to_numpy(dtype=object) if series.dtype == object
                  else series.to_numpy(dtype=object, na_value=np.nan))
    values = np.asarray(values)
    if values.dtype != object:
        return np.isin(values, members)
    if not isinstance(members, (list, tuple, set, frozenset, np.ndarray, pd.Series, pd.Index)):
        members = [members]
    members = list(members)
    found = pd.Series(values.ravel()).isin(members).to_numpy(dtype=bool).reshape(values.shape)
    if any(is_missing(member) for member in members):
        # A missing member matches missing values, which belong to no group.
        found &= ~missing_mask(values.ravel()).reshape(values.shape)
    return found


_SHARED_MASKS: ContextVar[Optional[dict]] = ContextVar("shared group masks", default=None)


@contextmanager
def shared_group_rows() -> Iterator[None]:
    """Within the block, `group_rows` makes each group's mask of one column object once.

    For a scan that compares many metrics between the same groups of one protected column;
    the column must not change inside the block.  Nested blocks share the outer one's masks.
    """
    if _SHARED_MASKS.get() is not None:
        yield
        return
    token = _SHARED_MASKS.set({})
    try:
        yield
    finally:
        _SHARED_MASKS.reset(token)


def _mask_key(values: Any, members: Any) -> Optional[tuple]:
    """The memo key of a column (by identity) and a group (its members with their types), or None."""
    listed = list(members) if isinstance(members, (list, tuple, np.ndarray, pd.Series, pd.Index)) else None
    if listed is None and isinstance(members, (set, frozenset)):
        return None  # an unordered group: its order could change what a list of members means to np.isin
    group = (type(members),) + (tuple((type(m), m) for m in listed) if listed is not None else ((members,),))
    key = (id(values), group)
    try:
        hash(key)
    except TypeError:
        return None
    return key


def warn_missing_protected(name: Any, count: int) -> None:
    """The one warning that ``count`` rows have no value of the protected attribute ``name``."""
    warnings.warn(f"{count} rows have no value of the protected attribute '{plain(name)}': they belong to neither "
                  f"the privileged nor the unprivileged group", UserWarning, stacklevel=2)


def name_the_column(error: BaseException, operation: str, feature: Any) -> BaseException:
    """``error`` with "<operation> on feature '<feature>': " in front of its message, for re-raising.

    The exception keeps its type and traceback; one whose arguments are not a single
    text gets the words as a note instead.
    """
    where = f"{operation} on feature '{plain(feature)}'"
    args = error.args
    if len(args) == 1 and isinstance(args[0], str):
        if not args[0].startswith(where):
            error.args = (f"{where}: {args[0]}",)
    else:
        error.add_note(where)
    return error


def values_reason(values: Any) -> Optional[str]:
    """What keeps ``values`` (a column, array or list) from being numbers, or None when they are numbers.

    "it holds text" when every present value is a text; "it holds values that are not
    numbers" for any other kind (dates, mixed objects). Missing values count as numbers.
    """
    if isinstance(values, (pd.Index, pd.Series)):
        dtype = values.dtype
    elif isinstance(values, (np.ndarray, pd.api.extensions.ExtensionArray)):
        dtype = values.dtype
    else:
        values = pd.Series(list(values), dtype=object)
        dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return values_reason(pd.Index(dtype.categories))
    if is_bool_dtype(dtype) or is_numeric_dtype(dtype):
        return None
    if is_object_dtype(dtype) or is_string_dtype(dtype):
        cells = np.asarray(values, dtype=object).ravel()
        present = cells[~missing_mask(cells)].tolist()
        if present and all(isinstance(v, str) for v in present):
            return "it holds text"
        if all(isinstance(v, (int, float, np.integer, np.floating, np.bool_)) for v in present):
            return None
    return "it holds values that are not numbers"


def _column_values(argument: Any, feature: Any) -> Any:
    """The column a check was handed in ``argument``, or None when the argument is no column."""
    if isinstance(argument, pd.DataFrame):
        # A whole table: the check reads the named feature's column of it.
        try:
            column = argument[feature]
        except (KeyError, TypeError, ValueError):
            return None
        return column if isinstance(column, pd.Series) else None
    if isinstance(argument, (pd.Series, pd.Index, np.ndarray, pd.api.extensions.ExtensionArray, list, tuple)):
        return argument if np.ndim(argument) <= 1 else None
    return None


def _named(column: Any, feature: Any) -> bool:
    try:
        return isinstance(column, pd.Series) and column.name is not None and bool(column.name == feature)
    except (TypeError, ValueError):
        return False


def _not_applicable_reason(feature: Any, args: Tuple[Any, ...]) -> Optional[str]:
    """Why a check that failed with a type error cannot take the column, or None when it holds numbers.

    The first column among ``args`` is the feature's own; later ones are what it is measured
    against (a target, a protected attribute, the comparison sample).
    """
    columns = [column for column in (_column_values(a, feature) for a in args) if column is not None]
    # A measure may take what it compares with first (a target, then the feature): the feature's own
    # column is the one that carries its name, else the first.
    columns.sort(key=lambda column: not _named(column, feature))
    for position, column in enumerate(columns):
        try:
            reason = values_reason(column)
        except Exception:  # noqa: BLE001 - a column we cannot read is no column of numbers
            reason = "it holds values that are not numbers"
        if reason is not None:
            if position == 0:
                return reason
            return reason.replace("it holds", "the values it is measured against hold", 1)
    return None if columns else "its values are of a kind the check cannot take"


def refuse_unusable_table(table: Any, operation: str, needs_rows: bool = True) -> None:
    """Refuse a table ``operation`` cannot read column by column: repeated labels, or no rows.

    A repeated label selects several columns where one is expected (pandas then hands
    back a table where a column was asked for), and a table without rows has nothing to
    measure or split: both end here with a ValueError that says which labels, or that
    the table is empty.
    """
    columns = getattr(table, "columns", None)
    if columns is not None and not columns.is_unique:
        repeated = ", ".join(f"'{plain(label)}'" for label in pd.unique(columns[columns.duplicated()]))
        raise ValueError(f"{operation} cannot take a table with repeated column labels: {repeated}")
    if needs_rows and len(table) == 0:
        raise ValueError(f"{operation} cannot take an empty table: it has no rows")


def apply_to_column(kind: str, name: str, feature: Any, call: Callable[..., Any], /, *args: Any,
                    **kwargs: Any) -> Tuple[bool, Any]:
    """``(True, call(*args, **kwargs))``, or ``(False, None)`` when the call is not applicable to the column.

    A ``TypeError`` or ``AttributeError`` on a column that is not all numbers is warned about
    once (`warn_not_applicable`, saying what the column holds); on numbers, and for any other
    error, the error is re-raised with the check and the column in its message.
    """
    try:
        return True, call(*args, **kwargs)
    except NOT_APPLICABLE_ERRORS as error:
        reason = error.reason if isinstance(error, ColumnKindError) else _not_applicable_reason(feature, args)
        if reason is None:
            raise name_the_column(error, f"{kind} '{plain(name)}'", feature)
        warn_not_applicable(kind, name, feature, reason)
        return False, None
    except Exception as error:
        raise name_the_column(error, f"{kind} '{plain(name)}'", feature)


def apply_check_to_column(kind: str, name: str, feature: Any, call: Callable[..., Any], column: Any, /,
                          **kwargs: Any) -> Tuple[bool, Any]:
    """`apply_to_column` for a per-value check made for text (a date format, an encoding).

    Such a check cannot take numbers, nor a missing value among its texts: any ``TypeError``
    or ``AttributeError`` is "not applicable", the warning saying what the column holds.
    """
    try:
        return True, call(column, **kwargs)
    except NOT_APPLICABLE_ERRORS:
        try:
            reason = values_reason(column) or "it holds numbers"
        except Exception:  # noqa: BLE001 - a column we cannot read is no column of numbers
            reason = "it holds values that are not numbers"
        if reason == "it holds text":
            reason = "it holds missing values among its texts" if _has_missing(column) else reason
        warn_not_applicable(kind, name, feature, reason)
        return False, None
    except Exception as error:
        raise name_the_column(error, f"{kind} '{plain(name)}'", feature)


# A back end whose frames hold a column out of memory (Spark) answers `holds_no_value` for them itself, so that
# a column without values is refused alike whether the rows were collected or not.
_NO_VALUE_CHECKS: dict = {}


def register_no_value_check(kind: type, check: Callable[[Any], bool]) -> None:
    """``check(frame)`` answers `holds_no_value` for frames of type ``kind``."""
    _NO_VALUE_CHECKS[kind] = check


def holds_no_value(column: Any) -> bool:
    """Whether ``column`` (an in-memory column, array or list, or a back end's one-column frame) has rows and
    every one of them is missing (NaN, None, NaT or pandas' NA); False for anything else."""
    check = _NO_VALUE_CHECKS.get(type(column))
    if check is not None:
        return check(column)
    if not isinstance(column, (pd.Series, pd.Index, np.ndarray, pd.api.extensions.ExtensionArray, list, tuple)):
        return False
    return len(column) > 0 and bool(missing_mask(column).all())


def _has_missing(column: Any) -> bool:
    try:
        return bool(missing_mask(pd.Series(column)).any())
    except Exception:  # noqa: BLE001
        return False


def numbers_or_reason(column: pd.Series) -> Tuple[Optional[np.ndarray], Optional[str]]:
    """(the column as float64 numbers, None), or (None, why it holds no numbers).

    Integers, booleans, decimals, object numbers, nullable and Arrow-backed numbers (and categories of them)
    are read as float64 with their missing cells as NaN; text, instants, dates and time spans are no numbers.
    """
    values = column.astype(object) if isinstance(column.dtype, pd.CategoricalDtype) else column
    kind = getattr(values.dtype, "kind", "O")
    if kind in "mM" or isinstance(values.dtype, pd.PeriodDtype):
        return None, "it holds instants or time spans, not numbers"
    try:
        numbers = values
        if kind in "OSU" or isinstance(values.dtype, pd.StringDtype):
            cells = values.to_numpy(dtype=object)
            numbers = pd.to_numeric(pd.Series(np.where(missing_mask(cells), np.nan, cells), index=values.index))
        if getattr(numbers.dtype, "kind", "O") in "mM":
            raise TypeError(numbers.dtype)
        # A copy of its own: a caller may write into it (the caller's column stays as it was).
        return np.array(numbers.to_numpy(dtype=np.float64, na_value=np.nan), dtype=np.float64, copy=True), None
    except (TypeError, ValueError):
        return None, values_reason(values) or "it holds values that are not numbers"


def spark_numbers_reason(data_type: Any) -> Optional[str]:
    """None where a Spark column of ``data_type`` reads as numbers (numbers and booleans, cast to doubles, as
    `numbers_or_reason` reads their pandas twins), else why it holds none."""
    from pyspark.sql.types import BooleanType, NumericType, StringType

    if isinstance(data_type, (NumericType, BooleanType)):
        return None
    if isinstance(data_type, StringType):
        return "it holds text"
    return f"it holds values that are not numbers ({data_type.simpleString()})"


def _exact_offsets(column: pd.Series) -> Optional[np.ndarray]:
    if is_integer_kind(column) and beyond_float(column):
        return exact_float_offsets(column)
    return exact_decimal_offsets(column)


def finite_number_columns(table: Any, kind: str, name: str) -> np.ndarray:
    """The columns of ``table`` (a DataFrame or a two-dimensional array) that hold finite numbers only, as float64.

    A column of text, or one with a missing or infinite value, is not applicable to the
    ``kind`` ``name`` (a distance, a clustering): it is left out with one warning naming
    it (by label, or by position in an array). The result has a column for each kept one.
    """
    named = isinstance(table, pd.DataFrame)
    if not named and isinstance(table, np.ndarray) and table.ndim == 2 and table.dtype.kind in "biuf":
        # An array of numbers (a tree's distance features, handed to the metric at every node) is read as it
        # is: only its columns holding a missing or infinite value are left out, each named by its position.
        values = table.astype(np.float64)
        finite = np.isfinite(values).all(axis=0)
        for position in np.flatnonzero(~finite):
            warn_not_applicable(kind, name, f"column {position}", "it holds missing or infinite values")
        return values if finite.all() else np.ascontiguousarray(values[:, finite])
    frame = table if named else pd.DataFrame(np.asarray(table))
    kept = []
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        label = frame.columns[position] if named else f"column {position}"
        try:
            # A distance is measured over standardised features, the same for a feature and the feature moved
            # by a constant: integers and decimals float64 cannot hold are read as their exact offsets.
            values = _exact_offsets(column)
            if values is None:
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


# What `pandas.api.types.infer_dtype` calls an object column of numbers (missing values skipped).
_NUMBER_KINDS = frozenset({"integer", "floating", "mixed-integer-float", "decimal", "boolean", "empty"})


def coded_column(values: Any, group: Any, unsigned: bool = False) -> np.ndarray:
    """The target or protected attribute as a measure takes it: numbers as they are (pandas' NA as NaN), any
    other values (text such as "yes" or "male") coded 1.0 where the value is among ``group`` and 0.0 elsewhere;
    a missing value is in no group and no value: it codes NaN, which the measures leave out as they leave out
    the NaN of its twin of numbers. Without a ``group`` (None) the values are returned as
    they are, and a measure that cannot take them says so; with ``unsigned`` (the measures read the column
    by the size of their value, a correlation's absolute value, which does not depend on which of two
    values is 1) a column of two values that are not numbers is coded as `two_valued_codes` codes it.

    `coded_target` and `coded_protected` take the group from the bias parameters: every measure of a target
    or protected attribute reads them through these, so a text table measures as its 1/0 twin does.
    """
    return _coded(values, group, unsigned)[0]


def two_valued_codes(values: np.ndarray) -> Optional[np.ndarray]:
    """A column of exactly two distinct present values that are not numbers, coded 1.0 for the later of the
    two in sorted order ("yes" beside "no", "male" beside "female") and 0.0 for the other (a missing value
    codes NaN, in neither); None for any other column."""
    cells = np.asarray(values, dtype=object).ravel()
    present = cells[~missing_mask(cells)]
    distinct = pd.unique(present)
    if len(distinct) != 2:
        return None
    try:
        later = max(distinct)
    except TypeError:
        later = max(distinct, key=total_key)
    return _gaps_as_nan(group_rows(cells, [later]).astype(np.float64), cells).reshape(np.shape(values))


def _gaps_as_nan(coded: np.ndarray, cells: np.ndarray) -> np.ndarray:
    """``coded`` with NaN where a cell of ``cells`` (of the same shape) is missing."""
    missing = missing_mask(cells)
    if missing.any():
        coded[missing] = np.nan
    return coded


def _coded(values: Any, group: Any, unsigned: bool = False) -> Tuple[np.ndarray, bool]:
    """`coded_column` and whether it coded the values (False: they are returned as they are)."""
    if isinstance(values, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        series = pd.Series(values)
        if is_numeric_dtype(series.dtype) or is_bool_dtype(series.dtype):
            if isinstance(series.dtype, pd.api.extensions.ExtensionDtype):
                return series.to_numpy(dtype=np.float64, na_value=np.nan), False
            return series.to_numpy(), False
        array = series.to_numpy(dtype=object, na_value=np.nan)
    else:
        array = np.asarray(values)
    if array.dtype.kind in "biufc":
        return array, False
    if array.dtype == object and pd.api.types.infer_dtype(array, skipna=True) in _NUMBER_KINDS:
        return array, False
    if group is None:
        coded = two_valued_codes(array) if unsigned else None
        return (array, False) if coded is None else (coded, True)
    return _gaps_as_nan(group_rows(array, group).astype(np.float64), array), True


def _positive_group(bias_params: Any) -> Optional[list]:
    label = getattr(bias_params, "positive_outcome_label", None)
    return None if label is None else [label]


def coded_target(values: Any, bias_params: Any, unsigned: bool = False) -> np.ndarray:
    """`coded_column` of a target: 1.0 for the bias parameters' positive label."""
    return coded_column(values, _positive_group(bias_params), unsigned)


def target_codes(values: Any, bias_params: Any, unsigned: bool = False) -> Optional[np.ndarray]:
    """The 0/1 column `coded_target` makes of a target that it codes (text read by the positive label, or
    by `two_valued_codes` for ``unsigned`` measures), or None for a target the measures take as it is."""
    coded, was_coded = _coded(values, _positive_group(bias_params), unsigned)
    return coded if was_coded else None


def coded_protected(values: Any, bias_params: Any, unsigned: bool = False) -> np.ndarray:
    """`coded_column` of a protected attribute: 1.0 for the bias parameters' privileged values."""
    return coded_column(values, getattr(bias_params, "privileged", None), unsigned)
