"""Which column of a parent a column of an unlabelled array stands for, where the statement between them
kept the columns in order.

A scaler, an imputer, a `FunctionTransformer` of a monotone ufunc, `.to_numpy()` or `.values` hand back an
array whose k-th column is the k-th column of the table they were given, its values mapped one by one
in order. The array's columns carry made-up names, which say nothing of what they hold; the root-cause
walk goes on from such a column to the table's column at the same position, and only there. The claim is
read from the values, not from the kind of the call: the two states have the same rows and width, and
each column of the array is an order-keeping function of the parent's column at the same position over
the rows where that column is present (an imputer fills the others). A transformer that reorders, drops,
widens (one-hot) or mixes columns fails the check, and the walk says it cannot cross.
"""

from __future__ import annotations

from collections import OrderedDict
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Hashable, Optional

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState


@dataclass(frozen=True)
class ColumnCrossing:
    """The parent's column for each of the child's columns, and the parent's value of each child value."""

    columns: dict[Hashable, Hashable]
    _values: dict[Hashable, tuple[np.ndarray, np.ndarray]] = field(repr=False, default_factory=dict)

    def parent_values(self, child_feature: Hashable, values: list) -> list:
        """The parent's values in the rows where the child's column holds `values` (one per value found)."""
        made, source = self._values[child_feature]
        found = []
        for value in values:
            try:
                rows = np.flatnonzero(made == value)
            except TypeError:
                rows = np.array([], dtype=int)
            if len(rows):
                found.append(source[rows[0]])
        return found


# Crossings already judged, by the two states' ids: a walk asks for the same pair at every step and feature.
_KEPT: OrderedDict[tuple[Any, ...], Optional[ColumnCrossing]] = OrderedDict()
_KEPT_MOST = 64


def needs_crossing(child: AbstractDataState, parent: AbstractDataState) -> bool:
    """Whether the child's columns carry made-up names that the parent, which names its own, does not hold:
    then only a crossing, never a match by name, links a column of one to a column of the other."""
    if child.names_its_own_columns or not parent.names_its_own_columns:
        return False
    parent_features = set(parent.features)
    return not any(feature in parent_features for feature in child.features)


def column_crossing(child: AbstractDataState, parent: AbstractDataState) -> Optional[ColumnCrossing]:
    """The crossing from the child's columns to the parent's, or None where the statement between them
    did not keep the columns in order (or either state no longer holds its values)."""
    if not needs_crossing(child, parent) or not child.value_held or not parent.value_held:
        return None
    key = (child.state_id, parent.state_id)
    if key in _KEPT:
        _KEPT.move_to_end(key)
        return _KEPT[key]
    crossing = _judge(child, parent)
    _KEPT[key] = crossing
    if len(_KEPT) > _KEPT_MOST:
        _KEPT.popitem(last=False)
    return crossing


def _judge(child: AbstractDataState, parent: AbstractDataState) -> Optional[ColumnCrossing]:
    child_features, parent_features = list(child.features), list(parent.features)
    if len(child_features) != len(parent_features) or len(child) != len(parent) or not len(child):
        return None
    made_frame, source_frame = child.dataframe, parent.dataframe
    columns, values = {}, {}
    for position, (made_name, source_name) in enumerate(zip(child_features, parent_features)):
        made = made_frame.iloc[:, position].to_numpy()
        source = source_frame.iloc[:, position].to_numpy()
        if not _keeps_order(source, made):
            return None
        columns[made_name] = source_name
        values[made_name] = (made, source)
    return ColumnCrossing(columns=columns, _values=values)


def _keeps_order(source: np.ndarray, made: np.ndarray) -> bool:
    """Whether `made` is an order-keeping (rising or falling) function of `source` where `source` is present."""
    present = ~np.asarray(pd.isna(source), dtype=bool)
    if np.asarray(pd.isna(made), dtype=bool)[present].any():
        return False
    source, made = source[present], made[present]
    if not len(source):
        return True
    try:
        source_numbers = np.asarray(source, dtype=np.float64)
        made_numbers = np.asarray(made, dtype=np.float64)
    except (TypeError, ValueError):
        # Texts and other values: a copy into an array keeps them as they are.
        return bool(np.all(source == made))
    order = np.argsort(source_numbers, kind="stable")
    step_in = np.diff(source_numbers[order])
    step_out = np.diff(made_numbers[order])
    if np.any(step_out[step_in == 0] != 0):
        return False
    rising = step_out[step_in > 0]
    return bool(np.all(rising >= 0) or np.all(rising <= 0))
