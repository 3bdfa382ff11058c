"""Minimal state kinds for tests of the scanner's state records."""

import pandas as pd

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState


class FrameState(AbstractDataState[pd.DataFrame]):
    """A minimal data-state kind over a pandas frame."""

    @property
    def features(self):
        return list(self.value.columns)

    @property
    def dataframe(self):
        return self.value

    def __len__(self):
        return self.value.shape[0]
