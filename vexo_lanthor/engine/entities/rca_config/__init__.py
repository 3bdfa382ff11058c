"""Root-cause analysis configurations and the test contexts a root-cause step runs in."""

from vexo_lanthor.engine.entities.rca_config.rca_config import (
    LineageTransitionOption,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
    VexoDataset,
    VexoModel,
    VexoRCA,
    VexoRCATransitionOptions,
    VexoTestContext,
    VexoTests,
)

__all__ = [
    "VexoDataset",
    "VexoModel",
    "VexoRCA",
    "VexoRCATransitionOptions",
    "VexoTestContext",
    "VexoTests",
    "LineageTransitionOption",
    "RCAConfig",
    "RCARecommenderConfig",
    "TransitionCondition",
]
