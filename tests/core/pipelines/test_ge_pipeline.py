"""The Great Expectations pipeline on the real library: its four sources of results, the temporary checkpoint and the issues it files."""

import logging
import math

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core import _gx_adapter
from vexo_lanthor.core.datasets.pandas import SimplePandasDataset
from vexo_lanthor.core.expectations import (
    EXPECTATION_SUITE_NAME,
    ExpectationResult,
    add_json_suite_to_validator,
    expectations_from_data_profile,
    get_expectation_results,
    get_validator,
)
from vexo_lanthor.core.pipelines import ge_pipeline
from vexo_lanthor.core.pipelines.ge_pipeline import ArgumentError, GEPipeline, GEStep
from vexo_lanthor.core.pipelines.pipeline import PipelineState

AGE_RANGE = [{"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120}}]


def make_dataset():
    """100 rows; three ages above 120; one sex group missing."""
    age = np.arange(100, dtype=float) % 90
    age[[10, 20, 30]] = [121.0, 150.0, 200.0]
    sex = np.array(["F", "M", None, "M"] * 25, dtype=object)
    frame = pd.DataFrame({"age": age, "sex": sex})
    return SimplePandasDataset(x_train=frame, y_train=pd.Series(np.arange(100) % 2, name="target"), feature_names=["age", "sex"],
                               categorical_features=["sex"], continuous_features=["age"])


@pytest.fixture(scope="module")
def dataset():
    return make_dataset()


@pytest.fixture(scope="module")
def validator(dataset):
    held = get_validator(dataset)
    add_json_suite_to_validator(held, AGE_RANGE)
    return held


def registered(context, name):
    """Names of the checkpoint, validation definition and batch definitions still registered under ``name``."""
    asset = _gx_adapter.get_asset(_gx_adapter.get_datasource(context, "VEXO Dataset"), "VEXO Dataset")
    return ([n for n in _gx_adapter.checkpoint_names(context) if n == name]
            + [v.name for v in context.validation_definitions.all() if v.name == name]
            + [b.name for b in asset.batch_definitions if b.name == name])


def only_aggregate(pipeline):
    assert len(pipeline.aggregate_issues) == 1
    return pipeline.aggregate_issues[0]


@pytest.mark.parametrize(
    "sources",
    [{}, {"context": object()}, {"suite_name": "s"}, {"json_suite": []}, {"validator": None, "results": None}],
)
def test_a_step_without_a_usable_source_is_refused(dataset, sources):
    with pytest.raises(ArgumentError, match="^Scan requires either a validator, context and suite name, "
                                            "checkpoint results or json suite$"):
        GEPipeline(dataset=dataset, **sources)


def test_a_json_suite_is_checked_on_the_dataset_with_one_issue_per_failing_row():
    dataset = make_dataset()
    pipeline = GEPipeline(dataset=dataset, json_suite=AGE_RANGE)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    assert [(s.name, s.is_global, s.number_of_samples) for s in pipeline.segments] == [("all", True, 100)]
    aggregate = only_aggregate(pipeline)
    assert (aggregate.name, aggregate.features, aggregate.total_issues_tested, aggregate.issues_found) == (
        "expect_column_values_to_be_between", {"age"}, 100, 3)
    assert aggregate.threshold == (0.0, 120.0)
    assert [(i.name, i.feature, i.segment, i.threshold) for i in pipeline.issues] == [
        ("expect_column_values_to_be_between", "age", "all", (0.0, 120.0))] * 3
    context = get_validator(dataset).data_context
    assert registered(context, f"{pipeline.name} checkpoint") == []


def test_the_validator_path_runs_the_held_suite_on_every_run(dataset, validator):
    pipeline = GEPipeline(dataset=dataset, validator=validator, context=object(), suite_name="ignored")
    for _ in range(2):
        pipeline.run()
        aggregate = only_aggregate(pipeline)
        assert (aggregate.total_issues_tested, aggregate.issues_found, len(pipeline.issues)) == (100, 3, 3)
        assert len(pipeline.segments) == 1
    context = validator.data_context
    assert registered(context, f"{pipeline.name} checkpoint") == []
    stored = context.suites.get(EXPECTATION_SUITE_NAME)
    assert [e.expectation_type for e in stored.expectations] == ["expect_column_values_to_be_between"]


def test_a_json_suite_replaces_a_given_validator_with_the_datasets_own(dataset, validator):
    other = get_validator(make_dataset())
    pipeline = GEPipeline(dataset=dataset, validator=other, json_suite=AGE_RANGE)
    pipeline.run()
    (step,) = pipeline.steps
    assert step.validator is validator
    assert only_aggregate(pipeline).issues_found == 3


def test_the_context_path_checks_a_stored_suite_on_a_new_batch(dataset, validator):
    context = validator.data_context
    pipeline = GEPipeline(dataset=dataset, context=context, suite_name=EXPECTATION_SUITE_NAME)
    pipeline.run()
    assert only_aggregate(pipeline).issues_found == 3
    assert registered(context, f"{pipeline.name} checkpoint") == []


def test_ready_results_are_read_without_any_checkpoint(dataset, validator, monkeypatch):
    context = validator.data_context
    _gx_adapter.save_expectation_suite(validator)
    checkpoint = _gx_adapter.add_or_update_checkpoint(context, "earlier", EXPECTATION_SUITE_NAME, validator=validator)
    try:
        results = checkpoint.run()
    finally:
        _gx_adapter.delete_checkpoint(checkpoint)
    monkeypatch.setattr(_gx_adapter, "add_or_update_checkpoint", None)
    pipeline = GEPipeline(dataset=dataset, results=results, json_suite=[{"expect_no_such_thing": "x"}])
    pipeline.run()
    assert only_aggregate(pipeline).issues_found == 3


def test_a_failing_checkpoint_run_leaves_no_checkpoint_behind(dataset, validator, monkeypatch):
    from great_expectations.checkpoint.checkpoint import Checkpoint

    def broken_run(self, *args, **kwargs):
        raise RuntimeError("checkpoint broke")

    monkeypatch.setattr(Checkpoint, "run", broken_run)
    pipeline = GEPipeline(dataset=dataset, validator=validator)
    with pytest.raises(RuntimeError, match="checkpoint broke"):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert pipeline.segments == [] and pipeline.issues == []
    assert registered(validator.data_context, f"{pipeline.name} checkpoint") == []


def test_grouped_profile_expectations_evaluate_per_group(monkeypatch):
    dataset = make_dataset()
    suite = []
    for record in dataset.generate_data_profile(group_by="sex").feature_profiles:
        if record.feature == "age":
            suite.extend(expectations_from_data_profile(record, 0.0)[:1])
    assert [e["expect_column_values_to_be_between"]["row_condition"] for e in suite] == [
        '"sex" = "F"', '"sex" = "M"', '"sex" = nan']
    seen = []

    def spy(run_results):
        seen.extend(get_expectation_results(run_results))
        return seen

    monkeypatch.setattr(ge_pipeline, "get_expectation_results", spy)
    GEPipeline(dataset=dataset, json_suite=suite).run()
    # Each group's own range holds on that group's rows.
    assert sorted((r.count, r.failed, r.success) for r in seen) == [(25, 0, True), (25, 0, True), (50, 0, True)]


def test_a_profiled_group_without_values_checks_no_range_but_says_so(caplog):
    # In group "M" no row has an income: its profile has NaN bounds, which the library refuses as a range.
    sex = np.array(["F", "M", None, "M"] * 25, dtype=object)
    frame = pd.DataFrame({"age": np.arange(100, dtype=float), "sex": sex,
                          "income": np.where(sex == "M", np.nan, np.arange(100) * 100.0)})
    dataset = SimplePandasDataset(x_train=frame, y_train=pd.Series(np.arange(100) % 2, name="target"),
                                  feature_names=["age", "sex", "income"], categorical_features=["sex"],
                                  continuous_features=["age", "income"])
    suite = []
    for record in dataset.generate_data_profile(group_by="sex").feature_profiles:
        if record.feature == "income":
            suite.extend(expectations_from_data_profile(record, 0.0))
    pipeline = GEPipeline(dataset=dataset, json_suite=suite)
    with caplog.at_level(logging.WARNING):
        pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    # The other groups' ranges and every not-null entry are still checked.
    names = sorted(a.name for a in pipeline.aggregate_issues)
    assert names == ["expect_column_values_to_be_between", "expect_column_values_to_not_be_null"]
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert "expect_column_values_to_be_between" in warnings[0] and "'income'" in warnings[0]
    assert '"sex" = "M"' in warnings[0]


# ---------------------------------------------------------------------- turning results into issues


def run_with(results, monkeypatch, limit=None):
    monkeypatch.setattr(ge_pipeline, "get_expectation_results", lambda _: results)
    pipeline = GEPipeline(dataset=make_dataset(), results=object())
    if limit is not None:
        pipeline.issue_storage_limit = limit
    pipeline.run()
    return pipeline


NAN_PAIR = (math.nan, math.nan)


# (count, failed) of a result -> (tested, found) when it passed and when it failed. A result that names the rows
# it looked at and those that broke it counts rows (a pass with failing rows within its `mostly` finds none);
# any other (a mean, a distinct count, a failure that no row accounts for) judges its column whole and counts as
# one check, found when it failed.
RESULT_SHAPES = {
    (100, 3): ((100, 0), (100, 3)),
    (100, 0): ((100, 0), (1, 1)),
    (100, None): ((1, 0), (1, 1)),
    (None, None): ((1, 0), (1, 1)),
    (None, 2): ((1, 0), (1, 1)),
}


@pytest.mark.parametrize("success", [True, False], ids=["passed", "failed"])
@pytest.mark.parametrize("count, failed", list(RESULT_SHAPES), ids=str)
def test_each_result_counts_its_rows_or_itself_and_files_its_failures(monkeypatch, count, failed, success):
    tested, found = RESULT_SHAPES[count, failed][0 if success else 1]
    pipeline = run_with([ExpectationResult(success, "expect_x", "age", count, failed, (0.0, 1.0), observed=7.5)],
                        monkeypatch)
    aggregate = only_aggregate(pipeline)
    assert (aggregate.total_issues_tested, aggregate.issues_found, len(pipeline.issues)) == (tested, found, found)
    if found and (count is None or failed is None or not failed):
        (issue,) = pipeline.issues
        assert (issue.feature, issue.segment, issue.threshold, issue.value, issue.metric_value) == (
            "age", "all", (0.0, 1.0), 7.5, 7.5)
        assert issue.error_overview == "expect_x on column 'age' failed: observed 7.5, expected between 0.0 and 1.0"


def test_a_check_that_could_not_be_evaluated_counts_nothing(monkeypatch):
    pipeline = run_with([ExpectationResult(False, "expect_x", "age", None, None, NAN_PAIR, error="no value")],
                        monkeypatch)
    aggregate = only_aggregate(pipeline)
    assert (aggregate.total_issues_tested, aggregate.issues_found, pipeline.issues) == (0, 0, [])


@pytest.mark.parametrize("column", ["agee", "age, sexx"])
def test_a_check_on_a_column_the_dataset_lacks_is_refused_by_the_column_and_the_check(monkeypatch, column):
    # Counted as nothing, a misspelt suite would read "0 tested, 0 found": a pass.
    with pytest.raises(ValueError, match=f"^Expectation expect_x names the column '{column.split(', ')[-1]}', "
                                         "which the dataset does not have"):
        run_with([ExpectationResult(False, "expect_x", column, None, None, NAN_PAIR, error="no column")],
                 monkeypatch)


def test_a_misspelt_column_of_a_users_suite_is_refused_by_name():
    from vexo_lanthor.core.projects import Project

    snapshot = Project("checks").snapshots.create(name="misspelt", dataset=make_dataset(), model=None)
    with pytest.raises(ValueError, match="^Expectation expect_column_values_to_not_be_null names the column "
                                         "'agee'"):
        snapshot.scan_expectations(json_suite=[{"expect_column_values_to_not_be_null": "agee"}])


def test_whole_checks_of_one_pair_count_one_each(monkeypatch):
    # A grouped profile's distinct-count checks: one per group, on one column.
    pipeline = run_with([ExpectationResult(True, "expect_n", "sex", None, None, (1, 2), observed=2),
                         ExpectationResult(False, "expect_n", "sex", None, None, (1, 2), observed=3),
                         ExpectationResult(False, "expect_n", "sex", None, None, (1, 2), observed=0)], monkeypatch)
    aggregate = only_aggregate(pipeline)
    assert (aggregate.total_issues_tested, aggregate.issues_found) == (3, 2)
    assert [issue.value for issue in pipeline.issues] == [3, 0]


def test_results_of_one_pair_share_an_aggregate_and_columns_split_them(monkeypatch):
    pipeline = run_with(
        [ExpectationResult(False, "expect_x", "age", 100, 3, NAN_PAIR),
         ExpectationResult(False, "expect_x", "age", 50, 2, NAN_PAIR),
         ExpectationResult(True, "expect_x", "sex", 10, 0, NAN_PAIR),
         ExpectationResult(False, "expect_table", None, 5, 1, NAN_PAIR)],
        monkeypatch,
    )
    summary = [(a.name, a.features, a.total_issues_tested, a.issues_found) for a in pipeline.aggregate_issues]
    assert summary == [("expect_x", {"age"}, 102, 5), ("expect_x", {"sex"}, 10, 0), ("expect_table", {None}, 5, 1)]
    assert len(pipeline.issues) == 6 and pipeline.issues[-1].feature is None


def test_past_the_issue_limit_failing_rows_are_counted_not_kept(monkeypatch):
    pipeline = run_with([ExpectationResult(False, "expect_x", "age", 1000, 500, NAN_PAIR),
                         ExpectationResult(False, "expect_y", "age", 10, 4, NAN_PAIR)], monkeypatch, limit=3)
    assert [(a.total_issues_tested, a.issues_found, a.segments) for a in pipeline.aggregate_issues] == [
        (1000, 500, {"all"}), (10, 4, {"all"})]
    assert [i.name for i in pipeline.issues] == ["expect_x"] * 3


def test_a_threshold_the_issue_model_rejects_ends_the_run_after_the_segment(monkeypatch):
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        run_with([ExpectationResult(False, "expect_x", "age", 10, 1, (5, 1))], monkeypatch)


def test_a_step_whose_sources_were_emptied_fails_before_any_checkpoint(dataset, validator):
    step = GEStep(dataset=dataset, validator=validator)
    step.validator = None
    pipeline = GEPipeline(dataset=dataset, validator=validator)
    pipeline.steps = [step]
    with pytest.raises(ArgumentError):
        pipeline.run()
    assert pipeline.segments == []


SHAPE = ("a mapping of expectation name to its arguments (or to a column name), such as "
         "{'expect_column_values_to_not_be_null': 'income'}")


@pytest.mark.parametrize("suite, message", [
    ({"expect_column_values_to_not_be_null": "age"},
     f"The expectation suite is a dict: expected a list of entries, each {SHAPE}."),
    ("expect_column_values_to_not_be_null",
     f"The expectation suite is a str: expected a list of entries, each {SHAPE}."),
    (["expect_column_values_to_not_be_null"],
     f"Entry 0 of the expectation suite is 'expect_column_values_to_not_be_null' (str): expected {SHAPE}."),
    (AGE_RANGE + [None], f"Entry 1 of the expectation suite is None (NoneType): expected {SHAPE}."),
    (AGE_RANGE + [{3: "age"}],
     "Entry 1 of the expectation suite names the expectation 3 (int): expected the expectation's name as text."),
], ids=["dict", "text", "list of names", "null entry", "name not text"])
def test_a_suite_of_the_wrong_shape_is_refused_naming_the_entry(dataset, suite, message):
    with pytest.raises(ValueError) as raised:
        GEPipeline(dataset=dataset, json_suite=suite)
    assert str(raised.value) == message
    with pytest.raises(ValueError) as raised:
        add_json_suite_to_validator(object(), suite)
    assert str(raised.value) == message
