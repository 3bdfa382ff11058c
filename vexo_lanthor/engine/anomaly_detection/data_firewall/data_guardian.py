"""Data guardians: enforce the data firewall's recommendation texts on a table.

`DataFirewall.create_data_guardian` makes a guardian on its table and hands it the recommendations;
`ThresholdGuardian` reads a minimum and a maximum back out of each text and checks the named column.
"""

from __future__ import annotations

import itertools
import re
from abc import ABC, abstractmethod
from typing import Any

import pandas as pd

# A number as a text writes it: digits with or without a point, an optional exponent, and a sign
# unless the sign joins it to a word or a number before it (the dash of "1-5" is no minus).
_NUMBER = re.compile(r"(?:(?<![\w.])[-+])?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


def _numbers_after(text: str, phrase: str, count: int, *, any_case: bool) -> list[float] | None:
    """The ``count`` numbers that follow the first ``phrase`` of ``text``, or None when it has fewer."""
    found_phrase = re.search(re.escape(phrase), text, flags=re.IGNORECASE if any_case else 0)
    if found_phrase is None:
        return None
    found = [float(match.group()) for match in itertools.islice(_NUMBER.finditer(text, found_phrase.end()), count)]
    return found if len(found) == count else None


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
            thresholds = self._parse_thresholds(recommendation, feature)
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

    def _parse_thresholds(self, recommendation: str, feature: Any = None) -> dict[str, float]:
        """The "min" and "max" a text states, each read where the text states it.

        "below X" gives X as minimum, "above X" as maximum, "between X and Y" both, and the numerical
        outlier text ("Minimum threshold ... X, Maximum threshold ... Y") both as well; a later rule
        overwrites an earlier one. A bound is the number that follows its keyword, never one before
        it: the feature name the text opens with ("For feature 's1': ...") holds no bound, and the
        feature's quoted name is left out altogether, so neither its digits nor a keyword inside it
        counts.
        """
        text = recommendation
        if feature is not None and isinstance(text, str):
            for quote in ("'", '"'):
                text = text.replace(f"{quote}{feature}{quote}", quote * 2)
        thresholds: dict[str, float] = {}
        if (below := _numbers_after(text, "below", 1, any_case=True)) is not None:
            thresholds["min"] = below[0]
        if (above := _numbers_after(text, "above", 1, any_case=True)) is not None:
            thresholds["max"] = above[0]
        if (between := _numbers_after(text, "between", 2, any_case=True)) is not None:
            thresholds["min"], thresholds["max"] = between
        minimum = _numbers_after(text, "Minimum threshold", 1, any_case=False)
        maximum = _numbers_after(text, "Maximum threshold", 1, any_case=False)
        if minimum is not None and maximum is not None:
            thresholds["min"], thresholds["max"] = minimum[0], maximum[0]
        return thresholds
