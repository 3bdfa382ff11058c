"""Usage telemetry of the editor daemon: events, the sender with its cache, the installation id."""

from vexo_lanthor.engine.telemetry.base_telemetry import BaseTelemetry
from vexo_lanthor.engine.telemetry.metrics import Event, Metric
from vexo_lanthor.engine.telemetry.telemetry import Telemetry
from vexo_lanthor.engine.telemetry.utils import get_anonymous_user_id

__all__ = ["BaseTelemetry", "Event", "Metric", "Telemetry", "get_anonymous_user_id"]
