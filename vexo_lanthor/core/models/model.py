"""VEXO Core data model representations

One wrapper surface (`fit`, `predict`, `score`, a label and a kind `NAME`) over
user classifiers, the scikit-learn defaults and a table of stored predictions;
scans, pipelines, snapshots and the test runner use it.
"""

from __future__ import annotations

import contextlib
from typing import Iterator, Protocol, runtime_checkable

import pandas as pd
from pandas.api.types import is_bool_dtype, is_numeric_dtype

from vexo_lanthor._missing import missing_mask
from vexo_lanthor._ordering import plain
from vexo_lanthor._uuids import time_based_uuid as _time_based_uuid

# scikit-learn is imported where it is used: loading it costs over a second,
# and importing the models package must stay cheap.



@runtime_checkable
class ModelClassifierProtocol(Protocol):
    """A protocol that defines the interface for classifier models."""

    def fit(self, X: object, y: object) -> ModelClassifierProtocol: ...

    def predict(self, X: object) -> object: ...


@runtime_checkable
class ScorerProtocol(Protocol):
    """A protocol for scoring the predictions of a classifier model."""

    def score(self, x: object, y: object) -> float: ...


# How scikit-learn's input checks begin a message about the target ("Input y contains NaN.").
_TARGET_CHECK = "Input y "
# ... and about the features ("Input X contains NaN.").
_FEATURES_CHECK = "Input X "


@contextlib.contextmanager
def _naming_columns(X: object, operation: str, y: object = None) -> Iterator[None]:
    """Name the columns a ``ValueError`` or ``TypeError`` of a model's ``operation`` is about.

    A model that takes numbers only fails on a text column with a message that names a value
    ("could not convert string to float: 'male'"); the text columns of ``X`` are named in front of
    it. A message about the target ("Input y contains NaN") names the target instead, and so does any
    other failure of a fit whose target has missing cells and whose features are numbers: a target of text,
    booleans or categories with gaps stops a model in words of its own ("Input contains NaN", "boolean
    value of NA is ambiguous", an order of text against None), where its twin of numbers is named.
    """
    try:
        yield
    except (ValueError, TypeError) as error:
        if len(error.args) == 1 and isinstance(error.args[0], str):
            message = error.args[0]
            text = []
            if isinstance(X, pd.DataFrame):
                text = [label for label, dtype in X.dtypes.items()
                        if not (is_numeric_dtype(dtype) or is_bool_dtype(dtype))]
            if message.startswith(_TARGET_CHECK) or (not text and not message.startswith(_FEATURES_CHECK)
                                                     and _has_missing_cells(y)):
                name = getattr(y, "name", None)
                target = "its target" if name is None else f"the target {plain(name)!r}"
                error.args = (f"Model {operation} on {target}: {message}",)
            elif text:
                names = ", ".join(repr(plain(label)) for label in text)
                error.args = (f"Model {operation} on a table whose feature(s) {names} are not numbers: "
                              f"{message}",)
        raise


def _has_missing_cells(y: object) -> bool:
    if y is None:
        return False
    try:
        return bool(missing_mask(y).any())
    except (TypeError, ValueError):
        return False


class BaseModel:
    NAME = "BaseModel"

    def __init__(
        self,
        *,
        model_fitted: ModelClassifierProtocol | None = None,
        model_architecture: ModelClassifierProtocol | None = None,
        model_label: str | None = None,
    ):
        self.model_architecture = model_architecture
        self.model_fitted = model_fitted
        self._model_fit_run = False
        if model_label is None:
            model_label = f"{type(self).NAME}_{_time_based_uuid()}"
        self.model_label = model_label

    def fit(self, X: object, y: object) -> ModelClassifierProtocol:
        """Run the model fit"""
        if self.model_architecture is not None:
            # Both assigned only after fit returns: a failed fit leaves the
            # wrapper as it was.
            with _naming_columns(X, "fit", y):
                self.model_fitted = self.model_architecture.fit(X, y)
            self._model_fit_run = True
        return self

    def predict(self, X: object) -> object:
        """Predict"""
        if self.model_fitted is None:
            raise ValueError("Model not fitted")
        with _naming_columns(X, "predict"):
            return self.model_fitted.predict(X)

    def score(self, x: object, y: object) -> float:
        if self.model_fitted is None:
            raise ValueError("Fit model before calculating the score.")
        if isinstance(self.model_fitted, ScorerProtocol) and self.model_fitted is not self:
            return self.model_fitted.score(x, y)
        from sklearn.metrics import accuracy_score

        return accuracy_score(y, self.predict(x))

    @property
    def has_model_fit_run(self) -> bool:
        return self._model_fit_run

    @property
    def isfitted(self) -> bool:
        return self.model_fitted is not None


class Model(BaseModel):
    """User supplied dataset model"""

    NAME = "UserModel"

    def __init__(
        self,
        model_architecture: ModelClassifierProtocol | None = None,
        model_fitted: ModelClassifierProtocol | None = None,
        model_label: str | None = None,
    ):
        if model_architecture is None and model_fitted is None:
            raise ValueError("model_architecture or model_fitted must be provided")
        super().__init__(
            model_architecture=model_architecture,
            model_fitted=model_fitted,
            model_label=model_label,
        )


def _plain_target(y: object) -> object:
    """A target column as the kind it stands for (`plain_kind`: decimals as their floats, Arrow values as numpy's),
    what the library's own models are fitted on: scikit-learn takes no class labels of decimals."""
    if not isinstance(y, pd.Series):
        return y
    from vexo_lanthor._kinds import needs_plain_kind, plain_kind

    if not needs_plain_kind(y.dtype):
        return y
    twin = plain_kind(y)
    return y if twin is None else twin


class _LibraryModel(BaseModel):
    """A model of the library's own, fitted on a target of any kind as on its twin of plain numbers or text."""

    def fit(self, X: object, y: object) -> ModelClassifierProtocol:
        return super().fit(X, _plain_target(y))


class DefaultRandomForestClassifier(_LibraryModel):
    """Wrapper for sklearn Random Forest Classifier"""

    NAME = "RandomForest"

    def __init__(self, model_label=None, **kwargs):
        # Further keyword arguments are accepted for compatibility but never
        # reach the forest: its settings are fixed so results are repeatable.
        from sklearn.ensemble import RandomForestClassifier

        forest = RandomForestClassifier(
            n_estimators=100,
            min_samples_leaf=3,
            max_features=0.5,
            max_depth=30,
            n_jobs=-1,
            oob_score=False,
            random_state=4,
        )
        super().__init__(model_architecture=forest, model_label=model_label)


class DefaultLogisticRegression(_LibraryModel):
    """Wrapper for sklearn Logistic Regression model"""

    NAME = "LogisticRegression"

    def __init__(self, model_label: str | None = None):
        from sklearn.linear_model import LogisticRegression

        regression = LogisticRegression(random_state=4, max_iter=1000)
        super().__init__(model_architecture=regression, model_label=model_label)


class PrecalculatedModel(BaseModel):
    NAME = "Precalculated"

    def __init__(self, features: pd.DataFrame, prediction_label: str, model_label: str | None = None):
        self.features = features.reset_index(drop=True)
        self.prediction_label = prediction_label
        # Its own architecture and fitted model: fitted from the start, and
        # `score` falls back to the accuracy of `predict`.
        super().__init__(model_architecture=self, model_fitted=self, model_label=model_label)

    def fit(self, X: object, y: object) -> PrecalculatedModel:
        return self

    def predict(self, X: object) -> object:
        if isinstance(X, pd.DataFrame):
            query = pd.DataFrame(X, columns=list(X.columns))
        else:
            feature_columns = [c for c in self.features.columns if c != self.prediction_label]
            if isinstance(X, pd.Series):
                # The frame constructor would select the Series by its name and
                # give no row at all for any other name: take its values.
                X = X.to_numpy()
            query = pd.DataFrame(X, columns=feature_columns)
        join_columns = list(query.columns)
        # The last stored row wins when two agree on every join column.
        stored = self.features.drop_duplicates(subset=join_columns, keep="last")
        result = query.reset_index(drop=True).merge(stored, on=join_columns, how="left")
        predictions = result[self.prediction_label]
        if predictions.isna().any():
            raise ValueError("Attempt to predict for non-precalculated value(s).")
        return predictions.reset_index(drop=True).rename(self.prediction_label)
