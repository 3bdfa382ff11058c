"""The test-log store on the engine's SQL store."""

from vexo_lanthor.engine.implementations.db.storage_test_logs import SQLiteStorageTestLogs

__all__ = ["SQLiteStorageTestLogs"]
