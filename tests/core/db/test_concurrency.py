"""The analysis store under concurrent use, on SQLite and PostgreSQL: writers racing on first rows,
many threads reading at once, connections the server ends, and scans started together."""

import multiprocessing
import threading
from types import SimpleNamespace

import pytest
from sqlalchemy import create_engine, event, text
from sqlalchemy.exc import IntegrityError
from sqlalchemy.pool import NullPool

from support import store_race
from vexo_lanthor._sqlstore import insert_or_get
from vexo_lanthor.core import projects
from vexo_lanthor.core.db import handlers
from vexo_lanthor.core.db.models import (
    ChartSubmission,
    Data,
    ModelRecord,
    ProjectRecord,
    ScanRecord,
    ScanType,
    SnapshotRecord,
    User,
)
from vexo_lanthor.core.db.models import session as store_session
from vexo_lanthor.core.snapshots.types import SnapshotScanType

KEYED_ROWS = [
    (ScanType, {"name": "DATA ISSUES"}, {}),
    (Data, {"name": "credit", "hash": "c0ffee"}, {}),
    (ModelRecord, {"architecture": "RandomForest", "label": "shared"}, {}),
    (ProjectRecord, {"name": "team"}, {"selection_criteria": "mine"}),
    (ChartSubmission, {"hash": "c0ffee"}, {"summary": {"mine": 1}}),
]


@pytest.mark.parametrize("record_type, keys, values", KEYED_ROWS, ids=lambda v: getattr(v, "__tablename__", ""))
def test_a_writer_that_loses_the_race_for_a_first_row_gets_the_winners_row(session, record_type, keys, values):
    engine = store_session.get_engine()
    table = record_type.__table__
    competed = []

    # Another writer stores the row after our lookup found nothing and just
    # before our insert reaches the database.
    def competitor_first(conn, cursor, statement, parameters, context, executemany):
        if statement.startswith(f"INSERT INTO {table.name} ") and not competed:
            competed.append(True)
            with engine.begin() as other:
                other.execute(table.insert().values(**keys))

    event.listen(engine, "before_cursor_execute", competitor_first)
    try:
        row, created = insert_or_get(session, record_type, keys, values)
        session.commit()
    finally:
        event.remove(engine, "before_cursor_execute", competitor_first)
    assert competed and not created
    assert [{key: getattr(row, key) for key in keys}] == [keys]
    assert session.query(record_type).count() == 1
    # The winner's row, not the loser's values.
    assert all(getattr(row, column) is None for column in values)
    # The store holds the key unique, so no writer can add a second row.
    with pytest.raises(IntegrityError):
        session.execute(table.insert().values(**keys))
    session.rollback()


def stored_snapshot_id(session) -> str:
    row = SnapshotRecord(name="shared")
    session.add(row)
    session.commit()
    return row.id


@pytest.mark.slow
def test_eight_processes_racing_on_first_rows_share_one_row_each_and_all_succeed(session, store_dsn):
    snapshot_id = stored_snapshot_id(session)
    session.remove()
    context = multiprocessing.get_context("spawn")
    barrier, results = context.Barrier(8), context.Queue()
    workers = [context.Process(target=store_race.race, args=(store_dsn, snapshot_id, barrier, results))
               for _ in range(8)]
    for worker in workers:
        worker.start()
    outcomes = [results.get(timeout=300) for _ in workers]
    for worker in workers:
        worker.join(timeout=60)
    assert [kind for kind, _ in outcomes] == ["ok"] * 8, [detail for kind, detail in outcomes if kind != "ok"]

    (project_id,) = {detail for _, detail in outcomes}
    assert [row.id for row in session.query(ProjectRecord)] == [project_id]
    assert session.query(ScanType).count() == session.query(Data).count() == session.query(ModelRecord).count() == 1
    # Every snapshot is seen from the one project.
    runs = session.query(SnapshotRecord).filter(SnapshotRecord.id != snapshot_id).all()
    assert len(runs) == 8 and {row.project_id for row in runs} == {project_id}
    assert len(projects.open(store_race.PROJECT).snapshots.get_all()) == 8
    # Scans started together on one snapshot are numbered one by one.
    names = sorted(row.name for row in session.query(ScanRecord).filter(ScanRecord.snapshot_id == snapshot_id))
    assert names == sorted(f"Scan {n}" for n in range(1, 9))


def test_scans_started_together_on_one_snapshot_get_distinct_numbers(session):
    snapshot = SimpleNamespace(id=stored_snapshot_id(session))
    start = threading.Barrier(6)
    errors = []

    def start_scan():
        try:
            start.wait(timeout=60)
            handlers.scan_started(snapshot, {}, SnapshotScanType.DATA_ISSUES)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)
        finally:
            store_session.get_session().remove()

    threads = [threading.Thread(target=start_scan) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    names = sorted(row.name for row in session.query(ScanRecord))
    assert names == sorted(f"Scan {n}" for n in range(1, 7))


def test_twenty_threads_reading_at_once_keep_no_transaction_and_never_wait_for_a_connection(session):
    projects.open("team")
    first_reads_done = threading.Barrier(21)
    checked = threading.Barrier(21)
    outcomes = []

    def reader():
        try:
            names = [project.name for project in projects.get_all_projects()]
            # The read ended its transaction: the connection is back in the pool.
            in_transaction = store_session.get_session()().in_transaction()
            first_reads_done.wait(timeout=120)
            checked.wait(timeout=120)
            for _ in range(3):
                names += [project.name for project in projects.get_all_projects()]
            outcomes.append((set(names), in_transaction))
        except Exception as error:  # noqa: BLE001 - reported below
            outcomes.append((error, None))
        finally:
            store_session.get_session().remove()

    threads = [threading.Thread(target=reader) for _ in range(20)]
    for thread in threads:
        thread.start()
    # All twenty have read and still live: none may hold a connection now.
    first_reads_done.wait(timeout=120)
    idle = idle_in_transaction(session)
    checked.wait(timeout=120)
    for thread in threads:
        thread.join()
    assert outcomes == [({"team"}, False)] * 20
    assert idle == 0


def idle_in_transaction(session) -> int:
    if session.get_bind().dialect.name != "postgresql":
        return 0
    with create_engine(store_session.get_dsn(), poolclass=NullPool).connect() as admin:
        return admin.execute(text(
            "SELECT count(*) FROM pg_stat_activity"
            " WHERE datname = current_database() AND state LIKE 'idle in transaction%'")).scalar()


def test_reads_survive_connections_the_server_ends_and_a_refused_read(session, backend):
    if backend != "postgresql":
        pytest.skip("a server ends connections")
    projects.open("team")
    admin = create_engine(store_session.get_dsn(), poolclass=NullPool)
    for _ in range(3):
        assert [project.name for project in projects.get_all_projects()] == ["team"]
        with admin.connect() as connection:
            ended = connection.execute(text(
                "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                " WHERE datname = current_database() AND pid <> pg_backend_pid()")).scalar()
        assert ended >= 1
    # A read the server refuses (a number against a text column) is rolled
    # back; the thread's next read works.
    with pytest.raises(Exception, match="operator does not exist"):
        User.lookup(5)
    assert [project.name for project in projects.get_all_projects()] == ["team"]
    admin.dispose()
