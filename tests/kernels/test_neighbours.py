"""Nearest-neighbour lists and their side values: the native kernels against their numpy forms and the ball tree."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.kernels import neighbours


def _points(shape: str, rows: int, rng) -> np.ndarray:
    if shape == "continuous":
        return rng.normal(size=(rows, 4))
    if shape == "one feature":
        return rng.gamma(2.0, 3.0, size=(rows, 1))
    if shape == "integer grid":  # many equal distances
        return rng.integers(0, 6, size=(rows, 2)).astype(np.float64)
    if shape == "duplicate rows":
        points = rng.normal(size=(rows, 3))
        copies = np.arange(7, rows, 7)
        points[copies] = points[copies - 6]
        return points
    if shape == "far outlier":  # one row far from the rest: the others' distances crowd the nearest buckets
        points = rng.normal(size=(rows, 3))
        points[rows // 2] *= 1e6
        return points
    if shape == "a few duplicates":  # a handful of rows tie, the others do not
        points = rng.normal(size=(rows, 4))
        points[[3, rows // 2, rows - 1]] = points[[1, rows // 3, 0]]
        return points
    if shape == "a crowd of copies":  # one point held by hundreds of rows: a box of them never splits
        points = rng.normal(size=(rows, 3))
        points[rows // 4: rows // 4 + 300] = points[0]
        return points
    if shape == "constant feature":
        return np.column_stack([rng.normal(size=rows), np.full(rows, 2.5), rng.normal(size=rows) * 1e-8])
    raise AssertionError(shape)


SHAPES = ["continuous", "one feature", "integer grid", "duplicate rows", "constant feature", "far outlier"]


@pytest.mark.parametrize("shape", SHAPES)
# 2100 rows: every shape's pairs are compared on several threads, blocks of rows to each.
@pytest.mark.parametrize("rows,k", [(10, 10), (60, 10), (300, 10), (300, 80), (90, 80), (2100, 10), (2100, 80)])
@pytest.mark.parametrize("search", ["pairwise", "k-d tree"])
def test_the_native_nearest_rows_equal_their_numpy_form(shape, rows, k, search):
    points = _points(shape, rows, np.random.default_rng(rows + k))
    found = neighbours.nearest_rows if search == "pairwise" else neighbours.nearest_rows_tree
    lists, tied = found(points, k)
    expected_lists, expected_tied = neighbours.nearest_rows_reference(points, k)
    assert neighbours.NATIVE_AVAILABLE
    np.testing.assert_array_equal(tied, expected_tied)
    # Where a row's distances are apart, its list is the one order of them.
    apart = expected_tied == 0
    np.testing.assert_array_equal(lists[apart], expected_lists[apart])


@pytest.mark.parametrize("shape", SHAPES + ["a crowd of copies"])
@pytest.mark.parametrize("rows,k,features", [(9000, 10, None), (7000, 80, 8), (3000, 80, None)])
def test_the_k_d_tree_lists_are_the_pairwise_lists(shape, rows, k, features):
    # Beyond the pairwise search's rows: the k-d tree's lists and flags are those of every pair compared.
    rng = np.random.default_rng(rows)
    points = _points(shape, rows, rng) if features is None else rng.normal(size=(rows, features)) * rng.gamma(
        1.0, 2.0, features)
    lists, tied = neighbours.nearest_rows_tree(points, k)
    expected_lists, expected_tied = neighbours.nearest_rows(points, k)
    np.testing.assert_array_equal(tied, expected_tied)
    np.testing.assert_array_equal(lists[tied == 0], expected_lists[tied == 0])


@pytest.mark.parametrize("shape", SHAPES + ["a crowd of copies"])
@pytest.mark.parametrize("rows,width,k", [(50, 128, 10), (600, 128, 80), (3000, 96, 80)])
def test_nearest_candidates_hold_every_nearer_row_and_the_k_d_trees_lists(shape, rows, width, k):
    # Asked rows (one twice, in no order): each one's width nearest rows (all rows where fewer), the bound every
    # row nearer than it lies within, and its list and flag as the k-d tree gives them to every row.
    rng = np.random.default_rng(rows + width)
    points = _points(shape, rows, rng)
    asked = np.concatenate([rng.permutation(rows)[: rows // 2], [0, 0]])
    candidates, counts, bound, lists, tied, near_bound = neighbours.nearest_candidates(points, width, asked, k, 32)
    expected_lists, expected_tied = neighbours.nearest_rows_tree(points, k)
    np.testing.assert_array_equal(lists, expected_lists[asked])
    np.testing.assert_array_equal(tied, expected_tied[asked])
    np.testing.assert_array_equal(counts, np.full(len(asked), min(rows, width)))
    for a, row in enumerate(asked):
        distances = np.zeros(rows)
        for f in range(points.shape[1]):
            distances += (points[row, f] - points[:, f]) ** 2
        held = candidates[a, : counts[a]]
        assert len(set(held.tolist())) == counts[a]
        if rows <= width:
            assert bound[a] == np.inf
        else:
            assert bound[a] == np.sort(distances)[width - 1] == distances[held].max()
            assert set(np.flatnonzero(distances < bound[a]).tolist()) <= set(held.tolist())
        # The first 32 hold every row nearer than their own bound.
        assert near_bound[a] == (np.sort(distances)[31] if rows > 32 else bound[a])
        assert set(np.flatnonzero(distances < near_bound[a]).tolist()) <= set(held[:32].tolist())


@pytest.mark.parametrize("shape", SHAPES + ["a few duplicates"])
# 6500 rows: the k-d tree answers, and the ball tree (its queries shared among threads) for the tied rows.
@pytest.mark.parametrize("rows,k", [(10, 10), (60, 10), (700, 10), (700, 80), (90, 80), (2100, 10), (6500, 10), (6500, 80)])
def test_nearest_indices_are_the_ball_trees_lists(shape, rows, k):
    # Compared pair by pair (or through the k-d tree) where a row's distances do not tie, by the ball tree for
    # the rows whose distances tie: the lists are the ball tree's over all the rows, entry for entry, on every
    # shape.
    from sklearn.neighbors import NearestNeighbors

    points = _points(shape, rows, np.random.default_rng(rows * k))
    if shape == "continuous":  # the pairwise search answers here, not the ball tree
        assert not neighbours.nearest_rows(points, k)[1].any()
    expected = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(points).kneighbors(
        points, return_distance=False)
    np.testing.assert_array_equal(neighbours.nearest_indices(points, k), expected)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("predictions", ["labels", "scores"])
def test_the_neighbour_metrics_equal_their_ball_tree_forms(shape, predictions):
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    from vexo_lanthor.core.metrics.bias import individual_fairness, individual_fairness_cf

    rng = np.random.default_rng(5)
    rows = 400
    data = _points(shape, rows, rng)
    pred = rng.integers(0, 2, rows) if predictions == "labels" else rng.random(rows)
    protected = rng.choice(["m", "f"], rows)
    scaled = StandardScaler().fit_transform(data)
    indices = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(
        scaled, return_distance=False)
    expected = float(1.0 - np.mean(np.abs(pred - pred[indices].mean(axis=1))))
    assert individual_fairness(data=data, pred=pred).value == expected
    if predictions == "labels":
        chosen = indices[(pred == 0) & (protected == "f")]
        found = ((protected[chosen] == "m") & (pred[chosen] == 1)).sum(axis=1)
        assert individual_fairness_cf(pred=pred, data=data, protected=protected, privileged="m",
                                      unprivileged="f", positive_outcome_label=1,
                                      negative_outcome_label=0).value == len(chosen[found > 0, 0]) / len(chosen)


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.uint8, bool])
@pytest.mark.parametrize("gaps", ["none", "NaN", "inf", "every column"])
def test_an_arrays_distance_features_are_those_of_its_table(dtype, gaps):
    # The metric reads a tree's distance features (an array) at every node: the columns kept, their floats and
    # the warnings naming the others are those of the same values handed over as a table.
    import warnings

    from vexo_lanthor.core.applicability import finite_number_columns

    rng = np.random.default_rng(2)
    values = (rng.normal(size=(50, 4)) * 10).astype(dtype)
    if gaps != "none" and np.dtype(dtype).kind == "f":
        values[3, 1] = np.nan if gaps == "NaN" else np.inf
        if gaps == "every column":
            values[4] = np.nan
    found = {}
    for form, table in (("array", values), ("table", pd.DataFrame(values))):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kept = finite_number_columns(table, "Metric", "individual_fairness")
        found[form] = (kept, [str(w.message).replace("'0'", "'column 0'").replace("'1'", "'column 1'")
                              .replace("'2'", "'column 2'").replace("'3'", "'column 3'") for w in caught])
    np.testing.assert_array_equal(found["array"][0], found["table"][0])
    assert found["array"][0].dtype == np.float64 and found["array"][0].flags.c_contiguous
    assert found["array"][1] == found["table"][1]
    assert not np.shares_memory(found["array"][0], values)


@pytest.mark.parametrize("shape", ["normal", "far from 0", "constant", "nearly constant", "small integers",
                                   "cents", "one row", "tiny and huge", "signed zeros"])
@pytest.mark.parametrize("rows", [1, 7, 300])
def test_the_neighbour_metrics_standardise_as_the_scaler_bit_for_bit(shape, rows):
    from sklearn.preprocessing import StandardScaler

    from vexo_lanthor.core.metrics.bias.metrics import standardised

    rng = np.random.default_rng(rows)
    rows = 1 if shape == "one row" else rows
    data = rng.normal(size=(rows, 3))
    if shape == "far from 0":
        data += 1e9
    elif shape == "constant":
        data[:, 1] = 3.3
    elif shape == "nearly constant":
        data[:, 0] = 1e12 + rng.normal(size=rows) * 1e-4
    elif shape == "small integers":
        data = rng.integers(0, 5, (rows, 3)).astype(np.float64)
    elif shape == "cents":
        data = np.round(rng.gamma(2.0, 30.0, (rows, 3)), 2)
    elif shape == "tiny and huge":
        data *= np.array([1e-12, 1.0, 1e15])
    elif shape == "signed zeros":
        # A column of -0.0 sums to -0.0, its mean (0 + sum) / n to +0.0.
        data[:, 0] = -0.0
        data[::2, 1] = -0.0
        data[1::2, 1] = 0.0
    assert standardised(data).tobytes() == StandardScaler().fit_transform(data).tobytes()


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("k", [1, 10])
@pytest.mark.parametrize("predictions", ["labels", "scores"])
def test_the_native_side_nearest_sums_equal_their_numpy_form(shape, k, predictions):
    rng = np.random.default_rng(k)
    points = _points(shape, 200, rng)
    pred = rng.integers(0, 2, 200).astype(np.float64) if predictions == "labels" else rng.random(200)
    rows = np.sort(rng.choice(200, 70, replace=False))
    queries = rng.choice(70, 15, replace=False)
    found = neighbours.side_nearest_sums(points, pred, rows, queries, k)
    np.testing.assert_array_equal(found, neighbours.side_nearest_sums_reference(points, pred, rows, queries, k))
    if predictions == "labels" and shape == "continuous":  # the k nearest, the row itself among them
        gaps = ((points[rows][queries, None, :] - points[rows][None, :, :]) ** 2).sum(axis=2)
        near = np.argsort(gaps, axis=1, kind="stable")[:, :k]
        np.testing.assert_array_equal(found, pred[rows][near].sum(axis=1))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("rows,width,count", [(6, 6, 3), (150, 80, 12), (150, 0, 4), (300, 40, 25), (250, 80, 60),
                                                (120, 3, 8)])
@pytest.mark.parametrize("mode", ["thresholds", "categories", "many categories", "deferred categories", "deferred"])
def test_the_native_side_scores_of_a_group_equal_their_numpy_form(shape, rows, width, count, mode):
    # A group of the node's rows with lists among its own rows (cut short, or none), times with ties and rows
    # at no candidate (NaN, or no offered category), a share of the sides not needed, and in "deferred" a pair
    # limit that sends the sides with lookups back to the caller.  "many categories": every candidate a category,
    # so a row's first entries hold several, and most of a category's rows are looked up.
    rng = np.random.default_rng(rows + width + count)
    k = 5
    points = _points(shape, rows, rng)
    pred = rng.integers(0, 3, rows).astype(np.float64)
    member = rng.random(rows) < 0.7
    members = np.flatnonzero(member)
    lists = np.zeros((rows, min(width, len(members))), dtype=np.int64)
    if lists.shape[1]:
        lists[members] = members[neighbours.nearest_rows_reference(points[members], lists.shape[1])[0]]
    times = rng.integers(0, count + 1, rows)
    if mode in ("categories", "deferred categories"):
        times = rng.choice([0, count // 2, count], rows)
    needed = rng.random((2, count)) < 0.8
    limit = 30 if mode.startswith("deferred") else 50_000_000
    arguments = (points, pred, np.rint(pred * k).astype(np.int64), lists, np.rint(pred).astype(np.int64),
                 member, times.astype(np.int32), count, k, "categories" in mode, limit, needed.astype(np.uint8))
    found = neighbours.side_scores(*arguments)
    expected = neighbours.side_scores_reference(*arguments)
    assert neighbours.NATIVE_AVAILABLE
    assert found[0].tobytes() == expected[0].tobytes()
    np.testing.assert_array_equal(found[1], expected[1])
    assert not (found[1].astype(bool) & ~needed).any()


@pytest.mark.parametrize("shape", ["continuous", "integer grid", "duplicate rows"])
# 1400 rows of 80 entries: the columns are scored on several threads; 4000 rows: a column's rows are prepared
# and looked up in several blocks of rows, on several threads.
@pytest.mark.parametrize("rows,width", [(150, 40), (200, 80), (60, 0), (1400, 80), (4000, 80)])
@pytest.mark.parametrize("limit", [30, 50_000_000])
def test_the_side_scores_of_several_columns_at_once_are_those_of_each_column(shape, rows, width, limit):
    # Columns of thresholds and of categories, one without a candidate, each with its own share of sides not
    # needed: one call gives, column by column, what one call per column gives and its numpy form.
    rng = np.random.default_rng(rows + width)
    k = 5
    points = _points(shape, rows, rng)
    pred = rng.integers(0, 2, rows).astype(np.float64)
    member = rng.random(rows) < 0.6
    members = np.flatnonzero(member)
    lists = np.zeros((rows, min(width, len(members))), dtype=np.int64)
    if lists.shape[1]:
        lists[members] = members[neighbours.nearest_rows_reference(points[members], lists.shape[1])[0]]
    counts = np.array([12, 3, 0, 30, 1])
    categorical = np.array([0, 1, 0, 0, 1], dtype=np.uint8)
    times = np.stack([rng.choice([0, count // 2, count], rows) if kind else rng.integers(0, count + 1, rows)
                      for count, kind in zip(counts, categorical)]).astype(np.int32)
    needed = (rng.random((2, counts.sum())) < 0.8).astype(np.uint8)
    shared = (points, pred, np.rint(pred * k).astype(np.int64), lists, np.rint(pred).astype(np.int64), member)
    found = neighbours.side_scores_many(*shared, times, counts, categorical, k, limit, needed)
    expected = neighbours.side_scores_many_reference(*shared, times, counts, categorical, k, limit, needed)
    starts = np.concatenate([[0], np.cumsum(counts)])
    one_by_one = [neighbours.side_scores(*shared, times[f], counts[f], k, bool(categorical[f]), limit,
                                         needed[:, starts[f]:starts[f + 1]]) for f in range(len(counts))]
    assert neighbours.NATIVE_AVAILABLE
    for each in (expected, (np.concatenate([s for s, _ in one_by_one], axis=1),
                            np.concatenate([d for _, d in one_by_one], axis=1))):
        assert found[0].tobytes() == each[0].tobytes()
        np.testing.assert_array_equal(found[1], each[1])


@pytest.mark.parametrize("fault", ["asked row outside", "width below the list", "rows not each other's",
                                   "candidate outside"])
def test_the_candidate_kernels_refuse_arrays_that_do_not_fit(fault):
    points = np.random.default_rng(0).normal(size=(40, 2))
    if fault in ("asked row outside", "width below the list"):
        asked = np.array([3, 40 if fault == "asked row outside" else 5])
        message = "asked row" if fault == "asked row outside" else "width"
        with pytest.raises(ValueError, match=message):
            neighbours.nearest_candidates(points, 128 if fault == "asked row outside" else 8, asked, 10)
        return
    parent = neighbours.nearest_candidates(points, 128, np.arange(40), 10)[:3]
    child_at, parent_at = np.arange(40), np.arange(40)
    if fault == "rows not each other's":
        parent_at = parent_at[::-1].copy()
    else:
        parent = (parent[0].copy(), parent[1], parent[2])
        parent[0][7, 0] = 99
    with pytest.raises(ValueError, match="each other's rows" if fault == "rows not each other's" else "candidate"):
        neighbours.derived_candidates(points, parent, child_at, parent_at, 1.0, 0.0, 10)


@pytest.mark.parametrize("shape", SHAPES + ["a crowd of copies"])
@pytest.mark.parametrize("rows,k", [(60, 10), (700, 10), (700, 80), (3000, 80)])
@pytest.mark.parametrize("selection", ["nine tenths", "a third", "rescaled", "candidates reversed"])
def test_derived_candidates_are_the_rows_the_parents_bound_proves(shape, rows, k, selection):
    # A node's rows (a share of its parent's, in their order, or all of them with one feature stretched and
    # another shrunk, or with each row's parent candidates farthest first) take their candidates from the
    # parent's: every node row among a row's parent candidates within the scaled bound, none other; where they
    # hold a list's rows and its flag's, the first of them are the row's nearest, nearest first, its list and flag
    # those the k-d tree gives over the node's rows, and the near bound that of its first rows.
    rng = np.random.default_rng(rows + k + len(selection))
    parent_points = _points(shape, rows, rng)
    width = min(rows, 128)
    parent = neighbours.nearest_candidates(parent_points, width, np.arange(rows), min(rows - 1, k), 8)[:3]
    if selection == "candidates reversed":
        order = parent[0].copy()
        for r in range(rows):
            order[r, : parent[1][r]] = order[r, : parent[1][r]][::-1]
        parent = (order, parent[1], parent[2])
    if selection in ("rescaled", "candidates reversed"):
        keep = np.arange(rows)
        points = parent_points.copy()
        factor = 1.0
        if selection == "rescaled":
            points[:, 0] *= 3.0
            if points.shape[1] > 1:
                points[:, -1] *= 0.5
                factor = 0.25
    else:
        keep = np.flatnonzero(rng.random(rows) < (0.9 if selection == "nine tenths" else 1 / 3))
        points = parent_points[keep]
        factor = 1.0
    n = len(keep)
    child_at = np.full(rows, -1)
    child_at[keep] = np.arange(n)
    kk = min(k, n - 1)
    near = min(8, n, kk + 1)
    candidates, counts, bound, lists, tied, proven, near_bound = neighbours.derived_candidates(
        points, parent, child_at, keep, factor, 1e-9, kk, near)
    expected_lists, expected_tied = neighbours.nearest_rows_tree(points, kk)
    kept = min(n, kk + 1)
    for i, p in enumerate(keep):
        limit = np.inf if parent[2][p] == np.inf else factor * parent[2][p] - 1e-9
        distances = np.zeros(n)
        for f in range(points.shape[1]):
            distances += (points[i, f] - points[:, f]) ** 2
        among = child_at[parent[0][p, : parent[1][p]]]
        among = among[among >= 0]
        within = among[distances[among] < limit]
        held = candidates[i, : counts[i]]
        assert sorted(held.tolist()) == sorted(within.tolist())
        assert bound[i] == limit
        assert proven[i] == (len(within) >= kept)
        if proven[i]:
            order = np.lexsort((within, distances[within]))
            np.testing.assert_array_equal(held[:kept], within[order][:kept])
            np.testing.assert_array_equal(lists[i], expected_lists[i])
            assert tied[i] == expected_tied[i]
            assert near_bound[i] == (distances[within[order][near - 1]] if near < len(within) else limit)
        else:
            assert near_bound[i] == limit
