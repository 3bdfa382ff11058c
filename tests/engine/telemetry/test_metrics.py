"""The telemetry Event: its row, its dashboard object and its JSON text."""

import json
from datetime import UTC, datetime, timedelta, timezone
from uuid import UUID

import pytest

from vexo_lanthor.engine.telemetry import Event, Metric


def make(**changes):
    fields = dict(
        event_type="test",
        label="Drift ✓",
        user_id=UUID(int=1),
        session_id=UUID("ABCDEF01-2345-6789-ABCD-EF0123456789"),
        timestamp=datetime(2024, 5, 6, 7, 8, 9, 120000, tzinfo=UTC),
        vexo_token="",
    )
    fields.update(changes)
    return Event(**fields)


def test_dashboard_object():
    event = make()
    assert isinstance(event, Metric)
    assert list(event.to_json_dict().items()) == [
        ("userIndentifier", "00000000-0000-0000-0000-000000000001"),
        ("timestamp", "2024-05-06T07:08:09.120000+00:00"),
        ("sessionID", "abcdef01-2345-6789-abcd-ef0123456789"),
        ("accessToken", ""),
        ("eventType", "test"),
        ("label", "Drift ✓"),
    ]


def test_json_text_escapes_non_ascii_only_there():
    event = make()
    assert event.to_json() == json.dumps(event.to_json_dict())
    assert "\\u2713" in event.to_json() and "✓" not in event.to_json()


@pytest.mark.parametrize(
    ("timestamp", "text"),
    [
        (datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
        (datetime(2024, 1, 2, 3, 4, 5, tzinfo=timezone(timedelta(hours=-5))), "2024-01-02T03:04:05-05:00"),
    ],
)
def test_timestamp_text(timestamp, text):
    assert make(timestamp=timestamp).to_json_dict()["timestamp"] == text


def test_row_holds_the_uuid_bytes():
    row = make().to_model()
    assert row.user_id == bytes(15) + b"\x01"
    assert row.session_id == UUID("abcdef01-2345-6789-abcd-ef0123456789").bytes
    assert (row.event_type, row.label, row.vexo_token) == ("test", "Drift ✓", "")
    assert row.timestamp.tzinfo is UTC


def test_record_semantics():
    assert make() == make()
    assert list(make().to_dict()) == ["event_type", "label", "user_id", "session_id", "timestamp", "vexo_token"]
    assert isinstance(make().to_dict()["user_id"], UUID)
    with pytest.raises(TypeError):
        {make()}
