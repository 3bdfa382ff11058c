"""`EntityTest`: one test of the test catalogue, bound to scanned states, ranked and led to its built-in.

The catalogue, the recommenders, the daemon and the test runner build, copy, rank and run these records.
"""

from __future__ import annotations

import copy
from enum import Enum
from typing import TYPE_CHECKING, Any, Optional

from pydantic import BaseModel, Field, PrivateAttr, model_validator

from vexo_lanthor.engine.implementations.vexo_tests.vexo_test_mappings import VEXO_TEST_MAPPING
from vexo_lanthor.engine.interfaces.vexo_tests.base_test import VexoV2Test
from vexo_lanthor.engine.utils.semver_pydantic import VexoSemanticVersion

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.scanner.base_state_objects import ModelState, State
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult


class Category(str, Enum):
    GENERAL = "general"
    GREAT_EXPECTATIONS = "great_expectations"
    DATA_PATTERNS = "data_patterns"
    DISTRIBUTION_DIFFERENCES = "distribution_differences"
    MIXED_DATATYPES = "mixed_datatypes"
    ANOMALY_DETECTION = "anomaly_detection"
    UNIVARIATE = "univariate"
    MODEL = "model"
    CATEGORICAL_DATA = "categorical_data"


class TestFeatureType(str, Enum):
    # Not a test class, whatever its name says.
    __test__ = False

    CATEGORICAL = "categorical"
    NUMERICAL = "numerical"
    DATETIME = "datetime"


class TestCondition(BaseModel):
    """Preconditions a test puts on the scanned states it may be bound to."""

    __test__ = False

    number_of_datasets_required: int
    number_of_models_required: int
    minimum_number_of_dataset_features: int
    minimum_number_of_dataset_id_features: int = 0
    requires_parents: bool = False


def _binding_record(state: State) -> dict[str, Any]:
    # A state's names are a set: sorted, so the record reads the same on every run.
    return {"names": sorted(state.names), "line_no": state.line_no, "state_id": str(state.state_id)}


class EntityTest(BaseModel):
    """One catalogue test: what it is, what it needs and which scanned states it is bound to."""

    name: str
    # Declared as text without a validated default: an explicit null is refused, a missing alias is
    # filled from the name after validation.
    alias: str = None  # type: ignore[assignment]
    category: Category
    parameters: dict[str, Any]
    number_of_datasets_required: int
    number_of_models_required: int
    description: str
    feature_type: list[TestFeatureType]
    version: VexoSemanticVersion
    active: bool
    metadata: dict[str, Any] = Field(default_factory=dict)
    requires_dataset_features: bool = False
    condition: Optional[TestCondition] = None
    vaz_eligible: bool = True

    # Computed once per record against a scan; never serialised, compared or hashed; copies carry them.
    _rank: Optional[int] = PrivateAttr(default=None)
    _has_train_validation_dataset: Optional[bool] = PrivateAttr(default=None)

    @model_validator(mode="after")
    def check_alias(self) -> EntityTest:
        if self.alias is None:
            self.alias = self.name
        return self

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, EntityTest):
            return False
        # A tuple, not the concatenated text: "a1" with 2.0.0 must not equal "a" with 12.0.0.
        return (self.alias, str(self.version), self.parameters) == (
            other.alias,
            str(other.version),
            other.parameters,
        )

    def __hash__(self) -> int:
        # Over every serialised field: the recommenders' set de-duplication relies on it.
        return hash(self.to_json())

    def to_dict(self) -> dict[str, Any]:
        """The fields without `version`, enumeration members kept; whoever reads it back supplies the version."""
        return self.model_dump(exclude={"version"})

    def to_json(self) -> str:
        return self.model_dump_json()

    def update_parameters(self, state: State, parameter_name: str) -> None:
        """Bind `parameter_name` to `state` by its object id and keep the state's binding record in `metadata`."""
        self.parameters[parameter_name] = state.object_id
        if "parameters" not in self.metadata:
            self.metadata["parameters"] = {}
        self.metadata["parameters"][parameter_name] = _binding_record(state)

    def create_entity(self, state: State, features: Any) -> EntityTest:
        """A deep copy bound to the dataset `state`; a template without a "dataset" parameter is copied as is."""
        bound = copy.deepcopy(self)
        if "dataset" not in bound.parameters:
            return bound
        bound.parameters["dataset"] = state.object_id
        bound.parameters["features"] = features
        bound.metadata = {"parameters": {"dataset": _binding_record(state)}}
        return bound

    def has_train_validation_dataset(self, scan_result: AbstractCodeScannerResult) -> bool:
        """Whether a parameter holds the object id of a model's training or validation data in the scan."""
        if self._has_train_validation_dataset is not None:
            return self._has_train_validation_dataset
        if self.number_of_datasets_required == 0:
            self._has_train_validation_dataset = False
            return False
        for value in self.parameters.values():
            for model in scan_result.get_models():
                if value in _model_data_object_ids(model):
                    self._has_train_validation_dataset = True
                    return True
        self._has_train_validation_dataset = False
        return False

    def get_test_rank(self, scan_result: AbstractCodeScannerResult) -> int:
        """Rank 1 to 4, lowest first in the recommendation list; computed once per record."""
        if self._rank is not None:
            return self._rank
        if self.category == Category.MODEL:
            rank = 1
        elif self.category == Category.GENERAL:
            if self.number_of_models_required > 0:
                rank = 2
            elif self.has_train_validation_dataset(scan_result):
                rank = 3
            else:
                rank = 4
        else:
            rank = 4
        self._rank = rank
        return rank

    def get_test_details(self) -> dict[str, Optional[str]]:
        def as_text(key: str) -> Optional[str]:
            value = self.parameters.get(key)
            return None if value is None else str(value)

        return {
            "test_name": self.name,
            "description": self.description,
            "dataset_object_id": as_text("dataset"),
            "comparison_dataset_object_id": as_text("comparison_dataset"),
            "model_object_id": as_text("model"),
        }

    @property
    def test(self) -> Optional[VexoV2Test]:
        """The shared built-in instance registered under the alias, or None when there is no built-in."""
        return VEXO_TEST_MAPPING.get(self.alias)


def _model_data_object_ids(model: ModelState) -> list[Optional[int]]:
    """Object ids of a model's training data, labels and validation sets, in that order.

    A missing or empty training entry stands as None, so a parameter that is None matches it.
    """

    def object_id_or_none(state: Any) -> Optional[int]:
        # A truth test on purpose: a data state of length 0 counts as missing.
        return state.object_id if state else None

    candidates = [object_id_or_none(model.training_dataset), object_id_or_none(model.training_labels)]
    candidates.extend(state.object_id for state in model.validation_dataset)
    candidates.extend(state.object_id for state in model.validation_labels if state is not None)
    return candidates
