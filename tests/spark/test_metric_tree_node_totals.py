"""Metric trees on Spark rows count a level's candidate sides in one job, or finish small nodes on the driver,
and find what side-by-side scoring and the pandas twin find."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F

import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler)
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree, search_together
from vexo_lanthor.core.algorithms.node_counting import split_clause
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.metrics.accuracy import accuracy, true_neg_rate
from vexo_lanthor.core.metrics.bias import demographic_parity
from vexo_lanthor.kernels.sweep import quantile_grid
from vexo_lanthor.spark._node_totals import node_candidates
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.spark._columns import column_kinds
from vexo_lanthor.spark.datasets import BiasSparkDataset, SimpleSparkDataset
from vexo_lanthor.spark.datasets._conditions import condition_column, condition_sql

ROWS = 240


@pytest.fixture(scope="module")
def validation(spark):
    rng = np.random.default_rng(3)
    x = np.round(rng.normal(size=ROWS), 2)
    y = rng.integers(0, 2, ROWS)
    # Wrong predictions gather where x is large and in group "b": segments to find.
    right = rng.random(ROWS) < np.where(x > 0.8, 0.3, 0.9)
    frame = pd.DataFrame({"x": x, "c": rng.choice(["u", "v", "w"], ROWS), "g": rng.choice(["a", "b"], ROWS),
                          "y": y, "p": np.where(right, y, 1 - y)})
    frame.loc[::17, "x"] = np.nan  # missing values lie on neither side of a threshold
    rows = spark.createDataFrame(frame)
    return BiasSparkDataset(validation_data=rows, feature_names=["x", "c", "g"], categorical_features=["c", "g"],
                            continuous_features=["x"], target_name="y", prediction_name="p", protected_name="g")


BIAS = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                  negative_outcome_label=0)


@pytest.fixture
def distributed(monkeypatch):
    """No node is finished on the driver: every level is counted by Spark."""
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", 0)


@pytest.mark.slow
@pytest.mark.parametrize("metric, use_metric_diff, maximize, threshold", [
    (accuracy, False, False, 0.8),
    (demographic_parity, True, True, 0.05),
])
def test_node_totals_find_the_segments_of_side_by_side_scoring(validation, distributed, metric, use_metric_diff,
                                                              maximize, threshold):
    def tree(per_node: bool):
        grown = VexoMetricDecisionTree(x=validation, model=None, metric=metric, maximize=maximize,
                                       threshold=threshold, min_samples=40, use_metric_diff=use_metric_diff,
                                       bias_params=BIAS)
        assert grown._node_counting is not None
        if not per_node:
            grown._node_counting = None  # every side scored by its own condition, as other metrics are
        searched = []
        original = grown.find_best_split

        def counted(anode):
            searched.append(anode)
            return original(anode)

        grown.find_best_split = counted
        grown.build_decision_tree()
        return grown, len(searched)

    by_node, nodes = tree(per_node=True)
    by_side, _ = tree(per_node=False)
    assert nodes > 1
    found = by_node.get_all_segments(include_segments_below_min=True)
    assert found == by_side.get_all_segments(include_segments_below_min=True)
    assert any(summary for summary in found.values())


@pytest.fixture(scope="module")
def awkward(spark):
    """Rows whose features hold what the one-feature statistics must get right: NaN and null in a
    double, a column of one value, a column without values, text and a double category with gaps."""
    nan = float("nan")
    records = []
    for number in range(60):
        x = [nan, None, float(number % 7) - 2.5][number % 3] if number % 5 == 0 else float(number % 11) / 4
        records.append((x, 4, None, [None, "u", "v", "w"][number % 4] if number % 9 else None,
                        [nan, 0.5, 1.5][number % 3], number % 2))
    rows = spark.createDataFrame(records, "x double, k long, n double, c string, f double, y long")
    return SimpleSparkDataset(validation_data=rows, feature_names=["x", "k", "n", "c", "f"],
                              categorical_features=["c", "f"], continuous_features=["x", "k", "n"], target_name="y")


@pytest.mark.parametrize("mask, min_samples", [
    ("", 5),
    ("`x` <= 1.0", 5),
    ("not `x` <= 1.0", 5),
    ("`c` == 'u'", 20),  # fewer rows than two of min_samples: no fractions, the median instead
    ("`x` > 100.0", 5),  # no row at all
])
def test_node_candidates_answer_as_the_dataset_does_one_feature_at_a_time(awkward, mask, min_samples):
    segment = DatasetSegment.VALIDATION
    rows = awkward.get_metric_calculation_params(mask)[0]
    size = awkward.filter_count(mask, segment)
    grid = quantile_grid(size, min_samples)[1].tolist() if size else []
    continuous = ("x", "k", "n")
    looks = node_candidates(rows, ["c", "f"], {name: grid for name in continuous})
    for name in ("c", "f"):
        assert _same(looks[name]["categories"], awkward.get_feature_categories(name, segment, mask)), name
    for name in continuous:
        look = looks[name]
        assert look["identical"] == awkward.all_identical(name, segment, mask), name
        assert _same(look["max"], awkward.feature_max(name, segment, mask)), name
        if grid:
            assert _same(look["quantiles"], awkward.quantiles(name, grid, segment, mask)), name
        else:
            assert _same(look["median"], awkward.median(name, segment, mask)), name
            assert _same(look["mean"], awkward.mean(name, segment, mask)), name


def _same(found, expected) -> bool:
    # Value for value and type for type; NaN matches NaN.
    if isinstance(found, (list, tuple)):
        return len(found) == len(expected) and all(_same(a, b) for a, b in zip(found, expected))
    return repr(found) == repr(expected) and type(found) is type(expected)


@pytest.mark.parametrize("condition", [
    "`x` <= 0.25", "not `x` <= 0.25", "`x` > -1.5", "`x` != 0.5", "`x` == nan", "`x` != nan", "`x` <= inf",
    "`x` > -inf", "`k` == 4", "not `k` == 4", "`k` <= -3", "`k` > 3000000000", "`c` == 'u'", "not `c` == 'u'",
    "`c` != 'v'", "`c` == nan", split_clause("t", "==", "it's"), split_clause("t", "==", "a\\b"),
    "not " + split_clause("t", "==", "it's"), split_clause("t", "!=", "'"), "`b` == True",
    "not `b` == False", "`f` == 0.5 and not `c` == 'w'",
])
def test_a_condition_written_as_sql_selects_the_rows_of_its_column(spark, condition):
    nan = float("nan")
    records = [(x, k, c, t, b, f) for x, k, c, t, b, f in zip(
        [nan, None, 0.25, -2.0, float("inf"), 0.5, -float("inf"), 1.0],
        [4, None, 4, -3, 3000000001, 4, -7, 4],
        ["u", None, "v", "w", "u", None, "v", "u"],
        ["it's", "a\\b", None, "it", "a\\\\b", "'", "it's", "b"],
        [True, False, None, True, False, True, None, False],
        [0.5, nan, 1.5, 0.5, None, 0.5, 0.5, 1.5])]
    rows = spark.createDataFrame(records, "x double, k long, c string, t string, b boolean, f double")
    clauses = parse_condition(condition)
    kinds = column_kinds(rows)
    written = condition_sql(clauses, kinds)
    assert written is not None
    by_columns = rows.select(condition_column(rows, clauses, kinds).alias("s")).toPandas()["s"].tolist()
    by_sql = rows.select(F.expr(written).alias("s")).toPandas()["s"].tolist()
    assert by_sql == by_columns


@pytest.mark.slow
def test_a_tree_over_spark_rows_without_the_predictions_handler_says_what_to_import(validation, monkeypatch):
    from vexo_lanthor.core import calculation_handlers

    handlers = dict(calculation_handlers.GENERIC_CALCULATION_HANDLERS["predictions"])
    handlers.pop(type(validation.features_validation), None)
    monkeypatch.setitem(calculation_handlers.GENERIC_CALCULATION_HANDLERS, "predictions", handlers)
    with pytest.raises(ValueError, match=r"import vexo_lanthor\.spark\.models"):
        VexoMetricDecisionTree(x=validation, model=None, metric=accuracy, maximize=False, threshold=0.8,
                               min_samples=40, bias_params=BIAS)


@pytest.fixture(scope="module")
def level_datasets(spark):
    """The same rows as a pandas and as a Spark bias dataset (validation = training), with segments to find."""
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    rng = np.random.default_rng(8)
    rows = 400
    text = rng.choice(["u", "v", "w", "z"], rows).astype(object)
    text[rng.random(rows) < 0.1] = None  # an object column's None: on the "!=" side, as on pandas
    number = pd.array(rng.integers(0, 5, rows), dtype="Int64")
    number[rng.random(rows) < 0.1] = pd.NA  # an integer's NA: on the "!=" side too, as a NaN is
    y = rng.integers(0, 2, rows)
    right = rng.random(rows) < np.where((text == "w") | np.asarray(number.fillna(-1) == 3), 0.4, 0.95)
    frame = pd.DataFrame({"c": text, "n": number, "g": rng.choice(["a", "b"], rows), "y": y,
                          "p": np.where(right, y, 1 - y)})
    kinds = dict(target_feature="y", cat_features=["c", "n"], cont_features=[], protected_feature="g")
    on_pandas = BiasDatasetBuilder.from_split_dataframes(training=frame, validation=frame, prediction_feature="p",
                                                         **kinds).build()
    on_spark = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=spark.createDataFrame(frame), validation=spark.createDataFrame(frame), predicted_feature="p",
        **kinds).build()
    return on_pandas, on_spark


@pytest.mark.slow
@pytest.mark.parametrize("metric, use_metric_diff, maximize, threshold", [
    (accuracy, False, False, 0.85),
    (demographic_parity, True, True, 0.05),
])
def test_a_tree_grown_level_by_level_finds_the_pandas_segments_in_a_few_jobs_per_level(
        spark, level_datasets, distributed, metric, use_metric_diff, maximize, threshold):
    on_pandas, on_spark = level_datasets
    found = {}
    for backend, data in (("pandas", on_pandas), ("spark", on_spark)):
        grown = VexoMetricDecisionTree(x=data, model=None, metric=metric, maximize=maximize, threshold=threshold,
                                       min_samples=10, use_metric_diff=use_metric_diff, bias_params=BIAS,
                                       find_most_granular=True)
        group = f"level-jobs-{backend}-{metric.__name__}"
        spark.sparkContext.setJobGroup(group, group)
        grown.build_decision_tree()
        jobs = len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
        levels = max(node.depth for node in grown.nodes) + 1
        found[backend] = (grown.get_all_segments(include_segments_below_min=True), jobs, levels)
    (pandas_segments, _, _), (spark_segments, jobs, levels) = found["pandas"], found["spark"]
    assert levels > 2 and len(spark_segments) > 5
    assert spark_segments == pandas_segments
    # Two aggregations a level (candidates, then every side of every node), a shuffle each, beside
    # the few jobs of the predictions cache and the root's score.
    assert jobs <= 4 * levels + 8


@pytest.mark.slow
def test_trees_searched_together_find_their_own_segments_in_the_jobs_of_the_deepest(spark, level_datasets,
                                                                                    distributed):
    """The trees of one scan over the same rows share each level's jobs and find what each finds alone."""
    _, on_spark = level_datasets
    # Three trees coded alike (they share jobs) and one comparing groups (coded apart: jobs of its own).
    settings = [dict(metric=accuracy, maximize=False, threshold=0.85), dict(metric=accuracy, maximize=True,
                                                                           threshold=0.95),
                dict(metric=true_neg_rate, maximize=False, threshold=0.9),
                dict(metric=demographic_parity, maximize=True, threshold=0.05, use_metric_diff=True)]

    def trees():
        return [VexoMetricDecisionTree(x=on_spark, model=None, min_samples=10, bias_params=BIAS,
                                       find_most_granular=True, **setting) for setting in settings]

    alone = []
    for tree in trees():
        tree.build_decision_tree()
        alone.append(tree.get_all_segments(include_segments_below_min=True))
    grown = trees()
    spark.sparkContext.setJobGroup("searched-together", "searched-together")
    search_together(grown)
    jobs = len(spark.sparkContext.statusTracker().getJobIdsForGroup("searched-together"))
    for tree in grown:
        tree.build_decision_tree()
    together = [tree.get_all_segments(include_segments_below_min=True) for tree in grown]
    assert together == alone and all(len(segments) > 5 for segments in together)
    levels = [max(node.depth for node in tree.nodes) + 1 for tree in grown]
    # Four jobs a level of the deepest tree of each coding (two codings here), and each tree's root score.
    assert jobs <= 4 * (max(levels[:3]) + levels[3]) + 3 * len(grown), (jobs, levels)


def _jobs(spark, group: str, work) -> int:
    """The Spark jobs ``work()`` starts."""
    spark.sparkContext.setJobGroup(group, group)
    work()
    return len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))


@pytest.fixture(scope="module")
def messy_twins(spark):
    """The messy rows as a pandas and as a Spark dataset of their validation rows, with predictions
    that miss where the double is large or the text is "b": the text as the object column Spark's
    twin holds (None for NA), the double holding NaN and an infinity, an ``Int64`` with NA."""
    from support.spark_twins import KINDS, X, messy_rows

    rows = messy_rows(1500)
    rows["s"] = rows["s"].astype(object).where(rows["s"].notna(), None)
    rows.loc[5, X] = np.inf
    rng = np.random.default_rng(4)
    wrong = rng.random(len(rows)) < np.where((rows[X].fillna(0) > 12) | (rows["s"] == "b"), 0.5, 0.1)
    rows["p"] = np.where(wrong, 1 - rows["t"], rows["t"])
    features = KINDS["feature_names"]
    on_pandas = SimplePandasDataset(x_valid=rows[features], y_valid=rows["t"], prediction_valid=rows["p"],
                                    prediction_name="p", **KINDS)
    on_spark = SimpleSparkDataset(validation_data=spark.createDataFrame(rows), prediction_name="p", **KINDS)
    return on_pandas, on_spark


@pytest.mark.slow
@pytest.mark.parametrize("metric, maximize, threshold", [(accuracy, False, 0.85), (true_neg_rate, True, 0.95)])
def test_a_tree_finished_on_the_driver_is_the_pandas_twins_in_one_collect(spark, messy_twins, metric, maximize,
                                                                         threshold):
    on_pandas, on_spark = messy_twins
    grown = {}
    for backend, data in (("pandas", on_pandas), ("spark", on_spark)):
        grown[backend] = VexoMetricDecisionTree(x=data, model=None, metric=metric, maximize=maximize,
                                                threshold=threshold, min_samples=20, find_most_granular=True,
                                                bias_params=BIAS)
    tree = grown["spark"]
    group = f"driver-{metric.__name__}"
    root_score = _jobs(spark, f"{group}-root", lambda: tree.score_condition(""))
    searched = _jobs(spark, f"{group}-search", lambda: search_together([tree]))
    # The nodes found by the search: the build lays them out without a job.
    assert _jobs(spark, f"{group}-build", tree.build_decision_tree) == 0
    grown["pandas"].build_decision_tree()
    assert max(node.depth for node in tree.nodes) > 2
    # The root's score, then its rows collected once: every level is driver work.
    assert searched <= root_score + 1
    segments = tree.get_all_segments(include_segments_below_min=True)
    assert segments == grown["pandas"].get_all_segments(include_segments_below_min=True)
    assert any(f"`{'x.v'}`" in rule for rule in segments) and any("`s`" in rule for rule in segments)


@pytest.mark.slow
@pytest.mark.parametrize("driver_work", ["beside the counted levels", "after the counted levels"])
def test_a_tree_grown_on_spark_then_on_the_driver_is_the_pandas_twins_with_batches_in_the_budget(
        spark, level_datasets, monkeypatch, driver_work):
    """The top levels counted by Spark, the small nodes collected in batches bounded by the budget
    (rows times columns read: two features and a code column per coding), each tree the pandas twin's,
    whether a level's small nodes are finished while Spark counts the others or in turn."""
    from vexo_lanthor.core.algorithms.node_counting import NodeCounter
    from vexo_lanthor.spark._node_totals import SparkNodeCounter

    on_pandas, on_spark = level_datasets
    beside = []
    side_by_side = SparkNodeCounter.side_by_side if driver_work.startswith("beside") else NodeCounter.side_by_side

    def counted_beside(self, first, second):
        beside.append(1)
        return side_by_side(self, first, second)

    monkeypatch.setattr(SparkNodeCounter, "side_by_side", counted_beside)
    budget = 100 * 4
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", budget)
    batches, counted = [], []
    collect, count = SparkNodeCounter.collect_rows, SparkNodeCounter.count_forest

    def collect_rows(self, rows, codes, clause_sets, columns):
        frame, found = collect(self, rows, codes, clause_sets, columns)
        batches.append((len(frame), len(columns) + len(codes)))
        return frame, found

    def count_forest(self, *arguments):
        counted.append(1)
        return count(self, *arguments)

    monkeypatch.setattr(SparkNodeCounter, "collect_rows", collect_rows)
    monkeypatch.setattr(SparkNodeCounter, "count_forest", count_forest)
    settings = [dict(metric=accuracy, maximize=False, threshold=0.85), dict(metric=true_neg_rate, maximize=False,
                                                                           threshold=0.9),
                dict(metric=demographic_parity, maximize=True, threshold=0.05, use_metric_diff=True)]

    def trees(data):
        return [VexoMetricDecisionTree(x=data, model=None, min_samples=10, bias_params=BIAS, find_most_granular=True,
                                       **setting) for setting in settings]

    mixed = trees(on_spark)
    search_together(mixed)
    for tree, twin in zip(mixed, trees(on_pandas)):
        tree.build_decision_tree()
        twin.build_decision_tree()
        assert tree.get_all_segments(include_segments_below_min=True) == twin.get_all_segments(
            include_segments_below_min=True)
    assert counted and len(batches) > 2 and beside
    assert all(rows * width <= budget for rows, width in batches), batches


def test_collected_integer_columns_keep_values_beyond_float_precision(spark):
    """An integer id holding nulls reaches the driver as its exact values with NA, not through float64."""
    from vexo_lanthor.spark._node_totals import collect_rows

    big = 2**53 + 1
    rows = spark.createDataFrame(pd.DataFrame({"id": pd.array([big, None, big + 2, 7], dtype="Int64"),
                                               "x": [0.5, 1.5, np.nan, 2.0]}))
    frame, (code,) = collect_rows(rows, [F.lit(3)], [None], ["id", "x"])
    assert str(frame["id"].dtype) == "Int64"
    assert frame["id"].tolist() == [big, pd.NA, big + 2, 7]
    assert code.tolist() == [3, 3, 3, 3]
    selected, _ = collect_rows(rows, [F.lit(0)], [parse_condition(f"`id` == {big + 2}")], ["id"])
    assert selected["id"].tolist() == [big + 2]


def test_a_wide_level_asks_its_quantiles_at_an_accuracy_its_digests_fit(spark, monkeypatch):
    """With more digests than the heap allows at the datasets' own accuracy, a level's quantiles come
    from digests of a lower accuracy: each lies within its rank error (rows / accuracy) of the rank the
    pandas twin's order statistics give."""
    from vexo_lanthor.spark import _node_totals

    rows = 40_000
    values = np.random.default_rng(12).normal(size=rows)
    frame = spark.createDataFrame(pd.DataFrame({"x": values, "w": values[::-1].copy()}))
    fractions = quantile_grid(rows, 400)[1].tolist()
    monkeypatch.setattr(_node_totals, "DIGEST_VALUES", 20_000)  # two digests: an accuracy of 10,000
    looks = node_candidates(frame, [], {"x": fractions, "w": fractions})
    ordered = np.sort(values)
    error = rows / 10_000 + 1
    for name in ("x", "w"):
        found = np.asarray(looks[name]["quantiles"])
        assert len(found) == len(fractions) and set(found) <= set(values)
        below, at_most = np.searchsorted(ordered, found, "left"), np.searchsorted(ordered, found, "right")
        ranks = np.asarray(fractions) * rows
        assert np.all(below <= ranks + error) and np.all(at_most >= ranks - error), name


@pytest.mark.slow
def test_a_threshold_on_a_long_id_beyond_float_precision_counts_the_rows_its_rule_selects(spark, distributed):
    """Levels counted by Spark compare a long id with the integer the rule names, not with its nearest double."""
    from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
    from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

    rng = np.random.default_rng(12)
    rows = 600
    order = rng.permutation(rows)
    y = rng.integers(0, 2, rows)
    right = rng.random(rows) < np.where(order < 200, 0.4, 0.95)
    # Neighbouring ids 2**60 + k: float64 reads up to 256 of them as one number.
    frame = pd.DataFrame({"id": np.int64(2**60) + order.astype(np.int64), "g": rng.choice(["a", "b"], rows),
                          "y": y, "p": np.where(right, y, 1 - y)})
    kinds = dict(target_feature="y", cat_features=[], cont_features=["id"], protected_feature="g")
    on_spark = BiasSparkDatasetBuilder.from_split_spark_dataframes(
        training=spark.createDataFrame(frame), validation=spark.createDataFrame(frame), predicted_feature="p",
        **kinds).build()
    grown = VexoMetricDecisionTree(x=on_spark, model=None, metric=accuracy, maximize=False, threshold=0.9,
                                   min_samples=10, bias_params=BIAS, find_most_granular=True, max_depth=4)
    grown.build_decision_tree()
    segments = grown.get_all_segments(include_segments_below_min=True)
    assert sum("`id`" in rule for rule in segments) >= 2
    for rule, summary in segments.items():
        if rule != "all":
            assert int(query_eval(frame, rule).sum()) == summary.number_of_samples, rule


# The trees of one level: each a list of node conditions, alike in some trees and apart in others, as the
# trees of one scan are at their root, after the same split, and after other splits.
_ROOT = [""]
_BY_X = ["`x` <= 0.3", "`x` > 0.3"]
_BY_X_THEN_C = ["`x` <= 0.3 and `c` == \"u\"", "`x` <= 0.3 and `c` != \"u\"", "`x` > 0.3"]
_BY_C = ["`c` == \"v\"", "`c` != \"v\""]
# Nodes of the same rows reached by other paths: a feature cut twice (its looser bound left over), a
# clause met twice, the clauses in another order.
_BY_X_TWICE = ["`x` <= 1.2 and `x` <= 0.3", "`x` <= 1.2 and `x` > 0.3"]
_BY_X_LOOSER = ["`x` <= 0.9 and `x` <= 0.3", "`x` > 0.3"]
_BY_C_THEN_X = ["`c` == \"u\" and `x` <= 0.3 and `c` == \"u\"", "`c` != \"u\" and `x` > -0.4 and `x` > 0.3",
                "`c` != \"u\" and `x` <= 0.3"]
_BY_X_THEN_C_AGAIN = ["`x` <= 0.3 and `c` == \"u\"", "`x` > 0.3 and `c` != \"u\"", "`x` <= 0.3 and `c` != \"u\""]
LEVELS = {"all alike": [_ROOT, _ROOT, _ROOT], "alike after one split": [_BY_X, _BY_X, _BY_C],
          "partly alike": [_BY_X_THEN_C, _BY_X, _BY_C, _BY_X_THEN_C], "apart": [_BY_X, _BY_C],
          "alike rows by other paths": [_BY_X_TWICE, _BY_X_LOOSER, _BY_C_THEN_X, _BY_X_THEN_C_AGAIN]}
# Candidates per tree: the same ones in every tree, or other bounds in every other tree (a level alike in
# its nodes but not in its bounds is counted apart).
CANDIDATES = {"same": lambda tree: [("x", "<=", -0.5), ("x", "<=", 0.8), ("c", "==", "w"), ("g", "==", "a")],
              "bounds apart": lambda tree: [("x", "<=", -0.5 + 0.25 * (tree % 2)), ("x", "<=", 1.1),
                                            ("c", "==", "u" if tree % 2 else "w")]}


@pytest.mark.slow
@pytest.mark.parametrize("candidates", list(CANDIDATES))
@pytest.mark.parametrize("level", list(LEVELS))
def test_a_level_counted_in_one_pass_holds_each_nodes_own_counts(validation, level, candidates):
    """Several trees' levels counted in one aggregation (alike levels once, their rows shared) give each
    node the counts and candidate sources it has counted alone, and each side the rows its condition selects."""
    from vexo_lanthor.spark._node_totals import count_forest, count_nodes, forest_candidates, outcome_code

    rows = validation._segment_frame(DatasetSegment.VALIDATION)
    code = outcome_code("p", "y", 1, 0, "g", ["a"], ["b"])
    forest = [[(number, parse_condition(condition) if condition else None, CANDIDATES[candidates](tree))
               for number, condition in enumerate(conditions)] for tree, conditions in enumerate(LEVELS[level])]
    together = count_forest(rows, code, 64, forest)
    asked = [[(clauses, ["c"], {"x": [0.25, 0.5, 0.75]} if number else {"x": []}) for number, clauses, _ in searches]
             for searches in forest]
    looked = forest_candidates(rows, asked)
    for searches, totals, tree_asked, tree_looked in zip(forest, together, asked, looked):
        for search, counted, node_asked, node_looked in zip(searches, totals, tree_asked, tree_looked):
            alone = count_nodes(rows, code, 64, [search])[0]
            assert np.array_equal(counted._table, alone._table), search
            assert repr(node_looked) == repr(forest_candidates(rows, [[node_asked]])[0][0]), search
            condition = " and ".join(split_clause(clause.column, clause.operator, clause.value)
                                     for clause in search[1] or ())
            for feature, symbol, value in search[2]:
                side = split_clause(feature, symbol, value)
                selected = f"{condition} and {side}" if condition else side
                assert counted.child_sizes(feature, symbol, value)[0] == validation.filter_count(
                    selected, DatasetSegment.VALIDATION), (search, side)


@pytest.mark.parametrize("first, second, alike", [
    ("`x` <= 1.2 and `x` <= 0.3", "`x` <= 0.3", True),
    ("`x` > -1.0 and `x` > 0.5 and `c` == \"u\"", "`c` == \"u\" and `x` > 0.5", True),
    ("`c` == \"u\" and `c` == \"u\"", "`c` == \"u\"", True),
    ("`x` <= 1 and `x` <= 3", "`x` <= 1", True),
    ("`x` <= 0.3", "`x` <= 0.4", False),
    ("`x` <= 0.3", "`x` > 0.3", False),
    ("`x` <= 0.3", "not `x` <= 0.3", False),
    ("`x` <= 1", "`x` <= 1.0", False),  # an integer and a double bound are not folded together
    ("`x` <= 0.3 and `x` <= 0.5", "`x` <= 0.3 and `y` <= 0.5", False),
    ("`c` == \"u\"", "`c` != \"u\"", False),
    ("`x` <= nan and `x` <= 0.3", "`x` <= 0.3", False),  # NaN orders nothing: kept as a clause
])
def test_nodes_share_their_counting_exactly_when_their_clauses_select_the_same_rows(first, second, alike):
    """Two clause sets are counted as one node when they select the same rows whatever the values (a looser
    bound of a column, a clause met twice, another order), and apart otherwise."""
    from vexo_lanthor.spark._node_totals import _rows_key

    assert (_rows_key(parse_condition(first)) == _rows_key(parse_condition(second))) is alike


@pytest.mark.slow
@pytest.mark.parametrize("level", list(LEVELS))
def test_a_level_counted_in_stages_counts_what_one_stage_counts(validation, level, monkeypatch):
    """Bucket columns computed a stage each (the smallest stages) give the counts of one stage holding them
    all, over rows whose partitions the stages keep as they are."""
    from vexo_lanthor.spark import _node_totals

    rows = validation._segment_frame(DatasetSegment.VALIDATION)
    code = _node_totals.outcome_code("p", "y", 1, 0, "g", ["a"], ["b"])
    forest = [[(number, parse_condition(condition) if condition else None, CANDIDATES["bounds apart"](tree))
               for number, condition in enumerate(conditions)] for tree, conditions in enumerate(LEVELS[level])]
    monkeypatch.setattr(_node_totals, "STAGE_TEXT", 10**9)
    whole = _node_totals.count_forest(rows, code, 64, forest)
    monkeypatch.setattr(_node_totals, "STAGE_TEXT", 1)
    staged = _node_totals.count_forest(rows, code, 64, forest)
    assert [[totals._table.tolist() for totals in tree] for tree in staged] == \
        [[totals._table.tolist() for totals in tree] for tree in whole]
    columns = [f"CAST(`x` * {number} AS DOUBLE) AS __s{number}" for number in range(3)]
    assert _node_totals._with_columns_in_stages(rows, columns).rdd.getNumPartitions() == rows.rdd.getNumPartitions()


@pytest.mark.slow
@pytest.mark.parametrize("entry", ["count_forest", "forest_candidates"])
@pytest.mark.parametrize("level", list(LEVELS))
def test_node_numbers_computed_a_tree_a_stage_give_what_one_stage_gives(validation, level, entry, monkeypatch):
    """Each tree's node numbers computed in a stage of their own (as a deep level's many trees need) give
    the candidates and counts of one stage numbering every tree, node for node."""
    from vexo_lanthor.spark import _node_totals

    rows = validation._segment_frame(DatasetSegment.VALIDATION)
    code = _node_totals.outcome_code("p", "y", 1, 0, "g", ["a"], ["b"])
    conditions = LEVELS[level]
    if entry == "count_forest":
        forest = [[(number, parse_condition(condition) if condition else None, CANDIDATES["bounds apart"](tree))
                   for number, condition in enumerate(nodes)] for tree, nodes in enumerate(conditions)]

        def run():
            return [[totals._table.tolist() for totals in tree]
                    for tree in _node_totals.count_forest(rows, code, 64, forest)]
    else:
        forest = [[(parse_condition(condition) if condition else None, ["c"], {"x": [0.25, 0.5]})
                   for condition in nodes] for nodes in conditions]

        def run():
            return repr(_node_totals.forest_candidates(rows, forest))
    monkeypatch.setattr(_node_totals, "STAGE_TEXT", 10**9)
    whole = run()
    monkeypatch.setattr(_node_totals, "STAGE_TEXT", 1)
    assert run() == whole
    numbered = _node_totals._with_node_numbers(rows, [[parse_condition(c) if c else None for c in nodes]
                                                       for nodes in conditions], _node_totals.column_kinds(rows))
    assert numbered.rdd.getNumPartitions() == rows.rdd.getNumPartitions()


@pytest.mark.slow
@pytest.mark.parametrize("failing", [None, "first", "second"])
def test_work_beside_a_counted_level_runs_in_its_job_group_and_raises_once_both_are_done(spark, failing):
    """The driver's work run beside a level's jobs starts its jobs in the caller's job group, and an error
    of either side reaches the caller after both sides have ended."""
    from vexo_lanthor.spark._node_totals import SparkNodeCounter

    ended = []

    def side(name: str):
        def work():
            spark.range(10).count()
            ended.append(name)
            if failing == name:
                raise ValueError(name)
            return name
        return work

    spark.sparkContext.setJobGroup(f"beside-{failing}", "beside")
    if failing is None:
        assert SparkNodeCounter().side_by_side(side("first"), side("second")) == "first"
    else:
        with pytest.raises(ValueError, match=failing):
            SparkNodeCounter().side_by_side(side("first"), side("second"))
    assert sorted(ended) == ["first", "second"]
    assert len(spark.sparkContext.statusTracker().getJobIdsForGroup(f"beside-{failing}")) >= 2


# Levels whose nodes lie deep in a chain that bounds the same columns again and again (a drift tree's
# long branch), ending in a split, plus nodes that part by no complement (numbered clause set by clause set).
_CHAIN = ["`x` <= 1.5", "`x` > -1.0", "`c` != \"u\"", "`x` <= 0.8", "`x` > -0.5", "`x` <= 1.2", "`x` > -0.75"]
_NEGATED = ["not `x` <= -1.0", "not `x` > 1.2", "not `x` <= -0.2", "`g` == \"a\"", "not `x` > 0.9"]
_TYPES = ["`x` <= 1", "`x` <= 0.5", "`x` > 0", "`x` > -1.0", "`x` <= 0.5"]


def _chained(prefix: list, ends: list) -> list:
    return [" and ".join([*prefix, end]) for end in ends]


CHAIN_LEVELS = {
    "one node": _chained(_CHAIN, ["`x` <= 0.1"]),
    "split at the end": _chained(_CHAIN, ["`x` <= 0.1", "`x` > 0.1"]),
    "negated bounds": _chained(_NEGATED, ["`c` == \"w\"", "`c` != \"w\""]),
    "ints and floats": _chained(_TYPES, ["`g` == \"b\"", "`g` != \"b\""]),
    "split midway": [*_chained(_CHAIN[:3], ["`x` <= 0.0 and `x` <= -0.3", "`x` <= 0.0 and `x` > -0.3"]),
                     " and ".join([*_CHAIN[:3], "`x` > 0.0", "`x` > 0.4"])],
    "no complements": ["`c` == \"u\" and `x` <= 0.5 and `x` <= 0.2 and not `x` <= -1.0",
                       "`c` == \"v\" and `x` > -0.5 and `x` > 0.1", "`c` == \"w\""],
}


@pytest.mark.parametrize("level", list(CHAIN_LEVELS))
def test_node_numbers_of_chained_bounds_select_each_nodes_own_rows(validation, level):
    """Nodes numbered through fewer clauses (a bound that a tighter one on the same path implies left out)
    hold exactly the rows each node's whole condition selects, missing values included, and a chain's
    numbering does not grow with its depth."""
    from vexo_lanthor.spark import _node_totals

    rows = validation._segment_frame(DatasetSegment.VALIDATION)
    kinds = column_kinds(rows)
    clause_sets = [parse_condition(condition) for condition in CHAIN_LEVELS[level]]
    numbered = _node_totals._with_node_numbers(rows, [clause_sets], kinds)
    checks = []
    for number, clauses in enumerate(clause_sets):
        whole = condition_sql(clauses, kinds)
        checks += [F.sum(F.expr(f"CAST({whole} AS INT)")),
                   F.sum(F.expr(f"CAST(({whole}) AND __node0 = {number} AS INT)")),
                   F.sum(F.expr(f"CAST(__node0 = {number} AS INT)"))]
    found = numbered.agg(*checks, F.sum(F.expr("CAST(__node0 IS NULL AS INT)"))).first()
    for number in range(len(clause_sets)):
        selected, both, given = found[3 * number:3 * number + 3]
        assert selected == both == given, (level, number)
    assert found[-1] == ROWS - sum(found[3 * number] for number in range(len(clause_sets)))
    deeper = [parse_condition(" and ".join(_CHAIN * 8 + ["`x` <= 0.1"]))]
    assert len(_node_totals._node_numbers_sql(deeper, kinds)) <= len(_node_totals._node_numbers_sql(
        [parse_condition(" and ".join(_CHAIN + ["`x` <= 0.1"]))], kinds))
