"""The protected-statistics step: sampling, proxy and correlation passes, equal opportunity, issue table, summary."""

import json
import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import mannwhitneyu, pearsonr
from scipy.stats.contingency import association

from support.pipeline_fakes import FakeBiasDataset, binary_params, masks_of, pipeline_over
from vexo_lanthor.core.measures import Measure
from vexo_lanthor.core.metrics.bias import equal_opportunity
from vexo_lanthor.core.pipelines.steps import ProtectedStatsStep

OUTPUT_KEYS = ["nr_issues_tested", "sampling_dataframe_clean", "sampling_json", "proxy_dataframe_clean", "proxy_json",
               "corr_dataframe_clean", "corr_json", "issues_dataframe_final", "issues_json", "issues_summary",
               "issues__summary_json"]


def fixed(name, value):
    def measure(x, y):
        return Measure(name, value)

    measure.__name__ = name
    return measure


def cells_dataset(priv_pos, priv_neg, unpriv_pos, unpriv_neg, extra=None):
    """Rows laid out cell by cell; one continuous and one categorical feature."""
    sizes = [priv_pos, priv_neg, unpriv_pos, unpriv_neg]
    target = np.repeat([1, 0, 1, 0], sizes)
    sex = np.repeat([1, 1, 0, 0], sizes)
    n = len(target)
    rng = np.random.default_rng(n)
    train = pd.DataFrame({"num": rng.normal(size=n), "cat": rng.integers(0, 3, n)})
    return FakeBiasDataset(train, target, sex, categorical=["cat"], continuous=["num"])


def run_step(dataset, masks, bias=None, rules=None, step=None, **entries):
    bias = {label: 0.0 for label in masks} if bias is None else bias
    rules = {label: f"rule {label}" for label in masks} if rules is None else rules
    pipe = pipeline_over(dataset, binary_params(1, 0), segment_masks=masks, segment_business_rules=rules,
                         segment_bias_metrics=bias, **entries)
    (step or ProtectedStatsStep(group_threshold=1)).execute(pipe.log, pipe)
    return pipe


def issue_names(pipe):
    return [issue.name for issue in pipe.issues]


def test_segment_without_unprivileged_rows_is_a_missing_sample():
    dataset = cells_dataset(10, 10, 0, 0)
    pipe = run_step(dataset, masks_of([True] * 20))
    store = pipe.store
    assert all(store.get(key, None) is not None for key in OUTPUT_KEYS)
    assert store.nr_issues_tested == 6
    assert issue_names(pipe).count("missing_sample") == 1
    row = store.sampling_dataframe_clean.iloc[0]
    assert [row.sample_issue1, row.sample_issue2, row.sample_issue3] == ["missing_sample"] * 3
    assert "missing_sample" in set(store.issues_dataframe_final["issue"])
    summary = store.issues_summary
    assert summary[summary["issue"] == "missing_sample"]["segments"].tolist() == [[0]]
    aggregates = {a.name: a for a in pipe.aggregate_issues}
    for kind in ("low_unpriv_sample", "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample"):
        assert aggregates[kind].total_issues_tested == 0


def test_skew_and_low_sample_comparisons_are_strict():
    # Positive rates 0.5 (privileged) and 0.7 (unprivileged): 0.19999999999999996 does not exceed 0.2.
    pipe = run_step(cells_dataset(5, 5, 7, 3), masks_of([True] * 20))
    assert "skewed_priv_sample" not in issue_names(pipe)
    # A privileged share of exactly 0.8 raises nothing either.
    pipe = run_step(cells_dataset(400, 400, 100, 100), masks_of([True] * 1000))
    assert "low_unpriv_sample" not in issue_names(pipe)
    counted = {a.name: a.total_issues_tested for a in pipe.aggregate_issues}
    assert counted["low_unpriv_sample"] == counted["low_priv_sample"] == 1


def test_skewed_unprivileged_sample_reaches_the_issue_table_but_not_privileged_skew():
    pipe = run_step(cells_dataset(45, 5, 5, 45), masks_of([True] * 100))
    assert "skewed_unpriv_sample" in issue_names(pipe)
    assert "skewed_unpriv_sample" in set(pipe.store.issues_dataframe_final["issue"])
    pipe = run_step(cells_dataset(5, 45, 45, 5), masks_of([True] * 100))
    assert "skewed_priv_sample" in issue_names(pipe)
    assert "skewed_priv_sample" not in set(pipe.store.issues_dataframe_final["issue"])
    aggregates = {a.name: a for a in pipe.aggregate_issues}
    assert aggregates["skewed_unpriv_sample"].total_issues_tested == 0


def test_proxy_ranks_signs_and_aggregates():
    dataset = FakeBiasDataset(pd.DataFrame({"p": [1.0, 2.0, 3.0, 4.0], "q": [1.0, 0.0, 1.0, 0.0],
                                            "r": [4.0, 3.0, 2.0, 1.0]}), [1, 0, 1, 0], [1, 1, 0, 0])
    measure_dict = {"proxy": {"p": fixed("m1", 0.9), "q": fixed("m2", -0.95), "r": fixed("m1", 0.9)},
                    "correlation": {}}
    pipe = run_step(dataset, masks_of([True] * 4), measure_dict=measure_dict)
    proxy = pipe.store.proxy_dataframe_clean
    assert dict(zip(proxy["feature_name"], proxy["rank_proxy"])) == {"p": 1.5, "q": 3.0, "r": 1.5}
    assert proxy["feature_name"].tolist() == ["p", "r", "q"]
    proxy_aggregates = [a for a in pipe.aggregate_issues if a.name == "proxy_issue"]
    assert len(proxy_aggregates) == 2 and {a.measure.__name__ for a in proxy_aggregates} == {"m1", "m2"}
    assert all(a.threshold == (0.0, 0.5) for a in proxy_aggregates)
    assert [a.issues_found for a in proxy_aggregates] == [2, 1]
    issue = [i for i in pipe.issues if i.name == "proxy_issue" and i.feature == "q"][0]
    assert issue.measure_value == -0.95 and issue.threshold == (0.0, 0.5)
    correlation_aggregates = [a for a in pipe.aggregate_issues if a.name == "correlation_issue"]
    assert all(a.threshold == (0.0, 0.2) for a in correlation_aggregates)


def test_measure_choice_by_kind_and_protected_values():
    dataset = cells_dataset(10, 10, 10, 10)
    pipe = run_step(dataset, masks_of([True] * 40))
    proxy_measures = {i.measure.__name__ for i in pipe.issues if i.name == "proxy_issue"}
    names = {a.measure.__name__ for a in pipe.aggregate_issues if a.name == "proxy_issue"}
    assert names == {"pointbiserial", "cramersv"} and proxy_measures <= names
    three = FakeBiasDataset(dataset.features_training, dataset.target_training,
                            np.asarray(dataset.protected_training) + np.arange(40) % 2 * 2,
                            categorical=["cat"], continuous=["num"])
    pipe = run_step(three, masks_of([True] * 40))
    assert {a.measure.__name__ for a in pipe.aggregate_issues if a.name == "proxy_issue"} == {"rankbiserial",
                                                                                             "cramersv"}


def test_values_equal_scipy_pearson_and_cramers_v():
    dataset = cells_dataset(30, 25, 20, 28)
    pipe = run_step(dataset, masks_of([True] * 103))
    features = dataset.features_training
    target, sex = np.asarray(dataset.target_training), np.asarray(dataset.protected_training)
    proxy = pipe.store.proxy_dataframe_clean.set_index("feature_name")["correlation"]
    assert proxy["num"] == pytest.approx(pearsonr(sex, features["num"]).statistic, abs=1e-12)
    table = pd.crosstab(features["cat"], sex).to_numpy()
    assert proxy["cat"] == pytest.approx(association(table, method="cramer", correction=False), abs=1e-12)
    corr = pipe.store.corr_dataframe_clean.set_index("feature_name")
    priv = sex == 1
    assert corr.loc["num", "corr_privileged"] == pytest.approx(
        pearsonr(target[priv], features["num"][priv]).statistic, abs=1e-12)
    unpriv_table = pd.crosstab(features["cat"][~priv], target[~priv]).to_numpy()
    assert corr.loc["cat", "corr_unprivileged"] == pytest.approx(
        association(unpriv_table, method="cramer", correction=False), abs=1e-12)
    assert corr.loc["num", "correlation_difference"] == pytest.approx(
        abs(corr.loc["num", "corr_unprivileged"] - corr.loc["num", "corr_privileged"]))


def test_rank_biserial_of_a_categorical_feature_against_a_continuous_target():
    rng = np.random.default_rng(3)
    n = 80
    train = pd.DataFrame({"cat": np.tile([7, 8], n // 2)})
    target = rng.normal(size=n) + train["cat"].to_numpy()
    sex = np.repeat([1, 0], n // 2)
    dataset = FakeBiasDataset(train, target, sex, categorical=["cat"], continuous=[], target_categorical=False)
    pipe = run_step(dataset, masks_of([True] * n))
    corr = pipe.store.corr_dataframe_clean.iloc[0]
    priv = sex == 1
    x, y = train["cat"].to_numpy()[priv], target[priv]
    u = mannwhitneyu(y[x == x[0]], y[x != x[0]]).statistic
    assert corr["corr_privileged"] == pytest.approx(2 * u / ((x == x[0]).sum() * (x != x[0]).sum()) - 1)


def test_skew_of_groups_too_small_for_a_rate_is_not_judged():
    # Rates over ten rows a group differ by 0.8 by chance often enough: no rate of under thirty rows is judged.
    assert not {"skewed_unpriv_sample", "skewed_priv_sample"} & set(issue_names(
        run_step(cells_dataset(9, 1, 1, 9), masks_of([True] * 20))))


@pytest.mark.parametrize("cells, found", [
    # Twenty positives, none unprivileged, where the data holds 40 % unprivileged: 0.6 ** 20, about 4 in 100,000.
    ((20, 10, 0, 20), True),
    # Ten positives, none unprivileged, where the data holds a third unprivileged: one segment in sixty.
    ((10, 10, 0, 10), False),
    # A segment with no positive at all lacks them for both groups: no group is missing.
    ((0, 10, 0, 10), False),
])
def test_an_empty_cell_is_a_missing_sample_where_the_groups_shares_make_it_unlikely(cells, found):
    pipe = run_step(cells_dataset(*cells), masks_of([True] * sum(cells)),
                    step=ProtectedStatsStep(group_threshold=1, proxy_threshold=2.0, correlation_threshold=2.0))
    assert ("missing_sample" in issue_names(pipe)) is found


def test_correlation_threshold_is_inclusive_and_nan_differences_raise_nothing():
    dataset = FakeBiasDataset(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 1.0, 1.0, 1.0]}),
                              [1, 0, 1, 0], [1, 1, 0, 0])
    values = {"a": iter([0.0, 0.2]), "b": iter([0.0, np.nan])}

    def by_feature(name):
        def measure(x, y):
            return Measure("scripted", next(values[name]))
        measure.__name__ = "scripted"
        return measure

    measure_dict = {"proxy": {}, "correlation": {"a": by_feature("a"), "b": by_feature("b")}}
    pipe = run_step(dataset, masks_of([True] * 4), measure_dict=measure_dict)
    corr = pipe.store.corr_dataframe_clean
    # An undefined difference is no evidence of a difference; a measure of the caller's own is judged as given.
    assert corr["correlation_issue"].tolist() == ["correlation_issue", "no_issue"]
    assert corr["feature_name"].tolist() == ["a", "b"]  # the NaN difference sorts last
    assert np.isnan(corr["rank_corr_diff"].iloc[1])
    assert [i.feature for i in pipe.issues if i.name == "correlation_issue"] == ["a"]


def test_equal_opportunity_issues_are_signed_and_strict():
    dataset = cells_dataset(10, 10, 10, 10)
    masks = masks_of([True] * 40, [True] * 40, [True] * 40, [True] * 40)
    pipe = run_step(dataset, masks, bias={0: 0.3, 1: 0.2, 2: -0.5, 3: np.nan},
                    rules={0: "r0", 1: "r1", 2: "r2", 3: "r3"})
    issues = [i for i in pipe.issues if i.name == "limited_features_issue"]
    assert [(i.segment, i.metric, i.metric_value) for i in issues] == [(0, equal_opportunity, 0.3)]
    aggregate = [a for a in pipe.aggregate_issues if a.name == "limited_features_issue"][0]
    assert (aggregate.issues_found, aggregate.total_issues_tested, aggregate.metric) == (1, 4, equal_opportunity)


def test_low_volume_segments_issue_table_and_summary():
    dataset = cells_dataset(10, 10, 10, 10)
    big, small = [True] * 40, [True] * 10 + [False] * 30
    pipe = run_step(dataset, masks_of(big, small), bias={0: 0.5, 1: 0.5},
                    step=ProtectedStatsStep(group_threshold=40, proxy_threshold=2.0, correlation_threshold=2.0))
    store = pipe.store
    # Marked in the tables, but a segment's size is the grouping's: no issue.
    assert "low_volume_group" not in issue_names(pipe)
    assert store.sampling_dataframe_clean["segment"].tolist() == [0]
    assert set(store.proxy_dataframe_clean["segment"]) == {0}
    final = store.issues_dataframe_final
    # Its first row stands for "no low-sample issue": a missing issue, sorted last.
    assert final[final["segment"] == 0]["issue"].fillna("-").tolist() == ["limited_features_issue",
                                                                          "no_volume_issue", "-"]
    summary = store.issues_summary
    assert summary["issue"].tolist() == ["limited_features_issue", "low_volume_group", "missing_sample"]
    assert summary["segments"].tolist() == [[0], [1], [1]]
    assert summary["features"].iloc[0] == "N/A" and pd.isna(summary["features"].iloc[1])
    records = json.loads(store.issues__summary_json)
    assert records[1] == {"issue": "low_volume_group", "features": None, "segments": [1]}
    low_volume = [a for a in pipe.aggregate_issues if a.name == "low_volume_group"][0]
    assert low_volume.threshold == (40, math.inf) and low_volume.issues_found == 0


def test_segment_without_issues_has_two_table_rows_and_no_summary_entry():
    dataset = cells_dataset(10, 10, 10, 10)
    pipe = run_step(dataset, masks_of([True] * 40),
                    step=ProtectedStatsStep(group_threshold=1, proxy_threshold=2.0, correlation_threshold=2.0))
    final = pipe.store.issues_dataframe_final
    assert final["issue"].tolist()[0] == "no_volume_issue" and pd.isna(final["issue"].tolist()[1])
    assert pipe.store.issues_summary.empty


def test_features_of_correlation_and_proxy_issues_reach_the_summary():
    dataset = FakeBiasDataset(pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [1.0, 0.0, 1.0, 0.0]}),
                              [1, 0, 1, 0], [1, 1, 0, 0])
    measure_dict = {"proxy": {"a": fixed("p", 0.9), "b": fixed("p", 0.9)},
                    "correlation": {"a": fixed("c", 0.0), "b": fixed("c", 0.0)}}
    pipe = run_step(dataset, masks_of([True] * 4), measure_dict=measure_dict,
                    step=ProtectedStatsStep(group_threshold=1, correlation_threshold=0.0))
    summary = pipe.store.issues_summary
    rows = list(zip(summary["issue"], summary["features"], summary["segments"]))
    assert rows == [("correlation_issue", "a", [0]), ("correlation_issue", "b", [0]), ("proxy_issue", "a", [0]),
                    ("proxy_issue", "b", [0])]


def test_empty_masks_still_write_every_table():
    pipe = run_step(cells_dataset(2, 2, 2, 2), {}, bias={})
    store = pipe.store
    assert [a.name for a in pipe.aggregate_issues] == ["missing_sample", "low_unpriv_sample", "low_priv_sample",
                                                       "skewed_priv_sample", "skewed_unpriv_sample",
                                                       "low_volume_group", "limited_features_issue"]
    assert json.loads(store.sampling_json)["data"] == [] and json.loads(store.proxy_json)["index"] == []
    assert store.issues_summary.empty and store.nr_issues_tested == 6


def test_thresholds_rows_and_failures():
    pipe = run_step(cells_dataset(2, 2, 2, 2), masks_of([True] * 8))
    assert [row[1] for row in pipe.store.thresholds] == [
        "group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
        "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold"]
    missing = pipeline_over(cells_dataset(2, 2, 2, 2), binary_params(1, 0), segment_masks=masks_of([True] * 8),
                            segment_business_rules={0: "r"})
    with pytest.raises(AttributeError):
        ProtectedStatsStep().execute(missing.log, missing)
    assert len(missing.segments) == 1 and missing.store.get("issues_summary", None) is None


@pytest.mark.parametrize("held_out, found", [(np.arange(160), True), (np.arange(0, 160, 8), False)])
def test_an_equal_opportunity_difference_is_judged_against_the_chance_of_its_held_out_positives(held_out, found):
    # The fit step scored the segment on ``held_out`` rows: 40 positives a group give a gap of 0.5 no chance
    # reaches; five positives a group (under thirty) give no rate to judge.
    dataset = cells_dataset(40, 40, 40, 40)
    pipe = run_step(dataset, masks_of([True] * 160), bias={0: 0.5}, segment_data={0: (None, held_out, None)},
                    step=ProtectedStatsStep(group_threshold=1, proxy_threshold=2.0, correlation_threshold=2.0))
    assert ("limited_features_issue" in issue_names(pipe)) is found
