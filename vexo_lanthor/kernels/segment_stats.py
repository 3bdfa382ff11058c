"""Per-segment association values for the pipeline steps: one built-in measure per
feature, evaluated on many row sets (segment and group masks) at once.

The native segstats area takes up to 64 row sets per pass over the rows, as a
bitset per row; ``vexo_lanthor.kernels.association`` turns its sums into
values.  Only the built-in ``pearsons``, ``pointbiserial``, ``cramersv``,
``rankbiserial`` and ``numpy.corrcoef``, named by the caller, on NaN-free
numeric or coded columns are taken; anything else is left to the reference,
which calls the measure per row set.
"""

from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor import _native
from vexo_lanthor.kernels import association

__all__ = ["NATIVE_AVAILABLE", "measure_value", "segment_measure_grid", "segment_measure_grid_reference"]

_area = getattr(_native, "segstats", None)
NATIVE_AVAILABLE = _area is not None

# Row sets per native pass: one bit each in a 64-bit word per row.
_SETS_PER_PASS = 64


def measure_value(measure: Callable, x: Any, y: Any) -> float:
    """The value the steps read: ``measure(x, y).value``, or element [0, 1] for ``numpy.corrcoef``."""
    if measure is np.corrcoef:
        return float(np.corrcoef(x, y)[0, 1])
    return measure(x, y).value


def segment_measure_grid_reference(columns: Sequence[np.ndarray], paired: np.ndarray,
                                   row_masks: Sequence[np.ndarray], measures: Sequence[Callable],
                                   feature_first: Sequence[bool]) -> np.ndarray:
    """``values[m, f]``: ``measures[f]`` of column f and ``paired`` over the rows of ``row_masks[m]``.

    The column comes first when ``feature_first[f]``, else ``paired`` does.
    """
    values = np.full((len(row_masks), len(columns)), np.nan)
    for m, mask in enumerate(row_masks):
        mask = np.asarray(mask, dtype=bool)
        for f, column in enumerate(columns):
            x, y = np.asarray(column)[mask], np.asarray(paired)[mask]
            values[m, f] = measure_value(measures[f], *((x, y) if feature_first[f] else (y, x)))
    return values


def _numeric(values: np.ndarray) -> Optional[np.ndarray]:
    return association.sum_numbers(values)


def _codes(values: np.ndarray) -> Optional[tuple[np.ndarray, int]]:
    """Category codes in order of first appearance, or None for missing values or mixed kinds."""
    values = np.asarray(values)
    if values.dtype.kind == "O":
        inferred = pd.api.types.infer_dtype(values, skipna=False)
        if inferred not in ("string", "integer", "boolean", "empty"):
            return None
    elif values.dtype.kind not in "biufU" or (values.dtype.kind == "f" and np.isnan(values).any()):
        return None
    codes, uniques = pd.factorize(values)
    if (codes < 0).any():
        return None
    return codes.astype(np.int32), len(uniques)


def _values_for(name: str, columns: list, paired: np.ndarray, first: bool, member: np.ndarray, n_sets: int,
                masks: np.ndarray) -> Optional[np.ndarray]:
    """``values[s, f]`` of one measure for a group of columns that share its argument order, or None."""
    if name in ("pearsons", "pointbiserial", "corrcoef"):
        numbers = [_numeric(column) for column in columns]
        b = _numeric(paired)
        if b is None or any(a is None for a in numbers):
            return None
        sums = np.empty((n_sets, len(columns), 10))
        _area.segment_pearson(member, n_sets, np.ascontiguousarray(np.stack(numbers)), b, sums)
        if name != "corrcoef":
            return association.pearson_values(sums)
        values, unsure = association.corrcoef_values(sums)
        for s, f in zip(*np.nonzero(unsure)):
            x, y = columns[f][masks[s]], paired[masks[s]]
            values[s, f] = measure_value(np.corrcoef, *((x, y) if first else (y, x)))
        return values
    if name == "cramersv":
        coded = [_codes(column) for column in columns]
        paired_codes = _codes(paired)
        if paired_codes is None or any(c is None for c in coded):
            return None
        k = np.array([c[1] for c in coded], dtype=np.int64)
        out = np.empty((n_sets, int(k.sum()) * paired_codes[1]), dtype=np.int64)
        _area.segment_code_counts(member, n_sets, np.ascontiguousarray(np.stack([c[0] for c in coded])), k,
                                  paired_codes[0], paired_codes[1], out)
        values = np.empty((n_sets, len(columns)))
        at = 0
        for f, k_f in enumerate(k):
            tables = out[:, at: at + k_f * paired_codes[1]].reshape(n_sets, k_f, paired_codes[1])
            at += k_f * paired_codes[1]
            values[:, f] = association.cramersv_values(tables, tables.sum(axis=(-2, -1)))
        return values
    if name == "rankbiserial":
        # rankbiserial(x, y): categories from x, ranked values from y.
        if first:
            coded = [_codes(column) for column in columns]
            numbers = _numeric(paired)
            if numbers is None or any(c is None for c in coded):
                return None
            order, ranks = _ranked(numbers)
            orders, ranks = order[None], ranks[None]
            categories = np.stack([c[0] for c in coded])
            k = np.array([c[1] for c in coded], dtype=np.int64)
        else:
            numbers = [_numeric(column) for column in columns]
            paired_codes = _codes(paired)
            if paired_codes is None or any(a is None for a in numbers):
                return None
            ranked = [_ranked(a) for a in numbers]
            orders = np.stack([order for order, _ in ranked])
            ranks = np.stack([rank for _, rank in ranked])
            categories = paired_codes[0][None]
            k = np.full(len(columns), paired_codes[1], dtype=np.int64)
        u = np.empty((n_sets, int((k * k).sum())))
        first_rows = np.empty((n_sets, int(k.sum())), dtype=np.int64)
        _area.segment_rank_sums(member, n_sets, np.ascontiguousarray(orders, dtype=np.int64),
                                np.ascontiguousarray(ranks), np.ascontiguousarray(categories), k, u, first_rows)
        counts_out = np.empty((n_sets, int(k.sum())), dtype=np.int64)
        zeros = np.zeros(len(paired), dtype=np.int32)
        if first:
            _area.segment_code_counts(member, n_sets, np.ascontiguousarray(categories), k, zeros, 1, counts_out)
        else:
            shared = np.empty((n_sets, int(k[0])), dtype=np.int64)
            _area.segment_code_counts(member, n_sets, np.ascontiguousarray(categories), k[:1], zeros, 1, shared)
            counts_out = np.tile(shared, (1, len(columns)))
        values = np.empty((n_sets, len(columns)))
        u_at = c_at = 0
        for f, k_f in enumerate(k):
            u_f = u[:, u_at: u_at + k_f * k_f].reshape(n_sets, k_f, k_f)
            counts = counts_out[:, c_at: c_at + k_f]
            values[:, f] = association.rankbiserial_values(u_f, counts, first_rows[:, c_at: c_at + k_f],
                                                           counts.sum(axis=-1))
            u_at += k_f * k_f
            c_at += k_f
        return values
    return None


def _ranked(numbers: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """An ascending order of the values and their dense ranks (equal values share one), from one sort.

    The order of equal values is free: they form one tie group in the rank sums.
    """
    order = np.argsort(numbers)
    ordered = numbers[order]
    steps = np.empty(len(ordered), dtype=np.int32)
    if len(ordered):
        steps[0] = 0
        np.not_equal(ordered[1:], ordered[:-1], out=steps[1:], casting="unsafe")
    ranks = np.empty(len(ordered), dtype=np.int32)
    ranks[order] = np.cumsum(steps, dtype=np.int32)
    return order.astype(np.int64), ranks


def segment_measure_grid(columns: Sequence[np.ndarray], paired: np.ndarray, row_masks: Sequence[np.ndarray],
                         measure_names: Sequence[str], feature_first: Sequence[bool]) -> Optional[np.ndarray]:
    """:func:`segment_measure_grid_reference` of the built-in measures named by ``measure_names``
    (``association.BUILTIN_MEASURE_NAMES``), or None when some column or name is not taken.

    Values equal the measures' up to rounding (``rankbiserial`` exactly) with
    the same NaN places; callers recompute values near a threshold with the
    reference.
    """
    if not NATIVE_AVAILABLE or not len(columns):
        return None
    names = list(measure_names)
    if len(names) != len(columns) or any(name not in association.BUILTIN_MEASURE_NAMES for name in names):
        return None
    paired = np.asarray(paired)
    columns = [np.asarray(column) for column in columns]
    if any(len(column) != len(paired) for column in columns) or any(len(mask) != len(paired) for mask in row_masks):
        return None
    masks = np.zeros((len(row_masks), len(paired)), dtype=bool)
    for m, mask in enumerate(row_masks):
        masks[m] = np.asarray(mask, dtype=bool)
    values = np.full((len(masks), len(columns)), np.nan)
    # Columns that share a measure and an argument order go through one native pass.
    families: dict[tuple[str, bool], list[int]] = {}
    for f, name in enumerate(names):
        families.setdefault((name, bool(feature_first[f])), []).append(f)
    for begin in range(0, len(masks), _SETS_PER_PASS):
        chunk = masks[begin: begin + _SETS_PER_PASS]
        member = np.empty(len(paired), dtype=np.uint64)
        _area.membership(np.ascontiguousarray(chunk).view(np.uint8), member)
        for (name, first), members in families.items():
            found = _values_for(name, [columns[f] for f in members], paired, first, member, len(chunk), chunk)
            if found is None:
                return None
            values[begin: begin + len(chunk), members] = found
    return values
