"""The test result record: issue queries, summary formatting, run summary, dict and JSON forms, identity."""

import json
import math
from datetime import datetime, timezone
from uuid import UUID, uuid4

import pandas as pd
import pytest

import vexo_lanthor.engine.entities.results as results_package
from vexo_lanthor.core.issues import Issue, IssueAggregate, SegmentBuilder
from vexo_lanthor.engine.entities.rca_config import RCAConfig
from vexo_lanthor.engine.entities.results import EntityTestResult
from vexo_lanthor.engine.entities.test_config import EntityTest

STARTED = datetime(2026, 3, 5, 7, 8, 9, tzinfo=timezone.utc)
RUN = UUID("12345678-1234-5678-1234-567812345678")


def accuracy(y_true, y_pred):
    return 1.0


def triple(metric=accuracy, value=1.5, with_segments=True):
    segment = SegmentBuilder().reset().add_name("global").add_business_rule("a > 1").build()
    issues = pd.DataFrame([Issue(name="drift", feature="age", segment="global", threshold=(0.0, 1.0), value=value),
                           Issue(name="drift", feature=None, segment="global", threshold=(0.0, 1.0))])
    summary = pd.DataFrame([IssueAggregate(name="drift", metric=metric, measure=None, features={"age"})])
    return (pd.DataFrame([segment]) if with_segments else None), issues, summary


def run(**fields):
    return EntityTestResult(RUN, "z_score", {"dataset": 1}, STARTED, **fields)


def test_package_exports():
    assert results_package.__all__ == ["EntityTestResult", "RCAResults"]


def test_fresh_record():
    record = EntityTestResult(uuid4(), "z", {}, STARTED)
    as_dict = record.to_dict()
    assert (as_dict["test_started"], as_dict["test_finished"], as_dict["test_ran"]) == ("05032026070809", "", False)
    assert all(as_dict[key] is None for key in ("result", "pipeline", "project", "rca_config"))
    assert list(as_dict) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
                             "result", "pipeline", "project", "rca_config"]
    assert len(as_dict["run_id"]) == 36
    parsed = json.loads(record.to_json())
    assert parsed == {**as_dict, "result": None}
    assert record.number_of_issues() == 0 and record.get_results_features() == set()


def test_tables_in_both_forms():
    record = run(result=triple(value=math.nan), test_finished=STARTED, test_ran=True)
    as_dict = record.to_dict()
    segment_row = as_dict["result"]["segments"][0]
    assert "mask" not in segment_row and segment_row["name"] == "global"
    assert math.isnan(as_dict["result"]["issues"][0]["value"])
    assert as_dict["result"]["issue_summary"][0]["metric"] == "accuracy"
    assert as_dict["result"]["issue_summary"][0]["features"] == {"age"}
    text = record.to_json()
    assert text == record.to_json()
    parsed = json.loads(text)
    assert parsed["result"]["issues"][0]["value"] is None
    assert parsed["result"]["issue_summary"][0]["features"] == ["age"]
    assert parsed["test_finished"] == "05032026070809"
    assert ", " in text and "\n" not in text


def test_result_without_segments_and_without_issue_rows():
    _, issues, summary = triple()
    record = run(result=(None, issues.iloc[0:0], summary))
    assert record.to_dict()["result"]["segments"] == {} and record.to_dict()["result"]["issues"] == []
    assert json.loads(record.to_json())["result"]["segments"] == {}


def test_missing_mask_column_fails():
    segments, issues, summary = triple()
    with pytest.raises(KeyError):
        run(result=(segments.drop(columns="mask"), issues, summary)).to_dict()


@pytest.mark.parametrize(
    ("metric_cells", "measure_cells", "metric_after", "measure_after"),
    [
        ([accuracy, accuracy], [accuracy, accuracy], ["accuracy"] * 2, ["accuracy"] * 2),
        ([accuracy, None], [accuracy, accuracy], [accuracy, None], ["accuracy"] * 2),
        (["accuracy", "x"], [None, None], ["accuracy", "x"], [None, None]),
    ],
)
def test_format_issue_summary(metric_cells, measure_cells, metric_after, measure_after):
    summary = pd.DataFrame({"name": ["a", "b"], "metric": metric_cells, "measure": measure_cells})
    record = run(result=(None, None, summary))
    record.format_issue_summary()
    record.format_issue_summary()
    assert list(summary["metric"]) == metric_after and list(summary["measure"]) == measure_after


def test_issue_queries():
    record = run(result=triple())
    assert record.number_of_issues() == 2 and record.get_results_features() == {"age"}
    assert run(result=(None, pd.DataFrame({"x": [1]}), None)).get_results_features() == set()
    assert run(result=(None, None, None)).number_of_issues() == 0


def catalogue_test():
    return EntityTest(name="drift test", category="general", parameters={"dataset": 42}, description="d",
                      number_of_datasets_required=1, number_of_models_required=0, feature_type=[],
                      version="2.0.0", active=True)


def test_results_summary():
    record = run(result=triple(), test=catalogue_test())
    summary = record.get_test_results_summary(terminal_features_set={"age"}, features_grouped=True)
    assert summary == {
        "test_name": "drift test", "description": "d", "dataset_object_id": "42",
        "comparison_dataset_object_id": None, "model_object_id": None,
        "results_summary": {"issue": "drift", "features": [["age"]], "measure": [None], "value": 1.5,
                            "thresholds": (0.0, 1.0)},
        "terminal_features_set": {"age"}, "features_grouped": True}
    segments, _, summary_table = triple()
    assert list(run(result=(segments, None, summary_table), test=catalogue_test())
                .get_test_results_summary()["results_summary"]) == ["issue", "features", "measure"]
    no_summary = run(result=(segments, None, None), test=catalogue_test()).get_test_results_summary()
    assert no_summary["results_summary"] == "No compatible results found" and "features_grouped" in no_summary
    assert run(result=triple()).get_test_results_summary() == {}


@pytest.mark.parametrize(
    ("parameters", "written"),
    [({"t": math.nan, "u": [math.inf, -math.inf]}, {"t": "nan", "u": ["inf", "-inf"]}),
     ({"t": {"nested": (1.0, math.nan)}}, {"t": {"nested": [1.0, "nan"]}})],
)
def test_non_finite_parameters_are_named(parameters, written):
    record = EntityTestResult(RUN, "z", parameters, None)
    assert json.loads(record.to_json())["test_params"] == written
    assert record.to_dict()["test_params"] is parameters


def test_unserialisable_parameters_fail():
    with pytest.raises(TypeError):
        EntityTestResult(RUN, "z", {"s": {1, 2}}, None).to_json()
    loop: list = []
    loop.append(loop)
    with pytest.raises(ValueError):
        EntityTestResult(RUN, "z", {"s": loop}, None).to_json()
    assert EntityTestResult(RUN, "z", {"s": {1, 2}}, None).to_dict()["test_params"] == {"s": {1, 2}}


def test_rca_config_forms():
    config = RCAConfig.model_validate({"tests": {"nodes": {"A": ["z"]}, "config": {}},
                                       "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}})
    record = run(rca_config=config)
    assert record.to_dict()["rca_config"] is config
    assert json.loads(record.to_json())["rca_config"]["rca"]["default_entrypoint"] == "A"


def test_identity():
    first, second = run(result=triple()), run(result=triple(value=2.0))
    assert hash(first) == hash(second) == hash(RUN.int)
    assert first != second and first == run(result=triple()) and first == first
    assert run() != EntityTestResult(uuid4(), "z_score", {"dataset": 1}, STARTED)
    assert run() != "a run"
