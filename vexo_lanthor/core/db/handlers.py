"""Handle events within the library, storing things to DB as needed.

Every handler works on the publisher's thread session, commits once and then
publishes ``DB_RECORD_CREATED`` with the row it wrote.  Each runs as one store
operation (``store_operation``): its transaction ends with it, and a handler
that fails rolls its session back before the error reaches the publisher, so
the thread's session stays usable.  Rows that several writers may create at
once (scan types, data, model and project rows) are stored with an
insert-or-get on their unique keys.
"""

from __future__ import annotations

import logging
import numbers
import time
from decimal import Decimal
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from sqlalchemy import inspect as inspect_record
from sqlalchemy import update
from sqlalchemy.exc import DBAPIError, InterfaceError

from vexo_lanthor._sqlstore import generate_shortuuid, insert_or_get, naive_utc_now
from vexo_lanthor.core.config import get_config, get_function_config
from vexo_lanthor.core.db.events import Events, handle_event, register_handler
from vexo_lanthor.core.db.models import (
    Contributor,
    Data,
    DataConfig,
    IssueAggregateRecord,
    IssueRecord,
    MetricRecord,
    ModelRecord,
    ProjectRecord,
    ScanConfig,
    ScanRecord,
    ScanStatus,
    ScanType,
    SegmentRecord,
    SnapshotRecord,
    User,
    get_session,
)
from vexo_lanthor.core.db.models.session import rollback_quietly, store_operation
from vexo_lanthor._ordering import display_sorted, plain

log = logging.getLogger(__name__)

# How long marking a failed scan keeps asking a store that does not answer
# (a PostgreSQL restart takes seconds), and its pauses between tries.
SCAN_FAILED_RETRY_SECONDS = 60.0
_SCAN_FAILED_FIRST_PAUSE = 0.25
_SCAN_FAILED_LONGEST_PAUSE = 5.0

# How long removing the row of a snapshot whose create failed keeps asking a store that does not answer.
SNAPSHOT_WITHDRAW_RETRY_SECONDS = 10.0
# Rows of snapshots whose create failed and that the store could not remove then, by id (in the order they
# failed): the next snapshot stored in this process removes them in its own transaction.
_ROWS_TO_WITHDRAW: dict[str, None] = {}

# The state name a pipeline reports once all its steps ran.
_PIPELINE_COMPLETE = "COMPLETE"
_METRIC_KINDS = ("computed", "diff", "protected")


# ---------------------------------------------------------------------------
# Module frame: record lookups, value conversion, rollback on failure
# ---------------------------------------------------------------------------


def get_record(session, record_type, **kwargs):
    """The one record of ``record_type`` whose columns equal ``kwargs``, or None."""
    values = {key: plain(value) for key, value in kwargs.items()}
    return session.query(record_type).filter_by(**values).one_or_none()


def get_or_create(session, record_type, **kwargs):
    """The one record whose columns equal ``kwargs``, stored first when there is none.

    The columns form a unique key of the table, so writers racing on a first
    row all get that one row (see `insert_or_get`); the insert is part of the
    session's transaction and is committed by the caller.
    """
    record, _ = insert_or_get(session, record_type, {key: plain(value) for key, value in kwargs.items()})
    return record


def push_content_to_dashboard(record) -> None:
    pass


def _stored_dataset_name(adataset) -> str:
    name = adataset.name
    return adataset.id if name == "" else name


def _data_keys(adataset) -> dict[str, Any]:
    return {"name": plain(_stored_dataset_name(adataset)), "hash": plain(adataset.overall_checksum)}


def _scan_or_dataset_config(use_function_config: bool = True):
    config = get_function_config() if use_function_config else None
    if config is None:
        config = get_config()
    return config


# ---------------------------------------------------------------------------
# Record builders
# ---------------------------------------------------------------------------


def _sorted_texts(values: Iterable[Any]) -> list[Any]:
    # Set order changes from run to run; a total key keeps stored text stable.
    return display_sorted(values)


def metric_name(issue_metric) -> str:
    """Normalise metric into a string name"""
    if issue_metric is None or (isinstance(issue_metric, str) and issue_metric == ""):
        return ""
    if isinstance(issue_metric, str):
        return issue_metric
    return issue_metric.__name__


def create_segment_record(asegment) -> SegmentRecord:
    tags = ":".join(str(tag) for tag in _sorted_texts(asegment.tags))
    return SegmentRecord(
        name=str(plain(asegment.name)),
        business_rule=str(plain(asegment.business_rule)),
        volume=plain(asegment.volume),
        volume_percent_total=plain(asegment.volume_percent_total),
        metric_tag=f":{tags}:",
    )


class SegmentsByName:
    """Segment records of one scan indexed once by name (the first record per name wins)."""

    def __init__(self, segments: Iterable[SegmentRecord]):
        self._by_name: dict[str, SegmentRecord] = {}
        for segment in segments:
            self._by_name.setdefault(str(segment.name), segment)

    def find(self, name: Any) -> SegmentRecord | None:
        return self._by_name.get(str(name))


def _find_segment(segments, name: Any) -> SegmentRecord | None:
    if isinstance(segments, SegmentsByName):
        return segments.find(name)
    wanted = str(name)
    for segment in segments:
        if str(segment.name) == wanted:
            return segment
    return None


def _text_or_empty(value: Any) -> str:
    return "" if value is None else str(plain(value))


def _stored_bound(value: Any) -> Any:
    """A threshold as the number column stores it: a bound that is no real number (the least or greatest
    instant or time span of a feature) is stored as missing; the issue's text still names the values."""
    value = plain(value)
    if value is None or isinstance(value, (numbers.Real, Decimal)):
        return value
    return None


def create_issue_record(segments, aissue) -> IssueRecord:
    """An issue record linked to the first segment record named like the issue's segment.

    ``segments`` is the scan's list of segment records or, for many issues,
    a ``SegmentsByName`` built once from it.
    """
    threshold = aissue.threshold
    return IssueRecord(
        issue=str(plain(aissue.name)),
        # Labels that are not text (0 of a headerless table, a tuple) are stored as their text.
        feature=_text_or_empty(aissue.feature),
        metric=metric_name(aissue.metric),
        metric_value=plain(aissue.metric_value),
        measure=aissue.measure.__name__ if aissue.measure else "",
        measure_value=plain(aissue.measure_value),
        segment=_find_segment(segments, aissue.segment),
        lower_threshold=_stored_bound(threshold[0]),
        upper_threshold=_stored_bound(threshold[1]),
        value=_text_or_empty(aissue.value),
        record=_text_or_empty(aissue.record),
    )


def create_issueaggregate_record(aissue_aggregate) -> IssueAggregateRecord:
    threshold = aissue_aggregate.threshold
    return IssueAggregateRecord(
        issue_name=str(plain(aissue_aggregate.name)),
        feature_count=len(aissue_aggregate.features),
        segment_count=len(aissue_aggregate.segments),
        issues_tested_count=plain(aissue_aggregate.total_issues_tested),
        issues_found_count=plain(aissue_aggregate.issues_found),
        metric=metric_name(aissue_aggregate.metric),
        measure=aissue_aggregate.measure.__name__ if aissue_aggregate.measure else "",
        lower_threshold=plain(threshold[0]),
        upper_threshold=plain(threshold[1]),
        params=_sorted_texts(aissue_aggregate.features),
    )


def create_metric_record(metric_dict: Mapping[str, Any]) -> MetricRecord:
    if not metric_dict:
        raise ValueError(f"Empty Metric: {metric_dict}")
    name, value = next(iter(metric_dict.items()))
    name = plain(name)
    if isinstance(value, (float, np.floating)):
        return MetricRecord(name=name, value=float(value))
    if isinstance(value, tuple) and len(value) == 4:
        return MetricRecord(name=name, privileged=plain(value[1]), unprivileged=plain(value[3]))
    shown = tuple(plain(item) for item in value) if isinstance(value, tuple) else plain(value)
    raise ValueError(f"Metric {name} has unknown value: {shown!r} (expected float or tuple)")


# ---------------------------------------------------------------------------
# Scans
# ---------------------------------------------------------------------------


def _lock_scans_of(session, snapshot_id: str) -> None:
    """Hold the snapshot's row until the session commits, so scans of one snapshot are numbered one at a time.

    The row is "updated" to itself: on PostgreSQL that locks it, on SQLite it
    takes the write lock; a second scan-started on the same snapshot waits
    here and then counts the first one's committed scan.
    """
    table = SnapshotRecord.__table__
    session.execute(update(table).where(table.c.id == snapshot_id).values(id=table.c.id))


@store_operation
def scan_started(snapshot, scan_ref: dict, scan_type) -> None:
    """Create a scan record for a starting pipeline"""
    session = get_session()
    scan_type_row = get_or_create(session, ScanType, name=scan_type.value)
    # Bound as text (the key's type); a snapshot that is not stored (a
    # recommender snapshot) has none.
    snapshot_id = None if snapshot.id is None else str(snapshot.id)
    if snapshot_id is not None:
        _lock_scans_of(session, snapshot_id)
    number = session.query(ScanRecord).filter(ScanRecord.snapshot_id == snapshot_id).count() + 1
    scan_record = ScanRecord(
        name=f"Scan {number}",
        snapshot_id=snapshot_id,
        start_time=naive_utc_now(),
        status=ScanStatus.STARTED,
        type=scan_type_row,
    )
    session.add(scan_record)
    session.commit()
    scan_ref["scan"] = scan_record
    handle_event(Events.DB_RECORD_CREATED, scan_record)


def get_metric_from_pipeline(pipeline, metric_type: str) -> list:
    """Get Metrics from a pipeline"""
    if pipeline is None:
        return []
    metrics = pipeline.store.get(f"{metric_type}_metrics", {})
    if pipeline.name in metrics:
        return metrics[pipeline.name]
    return []


def _store_results(session, scan_record, segments, metrics, issues, aggregates, scan_function) -> None:
    scan_record.segments = segments
    scan_record.metrics = metrics
    scan_record.issues = issues
    scan_record.issuesaggregate = aggregates
    scan_record.config = ScanConfig(config=_scan_or_dataset_config(scan_function is not None))
    session.add(scan_record)
    session.commit()
    handle_event(Events.DB_RECORD_CREATED, scan_record)


def _parents(segments: Sequence) -> list:
    """``find_segment_parent`` of each segment, each read from the segments holding the raw rule named as its
    parent (the first of them that is not the segment itself): one pass, not one over all the segments each."""
    from vexo_lanthor.core.issues import find_segment_parent

    by_raw_rule: dict[Any, list] = {}
    try:
        for segment in segments:
            holders = by_raw_rule.setdefault(segment.raw_business_rule, [])
            if len(holders) < 2:
                holders.append(segment)
        parent_rules = [segment.parent_segment_business_rule for segment in segments]
        found = [by_raw_rule.get(rule, ()) if rule is not None else () for rule in parent_rules]
    except TypeError:
        return [find_segment_parent(segment, segments) for segment in segments]
    return [next((held for held in holders if held is not segment), None)
            for segment, holders in zip(segments, found)]


def _parent_first(segments: list, parent_of: Mapping[int, Any]) -> list:
    """The segment records level by level (those without a parent first, then their children, and so on), in
    their order within a level: the order the rows are inserted in.

    The records name their parents by key rather than through the relationship, whose flush orders the rows
    itself with one pass over the rows left per level of the deepest chain of parents (a chain of thousands of
    segments, one a level, took tens of seconds); this is the order it gave."""
    depth: dict[int, int] = {}
    for segment in segments:
        chain, seen = [], set()
        row = segment
        while id(row) not in depth:
            parent = parent_of.get(id(row))
            if parent is None or id(row) in seen:
                # A row without a parent, or where a cycle of parents closes: the first level.
                depth[id(row)] = 0
                break
            seen.add(id(row))
            chain.append(row)
            row = parent
        level = depth[id(row)]
        for row in reversed(chain):
            if id(row) not in depth:
                level += 1
                depth[id(row)] = level
    return sorted(segments, key=lambda row: depth[id(row)])


@store_operation
def scan_finished(_, scan_record, pipelines: Sequence, scan_function: str | None = None) -> None:
    """A scan has finished. Record the results"""
    session = get_session()
    scan_record.end_time = naive_utc_now()
    status = ScanStatus.COMPLETED
    for pipeline in pipelines:
        if getattr(pipeline.state, "name", pipeline.state) != _PIPELINE_COMPLETE:
            status = ScanStatus.FAILED
    scan_record.status = status

    segments: list[SegmentRecord] = []
    parent_of: dict[int, SegmentRecord] = {}
    for pipeline in pipelines:
        pipeline_segments = pipeline.get_segments()
        seg_dict: dict[Any, SegmentRecord] = {}
        for segment in pipeline_segments:
            row = create_segment_record(segment)
            # Keyed here, so a segment names its parent by key (see `_parent_first`).
            row.id = generate_shortuuid()
            seg_dict[segment.business_rule] = row
            segments.append(row)
        for segment, parent in zip(pipeline_segments, _parents(pipeline_segments)):
            row = seg_dict[segment.business_rule]
            if parent is None:
                parent_of.pop(id(row), None)
                row.parent_id = None
            else:
                parent_of[id(row)] = seg_dict[parent.business_rule]
                row.parent_id = parent_of[id(row)].id
    segments = _parent_first(segments, parent_of)

    lookup = SegmentsByName(segments)
    metrics: list[MetricRecord] = []
    issues: list[IssueRecord] = []
    aggregates: list[IssueAggregateRecord] = []
    for pipeline in pipelines:
        for name, value in pipeline.store.get("metrics", {}).items():
            metrics.append(MetricRecord(name=plain(name), value=plain(value)))
        for kind in _METRIC_KINDS:
            for metric in get_metric_from_pipeline(pipeline, kind):
                metrics.append(create_metric_record(metric))
        for issue in pipeline.get_issues_output():
            issues.append(create_issue_record(lookup, issue))
        for aggregate in pipeline.get_aggregate_issues():
            aggregates.append(create_issueaggregate_record(aggregate))
    _store_results(session, scan_record, segments, metrics, issues, aggregates, scan_function)


@store_operation
def scan_execution_finished(_, scan_record, scan_result, scan_function: str | None = None) -> None:
    """A scan has finished. Record the results"""
    session = get_session()
    scan_record.end_time = naive_utc_now()
    scan_record.status = ScanStatus.COMPLETED
    segments = [create_segment_record(segment) for segment in scan_result.segments]
    metrics = [create_metric_record({name: value}) for name, value in scan_result.metrics.items()]
    lookup = SegmentsByName(segments)
    issues = [create_issue_record(lookup, issue) for issue in scan_result.issues]
    aggregates = [create_issueaggregate_record(aggregate) for aggregate in scan_result.aggregate_issues]
    _store_results(session, scan_record, segments, metrics, issues, aggregates, scan_function)


def _stored_id(record) -> Any:
    """The primary key of ``record`` as the session knows it, read without touching the database."""
    try:
        state = inspect_record(record)
    except Exception:
        return None
    if state.identity:
        return state.identity[0]
    return state.dict.get("id")


def _store_may_answer_again(error: DBAPIError) -> bool:
    """Whether ``error`` is a store fault that passes: a connection that failed or dropped, a lock held by another writer."""
    return bool(error.connection_invalidated) or isinstance(error, InterfaceError) or "locked" in str(error.orig)


def scan_failed(scan_record) -> None:
    """Mark a scan whose work raised as FAILED with its end time.

    Called by the scan bracket while the scan's own error propagates: it
    never raises, so that error is the one the caller sees.  A store that
    does not answer (a server restarting, a dropped connection, a locked
    file) is asked again, with growing pauses, for up to
    `SCAN_FAILED_RETRY_SECONDS`: a scan is not left STARTED by a store fault
    alone.  When the marking fails for another reason, or the store stays
    away, the session is rolled back (the scan stays STARTED) and a warning
    is logged.
    """
    if scan_record is None:
        return
    # Taken now: after a failed commit the record is expired, and reading it
    # would raise again.
    scan_id = _stored_id(scan_record)
    deadline = time.monotonic() + SCAN_FAILED_RETRY_SECONDS
    pause = _SCAN_FAILED_FIRST_PAUSE
    while True:
        try:
            session = get_session()
            session.rollback()
            scan_record.status = ScanStatus.FAILED
            scan_record.end_time = naive_utc_now()
            session.add(scan_record)
            session.commit()
            return
        except DBAPIError as error:
            rollback_quietly()
            if not _store_may_answer_again(error):
                log.warning("Could not mark scan %s as failed", scan_id, exc_info=True)
                return
            left = deadline - time.monotonic()
            if left <= 0:
                log.warning("Could not mark scan %s as failed: the store did not answer", scan_id, exc_info=True)
                return
            log.info("The store did not answer while marking scan %s as failed (%s); retrying", scan_id,
                     type(error).__name__)
            time.sleep(min(pause, left))
            pause = min(pause * 2, _SCAN_FAILED_LONGEST_PAUSE)
        except Exception:
            rollback_quietly()
            log.warning("Could not mark scan %s as failed", scan_id, exc_info=True)
            return


# ---------------------------------------------------------------------------
# Projects, datasets, permissions
# ---------------------------------------------------------------------------


def _stored_project(session, project) -> ProjectRecord:
    row = session.get(ProjectRecord, project.id)
    if row is None:
        raise LookupError(f"Project {project.id} has no stored record")
    return row


def project_name_text(name: Any) -> str | None:
    """A project's name as it is stored and compared: text (a number 5 is "5"); None stays None."""
    if name is None:
        return None
    return str(plain(name))


@store_operation
def store_created_project(project) -> None:
    """Save newly created project to database"""
    session = get_session()
    owner = User.get_current_user(session)
    # Project names are unique: a writer that loses the race for a new name
    # gets the winner's row.
    row, _ = insert_or_get(
        session,
        ProjectRecord,
        {"name": project_name_text(project.name)},
        {"owner_id": owner.id, "selection_criteria": project._selection_criteria},
    )
    project_id = row.id
    session.commit()
    project.id = project_id
    handle_event(Events.DB_RECORD_CREATED, row)


@store_operation
def store_updated_project(project) -> None:
    """Update a project record"""
    session = get_session()
    row = _stored_project(session, project)
    name = project_name_text(project.name)
    taken = session.query(ProjectRecord.id).filter(ProjectRecord.name == name, ProjectRecord.id != row.id).first()
    if taken is not None:
        raise ValueError(f"Another project is named {name!r} already")
    row.name = name
    row.selection_criteria = project._selection_criteria
    session.commit()
    handle_event(Events.DB_RECORD_CREATED, row)


@store_operation
def store_updated_kpis(project, kpis) -> None:
    """Update the KPIs on the project record"""
    session = get_session()
    row = _stored_project(session, project)
    # The project table has no KPI column: the mapping rides on the loaded
    # row object only.
    row.kpis = kpis
    session.commit()
    handle_event(Events.DB_RECORD_CREATED, row)


@store_operation
def validate_permissions_to_run_pipeline(project) -> None:
    session = get_session()
    user = User.get_current_user(session)
    if project.id is None or project.id == "":
        return
    project.run_validated = False
    row = session.query(ProjectRecord).filter(ProjectRecord.id == project.id).first()
    if row is None:
        raise LookupError(f"Project {project.id} has no stored record")
    is_owner = row.owner_id == user.id
    writers = (
        session.query(Contributor)
        .filter(
            Contributor.project_id == row.id,
            Contributor.user_id == user.id,
            Contributor.read_only.is_(False),
        )
        .count()
    )
    project.run_validated = True if is_owner else writers


@store_operation
def store_created_dataset(adataset) -> None:
    """Save newly created dataset to database"""
    session = get_session()
    data_row = get_or_create(session, Data, **_data_keys(adataset))
    data_row.config = DataConfig(config_details=_scan_or_dataset_config())
    config = data_row.config.config_details
    if isinstance(config, dict):
        section = config.get("dataset")
        if isinstance(section, dict) and section.get("label") is None:
            # Changed in place: later readers of the configuration see it too.
            section["label"] = adataset.target_name
    session.add(data_row)
    session.commit()
    handle_event(Events.DB_RECORD_CREATED, data_row)


@store_operation
def assign_final_pipeline(pipeline) -> None:
    """Assign the given pipeline to the current pipeline"""
    session = get_session()
    row = session.get(ProjectRecord, pipeline.project_id)
    if row is None:
        raise LookupError(f"Project {pipeline.project_id} has no stored record")
    row.final_pipeline_id = pipeline.id
    session.commit()
    handle_event(Events.DB_RECORD_CREATED, row)


# ---------------------------------------------------------------------------
# Snapshots
# ---------------------------------------------------------------------------


@store_operation
def store_created_snapshot(snapshot) -> None:
    """Store a created snapshot"""
    session = get_session()
    dataset = snapshot.dataset
    comparison = snapshot.comparison_dataset
    data_row = get_or_create(session, Data, **_data_keys(dataset))
    # A comparison dataset equal to the base (name and checksum) finds the
    # base's row.
    comparison_row = None if comparison is None else get_or_create(session, Data, **_data_keys(comparison))
    model = snapshot.model
    model_row = None
    if model is not None:
        model_row = get_or_create(session, ModelRecord, architecture=model.NAME, label=model.model_label)
    withdrawn = _withdraw_rows(session)
    snapshot_id = generate_shortuuid()
    # Known before the commit: a commit whose answer was lost may have been carried out, and a create that
    # fails removes the row by this id (see `withdraw_created_snapshot`).
    snapshot._row_id = snapshot_id
    row = SnapshotRecord(
        id=snapshot_id,
        name=snapshot.name,
        pipeline_id=snapshot.pipeline_id,
        run_id=snapshot.run_id,
        data=data_row,
        comparison_data=comparison_row,
        model=model_row,
        project_id=snapshot.project.id,
        stage=snapshot.stage,
        status=snapshot.status,
        significant_features=",".join(str(plain(f)) for f in snapshot.significant_features),
    )
    session.add(row)
    session.commit()
    _forget_withdrawn(withdrawn)
    # Given to the snapshot only once the commit succeeded, and not read
    # back from the committed (expired) row.
    snapshot.id = snapshot_id
    handle_event(Events.DB_RECORD_CREATED, row)


def _withdraw_rows(session) -> list[str]:
    """Delete the rows of failed creates still waiting, in the session's transaction (committed with it);
    their ids, to be forgotten once it is."""
    waiting = list(_ROWS_TO_WITHDRAW)
    if waiting:
        table = SnapshotRecord.__table__
        session.execute(table.delete().where(table.c.id.in_(waiting)))
    return waiting


def _forget_withdrawn(ids: list[str]) -> None:
    for row_id in ids:
        _ROWS_TO_WITHDRAW.pop(row_id, None)


def withdraw_created_snapshot(snapshot) -> None:
    """Remove the row a snapshot's create stored before the create failed: a failed create stores nothing.

    Called by the create while its error propagates: it never raises, so that error is the one the caller
    sees. The row is the one `store_created_snapshot` wrote, looked up by the id it gave it, also when that
    commit raised (its answer may have been lost after the server carried it out). A store that does not
    answer is asked again for up to `SNAPSHOT_WITHDRAW_RETRY_SECONDS`; a row it still cannot remove is
    removed by the next snapshot stored in this process, so a retried create leaves one snapshot.
    """
    row_id = getattr(snapshot, "_row_id", None)
    snapshot.id = None
    if row_id is None:
        return
    snapshot._row_id = None
    _ROWS_TO_WITHDRAW[row_id] = None
    deadline = time.monotonic() + SNAPSHOT_WITHDRAW_RETRY_SECONDS
    pause = _SCAN_FAILED_FIRST_PAUSE
    while True:
        try:
            session = get_session()
            session.rollback()
            withdrawn = _withdraw_rows(session)
            session.commit()
            _forget_withdrawn(withdrawn)
            return
        except DBAPIError as error:
            rollback_quietly()
            left = deadline - time.monotonic()
            if not _store_may_answer_again(error) or left <= 0:
                log.warning("Could not remove snapshot %s of a failed create; the next snapshot stored removes it",
                            row_id, exc_info=True)
                return
            time.sleep(min(pause, left))
            pause = min(pause * 2, _SCAN_FAILED_LONGEST_PAUSE)
        except Exception:
            rollback_quietly()
            log.warning("Could not remove snapshot %s of a failed create; the next snapshot stored removes it",
                        row_id, exc_info=True)
            return


@store_operation
def record_distributions(snapshot) -> None:
    """Record and submit data distributions for data belonging to a scan"""
    dataset = snapshot.dataset
    if dataset is None:
        log.warning("Dataset has no snapshot")
        return
    from vexo_lanthor.core.charting import generate_summary_histograms

    generate_summary_histograms(dataset)
    if snapshot.comparison_dataset is not None:
        generate_summary_histograms(snapshot.comparison_dataset)


@store_operation
def record_dataprofile(snapshot) -> None:
    """Record and submit data profiles for datasets belonging to a snapshot"""
    if not snapshot.generate_data_profiles:
        return
    dataset = snapshot.dataset
    if dataset is None:
        log.warning("Snapshot has no base dataset")
        return
    from vexo_lanthor.core.charting import generate_data_profile

    generate_data_profile(dataset)
    if snapshot.comparison_dataset is not None:
        log.info("Generating profile for comparison dataset")
        generate_data_profile(snapshot.comparison_dataset)


def register_db_handlers() -> None:
    register_handler(Events.PROJECT_CREATED, store_created_project)
    register_handler(Events.PROJECT_UPDATED, store_updated_project)
    register_handler(Events.PROJECT_KPIS_UPDATED, store_updated_kpis)
    register_handler(Events.DB_RECORD_CREATED, push_content_to_dashboard)
    register_handler(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, validate_permissions_to_run_pipeline)
    # A snapshot's row is its create's last commit: a create that ends before it (an error, a process killed
    # between two commits) stores no snapshot, only histograms and profiles kept by their data's checksum,
    # which the retry finds; a stored row always has its histograms and profiles.
    register_handler(Events.SNAPSHOT_CREATED, record_distributions)
    register_handler(Events.SNAPSHOT_CREATED, record_dataprofile)
    register_handler(Events.SNAPSHOT_CREATED, store_created_snapshot)
    register_handler(Events.SCAN_STARTED, scan_started)
    register_handler(Events.SCAN_FINISHED, scan_finished)
    register_handler(Events.SCAN_EXECUTION_FINISHED, scan_execution_finished)
    register_handler(Events.SUMMARY_CREATED, push_content_to_dashboard)
    register_handler(Events.DATA_PROFILE_CREATED, push_content_to_dashboard)
    register_handler(Events.DATASET_CREATED, store_created_dataset)
