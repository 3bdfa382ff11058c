"""`VexoV2Test`: the call shared by the engine's built-in tests.

A built-in takes the scanned data state as `dataset` and its own parameters as keywords, and returns
the result triple (segments, issues, issue summary); the test runner calls it through `VEXO_TEST_MAPPING`.
"""

from abc import ABC, abstractmethod

from pandas import DataFrame


class VexoV2Test(ABC):
    name: str

    @abstractmethod
    def __call__(self, *args, **kwargs) -> tuple[DataFrame, DataFrame, DataFrame]:
        pass
