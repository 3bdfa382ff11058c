"""Data guardians: enforce the data firewall's recommendation texts on a table.

`DataFirewall.create_data_guardian` makes a guardian on its table and hands it the recommendations;
`ThresholdGuardian` reads a minimum and a maximum back out of each text and checks the named column.
"""

from __future__ import annotations

import re
from abc import ABC, abstractmethod
from typing import Any

import pandas as pd

# Numbers as the texts write them: an optional sign only with a decimal point; no exponent form.
_NUMBER = re.compile(r"[-+]?\d*\.\d+|\d+")


class DataValidationError(Exception):
    """Custom exception to be raised when data validation fails."""


class BaseDataGuardian(ABC):
    """Abstract base class for Data Guardians.

    A guardian holds the table it validates (``data``, not copied) and enforces
    recommendations given as a mapping from feature name to text.
    """

    def __init__(self, data: pd.DataFrame) -> None:
        self.data = data

    @abstractmethod
    def apply_recommendations(self, recommendations: dict[str, Any]) -> None:
        """Apply the recommendations to the dataset, enforcing rules and thresholds.

        Raises `DataValidationError` if the data violate any enforced rule.
        """


class ThresholdGuardian(BaseDataGuardian):
    """ThresholdGuardian implements the BaseDataGuardian to enforce threshold-based recommendations.

    Each text yields at most a minimum and a maximum; a column value strictly
    beyond one is a violation, and every violation is reported in one error.
    """

    def apply_recommendations(self, recommendations: dict[str, Any]) -> None:
        """Check every recommended feature that is a column against its thresholds; raise on any violation."""
        violations = []
        for feature, recommendation in recommendations.items():
            if feature not in self.data.columns:
                continue
            thresholds = self._parse_thresholds(recommendation)
            column = self.data[feature]
            # Missing values compare false both ways, so they never violate a bound.
            if "min" in thresholds and (column < thresholds["min"]).any():
                violations.append(f"Feature '{feature}' has values below the minimum threshold of "
                                  f"{thresholds['min']}.")
            if "max" in thresholds and (column > thresholds["max"]).any():
                violations.append(f"Feature '{feature}' has values above the maximum threshold of "
                                  f"{thresholds['max']}.")
        if violations:
            raise DataValidationError("Data validation failed:\n" + "\n".join(violations))

    def _parse_thresholds(self, recommendation: str) -> dict[str, float]:
        """The "min" and "max" a text states, from the numbers it holds in text order.

        "below" gives the first number as minimum, "above" as maximum, "between" the first two as both, and
        the numerical outlier text ("Minimum threshold ... Maximum threshold ...") the first two as well; a
        later rule overwrites an earlier one. Every number counts, also digits inside a feature name.
        """
        numbers = [float(number) for number in _NUMBER.findall(recommendation)]
        thresholds: dict[str, float] = {}
        if not numbers:
            return thresholds
        lowered = recommendation.lower()
        if "below" in lowered:
            thresholds["min"] = numbers[0]
        if "above" in lowered:
            thresholds["max"] = numbers[0]
        if "between" in lowered and len(numbers) >= 2:
            thresholds["min"], thresholds["max"] = numbers[0], numbers[1]
        if "Minimum threshold" in recommendation and "Maximum threshold" in recommendation and len(numbers) >= 2:
            thresholds["min"], thresholds["max"] = numbers[0], numbers[1]
        return thresholds
