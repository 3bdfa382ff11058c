"""`VexoV1ContextAwareRunner`: the built-in and analysis roads, logging, telemetry and the RCA hand-off."""

import importlib
import inspect
import uuid

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier
from support.catalogue import template
from support.code_scanner import RecordingTelemetry, shared_scanner
from support.scan_results import ScanResultStandIn, frame_state, model_state

from vexo_lanthor.core import projects
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.snapshots.snapshots import Snapshot
from vexo_lanthor.engine.entities.scanner import ModelState
from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.implementations.vexo_tests.vexo_test_mappings import VEXO_TEST_MAPPING
from vexo_lanthor.engine.implementations.test_recommenders import ModelTestRecommender
from vexo_lanthor.engine.interfaces.db import StorageTestLogs
from vexo_lanthor.engine.interfaces.runners import AbstractRunner, ContextAwareAbstractRunner
from vexo_lanthor.engine.test_pool import ConfigTestPool

Runner = VexoV1ContextAwareRunner


def unique(prefix):
    """An alias of its own: every analysis run opens the project named after the alias."""
    return f"{prefix}-{uuid.uuid4().hex[:8]}"


class Journal:
    """Notes the order of the calls a run makes to its log store and RCA recommender."""

    def __init__(self, answer="rca configuration"):
        self.calls, self.answer = [], answer
        journal = self

        class Logs(StorageTestLogs):
            def store(self, test_results):
                summary = test_results.result[2] if test_results.result else None
                metric = None if summary is None else summary["metric"].tolist()
                journal.calls.append(("store", test_results, metric))

            def get(self, *args, **kwargs):
                return []

        self.logs = Logs()

    def recommend(self, test_config):
        self.calls.append(("recommend", test_config, None))
        return self.answer


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=40), "b": rng.integers(0, 3, 40), "c": rng.normal(size=40)})


@pytest.fixture(scope="module")
def states(table):
    labels = pd.Series((table["a"] > 0).astype(int), name="y")
    fitted = DecisionTreeClassifier(max_depth=2, random_state=0).fit(table, labels)
    data = {name: frame_state(frame, name) for name, frame in [
        ("table", table), ("labels", labels), ("X_train", table[:30]), ("y_train", labels[:30]),
        ("X_test", table[30:]), ("y_test", labels[30:]), ("series", table["a"])]}
    data["model"] = ModelState(line_no=5, value=fitted, names={"model"}, training_dataset=data["X_train"],
                               training_labels=data["y_train"], validation_dataset=[data["X_test"]],
                               validation_labels=[data["y_test"]])
    data["bare model"] = model_state("bare")
    return data


@pytest.fixture
def scan(states):
    return ScanResultStandIn(*states.values())


def logic_test(states, **parameters):
    return template("pandas_logic_test", "data_patterns",
                    parameters={"dataset": states["table"].object_id, "rule_logic": "a > 0", **parameters})


def test_interfaces_and_package():
    for interface in (AbstractRunner, ContextAwareAbstractRunner):
        with pytest.raises(TypeError):
            interface()
    assert list(inspect.signature(Runner.run).parameters) == ["self", "test_config", "line_no", "logs_storage"]
    assert importlib.import_module("vexo_lanthor.engine.interfaces.runners").__all__ == [
        "AbstractRunner", "ContextAwareAbstractRunner"]
    assert importlib.import_module("vexo_lanthor.engine.implementations.runners").__all__ == [
        "VexoV1ContextAwareRunner"]
    assert not issubclass(ContextAwareAbstractRunner, AbstractRunner)


def test_a_data_pattern_test_runs_its_built_in_on_the_scanned_state(states, scan, table):
    test = logic_test(states)
    result = Runner(scan).run(test, line_no=3)
    assert result.test_ran and result.test_finished >= result.test_started
    assert result.test_started.tzinfo is not None
    segments, issues, summary = result.result
    assert len(issues) == int((table["a"] <= 0).sum()) > 0
    assert summary["total_issues_tested"].tolist() == [len(table)]
    assert (result.test_name, result.test, result.test_params) == ("pandas_logic_test", test, test.parameters)
    assert result.test_params is test.parameters
    assert test.parameters["dataset"] == states["table"].object_id
    assert result.rca_config is None and result.project is None and result.pipeline is None


def test_the_built_in_gets_the_state_and_the_other_parameters(states, scan, monkeypatch):
    calls = []
    test = template("my_rule", "data_patterns", alias="pandas_logic_test",
                    parameters={"dataset": states["table"].object_id, "rule_logic": "b >= 0", "extra": 1})
    monkeypatch.setitem(VEXO_TEST_MAPPING, "pandas_logic_test", lambda **kwargs: calls.append(kwargs) or ("s", "i", "m"))
    assert Runner(scan).run(test).result == ("s", "i", "m")
    assert calls == [{"dataset": states["table"], "rule_logic": "b >= 0", "extra": 1}]


@pytest.mark.parametrize(
    "test, error, message",
    [
        (template("univariate_nothing", "univariate", alias="no_built_in"), NotImplementedError,
         "Test: univariate_nothing is not implemented"),
        (template("z_score", "univariate", parameters={"threshold": 3}), KeyError, "dataset"),
        (template("scan_foo", "general", alias="foo"), ValueError, 'Unable to find appropriate test for "foo"'),
        (template("__init__", "general", alias="foo"), ValueError, 'Unable to find appropriate test for "foo"'),
        (template("get_validator", "model", alias="foo"), ValueError, 'Unable to find appropriate test for "foo"'),
        (template("scan_outliers", "general", parameters={"dataset": None}), AttributeError, ""),
    ],
    ids=["no built-in", "no dataset", "not a scan", "dunder", "snapshot operation that is no scan",
         "scan without any dataset"],
)
def test_a_run_that_fails_is_not_logged_reported_or_handed_on(states, scan, test, error, message):
    if test.alias == "foo":
        test.parameters["dataset"] = states["table"].object_id
    journal, telemetry = Journal(), RecordingTelemetry()
    with pytest.raises(error) as raised:
        Runner(scan, rca_recommender=journal, telemetry=telemetry).run(test, logs_storage=journal.logs)
    assert message in str(raised.value)
    assert journal.calls == [] and telemetry.events == []


def test_a_completed_run_is_formatted_stored_reported_then_handed_to_the_recommender(states, scan, monkeypatch):
    summary = pd.DataFrame({"metric": [accuracy], "measure": [None]})
    monkeypatch.setattr(Snapshot, "scan_accuracy_metrics",
                        lambda self, **kwargs: (pd.DataFrame(), pd.DataFrame({"a": [1]}), summary))
    journal, telemetry = Journal(), RecordingTelemetry()
    alias = unique("accuracy")
    test = template("scan_accuracy_metrics", "model", alias=alias,
                    parameters={"dataset": states["table"].object_id, "model": states["model"].object_id})
    result = Runner(scan, rca_recommender=journal, telemetry=telemetry).run(test, logs_storage=journal.logs)
    assert journal.calls == [("store", result, ["accuracy"]), ("recommend", result, None)]
    assert telemetry.events == [("test", alias)]
    assert result.rca_config == "rca configuration"
    summary.loc[0, "metric"] = accuracy
    plain = Runner(scan).run(test)
    assert plain.result[2]["metric"].tolist() == [accuracy] and plain.rca_config is None


def test_a_scan_gets_the_parameters_left_after_the_data_ones(states, scan, monkeypatch):
    calls = []

    def record(self, **kwargs):
        calls.append((self, kwargs))
        return None, pd.DataFrame(), None

    monkeypatch.setattr(Snapshot, "scan_accuracy_metrics", record)
    alias = unique("acc")
    test = template("scan_accuracy_metrics", "model", alias=alias, parameters={
        "dataset": states["table"].object_id, "model": states["model"].object_id, "thresholds": {"accuracy": [0.8, 1]}})
    Runner(scan).run(test)
    Runner(scan).run(test)
    assert [kwargs for _, kwargs in calls] == [{"thresholds": {"accuracy": [0.8, 1]}}] * 2
    snapshot = calls[0][0]
    assert snapshot.name == alias and snapshot.comparison_dataset is None
    assert snapshot.model.model_fitted is states["model"].value
    assert snapshot.model.model_architecture is states["model"].value
    assert [s.name for s in projects.open(name=alias).snapshots.get_all()] == [alias, alias]
    assert set(test.parameters) == {"dataset", "model", "thresholds"}


def test_label_names_the_target_column_and_reaches_the_scan(states, scan, monkeypatch):
    calls = []
    monkeypatch.setattr(Snapshot, "scan_drift_metrics", lambda self, **kwargs: calls.append((self, kwargs)) or (1, 2, 3))
    test = template("scan_drift_metrics", "general", alias=unique("drift"), parameters={
        "dataset": states["table"].object_id, "comparison_dataset": states["X_test"].object_id, "label": "b"})
    Runner(scan).run(test)
    snapshot, kwargs = calls[0]
    assert kwargs == {"label": "b"}
    assert snapshot.dataset.target_name == snapshot.comparison_dataset.target_name == "b"


def test_great_expectations_runs_only_expectations_the_validator_has(states, scan, fresh_engine_store):
    logs, telemetry = SQLiteStorageTestLogs(), RecordingTelemetry()
    runner = Runner(scan, telemetry=telemetry)
    missing = [template(name, "great_expectations", parameters={"dataset": states["table"].object_id})
               for name in ("expect_nothing_of_this_kind", "get_expectation_suite")]
    for test in missing:
        result = runner.run(test, logs_storage=logs)
        assert (result.test_ran, result.result) == (False, None) and result.test_finished is not None
    assert sorted(row.test_name for row in logs.get()) == ["expect_nothing_of_this_kind", "get_expectation_suite"]
    assert [label for _, label in telemetry.events] == ["expect_nothing_of_this_kind", "get_expectation_suite"]
    present = template("checks", "great_expectations", alias="expect_column_values_to_be_between",
                       parameters={"dataset": states["table"].object_id, "column": "b", "min_value": 0,
                                   "max_value": 1})
    result = runner.run(present, logs_storage=logs)
    assert result.test_ran
    segments, issues, summary = result.result
    assert set(issues["feature"]) == {"b"} and len(issues) == int((states["table"].value["b"] > 1).sum())
    assert len(logs.get(test_name="expect_column_values_to_be_between")) == 1


@pytest.mark.parametrize(
    "metadata, columns",
    [
        ({"dataset": {"features": ["b", "a", "z"]}}, ["a", "b"]),
        ({"dataset": {"features": ["z"]}}, []),
        ({"dataset": {"features": ("b",)}}, ["a", "b", "c"]),
        ({"dataset": {"names": ["t"]}}, ["a", "b", "c"]),
        ({"other": {"features": ["a"]}}, ["a", "b", "c"]),
        (["not", "a", "mapping"], ["a", "b", "c"]),
        (None, ["a", "b", "c"]),
    ],
    ids=["filter", "no match", "tuple", "no features", "other parameter", "not a dict", "none"],
)
def test_feature_filters(states, metadata, columns):
    table = Runner._get_filtered_dataframe_or_series(metadata, states["table"], "dataset")
    assert list(table.columns) == columns and len(table) == 40


@pytest.fixture
def builder_calls(monkeypatch):
    calls = []
    monkeypatch.setattr(SimpleDatasetBuilder, "dataset",
                        classmethod(lambda cls, **kwargs: calls.append(("dataset", kwargs)) or "dataset"))
    monkeypatch.setattr(SimpleDatasetBuilder, "datasets",
                        classmethod(lambda cls, **kwargs: calls.append(("datasets", kwargs)) or "datasets"))
    return calls


def construct(scan, parameters, metadata=None, names=("dataset", "dataset_label")):
    return Runner._construct_v1_dataset(scan, *names, parameters, metadata)


def test_datasets_from_parameters(states, scan, builder_calls):
    table, labels = states["table"], states["labels"]
    assert construct(scan, {"dataset": table.object_id}) == "dataset"
    assert construct(scan, {"dataset": table.object_id, "label": "b"}) == "dataset"
    assert [(kind, list(kwargs), kwargs["label"]) for kind, kwargs in builder_calls] == [
        ("dataset", ["features", "label"], None), ("dataset", ["features", "label"], "b")]
    builder_calls.clear()
    metadata = {"dataset_label": {"features": ["nothing"]}, "comparison_dataset_label": {"features": ["y"]}}
    assert construct(scan, {"comparison_dataset": table.object_id, "comparison_dataset_label": labels.object_id},
                     metadata, ("comparison_dataset", "comparison_dataset_label")) == "datasets"
    [(kind, kwargs)] = builder_calls
    assert list(kwargs) == ["validation_features", "validation_target"]
    assert list(kwargs["validation_target"].columns) == ["y"]
    builder_calls.clear()
    construct(scan, {"dataset": states["series"].object_id, "dataset_label": 1})
    assert isinstance(builder_calls[0][1]["features"], pd.DataFrame)
    assert construct(scan, {"dataset": 0}) is None and construct(scan, {"dataset": 1}) is None
    assert construct(scan, {}) is None


@pytest.mark.parametrize(
    "parameters, message, cause",
    [
        ({"label": 1}, "Failed to parse dataset to vexo 1.x format", "Dataset label (name) has unknown type '<class 'int'>'"),
        ({"label": "missing"}, "Dataset issue with the raw dataset", None),
    ],
    ids=["integer label", "builder error"],
)
def test_dataset_errors_come_back_wrapped(states, scan, parameters, message, cause):
    with pytest.raises(Exception) as raised:
        construct(scan, {"dataset": states["table"].object_id, **parameters})
    first, error = raised.value.args[0]
    assert str(first) == message and raised.value.__context__ is error
    if cause:
        assert isinstance(error, TypeError) and str(error) == cause


def inputs(scan, name, **parameters):
    return Runner(scan)._analysis_inputs(template(name, "model", parameters=parameters))


def test_a_model_fills_the_missing_datasets(states, scan, builder_calls):
    model = states["model"].object_id
    inputs(scan, "scan_drift_metrics", model=model)
    assert [kwargs["validation_features"] is None for _, kwargs in builder_calls] == [False, False]
    training, validation = (kwargs for _, kwargs in builder_calls)
    assert training["validation_features"].equals(states["X_train"].value)
    assert isinstance(training["validation_target"], pd.Series) and training["validation_target"].name == "y"
    assert validation["validation_features"].equals(states["X_test"].value)
    builder_calls.clear()
    base, comparison, wrapper = inputs(scan, "scan_accuracy_metrics", model=model,
                                       comparison_dataset=states["table"].object_id)
    assert (base, comparison) == ("datasets", None) and wrapper.model_fitted is states["model"].value
    assert builder_calls[-1][1]["validation_features"].equals(states["X_test"].value)
    builder_calls.clear()
    base, comparison, _ = inputs(scan, "scan_drift_metrics", model=model, dataset=states["table"].object_id)
    assert (base, comparison) == ("dataset", "datasets")
    assert inputs(scan, "scan_accuracy_metrics", model=12345)[2] is None


def test_a_model_without_validation_data_is_a_model_error(states, scan):
    with pytest.raises(Exception) as raised:
        inputs(scan, "scan_accuracy_metrics", model=states["bare model"].object_id)
    first, _ = raised.value.args[0]
    assert str(first) == "Failed to parse model to vexo 1.x format"


# The library objects come in through the globals: the scanner's syntax analysis then has no library
# module to parse.
SCRIPT = """
frame = source.copy()
labels = (frame["x"] > 3).astype(int).rename("label")
train, test = frame[:40], frame[40:]
train_labels, test_labels = labels[:40], labels[40:]
model = Tree(max_depth=2, random_state=0).fit(train, train_labels)
predictions = model.predict(test)
"""


def test_recommended_model_tests_run_on_a_real_scan_and_are_logged(fresh_engine_store):
    source = pd.DataFrame({"x": [float(k % 7) for k in range(60)], "z": [float(k % 5) for k in range(60)]})
    result = shared_scanner().scan_code(SCRIPT, scan_globals={"source": source, "Tree": DecisionTreeClassifier})
    [model] = result.get_models()
    pool = ConfigTestPool()
    tests = ModelTestRecommender(pool).recommend(model)
    assert [test.alias for test in tests] == ["accuracy_metrics", "feature_drift"]
    logs = SQLiteStorageTestLogs()
    runs = [Runner(result).run(test, logs_storage=logs) for test in tests]
    assert all(run.test_ran for run in runs)
    rows = logs.get(run_id_in=[run.run_id.bytes for run in runs])
    assert sorted(row.test_name for row in rows) == ["accuracy_metrics", "feature_drift"]
    assert all(isinstance(row.result["issues"], list) for row in rows)


def test_the_missing_data_test_counts_missing_cells_only(fresh_engine_store):
    rows = 10
    table = pd.DataFrame({
        # 8 % missing where most cells are False: the library's empty-cell count reads 0.9.
        "smoker": pd.array([None] + [False] * 8 + [True], dtype="boolean"),
        "capital_gain": [0] * 9 + [1500],
        "income": [None, np.nan, pd.NA, None, np.nan, pd.NA, None, 1.0, 2.0, 3.0],
        "seen": [pd.NaT] * 7 + [pd.Timestamp("2024-01-01")] * 3,
        "note": ["", "a", None, pd.NA, "b", "c", "d", "e", "f", "g"],
    })
    assert len(table) == rows
    state = frame_state(table, "table")
    [test] = [t for t in ConfigTestPool().list_all_configs if t.alias == "missing_data"]
    test = test.model_copy(deep=True)
    test.parameters["dataset"] = state.object_id
    run = Runner(ScanResultStandIn(state)).run(test)
    _segments, issues, summary = run.result
    measured = dict(zip(issues["feature"], issues["measure_value"]))
    assert measured == {"income": 0.7, "seen": 0.7}
    assert int(summary["total_issues_tested"].iloc[0]) == 5
    # The analysis library's own scan keeps its rule: zeros and False are empty cells there.
    snapshot = projects.open(name=unique("library-missing")).snapshots.create(
        name="library", dataset=SimpleDatasetBuilder.dataset(features=table[["smoker", "capital_gain"]]), model=None)
    _segments, library_issues, _summary = snapshot.scan_missing_data(threshold=0.6)
    assert set(library_issues["feature"]) == {"smoker", "capital_gain"}
