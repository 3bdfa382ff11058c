"""Data-state kinds for table-like values: pandas, NumPy, Polars, Spark and TensorFlow.

Importing this module registers each kind whose library can be imported with
`DataStateFactory`, in a fixed order that decides which kind a value gets; the
scanner entities package imports it before any scan.
"""

import math
import os
from collections.abc import Hashable, Iterable, Sequence
from typing import Any, Union

import numpy as np
import pandas as pd

try:
    import polars as pl
except ImportError:
    pl = None

try:
    from pyspark.sql import DataFrame as SparkDataFrame

    pyspark_available = True
except ImportError:
    pyspark_available = False

try:
    # Set before TensorFlow loads (and whether or not it is installed) so
    # that importing it stays quiet.
    os.environ["TF_CPP_MIN_LOG_LEVEL"] = "3"
    import tensorflow as tf
except ImportError:
    tf = None

try:
    import tensorflow.data as tf_data
except ImportError:
    tf_data = None

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, DataStateType
from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory
from vexo_lanthor.engine.utils.data_utils import unique_cols_for_dataframe


# The role as generated names embed it: DataStateType.GENERIC, not "generic".
_NAME_ROLE = f"{DataStateType.__name__}.{DataStateType.GENERIC.name}"


def generated_names(prefix: str, numbers: Iterable[int]) -> list[str]:
    """Column names of a value without labels of its own, the same in every role its state plays.

    The root-cause walk matches a column of a state with the same column of its parents by name: an
    array handed to ``fit`` or ``score`` (whose state then plays the features' or labels' role) keeps
    the names it had as plain data, the names its parents' columns have.
    """
    return [f"{prefix}_{_NAME_ROLE}_col{k}" for k in numbers]


def flat_width(dims: Sequence[Any]) -> Any:
    """Number of columns an array of these dimensions gives once every axis after the first is folded
    into one; None when one of those axes has no fixed size."""
    if any(d is None for d in dims[1:]):
        return None
    return math.prod(dims[1:])


def as_two_dimensional(array: np.ndarray) -> np.ndarray:
    """The array as rows by columns: axes after the first folded into one (pandas takes two at most)."""
    if array.ndim <= 2:
        return array
    return array.reshape(array.shape[0], math.prod(array.shape[1:]))


def tensorflow_cardinality_length(cardinality: Any) -> int:
    """Length of a dataset from its reported cardinality.

    TensorFlow reports an infinite or undetermined size as a negative marker;
    such a dataset counts 0 samples, so its length and truth value never fail.
    """
    count = int(cardinality)
    return count if count >= 0 else 0


def tensor_feature_names(dims: Sequence[Any]) -> list[str]:
    """Names of a tensor of these static dimensions, numbered from zero."""
    width = flat_width(dims) if len(dims) > 1 else None
    if width is None:
        return generated_names("tensor", [1])
    return generated_names("tensor", range(width))


def dataset_feature_names(dataset: Any, element_spec: Any, tensor_spec_type: Any) -> list:
    """Feature names of a TensorFlow dataset from its element spec."""
    if isinstance(element_spec, dict):
        return list(element_spec.keys())
    if isinstance(element_spec, tuple):
        try:
            count = len(dataset._tensors)
        except AttributeError:
            # Without the tensors of the dataset, the element spec's own entries are counted.
            return generated_names("tensorflow_dataset", range(1, len(element_spec)))
        return generated_names("tensorflow_dataset", range(2, count + 1))
    if tensor_spec_type is not None and isinstance(element_spec, tensor_spec_type):
        return generated_names("tensorflow_dataset", [1])
    return []


def dataset_frame(elements: Iterable[Any]) -> pd.DataFrame:
    """One row per dataset element: every component of the element flattened and laid side by side,
    in tuple or key order; columns "col_0", "col_1", ..."""
    rows = []
    for element in elements:
        components = element.values() if isinstance(element, dict) else element
        if isinstance(components, (tuple, list)) or isinstance(element, dict):
            rows.append(np.concatenate([np.ravel(np.asarray(c)) for c in components]))
        else:
            rows.append(np.ravel(np.asarray(components)))
    array = np.vstack(rows) if rows else np.empty((0, 0))
    return pd.DataFrame(array, columns=[f"col_{k}" for k in range(array.shape[1])])


@DataStateFactory.register(pd.Series)
@DataStateFactory.register(pd.DataFrame)
class DataframeState(AbstractDataState[Union[pd.Series, pd.DataFrame]]):
    """Implementation of AbstractDataState for pandas & polars dataframes and series."""

    @property
    def features(self) -> Sequence[Hashable]:
        if isinstance(self.value, pd.Series):
            name = self.value.name
            return [str(name)] if name else ["0"]
        return unique_cols_for_dataframe(self.value)

    @property
    def names_its_own_columns(self) -> bool:
        return not (isinstance(self.value, pd.Series) and self.value.name is None)

    @property
    def dataframe(self) -> pd.DataFrame:
        # A deep copy: callers may change the view, never the user's data
        # (to_frame alone shares the series' values).
        if isinstance(self.value, pd.Series):
            frame = self.value.to_frame().copy()
            # The one column carries the one feature name, so every feature is
            # a label of the view (a series named "" or False included).
            frame.columns = self.features
            return frame
        frame = self.value.copy()
        frame.columns = unique_cols_for_dataframe(frame)
        return frame

    def __len__(self) -> int:
        return self.value.shape[0]


@DataStateFactory.register(np.ndarray)
class NumpyArrayState(AbstractDataState[np.ndarray]):
    """Implementation of AbstractDataState for numpy arrays."""

    @property
    def features(self) -> Sequence[Hashable]:
        if self.value.dtype.names is not None:
            return list(self.value.dtype.names)
        if len(self.value.shape) > 1:
            return generated_names("ndarray", range(1, flat_width(self.value.shape) + 1))
        return generated_names("ndarray", [1])

    @property
    def names_its_own_columns(self) -> bool:
        return self.value.dtype.names is not None

    @property
    def dataframe(self) -> pd.DataFrame:
        array = as_two_dimensional(self.value)
        # pandas wraps a plain array without copying it (a structured one is
        # copied field by field): a caller changing the view would change the
        # user's array.
        return pd.DataFrame(array, columns=self.features, copy=array.dtype.names is None)

    @property
    def takes_tests(self) -> bool:
        # ``np.array(0.5)``, ``np.squeeze(X[:1, :1])`` and an ``np.nditer`` target hold one value on no axis.
        return self.value.ndim > 0

    def __len__(self) -> int:
        return len(self.value)


if pl is not None:

    @DataStateFactory.register(pl.DataFrame)
    @DataStateFactory.register(pl.Series)
    class PolarsDataFrameState(AbstractDataState[Union[pl.DataFrame, pl.Series]]):
        """Implementation of AbstractDataState for polars dataframes."""

        @property
        def features(self) -> Sequence[Hashable]:
            if isinstance(self.value, pl.Series):
                return [str(self.value.name)]
            return list(self.value.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            if isinstance(self.value, pl.Series):
                return self.value.to_pandas().to_frame()
            return self.value.to_pandas()

        def __len__(self) -> int:
            return len(self.value)

    @DataStateFactory.register(pl.LazyFrame)
    class PolarsLazyDataFrameState(AbstractDataState[pl.LazyFrame]):
        """Implementation of AbstractDataState for polars dataframes."""

        @property
        def features(self) -> Sequence[Hashable]:
            # The resolved schema: the query itself does not run.
            return self.value.collect_schema().names()

        @property
        def dataframe(self) -> pd.DataFrame:
            return self.value.collect().to_pandas()

        def __len__(self) -> int:
            return int(self.value.select(pl.len()).collect().item())

        @property
        def is_lazy(self) -> bool:
            return True


if pyspark_available:

    @DataStateFactory.register(SparkDataFrame)
    class SparkDataFrameState(AbstractDataState[SparkDataFrame]):
        """Implementation of AbstractDataState for Spark dataframes."""

        @property
        def features(self) -> Sequence[Hashable]:
            return list(self.value.columns)

        @property
        def dataframe(self) -> pd.DataFrame:
            return self.value.toPandas()

        def __len__(self) -> int:
            # Runs a job over the whole frame, and so does a truth test.
            return self.value.count()

        @property
        def is_lazy(self) -> bool:
            return True


if tf is not None and tf_data is not None:

    @DataStateFactory.register(tf_data.Dataset)
    class TensorflowDatasetState(AbstractDataState[tf_data.Dataset]):
        """Implementation of AbstractDataState for tensorflow Datasets."""

        @property
        def features(self) -> Sequence[Hashable]:
            return dataset_feature_names(self.value, self.value.element_spec, tf.TensorSpec)

        @property
        def dataframe(self) -> pd.DataFrame:
            # A dataset has no array of its own: its elements are read one by one.
            return dataset_frame(self.value.as_numpy_iterator())

        def __len__(self) -> int:
            return tensorflow_cardinality_length(self.value.cardinality())

    @DataStateFactory.register(tf.Tensor)
    class TensorflowTensorState(AbstractDataState[tf.Tensor]):
        """Implementation of AbstractDataState for tensorflow Tensors."""

        @property
        def features(self) -> Sequence[Hashable]:
            return tensor_feature_names(list(self.value.shape))

        @property
        def names_its_own_columns(self) -> bool:
            return False

        @property
        def dataframe(self) -> pd.DataFrame:
            return pd.DataFrame(as_two_dimensional(self.value.numpy()), columns=self.features)

        def __len__(self) -> int:
            first = self.value.shape[0]
            return 0 if first is None else first
