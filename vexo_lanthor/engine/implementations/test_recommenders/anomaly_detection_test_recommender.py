"""`AnomalyDetectionTestRecommender`: data-pattern tests mined from a data state's own rows.

The state's table, without the identifier columns known along its lineage, goes to the association-rule
engine; the data profiler cleans the expectations it returns and marks those a language model judged
valid (none unless language models are switched on); each becomes an `EntityTest` bound to the state's
object id. Not among the recommenders the daemon runs: a caller hands the class to a repository itself.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Union

from vexo_lanthor.engine.anomaly_detection.core.wrapper_classes import RuleEngine
from vexo_lanthor.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler import DataProfiler
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.entities.test_config import EntityTest
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender
from vexo_lanthor.engine.utils._ordering import set_text

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import State

MININUM_SAMPLE_SIZE = 1000
MININUM_SUPPORT = 0.05
# Fixed in the call.
MINIMUM_CONFIDENCE = 0.9
MINIMUM_COLUMNS = 2


class AnomalyDetectionTestRecommender(BaseTestRecommender):
    input_state_type = AbstractDataState

    def recommend(self, state: State, target_state: Union[State, list[State], None] = None) -> list[EntityTest]:
        """A method that returns test recommendations for a single data set."""
        if not isinstance(state, AbstractDataState) or state.is_lazy:
            return []
        try:
            return self._mined_tests(state)
        # Interrupts and exit requests are not failures of the mining: they reach the caller.
        except Exception as error:
            self.logger.error(f"Error {error} while finding recommendations for {set_text(state.names)}. "
                              "No recommendations obtained.")
            return []

    def _mined_tests(self, state: AbstractDataState) -> list[EntityTest]:
        optimizer = RulesEngineParamOptimizer()
        view = state.dataframe
        identifiers = state.id_features_in_lineage
        working = view.drop(columns=[label for label in view.columns if label in identifiers]) if identifiers \
            else view
        if working.shape[1] < MINIMUM_COLUMNS or len(working) < MININUM_SAMPLE_SIZE:
            return []
        engine = RuleEngine(dataframe=working, optimizer=optimizer)
        expectations = engine.generate_expectations(min_confidence_threshold=MINIMUM_CONFIDENCE,
                                                    min_support_threshold=MININUM_SUPPORT)
        profiler = DataProfiler(state.value)
        if not isinstance(expectations, list):
            raise ValueError("Unexpected output from rules engine")
        dumped = [expectation.model_dump() for expectation in expectations]
        filtered = DataProfiler.filter_expectations(expectations=dumped, profiler=profiler)
        tests = [EntityTest.model_validate(expectation) for expectation in filtered]
        for test in tests:
            test.parameters["dataset"] = state.object_id
        return tests
