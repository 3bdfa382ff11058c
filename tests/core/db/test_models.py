import datetime
import sqlite3

import pytest
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError, NoResultFound

import vexo_lanthor.core.db.models as models
from vexo_lanthor.core.db.models import (
    Base,
    ChartSubmission,
    ConfigRecord,
    Contributor,
    Data,
    DataConfig,
    DataFeatureProfile,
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
)
from vexo_lanthor.core.db.models.scan import SCAN_TYPE_MAP
from vexo_lanthor.core.snapshot_stage import SnapshotStage, SnapshotStatus

NAMES = [
    "Base", "ChartSubmission", "DataFeatureProfile", "ConfigRecord", "Contributor", "Data", "DataConfig",
    "IssueRecord", "IssueAggregateRecord", "MetricRecord", "MigrationRecord", "ModelRecord", "ProjectRecord",
    "ScanRecord", "ScanStatus", "ScanConfig", "ScanType", "SchemaVersionRecord", "SegmentRecord", "SnapshotRecord",
    "User", "get_engine", "get_session", "get_session_factory",
]


def utc_now():
    return datetime.datetime.now(datetime.UTC).replace(tzinfo=None)


class Project:
    def __init__(self, name, criteria=None):
        self.name = name
        self._selection_criteria = criteria


def test_package_exports_the_24_names_from_their_modules():
    assert models.__all__ == NAMES
    from vexo_lanthor.core.db.models import config, scan, session

    assert models.ConfigRecord is config.ConfigRecord and models.ScanStatus is scan.ScanStatus
    assert models.get_session is session.get_session
    assert not hasattr(ScanStatus, "__table__")


def test_config_values_round_trip(session):
    assert ConfigRecord.get(session, "missing") is None
    assert ConfigRecord.get_current_project_id(session) is None
    ConfigRecord.set(session, ConfigRecord.CURRENT_PROJECT, "p1")
    ConfigRecord.set(session, ConfigRecord.CURRENT_PROJECT, {"n": float("nan")})
    assert ConfigRecord.get_current_project_id(session) == {"n": "nan"}
    assert session.query(ConfigRecord).filter_by(key="current-project").count() == 1
    assert str(ConfigRecord(key="k", value="v")) == "<VEXO:Config k=v>"


def test_failed_config_set_rolls_back_and_leaves_the_session_usable(session, monkeypatch):
    real_commit = session.commit

    def failing_commit():
        raise IntegrityError("commit", {}, Exception("boom"))

    monkeypatch.setattr(session, "commit", failing_commit)
    with pytest.raises(IntegrityError):
        ConfigRecord.set(session, "k", "v")
    monkeypatch.setattr(session, "commit", real_commit)
    assert ConfigRecord.get(session, "k") is None
    ConfigRecord.set(session, "k", "w")
    assert ConfigRecord.get(session, "k") == "w"


def test_built_in_user_is_created_once(session):
    first = User.get_current_user(session)
    again = User.get_current_user(session)
    assert first.id == again.id and session.query(User).count() == 1
    assert (first.username, first.is_active, first.password, first.full_name, first.roles, first.modified) == (
        "demo", True, None, None, None, None)
    assert first.rolenames == [] and first.identity == first.id
    assert repr(first) == f'<User [{first.id}] demo "None">'
    assert first.__json__() == ("id", "username", "full_name", "is_active", "roles")
    assert User.lookup("demo").id == first.id and User.lookup("nobody") is None
    assert User.identify(str(first.id)).id == first.id and User.identify("999") is None
    first.full_name = "Demo"
    session.commit()
    assert first.modified is not None


def test_built_in_user_created_meanwhile_elsewhere_is_found_not_duplicated(session, monkeypatch):
    other = models.get_session_factory().session_factory()
    other.add(User(username="demo"))
    other.commit()
    stored_id = other.query(User.id).scalar()
    other.close()
    real = User._query_default.__func__
    calls = []

    def stale_then_real(cls, s):
        calls.append(1)
        if len(calls) == 1:
            raise NoResultFound()
        return real(cls, s)

    monkeypatch.setattr(User, "_query_default", classmethod(stale_then_real))
    assert User.get_current_user(session).id == stored_id
    assert session.query(User).count() == 1


def test_built_in_user_found_after_a_refused_insert_leaves_no_transaction_open(session, monkeypatch, backend):
    other = models.get_session_factory().session_factory()
    other.add(User(username="demo"))
    other.commit()
    other.close()
    real = User._query_default.__func__
    calls = []

    def stale_then_real(cls, s):
        calls.append(1)
        if len(calls) == 1:
            raise NoResultFound()
        return real(cls, s)

    monkeypatch.setattr(User, "_query_default", classmethod(stale_then_real))
    User.get_current_user(session)
    assert not session().in_transaction()
    if backend == "sqlite":
        # No write lock left behind: another writer gets it at once.
        writer = sqlite3.connect(models.get_engine().url.database, timeout=0, isolation_level=None)
        try:
            writer.execute("BEGIN IMMEDIATE")
            writer.execute("ROLLBACK")
        finally:
            writer.close()


@pytest.mark.parametrize(("roles", "names"), [("admin", ["admin"]), ("", [""]), ("a,,b", ["a", "", "b"]),
                                              ("a , b", ["a ", " b"])])
def test_rolenames(roles, names):
    assert User(roles=roles).rolenames == names


def test_project_to_db_owner_defaults_and_update_stamp(session):
    record = ProjectRecord.to_db(session, Project("p", None))
    with session.no_autoflush:
        assert record.id is None and session.query(User).count() == 1
    session.add(record)
    session.commit()
    assert len(record.id) == 22 and record.owner_id == User.get_current_user(session).id
    assert (record.deleted, record.modified, record.selection_criteria) == (False, None, None)
    created = record.created
    record.selection_criteria = "age > 3"
    session.commit()
    assert record.modified is not None and record.created == created
    assert record.__json__() == ("id", "name", "owner_id", "created", "modified", "owner", "selection_criteria",
                                 "deleted")


def test_snapshot_enums_features_and_relationships(session):
    project = ProjectRecord.to_db(session, Project("p"))
    data = Data(name="d", hash="h")
    snap = SnapshotRecord(name="s", project=project, data=data, comparison_data=data,
                          model=ModelRecord(architecture="UserModel"), stage=SnapshotStage.PRE_PRODUCTION,
                          status=SnapshotStatus.INITIAL, significant_features="age,income")
    session.add(snap)
    session.commit()
    raw = session.execute(text("SELECT stage, status, meta FROM snapshot")).one()
    assert tuple(raw) == ("PRE_PRODUCTION", "INITIAL", None)
    assert snap.stage is SnapshotStage.PRE_PRODUCTION and snap.data_id == snap.comparison_data_id == data.id
    assert project.snapshots == [snap] and snap.model.created is not None
    assert len(snap.__json__()) == 13


def test_scan_status_duration_results_and_type_map(session):
    scan = ScanRecord(name="Scan 1", status=ScanStatus.COMPLETED, type=ScanType(name="BIAS SOURCES"),
                      start_time=datetime.datetime(2024, 1, 1, 10, 0, 0),
                      end_time=datetime.datetime(2024, 1, 1, 10, 1, 30, 500000))
    assert scan.duration == 90.5
    parent = SegmentRecord(name="all", business_rule="a > 1", volume=3, volume_percent_total=0.25)
    child = SegmentRecord(name="kid", business_rule="a > 2", parent=parent)
    scan.segments = [parent, child]
    scan.issues = [IssueRecord(issue="i", segment=child), IssueRecord(issue="j")]
    scan.issuesaggregate = [IssueAggregateRecord(issue_name="i", issues_found_count=3, params=["a"])]
    scan.metrics = [MetricRecord(name="acc", value=0.9)]
    scan.config = ScanConfig(config={"x": 1})
    session.add(scan)
    session.commit()
    assert session.execute(text("SELECT status FROM scan")).scalar() == "COMPLETED"
    assert scan.status is ScanStatus.COMPLETED and scan.modified is None and len(scan.id) == 22
    assert parent.children == [child] and child.parent_id == parent.id and parent.parent is None
    assert {i.issue: i.segment_id for i in scan.issues} == {"i": child.id, "j": None}
    assert scan.issuesaggregate[0].issues_found_count == 3.0
    assert scan.metrics[0].privileged is None
    assert repr(parent) == f"<Segment {parent.id}: {scan.id} a > 1 0.25>"
    assert SCAN_TYPE_MAP["BIAS SOURCES"] == "Bias" and "SPARSITY" not in SCAN_TYPE_MAP and len(SCAN_TYPE_MAP) == 11


@pytest.mark.parametrize(("start", "end", "seconds"), [(None, 1, 0), (1, None, 0), (61, 1, -60)])
def test_duration_edges(start, end, seconds):
    def at(s):
        return None if s is None else datetime.datetime(2024, 1, 1, 10, 0, 0) + datetime.timedelta(seconds=s)

    assert ScanRecord(start_time=at(start), end_time=at(end)).duration == seconds


def test_data_config_and_profiles_by_checksum(session):
    first, second = Data(name="a", hash="h1"), Data(name="b", hash="h1")
    first.config = DataConfig(config_details={"dataset": {}})
    profile = DataFeatureProfile(hash="h1", feature="age", type=2)
    orphan = DataFeatureProfile(hash="zz", feature="x")
    summary = ChartSubmission(hash="h1", summary={"age": [float("inf")]})
    session.add_all([first, second, profile, orphan, summary])
    first.summary = "not stored"
    session.commit()
    assert first.config.data is first and second.config is None
    assert first.feature_profiles == second.feature_profiles == [profile]
    assert orphan.data is None
    assert (profile.num_missing_values, profile.percentage_missing_values, profile.condition) == (0, 0.0, None)
    assert abs((summary.created - datetime.datetime.now()).total_seconds()) < 60
    ids = summary.id, first.id
    session.close()
    assert session.get(ChartSubmission, ids[0]).summary == {"age": ["inf"]}
    assert session.get(Data, ids[1]).summary is None


def test_contributor_defaults_and_back_references(session):
    user = User.get_current_user(session)
    project = ProjectRecord.to_db(session, Project("p"))
    session.add(project)
    session.commit()
    contributor = Contributor(user_id=user.id, project_id=project.id)
    session.add(contributor)
    session.commit()
    session.expire_all()
    assert contributor.read_only is False
    assert user.users == [contributor] and project.contributors == [contributor]
    assert contributor.__json__() == ("id", "user_id", "project_id", "read_only")


def test_every_record_class_derives_from_base_alone():
    for name in NAMES[1:21]:
        cls = getattr(models, name)
        if name != "ScanStatus":
            assert cls.__bases__ == (Base,)
