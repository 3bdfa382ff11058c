"""Per-feature data-issue checks of a comparison DataFrame against a base DataFrame.

`get_data_issues` calls them; each answers one question about one feature (or about the
column labels) and returns a new object.
"""

from __future__ import annotations

from typing import Any, Iterable, List, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordering import total_key


def sorted_values(values: Iterable[Any]) -> List[Any]:
    """``values`` in ascending natural order, the missing values after all others.

    Missing values cannot be ordered against text (and NaN not even against numbers), so
    they are set apart and ordered by a total key (type name, then text form). Values
    that are not missing sort exactly as `sorted` sorts them, errors included.
    """
    present, missing = [], []
    for value in values:
        (missing if is_missing(value) else present).append(value)
    present.sort()
    missing.sort(key=total_key)
    return present + missing


def distinct_values(column: pd.Series) -> List[Any]:
    """The column's distinct values as plain values, each missing value once.

    Hash-based (pandas ``unique``, or value counts for objects) rather than a set of every
    row: one pass, and the missing entries of a column collapse into one value instead of
    one per row.
    """
    if column.dtype == object:
        # pandas' unique hashes every text by its encoded bytes; counting hashes the objects
        # with Python's own (cached) hashes, several times faster, same distinct values.
        return column.value_counts(dropna=False, sort=False).index.tolist()
    # Through a Series so each value comes out as iterating the column yields it
    # (Python numbers, Timestamps rather than raw datetime64 integers).
    return pd.Series(pd.unique(column), dtype=column.dtype).tolist()


def strictly_less(left: Any, right: Any) -> bool:
    """``left < right`` as a plain truth value; a comparison with pandas' NA holds no more than one with NaN,
    nor one with None (the extreme Spark gives a column without a value)."""
    if left is None or right is None:
        return False
    outcome = left < right
    # A missing extreme of a nullable column compares as NA: no finding, as with NaN.
    return outcome is not pd.NA and bool(outcome)


def missing_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]:
    """Column labels of the base frame that the comparison frame lacks, ascending."""
    return sorted_values(set(base_dataset.columns) - set(comparison_dataset.columns))


def unknown_features(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame) -> List[str]:
    """Column labels of the comparison frame that the base frame lacks, ascending."""
    return sorted_values(set(comparison_dataset.columns) - set(base_dataset.columns))


def categories_not_in(categories: Iterable[Any], others: Iterable[Any]) -> List[Any]:
    """The ``categories`` that ``others`` lack, ascending, the missing one last.

    Every missing value (None, any NaN, NaT, pandas' NA) is one category, "missing": two NaN objects
    are not equal to each other, and a column read twice, or stored with another missing marker
    (a text column as floats, a nullable column as NA), would otherwise show a category "nan" on
    each side. The missing category is given as the first missing value of ``categories``.
    """
    categories, others = list(categories), list(others)
    present_others = {value for value in others if not is_missing(value)}
    found = sorted_values({value for value in categories if not is_missing(value)} - present_others)
    missing = [value for value in categories if is_missing(value)]
    if missing and not any(is_missing(value) for value in others):
        found.append(missing[0])
    return found


def categorical_feature_missing(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> List[Any]:
    """Values of the base column that the comparison column lacks, ascending, missing values last."""
    return categories_not_in(distinct_values(base_dataset[afeature]), distinct_values(comparison_dataset[afeature]))


def categorical_feature_unrecognized(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> List[Any]:
    """Values of the comparison column that the base column lacks, ascending, missing values last."""
    return categories_not_in(distinct_values(comparison_dataset[afeature]), distinct_values(base_dataset[afeature]))


def continuous_feature_below_base_min(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> Optional[float]:
    """The comparison minimum when it lies strictly below the base minimum, else None."""
    min_base = np.min(base_dataset[afeature])
    min_comparison = np.min(comparison_dataset[afeature])
    if strictly_less(min_comparison, min_base):
        return min_comparison
    return None


def continuous_feature_above_base_max(
    base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str
) -> Optional[float]:
    """The comparison maximum when it lies strictly above the base maximum, else None."""
    max_base = np.max(base_dataset[afeature])
    max_comparison = np.max(comparison_dataset[afeature])
    if strictly_less(max_base, max_comparison):
        return max_comparison
    return None


def identical_values(base_dataset: pd.DataFrame, comparison_dataset: pd.DataFrame, afeature: str) -> bool:
    """Whether both frames have the feature, the same number of rows, and equal values row for row.

    A missing value equals nothing, another missing value included.
    """
    if afeature not in base_dataset.columns:
        return False
    if afeature not in comparison_dataset.columns:
        return False
    if base_dataset.shape[0] != comparison_dataset.shape[0]:
        return False
    base_column, comparison_column = base_dataset[afeature], comparison_dataset[afeature]
    if not base_column.index.equals(comparison_column.index):
        # pandas pairs the rows by label and refuses columns labelled differently: a row
        # whose label the other frame lacks (or repeats) has no partner, so nothing is identical.
        if not (base_column.index.is_unique and comparison_column.index.is_unique):
            return False
        if not comparison_column.index.isin(base_column.index).all():
            return False
        comparison_column = comparison_column.reindex(base_column.index)
    if isinstance(base_column.dtype, pd.CategoricalDtype) or isinstance(comparison_column.dtype, pd.CategoricalDtype):
        # Categoricals refuse comparison unless both declare the same categories; their values decide.
        base_column, comparison_column = base_column.astype(object), comparison_column.astype(object)
    equal = np.equal(base_column, comparison_column)
    if isinstance(equal, pd.Series) and equal.dtype != bool:
        # Nullable columns compare to NA where a value is missing: that is no match.
        equal = equal.fillna(False)
    return bool(np.all(np.asarray(equal, dtype=bool)))
