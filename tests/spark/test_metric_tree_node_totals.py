"""Metric trees on Spark rows count a node's candidate sides in one job and find what side-by-side scoring finds."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler)
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.bias import demographic_parity
from vexo_lanthor.spark.datasets import BiasSparkDataset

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


@pytest.mark.slow
@pytest.mark.parametrize("metric, use_metric_diff, maximize, threshold", [
    (accuracy, False, False, 0.8),
    (demographic_parity, True, True, 0.05),
])
def test_node_totals_find_the_segments_of_side_by_side_scoring(validation, metric, use_metric_diff, maximize,
                                                              threshold):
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
