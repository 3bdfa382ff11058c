"""Drift trees over Spark datasets take the metric trees' path: nodes that fit the driver's budget are
finished on the driver (as the pandas twins grow them), larger ones have all their candidate sides
counted per bin of the score feature by Spark.

The base and comparison rows hold a double with NaN, an ``Int64`` with NA, a text with None and a 0/1
target; the comparison rows drift where the text is "u".
"""

from __future__ import annotations

import logging
import warnings

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import VexoDriftDecisionTree
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, kolmogorov_smirnov, psi
from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import (
    RCAFeatureDriftSegmentsStep,
    RCATargetDriftSegmentsStep,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.spark.datasets import SimpleSparkDataset

from support.spark_twins import column_kinds_frame

ROWS = 600
KINDS = dict(feature_names=["x", "z", "n", "c"], categorical_features=["c"], continuous_features=["x", "z", "n"],
             target_name="y")


def rows(seed: int, drifted: bool) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], ROWS).astype(object)
    shifted = drifted & (c == "u")
    x = rng.normal(size=ROWS) + np.where(shifted, 1.0, 0.0)
    x[rng.random(ROWS) < 0.05] = np.nan
    c[rng.random(ROWS) < 0.05] = None
    n = pd.array(rng.integers(0, 20, ROWS), dtype="Int64")
    n[rng.random(ROWS) < 0.05] = pd.NA
    y = (rng.random(ROWS) < np.where(shifted, 0.75, 0.4)).astype("int64")
    return pd.DataFrame({"x": x, "z": rng.normal(size=ROWS), "n": n, "c": c, "y": y})


@pytest.fixture(scope="module")
def twins(spark):
    frames = [rows(0, False), rows(1, True)]
    on_spark = [SimpleSparkDataset(training_data=spark.createDataFrame(frame), **KINDS) for frame in frames]
    on_pandas = [SimplePandasDataset(x_train=frame[KINDS["feature_names"]], y_train=frame["y"], **KINDS)
                 for frame in frames]
    return on_spark, on_pandas


def grown(datasets, score_feature: str, measure, categorical: bool, edges_of=None) -> VexoDriftDecisionTree:
    # Both back ends bin over the same edges, the pandas twins'.
    edges_of = edges_of or datasets
    breakpoints = None if categorical else calculate_histogram_bin_breakpoints(
        base_dataset=edges_of[0], comparison_dataset=edges_of[1], feature_name=score_feature)
    tree = VexoDriftDecisionTree(base_dataset=datasets[0], comparison_dataset=datasets[1], score_feature=score_feature,
                                 measure=measure, threshold=0.5, min_samples=24, breakpoints=breakpoints,
                                 is_categorical=categorical)
    tree.build_decision_tree()
    return tree


CASES = [("y", psi, True), ("x", psi, False), ("y", jensen_shannon, True), ("x", kolmogorov_smirnov, False)]


@pytest.mark.parametrize("score_feature, measure, categorical", CASES)
def test_a_tree_finished_on_the_driver_is_the_pandas_twins_in_a_few_jobs(spark, twins, score_feature, measure,
                                                                       categorical):
    on_spark, on_pandas = twins
    group = f"drift-driver-{score_feature}-{measure.__name__}"
    spark.sparkContext.setJobGroup(group, group)
    tree = grown(on_spark, score_feature, measure, categorical, on_pandas)
    jobs = len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
    twin = grown(on_pandas, score_feature, measure, categorical)
    segments = tree.get_all_segments(include_segments_below_min=True)
    assert len(segments) > 5
    assert segments == twin.get_all_segments(include_segments_below_min=True)
    # The datasets' counts, the score feature's categories or edges, the root's score and one collect a
    # dataset: a few jobs for the whole tree, none a side.
    assert jobs <= 16 < len(tree.nodes), (jobs, len(tree.nodes))


def found_by_step(step, datasets, **options) -> tuple[list, list, list]:
    """A root-cause step's segments, issues and "not applicable" warnings."""
    pipeline = Pipeline(name="rca")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        step(base_dataset=datasets[0], comparison_dataset=datasets[1], min_segment_size=24,
             drift_measures_list=[psi, kolmogorov_smirnov], ignore_lower=True, ignore_upper=False,
             **options).execute(logging.getLogger("rca"), pipeline)
    refusals = sorted(str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning))
    return pipeline.segments, pipeline.issues, refusals


STEPS = {"feature drift": (RCAFeatureDriftSegmentsStep, {"features": ["x", "n", "c"]}),
         "target drift": (RCATargetDriftSegmentsStep, {})}
# The kinds a clause or a measure reads apart: a decimal, a float32 one step apart, an Int64 with NA, text and a
# boolean with None, a timestamp (Kolmogorov-Smirnov takes no text; psi bins a timestamp by its nanoseconds).
KINDS_STEP = (RCAFeatureDriftSegmentsStep, {"features": ["income", "f", "n", "s", "b", "when"]})
COLUMN_KINDS = dict(feature_names=["income", "f", "n", "when", "s", "b"], categorical_features=["s", "b"],
                    continuous_features=["income", "f", "n", "when"], target_name="y")


@pytest.mark.parametrize("table, searched", [
    ("drift", "feature drift"), ("drift", "target drift"), ("column kinds", "feature drift")])
def test_a_small_pair_is_measured_and_grown_on_its_twins_collected_in_one_job(spark, twins, monkeypatch, table,
                                                                              searched):
    """Both datasets fit the driver: the step measures and grows every tree on their pandas twins, collected
    once, over the bin edges Spark gives (one job for every feature's extremes), and finds exactly what
    it finds when each measure and edge is asked of Spark and each tree collects its own rows (the path of
    a larger pair)."""
    if table == "drift":
        on_spark, _ = twins
        step, options = STEPS[searched]
    else:
        frame = column_kinds_frame(2 * ROWS, seed=3).drop(columns="p")
        on_spark = [SimpleSparkDataset(training_data=spark.createDataFrame(half), **COLUMN_KINDS)
                    for half in (frame.iloc[:ROWS], frame.iloc[ROWS:])]
        step, options = KINDS_STEP
    # Each dataset's row count is its own job, asked once whatever the scan.
    assert all(dataset.number_of_samples == ROWS for dataset in on_spark)
    group = f"drift-step-{table}-{searched}"
    spark.sparkContext.setJobGroup(group, group)
    found = found_by_step(step, on_spark, **options)
    jobs = len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
    segments, issues, refusals = found
    assert len(segments) > 10
    # A text feature takes no Kolmogorov-Smirnov (one warning, the rest runs); a timestamp is binned by psi by its
    # nanoseconds, as its pandas twin is.
    assert len(refusals) == {"drift": 1 if options else 0, "column kinds": 1}[table], refusals
    assert not [text for text in refusals if "'when'" in text], refusals
    # One collect of both datasets, and for feature drift one job for the continuous features' extremes.
    assert jobs <= 3, jobs
    if table == "column kinds":
        # A rule bounding the timestamp from both sides simplifies (its bounds as instants) and selects its rows.
        timed = [segment for segment in segments if segment.business_rule.count("`when`") == 2]
        assert timed
        for segment in timed[:6]:
            assert on_spark[0].filter_count(segment.business_rule) == segment.number_of_samples, segment

    monkeypatch.setattr(identify_rca_drift_pipeline, "driver_twins", lambda *arguments, **options: None)
    assert found_by_step(step, on_spark, **options) == found


@pytest.mark.parametrize("cells", [0, 60 * 5])
@pytest.mark.parametrize("score_feature, measure, categorical", CASES[:2])
def test_counted_levels_hold_the_rows_and_drift_of_their_rules(twins, monkeypatch, cells, score_feature, measure,
                                                               categorical):
    """Every level counted by Spark, or the top ones (nodes of up to some 60 rows of both datasets finished
    on the driver): each segment's size and score are those of its rule's rows on the pandas twins."""
    on_spark, on_pandas = twins
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", cells)
    tree = grown(on_spark, score_feature, measure, categorical, on_pandas)
    segments = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    assert len(segments) > 5
    options = {"is_categorical": categorical, "breakpoints": tree.kwargs["breakpoints"]}
    for rule, summary in segments.items():
        condition = "" if rule == "all" else rule
        assert summary.number_of_samples == on_spark[0].filter_count(condition) \
            == on_pandas[0].filter_count(condition), rule
        # Every segment is scored over its rule's own rows: a ">" child holds none of the rows missing its
        # feature, which "not" its sibling's clause held when the split was scored.
        if summary.score is None:
            # A side below the minimum beside one that reaches it is not scored (its sibling gives the split's
            # score): only such a side goes without a score.
            assert summary.number_of_samples < tree.min_samples, rule
            continue
        base, comparison = (dataset.get_segment_data(score_feature, DatasetSegment.ALL, condition)
                            for dataset in on_pandas)
        assert summary.score == pytest.approx(measure(base, comparison, **options).value, rel=1e-9, abs=1e-12), rule


@pytest.mark.parametrize("cells", [150 * 5, 500 * 5])
def test_the_small_nodes_of_several_levels_are_collected_together_within_the_budget(twins, monkeypatch, cells):
    """The nodes that fit the driver wait for a full batch across levels: fewer collects than when each
    level's are collected as it ends, some batch holding nodes of two levels, each batch within the
    budget, no two batches in a row that one collect could hold, and the tree the one whose small nodes
    are collected level by level."""
    from vexo_lanthor._chance import past_chance
    from vexo_lanthor.core.algorithms import abstract_dataset_decision_tree
    from vexo_lanthor.core.algorithms import drift_dataset_decision_tree as drift_trees

    on_spark, on_pandas = twins
    score_feature, measure, categorical = CASES[0]
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", cells)
    # Searched beneath every node past its bound, a side of a few rows included: small nodes on many levels.
    monkeypatch.setattr(abstract_dataset_decision_tree, "branch_settled", past_chance)
    finish, waiting = drift_trees._DriftSearch._finish_on_driver, drift_trees._DriftSearch._finish_waiting
    batches, level_batches = [], []

    def finished(search, batch):
        held = level_batches if search.__dict__.get("level_by_level") else batches
        held.append((sum(rows for *_, rows in batch), cells // search.width, {node.depth for node, *_ in batch}))
        return finish(search, batch)

    def each_level(search, driver, last=False):
        search.level_by_level = True
        return waiting(search, driver, True)

    monkeypatch.setattr(drift_trees._DriftSearch, "_finish_on_driver", finished)
    monkeypatch.setattr(drift_trees._DriftSearch, "_finish_waiting", each_level)
    level_by_level = grown(on_spark, score_feature, measure, categorical, on_pandas)
    monkeypatch.setattr(drift_trees._DriftSearch, "_finish_waiting", waiting)
    tree = grown(on_spark, score_feature, measure, categorical, on_pandas)
    assert len(level_batches) > len(batches) > 0, (level_batches, batches)
    assert any(len(depths) > 1 for *_, depths in batches), batches
    assert all(rows <= limit for rows, limit, _ in batches)
    assert all(first + second > limit for (first, limit, _), (second, *_) in zip(batches, batches[1:]))
    assert tree.get_all_segments(include_segments_below_min=True) == \
        level_by_level.get_all_segments(include_segments_below_min=True)


@pytest.mark.parametrize("second_kind", ["bigint", "double"], ids=["one job", "types apart"])
def test_both_datasets_collected_together_are_each_collected_alone(spark, second_kind):
    from vexo_lanthor.spark._node_totals import collect_both, collect_rows

    first = spark.sql("SELECT * FROM VALUES (1L, 0.5D, 'a'), (NULL, double('NaN'), NULL), (9007199254740993L, 2.0D, "
                      "'b'), (4L, -1.0D, 'a') AS t(n, x, c)")
    second = spark.sql(f"SELECT CAST(n AS {second_kind}) AS n, x, c FROM VALUES (3L, 1.5D, 'a'), (NULL, 0.0D, 'b'), "
                       "(7L, 4.0D, NULL) AS t(n, x, c)")
    clause_sets = [parse_condition("`c` != 'b'"), parse_condition("`c` == 'b' and `x` > 0")]
    columns = ["n", "x", "c"]
    together = collect_both(first, second, clause_sets, columns)
    for found, rows in zip(together, (first, second)):
        alone = collect_rows(rows, [], clause_sets, columns)[0]
        pd.testing.assert_frame_equal(found, alone)
    assert len(together[0]) == 4 and len(together[1]) == 2


def _tree_of(datasets, score_feature, measure, categorical, edges_of, maximize) -> VexoDriftDecisionTree:
    breakpoints = None if categorical else calculate_histogram_bin_breakpoints(
        base_dataset=edges_of[0], comparison_dataset=edges_of[1], feature_name=score_feature)
    return VexoDriftDecisionTree(base_dataset=datasets[0], comparison_dataset=datasets[1], score_feature=score_feature,
                                 measure=measure, threshold=0.5, min_samples=24, breakpoints=breakpoints,
                                 is_categorical=categorical, maximize=maximize)


def _segments_of(tree) -> dict:
    return {rule: (summary.number_of_samples, summary.score)
            for rule, summary in tree.get_all_segments(simplify=False, include_segments_below_min=True).items()}


@pytest.mark.parametrize("cells", [0, 60 * 5])
@pytest.mark.parametrize("searched", [[0, 1], [0, 1, 2, 3], [2, 3, 4, 5], [4, 5, 0]],
                         ids=["y psi", "y psi and js", "y js and x psi", "x psi and y psi"])
def test_trees_searched_together_are_the_trees_grown_alone(spark, twins, monkeypatch, cells, searched):
    """The trees of a scan, maximized and minimized, over one score feature or several, searched level by
    level together (each level of the trees coded alike counted in the same jobs) are the trees each grows
    alone: the same segments with the same sizes and scores."""
    from vexo_lanthor.core.algorithms.drift_dataset_decision_tree import search_together

    on_spark, on_pandas = twins
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", cells)
    cases = [(score, measure, categorical, maximize) for score, measure, categorical in [
        ("y", psi, True), ("y", jensen_shannon, True), ("x", psi, False)] for maximize in (True, False)]
    chosen = [cases[place] for place in searched]
    alone = []
    for case in chosen:
        tree = _tree_of(on_spark, *case[:3], on_pandas, case[3])
        tree.build_decision_tree()
        alone.append(_segments_of(tree))
    together = [_tree_of(on_spark, *case[:3], on_pandas, case[3]) for case in chosen]
    search_together(together)
    assert all(tree.__dict__.get("_presearched") is not None for tree in together)
    for tree in together:
        tree.build_decision_tree()
    assert [_segments_of(tree) for tree in together] == alone
    # The maximized trees split (a minimized one may stop at its root).
    assert all(len(segments) > 3 for segments, (*_, maximize) in zip(alone, chosen) if maximize)


def test_a_failing_search_leaves_its_trees_to_build_alone_and_keeps_the_groups_searched(spark, twins,
                                                                                         monkeypatch):
    """One group of trees (coded alike) whose search fails is left to build alone; the other groups keep
    their searches (built from them, not searched again) and are the trees grown alone."""
    from vexo_lanthor.core.algorithms import drift_dataset_decision_tree as drift_trees

    on_spark, on_pandas = twins
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", 0)
    chosen = [("y", psi, True, True), ("y", psi, True, False), ("x", psi, False, True)]
    alone = []
    for case in chosen:
        tree = _tree_of(on_spark, *case[:3], on_pandas, case[3])
        tree.build_decision_tree()
        alone.append(_segments_of(tree))
    grow, grown = drift_trees._grow_together, []

    def failing_once(searches):
        features = {search.tree.score_feature for search in searches}
        grown.append(features)
        if features == {"x"} and grown.count({"x"}) == 1:
            raise RuntimeError("the counter failed")
        return grow(searches)

    monkeypatch.setattr(drift_trees, "_grow_together", failing_once)
    together = [_tree_of(on_spark, *case[:3], on_pandas, case[3]) for case in chosen]
    drift_trees.search_together(together)
    assert [tree.__dict__.get("_presearched") is not None for tree in together] == [True, True, False]
    for tree in together:
        tree.build_decision_tree()
    assert [_segments_of(tree) for tree in together] == alone
    # The "y" group searched once, the "x" tree again by its own build.
    assert grown == [{"y"}, {"x"}, {"x"}]


def test_a_tree_whose_search_cannot_start_fails_naming_its_column_and_measure(spark, twins, monkeypatch):
    on_spark, _ = twins
    monkeypatch.setattr(identify_rca_drift_pipeline, "driver_twins", lambda *arguments, **options: None)
    level_search = VexoDriftDecisionTree._level_search

    def failing(tree):
        if tree.score_feature == "n":
            raise ValueError("the rows could not be coded")
        return level_search(tree)

    monkeypatch.setattr(VexoDriftDecisionTree, "_level_search", failing)
    with pytest.raises(ValueError, match=r"^Drift tree of measure 'psi' on feature 'n': the rows could not be coded"):
        found_by_step(RCAFeatureDriftSegmentsStep, on_spark, features=["x", "n", "c"])


@pytest.mark.parametrize("searched", ["feature drift", "target drift"])
def test_a_step_lets_each_tree_go_once_it_is_recorded(spark, twins, monkeypatch, searched):
    """The trees of a step are searched together a feature at a time (no two features' trees share a
    search) and each is let go once recorded: the memory held is one feature's trees, not the step's."""
    import gc
    import weakref

    from vexo_lanthor.core.pipelines import _rca_support

    on_spark, _ = twins
    step, options = STEPS[searched]
    expected = found_by_step(step, on_spark, **options)
    search_together, record = identify_rca_drift_pipeline.search_together, _rca_support.RCARun.search
    calls, kept = [], []

    def searching(trees):
        calls.append({tree.score_feature for tree in trees})
        search_together(trees)

    def recording(run, tree, **arguments):
        gc.collect()
        assert all(earlier() is None for earlier in kept)
        kept.append(weakref.ref(tree))
        return record(run, tree, **arguments)

    monkeypatch.setattr(identify_rca_drift_pipeline, "search_together", searching)
    monkeypatch.setattr(_rca_support.RCARun, "search", recording)
    assert found_by_step(step, on_spark, **options) == expected
    assert len(kept) >= 2
    assert all(len(features) == 1 for features in calls) and len(calls) == len(options.get("features", [1]))
