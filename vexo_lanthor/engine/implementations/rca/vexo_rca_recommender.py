"""`VexoRCARecommender`: the RCA configuration of the pool for a test run that found issues, or none.

The answer is a copy of the pool's configuration with the run's parameters filled into its overridable
test parameters; the pool's own record never changes, so two answers never share their values.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

import pandas as pd

from vexo_lanthor.engine.interfaces.rca import AbstractRCARecommender
from vexo_lanthor.engine.rca import RCAConfigTestPool

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.rca_config import RCAConfig
    from vexo_lanthor.engine.entities.results import EntityTestResult


class VexoRCARecommender(AbstractRCARecommender):
    def __init__(self, rca_test_pool: Optional[RCAConfigTestPool] = None) -> None:
        self.rca_config_pool = RCAConfigTestPool() if rca_test_pool is None else rca_test_pool

    def recommend(self, test_config: EntityTestResult) -> Optional[RCAConfig]:
        """The pool's configuration for the run's test name, overridden with the run's parameters, when
        the run's issues table has rows; else None."""
        if test_config.result is None:
            return None
        issues = test_config.result[1]
        if not isinstance(issues, pd.DataFrame) or len(issues) == 0:
            return None
        if test_config.test_name not in self.rca_config_pool:
            return None
        # A copy: the pool's record is shared by every recommendation for the test name, and a
        # configuration handed out earlier must keep the parameters of its own run.
        rca_config = self.rca_config_pool[test_config.test_name].rca_config.model_copy(deep=True)
        rca_config.apply_test_overrides(test_config.test_params)
        return rca_config
