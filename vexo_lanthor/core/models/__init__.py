"""Model wrappers: user classifiers, the scikit-learn defaults and stored predictions."""

from vexo_lanthor.core.models.model import (
    BaseModel,
    DefaultLogisticRegression,
    DefaultRandomForestClassifier,
    Model,
    PrecalculatedModel,
)

__all__ = [
    "BaseModel",
    "DefaultLogisticRegression",
    "DefaultRandomForestClassifier",
    "Model",
    "PrecalculatedModel",
]
