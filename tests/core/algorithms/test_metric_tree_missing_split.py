"""The metric tree over a dataset scores each node over its own rows where the split feature has missing cells:
the rows missing it lie on "not" the clause of a "<=" split, which scores the split, and in neither child, so a
">" child's score is that of the rows its rule selects, as the tree over tables scores every node.

A generated table: the feature's kind (NaN, an integer's NA, an Arrow null) x the metric (accuracy, a group
difference) x whether the missing rows are mostly wrong (they move the "not" side's score) or as the others.
"""

from __future__ import annotations

import warnings

import pytest

from support.analysis_store import sqlite_store
from support.missing_split import KINDS, PARAMS, PLANTED, issues_hold_their_rows, metric_of_rule, missing_split_rows
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreeDataset
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.bias import demographic_parity
from vexo_lanthor.core.projects import Project

# Per metric: the tree's settings (where it searches) and whether it scores the groups' difference.
METRICS = {
    "accuracy": (dict(metric=accuracy, maximize=False, threshold=0.8), False),
    "demographic parity": (dict(metric=demographic_parity, maximize=True, threshold=0.05, use_metric_diff=True),
                           True),
}


def dataset_of(frame):
    """The rows as a user builds a bias dataset of them: validation rows with their predictions, no kinds given."""
    return BiasDatasetBuilder.from_split_dataframes(training=frame, validation=frame, target_feature="y",
                                                    prediction_feature="p", protected_feature="g").build()


@pytest.mark.parametrize("planted", list(PLANTED))
@pytest.mark.parametrize("metric", list(METRICS))
@pytest.mark.parametrize("kind", list(KINDS))
def test_every_segment_of_a_dataset_tree_scores_the_rows_its_rule_selects(kind, metric, planted):
    dataset = dataset_of(missing_split_rows(kind, planted))
    assert "x" in dataset.continuous_features
    settings, use_metric_diff = METRICS[metric]
    tree = VexoMetricDecisionTreeDataset(x=dataset, model=None, min_samples=20, bias_params=PARAMS,
                                         find_most_granular=True, **settings)
    tree.build_decision_tree()
    segments = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    scored = {rule: summary for rule, summary in segments.items() if summary.score is not None}
    for rule, summary in scored.items():
        rule = "" if rule == "all" else rule
        assert dataset.filter_count(rule, DatasetSegment.VALIDATION) == summary.number_of_samples, rule
        assert summary.score == pytest.approx(metric_of_rule(dataset, settings["metric"], rule, use_metric_diff),
                                              rel=1e-12, abs=1e-12), rule
    # Children of a split on the feature with missing cells above it, among them.
    assert sum("`x` >" in rule for rule in scored) > 3


@pytest.mark.parametrize("planted", list(PLANTED))
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_dataset_tree_splits_where_its_children_score_their_own_rows(tmp_path, kind, planted):
    """Of a node, the ">" child's own rows give its score, so the tree grows below it as the tree over tables
    does: the root-cause scan of the pandas snapshot (the tree over tables) and the dataset tree of the same
    settings find the same segments of the same sizes and scores."""
    frame = missing_split_rows(kind, planted)
    dataset = dataset_of(frame)
    with sqlite_store(tmp_path), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        snapshot = Project("missing split").snapshots.create(name="s", dataset=dataset, model=None,
                                                              bias_params=PARAMS)
        segments, issues, _ = snapshot.scan_accuracy_metrics_rca(metric_filter=["accuracy"],
                                                                 minimum_segment_size=20)
    assert issues_hold_their_rows(segments, issues, dataset, False) > 0
    tree = VexoMetricDecisionTreeDataset(x=dataset, model=None, metric=accuracy, maximize=False, threshold=0.5,
                                         min_samples=20, bias_params=PARAMS)
    tree.build_decision_tree()
    found = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    assert sorted(segments["number_of_samples"].tolist()) == sorted(summary.number_of_samples
                                                                    for summary in found.values())
    critical = tree.get_segments(simplify=False)
    assert sorted(round(summary.score, 12) for summary in critical.values()) == sorted(
        round(value, 12) for value in issues["metric_value"])
