"""The metric trees on Spark rows score a ">" child over its own rows where the split feature holds nulls
(the rows missing it lie on "not" the clause and in neither child), from the child's totals Spark counts with
the node's candidates, and so grow the pandas snapshot's trees: the root-cause scans of a Spark snapshot find
the segments and issues of the pandas snapshot of the same rows, and every segment's score is the metric of
the rows its rule selects.

The frames are those of `support.missing_split` (a float's NaN, an integer's NA, an Arrow null: nulls once
Spark holds them) handed to ``spark.createDataFrame`` and the dataset builder, no kinds declared.
"""

from __future__ import annotations

import warnings

import pytest

import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler)
from support.analysis_store import sqlite_store
from support.bound_alone import judge_at_the_bound
from support.missing_split import KINDS, PARAMS, PLANTED, issues_hold_their_rows, metric_of_rule, missing_split_rows
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vexo_lanthor.core.db.models import get_session
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.bias import demographic_parity
from vexo_lanthor.core.projects import Project
from vexo_lanthor.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder

SCANS = {
    "accuracy": (lambda snapshot: snapshot.scan_accuracy_metrics_rca(), False),
    "demographic parity": (lambda snapshot: snapshot.scan_bias_metrics_rca(
        metric_filter=["demographic_parity"], thresholds={"demographic_parity": (-0.1, 0.1)}), True),
}


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("store")):
        yield get_session()


@pytest.fixture(scope="module")
def twins(spark):
    """Per (kind, planted): the pandas and the Spark bias dataset of the same rows."""
    made = {}

    def of(kind: str, planted: str):
        if (kind, planted) not in made:
            frame = missing_split_rows(kind, planted)
            on_pandas = BiasDatasetBuilder.from_split_dataframes(
                training=frame, validation=frame, target_feature="y", prediction_feature="p",
                protected_feature="g").build()
            rows = spark.createDataFrame(frame)
            on_spark = BiasSparkDatasetBuilder.from_split_spark_dataframes(
                training=rows, validation=rows, target_feature="y", predicted_feature="p",
                protected_feature="g").build()
            made[(kind, planted)] = on_pandas, on_spark
        return made[(kind, planted)]

    return of


@pytest.mark.slow
@pytest.mark.parametrize("scan", list(SCANS))
@pytest.mark.parametrize("planted", list(PLANTED))
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_spark_snapshot_scan_finds_the_pandas_snapshots_segments_and_issues(store, twins, kind, planted, scan,
                                                                             monkeypatch):
    # The twins' segments and issues are compared: judged at the bound alone, the planted gap's segments (too
    # small to pass it by more than chance) are issues on both.
    judge_at_the_bound(monkeypatch)
    on_pandas, on_spark = twins(kind, planted)
    call, use_metric_diff = SCANS[scan]
    found = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for backend, dataset in (("pandas", on_pandas), ("spark", on_spark)):
            snapshot = Project("missing split").snapshots.create(
                name=f"{kind} {planted} {scan} {backend}", dataset=dataset, model=None, bias_params=PARAMS)
            found[backend] = call(snapshot)[:2]
    (segments, issues), (pandas_segments, pandas_issues) = found["spark"], found["pandas"]
    # The bias root-cause search judges a group gap as a distance: its issues hold the absolute gap.
    assert issues_hold_their_rows(segments, issues, on_pandas, use_metric_diff, distance=use_metric_diff) > 0
    assert segments["number_of_samples"].tolist() == pandas_segments["number_of_samples"].tolist()
    assert segments["raw_business_rule"].tolist() == pandas_segments["raw_business_rule"].tolist()
    assert issues["segment"].tolist() == pandas_issues["segment"].tolist()
    assert issues["metric_value"].tolist() == pytest.approx(pandas_issues["metric_value"].tolist(), rel=1e-12)


# The driver's budget: none (every level counted by Spark), or the default (the rows finished on the driver).
PATHS = {"every level counted": 0, "driver": None}
METRICS = {
    "accuracy": (dict(metric=accuracy, maximize=False, threshold=0.8), False),
    "demographic parity": (dict(metric=demographic_parity, maximize=True, threshold=0.05, use_metric_diff=True),
                           True),
}


@pytest.mark.slow
@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("metric", list(METRICS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_every_segment_of_a_spark_tree_scores_the_rows_its_rule_selects(twins, monkeypatch, kind, metric, path):
    on_pandas, on_spark = twins(kind, "missing rows mostly wrong")
    if PATHS[path] is not None:
        monkeypatch.setattr(_counted_search, "DRIVER_CELLS", PATHS[path])
    settings, use_metric_diff = METRICS[metric]
    grown = {}
    for backend, dataset in (("pandas", on_pandas), ("spark", on_spark)):
        tree = VexoMetricDecisionTree(x=dataset, model=None, min_samples=20, bias_params=PARAMS,
                                      find_most_granular=True, **settings)
        tree.build_decision_tree()
        grown[backend] = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    if path == "driver":
        # The pandas dataset's tree; Spark's counted levels cut at approximate quantiles, other rows.
        assert grown["spark"].keys() == grown["pandas"].keys()
    beyond = 0
    for rule, summary in grown["spark"].items():
        condition = "" if rule == "all" else rule
        assert on_pandas.filter_count(condition, DatasetSegment.VALIDATION) == summary.number_of_samples, rule
        if summary.score is None:
            continue
        expected = metric_of_rule(on_pandas, settings["metric"], condition, use_metric_diff)
        assert summary.score == pytest.approx(expected, rel=1e-12, abs=1e-12), rule
        if path == "driver":
            assert grown["pandas"][rule].score == summary.score, rule
        beyond += "`x` >" in rule
    assert beyond > 3
