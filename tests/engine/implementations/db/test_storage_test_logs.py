"""`SQLiteStorageTestLogs` on a fresh engine store per test on SQLite and PostgreSQL: rows, filters, failures."""

import importlib
import threading
import uuid
from datetime import datetime, timedelta, timezone

import numpy as np
import pandas as pd
import pytest
import psycopg
from sqlalchemy import select
from sqlalchemy.engine import make_url
from sqlalchemy.exc import IntegrityError, OperationalError

from vexo_lanthor.engine.db import db

from vexo_lanthor.engine.db.db import engine_get_session
from vexo_lanthor.engine.db.models import ModelTestLogs
from vexo_lanthor.engine.entities.results import EntityTestResult
from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
from vexo_lanthor.engine.interfaces.db import StorageTestLogs

T0 = datetime(2024, 5, 1, 12, 0, tzinfo=timezone.utc)


@pytest.fixture
def logs(engine_store_on_each_backend):
    return SQLiteStorageTestLogs()


def run(name="z_score", started=T0, result=None, **fields):
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={"dataset": 12, "threshold": 3.0},
                            test_started=started, test_finished=started + timedelta(seconds=1), result=result,
                            **fields)


def stored(logs):
    return logs.get()


def test_packages_and_interface():
    assert importlib.import_module("vexo_lanthor.engine.interfaces.db").__all__ == ["StorageTestLogs"]
    assert importlib.import_module("vexo_lanthor.engine.implementations.db").__all__ == ["SQLiteStorageTestLogs"]
    with pytest.raises(TypeError):
        StorageTestLogs()
    assert list(SQLiteStorageTestLogs.operator_map) == ["eq", "ge", "gt", "le", "lt", "between", "in"]


def test_a_run_becomes_one_row_with_its_tables_as_json(logs):
    segments = pd.DataFrame({"name": ["global"], "mask": [pd.Series([True])], "rows": [3]}, index=[7])
    issues = pd.DataFrame({"feature": ["a", "b"], "value": [1.5, np.nan]})
    summary = pd.DataFrame({"name": ["z"], "features": [{"a"}], "when": [pd.Timestamp("2024-01-01")]})
    result = run(result=(segments, issues, summary), project="p", pipeline="q")
    logs.store(result)
    [row] = stored(logs)
    assert len(row.run_id) == 16 and uuid.UUID(bytes=row.run_id) == result.run_id
    assert (row.test_name, row.test_params, row.project, row.pipeline) == ("z_score", result.test_params, "p", "q")
    assert row.test_started == T0.replace(tzinfo=None)
    assert list(row.result) == ["segments", "issues", "issue_summary"]
    assert row.result == {
        "segments": [{"name": "global", "rows": 3}],
        "issues": [{"feature": "a", "value": 1.5}, {"feature": "b", "value": None}],
        "issue_summary": [{"name": "z", "features": ["a"], "when": 1704067200000}],
    }
    assert row.to_json()["test_name"] == "z_score"


@pytest.mark.parametrize(
    "result, document",
    [
        (None, None),
        ((None, None, None), {"segments": {}, "issues": {}, "issue_summary": {}}),
        ((None, pd.DataFrame(), {"a": 1}), {"segments": {}, "issues": [], "issue_summary": {}}),
        # A scan that finds no segments returns a table without columns, "mask" included.
        ((pd.DataFrame(), pd.Series([1, None]), None), {"segments": [], "issues": [1.0, None], "issue_summary": {}}),
        ((pd.DataFrame(columns=["name"]), None, None, "ignored"), {"segments": [], "issues": {}, "issue_summary": {}}),
    ],
    ids=["no result", "three nones", "empty issues", "segments without rows", "fourth element"],
)
def test_result_documents(logs, result, document):
    logs.store(run(result=result))
    assert stored(logs)[0].result == document


@pytest.mark.parametrize(
    "argument, error, message",
    [
        ({}, ValueError, "'EntityTestResult' required as input, '<class 'dict'>' provided"),
        ((run(),), ValueError, "'EntityTestResult' required as input, '<class 'tuple'>' provided"),
        ([run(), {"not": "a result"}], AttributeError, None),
        (run(result=(pd.DataFrame({"name": ["s"]}), None, None)), KeyError, "mask"),
        (run(result=(None, None)), IndexError, None),
    ],
    ids=["dictionary", "tuple", "list with a dictionary", "segments rows without mask", "short result"],
)
def test_bad_input_writes_nothing(logs, argument, error, message):
    with pytest.raises(error) as raised:
        logs.store(argument)
    if message:
        assert message in str(raised.value)
    assert not logs.db_session.new
    assert stored(logs) == []


def test_a_list_is_stored_with_one_commit(logs, monkeypatch):
    commits = []
    original = logs.db_session.commit
    monkeypatch.setattr(logs.db_session, "commit", lambda: (commits.append(1), original())[1])
    logs.store([])
    assert commits == [1]
    # A read ends its transaction too: only the commits of the writes are counted.
    assert stored(logs) == []
    commits.clear()
    logs.store([run("a"), run("b")])
    assert commits == [1]
    assert sorted(row.test_name for row in stored(logs)) == ["a", "b"]


def test_a_failed_commit_is_rolled_back_and_the_session_keeps_working(logs):
    first = run("first")
    logs.store(first)
    duplicate = run("duplicate")
    duplicate.run_id = first.run_id
    with pytest.raises(IntegrityError):
        logs.store(duplicate)
    logs.store(run("later"))
    assert sorted(row.test_name for row in stored(logs)) == ["first", "later"]
    # Another store on the same thread shares the session, and sees the same rows.
    assert SQLiteStorageTestLogs().db_session is logs.db_session is engine_get_session()


def on_postgresql():
    return db.engine_get_dsn().startswith("postgresql")


def server_sessions(state=None):
    """The other sessions on the store's PostgreSQL database (those in ``state`` only, when given)."""
    url = make_url(db.engine_get_dsn())
    with psycopg.connect(host=url.query["host"], user=url.username, dbname=url.database, autocommit=True) as conn:
        rows = conn.execute("SELECT pid, state FROM pg_stat_activity WHERE datname = current_database()"
                            " AND pid <> pg_backend_pid()").fetchall()
    return [pid for pid, found in rows if state is None or found == state]


def end_server_sessions():
    """What an administrator's ``pg_terminate_backend`` does to every other session of the database."""
    url = make_url(db.engine_get_dsn())
    with psycopg.connect(host=url.query["host"], user=url.username, dbname=url.database, autocommit=True) as conn:
        conn.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                     " WHERE datname = current_database() AND pid <> pg_backend_pid()")


def test_twenty_threads_that_each_read_once_hold_no_connection_and_no_transaction(logs):
    logs.store(run("one"))
    threads_count = 20  # more than the pool's 5 connections and 10 extra ones
    have_read, release = threading.Barrier(threads_count + 1), threading.Event()
    found, errors = [], []

    def read_once_and_stay():
        try:
            found.append([row.test_name for row in SQLiteStorageTestLogs().get()])
        except Exception as error:
            errors.append(error)
        finally:
            have_read.wait(90)
            release.wait(90)  # the thread, and its session, live on as a daemon's do

    threads = [threading.Thread(target=read_once_and_stay) for _ in range(threads_count)]
    for thread in threads:
        thread.start()
    try:
        have_read.wait(90)
        assert errors == [] and found == [["one"]] * threads_count
        assert db.engine_get_engine().pool.checkedout() == 0
        if on_postgresql():
            assert server_sessions("idle in transaction") == []
    finally:
        release.set()
        for thread in threads:
            thread.join(90)
    assert not logs.db_session.in_transaction()


def test_a_read_that_meets_a_dropped_connection_costs_that_read_only(logs):
    if not on_postgresql():
        pytest.skip("a server ends the connection")
    logs.store(run("before"))
    # A pooled connection that the server ended while idle is replaced unseen.
    end_server_sessions()
    assert [row.test_name for row in logs.get()] == ["before"]
    # One ended while the session was inside a transaction fails the call that meets it...
    logs.db_session.execute(select(1))
    end_server_sessions()
    with pytest.raises(OperationalError):
        logs.get(test_name="before")
    # ...and nothing after it: the thread's next write and read work.
    logs.store(run("after"))
    assert sorted(row.test_name for row in logs.get()) == ["after", "before"]
    assert server_sessions("idle in transaction") == []


def test_rows_read_keep_their_values_after_the_read_ended(logs):
    logs.store(run("kept", project="p"))
    [row] = logs.get()
    logs.store(run("other"))
    assert (row.test_name, row.project, row.to_json()["test_name"]) == ("kept", "p", "kept")
    assert not logs.db_session.in_transaction()


@pytest.fixture
def five(logs):
    logs.store([run("a", T0), run("b", T0 + timedelta(hours=1)), run("c", T0 + timedelta(hours=2)),
                run(None, T0 + timedelta(hours=3)), run("a", T0 + timedelta(hours=4))])
    return logs


def started(hours):
    return (T0 + timedelta(hours=hours)).replace(tzinfo=None)


@pytest.mark.parametrize(
    "filters, expected",
    [
        ({}, ["a", "a", "b", "c", None]),
        ({"test_name": "a"}, ["a", "a"]),
        ({"test_name_eq": "a"}, ["a", "a"]),
        ({"test_name": None}, [None]),
        ({"test_name_in": ["a", "b"]}, ["a", "a", "b"]),
        ({"test_name_in": []}, []),
        ({"test_started_between": (started(1), started(3))}, ["b", "c", None]),
        ({"test_name": "a", "test_started_ge": started(1)}, ["a"]),
        ({"test_started_gt": started(3), "test_started_lt": started(5)}, ["a"]),
        ({"test_started_le": started(0)}, ["a"]),
    ],
    ids=lambda value: str(value)[:40],
)
def test_filters(five, filters, expected):
    rows = five.get(**filters)
    assert all(isinstance(row, ModelTestLogs) for row in rows)
    assert sorted((row.test_name for row in rows), key=lambda name: (name is None, name)) == expected


def test_positional_arguments_are_ignored_and_run_ids_compare_as_bytes(five):
    assert len(five.get("ignored", 1)) == 5
    wanted = [row.run_id for row in five.get(test_name_in=["a", "b"])]
    assert len(wanted) == 3 and all(len(run_id) == 16 for run_id in wanted)
    assert sorted(row.run_id for row in five.get(run_id_in=wanted)) == sorted(wanted)


@pytest.mark.parametrize("name", ["test_name__eq", "color", "_private", "metadata", "to_json", "registry",
                                  "test_name_like", "1run_id"])
def test_only_columns_with_an_operator_may_filter(five, name):
    with pytest.raises(TypeError) as raised:
        five.get(**{name: "x"})
    assert str(raised.value) == f"get() got unexpected keyword argument '{name}'"


RUN_ID_FORMS = {"UUID": lambda rid: rid, "text": str, "upper-case text": lambda rid: str(rid).upper(),
                "hex text": lambda rid: rid.hex, "bytes": lambda rid: rid.bytes}


@pytest.mark.parametrize("operator", ["", "_eq", "_in"])
@pytest.mark.parametrize("form", list(RUN_ID_FORMS.values()), ids=list(RUN_ID_FORMS))
def test_a_run_is_found_by_its_uuid_its_text_and_its_bytes(logs, form, operator):
    """The id the entity carries (`EntityTestResult.run_id`, a `uuid.UUID`) finds its row, as its text and
    its bytes do, on each back end."""
    wanted, other = run("wanted"), run("other")
    logs.store([wanted, other])
    value = form(wanted.run_id)
    rows = logs.get(**{f"run_id{operator}": [value] if operator == "_in" else value})
    assert [row.test_name for row in rows] == ["wanted"] and rows[0].run_id == wanted.run_id.bytes
    assert logs.get(run_id=uuid.uuid4()) == []


def test_a_run_id_text_that_is_no_uuid_is_refused_by_name(logs):
    with pytest.raises(ValueError, match="^The run_id filter 'not-a-run' is no UUID$"):
        logs.get(run_id="not-a-run")
    assert not logs.db_session.in_transaction()


# A collection given to an "in" filter, in each form a user holds one: every form finds the same rows.
COLLECTIONS = {
    "list": list,
    "tuple": tuple,
    "set": set,
    "Series": pd.Series,
    "Index": pd.Index,
    "object array": lambda values: np.array(values, dtype=object),
    "array": np.array,
    "generator": lambda values: (value for value in values),
}


@pytest.mark.parametrize("collection", list(COLLECTIONS.values()), ids=list(COLLECTIONS))
@pytest.mark.parametrize("form", list(RUN_ID_FORMS.values()), ids=list(RUN_ID_FORMS))
def test_an_in_filter_takes_its_values_in_any_collection(logs, form, collection):
    wanted = [run("first"), run("second")]
    logs.store(wanted + [run("other")])
    values = collection([form(result.run_id) for result in wanted])
    rows = logs.get(run_id_in=values)
    assert sorted(row.test_name for row in rows) == ["first", "second"]
    names = collection(["first", "other"])
    assert sorted(row.test_name for row in logs.get(test_name_in=names)) == ["first", "other"]


def test_a_bytes_array_keeps_the_trailing_zero_bytes_of_an_id(logs):
    result = run("zero")
    result.run_id = uuid.UUID(bytes=result.run_id.bytes[:15] + b"\0")
    logs.store([result, run("other")])
    assert [row.test_name for row in logs.get(run_id_in=np.array([result.run_id.bytes]))] == ["zero"]


def test_a_between_filter_takes_its_bounds_as_a_series(five):
    bounds = pd.Series([started(1), started(3)])
    assert sorted((row.test_name for row in five.get(test_started_between=bounds)),
                  key=lambda name: (name is None, name)) == ["b", "c", None]
    assert [row.test_name for row in five.get(test_name=np.str_("c"))] == ["c"]


# Each form an instant filter's value takes: Python's, pandas', numpy's of several units, and in collections.
INSTANT_FORMS = {
    "datetime": lambda moment: moment,
    "Timestamp": pd.Timestamp,
    "datetime64[ns]": lambda moment: np.datetime64(moment, "ns"),
    "datetime64[us]": lambda moment: np.datetime64(moment, "us"),
    "datetime64[s]": lambda moment: np.datetime64(moment, "s"),
}
INSTANT_FILTERS = {
    "between": (lambda form: {"test_started_between": (form(started(1)), form(started(3)))}, ["b", "c", None]),
    "in": (lambda form: {"test_started_in": [form(started(0)), form(started(2))]}, ["a", "c"]),
    "ge": (lambda form: {"test_started_ge": form(started(3))}, ["a", None]),
    "le": (lambda form: {"test_started_le": form(started(1))}, ["a", "b"]),
    "eq": (lambda form: {"test_started": form(started(2))}, ["c"]),
}


@pytest.mark.parametrize("operator", list(INSTANT_FILTERS))
@pytest.mark.parametrize("form", list(INSTANT_FORMS))
def test_an_instant_filter_finds_its_rows_whatever_holds_the_instant(five, form, operator):
    filters, expected = INSTANT_FILTERS[operator]
    rows = five.get(**filters(INSTANT_FORMS[form]))
    assert sorted((row.test_name for row in rows), key=lambda name: (name is None, name)) == expected


@pytest.mark.parametrize("collection", ["Series", "DatetimeIndex", "array"])
def test_instants_in_a_column_of_datetime64_find_their_rows(five, collection):
    moments = pd.to_datetime([started(0), started(2)])
    values = {"Series": pd.Series(moments), "DatetimeIndex": moments, "array": moments.to_numpy()}[collection]
    assert values.dtype == np.dtype("datetime64[ns]")
    assert sorted(row.test_name for row in five.get(test_started_in=values)) == ["a", "c"]
    assert sorted((row.test_name for row in five.get(test_started_between=values)),
                  key=lambda name: (name is None, name)) == ["a", "b", "c"]
