"""Per (segment, feature) correlation values for the protected-statistics and leakage steps.

The reference is the measure called on each pair's rows; the native per-segment
statistics kernel may supply the whole grid at once for the built-in measures,
and the steps recompute with the reference every value it cannot vouch for
(no kernel answer, or a value within 1e-9 of a threshold).
"""

from __future__ import annotations

from typing import Callable, Optional, Sequence

import numpy as np

from vexo_lanthor.core.measures._builtin import builtin_measure_name
from vexo_lanthor.core.measures.complete_pairs import filled_outside
from vexo_lanthor.kernels.segment_stats import segment_measure_grid

# A kernel value this close to a threshold is recomputed by the reference, so
# the issue markers never depend on which path produced the value.
NEAR_THRESHOLD = 1e-9


def native_measure_grid(
    columns: Sequence[np.ndarray],
    paired: np.ndarray,
    row_masks: Sequence[np.ndarray],
    measures: Sequence[Callable],
    feature_first: Sequence[bool],
) -> Optional[np.ndarray]:
    """values[m, f] of ``measures[f]`` on column f and ``paired`` over the rows of ``row_masks[m]``, or None.

    None means "no kernel answer" (a measure other than the built-ins or
    ``np.corrcoef``, missing values, text that is not coded): the caller then
    calls the measure per pair, which is the reference.
    """
    if not row_masks or not columns:
        return None
    names = [builtin_measure_name(measure) for measure in measures]
    if any(name is None for name in names):
        return None
    # Constant columns divide by zero inside corrcoef: NaN cells, as the reference gives them.
    with np.errstate(divide="ignore", invalid="ignore"):
        return segment_measure_grid(columns, paired, row_masks, names, feature_first)


def complete_pairs_grid(columns: Sequence[np.ndarray], paired: np.ndarray, row_masks: Sequence[np.ndarray],
                        measures: Sequence[Callable], feature_first: Sequence[bool],
                        complete: Sequence[Optional[np.ndarray]]) -> list[Optional[np.ndarray]]:
    """Per column f, the kernel's values over the segments (`native_measure_grid`), each taken over the
    segment's rows where column f and ``paired`` both have a value (``complete[f]``, None for every row);
    None for a column the kernel gives no answer for.

    The columns measured over whole segments go through one pass; one the kernel refuses (text, a measure of
    the caller's own) does not cost the others their pass. A column with gaps has a pass of its own, over
    masks cut to its complete rows and with its gaps filled (cells the masks never read).
    """
    values: list[Optional[np.ndarray]] = [None] * len(columns)
    if not row_masks:
        return values
    whole = [f for f in range(len(columns)) if complete[f] is None]

    def grid(wanted, cut=None):
        taken = [columns[f] for f in wanted]
        masks, compared = row_masks, paired
        if cut is not None:
            taken = [filled_outside(taken[0], cut)]
            compared = filled_outside(paired, cut)
            masks = [np.asarray(mask, dtype=bool) & cut for mask in row_masks]
        return native_measure_grid(taken, compared, masks, [measures[f] for f in wanted],
                                   [feature_first[f] for f in wanted])

    found = grid(whole) if whole else None
    for j, f in enumerate(whole):
        if found is not None:
            values[f] = found[:, j]
        else:
            single = grid([f])
            values[f] = None if single is None else single[:, 0]
    for f in range(len(columns)):
        if complete[f] is not None:
            single = grid([f], complete[f])
            values[f] = None if single is None else single[:, 0]
    return values


def near_ties(values: np.ndarray) -> np.ndarray:
    """Cells within 1e-9 of another value of their row: ranks within a segment need the exact values there."""
    suspect = np.zeros(values.shape, dtype=bool)
    for row, row_values in enumerate(values):
        order = np.argsort(row_values, kind="stable")
        ordered = row_values[order]
        close = np.abs(np.diff(ordered)) <= NEAR_THRESHOLD  # NaN neighbours compare false
        suspect[row, order[1:][close]] = True
        suspect[row, order[:-1][close]] = True
    return suspect


def is_near(value: float, threshold: float) -> bool:
    return bool(abs(value - threshold) <= NEAR_THRESHOLD)
