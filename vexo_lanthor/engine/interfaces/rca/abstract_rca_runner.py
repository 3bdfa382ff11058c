"""`AbstractRCARunner`: runs an RCA configuration from a starting test context over one code scan.

`run` belongs to the class: a runner keeps nothing between runs. The types of its signature are named,
not loaded, so this module loads nothing of the engine.
"""

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.rca_config import RCAConfig, VexoTestContext
    from vexo_lanthor.engine.entities.results import RCAResults
    from vexo_lanthor.engine.interfaces.db import StorageTestLogs
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class AbstractRCARunner(ABC):
    @classmethod
    @abstractmethod
    def run(
        cls,
        rca_config: "RCAConfig",
        test_context: "VexoTestContext",
        code_scanner_result: "AbstractCodeScannerResult",
        logs_storage: "StorageTestLogs | None" = None,
    ) -> "RCAResults":
        """The RCA results of `rca_config` walked from `test_context` over the scan's states; the test
        logs go to `logs_storage` when one is given."""
