"""`PandasTimeSeriesDataset`: a univariate series on a `DatetimeIndex`, with optional predictions.

Users make it directly; the time-series snapshot and pipeline read it through
`AbstractTimeseriesDataset`.
"""

from __future__ import annotations

import hashlib
from typing import Union

import pandas as pd

from vexo_lanthor.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vexo_lanthor.core.datasets.utils import hash_pandas_df

_ID_BITS_MASK = (1 << 63) - 1


def name_digits(name) -> int:
    """A stable number of at most 19 digits for ``name``, the same in every process.

    The empty name gives 0. The interpreter's own ``hash`` of a text is salted per
    process, so an id made from it would change from run to run.
    """
    if isinstance(name, str):
        text = name
    else:
        hash(name)  # an unhashable name is refused as before
        text = repr(name)
    if text == "":
        return 0
    digest = hashlib.blake2b(text.encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "big") & _ID_BITS_MASK


class PandasTimeSeriesDataset(AbstractTimeseriesDataset):
    """A time series held as the caller's own pandas Series or DataFrame (not copied)."""

    def __init__(
        self,
        data: Union[pd.DataFrame, pd.Series],
        name: str,
        predictions: Union[pd.DataFrame, pd.Series] = None,
        dataset_id: str = None,
        overall_checksum: str = None,
    ):
        """
        :param data: the univariate time-series values, on a `DatetimeIndex`
        :param name: a friendly name
        :param predictions: the univariate time-series predictions
        :param dataset_id: generated from the name when not provided
        :param overall_checksum: a precomputed checksum, computed from the data when not provided
        """
        self._data = data
        self._name = name
        self._predictions = predictions
        if not isinstance(self._data.index, pd.DatetimeIndex):
            raise ValueError("'data' must be timeseries data with timeseries index")
        self._id = dataset_id if dataset_id else f"ts_{name_digits(name)}"
        if overall_checksum:
            self._overall_checksum = overall_checksum
        else:
            frame = data if isinstance(data, pd.DataFrame) else data.to_frame()
            self._overall_checksum = hash_pandas_df(frame)

    @property
    def data(self) -> Union[pd.DataFrame, pd.Series]:
        """The univariate time-series data."""
        return self._data

    @property
    def predictions(self) -> Union[pd.DataFrame, pd.Series]:
        return self._predictions

    @property
    def overall_checksum(self) -> str:
        """A checksum that verifies the integrity of the whole dataset."""
        return self._overall_checksum

    @property
    def id(self) -> str:
        """A unique identifier of the dataset, often derived from the checksum."""
        return self._id

    @property
    def name(self) -> str:
        """A name of the dataset."""
        return self._name
