"""Dataset utilities shared by the datasets, their builders, the drift measures and the scans.

Row-order-independent checksums, a JSON encoder, histogram index labels, a
bounded LRU cache, row splitting, column-kind guessing, histogram breakpoints
and conditional probability tables.  This module must not import
``vexo_lanthor.core.utils`` at module level: that module re-exports names from here.
"""

from __future__ import annotations

import json
import math
import warnings
from collections import OrderedDict
from collections.abc import MutableMapping
from decimal import Decimal
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype

from vexo_lanthor._kinds import counted_as_categories
from vexo_lanthor._missing import is_missing, missing_mask
from vexo_lanthor._ordered_view import ordered_counts
from vexo_lanthor._ordering import plain, total_key
from vexo_lanthor._two_valued import is_two_valued
from vexo_lanthor.core.applicability import name_the_column, target_codes
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vexo_lanthor.kernels.counts import count_codes

# ---------------------------------------------------------------------------
# Checksums, JSON encoding, index labels, bounded cache
# ---------------------------------------------------------------------------


def hash_columns(row: pd.Series) -> int:
    """MD5 of the row's values as text joined by "|", read as a 128-bit number."""
    from vexo_lanthor.kernels.checksum import row_hash

    return row_hash(row.to_list())


def hash_pandas_df(df: pd.DataFrame) -> int:
    """Sum modulo 2**128 of the row hashes of ``df``: independent of row order, not of column order.

    Each row is rendered as a row-wise ``apply`` presents it (ints beside floats
    as "3.0"), except that a categorical with a missing value beside integer or
    boolean columns keeps each cell's own text ("nan" for the missing one),
    where pandas would print a garbage number or fail; the native kernel does
    the work where the column types allow.
    """
    from vexo_lanthor.kernels.checksum import frame_checksum

    if not isinstance(df, pd.DataFrame):
        raise TypeError(
            f"hash_pandas_df expects a DataFrame, not {type(df).__name__}; "
            "make a Series a one-column table first (Series.to_frame())."
        )
    return frame_checksum(df)


class PdEncoder(json.JSONEncoder):
    """JSON encoder that writes pandas timestamps, and the missing time, as text."""

    def default(self, o):
        if isinstance(o, pd.Timestamp):
            return str(o)
        if isinstance(o, type(pd.NaT)):
            return str(o)
        return super().default(o)


def str_index(index, use_int_bins: bool) -> str:
    """Label of one histogram index entry: an interval's midpoint (whole bins) or rounded left bound."""
    if isinstance(index, pd.Interval):
        if use_int_bins:
            return str(round(index.left + (index.right - index.left) / 2))
        return str(round(index.left, 2))
    return str(index)


class Cache(MutableMapping):
    """Mapping of bounded size that forgets its least recently read or written entry."""

    def __init__(self, maxlen=32, items=None):
        self._maxlen = maxlen
        self.d = OrderedDict()
        if items:
            for key, value in items:
                self[key] = value

    @property
    def maxlen(self):
        return self._maxlen

    def __getitem__(self, key):
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key, value):
        if key in self.d:
            self.d.move_to_end(key)
        elif len(self.d) == self.maxlen:
            self.d.popitem(last=False)
        self.d[key] = value

    def __delitem__(self, key):
        del self.d[key]

    def __iter__(self):
        # A snapshot: walking values or items reads (and so refreshes) every key,
        # which must not disturb the walk itself.
        return iter(list(self.d))

    def __len__(self):
        return len(self.d)


# ---------------------------------------------------------------------------
# Splitting and column kinds
# ---------------------------------------------------------------------------


def _split_positions(positions, share, random_seed):
    # scikit-learn is imported here, not at module level: importing the dataset
    # package must stay cheap, and most callers never split.
    from sklearn.model_selection import train_test_split

    # Positions go in as an integer array (indexing a list is element by element in
    # Python) and come out as lists of Python ints; the draw is the same either way.
    kept, held_out = train_test_split(np.asarray(positions, dtype=np.intp), test_size=share, random_state=random_seed)
    return kept.tolist(), held_out.tolist()


def split_dataset(df, splits, random_seed):
    """Row positions of ``df`` split into (training, validation, testing) tuples.

    Only the validation (``splits[1]``) and testing (``splits[2]``) shares are
    read; training takes the rest.  A zero validation share still gives the last
    row to validation.  Equal inputs and an integer seed give equal parts.
    """
    validation_share = splits[1]
    testing_share = splits[2]
    n = len(df)

    if validation_share == 0:
        training, testing = _split_positions(np.arange(n - 1), testing_share, random_seed)
        return tuple(training), (n - 1,), tuple(testing)

    if validation_share == 1:
        return (), tuple(range(n)), ()

    positions = np.arange(n)
    if testing_share == 0:
        remaining, testing = positions, []
    else:
        remaining, testing = _split_positions(positions, testing_share, random_seed)
    # Rescaled so that validation's share of *all* rows is validation_share.
    rescaled = validation_share / (1 - testing_share)
    training, validation = _split_positions(remaining, rescaled, random_seed)
    return tuple(training), tuple(validation), tuple(testing)


def detect_mixed_types(adataframe_or_series: Union[pd.DataFrame, pd.Series]) -> List[str]:
    """Labels of the columns whose inferred value type is a "mixed-..." kind.

    For a DataFrame the labels come back unchanged, in column order; for one
    column the text form of its name.
    """
    if isinstance(adataframe_or_series, pd.DataFrame):
        return [
            label
            for label, column in adataframe_or_series.items()
            if _is_mixed(column)
        ]
    if _is_mixed(adataframe_or_series):
        return [str(adataframe_or_series.name)]
    return []


def _is_mixed(values) -> bool:
    # The bare "mixed" kind (e.g. texts beside floats) is not counted.  Missing cells are left out first:
    # pandas reads floats beside None or pd.NA as "mixed-integer-float" but beside NaN as "floating", and a
    # missing cell is one thing whichever marker holds it.
    if isinstance(values, pd.Series) and values.dtype == object:
        values = values.to_numpy()[~missing_mask(values)]
    return pd.api.types.infer_dtype(values).startswith("mixed-")


def ensure_mutual_exclusion(new_list: Sequence[str], other_lists: Sequence[Sequence[str]]) -> None:
    """Remove, in place, the first occurrence of each feature of ``new_list`` from every other list."""
    for other in other_lists:
        for feature in new_list:
            if feature in other:
                other.remove(feature)


def guess_cont_cat_col(data=None, names_col=None):
    """Guess (categorical, continuous) column names of a DataFrame or 2-D array.

    A column is continuous when the ordered view reads it as an order of its own (integers and floats of
    every width, sign and reader, decimals, instants, dates and spans: `is_ordered_kind`) and it holds
    either distinct values per row not below 0.001 or more distinct values than a category search takes, and
    it is not two-valued (`vexo_lanthor._kinds.counted_as_categories`, the rule Spark's guess shares: a 0/1
    column is categorical whatever the rows); every other column (booleans, texts, categories, anything
    else) is categorical.  The continuous names are those of ``names_col`` that are not categorical.  Both results
    are arrays of text, sorted.
    """
    categorical, continuous = guess_categorical_labels(data, names_col)
    return _as_text_array(categorical), _as_text_array(continuous)


def column_is_continuous(column: Any, rows: Optional[int] = None) -> bool:
    """The one guess of a column's kind (see `guess_cont_cat_col`): an ordered kind holding enough distinct
    values.  ``rows``: the rows the distinct values are counted against (the column's length by default)."""
    from vexo_lanthor._ordered_view import is_ordered_kind

    if not is_ordered_kind(column):
        return False
    return not _few_distinct(column, len(column) if rows is None else rows)


def guess_categorical_labels(data=None, names_col=None) -> Tuple[List[Any], List[Any]]:
    """`guess_cont_cat_col` with the labels kept as they are (0, ("a", "b")), in the same order.

    Code that looks the labels up again uses this form: the text of an integer or tuple
    label is not the label.
    """
    categorical = []
    if isinstance(data, pd.DataFrame):
        rows = len(data)
        for label in data.columns:
            column = data[label]
            # The kind test is cheap and the distinct count is not: the count runs only for an ordered kind
            # (a table without rows still fails on the count's division).
            if rows and not column_is_continuous(column, rows):
                categorical.append(label)
            elif not rows:
                _few_distinct(column, rows)
    elif isinstance(data, np.ndarray):
        rows = data.shape[0]
        for i in range(data.shape[1]):
            if not rows:
                raise ZeroDivisionError("an array without rows has no share of distinct values")
            values = data[:, i]
            two_valued = values.dtype.kind in "iufmM" and is_two_valued(pd.Series(values))
            if counted_as_categories(len(np.unique(values)), rows, two_valued):
                categorical.append(names_col[i])
        if data.dtype.kind not in "iufmM":
            categorical = names_col.copy()

    categorical_set = set(categorical)
    continuous_set = set(names_col) - categorical_set
    return _by_text(categorical_set), _by_text(continuous_set)


class LostDigitsWarning(UserWarning):
    """A column of decimals float64 cannot hold read by an operation as its float64 (its digits past the
    17th lost): the operation's rules or bounds name values of the column itself."""


def warn_lost_digits(operation: str, *datasets: Any) -> None:
    """One warning per column of decimals float64 cannot hold in any of ``datasets`` (None left out), naming
    the column and ``operation``, which reads it as float64."""
    labels = dict.fromkeys(label for dataset in datasets if dataset is not None
                           for label in getattr(dataset, "decimals_past_float", ()))
    for label in labels:
        warnings.warn(f"Column '{plain(label)}' holds decimals float64 cannot hold: read as float64 by {operation}, "
                      f"their digits past the 17th lost", LostDigitsWarning, stacklevel=3)


class UnsharedKindWarning(UserWarning):
    """A column holding an ordered kind (numbers, instants, spans) in one half a scan compares and labels
    (text) or another ordered kind in the other: the scan reads it as text in both."""


def _halves_text(values: Any) -> pd.Series:
    """The text of each present value (None where missing): a whole float written as the integer it is, so
    that 3, 3.0 and "3" are one label."""
    series = values if isinstance(values, pd.Series) else pd.Series(values)
    cells = series.to_numpy(dtype=object)
    missing = missing_mask(series)
    text = np.empty(len(cells), dtype=object)
    for position, cell in enumerate(cells):
        if missing[position]:
            text[position] = None
        elif isinstance(cell, (float, np.floating)) and math.isfinite(cell) and float(cell).is_integer():
            text[position] = str(int(cell))
        else:
            text[position] = str(cell.item() if isinstance(cell, np.generic) else cell)
    return pd.Series(text, index=series.index, name=series.name, dtype=object)


def shared_halves(name: Any, base_values: Any, comparison_values: Any,
                  is_categorical: bool) -> Tuple[Any, Any, bool]:
    """(base values, comparison values, is_categorical) of one column as a scan comparing two halves reads
    it: as they are where both halves hold one kind (or one half no value at all); where one half holds an
    ordered kind and the other labels (a code column "3".."8" whose other half holds "rotary"), or the halves
    hold two of numbers, instants and spans (spans in one, numbers in the other), both as text and categorical,
    with one warning naming the column."""
    from vexo_lanthor._ordered_view import is_ordered_kind

    if not (isinstance(base_values, pd.Series) and isinstance(comparison_values, pd.Series)):
        # Another back end's halves (Spark frames of one column) are read by its own reader, to the same rule.
        for reader in _SHARED_HALVES_READERS:
            found = reader(name, base_values, comparison_values, is_categorical)
            if found is not None:
                return found
        return base_values, comparison_values, is_categorical
    if not (len(base_values) and len(comparison_values)):
        return base_values, comparison_values, is_categorical
    if bool(missing_mask(base_values).all()) or bool(missing_mask(comparison_values).all()):
        # A half without a value holds no kind: it is read as the other half's.
        return base_values, comparison_values, is_categorical
    ordered = is_ordered_kind(base_values), is_ordered_kind(comparison_values)
    if ordered[0] != ordered[1]:
        warn_unshared_kind(name)
        return _halves_text(base_values), _halves_text(comparison_values), True
    if not ordered[0]:
        return base_values, comparison_values, is_categorical
    families = _ordered_family(base_values), _ordered_family(comparison_values)
    if families[0] == families[1]:
        return base_values, comparison_values, is_categorical
    # Numbers, instants and spans have no order among them (a span against a number, an instant with a time zone
    # against one without).
    warn_unshared_kind(name, families)
    return _halves_text(base_values), _halves_text(comparison_values), True


# Readers of the halves of back ends other than pandas (`register_shared_halves`).
_SHARED_HALVES_READERS: List[Any] = []


def register_shared_halves(reader: Any) -> None:
    """Add ``reader(name, base values, comparison values, is_categorical)``: `shared_halves` of a back end's own
    halves, or None for halves it does not hold (importing the back end registers it)."""
    if reader not in _SHARED_HALVES_READERS:
        _SHARED_HALVES_READERS.append(reader)


def warn_unshared_kind(name: Any, families: Optional[Tuple[str, str]] = None) -> None:
    """The one `UnsharedKindWarning` of a column read as text in both halves: one half ordered and the other text
    (``families`` None), or the halves holding two ordered ``families`` ("numbers", "spans", ...)."""
    if families is None:
        text = "holds numbers, instants or spans in one of the compared datasets and text in the other"
    else:
        text = f"holds {families[0]} in one of the compared datasets and {families[1]} in the other"
    warnings.warn(f"Column '{plain(name)}' {text}: both are read as text", UnsharedKindWarning, stacklevel=3)


def _ordered_family(values: pd.Series) -> str:
    """Which of the ordered kinds a column of one (`is_ordered_kind`) holds: "instants with a time zone",
    "instants without a time zone" (dates too), "spans" (times of day too, the spans since midnight they name)
    or "numbers" (every other); no two of them compare."""
    dtype = values.dtype
    if isinstance(dtype, pd.DatetimeTZDtype):
        return _INSTANTS[True]
    if getattr(dtype, "kind", None) == "M":
        return _INSTANTS[False]
    if getattr(dtype, "kind", None) == "m":
        return "spans"
    if isinstance(dtype, pd.ArrowDtype):
        import pyarrow as pa

        arrow = dtype.pyarrow_dtype
        if pa.types.is_timestamp(arrow):
            return _INSTANTS[arrow.tz is not None]
        if pa.types.is_date(arrow):
            return _INSTANTS[False]
        if pa.types.is_duration(arrow) or pa.types.is_time(arrow):
            return "spans"
        return "numbers"
    if dtype == object:
        inferred = pd.api.types.infer_dtype(values, skipna=True)
        if inferred == "date":
            return _INSTANTS[False]
        if inferred in ("datetime", "datetime64"):
            first = values[~missing_mask(values)].iloc[0]
            return _INSTANTS[getattr(first, "tzinfo", None) is not None]
        if inferred in ("timedelta", "timedelta64", "time"):
            return "spans"
    return "numbers"


_INSTANTS = {True: "instants with a time zone", False: "instants without a time zone"}


def shared_tables(x: pd.DataFrame, y: pd.DataFrame, kinds: Dict[str, Any]) -> Tuple[pd.DataFrame, pd.DataFrame,
                                                                                     Dict[str, Any]]:
    """`shared_halves` over the columns of two tables a tree compares: ``x`` and ``y`` with each column whose
    halves are not one kind as text (new tables; the callers' are untouched) and ``kinds`` ("categorical",
    "continuous") with it categorical."""
    changed = []
    for label in x.columns:
        if label not in y.columns or not isinstance(x[label], pd.Series) or not isinstance(y[label], pd.Series):
            continue
        base, comparison, _ = shared_halves(label, x[label], y[label], False)
        if base is not x[label]:
            changed.append((label, base, comparison))
    if not changed:
        return x, y, kinds
    x, y = x.copy(deep=False), y.copy(deep=False)
    for label, base, comparison in changed:
        x[label], y[label] = base.to_numpy(), comparison.to_numpy()
    names = {label for label, _, _ in changed}
    kinds = dict(kinds)
    kinds["continuous"] = [label for label in kinds.get("continuous", ()) if label not in names]
    kinds["categorical"] = [*kinds.get("categorical", ()),
                            *(label for label in x.columns if label in names)]
    return x, y, kinds


def shared_target_categorical(base_dataset: Any, comparison_dataset: Any) -> bool:
    """The target's kind for a scan comparing two datasets, read once for both: the kind both datasets give
    it, else the guess over both targets together (a comparison half holding one class of a 0/1 target is
    guessed categorical alone)."""
    base_kind = bool(base_dataset.target_categorical)
    if comparison_dataset is None or bool(comparison_dataset.target_categorical) == base_kind:
        return base_kind
    base_target, comparison_target = base_dataset.target, comparison_dataset.target
    if not isinstance(base_target, pd.Series) or not isinstance(comparison_target, pd.Series):
        return base_kind
    pooled = pd.concat([base_target.reset_index(drop=True), comparison_target.reset_index(drop=True)],
                       ignore_index=True)
    if not len(pooled):
        return base_kind
    return not column_is_continuous(pooled)


def coded_target_categorical(dataset: Any, bias_params: Any, unsigned: bool = False) -> bool:
    """Whether the measures take the dataset's target as categorical (which measure a feature gets against it).

    The dataset's own kind, save for a target that `coded_target` codes 1/0 (text read by the positive
    label) and a target of booleans (of any dtype, with gaps or not), which the measures take as the numbers
    0 and 1: the measures take that 0/1 column, so it gets the kind the builders guess for a 0/1 column of
    its length, the kind its 1/0 twin is built with (categorical where both codes occur, whatever the rows),
    whatever kind the text or the booleans had. The dataset's kind itself stays as it was built: profiles,
    drift and the data checks read it. ``unsigned`` as for `coded_target`.
    """
    target = dataset.target
    if not isinstance(target, (pd.Series, pd.Index, np.ndarray, pd.api.extensions.ExtensionArray)):
        return dataset.target_categorical
    coded = target_codes(target, bias_params, unsigned)
    if coded is None:
        coded = _boolean_codes(target)
    if coded is None or len(coded) == 0:
        return dataset.target_categorical
    name = dataset.target_name
    return len(guess_categorical_labels(pd.DataFrame({name: coded}), [name])[0]) > 0


def _boolean_codes(values: Any) -> Optional[np.ndarray]:
    """A column of booleans (numpy's, nullable, Arrow's, or objects with gaps) as 1.0/0.0, NaN where a cell is
    missing; None for any other column."""
    series = pd.Series(values) if not isinstance(values, pd.Series) else values
    if not len(series):
        return None
    if not is_bool_dtype(series.dtype) and not (
            series.dtype == object and pd.api.types.infer_dtype(series, skipna=True) == "boolean"):
        return None
    missing = missing_mask(series)
    present = np.where(missing, False, series.to_numpy(dtype=object, na_value=False)).astype(bool)
    return np.where(missing, np.nan, present.astype(np.float64))


def _few_distinct(column: pd.Series, rows: int) -> bool:
    """Whether the column holds few enough distinct values for its rows to be guessed categorical
    (`counted_as_categories`; a missing value counts as one), or is two-valued (`is_two_valued`).

    The first rows are counted first: when they alone hold too many distinct values,
    so does the whole column, and the full count is skipped.
    """
    if not rows:
        # A share of no rows is no share: the guess of a table without rows is refused, as it always was.
        raise ZeroDivisionError("a table without rows has no share of distinct values")
    head = column.iloc[:_DISTINCT_PROBE_ROWS]
    if len(head) < rows and not counted_as_categories(len(head.unique()), rows):
        return False
    return counted_as_categories(len(column.unique()), rows, is_two_valued(column))


# Rows counted before the whole column: enough to settle a continuous column of any length (more
# distinct values than a category search takes) without counting all of it.
_DISTINCT_PROBE_ROWS = 20_000


def _as_text_array(labels) -> np.ndarray:
    # Sorted by text form so that results are reproducible from run to run.
    return np.array(sorted(str(label) for label in labels), dtype=str)


def _by_text(labels) -> List[Any]:
    # The order of `_as_text_array`, the labels themselves.
    return sorted(labels, key=lambda label: (str(label), *total_key(label)))


# ---------------------------------------------------------------------------
# Histogram breakpoints and conditional probability tables
# ---------------------------------------------------------------------------

# Scott's rule divides the range by a bin width that a tiny spread (one far
# outlier) makes arbitrarily small; beyond this many bins the edges are spread
# evenly from the minimum to the maximum instead.
MAX_HISTOGRAM_BINS = 10_000

_CUBE_ROOT = 0.3333333333333333


def calculate_histogram_bin_breakpoints(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    feature_name: str,
    method="scott",
) -> np.ndarray:
    """Common bin edges of one continuous column over two datasets (Scott's rule, or "rice").

    An error names the column.
    """
    return breakpoints_from_extremes(base_dataset, comparison_dataset, feature_name, None, method)


def breakpoints_from_extremes(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str,
                              extremes: Optional[tuple], method: str = "scott") -> np.ndarray:
    """`calculate_histogram_bin_breakpoints`, from ``extremes`` when given: what the base dataset's
    ``_combined_extremes`` gives for the column (a back end asks them of several columns in one job)."""
    try:
        return _histogram_bin_breakpoints(base_dataset, comparison_dataset, feature_name, method, extremes)
    except Exception as error:
        raise name_the_column(error, "Common bin edges", feature_name)


def numeric_breakpoints(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str,
                        extremes: Optional[tuple] = None) -> Optional[np.ndarray]:
    """`breakpoints_from_extremes`, or None for a column whose values are not numbers and have no spread in
    either dataset: each drift measure then says whether it takes the column.  Instants and spans are spread
    over the whole nanoseconds they name (`ordered_counts`), as the drift measures bin them: the edges of their
    int64-nanosecond twin (a back end that counts rows answers ``extremes`` so)."""
    if extremes is None:
        extremes = _count_extremes(base_dataset, comparison_dataset, feature_name)
    try:
        return breakpoints_from_extremes(base_dataset, comparison_dataset, feature_name, extremes)
    except Exception:
        if False in (base_dataset.is_numerical(feature_name), comparison_dataset.is_numerical(feature_name)):
            return None
        raise


def _count_extremes(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset,
                    feature_name: str) -> Optional[tuple]:
    """What the edges read of an in-memory column of instants or spans in both datasets, over its nanoseconds
    (see `_histogram_bin_breakpoints`): the spread, the maxima and the minima its twin's datasets give; None
    for any other column, or for datasets that do not hold their rows as pandas columns."""
    from vexo_lanthor._ordered_view import ordered_counts

    columns = []
    for dataset in (base_dataset, comparison_dataset):
        try:
            values = dataset.get_segment_data(name=feature_name)
        except Exception:
            return None
        if not isinstance(values, pd.Series):
            return None
        columns.append(values)
    counts = [ordered_counts(values) for values in columns]
    if any(found is None for found in counts):
        return None
    base, comparison = counts
    return (_count_spread(pd.concat([base, comparison])), np.max(base), np.max(comparison), np.min(base),
            np.min(comparison))


def _count_spread(combined: pd.Series) -> float:
    """The population standard deviation of nanosecond counts (NaN without any), as the pandas datasets spread
    integers: those float64 cannot hold as their exact offsets from the smallest (each offset rounded once;
    never wrapping, also for a spread past 2**63)."""
    from vexo_lanthor._integers import beyond_float, is_integer_kind
    from vexo_lanthor._ordered_view import exact_float_offsets

    if is_integer_kind(combined) and beyond_float(combined):
        combined = pd.Series(exact_float_offsets(combined.reset_index(drop=True)))
    elif combined.dtype == object:
        # Python integers past int64 (instants' nanoseconds beyond 2262): their offsets are exact integers.
        present = combined[~missing_mask(combined)]
        low = min(present) if len(present) else 0
        combined = pd.Series([float(value - low) for value in present], dtype=np.float64)
    spread = combined.std(ddof=0)
    # A column without a value has no spread: NaN, also where a nullable column reports pandas' NA.
    return math.nan if is_missing(spread) else float(spread)


def exact_decimals(dataset: Any, values: Any, dataset_segment: Any = DatasetSegment.ALL) -> Any:
    """``dataset.exact_decimals(values, dataset_segment)``, ``values`` itself for a dataset that keeps no
    decimals (a stand-in of one)."""
    own = getattr(dataset, "exact_decimals", None)
    return values if own is None else own(values, dataset_segment)


def exact_offset_features(dataset, features: pd.DataFrame, split) -> pd.DataFrame:
    """``features`` (a table of ``dataset``'s split ``split``) with each column of decimals float64 cannot hold
    as their exact offsets from the smallest (see `exact_decimal_offsets`): a correlation, a rank and a
    category are the same for a column and the column moved by a constant."""
    from vexo_lanthor._ordered_view import exact_decimal_offsets

    exact = exact_decimals(dataset, features, split)
    if exact is features:
        return features
    out = features.copy(deep=False)
    for position in range(features.shape[1]):
        column = exact.iloc[:, position]
        if column is not features.iloc[:, position] and (offsets := exact_decimal_offsets(column)) is not None:
            out.isetitem(position, pd.Series(offsets, index=features.index, name=column.name))
    return out


def exact_decimal_halves(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, base_values: Any,
                         comparison_values: Any,
                         dataset_segment: Any = None) -> Optional[Tuple[pd.Series, pd.Series]]:
    """The two halves of one column a scan compares, where either dataset holds decimals float64 cannot hold
    in it, as float64 offsets from the smallest number of both halves (each exact before its one rounding;
    labelled as the halves are); None otherwise.  Every drift measure, bin edge and spread is the same for
    the halves and the halves moved by one constant, and so reads the cents these keep."""
    from vexo_lanthor._ordered_view import exact_decimal_pair
    segment = DatasetSegment.ALL if dataset_segment is None else dataset_segment
    if not (isinstance(base_values, pd.Series) and isinstance(comparison_values, pd.Series)):
        return None
    base_exact = exact_decimals(base_dataset, base_values, segment)
    comparison_exact = exact_decimals(comparison_dataset, comparison_values, segment)
    if base_exact is base_values and comparison_exact is comparison_values:
        return None
    pair = exact_decimal_pair(base_exact, comparison_exact)
    if pair is None:
        return None
    return (pd.Series(pair[0], index=base_values.index, name=base_values.name),
            pd.Series(pair[1], index=comparison_values.index, name=comparison_values.name))


def sample_breakpoints(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str,
                       base_values: pd.Series, comparison_values: pd.Series) -> np.ndarray:
    """`calculate_histogram_bin_breakpoints` of the column whose halves are ``base_values`` and
    ``comparison_values`` (the datasets' rows read otherwise, as `exact_decimal_halves` gives them): the spread
    and the extremes the datasets would answer for a column holding these values."""
    spread = pd.concat([base_values, comparison_values]).std(ddof=0)
    found = (math.nan if is_missing(spread) else float(spread), np.max(base_values), np.max(comparison_values),
             np.min(base_values), np.min(comparison_values))
    return breakpoints_from_extremes(base_dataset, comparison_dataset, feature_name, found)


def drift_samples(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset, feature_name: str,
                  base_values: Any, comparison_values: Any, is_categorical: bool,
                  breakpoints: Any) -> Tuple[Any, Any, Any]:
    """(base values, comparison values, common bin edges) a drift measure of one column reads: the halves as
    they are with the edges ``breakpoints()`` gives (none for a categorical column), or, where a dataset holds
    decimals float64 cannot hold in the column, the halves' exact offsets (`exact_decimal_halves`) and the
    edges of those."""
    exact = None if is_categorical else exact_decimal_halves(base_dataset, comparison_dataset, base_values,
                                                             comparison_values)
    if exact is None:
        return base_values, comparison_values, None if is_categorical else breakpoints()
    return exact[0], exact[1], sample_breakpoints(base_dataset, comparison_dataset, feature_name, *exact)


def _histogram_bin_breakpoints(base_dataset, comparison_dataset, feature_name, method, found=None) -> np.ndarray:
    combined_count = base_dataset.number_of_samples + comparison_dataset.number_of_samples
    # A back end that pays a fixed cost per job (Spark) answers the five questions in one.
    together = getattr(base_dataset, "_combined_extremes", None)
    if found is None and together is not None:
        found = together(comparison_dataset, feature_name)
    if found is not None:
        combined_std, base_max, comparison_max, base_min, comparison_min = found
    else:
        if method != "rice":
            combined_std = base_dataset.feature_combined_std(comparison_dataset, name=feature_name)
        base_max, comparison_max = base_dataset.feature_max(feature_name), comparison_dataset.feature_max(feature_name)
        base_min, comparison_min = base_dataset.feature_min(feature_name), comparison_dataset.feature_min(feature_name)
    if method != "rice" and is_missing(combined_std):
        # A column without a value has no spread: Spark answers None where pandas answers NaN.
        combined_std = math.nan
    # A decimal column's extremes (Spark answers in the column's type) span the edges as the doubles they read as.
    combined_max, combined_min = (float(value) if isinstance(value, Decimal) else value for value in (
        combined_extreme(max, base_max, comparison_max), combined_extreme(min, base_min, comparison_min)))
    infinite_ends = (np.isneginf(combined_min), np.isposinf(combined_max))
    if any(infinite_ends):
        # The edges span the finite values (their spread and extremes); the outer edges then open
        # to -inf and +inf, so infinite values fall in the first and last bins.
        spread = _finite_spread(base_dataset, comparison_dataset, feature_name)
        if spread is None:
            return np.array([combined_min, combined_max], dtype=np.float64)
        combined_std, combined_min, combined_max = spread
        edges = _spread_edges(method, combined_count, combined_std, combined_min, combined_max)
        if infinite_ends[0]:
            edges[0] = -np.inf
        if infinite_ends[1]:
            edges[-1] = np.inf
        return edges
    return _spread_edges(method, combined_count, combined_std if method != "rice" else None, combined_min,
                         combined_max)


def _finite_spread(base_dataset, comparison_dataset, feature_name):
    """(population standard deviation, minimum, maximum) of the column's finite values in both datasets;
    None when there are none. A dataset that computes it itself (a Spark dataset) does, where the rows are.
    """
    own = getattr(base_dataset, "combined_finite_spread", None)
    if own is not None:
        return own(comparison_dataset, feature_name)
    finite = _finite_values(base_dataset, comparison_dataset, feature_name)
    if not len(finite):
        return None
    return float(np.std(finite)), finite.min(), finite.max()


def _finite_values(base_dataset, comparison_dataset, feature_name) -> np.ndarray:
    values = np.concatenate([_as_numbers(dataset.get_segment_data(feature_name))
                             for dataset in (base_dataset, comparison_dataset)])
    return values[np.isfinite(values)]


def _spread_edges(method, combined_count, combined_std, combined_min, combined_max) -> np.ndarray:
    if method == "rice":
        number_of_bins = max(1, int(np.ceil(2.0 * combined_count**_CUBE_ROOT)))
    elif combined_std > 0.0 and _extent(combined_min, combined_max) != 0:
        # (A spread beside extremes of no extent, decimals spread exactly whose floats are one number, is one
        # bin, as a column of one value: its floats are what the edges cut.)
        bin_width = (3.49 * combined_std) / combined_count**_CUBE_ROOT
        number_of_bins = _extent(combined_min, combined_max) / bin_width if bin_width > 0.0 else np.inf
        # Also catches an infinite or undefined count.
        if not number_of_bins <= MAX_HISTOGRAM_BINS:
            number_of_bins = MAX_HISTOGRAM_BINS
    else:
        number_of_bins = 1

    # k = 0 .. ceil(number_of_bins): with a fractional count the last edge is
    # the first one at or beyond the maximum.
    steps = np.arange(number_of_bins + 1)
    if _wide_integers(combined_min, combined_max):
        return _integer_edges(steps / number_of_bins, int(combined_min), int(combined_max))
    return (steps / number_of_bins) * _extent(combined_min, combined_max) + combined_min


def _extent(low: Any, high: Any) -> Any:
    """``high - low``; of two integers (or booleans, as 0 and 1) worked out exactly before its one rounding:
    in the column's own type the extremes of an int8 column, or of hashes of both signs, would wrap, and
    numpy subtracts no booleans."""
    if all(isinstance(v, (int, np.integer, bool, np.bool_)) for v in (low, high)):
        return float(int(high) - int(low))
    return high - low


def _wide_integers(low: Any, high: Any) -> bool:
    """Whether the extremes are integers (not booleans) of which one float64 cannot hold."""
    return all(isinstance(v, (int, np.integer)) and not isinstance(v, (bool, np.bool_)) for v in (low, high)) \
        and max(abs(int(low)), abs(int(high))) > 2**53


def _integer_edges(fractions: np.ndarray, low: int, high: int) -> np.ndarray:
    """Edges at ``fractions`` of the way from ``low`` to ``high``, as integers: each the smallest integer at
    or above the edge the float path computes for the same values translated near 0, so every integer lies
    in the bin it lies in there (an integer is at least an edge exactly when it is at least its ceiling).
    An int64 array (uint64 beyond it, objects beyond both)."""
    offsets = [low + math.ceil(step) for step in (fractions * float(high - low)).tolist()]
    for dtype in (np.int64, np.uint64):
        info = np.iinfo(dtype)
        if int(info.min) <= min(offsets) and max(offsets) <= int(info.max):
            return np.array(offsets, dtype=dtype)
    return np.array(offsets, dtype=object)


def combined_extreme(pick, base_value, comparison_value):
    """``pick`` of the two extremes, leaving out a side that has none.

    A dataset without rows (or with only missing values) reports NaN, and ``max`` and
    ``min`` answer NaN or the other value depending on which argument it is.
    """
    if is_missing(base_value):
        # Neither side has one: NaN, whichever missing value (pandas' NA) the sides report.
        return math.nan if is_missing(comparison_value) else comparison_value
    if is_missing(comparison_value):
        return base_value
    return pick(base_value, comparison_value)


# The one key under which every missing value (None, NaN, NaT, pd.NA) of a column is
# counted. Each missing value read from a column is an object of its own, and NaN equals
# nothing, so without one shared key no missing value could be found again among the
# counter's keys; it sorts after every other class.
MISSING_CLASS = float("nan")


def _class_order(key: Any) -> Tuple[bool, Any]:
    return (key is MISSING_CLASS, key)


def class_keys(values) -> List[Any]:
    """``values`` as a list, every missing entry replaced by `MISSING_CLASS`."""
    keys = list(values)
    if keys:
        missing = missing_mask(np.array(keys + [None], dtype=object)[:-1])
        if missing.any():
            keys = [MISSING_CLASS if gone else key for key, gone in zip(keys, missing)]
    return keys


def calculate_conditionals_from_counter(
    target_counter: Dict[Any, int],
    feature_counter: Dict[Any, int],
    target_values: List[Any],
    feature_values: List[Any],
) -> np.ndarray:
    """Table of P(target class i | feature class j); classes in ascending order, empty classes all zero.

    A `MISSING_CLASS` key comes after every other class.
    """
    target_cats = sorted(target_counter.keys(), key=_class_order)
    feature_cats = sorted(feature_counter.keys(), key=_class_order)

    feature_count = len(feature_values)
    feature_class_prob = np.zeros(len(feature_cats), dtype=np.float64)
    if feature_count:
        feature_class_prob[:] = [feature_counter[key] / feature_count for key in feature_cats]

    rows = len(target_values)
    if len(feature_values) < rows:
        raise IndexError("list index out of range")
    table = np.zeros((len(target_cats), len(feature_cats)), dtype=np.float64)
    if rows:
        target_at = _positions(target_cats, target_values)
        feature_at = _positions(feature_cats, feature_values[:rows])
        # Whole counts are exact in float64, so the order of additions does not matter.
        np.add.at(table, (target_at, feature_at), 1.0)
        table /= rows
    return np.divide(table, feature_class_prob, out=np.zeros_like(table), where=feature_class_prob > 0.0)


def _positions(keys: List[Any], values: List[Any]) -> np.ndarray:
    """Position of each value among the sorted keys."""
    index = {key: i for i, key in enumerate(keys)}
    try:
        return np.fromiter((index[value] for value in values), dtype=np.intp, count=len(values))
    except KeyError as missing:
        raise ValueError(f"{missing.args[0]!r} is not in list") from None


def _as_numbers(values) -> np.ndarray:
    """Float64 array of ``values``, every missing entry (None, NaN, pd.NA) as NaN.  Instants and spans of every
    form and unit (Timestamp or date objects as a tree holds them, too) by their int64-nanosecond twin."""
    if isinstance(values, pd.Series) and values.dtype.kind in "iuf":
        return values.to_numpy(dtype=np.float64, na_value=np.nan)
    counts = ordered_counts(values)
    if counts is not None:
        values = counts
        if not isinstance(values, np.ndarray) or values.dtype != object:
            return pd.Series(values, copy=False).to_numpy(dtype=np.float64, na_value=np.nan)
    series = pd.Series(list(values), dtype=object)
    return series.where(series.notna(), np.nan).to_numpy(dtype=np.float64)


def calculate_conditional_probs(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    number_of_bins: int = 10,
    target_categorical: Optional[bool] = None,
) -> Dict[str, Tuple[np.ndarray, np.ndarray]]:
    """Per feature, the (base, comparison) tables of target class given feature class.

    The target is read one way for both datasets: categorical when ``target_categorical`` says so, by
    default as both datasets read it, else as the guess over both targets together
    (`shared_target_categorical`: a comparison half holding one class would read otherwise, and tables of
    different classes cannot be compared).  A column (or target) holding numbers in one dataset and text in
    the other is read as text in both (`shared_halves`).

    Categorical columns are counted by value, every other column by its quantile
    bin (1 .. number_of_bins) over both datasets together; both tables of a
    feature have the same rows and columns in the same order. Missing values form
    one class of their own (`MISSING_CLASS`, the last row or column), present in
    both tables whenever either dataset has one; bin edges ignore them.
    """

    conditional_dict: Dict[str, Tuple[np.ndarray, np.ndarray]] = {}

    if target_categorical is None:
        target_categorical = shared_target_categorical(base_dataset, comparison_dataset)
    base_target, comparison_target, target_categorical = shared_halves(
        base_dataset.target_name, base_dataset.target, comparison_dataset.target, bool(target_categorical))
    base_rows = len(base_target)
    targets_all = _joined(base_target, comparison_target)
    codes, categories = conditional_class_codes(targets_all, bool(target_categorical), number_of_bins)
    target_sides = [(codes[part], len(categories))
                    for part in (slice(0, base_rows), slice(base_rows, None))]

    categorical_features = base_dataset.categorical_features
    for feature_name in base_dataset.feature_names:
        base_values, comparison_values, is_categorical = shared_halves(
            feature_name, base_dataset.feature(feature_name), comparison_dataset.feature(feature_name),
            feature_name in categorical_features)
        # Bins do not change when a column is moved by a constant: decimals float64 cannot hold are binned by
        # their exact offsets.
        exact = None if is_categorical else exact_decimal_halves(base_dataset, comparison_dataset, base_values,
                                                                 comparison_values)
        if exact is not None:
            base_values, comparison_values = exact
        split = len(base_values)
        codes, categories = conditional_class_codes(
            _joined(base_values, comparison_values), is_categorical, number_of_bins)
        tables = [
            _conditional_table(target_codes, target_count, feature_codes, len(categories))
            for (target_codes, target_count), feature_codes in zip(target_sides, (codes[:split], codes[split:]))
        ]
        conditional_dict[feature_name] = (tables[0], tables[1])
    return conditional_dict


def _joined(first, second):
    """Both columns as one, base first; Series stay Series so numeric data stays numeric."""
    if isinstance(first, pd.Series) and isinstance(second, pd.Series):
        return pd.concat([first, second], ignore_index=True)
    return list(first) + list(second)


def conditional_class_codes(values, is_categorical: bool, number_of_bins: int = 10) -> Tuple[np.ndarray, List[Any]]:
    """(class code of each value, the sorted classes) of one column of the conditional tables.

    Categorical columns are classed by value; any other column by its quantile
    bin (1 .. number_of_bins) with edges from the finite values that are present
    (a single NaN or infinity would make edges NaN), every bin being a class;
    -inf is in the first bin and +inf in the last. Missing values form
    `MISSING_CLASS`, the last class, whenever the column has one.
    """
    if is_categorical:
        if isinstance(values, pd.Series):
            objects = values
        else:
            objects = np.empty(len(values), dtype=object)
            objects[:] = list(values)
        codes, uniques = pd.factorize(objects, use_na_sentinel=True)
        uniques = list(uniques)
        order = sorted(range(len(uniques)), key=lambda i: _class_order(uniques[i]))
        categories = [uniques[i] for i in order]
        position = np.empty(len(uniques) + 1, dtype=np.intp)
        position[order] = np.arange(len(uniques))
        position[-1] = len(uniques)
        # The sentinel -1 picks the last entry: the missing class.
        codes = position[codes]
        if (codes == len(uniques)).any():
            categories.append(MISSING_CLASS)
        return codes, categories
    numbers = _as_numbers(values)
    missing = np.isnan(numbers)
    # The edges come from the finite values; -inf falls in the first bin and +inf in the last.
    present = numbers[np.isfinite(numbers)]
    probabilities = [k / number_of_bins for k in range(number_of_bins)]
    edges = np.quantile(present, probabilities) if len(present) else np.full(number_of_bins, np.nan)
    codes = np.digitize(numbers, edges).astype(np.intp) - 1
    infinite = np.isinf(numbers)
    if infinite.any():
        codes[infinite] = np.where(numbers[infinite] > 0, number_of_bins - 1, 0)
    categories: List[Any] = list(range(1, number_of_bins + 1))
    if missing.any():
        codes[missing] = number_of_bins
        categories.append(MISSING_CLASS)
    return codes, categories


def _conditional_table(target_codes: np.ndarray, target_count: int, feature_codes: np.ndarray,
                       feature_count: int) -> np.ndarray:
    """P(target class | feature class) from class codes; a feature class without rows is all zero."""
    rows, samples = len(target_codes), len(feature_codes)
    feature_class_prob = np.zeros(feature_count, dtype=np.float64)
    if samples:
        feature_class_prob[:] = np.bincount(feature_codes, minlength=feature_count) / samples
    if samples < rows:
        raise IndexError("list index out of range")
    table = count_codes(target_codes, feature_codes[:rows], target_count, feature_count).astype(np.float64)
    if rows:
        table /= rows
    return np.divide(table, feature_class_prob, out=np.zeros_like(table), where=feature_class_prob > 0.0)
