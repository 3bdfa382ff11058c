"""The interface of the test-log store."""

from vexo_lanthor.engine.interfaces.db.storage_test_logs import StorageTestLogs

__all__ = ["StorageTestLogs"]
