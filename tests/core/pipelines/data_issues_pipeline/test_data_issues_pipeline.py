"""The data-issue pipelines and their steps: counts, thresholds, the "all" segment and construction rules."""

import math

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.core.pipelines.data_issues_pipeline as package
from vexo_lanthor.core.datasets.pandas import BiasPandasDataset, SimplePandasDataset
from vexo_lanthor.core.pipelines.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.store import Store


def dataset(frame, categorical=(), continuous=(), ids=(), target=None, target_categorical=True):
    target = pd.Series(np.zeros(len(frame), dtype=int) if target is None else target, name="target")
    return SimplePandasDataset(x_train=frame, y_train=target, feature_names=list(frame.columns),
                               categorical_features=list(categorical), continuous_features=list(continuous),
                               id_features=list(ids), target_name="target", target_categorical=target_categorical)


def is_nan_pair(pair):
    return len(pair) == 2 and all(isinstance(v, float) and math.isnan(v) for v in pair)


def aggregates(pipeline):
    return {a.name: a for a in pipeline.aggregate_issues}


def test_the_package_exports_the_six_classes_in_order():
    assert package.__all__ == ["TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues",
                               "TestDataIssuesStep", "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"]


# ---------------------------------------------------------------------- two datasets


@pytest.fixture(scope="module")
def pair():
    base_frame = pd.DataFrame({f"f{i}": np.arange(6, dtype=float) + i for i in range(10)})
    base_frame["colour"] = ["a", "b", "c", "a", "b", "c"]
    comparison_frame = base_frame.assign(f0=np.arange(6, dtype=float) - 1, f1=np.arange(6, dtype=float) + 99,
                                         colour=["a", "x", "y", "a", "x", "y"], extra=1.0, more=2.0)
    comparison_frame = comparison_frame.drop(columns=["f9"])
    continuous = [f"f{i}" for i in range(10)]
    base = dataset(base_frame, categorical=["colour"], continuous=continuous, target_categorical=False)
    comparison = dataset(comparison_frame, categorical=["colour"], continuous=continuous[:9] + ["extra", "more"],
                         target_categorical=False)
    return base, comparison


def test_two_datasets_give_seven_aggregates_counted_per_dataset(pair):
    base, comparison = pair
    pipeline = IdentifyDataIssuesPipeline(datasets=(base, comparison))
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert [s.name for s in pipeline.segments] == ["all"] and pipeline.segments[0].number_of_samples == 6
    found = aggregates(pipeline)
    assert list(found) == ["identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
                           "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]
    assert {n: a.total_issues_tested for n, a in found.items()} == {
        "identical_feature_values": 12, "missing_feature": 12, "unrecognized_feature": 13, "missing_category": 12,
        "unrecognized_category": 13, "feature_value_below_minimum": 12, "feature_value_above_maximum": 12}
    assert found["missing_category"].issues_found == 1 and found["missing_category"].features == {"colour"}
    assert found["missing_feature"].issues_found == 1 and found["missing_feature"].features == set()
    assert found["unrecognized_feature"].issues_found == 2
    assert all(is_nan_pair(a.threshold) for a in found.values())
    assert len(pipeline.dataissues) == len(pipeline.issues)


def test_range_issues_carry_the_exemplar_range_and_others_nan(pair):
    base, comparison = pair
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, comparison])
    pipeline.run()
    by_name = {(i.name, i.feature): i for i in pipeline.issues}
    assert by_name[("feature_value_below_minimum", "f0")].threshold == (0.0, 5.0)
    assert by_name[("feature_value_below_minimum", "f0")].value == -1.0
    assert by_name[("feature_value_above_maximum", "f1")].threshold == (1.0, 6.0)
    missing = by_name[("missing_feature", None)]
    assert missing.value == "f9" and is_nan_pair(missing.threshold)
    assert all(is_nan_pair(i.threshold) for i in pipeline.issues if "value_" not in i.name)


def test_category_aggregates_count_features_and_the_limit_caps_issues_only(pair):
    base, comparison = pair
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, comparison], issue_storage_limit=3, name="Compare")
    pipeline.run()
    found = aggregates(pipeline)
    assert pipeline.name == "Compare"
    assert [d.name for d in pipeline.dataissues].count("Missing Value") == 2
    assert found["missing_category"].issues_found == 1
    assert len(pipeline.issues) == 3 and len(pipeline.dataissues) > 3


def test_no_data_issues_still_register_the_segment_and_seven_empty_aggregates():
    same = dataset(pd.DataFrame({"a": [1.0, np.nan]}), continuous=["a"])
    step = TestDataIssuesStep(exemplar_dataset=same, comparison_dataset=same, identical_feature_filter=[])
    pipeline = Pipeline(steps=[step])
    pipeline.run()
    assert [s.name for s in pipeline.segments] == ["all"] and pipeline.issues == [] and pipeline.dataissues == []
    assert [(a.issues_found, a.total_issues_tested) for a in pipeline.aggregate_issues] == [(0, 2)] * 7


def test_a_continuous_target_has_a_range_and_a_categorical_one_has_none():
    frame = pd.DataFrame({"a": [1.0, 2.0]})
    step = TestDataIssuesStep(exemplar_dataset=dataset(frame, continuous=["a"], target=[3, 4], target_categorical=False))
    assert step._base_ranges() == {"a": (1.0, 2.0), "target": (3, 4)}
    step.exemplar_dataset = dataset(frame, continuous=["a"])
    assert step._base_ranges() == {"a": (1.0, 2.0)}


def test_a_store_holding_all_entries_is_used_unchanged(pair):
    store = Store()
    store.segment_masks = {"all": [True, False]}
    store.segment_business_rules = {"all": "everything"}
    pipeline = IdentifyDataIssuesPipeline(datasets=pair, store=store)
    pipeline.run()
    assert pipeline.store is store
    assert (pipeline.segments[0].business_rule, pipeline.segments[0].mask) == ("everything", [True, False])
    assert store.segment_business_rules == {"all": "everything"}


@pytest.mark.parametrize("datasets", [None, [], ()])
def test_a_pipeline_without_datasets_is_refused(datasets):
    with pytest.raises(ValueError, match="^An IdentifyDataIssuesPipeline object needs a pair of Dataset objects "
                                         "from which to read data.$"):
        IdentifyDataIssuesPipeline(datasets=datasets)


def test_three_datasets_fail_to_unpack(pair):
    with pytest.raises(ValueError, match="too many values"):
        IdentifyDataIssuesPipeline(datasets=[*pair, pair[0]])


def test_steps_are_built_at_the_first_run_from_the_attributes_then(pair):
    base, comparison = pair
    pipeline = IdentifyDataIssuesPipeline(datasets=[base, comparison], filter_ids=["x"])
    assert pipeline.steps == []
    pipeline.search_for_missing_features = False
    pipeline.run()
    (step,) = pipeline.steps
    assert step.search_for_missing_features is False and not hasattr(step, "filter_ids")
    pipeline.search_for_unknown_features = False
    pipeline.run()
    assert pipeline.steps == [step] and step.search_for_unknown_features is True


# ---------------------------------------------------------------------- one dataset


def id_dataset():
    n = 100
    frame = pd.DataFrame({"a": np.arange(n, dtype=float), "b": np.arange(n, dtype=float) + 1000,
                          "start": np.arange(n), "end": np.arange(n) + 1, "group": np.arange(n) % 50})
    frame.loc[[1, 5], "a"] = np.nan
    frame.loc[7, "b"] = np.nan
    frame.loc[[10, 11], "start"] = 500
    return dataset(frame, categorical=["group"], continuous=["start", "end"], ids=["a", "b"])


@pytest.fixture(scope="module")
def ids():
    return id_dataset()


def test_missing_ids_are_counted_per_checked_feature_and_record(ids):
    pipeline = Pipeline(steps=[TestMissingIDIssues(ids)])
    pipeline.run()
    (aggregate,) = pipeline.aggregate_issues
    assert (aggregate.name, aggregate.issues_found, aggregate.total_issues_tested) == ("missing_id", 3, 200)
    assert [(i.feature, i.value, i.record) for i in pipeline.issues] == [
        ("a", None, "b=1001.0"), ("a", None, "b=1005.0"), ("b", None, "a=7.0")]
    assert all(is_nan_pair(i.threshold) and i.segment == "all" for i in pipeline.issues)


@pytest.mark.parametrize(
    "filter_ids, primary_ids, checked",
    [(None, None, ["a", "b"]), (["a", "b", "x"], ["b"], ["a"]), (None, ["b"], ["a", "b"]), ([], None, [])],
)
def test_the_checked_id_features(ids, filter_ids, primary_ids, checked):
    step = TestMissingIDIssues(ids, filter_ids=filter_ids, primary_ids=primary_ids)
    assert step.filter_ids == checked and step.primary_ids == primary_ids


def test_nothing_to_check_adds_only_the_aggregate():
    plain = dataset(pd.DataFrame({"x": [1, 1], "y": [2, 3]}), continuous=["x", "y"])
    for step in (TestMissingIDIssues(plain), TestDataOrderingIssues(plain, None),
                 TestDataDuplicationIssues(plain, duplicate_features_subset=[])):
        pipeline = Pipeline(steps=[step])
        pipeline.run()
        assert pipeline.segments == [] and pipeline.issues == []
        assert [(a.issues_found, a.total_issues_tested) for a in pipeline.aggregate_issues] == [(0, 0)]


def test_ordering_pairs_collapse_and_unknown_columns_are_skipped(ids):
    step = TestDataOrderingIssues(ids, [("start", "end"), ("start", "end", "x"), ("nope", "end"), ("end", "target")])
    assert step.orderings == [("start", "end"), ("nope", "end"), ("end", "target")]
    pipeline = Pipeline(steps=[step])
    pipeline.run()
    (aggregate,) = pipeline.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.features) == (2, 100, {"start"})
    assert [(i.feature, i.value, i.record) for i in pipeline.issues] == [
        ("start", 500, "a=10.0|b=1010.0"), ("start", 500, "a=11.0|b=1011.0")]


def test_only_unknown_ordering_columns_leave_the_count_at_zero(ids):
    pipeline = Pipeline(steps=[TestDataOrderingIssues(ids, [("nope", "end")])])
    pipeline.run()
    assert [s.name for s in pipeline.segments] == ["all"]
    assert pipeline.aggregate_issues[0].total_issues_tested == 0


def test_bias_datasets_give_ordering_issues_with_their_ids():
    frame = pd.DataFrame({"id": ["p", "q", "r"], "start": [1, 5, 2], "end": [2, 3, 3], "gender": ["f", "m", "f"]})
    biased = BiasPandasDataset(x_train=frame, y_train=pd.Series([0, 1, 0], name="target"),
                               protected_train=frame["gender"], protected_name="gender",
                               col={"features_col": list(frame.columns), "cat_col": ["gender"],
                                    "cont_col": ["start", "end"]}, id_features=["id"])
    pipeline = Pipeline(steps=[TestDataOrderingIssues(biased, [("start", "end")])])
    pipeline.run()
    assert [(i.value, i.record) for i in pipeline.issues] == [(5, "q")]


def test_duplicates_are_every_member_of_a_group(ids):
    step = TestDataDuplicationIssues(ids, duplicate_features_subset=["group", "group"])
    assert step.duplicate_features_subset == ["group"] and step.id_features == ["a", "b"]
    pipeline = Pipeline(steps=[step])
    pipeline.run()
    (aggregate,) = pipeline.aggregate_issues
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.features) == (100, 100, set())
    assert pipeline.issues[0].value == (0,) and pipeline.issues[0].feature is None
    assert pipeline.issues[0].record == "a=0.0|b=1000.0"


def test_the_default_duplicate_subset_leaves_out_the_id_features(ids):
    assert TestDataDuplicationIssues(ids).duplicate_features_subset == ["start", "end", "group"]
    only_ids = dataset(pd.DataFrame({"a": [1, 1]}), ids=["a"])
    assert TestDataDuplicationIssues(only_ids).duplicate_features_subset == []


def test_a_bad_duplicate_id_reaches_the_caller(ids):
    with pytest.raises(ValueError, match="^x is not a valid id feature.$"):
        Pipeline(steps=[TestDataDuplicationIssues(ids, id_features=["x"])]).run()


def test_the_solo_pipeline_runs_ordering_missing_ids_then_duplicates():
    ids = id_dataset()
    pipeline = IdentifySoloDatasetIssuesPipeline(ids, orderings=[("start", "end")],
                                                 duplicate_features_subset=["group"], issue_storage_limit=4)
    pipeline.run()
    assert [a.name for a in pipeline.aggregate_issues] == ["order_violation", "missing_id", "duplicate_record"]
    assert [(a.issues_found, a.total_issues_tested) for a in pipeline.aggregate_issues] == [
        (2, 100), (3, 200), (100, 100)]
    assert [i.name for i in pipeline.issues] == ["order_violation"] * 2 + ["missing_id"] * 2
    assert [s.name for s in pipeline.segments] == ["all"]
    steps = list(pipeline.steps)
    pipeline.run()
    assert pipeline.steps == steps and len(pipeline.aggregate_issues) == 3


def test_the_solo_pipeline_with_defaults_and_a_given_store():
    store = Store()
    pipeline = IdentifySoloDatasetIssuesPipeline(adataset=id_dataset(), store=store, primary_ids=["b"])
    pipeline.run()
    ordering, missing, duplication = pipeline.steps
    assert ordering.orderings == [] and missing.filter_ids == ["a", "b"] and missing.primary_ids == ["b"]
    assert duplication.id_features == ["a", "b"]
    assert pipeline.store is store and hasattr(store, "segment_masks")
    with pytest.raises(TypeError):
        IdentifySoloDatasetIssuesPipeline()
