"""The concept-drift tree: segments where the target's distribution within the classes of a score feature
differs most (or least) between a base table and a comparison table.
"""

from __future__ import annotations

import logging
from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from scipy.special import rel_entr

from vexo_lanthor._chance import judged_segments
from vexo_lanthor._ordering import plain_text, total_key
from vexo_lanthor.core.algorithms._node_values import _PLAIN_EQUALITY_KINDS, category_codes, category_positions
from vexo_lanthor.core.algorithms._split_frame import frame_score, framed_right
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree, _equal, \
    _less_equal
from vexo_lanthor.core.datasets.utils import MISSING_CLASS, calculate_conditionals_from_counter, \
    conditional_class_codes
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.measures.drift_measures import (earth_mover_distance, floored_pair, jensen_shannon_distance,
                                                       kl_divergence)
from vexo_lanthor.kernels.counts import category_entries, count_codes, distinct_rows, earth_mover_terms, \
    entry_columns, sparse_largest, top_positions
from vexo_lanthor.kernels.sweep import SplitCounts, SweepPayload

__all__ = ["VexoConceptDriftDecisionTree", "batched_side_scores", "earth_mover_rows", "jensen_shannon_rows",
           "kl_divergence_rows"]


def _categorical_codes(values: np.ndarray) -> Tuple[np.ndarray, List[Any]]:
    try:
        return conditional_class_codes(values, True)
    except TypeError:
        # Values of mixed kinds: ordered by (type name, repr), the missing class still last.
        objects = np.empty(len(values), dtype=object)
        objects[:] = list(values)
        codes, uniques = pd.factorize(objects, use_na_sentinel=True)
        order = sorted(range(len(uniques)), key=lambda i: total_key(uniques[i]))
        position = np.empty(len(uniques) + 1, dtype=np.intp)
        position[order] = np.arange(len(uniques))
        position[-1] = len(uniques)
        codes = position[codes]
        classes = [uniques[i] for i in order]
        if (codes == len(uniques)).any():
            classes.append(MISSING_CLASS)
        return codes, classes


def _pooled_classes(values: np.ndarray, binned: bool, number_of_bins: int) -> Tuple[np.ndarray, int]:
    """Class code of every pooled value and the number of classes: bins that hold values, or categories."""
    if not binned:
        codes, classes = _categorical_codes(values)
        return codes.astype(np.intp), len(classes)
    try:
        codes, _ = conditional_class_codes(values, False, number_of_bins)
    except (TypeError, ValueError):
        # Values that are not numbers are counted by category, also here.
        codes, classes = _categorical_codes(values)
        return codes.astype(np.intp), len(classes)
    # Only bins that some value falls into are classes.
    used, codes = np.unique(codes, return_inverse=True)
    return codes.astype(np.intp).reshape(-1), len(used)


def _sorted_distinct(values: np.ndarray) -> np.ndarray:
    """``np.unique`` of integers by one sort: numpy's own finds them by hashing, many times slower on the keys the
    tree makes (thousands of them, a node's sides times its classes)."""
    ordered = np.sort(values)
    if len(ordered) < 2:
        return ordered
    keep = np.empty(len(ordered), dtype=bool)
    keep[0] = True
    np.not_equal(ordered[1:], ordered[:-1], out=keep[1:])
    return ordered[keep]


def _conditional_table(counts: np.ndarray, rows: int) -> np.ndarray:
    """P(target class | feature class) of one side from its [target, feature] class counts.

    A feature class without rows on the side is all NaN.
    """
    table = counts.astype(np.float64) / rows
    shares = counts.sum(axis=0) / rows
    with np.errstate(divide="ignore", invalid="ignore"):
        return table / shares


def kl_divergence_rows(p: np.ndarray, q: np.ndarray) -> np.ndarray:
    """`kl_divergence` of each pair of rows of ``p`` and ``q`` (the last axis a distribution), as scipy's
    ``entropy(p, q)`` computes it for one pair: empty shares floored, both normalised, then the relative
    entropies summed."""
    p, q = floored_pair(p, q)
    q = q / np.sum(q, axis=-1, keepdims=True)
    p = p / np.sum(p, axis=-1, keepdims=True)
    return np.sum(rel_entr(p, q), axis=-1)


def jensen_shannon_rows(p: np.ndarray, q: np.ndarray) -> np.ndarray:
    """`jensen_shannon_distance` of each pair of rows, as scipy's ``jensenshannon(p, q)`` computes it."""
    p = p / np.sum(p, axis=-1, keepdims=True)
    q = q / np.sum(q, axis=-1, keepdims=True)
    m = (p + q) / 2.0
    return np.sqrt((np.sum(rel_entr(p, m), axis=-1) + np.sum(rel_entr(q, m), axis=-1)) / 2.0)


def earth_mover_rows(p: np.ndarray, q: np.ndarray) -> np.ndarray:
    """`earth_mover_distance` of each pair of rows, as scipy's ``wasserstein_distance(p, q)`` computes it for one
    pair: the values of both merged in order, each one's share of values at or below every merged value (its
    empirical distribution function there), and the gaps between merged values weighted by the shares' difference.
    """
    weights, gaps = earth_mover_terms(p, q)
    return np.vecdot(weights, gaps)


# The built-in measures computed for many pairs at once; any other measure is called pair by pair.
_ROWS_OF = {kl_divergence: kl_divergence_rows, jensen_shannon_distance: jensen_shannon_rows,
            earth_mover_distance: earth_mover_rows}


def _rows_of(measure: Callable) -> Optional[Callable]:
    """The measure over many pairs of rows at once, each distinct pair measured once (see `distinct_pairs`),
    None for a measure called pair by pair (also the earth mover's distance when a handler is registered for the
    lists the tree hands it)."""
    rows_of = _ROWS_OF.get(measure)
    if rows_of is None or (rows_of is earth_mover_rows
                           and get_calculation_handler("earth_mover_distance", list) is not None):
        return None
    return _DISTINCT_OF[rows_of]


# Below this many pairs of rows, or entries of count tables, grouping them costs more than it spares.
_FEW_PAIRS = 256
_FEW_ENTRIES = 1024
# The bits of counts packed at once by `_distinct_entries` (beside the dense number of up to 2**23 entries).
_CHUNK_BITS = 40


def distinct_pairs(distances: Callable[[np.ndarray, np.ndarray], np.ndarray]
                   ) -> Callable[[np.ndarray, np.ndarray], np.ndarray]:
    """``distances`` over rows of distributions, each distinct pair of rows measured once.

    A side's classes hold few rows, so their distributions repeat exactly, across classes and sides (a class of
    one row is one-hot on every side that holds it). Pairs are grouped by the bits of both rows
    (`distinct_rows`). A row measure computes each pair from that pair alone, so the answer is the plain call's to
    the bit.
    """

    def measure(p: np.ndarray, q: np.ndarray) -> np.ndarray:
        n = p.shape[-1]
        flat_p, flat_q = p.reshape(-1, n), q.reshape(-1, n)
        if len(flat_p) < _FEW_PAIRS or p.shape != q.shape or p.dtype != np.float64 or q.dtype != np.float64:
            return distances(p, q)
        bits = np.concatenate([flat_p, flat_q], axis=1).view(np.uint64)
        first, group = distinct_rows(bits)
        if len(first) == len(bits):
            return distances(p, q)
        found = distances(np.ascontiguousarray(flat_p[first]), np.ascontiguousarray(flat_q[first]))
        return found[group].reshape(p.shape[:-1])

    measure.__name__ = measure.__qualname__ = f"distinct_{distances.__name__}"
    measure.__doc__ = distances.__doc__
    return measure


_DISTINCT_OF = {rows_of: distinct_pairs(rows_of) for rows_of in _ROWS_OF.values()}
# Candidates scored at once: bounds the [candidate, feature class, target class] tables held, by candidates and
# by cells (a score feature of thousands of classes).
_CANDIDATE_BLOCK = 4096
_CELL_BLOCK = 1 << 21
# The sweep tables every candidate's side counts per (target class, feature class) at once: past this many
# codes (a name or id scored) those tables would outgrow the data many times, and the node's candidates are
# counted block by block instead.
_SWEEP_CODES = 1 << 12
# The sweep tables a node's category candidates up to this many cells (and as many a row of the node); past
# them each category is counted from its own rows.
_TABLED_CELLS = 1 << 12
_TABLED_CELLS_A_ROW = 16


def _side_counts(masks: np.ndarray, codes: np.ndarray, n_codes: int) -> np.ndarray:
    """[candidate, code] counts of the rows each mask selects."""
    candidate, row = np.nonzero(masks)
    return np.bincount(candidate * n_codes + codes[row], minlength=len(masks) * n_codes).reshape(len(masks), n_codes)


def batched_side_scores(distances: Callable[[np.ndarray, np.ndarray], np.ndarray], base_counts: np.ndarray,
                        comparison_counts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The segment score of `VexoConceptDriftDecisionTree._score_counts` for many sides at once.

    ``base_counts`` and ``comparison_counts`` are [side, target class, feature class] counts; ``distances``
    the measure over rows of distributions. Gives (scores, empty): the score per side and where it is None
    (a side without rows in a table). A feature class without rows on either side is left out, the largest
    of the others taken as the scalar loop takes it (a NaN distance passes on the later value).
    """
    # A class has a distribution on a side where the side holds rows of it (else its conditional table is
    # NaN): only the classes holding rows in both tables are laid out and measured, by the operations of
    # `_conditional_table`, as distributions along the last axis, one run each.
    base_shares, comparison_shares = base_counts.sum(axis=1), comparison_counts.sum(axis=1)
    base_rows, comparison_rows = base_shares.sum(axis=1), comparison_shares.sum(axis=1)
    empty = (base_rows == 0) | (comparison_rows == 0)
    known = (base_shares > 0) & (comparison_shares > 0) & ~empty[:, None]
    measured = np.zeros(known.shape)
    if known.any():
        sides, classes = np.nonzero(known)
        # A class's distributions on a side depend on its counts and the side's row counts alone: each distinct
        # combination is laid out and measured once.
        chosen, group = _distinct_entries(base_counts, comparison_counts, base_rows, comparison_rows, sides, classes)
        columns = []
        for counts, shares, rows in ((base_counts, base_shares, base_rows),
                                     (comparison_counts, comparison_shares, comparison_rows)):
            at = rows[sides[chosen]][:, None]
            columns.append(counts[sides[chosen], :, classes[chosen]].astype(np.float64) / at
                           / (shares[sides[chosen], classes[chosen]][:, None] / at))
        found = distances(*columns)
        measured[sides, classes] = found if group is None else found[group]
    return _running_largest(measured, known), empty


def _distinct_entries(base_counts: np.ndarray, comparison_counts: np.ndarray, base_rows: np.ndarray,
                      comparison_rows: np.ndarray, sides: np.ndarray, classes: np.ndarray
                      ) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """One of each group of (side, class) entries of [side, target class, feature class] counts whose count
    columns in both tables and row counts are the same, and each entry's group (None: every entry its own).

    The entries are numbered by their counts a few target classes at a time, each count in its own bits (all
    below a power of two: counts are never negative), each step's number made dense again, so equal numbers mean
    equal counts exactly; where counts need more than `_CHUNK_BITS` bits, or there are few entries, every entry
    stands alone."""
    everything = (np.arange(len(sides)), None)
    if len(sides) < _FEW_ENTRIES or len(sides) >= 1 << (63 - _CHUNK_BITS):
        return everything
    n_targets, n_classes = base_counts.shape[1:]
    count_bits = max(int(max(base_counts.max(), comparison_counts.max(), 0)).bit_length(), 1)
    if count_bits > _CHUNK_BITS:
        return everything
    # Where most cells are entries, the whole tables are read and the entries' numbers taken; else the
    # entries' counts are read one target class at a time.
    whole = 3 * len(sides) > len(base_rows) * n_classes
    at = sides.astype(np.int64) * (n_classes if whole else n_targets * n_classes) + classes
    code = np.zeros(len(sides), dtype=np.int64)
    columns = [(counts, target) for counts in (base_counts, comparison_counts) for target in range(n_targets)]
    per_chunk = _CHUNK_BITS // count_bits
    for begin in range(0, len(columns), per_chunk):
        chunk = columns[begin:begin + per_chunk]
        packed = np.zeros((len(base_rows), n_classes) if whole else len(sides), dtype=np.int64)
        for counts, target in chunk:
            packed <<= count_bits
            packed |= counts[:, target, :] if whole else counts.reshape(-1).take(at + target * n_classes)
        if whole:
            packed = packed.reshape(-1).take(at)
        code = pd.factorize((code << (count_bits * len(chunk))) | packed)[0].astype(np.int64)
    pairs = pd.factorize(base_rows.astype(np.int64) * (int(comparison_rows.max()) + 1) + comparison_rows)[0]
    group, keys = pd.factorize(code * (int(pairs.max()) + 1) + pairs[sides])
    if len(keys) == len(group):
        return everything
    group = group.astype(np.intp)
    chosen = np.empty(len(keys), dtype=np.intp)
    chosen[group] = np.arange(len(group))
    return chosen, group


def column_side_scores(distances: Callable[[np.ndarray, np.ndarray], np.ndarray], base_counts: np.ndarray,
                       comparison_counts: np.ndarray, base_default: np.ndarray,
                       comparison_default: np.ndarray, measured_by_rows: Optional[dict] = None
                       ) -> tuple[np.ndarray, np.ndarray]:
    """`batched_side_scores` of sides whose counts differ from default [target class, feature class] counts in few
    feature classes (the sides of category splits: a category's rows, or the node without them).

    A feature class's conditional distributions depend on its own counts and the side's row counts only, so
    the classes a side holds as the default does are measured once per pair of row counts, and only the others
    per side; the running maximum over the classes is then taken for all sides at once. The same numbers as
    `batched_side_scores`. ``measured_by_rows`` keeps the default classes' distances per pair of row counts
    between calls of one pair of defaults.
    """
    n_sides, _, n_classes = base_counts.shape
    # A class holds the default counts only where it holds the default's row counts: where too few do, the
    # sides are measured whole without comparing every count.
    same = (base_counts.sum(axis=1) == base_default.sum(axis=0)[None]) \
        & (comparison_counts.sum(axis=1) == comparison_default.sum(axis=0)[None])
    if not same.any() or same.mean() < 0.5:
        return batched_side_scores(distances, base_counts, comparison_counts)
    base_rows, comparison_rows = base_counts.sum(axis=(1, 2)), comparison_counts.sum(axis=(1, 2))
    empty = (base_rows == 0) | (comparison_rows == 0)
    same = (base_counts == base_default[None]).all(axis=1) & (comparison_counts == comparison_default[None]).all(axis=1)
    if not same.any() or same.mean() < 0.5:
        return batched_side_scores(distances, base_counts, comparison_counts)
    values = np.zeros((n_sides, n_classes))
    known = np.zeros((n_sides, n_classes), dtype=bool)
    default_known = (base_default.sum(axis=0) > 0) & (comparison_default.sum(axis=0) > 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        if default_known.any():
            kept = np.flatnonzero(default_known)
            pairs, pair_of = _row_pairs(base_rows, comparison_rows)
            measured = _default_distances(distances, pairs, kept, base_default, comparison_default,
                                          {} if measured_by_rows is None else measured_by_rows)
            chosen = same[:, kept]
            values[:, kept] = np.where(chosen, measured[pair_of], 0.0)
            known[:, kept] = chosen
        sides, classes = np.nonzero(~same)
        if len(sides):
            columns = []
            for counts, rows in ((base_counts, base_rows), (comparison_counts, comparison_rows)):
                column = counts[sides, :, classes]
                shares = column.sum(axis=1) / rows[sides]
                columns.append(column.astype(np.float64) / rows[sides][:, None] / shares[:, None])
            held = ~(np.isnan(columns[0]).any(axis=1) | np.isnan(columns[1]).any(axis=1))
            if held.any():
                values[sides[held], classes[held]] = distances(np.ascontiguousarray(columns[0][held]),
                                                               np.ascontiguousarray(columns[1][held]))
            known[sides, classes] = held
    return _running_largest(values, known), empty


def _row_pairs(base_rows: np.ndarray, comparison_rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The distinct (base, comparison) pairs of row counts in order and each side's pair, as
    ``np.unique(np.stack([base_rows, comparison_rows], axis=1), axis=0, return_inverse=True)`` gives them:
    each pair as one number that orders as the pair does (row counts are not negative)."""
    base_rows, comparison_rows = np.asarray(base_rows, dtype=np.int64), np.asarray(comparison_rows, dtype=np.int64)
    if not len(base_rows):
        return np.zeros((0, 2), dtype=np.int64), np.zeros(0, dtype=np.intp)
    width = int(comparison_rows.max()) + 1
    keys, pair_of = np.unique(base_rows * width + comparison_rows, return_inverse=True)
    return np.stack([keys // width, keys % width], axis=1), pair_of.reshape(-1)


def _running_largest(values: np.ndarray, known: np.ndarray) -> np.ndarray:
    """The running maximum of `batched_side_scores` over each side's [side, class] distances (``values``) where
    ``known``: its start (the first class's distance, else 0.0) and the distances of the known classes; a NaN
    passes on the later value, so the score is the last largest distance after the last NaN (NaN when nothing
    follows it). Changes both arrays in place."""
    n_sides, n_classes = values.shape
    values[:, 0] = np.where(known[:, 0], values[:, 0], 0.0)
    known[:, 0] = True
    position = np.arange(n_classes)
    last_nan = np.where(known & np.isnan(values), position, -1).max(axis=1)
    after = known & (position[None, :] > last_nan[:, None])
    largest = np.where(after, values, -np.inf).max(axis=1)
    at = np.where(after & (values == largest[:, None]), position, -1).max(axis=1)
    return np.where(at >= 0, values[np.arange(n_sides), np.maximum(at, 0)], np.nan)


# Where `_default_distances` keeps the distributions and distances of the first pair of row counts it measured.
_REFERENCE = "reference"
# Where it keeps the classes of distinct count columns.
_GROUPS = "groups"


def _bits(values: np.ndarray) -> np.ndarray:
    """Floats as their bits: equal exactly where the floats are the same numbers with the same signs."""
    return values.view(np.int64)


def _default_distances(distances: Callable[[np.ndarray, np.ndarray], np.ndarray], pairs: np.ndarray,
                       kept: np.ndarray, base_default: np.ndarray, comparison_default: np.ndarray,
                       known_rows: dict) -> np.ndarray:
    """[pair, kept class] distances of the default counts' classes ``kept`` for each pair of (base, comparison)
    row counts, measured once per pair and kept in ``known_rows``."""
    keys = list(map(tuple, pairs.tolist()))
    missing = [k for k, pair in enumerate(keys) if pair not in known_rows]
    if missing:
        # Classes of equal counts in both tables have equal distributions at every pair of row counts (a name's
        # classes hold a row or two each): each distinct pair of count columns is laid out and measured once.
        grouped = known_rows.get(_GROUPS)
        if grouped is None or not np.array_equal(grouped[0], kept):
            first, group = distinct_rows(np.vstack([base_default[:, kept], comparison_default[:, kept]]).T)
            distinct = kept[first]
            # A class of one target class in each table has one-hot distributions at every pair of row counts
            # (a count over them divided by itself is 1.0 exactly): measured once (see `one_hot_distances`).
            base_held, comparison_held = base_default[:, distinct] > 0, comparison_default[:, distinct] > 0
            one_hot = (base_held.sum(axis=0) == 1) & (comparison_held.sum(axis=0) == 1)
            one_hot_found = one_hot_distances(distances, base_default.shape[0], base_held[:, one_hot].argmax(axis=0),
                                              comparison_held[:, one_hot].argmax(axis=0))
            grouped = (kept, distinct, group, one_hot, one_hot_found)
            known_rows[_GROUPS] = grouped
        _, distinct, group, one_hot, one_hot_found = grouped
        found = np.empty((len(missing), len(distinct)))
        found[:, one_hot] = one_hot_found
        varying = distinct[~one_hot]
        if len(varying):
            tables = []
            for side, default in enumerate((base_default, comparison_default)):
                # `_conditional_table` of the one table ``held`` at each pair's row counts, by the same operations.
                held = default[:, varying]
                rows = pairs[missing, side]
                table = held.astype(np.float64)[None] / rows[:, None, None]
                shares = held.sum(axis=0)[None] / rows[:, None]
                with np.errstate(divide="ignore", invalid="ignore"):
                    tables.append(np.ascontiguousarray((table / shares[:, None, :]).transpose(0, 2, 1)))
            # Other row counts mostly give a class the same distributions, to the bit, as the first pair measured:
            # its distances are taken for them, and only the others measured.
            reference = known_rows.get(_REFERENCE)
            if reference is None or not np.array_equal(reference[0], kept):
                measured = distances(*tables)
                known_rows[_REFERENCE] = (kept, tables[0][0], tables[1][0], measured[0])
            else:
                _, base_reference, comparison_reference, reference_found = reference
                same = (_bits(tables[0]) == _bits(base_reference)).all(axis=-1) \
                    & (_bits(tables[1]) == _bits(comparison_reference)).all(axis=-1)
                measured = np.broadcast_to(reference_found, same.shape).copy()
                if not same.all():
                    measured[~same] = distances(tables[0][~same], tables[1][~same])
            found[:, ~one_hot] = measured
        expanded = found[:, group]
        for k, row in zip(missing, expanded):
            known_rows[keys[k]] = row
        if len(missing) == len(keys):
            # A copy: the kept rows are views of these.
            return expanded.copy()
    return np.array([known_rows[pair] for pair in keys]).reshape(len(keys), len(kept))


# Per row measure and number of target classes: its distances between one-hot distributions, and which are known.
_ONE_HOT: Dict[tuple, tuple] = {}


def one_hot_distances(distances: Callable[[np.ndarray, np.ndarray], np.ndarray], n_targets: int,
                      base_targets: np.ndarray, comparison_targets: np.ndarray) -> np.ndarray:
    """``distances`` between the one-hot distributions of ``n_targets`` classes at each pair of target classes,
    each pair measured once a process (a row measure's distance of a pair depends on that pair alone)."""
    known = _ONE_HOT.get((distances, n_targets))
    if known is None:
        known = _ONE_HOT[(distances, n_targets)] = (np.zeros(n_targets * n_targets),
                                                    np.zeros(n_targets * n_targets, dtype=bool))
    found, measured = known
    pair = base_targets.astype(np.int64) * n_targets + comparison_targets
    missing = _sorted_distinct(pair[~measured[pair]])
    if len(missing):
        eye = np.eye(n_targets)
        found[missing] = distances(eye[missing // n_targets], eye[missing % n_targets])
        measured[missing] = True
    return found[pair]


def sparse_side_scores(distances: Callable[[np.ndarray, np.ndarray], np.ndarray], base_rows: np.ndarray,
                       comparison_rows: np.ndarray, entry_side: np.ndarray, entry_class: np.ndarray,
                       entry_base: np.ndarray, entry_comparison: np.ndarray, base_default: np.ndarray,
                       comparison_default: np.ndarray, measured_by_rows: Optional[dict] = None,
                       ordered_by_rows: Optional[dict] = None) -> tuple[np.ndarray, np.ndarray]:
    """`column_side_scores` of sides given by the classes where they differ from the default counts, never as
    [side, target class, feature class] tables: side ``entry_side[e]`` holds ``entry_base[e]`` and
    ``entry_comparison[e]`` (its target class counts in each table) in feature class ``entry_class[e]``, and
    the default counts in every other class; ``base_rows`` and ``comparison_rows`` are each side's row counts.
    Entries are ordered by side, then class, one per side and class.

    The same numbers as `column_side_scores` where it measures the sides by their own classes. The largest
    distance of a side is found among its own classes and the first of the default classes, in the order of
    their distances, that it does not hold apart; ``ordered_by_rows`` keeps the default distances laid out per
    pair of row counts (see `_pair_table`).
    """
    n_targets, n_classes = base_default.shape
    n_sides = len(base_rows)
    empty = (base_rows == 0) | (comparison_rows == 0)
    if not n_sides:
        return np.zeros(0), empty
    with np.errstate(divide="ignore", invalid="ignore"):
        table = _pair_table(distances, base_rows, comparison_rows, entry_side, base_default, comparison_default,
                            {} if measured_by_rows is None else measured_by_rows,
                            {} if ordered_by_rows is None else ordered_by_rows)
        # A class of one target class in each table has one-hot distributions whatever the side's row counts
        # (a count over them divided by itself is 1.0 exactly): measured once a measure (see `one_hot_distances`).
        # The others are known (hold no NaN) where both tables hold rows of the class on the side, as a count over
        # the side's rows divided by a positive share is a number; their distributions are laid out natively.
        kind, base_target, comparison_target, others, *columns = entry_columns(
            entry_base, entry_comparison, entry_side, base_rows, comparison_rows)
        one_hot = kind == 1
        measured = np.zeros(len(entry_side))
        if one_hot.any():
            measured[one_hot] = one_hot_distances(distances, n_targets, base_target[one_hot],
                                                  comparison_target[one_hot])
        if len(others):
            measured[others] = distances(*columns)
        held = kind > 0
    values, known, has_nan, positions, top, row_of = table
    # A side's own classes: measured where both tables hold rows in them; the first class counts as 0.0 else.
    entry_known = held | (entry_class == 0)
    if np.isnan(measured[entry_known]).any() or has_nan[row_of].any():
        # A NaN distance passes on the later value: the running maximum over every class.
        return _sparse_running_largest(values, known, row_of, entry_side, entry_class, measured, held), empty
    return sparse_largest(values, positions, top, row_of, entry_side, entry_class, np.where(held, measured, 0.0),
                          entry_known), empty


# Where `_pair_table` keeps a node's default distances laid out per pair of row counts.
_TABLE = "table"
# How many of a row's default classes `_pair_table` orders at first when it lays the row out (a side holding more
# classes apart has the rows ordered further).
_TOP_DEPTH = 8


def _pair_table(distances: Callable[[np.ndarray, np.ndarray], np.ndarray], base_rows: np.ndarray,
                comparison_rows: np.ndarray, entry_side: np.ndarray, base_default: np.ndarray,
                comparison_default: np.ndarray, measured_by_rows: dict, ordered_by_rows: dict) -> tuple:
    """The default classes' distances of `sparse_side_scores` for each side's pair of row counts, laid out once per
    pair and kept in ``ordered_by_rows``: (values, known, has_nan, positions, top, row_of).

    ``values`` and ``known`` are [row, feature class] distances (0.0 where unknown) and where the default counts
    hold rows of the class in both tables, ``has_nan`` where a row's known distances hold a NaN, ``positions``
    the classes a side holds by default (the known ones and the first, as 0.0 where unknown), ``top`` each row's
    first of them by distance (`top_positions`), as many as a side of ``entry_side``'s sides looks at, and
    ``row_of`` each side's row."""
    n_classes = base_default.shape[1]
    kept = np.flatnonzero((base_default.sum(axis=0) > 0) & (comparison_default.sum(axis=0) > 0))
    if not len(kept):
        # No default class is known: every pair's classes are the first alone, as 0.0.
        return (np.zeros((1, n_classes)), np.zeros((1, n_classes), dtype=bool), np.zeros(1, dtype=bool),
                np.zeros(1, dtype=np.int64), np.zeros((1, 1), dtype=np.int64),
                np.zeros(len(base_rows), dtype=np.intp))
    table = ordered_by_rows.get(_TABLE)
    if table is None or table.distances is not distances or not np.array_equal(table.kept, kept):
        table = ordered_by_rows[_TABLE] = _PairTable(distances, kept, n_classes)
    # The distinct pairs of row counts as they first appear (the table's rows need no order).
    stacked = np.stack([base_rows, comparison_rows], axis=1)
    first, pair_of = distinct_rows(stacked)
    pairs = stacked[first]
    keys = list(map(tuple, pairs.tolist()))
    new = [k for k, pair in enumerate(keys) if pair not in table.row_of_pair]
    if new:
        found = np.zeros((len(new), n_classes))
        found[:, kept] = _default_distances(distances, pairs[new], kept, base_default, comparison_default,
                                            measured_by_rows)
        table.add([keys[k] for k in new], found)
    row_of = np.array([table.row_of_pair[pair] for pair in keys], dtype=np.intp)[pair_of]
    # A side looks at its rows' classes in order, at most one more than it holds apart.
    table.deepen(int(np.bincount(entry_side, minlength=1).max()) + 1)
    return (table.values[:table.rows], np.broadcast_to(table.known, (table.rows, n_classes)),
            table.has_nan[:table.rows], table.positions, table.top[:table.rows], row_of)


class _PairTable:
    """A node's default distances per pair of row counts, their rows added as pairs are met (see `_pair_table`)."""

    def __init__(self, distances: Callable, kept: np.ndarray, n_classes: int):
        self.distances, self.kept = distances, kept
        self.known = np.zeros(n_classes, dtype=bool)
        self.known[kept] = True
        self.positions = np.union1d(kept, [0])
        self.row_of_pair: Dict[tuple, int] = {}
        self.rows = 0
        self.values = np.zeros((0, n_classes))
        self.has_nan = np.zeros(0, dtype=bool)
        self.top = np.zeros((0, min(_TOP_DEPTH, len(self.positions))), dtype=np.int64)

    def deepen(self, depth: int) -> None:
        """Every row's classes ordered to ``depth`` at least (at most all of them), twice as deep as asked past
        the depth kept, so that a node's features reaching deeper order its rows few times."""
        depth = min(depth, len(self.positions))
        if depth <= self.top.shape[1]:
            return
        depth = min(max(depth, 2 * self.top.shape[1]), len(self.positions))
        top = np.zeros((len(self.values), depth), dtype=np.int64)
        top[:self.rows] = top_positions(np.where(self.has_nan[:self.rows, None], 0.0, self.values[:self.rows]),
                                        self.positions, depth)
        self.top = top

    def add(self, pairs: List[tuple], found: np.ndarray) -> None:
        """Rows of ``found`` ([pair, feature class] distances, 0.0 where unknown) for the new ``pairs``."""
        end = self.rows + len(pairs)
        if end > len(self.values):
            # Room for as many rows again, so that a node meeting pair after pair copies its rows few times.
            grown = np.zeros((max(2 * len(self.values), end, 8), self.values.shape[1]))
            grown[:self.rows] = self.values[:self.rows]
            self.values = grown
            self.has_nan = np.concatenate([self.has_nan[:self.rows], np.zeros(len(grown) - self.rows, dtype=bool)])
            self.top = np.concatenate([self.top[:self.rows],
                                       np.zeros((len(grown) - self.rows, self.top.shape[1]), dtype=np.int64)])
        self.values[self.rows:end] = found
        self.has_nan[self.rows:end] = has_nan = np.isnan(found[:, self.kept]).any(axis=1)
        # Rows holding a NaN are never searched by order (their sides take the running maximum).
        self.top[self.rows:end] = top_positions(np.where(has_nan[:, None], 0.0, found), self.positions,
                                                self.top.shape[1])
        for pair in pairs:
            self.row_of_pair[pair] = len(self.row_of_pair)
        self.rows = end


def _sparse_running_largest(pair_values: np.ndarray, pair_known: np.ndarray, pair_of: np.ndarray,
                            entry_side: np.ndarray, entry_class: np.ndarray, measured: np.ndarray,
                            held: np.ndarray) -> np.ndarray:
    """`_running_largest` of the sides of `sparse_side_scores` laid out as [side, class] tables, a block of
    sides at a time."""
    n_sides, n_classes = len(pair_of), pair_values.shape[1]
    scores = np.empty(n_sides)
    step = max(1, _CELL_BLOCK // max(n_classes, 1))
    bounds = np.searchsorted(entry_side, np.arange(0, n_sides + step, step))
    for block, begin in enumerate(range(0, n_sides, step)):
        sides = slice(begin, begin + step)
        values, known = pair_values[pair_of[sides]], pair_known[pair_of[sides]]
        entries = slice(bounds[block], bounds[block + 1])
        rows, classes = entry_side[entries] - begin, entry_class[entries]
        values[rows, classes] = np.where(held[entries], measured[entries], 0.0)
        known[rows, classes] = held[entries]
        scores[sides] = _running_largest(values, known)
    return scores


def _interval_largest(n: int, starts: np.ndarray, stops: np.ndarray, values: np.ndarray) -> np.ndarray:
    """The largest of ``values`` over the intervals [``starts``, ``stops``) holding each of the positions 0..n-1
    (-inf where none holds it): each interval laid on the few nodes of a binary tree over the positions that
    cover it, then each node's largest handed down to the positions below it."""
    size = 1
    while size < n:
        size <<= 1
    tree = np.full(2 * size, -np.inf)
    kept = starts < stops
    low, high, values = starts[kept] + size, stops[kept] + size, values[kept]
    while len(low):
        odd = (low & 1) == 1
        np.maximum.at(tree, low[odd], values[odd])
        low = low + odd
        odd = (high & 1) == 1
        high = high - odd
        np.maximum.at(tree, high[odd], values[odd])
        low, high = low >> 1, high >> 1
        kept = low < high
        low, high, values = low[kept], high[kept], values[kept]
    level = 1
    while level < size:
        nodes = np.arange(level, 2 * level)
        tree[2 * nodes] = np.maximum(tree[2 * nodes], tree[nodes])
        tree[2 * nodes + 1] = np.maximum(tree[2 * nodes + 1], tree[nodes])
        level <<= 1
    return tree[size:size + n]


def _interval_side_scores(rows_of: Callable, n_candidates: int, starts: np.ndarray, stops: np.ndarray,
                          held: np.ndarray, classes: np.ndarray, base_rows: np.ndarray,
                          comparison_rows: np.ndarray) -> Optional[np.ndarray]:
    """One side's score per candidate (see `_threshold_scores`) from its classes' intervals of candidates
    [``starts``, ``stops``) and their [interval, table, target class] counts ``held``; None where a distance
    is NaN or a negative zero."""
    # Sums over the target classes as products with ones: exact on whole counts, and the integer sums' numbers.
    ones = np.ones(held.shape[2])
    sums = held.astype(np.float64) @ ones
    open_ = (starts < stops) & (sums[:, 0] > 0) & (sums[:, 1] > 0)
    one_hot = (((held > 0) @ ones) == 1).all(axis=1)
    largest = np.full(n_candidates, -np.inf)
    # Classes of one target class in each table: one distance over the whole interval.
    pure = np.flatnonzero(open_ & one_hot)
    if len(pure):
        pairs = held[pure].argmax(axis=2)
        values = one_hot_distances(rows_of, held.shape[2], pairs[:, 0], pairs[:, 1])
        if np.isnan(values).any() or (np.signbit(values) & (values == 0)).any():
            return None
        largest = np.maximum(largest, _interval_largest(n_candidates, starts[pure], stops[pure], values))
    # The others at each candidate of their interval, by the count tables' operations.
    mixed = np.flatnonzero(open_ & ~one_hot)
    if len(mixed):
        lengths = stops[mixed] - starts[mixed]
        entry = np.repeat(mixed, lengths)
        at = starts[entry] + (np.arange(len(entry)) - np.repeat(np.cumsum(lengths) - lengths, lengths))
        columns = []
        for side, rows in ((0, base_rows), (1, comparison_rows)):
            column = held[entry, side, :]
            side_rows = rows[at][:, None]
            columns.append(column.astype(np.float64) / side_rows / (sums[entry, side][:, None] / side_rows))
        values = rows_of(*columns)
        if np.isnan(values).any() or (np.signbit(values) & (values == 0)).any():
            return None
        np.maximum.at(largest, at, values)
    # The first class counts as 0.0 where it is unknown.
    first = np.flatnonzero(open_ & (classes == 0))
    covered = np.zeros(n_candidates + 1, dtype=np.int64)
    np.add.at(covered, starts[first], 1)
    np.add.at(covered, stops[first], -1)
    unknown = np.cumsum(covered)[:n_candidates] == 0
    largest[unknown] = np.maximum(largest[unknown], 0.0)
    return largest


def _left_masks(split_function: Callable, values: np.ndarray, candidates: np.ndarray) -> np.ndarray:
    """[candidate, row] whether ``split_function(values, candidate)`` holds; categories of plain kinds matched by
    one hashed lookup per row (`category_positions`), the others compared one candidate at a time."""
    if split_function is _equal and len(candidates) > 1:
        positions = category_positions(values, candidates)
        if positions is not None:
            return positions[None, :] == np.arange(len(candidates))[:, None]
    masks = [np.asarray(split_function(values, v), dtype=bool) for v in candidates]
    return np.array(masks, dtype=bool).reshape(len(candidates), len(values))


class VexoConceptDriftDecisionTree(VexoBaseDecisionTree):
    # A side needs one base row (see score_split).
    smallest_side = 1

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        target_feature: str,
        measure: Callable = kl_divergence,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        number_of_bins: int = 10,
        target_categorical: Optional[bool] = None,
        **kwargs: Any,
    ):
        # The measured columns are read as they are (the split search orders the others).
        self.score_feature, self.target_feature = score_feature, target_feature
        # The target's own kind, read once for both tables (None: classed as the score feature is).
        self.target_categorical = target_categorical
        super().__init__(
            x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold, min_samples=min_samples,
            max_depth=max_depth, maximize=maximize, split_on_features=split_on_features,
            find_most_granular=find_most_granular, **kwargs,
        )
        self.target_feature = target_feature
        self.score_feature = score_feature
        self.measure = measure
        self.number_of_bins = number_of_bins
        self.disjoint_mask = True
        self._feature_values_all = np.concatenate([
            self.x[:, self.x_columns.index(score_feature)], self.y[:, self.y_columns.index(score_feature)]])
        self._target_values_all = np.concatenate([
            self.x[:, self.x_columns.index(target_feature)], self.y[:, self.y_columns.index(target_feature)]])
        self._pooled: Optional[tuple] = None

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn not in (self.score_feature, self.target_feature)

    def get_counter_values(self, values: list, all_values: list, is_categorical: bool = True) -> Tuple[Dict, list]:
        if is_categorical:
            counter = dict(Counter(values))
            for value in pd.unique(np.asarray(all_values, dtype=object)):
                counter.setdefault(value, 0)
            return counter, values
        levels = [k / self.number_of_bins for k in range(self.number_of_bins)]
        edges = np.quantile(np.asarray(all_values, dtype=np.float64), levels)
        classes = np.digitize(np.asarray(values, dtype=np.float64), edges).tolist()
        counter = dict(Counter(classes))
        for value in np.unique(np.digitize(np.asarray(all_values, dtype=np.float64), edges)).tolist():
            counter.setdefault(value, 0)
        return counter, classes

    @staticmethod
    def calculate_conditionals(target_counter: Dict[Any, int], feature_counter: Dict[Any, int],
                               target_values: List[Any], feature_values: List[Any]) -> np.ndarray:
        table = calculate_conditionals_from_counter(target_counter, feature_counter, target_values, feature_values)
        feature_classes = sorted(feature_counter, key=lambda key: (key is MISSING_CLASS, key))
        # A class without rows on this side has no distribution.
        table[:, [feature_counter[key] == 0 for key in feature_classes]] = np.nan
        return table

    def _pooled_codes(self) -> tuple:
        # The pooled columns are classed once per tree; every node and side indexes into them.
        binned = not self.is_categorical(self.score_feature)
        target_binned = binned if self.target_categorical is None else not self.target_categorical
        key = (binned, target_binned, self.number_of_bins)
        if self._pooled is None or self._pooled[0] != key:
            target_codes, n_targets = _pooled_classes(self._target_values_all, target_binned, self.number_of_bins)
            feature_codes, n_features = _pooled_classes(self._feature_values_all, binned, self.number_of_bins)
            self._pooled = (key, target_codes, n_targets, feature_codes, n_features)
        return self._pooled[1:]

    def _score_masked_segment(self, anode: TreeNode, masked_segments: Optional[tuple] = None) -> Any:
        counts = self._segment_counts(anode, masked_segments)
        return None if counts is None else self._score_counts(*counts)

    def _segment_counts(self, anode: TreeNode, masked_segments: Optional[tuple] = None) -> Optional[tuple]:
        """Both sides' [target class, feature class] counts of the node's rows (those the masks keep), None when
        a side has no rows."""
        target_codes, n_targets, feature_codes, n_features = self._pooled_codes()
        base_rows = len(self.x)
        base_at = anode.x_int_mask
        comparison_at = anode.y_int_mask + base_rows
        if masked_segments is not None:
            base_at = base_at[np.asarray(masked_segments[0], dtype=bool)]
            comparison_at = comparison_at[np.asarray(masked_segments[1], dtype=bool)]
        if len(base_at) == 0 or len(comparison_at) == 0:
            return None
        base = count_codes(target_codes[base_at], feature_codes[base_at], n_targets, n_features)
        comparison = count_codes(target_codes[comparison_at], feature_codes[comparison_at], n_targets, n_features)
        return base, comparison

    def _score_counts(self, base_counts: np.ndarray, comparison_counts: np.ndarray) -> Any:
        """The segment score from both sides' [target class, feature class] counts (None when a side has no rows)."""
        base_rows, comparison_rows = int(base_counts.sum()), int(comparison_counts.sum())
        if base_rows == 0 or comparison_rows == 0:
            return None
        base = _conditional_table(base_counts, base_rows)
        comparison = _conditional_table(comparison_counts, comparison_rows)
        log = self.logger
        debug = log.isEnabledFor(logging.DEBUG)
        if debug:
            log.debug(str(base))
            log.debug(str(comparison))
        score: Any = 0.0
        try:
            if not np.isnan(base[:, 0]).any() and not np.isnan(comparison[:, 0]).any():
                score = self.measure(base[:, 0].tolist(), comparison[:, 0].tolist()).value
        except Exception:
            log.debug(f"base cp shape = {base.shape}")
            log.debug(f"comp cp shape = {comparison.shape}")
            log.debug(str(base))
            log.debug(str(comparison))
            raise
        for column in range(1, base.shape[1]):
            if np.isnan(base[:, column]).any() or np.isnan(comparison[:, column]).any():
                continue
            distance = self.measure(base[:, column].tolist(), comparison[:, column].tolist()).value
            if not score > distance:
                score = distance
        return score

    def chance_level(self, anode: TreeNode) -> float:
        """The node's score is its largest class distance, and each feature class's distance has its own level
        (its rows on each side, the target classes it holds): the level returned is the one the score must pass
        for some class to pass the bound by more than its own level (score - distance + level, the least)."""
        level_of = getattr(self.measure, "chance_level", None)
        counts = self._segment_counts(anode) if level_of is not None and self.maximize else None
        if counts is None:
            return 0.0
        base, comparison = counts
        base_rows, comparison_rows = base.sum(axis=0), comparison.sum(axis=0)
        base_table = _conditional_table(base, int(base_rows.sum()))
        comparison_table = _conditional_table(comparison, int(comparison_rows.sum()))
        segments = judged_segments(self, anode)
        least = np.inf
        for column in np.flatnonzero((base_rows > 0) & (comparison_rows > 0)).tolist():
            distance = self.measure(base_table[:, column].tolist(), comparison_table[:, column].tolist()).value
            level = level_of(base[:, column], comparison[:, column], segments=segments)
            least = min(least, anode.score - distance + level)
        return float(least)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        rows_of = _rows_of(self.measure)
        if rows_of is None or self.logger.isEnabledFor(logging.DEBUG) \
                or type(self)._score_counts is not VexoConceptDriftDecisionTree._score_counts:
            return self._score_masked_segment(anode)
        # The built-in measures: every feature class measured at once, the same numbers as one call per class.
        counts = self._segment_counts(anode)
        if counts is None:
            return None
        base, comparison = counts
        scores, _ = batched_side_scores(rows_of, base[None], comparison[None])
        # A class is measured where both tables hold rows of it (its conditional tables hold no NaN then); with
        # none the score stays the plain 0.0 the loop starts from.
        known = (base.sum(axis=0) > 0) & (comparison.sum(axis=0) > 0)
        return scores[0] if known.any() else 0.0

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        left_base = np.asarray(
            split_function(self.get_x_masked_feature(anode=anode, afeature=split_feature), split_value), dtype=bool)
        left_comparison = np.asarray(
            split_function(self.get_y_masked_feature(anode=anode, afeature=split_feature), split_value), dtype=bool)
        num_lhs = int(np.count_nonzero(left_base))
        num_rhs = len(left_base) - num_lhs
        if num_lhs == 0 or num_rhs == 0:
            # A side without base rows leaves a child equal to its parent, which would be chosen again at
            # every depth.
            return None
        left_score = self._score_masked_segment(anode, (left_base, left_comparison))
        right_score = self._score_masked_segment(anode, (~left_base, ~left_comparison))
        log = self.logger
        if log.isEnabledFor(logging.DEBUG):
            condition = f"{split_feature} {split_symbol} {plain_text(split_value)}"
            log.debug(f"{condition} = {num_lhs}  members, not {condition} = {num_rhs} members")
            log.debug(f"Score for feature {plain_text(self.score_feature)} where {condition} is {plain_text(left_score)}")
            log.debug(f"Score for feature {plain_text(self.score_feature)} where not ({condition}) is "
                      f"{plain_text(right_score)}")
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize)

    def sweep_payload(self) -> Optional[SweepPayload]:
        # A side's score depends on its rows only through the counts per (target class, feature class) in each
        # table, so one sweep per table gives them for every candidate; the tables and measure calls are then
        # the segment score's own.
        if self.logger.isEnabledFor(logging.DEBUG):
            return None
        target_codes, n_targets, feature_codes, n_features = self._pooled_codes()
        if n_targets * n_features > _SWEEP_CODES:
            return None
        codes = target_codes.astype(np.int64) * n_features + feature_codes
        base_rows = len(self.x)
        min_samples, maximize = self.min_samples, self.maximize
        shape = (n_targets, n_features)

        def scorer(counts: SplitCounts) -> tuple[np.ndarray, np.ndarray]:
            left, left_y = counts.left, counts.left_y
            right, right_y = counts.totals[None, :] - left, counts.totals_y[None, :] - left_y
            num_lhs, num_rhs = left.sum(axis=1), right.sum(axis=1)
            # A side without base rows leaves a child equal to its parent: no score (see score_split).
            valid = (num_lhs > 0) & (num_rhs > 0)
            scores = np.full(len(left), np.nan)
            candidates = np.flatnonzero(valid)
            if not len(candidates):
                return scores, valid
            # A score is a function of the side counts alone, and many candidates share them (every id
            # of one target and feature class in an id column): each distinct pair of count rows is
            # scored once.
            first, shared = distinct_rows(np.hstack([left[candidates], left_y[candidates]]))
            distinct_scores = []
            rows_of = _rows_of(self.measure)
            if rows_of is None:
                for j in candidates[first]:
                    left_score = self._score_counts(left[j].reshape(shape), left_y[j].reshape(shape))
                    right_score = self._score_counts(right[j].reshape(shape), right_y[j].reshape(shape))
                    distinct_scores.append(frame_score(left_score, right_score, int(num_lhs[j]), int(num_rhs[j]),
                                                       min_samples, maximize))
            else:
                chosen = candidates[first]
                distinct_scores = self._split_scores(rows_of, left[chosen], left_y[chosen], right[chosen],
                                                     right_y[chosen], num_lhs[chosen], num_rhs[chosen], counts.node)
            for j, score in zip(candidates, [distinct_scores[k] for k in shared.reshape(-1)]):
                if score is None:
                    valid[j] = False
                else:
                    scores[j] = score
            return scores, valid

        def category_scorer(node: TreeNode, feature: str, categories: np.ndarray, places: tuple
                            ) -> Optional[tuple[np.ndarray, np.ndarray]]:
            # Where a table per category would hold many cells a row (an id column of thousands of categories),
            # each category's sides are counted from its own rows instead (see `_category_scores`).
            rows = len(node.x_int_mask) + len(node.y_int_mask)
            if len(categories) * n_targets * n_features <= _TABLED_CELLS + _TABLED_CELLS_A_ROW * rows:
                return None
            found = self.score_candidates(node, feature, _equal, "==", categories, places)
            valid = np.array([score is not None for score in found], dtype=bool)
            return np.array([np.nan if score is None else score for score in found], dtype=np.float64), valid

        own_categories = _rows_of(self.measure) is not None \
            and type(self).score_split is VexoConceptDriftDecisionTree.score_split \
            and type(self).score_candidates is VexoConceptDriftDecisionTree.score_candidates
        return SweepPayload(x_codes=codes[:base_rows], n_codes=n_targets * n_features, scorer=scorer,
                            y_codes=codes[base_rows:], category_scorer=category_scorer if own_categories else None)

    def _node_distances(self, node: Optional[TreeNode]) -> dict:
        """The node's classes' distances per pair of row counts (see `column_side_scores`), kept while the search
        stays at the node: every feature's candidates leave rows of the same node out."""
        if node is None:
            return {}
        if getattr(self, "_distances_of", (None,))[0] is not node:
            self._distances_of = (node, {})
        return self._distances_of[1]

    def _split_scores(self, rows_of: Callable, left: np.ndarray, left_y: np.ndarray, right: np.ndarray,
                      right_y: np.ndarray, num_lhs: np.ndarray, num_rhs: np.ndarray,
                      node: Optional[TreeNode] = None, n_features: Optional[int] = None,
                      node_distances: Optional[dict] = None) -> list:
        """`frame_score` of each candidate from its sides' flat [target class x feature class] counts, both sides
        measured for every candidate at once: the same numbers as one measure call per side and class.
        ``n_features`` is the number of feature classes of the counts (by default the pooled ones), and
        ``node_distances`` where the node's default classes' distances are kept (by default the node's own)."""
        if n_features is None:
            _, _, _, n_features = self._pooled_codes()
        if node_distances is None:
            node_distances = self._node_distances(node)
        shape = (-1, left.shape[1] // n_features, n_features)
        scores = []
        if not len(left):
            return scores
        # Each candidate's two sides hold the node's rows, the left side of a category split that category's
        # rows: the left sides differ from no rows, the right ones from the node, in that category's classes.
        nothing = np.zeros(shape[1:], dtype=left.dtype)
        defaults = ((nothing, nothing, {}), ((left[0] + right[0]).reshape(shape[1:]),
                                             (left_y[0] + right_y[0]).reshape(shape[1:]), node_distances))
        step = max(1, min(_CANDIDATE_BLOCK, _CELL_BLOCK // max(left.shape[1], 1)))
        for begin in range(0, len(left), step):
            block = slice(begin, begin + step)
            (left_scores, left_empty), (right_scores, right_empty) = [
                column_side_scores(rows_of, a[block].reshape(shape), b[block].reshape(shape), *default)
                for (a, b), default in zip(((left, left_y), (right, right_y)), defaults)]
            for no_left, left_score, no_right, right_score, n_left, n_right in zip(
                    left_empty.tolist(), list(left_scores), right_empty.tolist(), list(right_scores),
                    num_lhs[block].tolist(), num_rhs[block].tolist()):
                scores.append(frame_score(None if no_left else left_score, None if no_right else right_score,
                                          int(n_left), int(n_right), self.min_samples, self.maximize))
        return scores

    def score_candidates(self, anode: TreeNode, feature: str, split_function: Callable, split_symbol: str,
                         candidates: np.ndarray, places: Optional[tuple] = None) -> Optional[list]:
        # Where the sweep cannot take the table (a column holding both zero signs, objects), the node's
        # candidates still share their work: each side's counts per (target class, feature class) from one
        # pass over the candidates' masks, and every side measured at once. ``places``: category candidates'
        # rows as the sweep places them (see `_category_scores`).
        rows_of = _rows_of(self.measure)
        if rows_of is None or type(self).score_split is not VexoConceptDriftDecisionTree.score_split:
            return None
        _, n_targets, _, _ = self._pooled_codes()
        # Counted over the node's own feature classes (see `_node_classes`): the same scores, from tables the
        # size of the node rather than of the whole score feature.
        base_codes, comparison_codes, n_features, node_distances = self._node_classes(anode)
        n_codes = n_targets * n_features
        base_values = self.get_x_masked_feature(anode=anode, afeature=feature)
        comparison_values = self.get_y_masked_feature(anode=anode, afeature=feature)
        if split_function is _equal and len(candidates) > 1:
            found = self._category_scores(anode, rows_of, candidates, base_values, comparison_values, base_codes,
                                          comparison_codes, n_features, node_distances, places, feature=feature)
            if found is not None:
                return found
        if split_function is _less_equal:
            found = self._threshold_scores(rows_of, candidates, base_values, comparison_values, base_codes,
                                           comparison_codes, n_features)
            if found is not None:
                return found
        scores: list = [None] * len(candidates)
        for begin in range(0, len(candidates), _CANDIDATE_BLOCK // 16):
            block = candidates[begin: begin + _CANDIDATE_BLOCK // 16]
            left_base = _left_masks(split_function, base_values, block)
            left_comparison = _left_masks(split_function, comparison_values, block)
            num_lhs = left_base.sum(axis=1)
            num_rhs = len(base_codes) - num_lhs
            # A side without base rows leaves a child equal to its parent: no score (see score_split).
            taken = np.flatnonzero((num_lhs > 0) & (num_rhs > 0))
            if not len(taken):
                continue
            left = _side_counts(left_base[taken], base_codes, n_codes)
            left_y = _side_counts(left_comparison[taken], comparison_codes, n_codes)
            right = np.bincount(base_codes, minlength=n_codes)[None, :] - left
            right_y = np.bincount(comparison_codes, minlength=n_codes)[None, :] - left_y
            found = self._split_scores(rows_of, left, left_y, right, right_y, num_lhs[taken], num_rhs[taken], anode,
                                       n_features, node_distances)
            for k, score in zip(taken, found):
                scores[begin + k] = score
        return scores

    def _threshold_scores(self, rows_of: Callable, candidates: np.ndarray, base_values: np.ndarray,
                          comparison_values: np.ndarray, base_codes: np.ndarray, comparison_codes: np.ndarray,
                          n_features: int) -> Optional[list]:
        """`score_candidates` of threshold candidates (in increasing order) from each class's rows alone, never as
        [candidate, target class, feature class] tables; None where the search cannot take them so.

        ``base_codes`` and ``comparison_codes`` are the node's rows' codes over `_node_classes`' ``n_features``
        classes. A row lies on the left side of every candidate from the first at or above it on, so a class's
        counts on a side are the same from one of its rows' first candidates to the next: an interval of
        candidates. Where each table's rows of the class on the side are all of one target class, both its
        distributions are one-hot (a count over the side's rows divided by itself is 1.0 exactly) and its distance
        is the same over the interval whatever the side's row counts; the other classes are measured candidate by
        candidate, as the count tables give them. A side's score is the largest distance of its classes (the
        first class as 0.0 where unknown), the number the running maximum of `batched_side_scores` gives where no
        distance is NaN or a negative zero; where one is, None (the tables are measured).
        """
        thresholds = np.asarray(candidates)
        n_candidates = len(thresholds)
        if thresholds.dtype.kind != "f" or n_candidates < 2 or not (np.diff(thresholds) > 0).all():
            return None
        places = []
        for values in (base_values, comparison_values):
            try:
                numbers = np.asarray(values, dtype=np.float64)
            except (TypeError, ValueError):
                return None
            # Each row's first candidate at or above it (none for a NaN), checked against the split itself on both
            # sides of that candidate: a value that reads otherwise as a float leaves the tables to measure it.
            place = np.searchsorted(thresholds, numbers, side="left")
            inside, after = place < n_candidates, place > 0
            with np.errstate(invalid="ignore"):
                if not np.asarray(_less_equal(values[inside], thresholds[place[inside]]), dtype=bool).all() \
                        or np.asarray(_less_equal(values[after], thresholds[place[after] - 1]), dtype=bool).any():
                    return None
            places.append(place)
        _, n_targets, _, _ = self._pooled_codes()
        n_base, n_comparison = len(base_codes), len(comparison_codes)
        # Each side's row counts per candidate in both tables.
        base_left = np.cumsum(np.bincount(places[0], minlength=n_candidates + 1))[:n_candidates]
        comparison_left = np.cumsum(np.bincount(places[1], minlength=n_candidates + 1))[:n_candidates]
        rows_of_side = ((base_left, comparison_left), (n_base - base_left, n_comparison - comparison_left))
        # The rows of the classes held in both tables (`_node_classes` counts the others in its last two),
        # grouped by class and first candidate: each group's counts per table and target class.
        codes = np.concatenate([base_codes, comparison_codes])
        place = np.concatenate(places)
        table = np.repeat(np.array([0, 1]), [n_base, n_comparison])
        feature_class, target = codes % n_features, codes // n_features
        chosen = feature_class < n_features - 2
        feature_class, target, place, table = feature_class[chosen], target[chosen], place[chosen], table[chosen]
        groups, group_of = np.unique(feature_class * (n_candidates + 1) + place, return_inverse=True)
        group_class, group_place = groups // (n_candidates + 1), groups % (n_candidates + 1)
        counts = np.bincount((group_of.reshape(-1) * 2 + table) * n_targets + target,
                             minlength=len(groups) * 2 * n_targets).reshape(len(groups), 2, n_targets)
        # A group's counts on the left side: its class's rows up to its candidate.
        running = np.concatenate([np.zeros((1, 2, n_targets), dtype=counts.dtype), np.cumsum(counts, axis=0)])
        # Each class's first and last group (class codes are not negative).
        first = np.flatnonzero(np.diff(group_class, prepend=-1))
        sizes = np.diff(first, append=len(groups))
        last = first + sizes - 1
        class_of_group = np.repeat(np.arange(len(first)), sizes)
        left = running[1:] - running[first][class_of_group]
        whole = left[last]
        ends = np.r_[group_place[1:], n_candidates]
        ends[last] = n_candidates
        # The intervals of each side: (first candidate, end, counts); the right side also holds each class
        # whole up to its first candidate.
        sides = ((group_place, ends, left),
                 (np.r_[group_place, np.zeros(len(first), dtype=group_place.dtype)],
                  np.r_[ends, group_place[first]], np.concatenate([whole[class_of_group] - left, whole])))
        interval_class = (group_class, np.r_[group_class, group_class[first]])
        side_scores = []
        for (starts, stops, held), classes, (base_rows, comparison_rows) in zip(sides, interval_class, rows_of_side):
            found = _interval_side_scores(rows_of, n_candidates, starts, stops, held, classes, base_rows,
                                          comparison_rows)
            if found is None:
                return None
            side_scores.append(found)
        scores: list = [None] * n_candidates
        num_lhs, num_rhs = rows_of_side[0][0], rows_of_side[1][0]
        min_samples, maximize = self.min_samples, self.maximize
        for at, (left_score, right_score, n_left, n_right, left_y, right_y) in enumerate(zip(
                list(side_scores[0]), list(side_scores[1]), num_lhs.tolist(), num_rhs.tolist(),
                comparison_left.tolist(), (n_comparison - comparison_left).tolist())):
            # A side without base rows leaves a child equal to its parent: no score (see score_split).
            if n_left == 0 or n_right == 0:
                continue
            scores[at] = frame_score(left_score if left_y else None, right_score if right_y else None, n_left,
                                     n_right, min_samples, maximize)
        return scores

    def _node_classes(self, node: TreeNode) -> tuple:
        """The node's rows' (target class, feature class) codes over the node's own feature classes, their number
        and where the distances of its default classes are kept, kept while the search stays at the node.

        A side's score reads a feature class only where both tables hold rows of it on the side, so only where
        the node holds rows of it in both tables; the first class also counts where it is unknown (as 0.0). Those
        classes keep their order, the first in front; every other row is counted in one of two classes after them:
        base rows in one, comparison rows in the other, so neither ever holds rows in both tables, and each side
        keeps its row counts, on which its distributions depend."""
        known = getattr(self, "_classes_of", (None,))
        if known[0] is node:
            return known[1]
        target_codes, n_targets, feature_codes, n_features = self._pooled_codes()
        base_at, comparison_at = node.x_int_mask, node.y_int_mask + len(self.x)
        held = (np.bincount(feature_codes[base_at], minlength=n_features) > 0) \
            & (np.bincount(feature_codes[comparison_at], minlength=n_features) > 0)
        held[0] = True
        kept = np.flatnonzero(held)
        renumbered = np.full(n_features, len(kept), dtype=np.int64)
        renumbered[kept] = np.arange(len(kept))
        n_kept = len(kept) + 2
        base = target_codes[base_at].astype(np.int64) * n_kept + renumbered[feature_codes[base_at]]
        comparison = target_codes[comparison_at].astype(np.int64) * n_kept + renumbered[feature_codes[comparison_at]] \
            + ~held[feature_codes[comparison_at]]
        found = (base, comparison, n_kept, {})
        self._classes_of = (node, found)
        return found

    def _node_orders(self, node: TreeNode, n_features: int) -> dict:
        """Where the node's default distances (of ``n_features`` classes) are laid out per pair of row counts with
        their first classes in order (see `_pair_table`), kept while the search stays at the node."""
        known = getattr(self, "_orders_of", (None, None))
        if known[0] is not node or known[1] != n_features:
            self._orders_of = (node, n_features, {})
        return self._orders_of[2]

    def _offered_categories(self, anode: TreeNode, column: int, values: np.ndarray) -> tuple[int, np.ndarray]:
        found = self._offered_codes(anode, column)
        if found is None:
            return super()._offered_categories(anode, column, values)
        present, uniques, offered = found
        candidates = uniques[offered]
        # Which of the column's categories the candidates are, for `_coded_places`.
        self._last_offered = (candidates, column, np.flatnonzero(offered))
        return present, candidates

    def _coded_column(self, feature: str) -> Optional[tuple]:
        """The column's codes over both tables and their distinct values (`category_codes`), where each distinct
        value is looked up, and which are not equal to themselves (NaN); None where the column cannot be coded
        so. Made once per tree."""
        views = self.__dict__.setdefault("_coded_columns", {})
        view = views.get(feature)
        if view is None or view[0] is not self.x or view[1] is not self.y:
            pooled = np.concatenate([self.x[:, self.x_columns.index(feature)],
                                     self.y[:, self.y_columns.index(feature)]])
            coded = category_codes(pooled)
            if coded is not None:
                distinct = coded[1]
                coded = (*coded, pd.Index(distinct, dtype=object), ~np.asarray(distinct == distinct, dtype=bool), {})
            view = views[feature] = (self.x, self.y, coded)
        return view[2]

    def _coded_places(self, anode: TreeNode, feature: str, candidates: np.ndarray) -> Optional[tuple]:
        """``category_positions`` of the node's rows of a column in both tables, from the column's codes over
        both tables (`_coded_column`): each candidate is looked up among the column's distinct values (or, for
        the categories `_offered_categories` offered, taken from where the column's categories lie among them),
        and a row lies where its distinct value does. None where the column cannot be coded so, or a candidate
        is of another kind, is NaN, equals another or holds no row."""
        coded = self._coded_column(feature)
        if coded is None:
            return None
        codes, distinct, index, unequal, _ = coded
        found = self._offered_places(feature, candidates, coded)
        if found is None:
            if not set(map(type, candidates)) <= _PLAIN_EQUALITY_KINDS:
                return None
            found = self._placed(index, unequal, candidates)
            if found is None:
                return None
        place = np.full(len(distinct), len(candidates), dtype=np.int64)
        place[found] = np.arange(len(candidates))
        return place[codes[anode.x_int_mask]], place[codes[anode.y_int_mask + len(self.x)]]

    def _offered_places(self, feature: str, candidates: np.ndarray, coded: tuple) -> Optional[np.ndarray]:
        """Where ``candidates`` lie among the column's distinct values of both tables, when they are the categories
        `_offered_categories` last offered of the column: read from where the column's categories lie, found once
        a column (-1 for NaN, which is never offered); None otherwise, or where a category could not be placed."""
        last = self.__dict__.get("_last_offered")
        if last is None or last[0] is not candidates or self.x_columns[last[1]] != feature:
            return None
        _, _, index, unequal, of_categories = coded
        column = last[1]
        if column not in of_categories:
            uniques, _, selectable = self._category_codes[column]
            found = self._placed(index, unequal, uniques[selectable])
            placed = None
            if found is not None:
                placed = np.full(len(uniques), -1, dtype=np.int64)
                placed[selectable] = found
            of_categories[column] = placed
        placed = of_categories[column]
        return None if placed is None else placed[last[2]]

    @staticmethod
    def _placed(index: pd.Index, unequal: np.ndarray, values: np.ndarray) -> Optional[np.ndarray]:
        """Each value's position among the distinct values of ``index``; None where one is absent, NaN, or equal to
        another value."""
        try:
            found = index.get_indexer(np.asarray(values, dtype=object))
        except (pd.errors.InvalidIndexError, TypeError, ValueError):
            return None
        if (found < 0).any() or unequal[found].any() or len(_sorted_distinct(found)) != len(found):
            return None
        return found

    def _category_scores(self, anode: TreeNode, rows_of: Callable, candidates: np.ndarray, base_values: np.ndarray,
                         comparison_values: np.ndarray, base_codes: np.ndarray, comparison_codes: np.ndarray,
                         n_features: int, node_distances: dict, places: Optional[tuple] = None,
                         feature: Optional[str] = None) -> Optional[list]:
        """`score_candidates` of category candidates, their sides' counts taken from the rows of each category
        alone: a category's side differs from no rows, and the node without it from the node, only in the
        feature classes of its rows. None where the categories cannot be matched by one lookup a row.
        ``base_codes`` and ``comparison_codes`` are the node's rows' codes over ``n_features`` feature classes
        (`_node_classes`), ``node_distances`` where the node's classes' distances are kept;
        ``places``, where given, each node row's candidate in both tables (their number for none), as the
        sweep's category codes place them; else the rows of the column ``feature`` are placed by its codes
        (`_coded_places`) where it has them.

        The same numbers as the candidates' count tables measured by `column_side_scores` block by block: the
        blocks whose sides differ from their defaults in most classes are still laid out and measured whole, and
        a side whose score the split score leaves aside (too small beside a side large enough) is not measured.
        """
        if places is None:
            places = None if feature is None else self._coded_places(anode, feature, candidates)
        if places is not None:
            base_at, comparison_at = places
        else:
            base_at = category_positions(base_values, candidates)
            comparison_at = None if base_at is None else category_positions(comparison_values, candidates)
        if comparison_at is None:
            return None
        _, n_targets, _, _ = self._pooled_codes()
        n_candidates, n_codes = len(candidates), n_targets * n_features
        num_lhs = np.bincount(base_at, minlength=n_candidates + 1)[:n_candidates]
        num_rhs = len(base_codes) - num_lhs
        left_y_rows = np.bincount(comparison_at, minlength=n_candidates + 1)[:n_candidates]
        scores: list = [None] * n_candidates
        # A side without base rows leaves a child equal to its parent: no score (see score_split).
        taken = np.flatnonzero((num_lhs > 0) & (num_rhs > 0))
        if not len(taken):
            return scores
        side_of = np.full(n_candidates + 1, -1, dtype=np.int64)
        side_of[taken] = np.arange(len(taken))
        # Each side's feature classes holding rows of its category in either table, with their target counts, and
        # the node's less those.
        node_counts = [np.bincount(codes, minlength=n_codes).reshape(n_targets, n_features)
                       for codes in (base_codes, comparison_codes)]
        entry_side, entry_class, *side_counts = category_entries(side_of[base_at], base_codes, side_of[comparison_at],
                                                                 comparison_codes, len(taken), *node_counts)
        left_counts, right_counts = side_counts[:2], side_counts[2:]
        lhs, rhs = num_lhs[taken], num_rhs[taken]
        left_rows = (lhs, left_y_rows[taken])
        right_rows = (rhs, len(comparison_codes) - left_y_rows[taken])
        # The blocks of the count tables: `score_candidates`' blocks of candidates, each cut as `_split_scores`
        # cuts it; a block is measured whole where its sides hold their defaults in less than half the cells.
        step = max(1, min(_CANDIDATE_BLOCK, _CELL_BLOCK // max(n_codes, 1)))
        outer = taken // (_CANDIDATE_BLOCK // 16)
        rank = np.arange(len(taken)) - np.searchsorted(outer, outer)
        # The blocks' numbers rise with the candidates: each block numbered by the changes before it.
        key = outer * (len(taken) + 1) + rank // step
        block = np.zeros(len(taken), dtype=np.int64)
        np.cumsum(key[1:] != key[:-1], out=block[1:])
        block_sides = np.bincount(block)
        cells = block_sides * n_features
        same = cells - np.bincount(block[entry_side], minlength=len(block_sides))
        whole = (same == 0) | (same / cells < 0.5)
        entry_block = block[entry_side]
        min_samples, maximize = self.min_samples, self.maximize
        # frame_score takes the large side alone beside a small one.
        needed = (~((lhs < min_samples) & (rhs >= min_samples)), ~((rhs < min_samples) & (lhs >= min_samples)))
        nothing = np.zeros((n_targets, n_features), dtype=node_counts[0].dtype)
        defaults = ((nothing, nothing, {}, {}),
                    (*node_counts, node_distances, self._node_orders(anode, n_features)))
        side_scores = []
        for counts, rows, default, need in zip((left_counts, right_counts), (left_rows, right_rows), defaults,
                                               needed):
            measured = np.full(len(taken), np.nan)
            empty = (rows[0] == 0) | (rows[1] == 0)
            # A side without rows in a table has no score.
            sparse = need & ~whole[block] & ~empty
            if sparse.all():
                measured, _ = sparse_side_scores(rows_of, rows[0], rows[1], entry_side, entry_class, counts[0],
                                                 counts[1], *default)
            elif sparse.any():
                sides = np.flatnonzero(sparse)
                renumbered = np.full(len(taken), -1, dtype=np.int64)
                renumbered[sides] = np.arange(len(sides))
                entries = sparse[entry_side]
                measured[sides], _ = sparse_side_scores(
                    rows_of, rows[0][sides], rows[1][sides], renumbered[entry_side[entries]], entry_class[entries],
                    counts[0][entries], counts[1][entries], *default)
            for at in np.flatnonzero(whole):
                sides = np.flatnonzero(block == at)
                entries = np.flatnonzero(entry_block == at)
                tables = []
                for table in range(2):
                    laid = np.repeat(default[table][None], len(sides), axis=0)
                    laid[np.searchsorted(sides, entry_side[entries]), :, entry_class[entries]] = counts[table][entries]
                    tables.append(laid)
                measured[sides], _ = batched_side_scores(rows_of, *tables)
            side_scores.append((measured, empty))
        (left_scores, left_empty), (right_scores, right_empty) = side_scores
        # `frame_score` of every candidate at once, an empty side (None) giving way to the other; the scores stay
        # the arrays' own numbers.
        from_right = framed_right(left_scores, right_scores, lhs, rhs, min_samples, maximize, left_empty, right_empty)
        framed = np.where(from_right, right_scores, left_scores)
        missing = np.where(from_right, right_empty, left_empty)
        for candidate, score, none in zip(taken.tolist(), list(framed), missing.tolist()):
            if not none:
                scores[candidate] = score
        return scores

    def stop_split(self, anode: TreeNode) -> bool:
        if super().stop_split(anode):
            return True
        return anode.score == 0.0

    def get_title(self) -> str:
        return f"Concept Drift for feature {plain_text(self.score_feature)} RCA Decision Tree"
