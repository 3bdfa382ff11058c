"""The protected-attribute settings shared by all bias work.

Dataset builders, bias scans, segment trees, pipelines and snapshots read the
five fields by name; the configuration decorators build one from a
"bias_params" section entry.
"""

from __future__ import annotations

import dataclasses
import numbers
from dataclasses import dataclass
from typing import Any, Optional

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

from vexo_lanthor._ordering import plain


@dataclass
class BiasParams:
    protected: str | None
    privileged: Any | None
    unprivileged: Any | None
    positive_outcome_label: Any | None
    negative_outcome_label: Any | None


def label_as_held(label: Any, column: Any) -> Any:
    """``label`` as the value it names among ``column``'s, in the kind the column holds.

    A dataset reads text that spells numbers as those numbers (a CSV's "1"/"0" target becomes 1/0), and a
    column may hold as text what a caller names by a number: a label of text that spells a number, against
    a column of numbers, is that number ("1" is 1); a number against a column of text is the one text of the
    column that spells it (1 is "1"). Any other label (a list: each member), and a label of the column's own
    kind, is returned as it is; so is one that names no value of the column either way.
    """
    if isinstance(label, (list, tuple)):
        return type(label)(label_as_held(member, column) for member in label)
    if label is None or isinstance(label, (bool, np.bool_)) or not isinstance(column, (pd.Series, pd.Index)) \
            or not len(column):
        return label
    dtype = column.dtype
    held = _held_kind(column)
    if isinstance(label, (str, np.str_)):
        if held != "numbers":
            return label
        number = pd.to_numeric(pd.Series([str(label)]), errors="coerce").iloc[0]
        if pd.isna(number):
            return label
        if (getattr(dtype, "kind", "f") in "iu" or held == "numbers" and dtype == object) \
                and float(number).is_integer():
            return int(number)
        return plain(number)
    if not isinstance(label, (numbers.Number, np.number)) or held != "text":
        return label
    distinct = pd.unique(column.astype(object)[column.notna()].to_numpy())
    texts = [value for value in distinct if isinstance(value, (str, np.str_))]
    if not texts:
        return label
    read = pd.to_numeric(pd.Series(texts, dtype=object), errors="coerce").to_numpy(dtype=np.float64)
    matches = [text for text, number in zip(texts, read) if number == label]
    return plain(matches[0]) if len(matches) == 1 else label


# What `pandas.api.types.infer_dtype` calls a column of numbers held as objects.
_NUMBER_OBJECTS = frozenset({"integer", "floating", "mixed-integer-float", "decimal"})


def _held_kind(column: Any) -> str:
    """"numbers", "booleans" or "text" (any other kind) of the values ``column`` holds."""
    dtype = column.dtype
    if is_bool_dtype(dtype):
        return "booleans"
    if is_numeric_dtype(dtype):
        return "numbers"
    if dtype == object:
        inferred = pd.api.types.infer_dtype(column, skipna=True)
        if inferred in _NUMBER_OBJECTS:
            return "numbers"
        if inferred == "boolean":
            return "booleans"
    return "text"


def params_as_held(params: Optional["BiasParams"], dataset: Any) -> Optional["BiasParams"]:
    """``params`` with each label read as `label_as_held` reads it against its column of ``dataset``: the
    outcome labels against the target (the predictions without one), the groups against the protected
    attribute. ``params`` itself when nothing changes, a new `BiasParams` otherwise (the caller's is kept)."""
    if params is None or dataset is None:
        return params
    target = getattr(dataset, "target", None)
    if not isinstance(target, (pd.Series, pd.Index)) or not len(target):
        target = getattr(dataset, "prediction", None)
    protected = getattr(dataset, "protected", None)
    read = dict(positive_outcome_label=label_as_held(params.positive_outcome_label, target),
                negative_outcome_label=label_as_held(params.negative_outcome_label, target),
                privileged=label_as_held(params.privileged, protected),
                unprivileged=label_as_held(params.unprivileged, protected))
    changed = {name: value for name, value in read.items() if not _same(value, getattr(params, name))}
    return dataclasses.replace(params, **changed) if changed else params


def _same(one: Any, other: Any) -> bool:
    return type(one) is type(other) and (one is other or one == other)
