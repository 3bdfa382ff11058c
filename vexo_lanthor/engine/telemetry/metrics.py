"""Usage telemetry records: `Event` with its engine-store row and dashboard forms.

The telemetry sender makes one `Event` per recorded use ("scan" or "test"),
sends its `to_json_dict` form and caches its `to_model` row when sending fails.
"""

from __future__ import annotations

import dataclasses
import json
from abc import ABC
from datetime import datetime
from typing import TYPE_CHECKING, Any
from uuid import UUID

if TYPE_CHECKING:
    from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent


class Metric(ABC):  # noqa: B024 - a marker base: the sender keeps a list of these
    """Abstract base of telemetry records."""


@dataclasses.dataclass
class Event(Metric):
    """One usage event of the editor daemon."""

    event_type: str
    label: str
    user_id: UUID
    session_id: UUID
    timestamp: datetime
    vexo_token: str

    def to_model(self) -> TelemetryEvent:
        """A new, unsaved engine-store row caching this event."""
        from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent

        return TelemetryEvent(
            user_id=self.user_id.bytes,
            session_id=self.session_id.bytes,
            timestamp=self.timestamp,
            event_type=self.event_type,
            label=self.label,
            vexo_token=self.vexo_token,
        )

    def to_dict(self) -> dict[str, Any]:
        return dataclasses.asdict(self)

    def to_json(self) -> str:
        return json.dumps(self.to_json_dict())

    def to_json_dict(self) -> dict[str, str]:
        """The object the dashboard receives for this event (the key spelling is the dashboard's)."""
        return {
            "userIndentifier": str(self.user_id),
            "timestamp": self.timestamp.isoformat(),
            "sessionID": str(self.session_id),
            "accessToken": self.vexo_token,
            "eventType": self.event_type,
            "label": self.label,
        }
