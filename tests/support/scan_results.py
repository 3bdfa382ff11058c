"""A small stand-in for the scan result store: the three look-ups the test and RCA records use."""

from typing import Optional

import pandas as pd

from vexo_lanthor.engine.entities.scanner import DataframeState, ModelState


class Classifier:
    """Anything with fit and predict counts as a classifier."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return [0] * len(x)


def frame_state(frame: pd.DataFrame, *names: str, line_no: int = 1) -> DataframeState:
    return DataframeState(line_no=line_no, value=frame, names=set(names))


def model_state(*names: str, line_no: int = 1, **data_states) -> ModelState:
    return ModelState(line_no=line_no, value=Classifier(), names=set(names), **data_states)


class ScanResultStandIn:
    """Holds states in insertion order and answers like the scan result store."""

    def __init__(self, *states):
        self.states = list(states)
        self.model_queries = 0

    def get_models(self) -> list[ModelState]:
        self.model_queries += 1
        return [state for state in self.states if isinstance(state, ModelState)]

    def get_dataframe_state_by_object_id(self, object_id: int) -> Optional[DataframeState]:
        return next(
            (s for s in self.states if isinstance(s, DataframeState) and s.object_id == object_id), None
        )

    def get_model_state_by_object_id(self, object_id: int) -> Optional[ModelState]:
        return next((s for s in self.states if isinstance(s, ModelState) and s.object_id == object_id), None)
