"""Univariate anomaly and regularity tests: one column of a DataFrame at a time.

Numeric columns: `ZScoreTest`, `IQRTest` and `MADTest` flag outlying rows; `MedianMADTest` and
`PositiveValueTest` propose a band or a lower bound. Datetime columns: `DateRangeTest` flags dates far
from the median. Any column: `DominantTypeTest` and `TypeCheckTest` report the Python types of the
values (through the native per-cell type count), `MissingValuesTest` the missing cells. The data
firewall builds these by class name and hands their results to its interpreters.

Flagged rows are reported by index label in "outlier_indices" and their values in "outlier_values",
taken by position with the same row mask, so the i-th value belongs to the i-th label also when labels
repeat.

The four spread tests (z-score, IQR, MAD, median MAD) leave out, by one rule (`spread_exclusion`), a
numeric column they cannot judge: a two-valued one (a boolean, a 0/1 label) and a complex one. Such a
column is still named in the result, with "test" and "left_out" (the reason) in place of its findings.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.api.types import CategoricalDtype, is_bool_dtype, is_datetime64_any_dtype, is_numeric_dtype
from pandas.errors import OutOfBoundsDatetime
from scipy.special import ndtr
from scipy.stats import median_abs_deviation

from vexo_lanthor._missing import missing_mask
from vexo_lanthor.core.applicability import name_the_column
from vexo_lanthor.engine.anomaly_detection.core.base_test import BaseTest
from vexo_lanthor._two_valued import spread_exclusion
from vexo_lanthor.kernels.text import TypeCounts, type_counts

# --- column helpers --------------------------------------------------------


def _array(series: pd.Series) -> np.ndarray:
    """The values as a numpy array; a nullable column's missing values as NaN."""
    if isinstance(series.dtype, np.dtype):
        return series.to_numpy()
    return series.to_numpy(dtype=float, na_value=np.nan)


def _numbers(column: pd.Series) -> pd.Series:
    """The column the statistics are taken of: a nullable one as floats, its NA as NaN.

    pandas' reductions of a nullable column answer NA where a numpy column's answer NaN (a mean
    of no value, a deviation of one), and NA cannot be written to JSON, compared or divided.
    """
    if isinstance(column.dtype, np.dtype):
        return column
    return pd.Series(_array(column), index=column.index, name=column.name)


def _row_mask(comparison: pd.Series) -> np.ndarray:
    """The rows a comparison selects; a missing answer (nullable columns) selects nothing."""
    return comparison.to_numpy(dtype=bool, na_value=False)


def _flagged(column: pd.Series, mask: np.ndarray) -> dict[str, Any]:
    """Labels, values and count of the rows in `mask`, values taken by position beside their labels."""
    return {"outlier_indices": column.index[mask].tolist(), "outlier_values": column[mask].tolist(),
            "outlier_count": int(mask.sum())}


def _outside(column: pd.Series, lower: Any, upper: Any) -> np.ndarray:
    """Rows strictly below `lower` or strictly above `upper`; missing values and bounds select nothing."""
    return _row_mask((column < lower) | (column > upper))


def _median(numbers: pd.Series) -> Any:
    """pandas' median of the column; NaN, without numpy's warning of an empty slice, when it holds no value."""
    return numbers.median() if not missing_mask(numbers).all() else np.float64(np.nan)


def _quartile_source(column: pd.Series) -> pd.Series:
    """The column whose quartiles are taken: pandas refuses quartiles of booleans, read as 0 and 1 they have them."""
    if not is_bool_dtype(column):
        return column
    return column.astype("Float64" if isinstance(column.dtype, pd.BooleanDtype) else float)


def _by_column(test: BaseTest, data: pd.DataFrame, findings: Callable[[pd.Series], dict[str, Any]],
               labels: Optional[list] = None) -> dict[Any, Any]:
    """The findings of every column the test examines (or of ``labels``), by label, in the test's order.

    An error of one column ends the run, its message naming the test and the column.
    """
    results = {}
    for label in test.get_relevant_columns(data) if labels is None else labels:
        try:
            results[label] = findings(data[label])
        except Exception as error:
            raise name_the_column(error, f"Anomaly test '{test._test_name}'", label)
    return results


def _numeric_columns(data: pd.DataFrame) -> list:
    return [label for label in data.columns if is_numeric_dtype(data[label])]


def _spread_split(data: pd.DataFrame) -> tuple[list, dict[Any, str]]:
    """The numeric columns a spread test takes, and those it leaves out with the reason (`spread_exclusion`)."""
    taken, left_out = [], {}
    for label in _numeric_columns(data):
        reason = spread_exclusion(data[label])
        if reason is None:
            taken.append(label)
        else:
            left_out[label] = reason
    return taken, left_out


def _spread_results(test: BaseTest, data: pd.DataFrame,
                    findings: Callable[[pd.Series], dict[str, Any]]) -> dict[Any, Any]:
    """A spread test's findings of the columns it takes, and each numeric column it leaves out with the
    reason (`spread_exclusion`), in frame order."""
    found = _by_column(test, data, findings)
    left_out = {label: reason for label in _numeric_columns(data)
                if label not in found and (reason := spread_exclusion(data[label])) is not None}
    if not left_out:
        return found
    kind = {"test_type": test.test_type} if hasattr(test, "test_type") else {}
    return {label: found[label] if label in found else {"test": test._test_name, **kind, "left_out": left_out[label]}
            for label in data.columns if label in found or label in left_out}


# --- per-cell types ---------------------------------------------------------

# Numpy dtypes whose cells pandas boxes to one Python type: a column of them needs no look at its cells.
_BOXED_TYPES = {"i": int, "u": int, "f": float, "b": bool, "M": pd.Timestamp, "m": pd.Timedelta}


def _counted_types(column: pd.Series) -> Optional[TypeCounts]:
    """The types of the column's present values, or None for dtypes only the per-cell steps can read.

    Numpy numeric, boolean, datetime and duration columns hold one boxed type; object columns go
    through the native count. Categorical, nullable and text-extension columns return None.
    """
    dtype = column.dtype
    if isinstance(dtype, np.dtype) and dtype.kind in _BOXED_TYPES:
        present = column.notna().to_numpy()
        count = int(present.sum())
        if count == 0:
            return TypeCounts([], np.empty(0, np.int64), np.empty(0, np.int64), 0)
        return TypeCounts([_BOXED_TYPES[dtype.kind]], np.array([int(present.argmax())]), np.array([count]), 0)
    if isinstance(dtype, np.dtype) and dtype == object:
        return type_counts(column.to_numpy())
    return None


def _frequency_table(counted: TypeCounts) -> pd.Series:
    """Types and counts ordered as ``value_counts`` orders them.

    ``value_counts`` lists the types in order of first appearance and then sorts by count, descending;
    the same sort of the same table keeps its order among equal counts.
    """
    table = pd.Series(counted.counts, index=pd.Index(counted.types, dtype=object), dtype="int64")
    return table.sort_values(ascending=False)


def _primary_type_reference(values: pd.Series) -> str:
    """The first mode of the values' types (pandas warns "Unable to sort modes" when several tie)."""
    try:
        return values.map(type).mode()[0].__name__
    except TypeError:
        return str(type(values.iloc[0]))


def _type_name(kind: Any) -> str:
    return kind.__name__ if isinstance(kind, type) else str(kind)


def dominant_type_reference(column: pd.Series, mostly_threshold: float,
                            test_name: str = "Dominant Type Test") -> dict[str, Any]:
    """`DominantTypeTest`'s findings for one column, computed cell by cell."""
    values = column.dropna()
    frequencies = values.apply(type).value_counts()
    return _dominant_type_findings(test_name, frequencies, len(values), mostly_threshold)


def _dominant_type_findings(test_name: str, frequencies: pd.Series, total: int,
                            mostly_threshold: float) -> dict[str, Any]:
    if total == 0:
        # Every value missing (or no rows): there is no type to dominate, and no pattern.
        return {"test": test_name, "test_type": "regularity", "dominant_type": None, "dominant_type_count": 0,
                "dominant_type_percentage": 0.0, "total_values": 0, "pattern_detected": False, "occurence": 0.0}
    dominant = frequencies.idxmax()
    count = frequencies.max()
    percentage = count / total * 100
    return {
        "test": test_name,
        "test_type": "regularity",
        "dominant_type": dominant.__name__,
        "dominant_type_count": count,
        "dominant_type_percentage": percentage,
        "total_values": total,
        "pattern_detected": percentage >= mostly_threshold * 100,
        "occurence": percentage,
    }


def type_check_reference(column: pd.Series) -> dict[str, Any]:
    """`TypeCheckTest`'s findings for one column, computed cell by cell."""
    values = column.dropna()
    if len(values) > 0:
        primary = _primary_type_reference(values)
        types = values.apply(type)
        names = [_type_name(kind) for kind in types.unique()]
        mixed_percentage = (types != type(values.iloc[0])).sum() / len(values)
        return _type_check_findings(column, primary, names, mixed_percentage)
    return _type_check_findings(column, "NoneType", ["NoneType"], 0)


def _type_check_findings(column: pd.Series, primary: str, names: list[str], mixed_percentage: Any) -> dict[str, Any]:
    inferred = pd.api.types.infer_dtype(column, skipna=True)
    return {
        "primary_type": primary,
        "is_mixed_type": len(names) > 1 or inferred in ("mixed", "mixed-integer"),
        "unique_types": names,
        "mixed_percentage": mixed_percentage,
        "inferred_type": inferred,
    }


# --- numeric and date tests --------------------------------------------------


class DateRangeTest(BaseTest):
    """Flags dates more than `date_range_threshold_years` (of 365 days) before or after the median date."""

    def __init__(self, test_type: str = "anomaly", date_range_threshold_years: int = 30) -> None:
        super().__init__(test_type="anomaly")
        self.date_range_threshold_days = date_range_threshold_years * 365
        self._test_name = "Date Range"

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return [label for label in data.columns
                if is_datetime64_any_dtype(data[label]) or _arrow_instants(data[label]) is not None]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            instants = _arrow_instants(x)
            x = x if instants is None else instants
            median_date = x.median()
            # Keyword days would go through numpy's deprecated unitless timedelta.
            window = pd.Timedelta(self.date_range_threshold_days, unit="D")
            center = pd.to_datetime(median_date)
            lower, upper = _shifted_date(center, -window), _shifted_date(center, window)
            return {"test": self._test_name, "median_date": median_date, "lower_bound": lower,
                    "upper_bound": upper, **_flagged(x, _outside(x, lower, upper))}

        return _by_column(self, data, findings)


def _arrow_instants(column: pd.Series) -> Optional[pd.Series]:
    """A column of Arrow dates or timestamps (a Parquet or Arrow-backed read) as the instants it holds, NaT
    where missing; None for any other column."""
    dtype = column.dtype
    if not isinstance(dtype, pd.ArrowDtype):
        return None
    import pyarrow as pa

    if not (pa.types.is_date(dtype.pyarrow_dtype) or pa.types.is_timestamp(dtype.pyarrow_dtype)):
        return None
    instants = column.array.__arrow_array__().to_pandas(date_as_object=False)
    return pd.Series(pd.DatetimeIndex(pd.to_datetime(instants)), index=column.index, name=column.name)


def _shifted_date(date: pd.Timestamp, shift: pd.Timedelta) -> pd.Timestamp:
    """``date + shift``; in seconds when the column's unit cannot hold the result (within a window of its limits).

    No value of the column lies beyond such a bound, and comparisons across units are exact.
    """
    try:
        return date + shift
    except (OverflowError, OutOfBoundsDatetime):
        return date.as_unit("s", round_ok=True) + shift.as_unit("s")


class MedianMADTest(BaseTest):
    """Proposes the band of one normal-scaled median absolute deviation around the median."""

    def __init__(self) -> None:
        super().__init__(test_type="regularity")
        self._test_name = "Median MAD"

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return _spread_split(data)[0]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            numbers = _numbers(x)
            median = _median(numbers)
            # A missing value propagates: mad and both bounds are NaN.
            mad = median_abs_deviation(_array(numbers), scale="normal") if len(numbers) else np.float64(np.nan)
            return {"test": self._test_name, "test_type": self.test_type, "median": median, "mad": mad,
                    "pattern_detected": True, "lower_bound": median - mad, "upper_bound": median + mad,
                    "occurence": 1.0}

        return _spread_results(self, data, findings)


class ZScoreTest(BaseTest):
    """Flags values whose |z-score| exceeds `threshold`; reports every row's z-score and two-sided p-value."""

    def __init__(self, test_type: str = "anomaly", threshold: float = 3.0) -> None:
        # The kind is fixed and never recorded: `test_type` is accepted for the configuration only.
        self._test_name = "Z-Score"
        self.threshold = threshold

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        # A two-valued column (a boolean, a 0/1 label) is left out: its z-score only says how rare its rarer
        # value is, and would flag every one of them.
        return _spread_split(data)[0]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            numbers = _numbers(x)
            # The mean and deviation of the finite values: one infinite cell would make them inf and NaN
            # and hide every outlier. An infinite cell's z-score is infinite, so it is flagged itself.
            infinite = np.isinf(_array(numbers)) if numbers.dtype.kind == "f" else None
            finite = numbers[~infinite] if infinite is not None and infinite.any() else numbers
            mean, std = finite.mean(), finite.std()
            z = _array((numbers - mean) / std)
            absolute = np.abs(z)
            # ndtr is the standard normal distribution function norm.cdf evaluates, without its checks of
            # a distribution's support and parameters.
            p = 2 * (1 - ndtr(absolute))
            # NaN z-scores (missing values, a zero deviation) compare false: never flagged.
            mask = absolute > self.threshold
            return {"test": self._test_name, "mean": mean, "std": std, "threshold": self.threshold,
                    "lower_bound": mean - self.threshold * std, "upper_bound": mean + self.threshold * std,
                    **_flagged(x, mask), "z_scores": z.tolist(), "p_values": p.tolist()}

        return _spread_results(self, data, findings)


class PositiveValueTest(BaseTest):
    """Reports a lower bound of 0 when at least `pattern_threshold` of a column's rows are positive."""

    def __init__(self, pattern_threshold: float = 0.95) -> None:
        super().__init__(test_type="regularity")
        self._test_name = "Positive Value"
        if not 0 <= pattern_threshold <= 1:
            raise ValueError("pattern_threshold must be between 0 and 1")
        self.pattern_threshold = pattern_threshold

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return _numeric_columns(data)

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            # Missing rows count in the total, never as positive; no rows give a NaN share.
            with np.errstate(divide="ignore", invalid="ignore"):
                share = np.divide((x > 0).sum(), len(x))
            detected = share >= self.pattern_threshold
            return {"test": self._test_name, "test_type": self.test_type, "percentage_positive": share,
                    "pattern_detected": detected, "lower_bound": 0 if detected else None,
                    "upper_bound": None, "occurence": share}

        return _by_column(self, data, findings)


class IQRTest(BaseTest):
    """Flags values outside Tukey's fences: 1.5 interquartile ranges beyond the quartiles."""

    def __init__(self, test_type: str = "anomaly") -> None:
        self._test_name = "IQR Test"

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return _spread_split(data)[0]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            numbers = _quartile_source(_numbers(x))
            q1, q3 = numbers.quantile(0.25), numbers.quantile(0.75)
            iqr = q3 - q1
            lower, upper = q1 - 1.5 * iqr, q3 + 1.5 * iqr
            return {"test": self._test_name, "q1": q1, "q3": q3, "iqr": iqr, "lower_bound": lower,
                    "upper_bound": upper, **_flagged(x, _outside(x, lower, upper))}

        return _spread_results(self, data, findings)


class MADTest(BaseTest):
    """Flags values more than `threshold` raw median absolute deviations from the median."""

    def __init__(self, test_type: str = "anomaly", threshold: float = 3.0) -> None:
        self._test_name = "MAD Test"
        self.threshold = threshold

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return _spread_split(data)[0]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            numbers = _numbers(x)
            median = _median(numbers)
            # numpy's median skips nothing: one missing value makes mad and both bounds NaN.
            mad = np.median(np.abs(_array(numbers - median))) if len(numbers) else np.float64(np.nan)
            lower, upper = median - self.threshold * mad, median + self.threshold * mad
            return {"test": self._test_name, "median": median, "mad": mad, "lower_bound": lower,
                    "upper_bound": upper, **_flagged(x, _outside(x, lower, upper))}

        return _spread_results(self, data, findings)


# --- type and completeness tests ---------------------------------------------


class DominantTypeTest(BaseTest):
    """Finds the Python type most non-missing values of a column have; a pattern when its share is at least
    `mostly_threshold`."""

    def __init__(self, mostly_threshold: float = 0.8) -> None:
        super().__init__(test_type="regularity")
        self._test_name = "Dominant Type Test"
        self.mostly_threshold = mostly_threshold

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return list(data.columns)

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(column: pd.Series) -> dict[str, Any]:
            counted = _counted_types(column)
            if counted is None:
                return dominant_type_reference(column, self.mostly_threshold, self._test_name)
            return _dominant_type_findings(self._test_name, _frequency_table(counted), int(counted.counts.sum()),
                                           self.mostly_threshold)

        return _by_column(self, data, findings)


class TypeCheckTest(BaseTest):
    """Reports the primary Python type of an object or categorical column, its distinct types and whether it
    mixes them."""

    def __init__(self) -> None:
        super().__init__(test_type="anomaly")
        self._test_name = "Type Check Mixed"

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return [label for label in data.columns
                if data[label].dtype == "object" or isinstance(data[label].dtype, CategoricalDtype)]

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(column: pd.Series) -> dict[str, Any]:
            counted = _counted_types(column)
            if counted is None:
                return type_check_reference(column)
            if not counted.types:
                return _type_check_findings(column, "NoneType", ["NoneType"], 0)
            return _type_check_findings(column, _primary_type(column, counted),
                                        [kind.__name__ for kind in counted.types],
                                        np.int64(counted.differing) / int(counted.counts.sum()))

        return _by_column(self, data, findings)


def _primary_type(column: pd.Series, counted: TypeCounts) -> str:
    """The name of the one most frequent type; the modes' own steps when several types tie."""
    leading = counted.counts.max()
    if int((counted.counts == leading).sum()) == 1:
        return counted.types[int(counted.counts.argmax())].__name__
    return _primary_type_reference(column.dropna())


class MissingValuesTest(BaseTest):
    """Counts the missing cells of every column; a pattern in a column without any."""

    def __init__(self) -> None:
        super().__init__(test_type="regularity")
        self._test_name = "Missing Values Test"

    def get_relevant_columns(self, data: pd.DataFrame) -> list:
        return list(data.columns)

    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        def findings(x: pd.Series) -> dict[str, Any]:
            missing = missing_mask(x).sum()
            complete = missing == 0
            return {"test": self._test_name, "test_type": self.test_type, "missing_count": missing,
                    "total_count": len(x), "no_missing_values": complete, "pattern_detected": complete,
                    "occurence": 1.0 if complete else 0.0}

        return _by_column(self, data, findings)
