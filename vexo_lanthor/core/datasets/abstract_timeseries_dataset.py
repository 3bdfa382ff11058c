"""The interface of univariate time-series datasets, read by the time-series snapshot and pipeline.

The pandas and Spark time-series datasets implement it.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Generic, TypeVar

V = TypeVar("V")


class AbstractTimeseriesDataset(ABC, Generic[V]):
    """A univariate series of observations on a time axis, with optional model predictions.

    An implementation keeps the series in ``_data``, a friendly name in ``_name``, a unique
    identifier in ``_id`` and an integrity checksum in ``_overall_checksum``.
    """

    @property
    @abstractmethod
    def data(self) -> V:
        """The raw univariate series, for example a list of floating-point values."""

    @property
    @abstractmethod
    def predictions(self) -> V:
        """The predictions of the user's model for `data`."""

    @property
    @abstractmethod
    def overall_checksum(self) -> str:
        """A checksum that verifies the integrity of the whole dataset."""

    @property
    @abstractmethod
    def id(self) -> str:
        """A unique identifier of the dataset, often derived from the checksum."""

    @property
    @abstractmethod
    def name(self) -> str:
        """A name of the dataset."""
