"""Dataset utilities shared by the datasets, their builders, the drift measures and the scans.

Row splitting and column-kind guessing (also offered by ``vexo_lanthor.core.utils``).
This module must not import ``vexo_lanthor.core.utils`` at module level: that
module re-exports names from here.
"""

from __future__ import annotations

from typing import List, Sequence, Union

import numpy as np
import pandas as pd

# Below this share of distinct values per row a column is categorical whatever its type.
DISTINCT_RATIO_THRESHOLD = 0.001


# ---------------------------------------------------------------------------
# Splitting and column kinds
# ---------------------------------------------------------------------------


def _split_positions(positions, share, random_seed):
    # scikit-learn is imported here, not at module level: importing the dataset
    # package must stay cheap, and most callers never split.
    from sklearn.model_selection import train_test_split

    kept, held_out = train_test_split(positions, test_size=share, random_state=random_seed)
    return kept, held_out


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
        training, testing = _split_positions(list(range(n - 1)), testing_share, random_seed)
        return tuple(training), (n - 1,), tuple(testing)

    if validation_share == 1:
        return (), tuple(range(n)), ()

    positions = list(range(n))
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
    # The bare "mixed" kind (e.g. texts beside floats) is not counted.
    return pd.api.types.infer_dtype(values).startswith("mixed-")


def ensure_mutual_exclusion(new_list: Sequence[str], other_lists: Sequence[Sequence[str]]) -> None:
    """Remove, in place, the first occurrence of each feature of ``new_list`` from every other list."""
    for other in other_lists:
        for feature in new_list:
            if feature in other:
                other.remove(feature)


def _numeric_type_names() -> list[str]:
    return ["int16", "int32", "int64", "float16", "float32", "float64"]


def guess_cont_cat_col(data=None, names_col=None):
    """Guess (categorical, continuous) column names of a DataFrame or 2-D array.

    A column is categorical when its distinct values per row fall below 0.001,
    or when its type is not one of the numeric type names (int16..int64,
    float16..float64).  The continuous names are those of ``names_col`` that
    are not categorical.  Both results are arrays of text, sorted.
    """
    numerics = _numeric_type_names()
    categorical = []
    if isinstance(data, pd.DataFrame):
        rows = len(data)
        for label in data.columns:
            column = data[label]
            if len(column.unique()) / rows < DISTINCT_RATIO_THRESHOLD:
                categorical.append(label)
            elif str(column.dtype) not in numerics:
                categorical.append(label)
    elif isinstance(data, np.ndarray):
        rows = data.shape[0]
        for i in range(data.shape[1]):
            if len(np.unique(data[:, i])) / rows < DISTINCT_RATIO_THRESHOLD:
                categorical.append(names_col[i])
        if str(data.dtype) not in numerics:
            categorical = names_col.copy()

    categorical_set = set(categorical)
    continuous_set = set(names_col) - categorical_set
    return _as_text_array(categorical_set), _as_text_array(continuous_set)


def _as_text_array(labels) -> np.ndarray:
    # Sorted by text form so that results are reproducible from run to run.
    return np.array(sorted(str(label) for label in labels), dtype=str)
