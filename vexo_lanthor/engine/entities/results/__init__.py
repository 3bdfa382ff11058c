"""Results of test runs and of root-cause analyses."""

from vexo_lanthor.engine.entities.results.entity_test_result import EntityTestResult
from vexo_lanthor.engine.entities.results.rca_result import RCAResults

__all__ = ["EntityTestResult", "RCAResults"]
