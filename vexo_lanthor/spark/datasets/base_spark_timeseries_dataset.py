"""`SparkTimeSeriesDataset`: a time series held in a Spark DataFrame, with optional predictions.

The time-series pipeline's metric step reads its frames and column names; the checksum
and id come from the series frame's content hash.
"""

from __future__ import annotations

from typing import Dict, Optional

from pyspark.sql import DataFrame as SparkDataFrame

from vexo_lanthor.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from vexo_lanthor.spark.datasets.utils import hash_df


class SparkTimeSeriesDataset(AbstractTimeseriesDataset[SparkDataFrame]):
    """A series frame, an optional predictions frame and the names of the time, value and series-id columns.

    Nothing is checked or cached: the checksum and id run the content hash of the series
    frame at each read.
    """

    def __init__(
        self,
        data: SparkDataFrame,
        name: str = "SparkTimeSeriesDataset",
        predictions: SparkDataFrame = None,
        time_col: str = "timestamp",
        value_col: str = "value",
        id_col: Optional[str] = None,
    ):
        """Initialize a SparkTimeSeriesDataset.

        :param data: The Spark DataFrame that contains the time-series data.
        :param name: the dataset name
        :param predictions: predictions of a model for the series
        :param time_col: name of the timestamp column in ``data``
        :param value_col: name of the numeric value column in ``data``
        :param id_col: (Optional) ID column if you have multiple distinct time-series.
            If omitted, we treat the dataset as a single series or aggregated.
        """
        self._data = data
        self._name = name
        self._predictions = predictions
        self._time_col = time_col
        self._value_col = value_col
        self._id_col = id_col

    @property
    def data(self) -> SparkDataFrame:
        """Return the underlying Spark DataFrame."""
        return self._data

    @property
    def predictions(self) -> Optional[SparkDataFrame]:
        """Return the underlying predictions Spark DataFrame."""
        return self._predictions

    @property
    def time_identifier(self) -> str:
        """Column name for the time variable."""
        return self._time_col

    @property
    def value_identifier(self) -> str:
        """Column name for the numeric value of interest."""
        return self._value_col

    @property
    def id_identifier(self) -> Optional[str]:
        """If you have multiple series in one DF, name of the grouping column."""
        return self._id_col

    @property
    def backend(self) -> str:
        """Specifies the data-processing backend (Spark for time-series)."""
        return "SPARK_TIMESERIES"

    @property
    def overall_checksum(self) -> str:
        """Return an overall checksum for the dataset."""
        return format(hash_df(self._data), "x")

    @property
    def name(self) -> str:
        """A friendly name for the dataset."""
        return self._name

    @property
    def id(self) -> str:
        """A unique ID for the dataset."""
        return "ts_" + self.overall_checksum[:8]

    def checksum(self) -> Dict[str, str]:
        """If you want segment-based checksums, adapt here."""
        return {"full_data": format(hash_df(self._data), "x")}
