"""The drift root-cause scans of a Spark snapshot find the same segments and issues whichever path grows
their trees: every level counted by Spark, the top levels counted and the rest finished on the driver, or
the whole pair collected to the driver (a pair within the driver's budget), and what the pandas snapshot of
the same rows finds.

Each table is made as a user makes one: a frame read into a dataset builder with its target named, no
kinds declared, and the scans called with their defaults (over the binned measures when every level is
counted: a measure of raw values scores each side of a node on its own rows, a job a side). The tables hold what makes two searches part: ties (few distinct values, duplicated floats), missing
values of every kind (NaN, an integer's NA, a text's None), several categories, integers, floats,
instants, and the ordered kinds Spark holds apart from doubles: dates, decimals and longs past float64's
whole numbers. Each planted drift passes its bound by more than chance reaches at these sizes, so that every
path, judged as a user's scan judges, has issues to compare.
"""

from __future__ import annotations

import datetime
import decimal
import warnings

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.db.models import get_session
from vexo_lanthor.core.projects import Project
from vexo_lanthor.spark._node_totals import SparkNodeCounter
from vexo_lanthor.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

ROWS = 400


def ties_and_missing(seed: int, drifted: bool) -> pd.DataFrame:
    """Floats with duplicates and NaN, a few whole values (an ``Int64`` with NA), a text with None."""
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], ROWS).astype(object)
    shifted = drifted & (c == "u")
    x = np.round(rng.normal(size=ROWS) + np.where(shifted, 0.8, 0.0), 1)
    x[rng.random(ROWS) < 0.06] = np.nan
    c[rng.random(ROWS) < 0.05] = None
    k = pd.array(rng.integers(0, 6, ROWS) + np.where(shifted, 1, 0), dtype="Int64")
    k[rng.random(ROWS) < 0.05] = pd.NA
    y = (rng.random(ROWS) < np.where(shifted, 0.75, 0.4)).astype("int64")
    return pd.DataFrame({"x": x, "k": k, "c": c, "y": y})


def categories_and_instants(seed: int, drifted: bool) -> pd.DataFrame:
    """Eight categories (some as frequent as others), instants, a float and a plain integer."""
    rng = np.random.default_rng(seed)
    c = rng.choice(list("abcdefgh"), ROWS)
    shifted = drifted & np.isin(c, ["a", "b"])
    seconds = rng.integers(0, 86400 * 300, ROWS) + np.where(shifted, 86400 * 150, 0)
    return pd.DataFrame({
        "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s"),
        "z": rng.normal(size=ROWS) + np.where(shifted, 1.5, 0.0),
        "m": rng.integers(0, 100, ROWS),
        "c": c,
        "y": (rng.random(ROWS) < np.where(shifted, 0.9, 0.35)).astype("int64"),
    })


def ordered_kind(kind: str, rng, shifted: np.ndarray) -> list | np.ndarray:
    """A column of ``kind`` as a reader gives it, moved where ``shifted`` holds: ``date`` objects (Spark's
    dates), decimals of two places (Spark's decimals) or integers past float64's whole numbers (Spark's longs)."""
    if kind == "dates":
        days = rng.integers(0, 400, ROWS) + np.where(shifted, 250, 0)
        return [datetime.date(2023, 1, 1) + datetime.timedelta(days=int(day)) for day in days]
    if kind == "decimals":
        cents = rng.integers(0, 10**6, ROWS) + np.where(shifted, 6 * 10**5, 0)
        return [decimal.Decimal(int(cent)).scaleb(-2) for cent in cents]
    if kind == "wide integers":
        return (rng.integers(0, 600, ROWS) + np.where(shifted, 400, 0)) * 2**53 + 7
    raise AssertionError(kind)


def with_ordered_kind(kind: str):
    """A table of an ordered ``kind`` (`ordered_kind`) beside a float, four categories and the target."""

    def table(seed: int, drifted: bool) -> pd.DataFrame:
        rng = np.random.default_rng(seed)
        c = rng.choice(list("abcd"), ROWS)
        shifted = drifted & (c == "a")
        return pd.DataFrame({kind: ordered_kind(kind, rng, shifted),
                             "z": np.round(rng.normal(size=ROWS) + np.where(shifted, 1.5, 0.0), 1), "c": c,
                             "y": (rng.random(ROWS) < np.where(shifted, 0.9, 0.35)).astype("int64")})

    return table


def wide_integers_mostly_their_largest(seed: int, drifted: bool) -> pd.DataFrame:
    """Integers past float64's whole numbers, more than half of them at the largest value: a small node's
    median is then mostly its largest value, and its candidate the mean of its integers, rounded down."""
    rng = np.random.default_rng(seed)
    c = rng.choice(list("abcd"), ROWS)
    shifted = drifted & (c == "a")
    wide = (rng.integers(0, 600, ROWS) + np.where(shifted, 400, 0)) * 2**53 + 7
    wide[rng.random(ROWS) < 0.55] = 900 * 2**53 + 7
    return pd.DataFrame({"wide": wide, "z": rng.normal(size=ROWS) + np.where(shifted, 1.5, 0.0), "c": c,
                         "y": (rng.random(ROWS) < np.where(shifted, 0.9, 0.35)).astype("int64")})


def mostly_their_largest(kind: str, rng, n: int, shifted=None):
    """A column of ``kind`` without ties but at its largest value, which more than half its values hold, and
    missing values here and there (but of longs), its other values moved up where ``shifted`` holds: a small
    node's median is then mostly its largest value, and its candidate its mean, as the node's twin takes it
    (a float's sum in the order of its rows, a missing value adding nothing)."""
    top = rng.random(n) < 0.6
    moved = np.zeros(n) if shifted is None else np.where(shifted, 1.0, 0.0)
    missing = rng.random(n) < 0.08
    if kind in ("float64", "float32"):
        values = np.where(top, 2.75, rng.uniform(-2.0, 2.0, n) + moved * 2.0).astype(kind)
        values[missing] = np.nan
        return values
    if kind == "wide integers":
        return np.where(top, 900 * 2**53 + 7, (rng.integers(0, 600, n) + moved.astype(int) * 400) * 2**53 + 5)
    if kind == "decimals":
        cents = np.where(top, 99_999_999, rng.integers(0, 8 * 10**7, n) + moved.astype(int) * 4 * 10**7)
        return [None if gone else decimal.Decimal(int(cent)).scaleb(-2) for cent, gone in zip(cents, missing)]
    if kind == "dates":
        days = np.where(top, 900, rng.integers(0, 700, n) + moved.astype(int) * 400)
        return [None if gone else datetime.date(2020, 1, 1) + datetime.timedelta(days=int(day))
                for day, gone in zip(days, missing)]
    raise AssertionError(kind)


def with_kind_mostly_its_largest(kind: str):
    """A table of a column of ``kind`` mostly at its largest value (`mostly_their_largest`) beside a float,
    four categories and the target."""

    def table(seed: int, drifted: bool) -> pd.DataFrame:
        rng = np.random.default_rng(seed)
        c = rng.choice(list("abcd"), ROWS)
        shifted = drifted & (c == "a")
        return pd.DataFrame({"top": mostly_their_largest(kind, rng, ROWS, shifted),
                             "z": rng.normal(size=ROWS) + np.where(shifted, 1.5, 0.0), "c": c,
                             "y": (rng.random(ROWS) < np.where(shifted, 0.9, 0.35)).astype("int64")})

    return table


TABLES = {"ties and missing values": ties_and_missing, "categories and instants": categories_and_instants,
          **{kind: with_ordered_kind(kind) for kind in ("dates", "decimals", "wide integers")},
          "wide integers mostly their largest": wide_integers_mostly_their_largest,
          **{f"{kind} mostly their largest": with_kind_mostly_its_largest(kind)
             for kind in ("float64", "float32", "decimals", "dates")}}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield get_session()


@pytest.fixture(scope="module")
def snapshots(spark, store):
    """Per table, its pandas and its Spark snapshot of the same base and comparison rows."""
    project = Project("drift paths")
    made = {}
    for name, table in TABLES.items():
        frames = [table(0, False), table(1, True)]
        pandas_sets = [SimpleDatasetBuilder.from_split_dataframes(training=frame, target_feature="y").build()
                       for frame in frames]
        spark_sets = [SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            training=spark.createDataFrame(frame), target_feature="y").build() for frame in frames]
        made[name] = {backend: project.snapshots.create(name=f"{name} {backend}", dataset=sets[0],
                                                        comparison_dataset=sets[1], model=None)
                      for backend, sets in (("pandas", pandas_sets), ("spark", spark_sets))}
    return made


# The driver's budget of each path: none (every level counted by Spark), the root's rows of both datasets
# counted and the nodes of some 4 * ROWS / (columns read) rows finished on the driver, the default (the
# whole pair on the driver).
PATHS = {"every level counted": 0, "top levels counted": 4 * ROWS, "driver": None}
SCANS = {"feature drift": "scan_drift_metrics_rca", "target drift": "scan_target_drift_metrics_rca"}


def measures_of(scan: str, path: str) -> dict:
    """The scan's arguments: its defaults, but the binned measures only with every level counted (a measure
    of raw values scores each side of a node Spark searches by a job of its own)."""
    return {"drift_measures": ["psi", "jensen_shannon"]} if path == "every level counted" else {}


def scanned(snapshot, scan: str, path: str, arguments: dict, monkeypatch) -> tuple[pd.DataFrame, pd.DataFrame, int]:
    """The scan's segments and issues on ``path``, and the levels Spark searched for it."""
    searched = []
    with monkeypatch.context() as patch:
        if PATHS[path] is not None:
            patch.setattr(_counted_search, "DRIVER_CELLS", PATHS[path])
        candidates = SparkNodeCounter.forest_candidates

        def counted(counter, rows, forest, exact=False):
            searched.append(exact)
            return candidates(counter, rows, forest, exact)

        patch.setattr(SparkNodeCounter, "forest_candidates", counted)
        # A tree reads a node's median and mean where its counter found them (exact, as its twin takes
        # them), never the Spark dataset's own (an approximate median, Spark's sum).
        asked_statistics = []
        for statistic in ("median", "mean"):
            patch.setattr(BaseSparkDatasetMixin, statistic,
                          lambda *arguments, statistic=statistic, **options: asked_statistics.append(statistic))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            segments, issues, _ = getattr(snapshot, SCANS[scan])(**arguments)
    # The trees' levels are searched over the quantiles their collected twins give.
    assert all(searched) and not asked_statistics
    return segments, issues, len(searched)


def assert_same_findings(found: pd.DataFrame, expected: pd.DataFrame) -> None:
    """The same rows, column for column; a float alike up to the rounding of a sum taken in another order."""
    assert list(found.columns) == list(expected.columns)
    assert len(found) == len(expected)
    for name in expected.columns:
        for one, other in zip(found[name].tolist(), expected[name].tolist()):
            if isinstance(one, float) and isinstance(other, float):
                assert one == pytest.approx(other, rel=1e-12, abs=1e-13, nan_ok=True), name
            else:
                assert one == other, name


@pytest.fixture(scope="module")
def on_the_driver(snapshots):
    """Per (table, scan, arguments), what the Spark snapshot finds on the driver path: found once."""
    held = {}

    def found(table: str, scan: str, arguments: dict, monkeypatch) -> tuple:
        key = (table, scan, tuple(sorted((name, tuple(value)) for name, value in arguments.items())))
        if key not in held:
            held[key] = scanned(snapshots[table]["spark"], scan, "driver", arguments, monkeypatch)
        return held[key]

    return found


# Each level Spark counts is a job of its own: with the default judgement the trees grow to segments chance
# still allows, a few hundred jobs a case, which took up to 220 s on four busy workers.
@pytest.mark.slow
@pytest.mark.timeout(900)
@pytest.mark.parametrize("path", [path for path in PATHS if path != "driver"])
@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("table", list(TABLES))
def test_a_drift_scan_whose_levels_spark_counts_finds_what_the_driver_finds(snapshots, on_the_driver, monkeypatch,
                                                                              table, scan, path):
    arguments = measures_of(scan, path)
    segments, issues, levels = scanned(snapshots[table]["spark"], scan, path, arguments, monkeypatch)
    driver_segments, driver_issues, driver_levels = on_the_driver(table, scan, arguments, monkeypatch)
    # Spark searched some levels itself (the driver path none), and grew the very trees of the driver path:
    # the same rules (thresholds to the bit), sizes and issues.
    assert levels > 0 and driver_levels == 0
    assert len(segments) > 10 and len(issues) > 0
    pd.testing.assert_frame_equal(segments, driver_segments)
    assert_same_findings(issues, driver_issues)


@pytest.mark.slow
@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("table", list(TABLES))
def test_a_drift_scan_on_the_driver_finds_what_the_pandas_snapshot_finds(snapshots, on_the_driver, monkeypatch,
                                                                          table, scan):
    segments, issues, _ = on_the_driver(table, scan, {}, monkeypatch)
    pandas_segments, pandas_issues, _ = scanned(snapshots[table]["pandas"], scan, "driver", {}, monkeypatch)
    # The same segments, each of the same size (a threshold may be written a rounding apart, a category set
    # by its complement), and the same issues.
    assert segments["number_of_samples"].tolist() == pandas_segments["number_of_samples"].tolist()
    assert_same_findings(issues, pandas_issues)


@pytest.mark.slow
@pytest.mark.parametrize("scan", list(SCANS))
def test_the_level_of_chance_kept_for_a_node_is_the_one_its_rows_give(snapshots, monkeypatch, scan):
    """With the top levels counted, the level of chance the search keeps for a node (from a level's counts, or
    from a subtree grown on the driver below a node of any depth) is the one the node's rows give, read from
    the datasets: the node is judged alike whichever path counted it."""
    from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import VexoDriftDecisionTree

    judged = VexoDriftDecisionTree.chance_level
    kept = []

    def compared(tree, node):
        level = judged(tree, node)
        held = tree.__dict__.get("_held_chances", {})
        if node.x_mask in held:
            saved = held.pop(node.x_mask)
            kept.append((node.x_mask, type(saved).__name__, level, judged(tree, node)))
            held[node.x_mask] = saved
        return level

    monkeypatch.setattr(VexoDriftDecisionTree, "chance_level", compared)
    scanned(snapshots["ties and missing values"]["spark"], scan, "top levels counted", {}, monkeypatch)
    # Levels kept both ways (a level's counts, a driver's subtree), each the one the node's rows give.
    assert {how for _, how, _, _ in kept} == {"tuple", "float"}
    for mask, _, level, from_rows in kept:
        assert level == pytest.approx(from_rows, rel=1e-12), mask


def test_the_exact_quantiles_of_a_level_are_those_of_its_nodes_collected(spark):
    """The quantiles Spark finds of each node of a level (ties, NaN and null, an integer with null, an
    instant, a float32, integers past float64's whole numbers), and the median of a node too small for
    quantiles, are those the node's rows collected give, value for value and type for type; so is the mean
    of its integers past float64's, where the median is their largest value."""
    from vexo_lanthor._integers import integer_candidates
    from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (distinct_quantiles, kind_quantiles,
                                                                         node_median)
    from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
    from vexo_lanthor.kernels.sweep import quantile_grid
    from vexo_lanthor.spark._node_totals import collect_rows, forest_candidates

    rng = np.random.default_rng(5)
    n = 500
    x = np.round(rng.normal(size=n), 1)
    x[::11] = np.nan
    k = pd.array(rng.integers(0, 5, n), dtype="Int64")
    k[::13] = pd.NA
    frame = pd.DataFrame({"x": x, "k": k, "when": pd.Timestamp("2024-03-01") + pd.to_timedelta(
        rng.integers(0, 10**7, n), "s"), "f": rng.normal(size=n).astype("float32"), "c": rng.choice(["a", "b"], n)})
    # Longs float64 holds but at both extremes of each node, and longs past it mostly at their largest value.
    frame["w"] = rng.integers(0, 50, n)
    for part in (frame["c"] == "a", frame["c"] != "a"):
        frame.loc[np.flatnonzero(part)[[3, 8]], "w"] = [2**60 + 1, -(2**61) - 3]
    frame["top"] = np.where(rng.random(n) < 0.7, 900 * 2**53 + 7, rng.integers(0, 600, n) * 2**53 + 5)
    rows = spark.createDataFrame(frame)
    names = ["x", "k", "when", "f", "w", "top"]
    clause_sets = [parse_condition("`c` == 'a'"), parse_condition("`c` != 'a'")]
    collected = [collect_rows(rows, [], [clauses], names)[0] for clauses in clause_sets]
    # The second node too small for a grid (its minimum more than half its rows): it reads the median.
    searches = [(clauses, [], {name: quantile_grid(len(part), least)[1].tolist() for name in names})
                for clauses, part, least in zip(clause_sets, collected, (7, 200))]
    (looks,) = forest_candidates(rows, [searches], exact=True)
    for look, part, (_, _, asked) in zip(looks, collected, searches):
        for name in names:
            if not asked[name]:
                assert repr(look[name]["median"]) == repr(node_median(part[name])), name
                if name == "top":
                    assert look[name]["median"] == look[name]["max"]
                    # The node's one candidate, as the driver finds it of the same rows.
                    assert repr([look[name]["mean"]]) == repr(integer_candidates(part[name].dropna(), []))
                continue
            found, expected = look[name]["quantiles"], kind_quantiles(part[name], asked[name])
            # Value for value (of tied zeros, either sign may stand at a rank) and type for type; the candidates
            # they make to the bit.
            assert found == expected and [type(value) for value in found] == [type(value) for value in expected]
            assert repr(distinct_quantiles(found)) == repr(distinct_quantiles(expected)), name


@pytest.mark.parametrize("kind", ["float64", "float32", "wide integers", "decimals", "dates"])
def test_the_mean_of_a_node_mostly_its_largest_value_is_its_collected_twins(spark, kind):
    """A node too small for quantiles whose median is its largest value reads its mean: the mean its collected
    rows give (a float's sum in their order, NaN and null adding nothing), value for value and type for type,
    for every node of the level that reads it."""
    from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import node_mean, node_median
    from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
    from vexo_lanthor.spark._node_totals import collect_rows, forest_candidates

    rng = np.random.default_rng(11)
    n = 700
    frame = pd.DataFrame({"v": mostly_their_largest(kind, rng, n), "c": rng.choice(["a", "b", "c"], n)})
    if kind == "float32":
        # A null beside the NaN: both are missing to the twin.
        frame["v"] = frame["v"].astype(object).where(rng.random(n) >= 0.05, None)
    rows = spark.createDataFrame(frame) if kind != "float32" else spark.createDataFrame(frame, "v float, c string")
    clause_sets = [parse_condition(f"`c` == '{value}'") for value in "abc"]
    collected = [collect_rows(rows, [], [clauses], ["v"])[0]["v"] for clauses in clause_sets]
    searches = [(clauses, [], {"v": []}) for clauses in clause_sets]
    (looks,) = forest_candidates(rows, [searches], exact=True)
    for look, part in zip(looks, collected):
        assert repr(look["v"]["median"]) == repr(node_median(part))
        # The search reads the mean where the median is the largest value.
        assert look["v"]["median"] == look["v"]["max"]
        assert repr(look["v"]["mean"]) == repr(node_mean(part))


@pytest.mark.parametrize("budget", ["none", "the smallest node's", "all"])
def test_the_means_a_level_fetches_stay_within_their_budget_smallest_nodes_first(spark, monkeypatch, budget):
    """The nodes whose means a level reads are fetched smallest first while their values (rows times features)
    stay within the budget: those have their twin's mean to the bit, the others Spark's mean of the same values."""
    from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import node_mean
    from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
    from vexo_lanthor.spark import _node_totals
    from vexo_lanthor.spark._node_totals import collect_rows, forest_candidates

    rng = np.random.default_rng(12)
    n = 900
    frame = pd.DataFrame({"v": mostly_their_largest("float64", rng, n), "w": mostly_their_largest("float32", rng, n),
                          "c": rng.choice(["a", "b", "c"], n, p=[0.2, 0.3, 0.5])})
    rows = spark.createDataFrame(frame)
    clause_sets = [parse_condition(f"`c` == '{value}'") for value in "abc"]
    collected = [collect_rows(rows, [], [clauses], ["v", "w"])[0] for clauses in clause_sets]
    smallest = min(len(part) for part in collected)
    budgets = {"none": 0, "the smallest node's": 2 * smallest, "all": 2 * n}
    monkeypatch.setattr(_node_totals, "MEAN_VALUES", budgets[budget])
    (looks,) = forest_candidates(rows, [[(clauses, [], {"v": [], "w": []}) for clauses in clause_sets]], exact=True)
    for look, part in zip(looks, collected):
        fetched = budget == "all" or budget == "the smallest node's" and len(part) == smallest
        for name in ("v", "w"):
            expected = node_mean(part[name])
            assert look[name]["median"] == look[name]["max"]
            if fetched:
                assert repr(look[name]["mean"]) == repr(expected), name
            else:
                assert look[name]["mean"] == pytest.approx(float(expected), rel=1e-6), name
