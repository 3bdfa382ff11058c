"""Nearest-neighbour lists, and their side values for every threshold of a column at once.

``nearest_indices`` gives the lists a ball tree gives, natively (comparing every pair of rows where the rows are
few enough, else through a k-d tree of them) for each row whose list holds no two distances within rounding of
each other; the ball tree answers the other rows.
``side_scores`` gives every candidate's two side values of one group in one native pass (their short rows
looked up by their distances inside it), ``side_scores_many`` those of several columns in one call.  Each runs
natively when the extension has the neighbours area, else by its numpy reference; both give the same answers.
"""

from __future__ import annotations

import os

import numpy as np

from vexo_lanthor import _native

_nearest_kernel = getattr(getattr(_native, "neighbours", None), "nearest_rows", None)
_nearest_tree_kernel = getattr(getattr(_native, "neighbours", None), "nearest_rows_tree", None)
_side_sums_kernel = getattr(getattr(_native, "neighbours", None), "side_nearest_sums", None)
_side_scores_kernel = getattr(getattr(_native, "neighbours", None), "side_scores", None)
_side_scores_many_kernel = getattr(getattr(_native, "neighbours", None), "side_scores_many", None)
_candidates_kernel = getattr(getattr(_native, "neighbours", None), "nearest_candidates", None)
_derived_kernel = getattr(getattr(_native, "neighbours", None), "derived_candidates", None)
NATIVE_AVAILABLE = _side_scores_kernel is not None and _side_scores_many_kernel is not None
# Whether a node's neighbour lists can be taken from its parent node's candidates (see ``derived_candidates``).
CANDIDATES_AVAILABLE = _candidates_kernel is not None and _derived_kernel is not None and _nearest_kernel is not None

# Up to this many rows every pair is compared (rows x rows distances cost less than a tree's build and searches
# there); above it a k-d tree of the rows answers natively.  Either way the ball tree answers the rows whose
# distances tie.
PAIRWISE_ROWS = 1200

# Threads for the ball tree's queries: one per core this process may run on (8 at most), each answering at
# least this many rows.
QUERY_WORKERS = min(8, (getattr(os, "process_cpu_count", os.cpu_count)() or 1))
QUERY_ROWS_PER_WORKER = 2000


def nearest_rows_reference(points: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Numpy form of the kernel's contract (see native/neighbours/bind_neighbours.cpp)."""
    n = len(points)
    kept = min(n, k + 1)
    lists = np.zeros((n, k), dtype=np.int64)
    tied = np.zeros(n, dtype=np.uint8)
    for start in range(0, n, 256):
        block = points[start:start + 256]
        distances = np.zeros((len(block), n))
        for f in range(points.shape[1]):  # feature by feature, as the kernel and a ball tree sum them
            distances += (block[:, None, f] - points[None, :, f]) ** 2
        order = np.lexsort((np.broadcast_to(np.arange(n), distances.shape), distances), axis=1)[:, :kept]
        near = np.sqrt(np.take_along_axis(distances, order, axis=1))
        lists[start:start + len(block)] = order[:, :k]
        tied[start:start + len(block)] = ~np.all(np.diff(near, axis=1) > 1e-9 * (1.0 + near[:, 1:]), axis=1)
    return lists, tied


def nearest_rows(points: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Each row's ``k`` nearest rows (itself included) by squared euclidean distance summed feature by feature,
    nearest first, comparing every pair; ``tied[i]`` is 1 where two of row i's ``k + 1`` nearest distances lie
    within rounding of each other (which rows, or in which order, a ball tree lists is then its own choice)."""
    points = np.ascontiguousarray(points, dtype=np.float64)
    if _nearest_kernel is None:
        return nearest_rows_reference(points, k)
    lists = np.zeros((len(points), k), dtype=np.int64)
    tied = np.zeros(len(points), dtype=np.uint8)
    _nearest_kernel(points, int(k), lists, tied)
    return lists, tied


def nearest_rows_tree(points: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """`nearest_rows` found through a k-d tree of the rows (boxes of rows passed over where none of their rows can
    be among the nearest): the same lists and flags, at far less than every pair where the rows are many."""
    points = np.ascontiguousarray(points, dtype=np.float64)
    if _nearest_tree_kernel is None:
        return nearest_rows(points, k)
    lists = np.zeros((len(points), k), dtype=np.int64)
    tied = np.zeros(len(points), dtype=np.uint8)
    _nearest_tree_kernel(points, int(k), lists, tied)
    return lists, tied


def side_nearest_sums_reference(points: np.ndarray, pred: np.ndarray, rows: np.ndarray, queries: np.ndarray,
                                k: int) -> np.ndarray:
    """Numpy form of the kernel's contract (see native/neighbours/bind_neighbours.cpp)."""
    sums = np.zeros(len(queries))
    side = points[rows]
    for i, at in enumerate(queries):
        distances = np.zeros(len(rows))
        for f in range(points.shape[1]):  # feature by feature, as the kernel sums them
            distances += (side[at, f] - side[:, f]) ** 2
        others = np.delete(np.arange(len(rows)), at)
        near = others[np.lexsort((others, distances[others]))][: k - 1]
        total = pred[rows[at]]
        for j in near:
            total += pred[rows[j]]
        sums[i] = total
    return sums


def side_nearest_sums(points: np.ndarray, pred: np.ndarray, rows: np.ndarray, queries: np.ndarray,
                      k: int) -> np.ndarray:
    """For each query (a position among ``rows``, row indices of ``points``): its row's prediction plus those of the
    ``k - 1`` rows of ``rows`` nearest it (squared euclidean distance summed feature by feature, equal distances
    by position), added nearest first: the prediction total of a row's ``k`` nearest rows of a side, itself
    first."""
    points = np.ascontiguousarray(points, dtype=np.float64)
    pred = np.ascontiguousarray(pred, dtype=np.float64)
    rows = np.ascontiguousarray(rows, dtype=np.int64)
    queries = np.ascontiguousarray(queries, dtype=np.int64)
    if _side_sums_kernel is None:
        return side_nearest_sums_reference(points, pred, rows, queries, k)
    sums = np.zeros(len(queries))
    _side_sums_kernel(points, pred, rows, queries, int(k), sums)
    return sums


def nearest_indices(points: np.ndarray, k: int) -> np.ndarray:
    """The ``k`` nearest rows of every row (itself included), nearest first, as
    ``NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(points).kneighbors(points)`` lists them.

    Where the rows are few, every pair is compared natively, else a k-d tree of the rows is searched natively;
    either gives the ball tree's list of a row exactly when the row's list holds no two distances within
    rounding of each other (ties, duplicate rows), which the ball tree then lists in its own order: those rows
    alone are asked of the ball tree (fitted on every row, it answers each row's query by itself, so a row's
    list is the one the whole search gives it)."""
    points = np.asarray(points)
    n = len(points)
    if _nearest_kernel is not None and points.ndim == 2 and 1 <= k <= n \
            and points.dtype == np.float64 and bool(np.isfinite(points).all()):
        lists, tied = nearest_rows(points, k) if n <= PAIRWISE_ROWS or _nearest_tree_kernel is None else \
            nearest_rows_tree(points, k)
        rows = np.flatnonzero(tied)
        if len(rows):
            lists[rows] = _ball_tree_lists(points, points[rows], k)
        return lists
    return _ball_tree_lists(points, points, k)


def nearest_candidates(points: np.ndarray, width: int, asked: np.ndarray, k: int,
                       near: int = 1) -> tuple[np.ndarray, ...]:
    """For each asked row (finite float64 points, natively): its ``width`` nearest rows (all rows where fewer),
    nearest first, with how many are held and the bound every nearer row lies within (the width-th smallest
    squared distance; infinite where every row is held), and its ``k``-list and tie flag as ``nearest_rows_tree``
    gives them (``k + 1 <= width`` or every row held); last, the bound of its first ``near`` rows (the near-th
    smallest distance, or the bound where no more are held)."""
    points = np.ascontiguousarray(points, dtype=np.float64)
    asked = np.ascontiguousarray(asked, dtype=np.int64)
    q = len(asked)
    candidates = np.zeros((q, width), dtype=np.int32)
    counts = np.zeros(q, dtype=np.int64)
    bound = np.zeros(q)
    lists = np.zeros((q, k), dtype=np.int64)
    tied = np.zeros(q, dtype=np.uint8)
    near_bound = np.zeros(q)
    _candidates_kernel(points, int(width), asked, candidates, counts, bound, lists, tied, int(near), near_bound)
    return candidates, counts, bound, lists, tied, near_bound


def derived_candidates(points: np.ndarray, parent: tuple, child_at: np.ndarray, parent_at: np.ndarray,
                       factor: float, slack: float, k: int, near: int = 1) -> tuple[np.ndarray, ...]:
    """A node's candidates (as ``nearest_candidates`` gives them) from its parent node's (``parent``: candidates,
    counts, bounds over the parent's rows): row i of ``points`` is the parent's row ``parent_at[i]``, a parent row
    r is row ``child_at[r]`` (-1: none).  Every squared distance over ``points`` is at least ``factor`` times the
    parent's less ``slack``.  Returns the candidates, counts, bounds, lists, flags and which rows are proven (their
    lists and flags those ``nearest_rows_tree`` gives; the others are left to ``nearest_candidates``), and the
    bound of each proven row's first ``near`` candidates, as ``nearest_candidates`` gives it."""
    points = np.ascontiguousarray(points, dtype=np.float64)
    parent_candidates, parent_counts, parent_bound = parent
    n, width = len(points), parent_candidates.shape[1]
    candidates = np.zeros((n, width), dtype=np.int32)
    counts = np.zeros(n, dtype=np.int64)
    bound = np.zeros(n)
    lists = np.zeros((n, k), dtype=np.int64)
    tied = np.zeros(n, dtype=np.uint8)
    proven = np.zeros(n, dtype=np.uint8)
    near_bound = np.zeros(n)
    _derived_kernel(points, np.ascontiguousarray(parent_candidates, dtype=np.int32),
                    np.ascontiguousarray(parent_counts, dtype=np.int64), np.ascontiguousarray(parent_bound),
                    np.ascontiguousarray(child_at, dtype=np.int64), np.ascontiguousarray(parent_at, dtype=np.int64),
                    float(factor), float(slack), candidates, counts, bound, lists, tied, proven, int(near), near_bound)
    return candidates, counts, bound, lists, tied, proven, near_bound


def tied_to_ball_tree(points: np.ndarray, lists: np.ndarray, tied: np.ndarray) -> np.ndarray:
    """``lists`` with the rows flagged ``tied`` listed by the ball tree over every row, as ``nearest_indices``
    lists them."""
    rows = np.flatnonzero(tied)
    if len(rows):
        lists[rows] = _ball_tree_lists(points, points[rows], lists.shape[1])
    return lists


def _ball_tree_lists(points: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """The ball tree's ``k`` nearest rows of ``points`` to each of ``queries``."""
    from sklearn.neighbors import NearestNeighbors

    # Each query of the one tree is answered alone, so many queries are shared among threads (the tree's search
    # releases the GIL) with the same lists; few stay on one thread.
    workers = min(QUERY_WORKERS, max(1, len(queries) // QUERY_ROWS_PER_WORKER))
    search = NearestNeighbors(n_neighbors=k, algorithm="ball_tree", n_jobs=workers if workers > 1 else None)
    return search.fit(points).kneighbors(queries, return_distance=False)


def side_scores_reference(points: np.ndarray, pred: np.ndarray, own: np.ndarray, lists: np.ndarray,
                          row_pred: np.ndarray, member: np.ndarray, times: np.ndarray, count: int, k: int,
                          categorical: bool, limit: int, needed: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Numpy form of the kernel's contract (see native/neighbours/bind_neighbours.cpp)."""
    member = np.asarray(member, dtype=bool)
    scores = np.full((2, count), np.nan)
    deferred = np.zeros((2, count), dtype=np.uint8)
    for c in range(count):
        left = (times == c) if categorical else (times <= c)
        for s, inside in ((0, member & left), (1, member & ~left)):
            rows = np.flatnonzero(inside)
            if not needed[s, c] or len(rows) < k:
                continue
            entries = inside[lists[rows]]
            taken = np.cumsum(entries, axis=1)
            chosen = entries & (taken <= k)
            sums = (row_pred[lists[rows]] * chosen).sum(axis=1)
            full = taken[:, -1] >= k if lists.shape[1] else np.zeros(len(rows), dtype=bool)
            short = np.flatnonzero(~full)
            if len(short) and len(short) * len(rows) > limit:
                deferred[s, c] = 1
                continue
            total = int(np.abs(own[rows[full]] - sums[full]).sum())
            if len(short):
                near = side_nearest_sums_reference(points, pred, rows, short, k)
                total += int(np.abs(own[rows[short]] - np.rint(near).astype(np.int64)).sum())
            scores[s, c] = 1.0 - total / (k * len(rows))
    return scores, deferred


def _group_arrays(points, pred, own, lists, row_pred, member) -> tuple[np.ndarray, ...]:
    """One group's rows as the side kernels read them: contiguous, of their own dtypes."""
    return (np.ascontiguousarray(points, dtype=np.float64), np.ascontiguousarray(pred, dtype=np.float64),
            np.ascontiguousarray(own, dtype=np.int64), np.ascontiguousarray(lists, dtype=np.int64),
            np.ascontiguousarray(row_pred, dtype=np.int64), np.ascontiguousarray(member, dtype=np.uint8))


def side_scores(points: np.ndarray, pred: np.ndarray, own: np.ndarray, lists: np.ndarray, row_pred: np.ndarray,
                member: np.ndarray, times: np.ndarray, count: int, k: int, categorical: bool, limit: int,
                needed: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Every candidate's (left, right) side value of one group's rows, from their neighbour lists: a member row of
    ``times`` at most ``c`` (``categorical``: equal to ``c``) is on candidate ``c``'s left, every other member row
    on its right.  A side row's gap is ``|own - the predictions of its first k list entries on its side|``; a
    row whose list holds fewer is looked up among the side's rows by its distances over ``points`` (as
    ``side_nearest_sums``).  ``scores[s, c]`` is 1 minus the side's gap total over ``k`` times its rows, NaN where
    ``needed[s, c]`` is 0 or the side holds fewer than ``k`` rows; ``deferred[s, c]`` is 1 (and the score NaN)
    where the side's lookups would compare more than ``limit`` pairs, which the caller then looks up its own way.
    ``lists`` hold member rows; ``own`` is each row's prediction times ``k`` and ``row_pred`` its prediction as an
    integer (a list entry's prediction is its row's); predictions are whole numbers."""
    points, pred, own, lists, row_pred, member = _group_arrays(points, pred, own, lists, row_pred, member)
    times = np.ascontiguousarray(times, dtype=np.int32)
    needed = np.ascontiguousarray(needed, dtype=np.uint8)
    if _side_scores_kernel is None:
        return side_scores_reference(points, pred, own, lists, row_pred, member, times, count, k, categorical,
                                     limit, needed)
    scores = np.empty((2, count))
    deferred = np.zeros((2, count), dtype=np.uint8)
    _side_scores_kernel(points, pred, own, lists, row_pred, member, times, int(count), int(k), bool(categorical),
                        int(limit), needed, scores, deferred)
    return scores, deferred


def side_scores_many_reference(points: np.ndarray, pred: np.ndarray, own: np.ndarray, lists: np.ndarray,
                               row_pred: np.ndarray, member: np.ndarray, times: np.ndarray, counts: np.ndarray,
                               categorical: np.ndarray, k: int, limit: int,
                               needed: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Numpy form of the kernel's contract: ``side_scores_reference`` of each column, side by side."""
    found = [side_scores_reference(points, pred, own, lists, row_pred, member, times[f], int(counts[f]), k,
                                   bool(categorical[f]), limit, needed[:, start:start + int(counts[f])])
             for f, start in enumerate(np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(int))]
    if not found:
        return np.full((2, 0), np.nan), np.zeros((2, 0), dtype=np.uint8)
    return np.concatenate([f[0] for f in found], axis=1), np.concatenate([f[1] for f in found], axis=1)


def side_scores_many(points: np.ndarray, pred: np.ndarray, own: np.ndarray, lists: np.ndarray,
                     row_pred: np.ndarray, member: np.ndarray, times: np.ndarray, counts: np.ndarray,
                     categorical: np.ndarray, k: int, limit: int, needed: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """``side_scores`` of several columns of one group at once: column f's rows' times are ``times[f]``, its
    ``counts[f]`` candidates (``categorical[f]``: categories) follow the earlier columns' along the candidate axis
    of ``needed`` and of the scores and deferred sides returned.  The group's lists are read and checked once
    for every column, where one call per column checks them again each time."""
    points, pred, own, lists, row_pred, member = _group_arrays(points, pred, own, lists, row_pred, member)
    times = np.ascontiguousarray(times, dtype=np.int32).reshape(len(counts), len(points))
    counts = np.ascontiguousarray(counts, dtype=np.int64)
    categorical = np.ascontiguousarray(categorical, dtype=np.uint8)
    needed = np.ascontiguousarray(needed, dtype=np.uint8)
    if _side_scores_many_kernel is None:
        return side_scores_many_reference(points, pred, own, lists, row_pred, member, times, counts, categorical,
                                          k, limit, needed)
    total = int(counts.sum())
    scores = np.empty((2, total))
    deferred = np.zeros((2, total), dtype=np.uint8)
    _side_scores_many_kernel(points, pred, own, lists, row_pred, member, times, counts, categorical, int(k),
                             int(limit), needed, scores, deferred)
    return scores, deferred
