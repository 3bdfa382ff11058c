"""The snapshot's scan operations, stored on SQLite and PostgreSQL: their declarations, what the thin ones hand
to the scan classes, and the pipeline-running ones with their checks, events and FAILED scans."""

import inspect
import json
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import backend, db, pg_database, postgres_server, store_dsn  # noqa: F401
from vexo_lanthor.core import config as config_module
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import vexo_config
from vexo_lanthor.core.datasets import BiasDatasetBuilder, DataBackend, SimpleDatasetBuilder
from vexo_lanthor.core.db.events import Events, add_global_handler, remove_global_handler
from vexo_lanthor.core.db.models import ScanRecord, ScanStatus
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, Issue, Segment
from vexo_lanthor.core.models import DefaultRandomForestClassifier
from vexo_lanthor.core.pipelines import identify_pipeline
from vexo_lanthor.core.pipelines.fingerprint import fingerprint
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.projects import Project
from vexo_lanthor.core.snapshots import snapshot_scans
from vexo_lanthor.core.snapshots.snapshots import SCAN_OPERATIONS, Snapshot

EMPTY = inspect.Parameter.empty
LIMIT = DEFAULT_ISSUE_LIMIT
LEAK_MEASURES = [("continuous_continuous_measure", "pearsons"), ("categorical_categorical_measure", "cramersv"),
                 ("categorical_continuous_measure", "rankbiserial"), ("binary_continuous_measure", "pointbiserial")]
THRESHOLD_SCAN = [("thresholds", None), ("ignore_lower_threshold", True), ("ignore_upper_threshold", False),
                  ("metric_filter", None), ("features", None), ("positive_outcome_label", 1),
                  ("negative_outcome_label", 0), ("issue_storage_limit", LIMIT)]

# Every scan operation in definition order: its parameters with their defaults (EMPTY: required), "*" marking
# the start of keyword-only parameters and "**" a collector of further keywords.
DECLARED = [
    ("scan_bias_sources", [("auto", False), ("nr_groups", 20), ("minimum_segment_size", None)] + LEAK_MEASURES
     + [("issue_storage_limit", LIMIT)]),
    ("scan_accuracy_metrics", [("thresholds", None), ("ignore_lower_threshold", False),
                               ("ignore_upper_threshold", True), ("metric_filter", None),
                               ("positive_outcome_label", 1), ("negative_outcome_label", 0),
                               ("issue_storage_limit", LIMIT), "**"]),
    ("scan_accuracy_metrics_rca", [("thresholds", None), ("ignore_lower_threshold", False),
                                   ("ignore_upper_threshold", True), ("metric_filter", None),
                                   ("minimum_segment_size", None), ("positive_outcome_class", 1),
                                   ("negative_outcome_class", 0), ("encoders", None), ("find_most_granular", False),
                                   ("rca_search_features", None), ("issue_storage_limit", LIMIT)]),
    ("scan_bias_metrics", [("thresholds", EMPTY), ("ignore_lower_threshold", True), ("ignore_upper_threshold", False),
                           ("metric_filter", None), ("issue_storage_limit", LIMIT)]),
    ("scan_bias_metrics_rca", [("thresholds", None), ("ignore_lower_threshold", True),
                               ("ignore_upper_threshold", False), ("metric_filter", None),
                               ("minimum_segment_size", None), ("encoders", None), ("find_most_granular", False),
                               ("rca_search_features", None), ("issue_storage_limit", LIMIT)]),
    ("scan_drift_metrics", [("thresholds", None), ("drift_measures", None), ("ignore_lower_threshold", True),
                            ("ignore_upper_threshold", False), ("features", None), ("issue_storage_limit", LIMIT),
                            "**"]),
    ("scan_drift_metrics_rca", [("thresholds", None), ("drift_measures", None), ("ignore_lower_threshold", True),
                                ("ignore_upper_threshold", False), ("features", None), ("minimum_segment_size", None),
                                ("find_most_granular", False), ("encoders", None), ("issue_storage_limit", LIMIT),
                                "**"]),
    ("scan_target_drift_metrics", [("thresholds", None), ("drift_measures", None), ("ignore_lower_threshold", True),
                                   ("ignore_upper_threshold", False), ("issue_storage_limit", LIMIT), "**"]),
    ("scan_target_drift_metrics_rca", [("thresholds", None), ("drift_measures", None),
                                       ("ignore_lower_threshold", True), ("ignore_upper_threshold", False),
                                       ("minimum_segment_size", None), ("find_most_granular", False),
                                       ("encoders", None), ("issue_storage_limit", LIMIT)]),
    ("scan_concept_drift_metrics", [("thresholds", None), ("concept_drift_measures", None),
                                    ("ignore_lower_threshold", True), ("ignore_upper_threshold", False),
                                    ("number_of_bins", 10), ("issue_storage_limit", LIMIT), "**"]),
    ("scan_concept_drift_metrics_rca", [("thresholds", None), ("concept_drift_measures", None),
                                        ("ignore_lower_threshold", True), ("ignore_upper_threshold", False),
                                        ("features", None), ("minimum_segment_size", None),
                                        ("find_most_granular", False), ("encoders", None),
                                        ("issue_storage_limit", LIMIT), "**"]),
    ("scan_leakage", [("leakage_threshold", 0.9), ("issue_storage_limit", LIMIT)]),
    ("scan_target_leakage", [("leakage_threshold", 0.9)] + LEAK_MEASURES + [("issue_storage_limit", LIMIT)]),
    ("scan_demographic_leakage", [("leakage_threshold", 0.9)] + LEAK_MEASURES + [("issue_storage_limit", LIMIT)]),
    ("scan_target_leakage_comparison", [("leakage_threshold", 0.9), ("minimum_segment_size", None)] + LEAK_MEASURES
     + [("issue_storage_limit", LIMIT)]),
    ("scan_data_issues", [("orderings", None), ("filter_ids", None), ("search_for_missing_features", True),
                          ("search_for_unknown_features", True), ("identical_feature_filter", None),
                          ("missing_category_feature_filter", None), ("unknown_category_feature_filter", None),
                          ("range_feature_filter", None), ("duplicate_features_subset", None),
                          ("issue_storage_limit", LIMIT)]),
    ("scan_expectations", ["*", ("validator", None), ("context", None), ("suite_name", None), ("results", None),
                           ("json_suite", None)]),
    ("scan_data_changes", [("snapshot", EMPTY), ("group_by", None), ("margin", 0.1), ("margin_per_field", None)]),
    ("scan_fingerprints", [("other", EMPTY), ("margin", 0.99), ("margin_per_field", None), ("grouping", None),
                           ("metrics", None)]),
    ("scan_sparsity", [("threshold", 0.9)]),
    ("scan_outliers", [("threshold", 3.0), ("features", None)]),
    ("scan_missing_data", [("threshold", 0.9), ("features", None)]),
    ("unknown_missing_categories_scan", [("features", None)]),
    ("scan_distribution_change", [("thresholds", None), ("ignore_lower_threshold", False),
                                  ("ignore_upper_threshold", True)] + THRESHOLD_SCAN[3:]),
    ("scan_categorical_data_metrics", THRESHOLD_SCAN),
    ("scan_mixed_datatypes", THRESHOLD_SCAN),
    ("scan_duplicate_rows", [("features", None), ("issue_storage_limit", LIMIT)]),
]
DESCRIBED = {
    "scan_bias_sources": "Run the internal pipelines",
    "scan_expectations": "Run each of the given expectations against the current data source",
    "scan_data_changes": "Create expectations based off a previous snapshot and compare to this snapshot.",
    "scan_fingerprints": "Compare two data sources returning the scan result.",
}


def declared_parameters(function):
    entries = []
    for name, parameter in list(inspect.signature(function).parameters.items())[1:]:
        if parameter.kind is parameter.VAR_KEYWORD:
            entries.append("**")
            continue
        if parameter.kind is parameter.KEYWORD_ONLY and "*" not in entries:
            entries.append("*")
        entries.append((name, parameter.default))
    return entries


def test_the_scans_are_declared_in_order():
    defined = [name for name in vars(Snapshot) if name.startswith("scan_") or name.endswith("_scan")]
    assert defined == [name for name, _ in DECLARED]


def test_the_scans_runnable_by_name_are_the_table_less_the_expectation_scan():
    assert SCAN_OPERATIONS == tuple(name for name, _ in DECLARED if name != "scan_expectations")


@pytest.mark.parametrize("name, parameters", DECLARED, ids=[name for name, _ in DECLARED])
def test_each_scan_declares_its_parameters_and_takes_configuration(name, parameters):
    operation = getattr(Snapshot, name)
    assert declared_parameters(operation) == parameters
    # Wrapped by the configuration decorator, which fills from the section of the operation's own name.
    wrapper = operation.__code__
    assert (wrapper.co_name, wrapper.co_filename) == ("wrapper", config_module.__file__)
    assert operation.__wrapped__.__name__ == name
    doc = inspect.getdoc(operation.__wrapped__)
    assert (doc.splitlines()[0] if doc else None) == DESCRIBED.get(name)


# ---------------------------------------------------------------------------
# The thin operations: one call of a scan class with every parameter by name
# ---------------------------------------------------------------------------


def bare(snapshot_id="s1", dataset=None, **fields):
    return Snapshot(id=snapshot_id, name="bare", dataset=dataset, model=None, project=None, comparison_dataset=None,
                    **fields)


THIN = [
    ("scan_accuracy_metrics", "AccuracyMetricScan", {}, {
        "thresholds": None, "ignore_lower_threshold": False, "ignore_upper_threshold": True, "metric_filter": None,
        "positive_outcome_label": 1, "negative_outcome_label": 0, "issue_storage_limit": LIMIT}),
    ("scan_bias_metrics", "BiasMetricScan", {"thresholds": {"m": (0.1, 0.9)}}, {
        "thresholds": {"m": (0.1, 0.9)}, "ignore_lower_threshold": True, "ignore_upper_threshold": False,
        "metric_filter": None, "issue_storage_limit": LIMIT}),
    ("scan_drift_metrics", "DriftMetricScan", {"extra": 1}, {
        "thresholds": None, "drift_measures": None, "ignore_lower_threshold": True, "ignore_upper_threshold": False,
        "features": None, "issue_storage_limit": LIMIT, "extra": 1}),
    ("scan_target_drift_metrics", "TargetDriftMetricScan", {}, {
        "thresholds": None, "drift_measures": None, "ignore_lower_threshold": True, "ignore_upper_threshold": False,
        "issue_storage_limit": LIMIT}),
    ("scan_concept_drift_metrics", "ConceptDriftMetricScan", {}, {
        "thresholds": None, "concept_drift_measures": None, "ignore_lower_threshold": True,
        "ignore_upper_threshold": False, "number_of_bins": 10, "issue_storage_limit": LIMIT}),
    ("scan_target_leakage", "TargetLeakageScan", {}, dict([("leakage_threshold", 0.9)] + LEAK_MEASURES
                                                          + [("issue_storage_limit", LIMIT)])),
    ("scan_demographic_leakage", "DemographicLeakageScan", {}, dict([("leakage_threshold", 0.9)] + LEAK_MEASURES
                                                                    + [("issue_storage_limit", LIMIT)])),
    ("scan_sparsity", "SparsityScan", {}, {"threshold": 0.9}),
    ("scan_outliers", "OutlierScan", {}, {"threshold": 3.0, "features": None}),
    ("scan_missing_data", "MissingDataScan", {"features": ["a"]}, {"threshold": 0.9, "features": ["a"]}),
    ("unknown_missing_categories_scan", "MissingUnknownFeatureCategoryScan", {}, {"features": None}),
    ("scan_distribution_change", "DistributionChangeMetricScan", {}, {
        "thresholds": None, "ignore_lower_threshold": False, "ignore_upper_threshold": True, "metric_filter": None,
        "features": None, "positive_outcome_label": 1, "negative_outcome_label": 0, "issue_storage_limit": LIMIT}),
    ("scan_categorical_data_metrics", "CategoricalDataMetricsScan", {}, dict(THRESHOLD_SCAN)),
    ("scan_mixed_datatypes", "MixedDatatypesMetricScan", {}, dict(THRESHOLD_SCAN)),
    ("scan_duplicate_rows", "DatasetDuplicateRowScan", {}, {"features": None, "issue_storage_limit": LIMIT}),
]


@pytest.fixture
def scan_calls(monkeypatch):
    """Replace every scan class's `scan` with a recorder that returns a marker."""
    calls = []
    for class_name in snapshot_scans.__all__[1:]:
        scan_class = getattr(snapshot_scans, class_name)

        def record(cls, **kwargs):
            calls.append((cls.__name__, kwargs))
            return "result"

        monkeypatch.setattr(scan_class, "scan", classmethod(record))
    return calls


@pytest.mark.parametrize("operation, class_name, given, passed", THIN, ids=[row[0] for row in THIN])
def test_thin_scans_hand_every_parameter_by_name_to_their_scan_class(scan_calls, operation, class_name, given,
                                                                     passed):
    snapshot = bare()
    assert getattr(snapshot, operation)(**given) == "result"
    assert scan_calls == [(class_name, {"snapshot": snapshot, **passed})]
    assert list(scan_calls[0][1]) == ["snapshot"] + list(passed)


def test_the_accuracy_scan_drops_further_keywords_and_others_refuse_them(scan_calls):
    bare().scan_accuracy_metrics(colour="red")
    assert "colour" not in scan_calls[0][1]
    with pytest.raises(TypeError):
        bare().scan_sparsity(colour="red")
    with pytest.raises(TypeError):
        bare().scan_drift_metrics(snapshot="twice")


def test_a_configuration_section_fills_a_left_out_parameter(scan_calls, tmp_path):
    path = tmp_path / "config.json"
    path.write_text(json.dumps({"scan_outliers": {"threshold": 2.5}, "outlier_scan": {"threshold": 9.0}}))
    with vexo_config(path):
        bare().scan_outliers()
        bare().scan_outliers(threshold=4.0)
        bare().scan_sparsity()
    assert [kwargs["threshold"] for _, kwargs in scan_calls] == [2.5, 4.0, 0.9]


def test_the_bias_metrics_scan_needs_thresholds_from_caller_or_configuration(scan_calls):
    with pytest.raises(TypeError):
        bare().scan_bias_metrics()
    assert scan_calls == []


# ---------------------------------------------------------------------------
# Pipeline-running scans on a stored snapshot
# ---------------------------------------------------------------------------

PARAMS = BiasParams("g", [1], [0], 1, 0)


def credit_like(rows=400, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.integers(0, 3, rows), "g": rng.integers(0, 2, rows)})
    frame["y"] = ((frame.a + 0.5 * frame.g + rng.normal(scale=0.5, size=rows)) > 0).astype(int)
    frame["a"] += np.where(frame.b == 2, shift, 0.0)
    return frame


def bias_dataset(frame, name="base"):
    return BiasDatasetBuilder.dataset(frame, label="y", bias_params=PARAMS, cat_col=["b"], cont_col=["a"],
                                      train_valid_test_splits=(0.7, 0.3, 0.0), name=name)


@pytest.fixture
def project(db):
    return Project("scans")


@pytest.fixture
def snapshot(project):
    return project.snapshots.create(name="credit", dataset=bias_dataset(credit_like()),
                                    comparison_dataset=bias_dataset(credit_like(seed=1, shift=2.0), "shifted"),
                                    model=DefaultRandomForestClassifier(), bias_params=PARAMS)


@pytest.fixture
def events():
    seen = []

    def record(event, *args):
        if event in (Events.SCAN_STARTED, Events.SCAN_FINISHED):
            seen.append((event, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


def scans_of(db):
    db.expire_all()
    return [(row.name, row.type.name, row.status, row.end_time is not None)
            for row in db.query(ScanRecord).order_by(ScanRecord.start_time, ScanRecord.name)]


def test_the_data_scan_needs_a_base_dataset_and_stores_nothing_without_one(db, events):
    with pytest.raises(ValueError, match=r"^The data scan requires at least a base dataset\.$"):
        bare().scan_data_issues()
    comparison_only = bare()
    comparison_only.comparison_dataset = bias_dataset(credit_like())
    with pytest.raises(ValueError, match="at least a base dataset"):
        comparison_only.scan_data_issues()
    assert events == [] and scans_of(db) == []


def test_the_data_scan_compares_two_datasets_or_checks_one(db, snapshot, events):
    segments, issues, aggregates = snapshot.scan_data_issues()
    finished = [args for event, args in events if event is Events.SCAN_FINISHED]
    (_, record, pipelines, name), = finished
    assert name == "scan_data_issues" and type(pipelines[0]).__name__ == "IdentifyDataIssuesPipeline"
    assert len(segments) == len(pipelines[0].get_segments())

    snapshot.comparison_dataset = None
    snapshot.scan_data_issues(orderings=[("a", "b")])
    assert type(events[-1][1][2][0]).__name__ == "IdentifySoloDatasetIssuesPipeline"
    assert scans_of(db) == [("Scan 1", "DATA ISSUES", ScanStatus.COMPLETED, True),
                            ("Scan 2", "DATA ISSUES", ScanStatus.COMPLETED, True)]


def test_an_unknown_drift_measure_fails_the_started_scan(db, snapshot):
    with pytest.raises(ValueError, match=r"^No appplicable drift measures available\.$"):
        snapshot.scan_drift_metrics_rca(drift_measures=["nope"])
    scans = snapshot.get_all_scans()
    assert [(s.name, s.type, s.status) for s in scans] == [("Scan 1", "DRIFT METRICS RCA", ScanStatus.FAILED)]
    assert scans_of(db)[0][3], "the failed scan has its end time"


@pytest.mark.slow
@pytest.mark.parametrize("call, message", [
    (lambda s: s.scan_drift_metrics_rca(ignore_lower_threshold=True, ignore_upper_threshold=True),
     "Both thresholds cannot be ignored."),
    (lambda s: s.scan_drift_metrics_rca(threshold_lower=0.5), "threshold_lower"),
    (lambda s: s.scan_concept_drift_metrics_rca(concept_drift_measures=["nope"]),
     "No appplicable concept drift measures available."),
    (lambda s: s.scan_expectations(), "Scan requires either a validator"),
    (lambda s: setattr(s, "bias_params", None) or s.scan_bias_sources(),
     "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    (lambda s: setattr(s, "bias_params", None) or s.scan_leakage(), "needs bias parameters"),
], ids=["both-ignored", "repeated-keyword", "no-concept-measure", "no-suite", "sources-without-params",
        "leakage-without-params"])
def test_errors_after_scan_started_leave_a_failed_scan(db, snapshot, call, message):
    with pytest.raises((ValueError, TypeError, Exception), match=message):
        call(snapshot)
    (name, _, status, ended), = scans_of(db)
    assert (name, status, ended) == ("Scan 1", ScanStatus.FAILED, True)


@pytest.mark.slow
def test_root_cause_scans_store_one_completed_scan_each(db, snapshot):
    snapshot.model.fit(snapshot.dataset.features_training, snapshot.dataset.target_training)
    bias = snapshot.scan_bias_metrics_rca()
    drift = snapshot.scan_drift_metrics_rca(drift_measures=["psi"])
    assert all(isinstance(table, pd.DataFrame) for table in bias + drift)
    assert {measure for measure in drift[1]["measure"].map(lambda m: m.__name__)} <= {"psi"}
    assert scans_of(db) == [("Scan 1", "BIAS METRICS RCA", ScanStatus.COMPLETED, True),
                            ("Scan 2", "DRIFT METRICS RCA", ScanStatus.COMPLETED, True)]


def test_the_bias_source_scan_checks_measures_after_the_data_pipeline_ran(db, snapshot, events):
    with pytest.raises(ValueError) as caught:
        snapshot.scan_bias_sources(continuous_continuous_measure="nope")
    assert str(caught.value) == 'Unable to find continuous/continuous correlation  measure "nope"'
    assert scans_of(db) == [("Scan 1", "BIAS SOURCES", ScanStatus.FAILED, True)]


def test_the_bias_source_scan_of_a_small_table_names_nr_groups(db, project):
    small = project.snapshots.create(name="small", dataset=bias_dataset(credit_like(rows=24)),
                                     model=DefaultRandomForestClassifier(), bias_params=PARAMS)
    rows = len(small.dataset.features_training)
    with pytest.raises(ValueError) as caught:
        small.scan_bias_sources()
    assert str(caught.value) == (f"Clustering 'kmeans' cannot form 20 groups (nr_groups) from the {rows} rows of the "
                                 f"training split: give nr_groups at most {rows}, or a larger table.")
    assert scans_of(db) == [("Scan 1", "BIAS SOURCES", ScanStatus.FAILED, True)]


def test_the_comparison_scan_refuses_an_unknown_measure_before_anything_is_stored(db, snapshot, events):
    with pytest.raises(ValueError) as caught:
        snapshot.scan_target_leakage_comparison(categorical_categorical_measure="nope")
    assert str(caught.value) == 'Unable to find categorical/categorical correlation measure "nope"'
    with pytest.raises(ValueError) as caught:
        snapshot.scan_target_leakage_comparison(continuous_continuous_measure="nope", binary_continuous_measure="x")
    assert str(caught.value) == 'Unable to find continuous/continuous correlation measure "nope"'
    snapshot.comparison_dataset = None
    with pytest.raises(ValueError, match=r"^The comparison leakage scan requires two datasets$"):
        snapshot.scan_target_leakage_comparison()
    assert events == [] and scans_of(db) == []


SPARK = SimpleNamespace(data_backend=DataBackend.SPARK, number_of_training_samples=10)


@pytest.mark.parametrize("operation, error, message", [
    ("scan_bias_sources", NotImplementedError, "scan_bias_sources not implemented for DataBackend.SPARK backend."),
    ("scan_target_leakage_comparison", NotImplementedError,
     "scan_target_leakage not implemented for DataBackend.SPARK backend."),
    ("scan_leakage", NotImplementedError, "scan_leakage not implemented for DataBackend.SPARK backend."),
    ("scan_concept_drift_metrics_rca", NotImplementedError,
     "scan_concept_drift_metrics_rca not implemented for DataBackend.SPARK backend."),
])
def test_spark_backed_snapshots_are_refused_before_any_event(db, events, operation, error, message):
    with pytest.raises(error) as caught:
        getattr(bare(dataset=SPARK), operation)()
    assert str(caught.value) == message
    assert events == [] and scans_of(db) == []


@pytest.mark.parametrize("operation, message", [
    ("scan_bias_sources", "The snapshot has no base dataset."),
    ("scan_target_leakage_comparison", "The snapshot has no base dataset."),
    ("scan_leakage", "The snapshot has no base dataset."),
    ("scan_accuracy_metrics_rca", "The snapshot has no base dataset."),
    ("scan_concept_drift_metrics_rca",
     "Unable to run RCA on concept drift scan on a snapshot  that does not have two datasets"),
    ("scan_bias_metrics_rca", "The snapshot (class <class 'NoneType'>) does  not contain an appropriate dataset for"
                              " this scan."),
])
def test_rebuilt_snapshots_without_data_are_refused_before_any_event(db, events, operation, message):
    with pytest.raises(ValueError) as caught:
        getattr(bare(), operation)()
    assert str(caught.value) == message
    assert events == []


def test_leakage_and_accuracy_scans_refuse_unsuitable_snapshots(db, project, events):
    plain = SimpleDatasetBuilder.dataset(credit_like(), label="y")
    snapshot = project.snapshots.create(name="plain", dataset=plain, model=None)
    with pytest.raises(ValueError) as caught:
        snapshot.scan_leakage()
    assert str(caught.value) == (f"The snapshot (class {type(plain)}) does  not contain an appropriate dataset "
                                 "for this scan.")
    with pytest.raises(ValueError, match=r"^Unable to scan for accuracy issues on this snapshot as it has no model"):
        snapshot.scan_accuracy_metrics_rca()
    with pytest.raises(ValueError, match=r"^Unable to scan for bias issues on this snapshot as it has no model"):
        bare(dataset=bias_dataset(credit_like())).scan_bias_metrics_rca()
    assert events == [] and scans_of(db) == []


class LeakIssues(Step):
    """Stands in for the leakage analysis: fixed issues per dataset name."""

    FOUND = {"base": ["a", "a", "b"], "shifted": ["b"]}

    def execute(self, log, pipeline, **kwargs):
        pipeline.add_segment(Segment(name="all", business_rule="all", mask=np.array([]), tags=set()))
        for feature in self.FOUND[pipeline.store.dataset.name]:
            pipeline.add_issue(Issue(name="target_leakage_issue", feature=feature, segment="all", metric="corr",
                                     metric_value=0.95, threshold=(0.0, 0.9)))


class FakeTargetLeakagePipeline(Pipeline):
    built = []

    def __init__(self, **kwargs):
        type(self).built.append(kwargs)
        super().__init__(steps=[LeakIssues()], issue_storage_limit=kwargs["issue_storage_limit"])


def test_the_comparison_scan_returns_the_base_only_leaks(db, snapshot, monkeypatch):
    FakeTargetLeakagePipeline.built = []
    monkeypatch.setattr(identify_pipeline, "IdentifyTargetLeakagePipeline", FakeTargetLeakagePipeline)
    snapshot.dataset = SimpleNamespace(data_backend=DataBackend.PANDAS, name="base",
                                       number_of_training_samples=1000, number_of_validation_samples=40)
    segments, issues, aggregates = snapshot.scan_target_leakage_comparison()

    assert issues["feature"].tolist() == ["a", "a"]
    assert set(issues["name"]) == {"target_leakage_comparison_issue"}
    aggregate = aggregates.iloc[0]
    assert (aggregate["issues_found"], aggregate["total_issues_tested"]) == (2, 3)
    assert (set(aggregate["features"]), aggregate["threshold"]) == ({"a"}, (0.0, 0.9))
    assert segments["name"].tolist() == ["all"]
    assert [built["group_threshold"] for built in FakeTargetLeakagePipeline.built] == [20.0, 20.0]
    assert [built["group_def"] for built in FakeTargetLeakagePipeline.built] == [["unsupervised"]] * 2
    # Stored: the two pipelines' own issues, under the leakage analysis's names.
    db.expire_all()
    row = db.query(ScanRecord).one()
    assert (row.type.name, row.status) == ("LEAKAGE SOURCES", ScanStatus.COMPLETED)
    assert sorted(issue.issue for issue in row.issues) == ["target_leakage_issue"] * 4
    assert "scan_target_leakage_comparison" in row.config.config


@pytest.mark.slow
def test_the_leakage_scan_finds_a_feature_equal_to_the_target(db, project):
    # The leakage pipeline judges segments of at least 1000 training rows.
    frame = credit_like(rows=1500)
    frame["copy"] = frame["y"].astype(float)
    dataset = BiasDatasetBuilder.dataset(frame, label="y", bias_params=PARAMS, cat_col=["b"], cont_col=["a", "copy"],
                                         train_valid_test_splits=(0.7, 0.3, 0.0), name="leaky")
    snapshot = project.snapshots.create(name="leaky", dataset=dataset, model=DefaultRandomForestClassifier(),
                                        bias_params=PARAMS)
    _, issues, _ = snapshot.scan_leakage()
    assert "target_leakage_issue" in set(issues["name"]) and "copy" in set(issues["feature"])
    _, issues, aggregates = snapshot.scan_leakage(leakage_threshold=1.1)
    assert issues.empty and not aggregates.empty
    db.expire_all()
    rows = db.query(ScanRecord).order_by(ScanRecord.name).all()
    assert [(row.type.name, row.status) for row in rows] == [("LEAKAGE SOURCES", ScanStatus.COMPLETED)] * 2
    assert list(rows[1].config.config) == ["scan_leakage"]
    assert rows[1].config.config["scan_leakage"]["leakage_threshold"] == 1.1


class CapturingFingerprints(fingerprint.FingerprintPipeline):
    margins = []

    def __init__(self, **kwargs):
        type(self).margins.append(kwargs["margin_per_field"])
        super().__init__(**kwargs)


class FrameSubclass(pd.DataFrame):
    pass


def test_the_fingerprint_scan_compares_the_other_snapshots_table(db, snapshot, monkeypatch, events):
    CapturingFingerprints.margins = []
    monkeypatch.setattr(fingerprint, "FingerprintPipeline", CapturingFingerprints)
    segments, _, aggregates = snapshot.scan_fingerprints(snapshot)
    assert segments["name"].tolist() == ["all"] and not aggregates.empty
    assert CapturingFingerprints.margins == [{}]
    # No operation name: the event carries three arguments.
    assert len(events[-1][1]) == 3

    monkeypatch.setattr(type(snapshot.dataset), "to_dataframe", lambda self, columns=None: FrameSubclass({"a": [1]}))
    with pytest.raises(ValueError, match=r"^Unable convert other snapshot dataset into a pandas dataframe\.$"):
        snapshot.scan_fingerprints(snapshot)
    with pytest.raises(ValueError, match=r"^Unable convert other snapshot dataset into a pandas dataframe\.$"):
        snapshot.scan_fingerprints("not a snapshot")
    assert [status for _, _, status, _ in scans_of(db)] == [ScanStatus.COMPLETED, ScanStatus.FAILED,
                                                            ScanStatus.FAILED]


@pytest.mark.slow
def test_bias_sources_and_data_changes_run_end_to_end(db, snapshot):
    segments, issues, aggregates = snapshot.scan_bias_sources(nr_groups=5)
    assert not segments.empty
    snapshot.scan_data_changes(snapshot, margin_per_field={"a": 0.0})
    assert [(n, t, s) for n, t, s, _ in scans_of(db)] == [("Scan 1", "BIAS SOURCES", ScanStatus.COMPLETED),
                                                          ("Scan 2", "DATA ISSUES", ScanStatus.COMPLETED)]


@pytest.mark.slow
def test_accuracy_and_concept_drift_root_cause_scans(db, project):
    dataset = bias_dataset(credit_like())
    model = DefaultRandomForestClassifier()
    model.fit(dataset.features_training, dataset.target_training)
    snapshot = project.snapshots.create(name="no params", dataset=dataset, model=model,
                                        comparison_dataset=bias_dataset(credit_like(seed=1, shift=2.0), "shifted"))
    accuracy_tables = snapshot.scan_accuracy_metrics_rca(positive_outcome_class=1, negative_outcome_class=0)
    assert snapshot.bias_params is None and len(accuracy_tables) == 3
    snapshot.scan_concept_drift_metrics_rca()
    assert [(n, t, s) for n, t, s, _ in scans_of(db)] == [
        ("Scan 1", "ACCURACY METRICS RCA", ScanStatus.COMPLETED),
        ("Scan 2", "CONCEPT DRIFT METRICS RCA", ScanStatus.COMPLETED)]


def test_data_changes_learn_expectations_from_the_other_snapshot_with_per_field_margins(monkeypatch):
    from vexo_lanthor.core import expectations

    learned = []

    def from_profile(record, margin=0.1):
        learned.append((record.feature, margin))
        return [{"expect_column_to_exist": {"column": record.feature}}]

    monkeypatch.setattr(expectations, "expectations_from_data_profile", from_profile)
    other = bare(dataset=SimpleDatasetBuilder.dataset(credit_like(rows=40), label="y"))
    this = bare()
    suites = []
    this.scan_expectations = lambda **kwargs: suites.append(kwargs) or "result"

    assert this.scan_data_changes(other, margin=0.2, margin_per_field={"a": 0.0}) == "result"
    assert dict(learned) == {"a": 0.0, "b": 0.2, "g": 0.2, "y": 0.2}
    # The 0/1 columns are classes (at 40 rows too): each also keeps to the other snapshot's set of values.
    in_set = {f: {"expect_column_values_to_be_in_set": {"column": f, "value_set": [0, 1], "mostly": 0.8,
                                                         "result_format": "COMPLETE"}} for f in ("g", "y")}
    assert suites == [{"json_suite": [each for f, _ in learned
                                      for each in [{"expect_column_to_exist": {"column": f}}, in_set.get(f)]
                                      if each is not None]}]
    learned.clear()
    this.scan_data_changes(other, margin_per_field={})
    assert {margin for _, margin in learned} == {0.1}


def capturing(pipeline_class):
    class Capturing(pipeline_class):
        built = []

        def __init__(self, **kwargs):
            type(self).built.append(kwargs)
            super().__init__(**kwargs)

    return Capturing


def test_drift_root_cause_measures_features_and_interval(db, snapshot, monkeypatch):
    from vexo_lanthor.core.measures import DRIFT_MEASURES
    from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline as drift

    feature_drift = capturing(drift.IdentifyFeatureDriftIssuesRCA)
    target_drift = capturing(drift.IdentifyTargetDriftIssuesRCA)
    monkeypatch.setattr(drift, "IdentifyFeatureDriftIssuesRCA", feature_drift)
    monkeypatch.setattr(drift, "IdentifyTargetDriftIssuesRCA", target_drift)
    snapshot.significant_features = ["a", "b"]

    snapshot.scan_drift_metrics_rca(drift_measures=["kolmogorov_smirnov", "psi", "psi"], thresholds={"psi": (0.1, 0.3)})
    snapshot.scan_drift_metrics_rca(drift_measures=[], features=["a"], max_tree_depth=2)
    snapshot.scan_target_drift_metrics_rca(drift_measures=["psi"])
    first, second = feature_drift.built
    assert [m.__name__ for m in first["drift_measures"]] == ["psi", "kolmogorov_smirnov"]
    assert (first["features"], first["threshold_lookup"]) == (["a", "b"], {"psi": (0.1, 0.3)})
    assert (first["threshold_lower"], first["threshold_upper"]) == (0.0, 0.2)
    assert (first["ignore_lower_threshold"], first["ignore_upper_threshold"]) == (True, False)
    assert first["comparison_dataset"] is snapshot.comparison_dataset and "max_tree_depth" not in first
    assert second["drift_measures"] == DRIFT_MEASURES and second["features"] == ["a"]
    assert second["max_tree_depth"] == 2
    assert [m.__name__ for m in target_drift.built[0]["drift_measures"]] == ["psi"]
    assert "features" not in target_drift.built[0]
    assert [(t, s) for _, t, s, _ in scans_of(db)] == [("DRIFT METRICS RCA", ScanStatus.COMPLETED)] * 3


@pytest.mark.slow
@pytest.mark.parametrize("auto, expected_class", [(False, "IdentifyBiasSources"), (True, "IdentifyBiasSourcesAuto")])
def test_the_bias_source_scan_builds_the_chosen_identification(db, snapshot, monkeypatch, events, auto,
                                                               expected_class):
    from vexo_lanthor.core.pipelines import identify_pipeline_auto

    manual = capturing(identify_pipeline.IdentifyBiasSources)
    automatic = capturing(identify_pipeline_auto.IdentifyBiasSourcesAuto)
    monkeypatch.setattr(identify_pipeline, "IdentifyBiasSources", manual)
    monkeypatch.setattr(identify_pipeline_auto, "IdentifyBiasSourcesAuto", automatic)
    segments, _, _ = snapshot.scan_bias_sources(auto=auto, nr_groups=5)

    (built,) = manual.built + automatic.built
    training_rows = snapshot.dataset.number_of_training_samples
    assert built["min_cluster_size"] == pytest.approx(0.02 * training_rows)
    assert built["train_model_segment"] is False and [m.__name__ for m in built["fit_metrics"]] == [
        "accuracy", "equal_opportunity"]
    assert built["continuous_continuous_measure"].__name__ == "pearsons"
    assert (built.get("nr_groups"), built.get("group_def")) == ((None, None) if auto else (5, ["unsupervised"]))
    (_, _, pipelines, name), = [args for event, args in events if event is Events.SCAN_FINISHED]
    assert name == "scan_bias_sources"
    assert [type(p).__name__ for p in pipelines] == ["DataPipeline", "Capturing", "DebiasPipeline"]
    assert type(pipelines[1]).__mro__[1].__name__ == expected_class
    assert len(segments) == len(pipelines[1].get_segments())
    assert [(t, s) for _, t, s, _ in scans_of(db)] == [("BIAS SOURCES", ScanStatus.COMPLETED)]
