import uuid
from datetime import UTC, datetime, timedelta

import pytest
from sqlalchemy import text
from sqlalchemy.exc import IntegrityError

from vexo_lanthor.engine.db import db
from vexo_lanthor.engine.db.models import (
    EngineBase,
    EngineConfigRecord,
    EngineMigrationRecord,
    EngineSchemaVersionRecord,
    ModelTestLogs,
    TelemetryEvent,
)
from vexo_lanthor.engine.db.models import telemetry_event


@pytest.fixture
def session(fresh_store):
    return db.engine_get_session()


def raw(session, sql):
    return session.execute(text(sql)).all()


def test_metadata_holds_exactly_the_engine_tables():
    assert set(EngineBase.metadata.tables) == {"config", "migration", "schema_version", "test_logs", "telemetry_event"}


class TestConfig:
    def test_get_missing_and_set_insert_then_replace(self, session):
        assert EngineConfigRecord.get(session, "k") is None
        EngineConfigRecord.set(session, "k", "one")
        EngineConfigRecord.set(session, "k", "two")
        assert raw(session, "select key, CAST(value AS TEXT) from config where key = 'k'") == [("k", '"two"')]
        assert EngineConfigRecord.get(session, "k") == "two"

    def test_set_is_visible_to_another_session(self, session):
        EngineConfigRecord.set(session, "k", "v")
        other = db.get_scoped_session().session_factory()
        try:
            assert EngineConfigRecord.get(other, "k") == "v"
        finally:
            other.close()

    @pytest.mark.parametrize("value", ["", 0, False, "nan"])
    def test_falsy_values_read_back_as_stored(self, session, value):
        EngineConfigRecord.set(session, "k", value)
        session.expire_all()
        assert EngineConfigRecord.get(session, "k") == value

    def test_none_is_stored_as_json_null(self, session):
        EngineConfigRecord.set(session, "k", None)
        assert raw(session, "select CAST(value AS TEXT) from config where key = 'k'") == [("null",)]
        assert EngineConfigRecord.get(session, "k") is None

    def test_non_finite_float_reads_back_as_text(self, session):
        EngineConfigRecord.set(session, "k", float("inf"))
        session.expire_all()
        assert EngineConfigRecord.get(session, "k") == "inf"

    def test_current_project_id(self, session):
        assert EngineConfigRecord.get_current_project_id(session) is None
        EngineConfigRecord.set(session, EngineConfigRecord.CURRENT_PROJECT, 7)
        assert EngineConfigRecord.get_current_project_id(session) == 7
        EngineConfigRecord.set(session, EngineConfigRecord.CURRENT_PROJECT, "p")
        assert EngineConfigRecord.get_current_project_id(session) == "p"

    def test_str(self):
        assert str(EngineConfigRecord(key="uuid", value="abc")) == "<VEXO:Config uuid=abc>"


class TestMigrationBookkeeping:
    def test_date_defaults_to_utc_insert_time_and_explicit_date_is_kept(self, session):
        before = datetime.now(UTC).replace(tzinfo=None)
        session.add(EngineMigrationRecord(name="a.sql"))
        session.add(EngineMigrationRecord(name="b.sql", date=datetime(2020, 1, 2, 3, 4, 5)))
        session.commit()
        a = session.get(EngineMigrationRecord, "a.sql")
        assert before - timedelta(seconds=1) <= a.date <= datetime.now(UTC).replace(tzinfo=None)
        assert session.get(EngineMigrationRecord, "b.sql").date == datetime(2020, 1, 2, 3, 4, 5)

    @pytest.mark.parametrize(("version", "text_"), [(12, "<VEXO:Schema version 12>"), (0, "<VEXO:Schema version 0>")])
    def test_schema_version_repr(self, version, text_):
        assert repr(EngineSchemaVersionRecord(version=version)) == text_


class TestTestLogs:
    def make_row(self, **overrides):
        values = dict(
            run_id=bytes(16),
            test_name="zscore",
            test_params={"column": "a", "threshold": float("nan")},
            test_started=datetime(2026, 1, 2, 3, 4, 5, tzinfo=UTC),
            test_finished=datetime(2026, 1, 2, 3, 4, 5, 120000, tzinfo=UTC),
            result={"segments": [{"x": 1}], "issues": [], "issue_summary": {}},
            project=None,
            pipeline=None,
        )
        values.update(overrides)
        return ModelTestLogs(**values)

    def test_in_memory_row_keeps_utc_offset(self):
        out = self.make_row().to_json()
        assert out["run_id"] == "zzzz"
        assert out["test_started"] == "2026-01-02T03:04:05+00:00"

    def test_round_trip_through_the_store(self, session):
        run_id = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0").bytes
        session.add(self.make_row(run_id=run_id))
        session.commit()
        session.close()
        row = session.query(ModelTestLogs).one()
        assert row.to_json() == {
            "run_id": "&i<X6R_7MH&i<X6R_7MH",
            "test_name": "zscore",
            "test_params": {"column": "a", "threshold": "nan"},
            "test_started": "2026-01-02T03:04:05",
            "test_finished": "2026-01-02T03:04:05.120000",
            "result": {"segments": [{"x": 1}], "issues": [], "issue_summary": {}},
            "project": None,
            "pipeline": None,
        }
        assert len(row.to_json()["run_id"]) == 20

    def test_absent_result_is_json_null(self, session):
        session.add(self.make_row(result=None))
        session.commit()
        assert raw(session, "select CAST(result AS TEXT) from test_logs") == [("null",)]
        session.expire_all()
        assert session.query(ModelTestLogs).one().to_json()["result"] is None


class TestTelemetryEvent:
    def make_event(self, token="secret-token", **overrides):
        values = dict(
            user_id=uuid.UUID(int=1).bytes,
            session_id=uuid.UUID("12345678-9abc-def0-1234-56789abcdef0").bytes,
            timestamp=datetime(2026, 3, 4, 5, 6, 7, 890000, tzinfo=UTC),
            event_type="scan",
            label=None,
            vexo_token=token,
        )
        values.update(overrides)
        return TelemetryEvent(**values)

    def test_token_is_not_readable_in_the_raw_column_and_read_back_in_clear(self, session, user_dirs):
        session.add(self.make_event())
        session.commit()
        (stored,) = raw(session, "select vexo_token from telemetry_event")[0]
        assert "secret-token" not in stored
        session.close()
        (row,) = session.query(TelemetryEvent).all()
        session.close()  # to_json must not need the session
        assert row.to_json() == {
            "userIndentifier": 'zzz!!!!"',
            "sessionID": "&i<X6R_7MH&i<X6R_7MH",
            "eventType": "scan",
            "label": None,
            "timestamp": "2026-03-04T05:06:07.890000",
            "accessToken": "secret-token",
        }
        key_file = user_dirs[1] / telemetry_event.TOKEN_KEY_FILE
        assert key_file.stat().st_mode & 0o777 == 0o600

    def test_token_key_comes_from_the_setting_when_set(self, session, user_dirs, monkeypatch):
        from cryptography.fernet import Fernet

        monkeypatch.setenv(telemetry_event.TOKEN_KEY_SETTING, Fernet.generate_key().decode())
        session.add(self.make_event())
        session.commit()
        session.expire_all()
        assert session.query(TelemetryEvent).one().vexo_token == "secret-token"
        assert not (user_dirs[1] / telemetry_event.TOKEN_KEY_FILE).exists()

    def test_clear_token_cached_by_older_rows_is_delivered(self, session):
        session.execute(
            text("insert into telemetry_event values (:u, :s, '2026-01-01 00:00:00.000000', 'e', 'l', 'clear')"),
            {"u": bytes(16), "s": bytes(16)},
        )
        session.commit()
        assert session.query(TelemetryEvent).one().to_json()["accessToken"] == "clear"

    def test_undecryptable_token_is_dropped_not_raised(self, session, user_dirs, monkeypatch):
        from cryptography.fernet import Fernet

        session.add(self.make_event())
        session.commit()
        session.close()
        monkeypatch.setenv(telemetry_event.TOKEN_KEY_SETTING, Fernet.generate_key().decode())
        rows = session.query(TelemetryEvent).all()
        assert [r.to_json()["accessToken"] for r in rows] == [None]
        assert rows[0].event_type == "scan"

    def test_same_user_session_and_time_cannot_be_stored_twice(self, session):
        session.add(self.make_event())
        session.commit()
        session.add(self.make_event())
        with pytest.raises(IntegrityError):
            session.commit()
        session.rollback()

    def test_in_memory_time_has_offset_and_zero_microseconds_no_fraction(self):
        event = self.make_event(timestamp=datetime(2026, 3, 4, 5, 6, 7, tzinfo=UTC))
        assert event.to_json()["timestamp"] == "2026-03-04T05:06:07+00:00"
