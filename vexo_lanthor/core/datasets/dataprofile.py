"""Records in which a dataset describes its columns: feature kinds, feature profiles and data profiles.

The dataset implementations fill them; charting stores them and the expectations
integration turns them into expectations.
"""

import math
from dataclasses import dataclass, field
from enum import Enum
from typing import List, Optional


class FeatureType(Enum):
    Categorical = 1
    Continuous = 2
    ID = 3
    Date = 4


class DatasetType(Enum):
    Base = 1
    Comparison = 2


@dataclass(frozen=True, eq=False)
class FeatureDataProfile:
    """Profile of one column under one row condition; identified by (feature, condition)."""

    feature: str
    type: FeatureType = FeatureType.Continuous
    distinct_values: int = 0
    minimum: float = math.nan
    maximum: float = math.nan
    missing_values: int = 0
    missing_values_percentage: float = 0.0
    condition: Optional[str] = None

    def __post_init__(self) -> None:
        # A column label need not be text (0 in a headerless table, a tuple); only blank text is empty.
        if isinstance(self.feature, str) and not self.feature.strip():
            raise ValueError("The feature data profile must have a non-empty feature name")

    def __hash__(self) -> int:
        return hash((self.feature, self.condition))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, FeatureDataProfile):
            return NotImplemented
        return (self.feature, self.condition) == (other.feature, other.condition)


@dataclass
class DataProfile:
    """Profile of a dataset: one feature profile per (feature, condition), in the order added."""

    name: str
    type: DatasetType = DatasetType.Base
    hash: str = ""
    feature_profiles: List[FeatureDataProfile] = field(default_factory=list)

    def add_feature_profile(self, afeature_profile: FeatureDataProfile) -> None:
        if afeature_profile in self.feature_profiles:
            raise ValueError(f'A profile for "{afeature_profile.feature}" already exists.')
        self.feature_profiles.append(afeature_profile)
