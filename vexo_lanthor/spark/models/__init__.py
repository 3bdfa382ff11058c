"""Spark models: predictions kept in a Spark DataFrame, and the "predictions" handler for Spark data.

Importing this package registers the handler; the Spark package root does not import it.
"""

from vexo_lanthor.spark.models.model import SparkPrecalculatedModel, predictions_from_sklearn

__all__ = ["SparkPrecalculatedModel", "predictions_from_sklearn"]
