"""The profiler step: per segment and feature index against the overall value, tables, JSON and entropy checks."""

import json

import numpy as np
import pandas as pd
import pytest

from support.pipeline_fakes import FakeBiasDataset, masks_of, pipeline_over
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.pipelines.steps import ProfilerStep

FULL_COLUMNS = ["segment", "feature_name", "feature_all_statistic", "feature_segment_statistic",
                "feature_segment_index", "feature_index_ranking", "comparison_with_average", "group_volume",
                "rank_index", "equal_opp_diff", "limited_features_issue"]


def profiled(train, masks, bias, **options):
    pipe = pipeline_over(FakeBiasDataset(pd.DataFrame(train), [0] * len(next(iter(train.values()))),
                                         ["m"] * len(next(iter(train.values())))),
                         segment_masks=masks, segment_bias_metrics=bias)
    ProfilerStep(**{"group_threshold": 1, **options}).execute(pipe.log, pipe)
    return pipe.store


WORKED = {"a": [2.5, 2.5, 1.5, 1.5], "b": [3.3, 3.3, 4.7, 4.7], "z": [0.05, 0.05, -0.05, -0.05]}


def test_worked_examples_and_tables():
    store = profiled(WORKED, masks_of([True, True, False, False]), {0: 0.3})
    table = store.profiler_dataframe_clean
    assert list(table.columns) == FULL_COLUMNS
    rows = {r.feature_name: r for r in table.itertuples()}
    assert (rows["a"].feature_segment_index, rows["a"].comparison_with_average, rows["a"].feature_index_ranking) \
        == (125, "above_average", 25)
    assert (rows["b"].feature_segment_index, rows["b"].comparison_with_average, rows["b"].feature_index_ranking) \
        == (82, "within_avg_interval", 18)
    assert (rows["z"].feature_segment_index, rows["z"].comparison_with_average) == (150, "above_average")
    # Within a segment the largest deviation ranks 1 and comes last.
    assert table["feature_name"].tolist() == ["b", "a", "z"]
    assert table["rank_index"].tolist() == [3.0, 2.0, 1.0]
    assert set(table["limited_features_issue"]) == {"limited_features_issue"}
    assert store.profiler_dataframe_top5["feature_name"].tolist() == ["z", "a", "b"]
    assert list(store.profiler_dataframe_top5.columns) == ["segment", "feature_name", "feature_segment_statistic",
                                                           "feature_segment_index", "comparison_with_average",
                                                           "group_volume"]
    split = json.loads(store.profiler_json)
    assert split["columns"] == FULL_COLUMNS and len(split["data"]) == 3
    assert json.loads(store.profiler_json_top5)[0]["feature_segment_index"] == 150
    assert store.thresholds == [("ProfilerStep", "descriptive_metric", np.mean), ("ProfilerStep", "index_threshold", 20),
                                ("ProfilerStep", "limited_features_threshold", 0.2),
                                ("ProfilerStep", "group_threshold", 1)]
    assert store.get("entropy_segment_failed", None) is None


@pytest.mark.parametrize("segment_values, overall_values, index, comparison", [
    ([1.2, 1.2], [0.8, 0.8], 120, "within_avg_interval"),
    ([1.21, 1.21], [0.79, 0.79], 121, "above_average"),
    ([0.8, 0.8], [1.2, 1.2], 80, "within_avg_interval"),
    ([0.79, 0.79], [1.21, 1.21], 79, "below_average"),
    ([1.0, 1.0], [1.0, 1.0], 100, "within_avg_interval"),
    ([0.0, 0.0], [0.0, 0.0], 100, "within_avg_interval"),
])
def test_interval_bounds_are_within(segment_values, overall_values, index, comparison):
    store = profiled({"a": segment_values + overall_values}, masks_of([True, True, False, False]), {0: 0.0})
    row = store.profiler_dataframe_clean.iloc[0]
    assert row["feature_segment_index"] == index and row["comparison_with_average"] == comparison


def test_ties_share_their_mean_rank():
    train = {"a": [2.0, 0.0], "b": [2.0, 0.0], "c": [1.0, 1.0]}
    store = profiled(train, masks_of([True, False]), {0: 0.0})
    ranks = dict(zip(store.profiler_dataframe_clean["feature_name"], store.profiler_dataframe_clean["rank_index"]))
    assert ranks == {"a": 1.5, "b": 1.5, "c": 3.0}


def test_empty_bias_metrics_give_a_missing_column_not_a_failed_join():
    store = profiled(WORKED, masks_of([True, True, False, False]), {})
    table = store.profiler_dataframe_clean
    assert table["equal_opp_diff"].isna().all() and set(table["limited_features_issue"]) == {"no_issue"}
    assert len(table) == 3


def test_segments_only_in_the_bias_table_are_dropped_and_missing_ones_get_no_issue():
    store = profiled(WORKED, masks_of([True, True, False, False], [False, False, True, True]), {0: 0.2, 9: 0.5})
    table = store.profiler_dataframe_clean
    assert set(table["segment"]) == {0, 1}
    assert set(table.loc[table["segment"] == 0, "limited_features_issue"]) == {"no_issue"}
    assert table.loc[table["segment"] == 1, "equal_opp_diff"].isna().all()
    assert table["segment"].tolist()[:3] == [1, 1, 1]  # segments descending


def test_nan_mean_completes_with_missing_index():
    store = profiled({"a": [np.nan, 1.0, 2.0, 3.0], "b": [1.0, 2.0, 3.0, 5.0]},
                     masks_of([True, True, False, False]), {0: 0.0})
    table = store.profiler_dataframe_clean
    row = table[table["feature_name"] == "a"].iloc[0]
    assert pd.isna(row["feature_segment_index"]) and pd.isna(row["feature_index_ranking"])
    assert pd.isna(row["comparison_with_average"]) and np.isnan(row["rank_index"])
    assert table[table["feature_name"] == "b"]["rank_index"].tolist() == [1.0]
    json.loads(store.profiler_json)


def test_group_threshold_filters_and_empty_tables_keep_their_columns():
    store = profiled(WORKED, masks_of([True, True, False, False]), {0: 0.1}, group_threshold=3)
    assert store.profiler_dataframe_clean.empty and store.profiler_dataframe_top5.empty
    split = json.loads(store.profiler_json)
    assert split["columns"] == FULL_COLUMNS and split["index"] == [] and split["data"] == []
    assert json.loads(store.profiler_json_top5) == []
    kept = profiled(WORKED, masks_of([True, True, False, False]), {0: 0.1}, group_threshold=2)
    assert len(kept.profiler_dataframe_clean) == 3


def test_top_five_per_segment():
    train = {f"f{i}": [float(i), 0.0, 1.0] for i in range(7)}
    store = profiled(train, masks_of([True, False, False], [True, True, True]), {0: 0.0, 1: 0.0})
    top = store.profiler_dataframe_top5
    assert top["segment"].tolist() == [0] * 5 + [1] * 5


def test_a_text_feature_is_not_applicable_to_the_mean_and_the_others_are_profiled():
    pipe = pipeline_over(FakeBiasDataset(pd.DataFrame({"t": ["a", "b"], "x": [1.0, 2.0]}), [0, 1], ["m", "f"]),
                         segment_masks=masks_of([True, True]), segment_bias_metrics={0: 0.0})
    with pytest.warns(NotApplicableWarning, match="^Descriptive metric 'mean' is not applicable to feature 't': "
                                                  "it holds text$"):
        ProfilerStep(group_threshold=1).execute(pipe.log, pipe)
    assert pipe.store.profiler_dataframe_clean["feature_name"].tolist() == ["x"]
    assert len(pipe.store.thresholds) == 4
