"""Which column of a parent a column of a state made from it stands for, where the statement between them
kept the columns in order.

A scaler, an imputer, a `FunctionTransformer` of a ufunc, a ufunc applied to a table, `.to_numpy()` or
`.values` hand back a value whose k-th column is the k-th column of the table they were given, its values
mapped one by one. One rule serves every such step: its columns cross to the parent's by position, and only
there, whatever either side calls them. A column-keeping scaler given a frame that hands back a frame with
the same names still maps the values (a match by name would find the child's scaled values nowhere in the
parent); an array made from an array names its columns no better than by position.

Where the scan saw the call (`kept_columns_source`, at its return into the script), the state records the
state it keeps the columns of, and the crossing follows that record. Where it did not (a state built
otherwise), an unlabelled array's made-up names say nothing of what a column holds, and the claim is read
from the values: the two states have the same rows and width, and each column of the array is an
order-keeping function of the parent's column at the same position over the rows where that column is
present (an imputer fills the others). A transformer that reorders, drops, widens (one-hot) or mixes
columns fails the check, and the walk says it cannot cross. The same holds for a frame that names its
columns itself but holds none of the parent's names (a transformer's `set_output("pandas")`: `pca0`,
`pca1`, ...), and for a view of a recorded array that moved its columns (`arr[:, ::-1]`): names link
nothing there, only the values may. So for a pick the scan saw made from such a step of its own statement
(`scaler.transform(X).iloc[:, ::-1]` of a scaler giving frames): it carries the table's names over values
the scaler mapped, and is linked to the table only by a crossing read from the values. A state that holds
the parent's names and that the scan did not see made by such a call is matched by name: a change written
into a table keeps its names and order, and must stay the place where the walk stops.
"""

from __future__ import annotations

import weakref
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


# How many states a chain of column records is followed through.
_KEPT_MOST = 64


class _JudgedCrossings:
    """Crossings already judged: a walk asks for the same pair at every step and feature.

    By the two states and the objects they hold (a state that takes another value is judged again). An entry
    holds its states only weakly and goes with either of them, so no crossing outlives its scan; the column
    arrays the entries hold stay within `most_bytes` (the least recently asked go first), and a crossing
    larger than that is not kept at all.
    """

    def __init__(self, most_entries: int = 64, most_bytes: int = 32 << 20) -> None:
        self.most_entries = most_entries
        self.most_bytes = most_bytes
        self._entries: OrderedDict[tuple[Any, ...], tuple[Any, Any, Optional[ColumnCrossing], int]] = OrderedDict()
        self.bytes_held = 0

    def __len__(self) -> int:
        return len(self._entries)

    @staticmethod
    def _key(child: AbstractDataState, parent: AbstractDataState, kept: bool) -> tuple[Any, ...]:
        return id(child), id(parent), id(child.value), id(parent.value), kept

    def get(self, child: AbstractDataState, parent: AbstractDataState, kept: bool) -> tuple[bool, Any]:
        """(whether the pair was judged, its crossing)."""
        key = self._key(child, parent, kept)
        entry = self._entries.get(key)
        if entry is None or entry[0]() is not child or entry[1]() is not parent:
            return False, None
        self._entries.move_to_end(key)
        return True, entry[2]

    def put(self, child: AbstractDataState, parent: AbstractDataState, kept: bool,
            crossing: Optional[ColumnCrossing]) -> None:
        size = 0 if crossing is None else sum(made.nbytes + source.nbytes for made, source in crossing._values.values())
        if size > self.most_bytes:
            return
        key = self._key(child, parent, kept)
        self._drop(key)

        def gone(_reference: Any, key: tuple[Any, ...] = key) -> None:
            self._drop(key)

        try:
            references = weakref.ref(child, gone), weakref.ref(parent, gone)
        except TypeError:
            return
        self._entries[key] = (*references, crossing, size)
        self.bytes_held += size
        while self._entries and (len(self._entries) > self.most_entries or self.bytes_held > self.most_bytes):
            self._drop(next(iter(self._entries)))

    def _drop(self, key: tuple[Any, ...]) -> None:
        entry = self._entries.pop(key, None)
        if entry is not None:
            self.bytes_held -= entry[3]

    def clear(self) -> None:
        self._entries.clear()
        self.bytes_held = 0


_JUDGED = _JudgedCrossings()


# Methods of a pandas table that hand back its values as an array, column for column.
_VALUE_READS = frozenset({"to_numpy", "values", "__array__"})
# Scikit-learn transformers that map each column on its own, keeping the columns and their order (an
# imputer may drop a column with no value at all: the width check below refuses the crossing then).
_KEEPING_TRANSFORMERS = frozenset({
    "sklearn.preprocessing.StandardScaler", "sklearn.preprocessing.MinMaxScaler",
    "sklearn.preprocessing.MaxAbsScaler", "sklearn.preprocessing.RobustScaler",
    "sklearn.preprocessing.QuantileTransformer", "sklearn.preprocessing.PowerTransformer",
    "sklearn.impute.SimpleImputer", "sklearn.impute.KNNImputer",
})
_TRANSFORMS = frozenset({"transform", "fit_transform", "wrapped"})


def _public_name(kind: type) -> str:
    module = kind.__module__
    if module.startswith("sklearn."):
        # sklearn.preprocessing._data -> sklearn.preprocessing: the name the user imports it under.
        module = ".".join(part for part in module.split(".") if not part.startswith("_"))
    return f"{module}.{kind.__qualname__}"


def keeps_columns(transformer: Any) -> bool:
    """Whether a fitted transformer maps each column on its own and keeps the columns in order."""
    kind = type(transformer)
    if not kind.__module__.startswith("sklearn."):
        return False
    name = _public_name(kind)
    if name == "sklearn.preprocessing.FunctionTransformer":
        func = getattr(transformer, "func", None)
        return func is None or isinstance(func, np.ufunc)
    return name in _KEEPING_TRANSFORMERS


def kept_columns_source(called_frame: Any, returned: Any) -> Any:
    """The object whose columns `returned`, handed back by the call running in `called_frame`, keeps in
    order one for one; None where the call is not known to keep them.

    Read at the call's return: a table's `.to_numpy()`, `.values` or a one-input ufunc (`np.log1p(frame)`)
    keeps the table's columns; a column-keeping transformer's `transform` keeps its input's."""
    if called_frame is None:
        return None
    code = called_frame.f_code
    if not code.co_argcount or code.co_varnames[0] != "self":
        return None
    try:
        frame_locals = called_frame.f_locals
        bound = frame_locals["self"]
    except (KeyError, AttributeError):
        return None
    if bound is returned:
        return None
    name = code.co_name
    if isinstance(bound, (pd.DataFrame, pd.Series)):
        if name in _VALUE_READS:
            return bound
        if name == "__array_ufunc__":
            ufunc, method = frame_locals.get("ufunc"), frame_locals.get("method")
            inputs = frame_locals.get("inputs", ())
            if (isinstance(ufunc, np.ufunc) and ufunc.nin == 1 and ufunc.nout == 1 and method == "__call__"
                    and len(inputs) == 1 and inputs[0] is bound):
                return bound
        return None
    if name in _TRANSFORMS and code.co_argcount >= 2 and keeps_columns(bound):
        return frame_locals.get(code.co_varnames[1])
    return None


def columns_in_place(view: np.ndarray, base: np.ndarray) -> bool:
    """Whether each column of `view`, a view of `base`'s elements, is `base`'s column at the same position
    (the view picks rows only). Read from the layout: same width, same step between columns, and the view's
    first element in `base`'s first column. A layout it cannot read so is taken as columns moved."""
    if view.ndim != base.ndim or view.ndim > 2:
        return False
    if view.ndim == 1:
        return True
    if view.shape[1] != base.shape[1] or view.strides[1] != base.strides[1] or not base.strides[1]:
        return False
    offset = view.__array_interface__["data"][0] - base.__array_interface__["data"][0]
    if base.flags.c_contiguous:
        return (offset % base.strides[0]) // base.strides[1] == 0
    if base.flags.f_contiguous:
        return offset // base.strides[1] == 0
    return False


def keeps_columns_of(child: AbstractDataState, parent: AbstractDataState) -> bool:
    """Whether the scan saw `child` made from `parent` by calls that keep the columns in order: its record
    leads there directly or through the nameless states between them (`scaler.transform(X.to_numpy())`)."""
    source, steps = child.columns_kept_from, 0
    while source is not None and steps < _KEPT_MOST:
        if source is parent:
            return True
        source, steps = getattr(source, "columns_kept_from", None), steps + 1
    return False


def needs_crossing(child: AbstractDataState, parent: AbstractDataState) -> bool:
    """Whether no name links a column of the child to one of the parent, which names its own: the child
    holds none of the parent's names, made up (an array) or its own (a transformer's frame, `pca0`,
    `pca1`, ...). Then only a crossing, never a match by name, links a column of one to one of the other."""
    if child.columns_moved_from is parent:
        return True
    if not parent.names_its_own_columns:
        return False
    parent_features = set(parent.features)
    return not any(feature in parent_features for feature in child.features)


class _Unlinked:
    """The parent's name of a child's column that no column of the parent stands for: never one of the
    parent's names (a column may be called None)."""

    def __repr__(self) -> str:
        return "UNLINKED"


UNLINKED = _Unlinked()


def parent_names(child: AbstractDataState, parent: AbstractDataState, names: Any) -> list:
    """The parent's name of each of `names`, columns of the child: the same name; across a statement that
    kept the columns in order (`column_crossing`), the parent's column at the same position; `UNLINKED`
    where only a crossing may link the two (`needs_crossing`) and the values show none, whatever the
    child's columns are called."""
    crossing = column_crossing(child, parent)
    if crossing is not None:
        return [crossing.columns.get(name, name) for name in names]
    if needs_crossing(child, parent):
        return [UNLINKED for _name in names]
    return list(names)


def column_crossing(child: AbstractDataState, parent: AbstractDataState) -> Optional[ColumnCrossing]:
    """The crossing from the child's columns to the parent's, or None where the statement between them
    did not keep the columns in order (or either state no longer holds its values)."""
    if not child.value_held or not parent.value_held:
        return None
    kept = keeps_columns_of(child, parent)
    if not kept and not needs_crossing(child, parent):
        return None
    judged, crossing = _JUDGED.get(child, parent, kept)
    if judged:
        return crossing
    crossing = _judge(child, parent, by_call=kept)
    _JUDGED.put(child, parent, kept, crossing)
    return crossing


def _judge(child: AbstractDataState, parent: AbstractDataState, by_call: bool = False) -> Optional[ColumnCrossing]:
    """The crossing by position; `by_call` where the call is known to keep the columns, else each column
    must keep the order of the parent's column at its position."""
    child_features, parent_features = list(child.features), list(parent.features)
    if len(child_features) != len(parent_features) or len(child) != len(parent) or not len(child):
        return None
    made_frame, source_frame = child.dataframe, parent.dataframe
    columns, values = {}, {}
    for position, (made_name, source_name) in enumerate(zip(child_features, parent_features)):
        made = made_frame.iloc[:, position].to_numpy()
        source = source_frame.iloc[:, position].to_numpy()
        if not by_call and not _keeps_order(source, made):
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
