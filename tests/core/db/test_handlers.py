import datetime
import enum
import json
import logging
import sys
import types
from dataclasses import dataclass, field

import numpy as np
import pytest
from sqlalchemy import event, text
from sqlalchemy.exc import OperationalError
from sqlalchemy.orm import Session

from vexo_lanthor.core.config import use_config_section_for_missing_args, vexo_config
from vexo_lanthor.core.db import handlers
from vexo_lanthor.core.db.events import EVENT_HANDLERS, Events, add_global_handler, handle_event, remove_global_handler
from vexo_lanthor.core.db.handlers import (
    create_issue_record,
    create_issueaggregate_record,
    create_metric_record,
    create_segment_record,
    get_metric_from_pipeline,
    get_or_create,
    get_record,
    metric_name,
    register_db_handlers,
    scan_execution_finished,
    scan_failed,
    scan_finished,
)
from vexo_lanthor.core.db.models import (
    Contributor,
    Data,
    DataConfig,
    ModelRecord,
    ProjectRecord,
    ScanRecord,
    SegmentRecord,
    ScanStatus,
    ScanType,
    SnapshotRecord,
    User,
)
from vexo_lanthor.core.issues import Issue, IssueAggregate, Segment
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus
from vexo_lanthor.core.snapshots.snapshot_scans.scan_results import ScanResult
from vexo_lanthor.core.snapshots.types import SnapshotScanType
from vexo_lanthor.core.store import Store

# ---------------------------------------------------------------------------
# Stand-ins for the domain objects the handlers read
# ---------------------------------------------------------------------------


@dataclass
class FakeDataset:
    name: str = "credit"
    id: str = "ds-1"
    overall_checksum: str = "abc123"
    target_name: str = "default"


class FakeModel:
    NAME = "UserModel"

    def __init__(self, model_label=None):
        self.model_label = model_label


class FakeProject:
    def __init__(self, name="proj", criteria=None):
        self.id = None
        self.name = name
        self._selection_criteria = criteria
        self.run_validated = False
        self.kpis = {"accuracy": 0.0}


@dataclass
class FakeSnapshot:
    project: FakeProject
    dataset: FakeDataset | None = field(default_factory=FakeDataset)
    comparison_dataset: FakeDataset | None = None
    model: FakeModel | None = None
    name: str = "snap"
    id: str | None = None
    stage: SnapshotStage = SnapshotStage.PRE_PRODUCTION
    status: SnapshotStatus = SnapshotStatus.INITIAL
    significant_features: list = field(default_factory=list)
    generate_data_profiles: bool = False
    pipeline_id: str | None = None
    run_id: str | None = None


class State(enum.Enum):
    RUNNING = 1
    FAILED = 2
    COMPLETE = 3


class FakePipeline:
    def __init__(self, name, state=State.COMPLETE, segments=(), issues=(), aggregates=(), **store_values):
        self.name = name
        self.state = state
        self.store = Store()
        for key, value in store_values.items():
            setattr(self.store, key, value)
        self._segments, self._issues, self._aggregates = list(segments), list(issues), list(aggregates)

    def get_segments(self):
        return self._segments

    def get_issues_output(self):
        return self._issues

    def get_aggregate_issues(self):
        return self._aggregates


def segment(name, rule, parent=None, tags=(), n=2, total=8):
    return Segment(name=name, business_rule=rule, mask=None, tags=set(tags), number_of_samples=n,
                   total_number_of_samples=total, raw_business_rule=rule, parent_segment_business_rule=parent)


def issue(name="drift", segment_name="all", **kwargs):
    values = {"feature": "age", "metric_value": 0.5, "threshold": (0.0, 0.3)}
    values.update(kwargs)
    return Issue(name=name, segment=segment_name, **values)


def accuracy(pred, label):
    return 1.0


@pytest.fixture
def published():
    seen = []

    def record(event, *args):
        seen.append((event, args))

    add_global_handler(record)
    yield seen
    remove_global_handler(record)


@pytest.fixture
def snapshot(session):
    """A stand-in snapshot whose row is stored (PostgreSQL checks the scan's key)."""
    project = FakeProject()
    handlers.store_created_project(project)
    snap = FakeSnapshot(project=project)
    handlers.store_created_snapshot(snap)
    return snap


@pytest.fixture
def charting(monkeypatch):
    """A stand-in charting module recording what the snapshot handlers ask of it."""
    module = types.ModuleType("vexo_lanthor.core.charting")
    module.calls = []
    module.generate_summary_histograms = lambda dataset: module.calls.append(("summary", dataset.name))
    module.generate_data_profile = lambda dataset: module.calls.append(("profile", dataset.name))
    monkeypatch.setitem(sys.modules, "vexo_lanthor.core.charting", module)
    return module.calls


def start_scan(snap, scan_type=SnapshotScanType.BIAS_METRICS):
    scan_ref = {}
    handle_event(Events.SCAN_STARTED, snap, scan_ref, scan_type)
    return scan_ref["scan"]


# ---------------------------------------------------------------------------
# Registration and the scan bracket
# ---------------------------------------------------------------------------


def test_loading_the_package_subscribes_the_handlers_once_even_when_registered_again():
    register_db_handlers()
    # In a fixed order, whatever the process: the snapshot's histograms and profiles, then its row.
    assert list(EVENT_HANDLERS[Events.SNAPSHOT_CREATED]) == [
        handlers.record_distributions, handlers.record_dataprofile, handlers.store_created_snapshot]
    assert list(EVENT_HANDLERS[Events.SCAN_STARTED]) == [handlers.scan_started]
    assert list(EVENT_HANDLERS[Events.DATA_PROFILE_CREATED]) == [handlers.push_content_to_dashboard]
    assert not EVENT_HANDLERS.get(Events._TEST)


def test_scans_of_a_snapshot_are_numbered_and_share_one_scan_type(snapshot, session, published):
    first = start_scan(snapshot)
    second = start_scan(snapshot)
    assert (first.name, second.name) == ("Scan 1", "Scan 2")
    assert session.query(ScanType).filter_by(name="BIAS METRICS").count() == 1
    assert first.status is ScanStatus.STARTED and first.end_time is None and first.snapshot_id == snapshot.id
    assert abs((first.start_time - datetime.datetime.now(datetime.UTC).replace(tzinfo=None)).total_seconds()) < 60
    assert [e for e, _ in published].count(Events.DB_RECORD_CREATED) == 2


def test_scan_finished_with_a_failed_pipeline_is_failed_and_stores_both(snapshot, session, published):
    row = start_scan(snapshot)
    complete = FakePipeline(
        "p1",
        segments=[segment("all", "a > 0"), segment("old", "a > 5", parent="a > 0", tags={"x", "y"})],
        issues=[issue(segment_name="old"), issue(segment_name="nowhere")],
        aggregates=[IssueAggregate(name="drift", features={"b", "a"}, issues_found=2)],
        metrics={"acc": 0.9, "f1": np.float64(0.8)},
        computed_metrics={"p1": [{"auc": 0.7}], "other": [{"zzz": 0.1}]},
        protected_metrics={"p1": [{"dp": ("privileged", 0.4, "unprivileged", 0.6)}]},
    )
    failed = FakePipeline("p2", state=State.FAILED, segments=[segment("young", "a < 5", parent="a > 0")])
    scan_finished(None, row, [complete, failed])
    session.expire_all()
    stored = session.get(ScanRecord, row.id)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None
    by_name = {s.name: s for s in stored.segments}
    assert set(by_name) == {"all", "old", "young"}
    assert by_name["old"].parent is by_name["all"] and by_name["young"].parent is None
    assert by_name["old"].metric_tag == ":x:y:" and by_name["all"].metric_tag == "::"
    assert [(m.name, m.value, m.privileged, m.unprivileged) for m in stored.metrics] == [
        ("acc", 0.9, None, None), ("f1", 0.8, None, None), ("auc", 0.7, None, None), ("dp", None, 0.4, 0.6)]
    assert {i.segment.name if i.segment else None for i in stored.issues} == {"old", None}
    assert stored.issuesaggregate[0].params == ["a", "b"] and stored.issuesaggregate[0].feature_count == 2.0
    assert stored.config is not None and stored.config.config is None
    assert published[-1] == (Events.DB_RECORD_CREATED, (row,))


def _chain(n):
    return [segment(f"s{k}", f"r{k}", parent=None if k == 0 else f"r{k - 1}") for k in range(n)]


def _shuffled_tree():
    # Children listed before their parents, a parent with several children, a rule named by no segment.
    return [segment("c", "rc", parent="rb"), segment("b", "rb", parent="ra"), segment("d", "rd", parent="ra"),
            segment("a", "ra"), segment("e", "re", parent="gone"), segment("f", "rf", parent="rc")]


@pytest.mark.parametrize("pipelines_segments", [
    [_chain(1)], [_chain(400)], [_shuffled_tree()], [_chain(30), _shuffled_tree()], [list(reversed(_chain(50)))]],
    ids=["one", "chain", "shuffled", "two pipelines", "reversed chain"])
def test_scan_finished_stores_each_parent_and_inserts_parents_first(snapshot, session, pipelines_segments):
    row = start_scan(snapshot)
    inserted = []

    def record(mapper, connection, target):
        inserted.append(target.name)

    event.listen(SegmentRecord, "before_insert", record)
    try:
        scan_finished(None, row, [FakePipeline(f"p{k}", segments=found)
                                  for k, found in enumerate(pipelines_segments)])
    finally:
        event.remove(SegmentRecord, "before_insert", record)
    session.expire_all()
    stored = session.get(ScanRecord, row.id)
    by_name = {s.name: s for s in stored.segments}
    # In the order the rows went in.
    ordered = [by_name[name] for name in inserted]
    expected = {}
    for found in pipelines_segments:
        rules = {s.raw_business_rule for s in found}
        expected.update({s.name: s.parent_segment_business_rule if s.parent_segment_business_rule in rules else None
                         for s in found})
    assert {name: None if s.parent is None else s.parent.business_rule for name, s in by_name.items()} == expected
    placed = set()
    for record in ordered:
        assert record.parent_id is None or record.parent_id in placed
        placed.add(record.id)
    # Level by level, each level in the segments' order.
    depth = {}
    for record in ordered:
        depth[record.id] = 0 if record.parent_id is None else depth[record.parent_id] + 1
    listed = [s.name for found in pipelines_segments for s in found]
    assert [s.name for s in ordered] == sorted(listed, key=lambda name: depth[by_name[name].id])


def test_empty_pipeline_list_completes_with_a_configuration_row(snapshot, session):
    row = start_scan(snapshot)
    scan_finished(None, row, [])
    assert row.status is ScanStatus.COMPLETED and row.segments == [] and row.config.config is None


def test_scan_execution_finished_stores_a_scan_result(snapshot, session, tmp_path):
    row = start_scan(snapshot, SnapshotScanType.MIXED_DATATYPES)
    result = ScanResult(
        segments=[segment("all", "a > 0"), segment("kid", "a > 1", parent="a > 0")],
        issues=[issue(segment_name="kid", value=0, measure=accuracy, metric="acc")],
        aggregate_issues=[IssueAggregate(name="drift", metric=accuracy)],
        metrics={"acc": np.float32(0.5)},
    )
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"scan": {"threshold": 0.1}}))
    with vexo_config(config):
        scan_execution_finished(None, row, result, "scan_mixed")
    session.expire_all()
    stored = session.get(ScanRecord, row.id)
    assert stored.status is ScanStatus.COMPLETED and stored.type.name == "MIXED_DATATYPES"
    assert all(s.parent is None for s in stored.segments)
    (stored_issue,) = stored.issues
    assert (stored_issue.segment.name, stored_issue.value, stored_issue.measure, stored_issue.metric) == (
        "kid", "0", "accuracy", "acc")
    assert stored.metrics[0].value == 0.5 and stored.issuesaggregate[0].metric == "accuracy"
    assert stored.config.config == {"scan": {"threshold": 0.1}}


def test_scan_configuration_is_the_running_functions_when_named(snapshot, session):
    row = start_scan(snapshot)

    @use_config_section_for_missing_args("scan_x")
    def scan_x(threshold=0.2, label=None):
        scan_execution_finished(None, row, ScanResult([], [], [], {}), "scan_x")

    scan_x(threshold=0.3)
    assert row.config.config == {"scan_x": {"threshold": 0.3, "label": None}}


def test_a_failing_handler_rolls_back_and_the_session_stays_usable(snapshot, session):
    row = start_scan(snapshot)
    with pytest.raises(ValueError, match=r"^Metric acc has unknown value: 1 \(expected float or tuple\)$"):
        scan_execution_finished(None, row, ScanResult([segment("all", "a")], [], [], {"acc": 1}))
    session.expire_all()
    stored = session.get(ScanRecord, row.id)
    assert stored.status is ScanStatus.STARTED and stored.segments == []


def test_scan_failed_marks_failed_with_end_time_and_never_raises(snapshot, session, caplog, monkeypatch):
    scan_failed(None)
    row = start_scan(snapshot)
    row.name = "pending change dropped"
    scan_failed(row)
    session.expire_all()
    stored = session.get(ScanRecord, row.id)
    assert stored.status is ScanStatus.FAILED and stored.end_time is not None and stored.name == "Scan 1"
    other = start_scan(snapshot)
    real_commit = session.commit

    def broken_commit():
        raise RuntimeError("disk full")

    monkeypatch.setattr(session, "commit", broken_commit)
    with caplog.at_level(logging.WARNING, logger=handlers.__name__):
        scan_failed(other)
    assert "Could not mark scan" in caplog.text
    monkeypatch.setattr(session, "commit", real_commit)
    session.expire_all()
    assert session.get(ScanRecord, other.id).status is ScanStatus.STARTED


def test_scan_failed_whose_write_is_refused_never_raises_and_leaves_the_session_usable(snapshot, session, caplog):
    row = start_scan(snapshot)
    scan_id = row.id

    def refuse(session_, context):
        raise RuntimeError("disk full")

    # The flush inside the marking's commit fails; the record is expired by then.
    event.listen(Session, "after_flush", refuse)
    try:
        with caplog.at_level(logging.WARNING, logger=handlers.__name__):
            scan_failed(row)
    finally:
        event.remove(Session, "after_flush", refuse)
    assert f"Could not mark scan {scan_id} as failed" in caplog.text
    session.expire_all()
    assert session.get(ScanRecord, scan_id).status is ScanStatus.STARTED
    assert start_scan(snapshot).name == "Scan 2"


class ConnectionDropped(Exception):
    pass


def store_fault(kind):
    """The error a commit meets when the store goes away (``connection``) or refuses for a reason that stays."""
    if kind == "connection":
        return OperationalError("COMMIT", {}, ConnectionDropped("server closed the connection"),
                                connection_invalidated=True)
    return OperationalError("COMMIT", {}, ConnectionDropped("no such table: scan"))


@pytest.mark.parametrize("failures, kind, status, tries", [
    (2, "connection", ScanStatus.FAILED, 3),  # the store answers again within the bound
    (1_000, "connection", ScanStatus.STARTED, None),  # it stays away: given up at the bound
    (1_000, "lasting", ScanStatus.STARTED, 1),  # a fault that does not pass is not asked again
], ids=["store back", "store away", "lasting fault"])
def test_scan_failed_asks_a_store_that_went_away_again_within_a_bound(
        snapshot, session, caplog, monkeypatch, failures, kind, status, tries):
    monkeypatch.setattr(handlers, "SCAN_FAILED_RETRY_SECONDS", 0.5)
    monkeypatch.setattr(handlers, "_SCAN_FAILED_FIRST_PAUSE", 0.01)
    row = start_scan(snapshot)
    real_commit = session.commit
    calls = []

    def commit_after_the_outage():
        calls.append(1)
        if len(calls) <= failures:
            raise store_fault(kind)
        real_commit()

    monkeypatch.setattr(session, "commit", commit_after_the_outage)
    with caplog.at_level(logging.WARNING, logger=handlers.__name__):
        scan_failed(row)
    monkeypatch.setattr(session, "commit", real_commit)
    assert tries is None or len(calls) == tries
    assert (status is ScanStatus.FAILED) == ("Could not mark scan" not in caplog.text)
    session.expire_all()
    assert session.get(ScanRecord, row.id).status is status
    assert start_scan(snapshot).name == "Scan 2"


def test_get_metric_from_pipeline():
    lists = {"p": [{"a": 1.0}]}
    pipeline = FakePipeline("p", diff_metrics=lists)
    assert get_metric_from_pipeline(None, "diff") == []
    assert get_metric_from_pipeline(pipeline, "diff") is lists["p"]
    assert get_metric_from_pipeline(pipeline, "computed") == []


# ---------------------------------------------------------------------------
# Record builders
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(("value", "name"), [(None, ""), ("", ""), ("acc", "acc"), (accuracy, "accuracy")])
def test_metric_name(value, name):
    assert metric_name(value) == name


@pytest.mark.parametrize(
    ("metric", "message"),
    [
        ({"acc": 1}, "Metric acc has unknown value: 1 (expected float or tuple)"),
        ({"acc": np.int64(1)}, "Metric acc has unknown value: 1 (expected float or tuple)"),
        ({"acc": (1.0, 2.0)}, "Metric acc has unknown value: (1.0, 2.0) (expected float or tuple)"),
        ({"acc": None}, "Metric acc has unknown value: None (expected float or tuple)"),
        ({"acc": "0.5"}, "Metric acc has unknown value: '0.5' (expected float or tuple)"),
        ({}, "Empty Metric: {}"),
    ],
)
def test_create_metric_record_refuses(metric, message):
    with pytest.raises(ValueError) as caught:
        create_metric_record(metric)
    assert str(caught.value) == message


def test_create_metric_record_takes_floats_numpy_floats_and_group_tuples():
    record = create_metric_record({"acc": np.float32(0.25), "ignored": 1.0})
    assert (record.name, record.value, type(record.value)) == ("acc", 0.25, float)
    grouped = create_metric_record({"dp": ("privileged", np.float64(0.4), "unprivileged", 0.6)})
    assert (grouped.value, grouped.privileged, grouped.unprivileged) == (None, 0.4, 0.6)


def test_builders_convert_values_and_link_the_first_segment_of_a_name():
    first, second = create_segment_record(segment(7, "r", n=np.int64(3))), create_segment_record(segment("7", "s"))
    assert (first.name, first.volume, type(first.volume)) == ("7", 3, int)
    record = create_issue_record([first, second], issue(segment_name=7, feature="", value=None,
                                                       metric_value=np.float32(0.5)))
    assert record.segment is first and record.feature == "" and record.value == "" and record.record == ""
    assert type(record.metric_value) is float and record.measure == ""
    assert create_issue_record([], issue()).segment is None
    lookup = handlers.SegmentsByName([first, second])
    assert create_issue_record(lookup, issue(segment_name="7")).segment is first
    aggregate = create_issueaggregate_record(IssueAggregate(name="x", features={"f1", "f2"}))
    assert (aggregate.feature_count, aggregate.segment_count, aggregate.params) == (2, 0, ["f1", "f2"])
    assert (aggregate.lower_threshold, aggregate.upper_threshold, aggregate.measure) == (0.0, 1.0, "")


# ---------------------------------------------------------------------------
# Lookups, projects, permissions, datasets
# ---------------------------------------------------------------------------


def test_record_lookups(session):
    assert get_record(session, ScanType, name="x") is None
    made, again = get_or_create(session, ScanType, name="x"), get_or_create(session, ScanType, name="x")
    # The row is stored in the session's transaction at once: one row, found again.
    assert made is again and session.query(ScanType).count() == 1
    assert get_record(session, ScanType) is made
    session.rollback()
    assert session.query(ScanType).count() == 0


def test_project_created_updated_and_kpis(session, published):
    project = FakeProject("first", criteria="a > 1")
    handle_event(Events.PROJECT_CREATED, project)
    assert len(project.id) == 22
    row = session.get(ProjectRecord, project.id)
    assert row.owner.username == "demo" and row.selection_criteria == "a > 1"
    project.name, project._selection_criteria = "renamed", None
    handle_event(Events.PROJECT_UPDATED, project)
    session.expire_all()
    row = session.get(ProjectRecord, project.id)
    assert (row.name, row.selection_criteria) == ("renamed", None) and row.modified is not None
    handle_event(Events.PROJECT_KPIS_UPDATED, project, {"k": 1})
    # The handler's own publication completes before the outer one reaches the global handler.
    assert published[-2:] == [(Events.DB_RECORD_CREATED, (row,)), (Events.PROJECT_KPIS_UPDATED, (project, {"k": 1}))]
    assert row.kpis == {"k": 1}
    ghost = FakeProject()
    ghost.id = "missing"
    with pytest.raises(LookupError, match="missing"):
        handlers.store_updated_project(ghost)


def test_permission_to_run_pipelines(session):
    project = FakeProject()
    handlers.store_created_project(project)
    handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, project)
    assert project.run_validated is True
    other = User(username="someone")
    session.add(other)
    session.commit()
    session.get(ProjectRecord, project.id).owner_id = other.id
    session.commit()
    handlers.validate_permissions_to_run_pipeline(project)
    assert project.run_validated == 0
    demo = User.get_current_user(session)
    session.add_all([Contributor(user_id=demo.id, project_id=project.id, read_only=True),
                     Contributor(user_id=demo.id, project_id=project.id)])
    session.commit()
    handlers.validate_permissions_to_run_pipeline(project)
    assert project.run_validated == 1


def test_permission_check_without_id_creates_the_user_only(session):
    project = FakeProject()
    project.run_validated = "unchanged"
    handlers.validate_permissions_to_run_pipeline(project)
    assert project.run_validated == "unchanged" and session.query(User).count() == 1


def test_dataset_registration_reuses_the_row_and_completes_the_label(session, tmp_path):
    config = tmp_path / "c.json"
    config.write_text(json.dumps({"dataset": {"seed": 1}}))
    unnamed = FakeDataset(name="", id="ds-9")
    with vexo_config(config):
        handle_event(Events.DATASET_CREATED, unnamed)
        handle_event(Events.DATASET_CREATED, unnamed)
        from vexo_lanthor.core.config import get_config

        assert get_config()["dataset"]["label"] == "default"
    (row,) = session.query(Data).all()
    assert row.name == "ds-9" and session.query(DataConfig).count() == 2
    assert row.config.config_details == {"dataset": {"seed": 1, "label": "default"}}
    handlers.store_created_dataset(FakeDataset(name="plain", overall_checksum="zz"))
    assert session.query(Data).filter_by(name="plain").one().config.config_details is None


def test_dataset_built_by_a_configured_function_stores_its_arguments(session):
    @use_config_section_for_missing_args("dataset")
    def dataset(label=None, seed=3):
        handlers.store_created_dataset(FakeDataset(name="built"))

    dataset()
    stored = session.query(Data).filter_by(name="built").one().config.config_details
    assert stored == {"dataset": {"label": "default", "seed": 3}}


# ---------------------------------------------------------------------------
# Snapshots
# ---------------------------------------------------------------------------


def test_snapshot_rows_share_data_and_model_rows(session, charting):
    project = FakeProject()
    handlers.store_created_project(project)
    base = FakeSnapshot(project=project, comparison_dataset=FakeDataset(), model=FakeModel(),
                        significant_features=["age", "income"])
    handle_event(Events.SNAPSHOT_CREATED, base)
    row = session.get(SnapshotRecord, base.id)
    assert row.data is row.comparison_data and row.model.architecture == "UserModel" and row.model.label is None
    assert row.significant_features == "age,income"
    assert session.execute(text("SELECT stage, status FROM snapshot")).one() == ("PRE_PRODUCTION", "INITIAL")
    plain = FakeSnapshot(project=project, model=FakeModel())
    handlers.store_created_snapshot(plain)
    changed = FakeSnapshot(project=project, dataset=FakeDataset(overall_checksum="other"))
    handlers.store_created_snapshot(changed)
    assert session.query(Data).count() == 2 and session.query(ModelRecord).count() == 1
    stored = session.get(SnapshotRecord, changed.id)
    assert stored.comparison_data_id is None and stored.model_id is None and stored.significant_features == ""
    assert charting == [("summary", "credit"), ("summary", "credit")]


def test_profiles_only_when_asked_and_missing_datasets_are_logged(charting, caplog):
    project = FakeProject()
    handlers.record_dataprofile(FakeSnapshot(project=project))
    handlers.record_dataprofile(FakeSnapshot(project=project, generate_data_profiles=True,
                                             comparison_dataset=FakeDataset(name="other")))
    assert charting == [("profile", "credit"), ("profile", "other")]
    with caplog.at_level(logging.INFO, logger=handlers.__name__):
        handlers.record_distributions(FakeSnapshot(project=project, dataset=None))
        handlers.record_dataprofile(FakeSnapshot(project=project, dataset=None, generate_data_profiles=True))
    assert [r.getMessage() for r in caplog.records] == ["Dataset has no snapshot", "Snapshot has no base dataset"]


def test_hooks_that_reach_the_dashboard_change_nothing(session):
    before = session.execute(text("SELECT count(*) FROM data")).scalar()
    for event in (Events.DB_RECORD_CREATED, Events.SUMMARY_CREATED, Events.DATA_PROFILE_CREATED):
        handle_event(event, object())
    assert session.execute(text("SELECT count(*) FROM data")).scalar() == before


def _segments(raw_and_parent):
    from vexo_lanthor.core.issues import Segment

    return [Segment(name=str(i), business_rule=f"rule {i}", mask=None, tags=set(), raw_business_rule=raw,
                    parent_segment_business_rule=parent) for i, (raw, parent) in enumerate(raw_and_parent)]


@pytest.mark.parametrize("raw_and_parent", [
    [("", None), ("a", ""), ("a and b", "a"), ("a and c", "a")],
    # Two segments of one raw rule: the first is the parent of both children, the second that of the first.
    [("a", None), ("a", "a"), ("a and b", "a")],
    [("a", "a"), ("a", "a"), ("a", "a")],
    # A parent rule no segment holds, an empty parent rule, and a segment whose raw rule is its parent's.
    [("x", "gone"), ("", ""), ("y", "y")],
    [],
], ids=["tree", "repeated raw rule", "own raw rule", "absent parents", "none"])
def test_the_stored_parents_are_those_find_segment_parent_finds(raw_and_parent):
    from vexo_lanthor.core.db.handlers import _parents
    from vexo_lanthor.core.issues import find_segment_parent

    segments = _segments(raw_and_parent)
    found = _parents(segments)
    assert len(found) == len(segments)
    for segment, parent in zip(segments, found):
        assert parent is find_segment_parent(segment, segments)
