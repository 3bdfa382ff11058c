"""Built-in tests that run on the pandas view of one scanned data state."""
