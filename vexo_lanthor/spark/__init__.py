"""The Spark back end of the analysis library: importing it registers the Spark calculation and metric handlers.

The core drift measures, metrics and scans then answer Spark DataFrames of either class
(classic and general) through these handlers. The "predictions" handler comes with
`vexo_lanthor.spark.models`, the Spark datasets with `vexo_lanthor.spark.datasets`;
this package imports neither.
"""

from pyspark.sql.classic.dataframe import DataFrame as SparkClassicDataFrame
from pyspark.sql.dataframe import DataFrame as SparkDataFrame

from vexo_lanthor.core.calculation_handlers import register_histogram_handler
from vexo_lanthor.core.datasets.utils import register_shared_halves
from vexo_lanthor.spark._shared_halves import spark_shared_halves
from vexo_lanthor.spark.calculation_handlers import spark_histogram_handler

import vexo_lanthor.spark.metrics as _  # noqa: E402,F401  (registers the Spark metric handlers)

register_histogram_handler(SparkDataFrame, spark_histogram_handler)
register_histogram_handler(SparkClassicDataFrame, spark_histogram_handler)
# A column typed apart in the two datasets a scan compares is read as text in both, as on pandas.
register_shared_halves(spark_shared_halves)

__all__ = ["SparkClassicDataFrame", "SparkDataFrame", "register_histogram_handler", "spark_histogram_handler"]
