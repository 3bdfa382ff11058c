"""Client of the hosted dashboard (login, usage activities, daemon errors)."""

from vexo_lanthor.engine.client.http_client import send_user_telemetry_to_dashboard

__all__ = ["send_user_telemetry_to_dashboard"]
