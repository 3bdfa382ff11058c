"""Validated records of the engine: scanner states, test and RCA configurations, results."""
