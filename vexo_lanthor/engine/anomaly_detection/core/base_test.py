"""`BaseTest`: the interface of the statistical anomaly tests that the data firewall runs by name.

A test examines one DataFrame and returns a dictionary of findings. Per-column tests key it by column
label; an anomaly test reports "test", "test_type" ("anomaly"), "lower_bound", "upper_bound",
"outlier_indices", "outlier_values" (the i-th belonging to the i-th index) and "outlier_count"; a
regularity test reports "test", "test_type" ("regularity"), "pattern_detected", "lower_bound",
"upper_bound" and "occurence" (spelt so). Each test may add keys of its own.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any

import pandas as pd

TEST_TYPES = ("anomaly", "regularity")


class BaseTest(ABC):
    """An anomaly test (outliers) or a regularity test (a pattern the data follows)."""

    def __init__(self, test_type: str) -> None:
        if test_type not in TEST_TYPES:
            raise ValueError("test_type must be either 'anomaly' or 'regularity'")
        self.test_type = test_type

    @abstractmethod
    def run_test(self, data: pd.DataFrame) -> dict[str, Any]:
        """Execute the test on the given DataFrame.

        Returns:
            A dictionary containing the test results for each relevant column.
        """

    @abstractmethod
    def get_relevant_columns(self, data: pd.DataFrame) -> list[str]:
        """The labels of the columns of `data` that the test examines, in frame order."""
