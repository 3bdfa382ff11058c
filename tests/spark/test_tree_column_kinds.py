"""A metric tree whose top levels Spark counts and whose small nodes the driver finishes reads every column
kind as its clauses read it: each segment holds the rows its rule selects, on Spark and on the pandas twin.

The features are the kinds a clause compares differently: a decimal (compared as the double its collected
twin holds), a float32 whose values lie one float32 step apart (a threshold between two of them reads as
one of them in float32, not in float64), an ``Int64`` with NA, a text and a boolean with None, and a
timestamp. The budget of driver cells is set low, so that the tree crosses it.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.spark.models  # noqa: F401  (the "predictions" handler)
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.spark.datasets import SimpleSparkDataset

from support.spark_twins import column_kinds_frame

ROWS = 800
CONTINUOUS = ["income", "f", "n", "when"]
CATEGORICAL = ["s", "b"]


@pytest.fixture(scope="module")
def twins(spark):
    frame = column_kinds_frame(ROWS)
    kinds = dict(feature_names=CONTINUOUS + CATEGORICAL, categorical_features=CATEGORICAL,
                 continuous_features=CONTINUOUS, target_name="y", prediction_name="p")
    on_spark = SimpleSparkDataset(validation_data=spark.createDataFrame(frame), **kinds)
    # The rows as the driver collects them: the decimal as the double Spark compares it as.
    twin = frame.astype({"income": float})
    on_pandas = SimplePandasDataset(x_valid=twin[kinds["feature_names"]], y_valid=twin["y"],
                                    prediction_valid=twin["p"], **kinds)
    return on_spark, on_pandas


def grown(data, cells: int, monkeypatch) -> VexoMetricDecisionTree:
    monkeypatch.setattr(_counted_search, "DRIVER_CELLS", cells)
    tree = VexoMetricDecisionTree(x=data, model=None, metric=accuracy, maximize=False, threshold=0.95,
                                  min_samples=30, max_depth=5, find_most_granular=True)
    tree.build_decision_tree()
    return tree


def test_a_tree_crossing_the_driver_budget_holds_what_its_rules_select_over_every_column_kind(twins,
                                                                                             monkeypatch):
    from vexo_lanthor.spark._node_totals import SparkNodeCounter

    on_spark, on_pandas = twins
    collected = []
    collect = SparkNodeCounter.collect_rows

    def collect_rows(self, rows, codes, clause_sets, columns):
        frame, found = collect(self, rows, codes, clause_sets, columns)
        collected.append(len(frame))
        return frame, found

    monkeypatch.setattr(SparkNodeCounter, "collect_rows", collect_rows)
    # Nodes of at most some 150 rows (six features and a code column) are finished on the driver.
    trees = {"mixed": grown(on_spark, 150 * 7, monkeypatch)}
    assert collected and max(collected) < ROWS
    collected.clear()
    trees["spark"] = grown(on_spark, 0, monkeypatch)
    assert not collected
    for name, tree in trees.items():
        segments = tree.get_all_segments(simplify=False, include_segments_below_min=True)
        rules = [rule for rule in segments if rule != "all"]
        assert len(rules) > 10, name
        assert {feature for rule in rules for feature in CONTINUOUS + CATEGORICAL if f"`{feature}`" in rule} \
            == set(CONTINUOUS + CATEGORICAL), name
        sizes = {rule: segments[rule].number_of_samples for rule in rules}
        # Every rule reads back, on Spark and on the pandas twin, to the rows its segment holds.
        assert {rule: on_spark.filter_count(rule, DatasetSegment.VALIDATION) for rule in rules} == sizes, name
        assert {rule: on_pandas.filter_count(rule, DatasetSegment.VALIDATION) for rule in rules} == sizes, name
    # Both trees cut the table at the same first split: the quantiles differ only in how they pick
    # between neighbouring rows (Spark takes a row's value, the driver interpolates).
    first = [tree.nodes[tree.nodes[0].child_indices[0]].segment_name for tree in trees.values()]
    assert first[0] == first[1]


@pytest.mark.slow
@pytest.mark.parametrize("cells", [10**9, 150 * 30, 0], ids=["driver", "mixed", "spark"])
def test_a_tree_splitting_on_a_date_a_decimal_and_an_arrow_column_holds_what_its_rules_select(spark, cells,
                                                                                              monkeypatch):
    from support import column_kinds as kinds
    from support.kinds_entry_points import KindsCase

    table = kinds.kinds_table(600).drop(columns=["wide", "span_s", "span_ms", "span_us"])
    sizes = {}
    for backend in ("spark", "pandas"):
        case = KindsCase(table, backend, spark)
        monkeypatch.setattr(_counted_search, "DRIVER_CELLS", cells)
        tree = VexoMetricDecisionTree(x=case.base, model=None, metric=accuracy, maximize=False, threshold=0.95,
                                      min_samples=20, max_depth=4, find_most_granular=True,
                                      split_on_features=["day", "ts", "amt", "arrow_i"])
        tree.build_decision_tree()
        segments = tree.get_all_segments(simplify=False, include_segments_below_min=True)
        rules = [rule for rule in segments if rule != "all"]
        assert any("`day`" in rule for rule in rules) and any("`amt`" in rule for rule in rules)
        assert {rule: case.base.filter_count(rule, DatasetSegment.VALIDATION) for rule in rules} \
            == {rule: segments[rule].number_of_samples for rule in rules}
        sizes[backend] = sorted(segments[rule].number_of_samples for rule in rules)
    if cells:
        # Nodes the driver finishes take the pandas twin's thresholds; Spark's own quantiles pick a row's
        # value where the driver interpolates, so an all-Spark tree may cut a row or two elsewhere.
        assert sizes["spark"] == sizes["pandas"]
