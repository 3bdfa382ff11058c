"""The engine store's declarative base and table classes; importing this
package declares all five tables on ``EngineBase``."""

from vexo_lanthor.engine.db.models.base import EngineBase
from vexo_lanthor.engine.db.models.config import EngineConfigRecord
from vexo_lanthor.engine.db.models.migration import EngineMigrationRecord
from vexo_lanthor.engine.db.models.model_test import ModelTestLogs
from vexo_lanthor.engine.db.models.schemaversion import EngineSchemaVersionRecord
from vexo_lanthor.engine.db.models.telemetry_event import TelemetryEvent

__all__ = [
    "EngineBase",
    "EngineConfigRecord",
    "EngineMigrationRecord",
    "ModelTestLogs",
    "EngineSchemaVersionRecord",
    "TelemetryEvent",
]
