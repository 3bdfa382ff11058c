"""Column helpers over the user's tables: unique column names, and a categorical/numerical column split.

The pandas data-state kind takes its feature names and frame labels from `unique_cols_for_dataframe`.
"""

from collections.abc import Sequence
from typing import Any, Hashable, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._two_valued import is_two_valued

NUMERIC_TYPE_NAMES = ("int16", "int32", "int64", "float16", "float32", "float64")
# A column whose distinct values are fewer than this share of its rows is categorical.
CATEGORICAL_THRESHOLD = 0.001


def unique_cols_for_dataframe(df: pd.DataFrame) -> list[str]:
    """Text form of each column label; repeated labels get "_0", "_1", ... in order of occurrence."""
    names = [str(label) for label in df.columns]
    # Labels are compared as they are (1 and 1.0 are one label, 1 and "1" are two), not by their text.
    seen: dict[Hashable, list[int]] = {}
    for position, label in enumerate(df.columns):
        if label not in seen:
            seen[label] = [position, 0]
            continue
        first_position, repeats = seen[label]
        if repeats == 0:
            names[first_position] += "_0"
        seen[label][1] = repeats + 1
        names[position] += f"_{repeats + 1}"
    return names


def guess_num_cat_col(
    data: Any = None, names_col: Optional[Sequence[str]] = None
) -> tuple[list[Hashable], list[Hashable]]:
    """Split the columns of a DataFrame or a 2-D array into (categorical, numerical) names.

    A column is categorical when its distinct values are fewer than one per thousand rows or its present
    values take exactly two distinct values, one of them repeated (`is_two_valued`: a 0/1 label whatever the
    rows), numerical when
    its element type is one of `NUMERIC_TYPE_NAMES`; a categorical column is never numerical. A table
    without rows has no categorical column. The order within each list is not defined.
    """
    categorical: list[Hashable] = []
    numerical: list[Hashable] = []
    numeric_type_names = list(NUMERIC_TYPE_NAMES)
    if isinstance(data, pd.DataFrame):
        row_count = len(data)
        for position, label in enumerate(data.columns):
            # By position: a repeated label would select several columns at once.
            column = data.iloc[:, position]
            if row_count and (column.nunique() / row_count < CATEGORICAL_THRESHOLD or _two_classes(column)):
                categorical.append(label)
            if column.dtype in numeric_type_names:
                numerical.append(label)
    elif isinstance(data, np.ndarray):
        if names_col is None:
            raise ValueError("No name columns specified.")
        row_count = data.shape[0]
        for position in range(data.shape[1]):
            values = data[:, position]
            if row_count and (len(np.unique(values)) / row_count < CATEGORICAL_THRESHOLD
                              or _two_classes(pd.Series(values))):
                categorical.append(names_col[position])
        if data.dtype in numeric_type_names:
            numerical = list(names_col)
    categorical_names = set(categorical)
    return list(categorical_names), list(set(numerical) - categorical_names)


def _two_classes(column: pd.Series) -> bool:
    # Two values over more than two present cells: one of them repeats.
    return int(column.count()) > 2 and is_two_valued(column)
