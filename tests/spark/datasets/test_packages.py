"""The public names of the Spark datasets and builders packages, whichever module is imported first."""

import json
import subprocess
import sys

import pytest

import vexo_lanthor.spark.datasets as datasets
import vexo_lanthor.spark.datasets.builders as builders
from vexo_lanthor.spark.datasets import bias_spark_dataset, simple_spark_dataset
from vexo_lanthor.spark.datasets.builders import bias_dataset_builder, simple_dataset_builder

# Binding order: both dataset classes before the builders package, which binds the bias builder first.
BOUND = ["SimpleSparkDataset", "SparkEmbeddingsDataset", "SparkRecommenderDataset", "BiasSparkDataset",
         "BiasSparkDatasetBuilder", "SimpleSparkDatasetBuilder", "SparkTimeSeriesDataset"]
EXPORTED = ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
            "SparkRecommenderDataset", "SparkEmbeddingsDataset", "SparkTimeSeriesDataset"]

PROBE = """
import json, sys
import {first}
datasets = sys.modules["vexo_lanthor.spark.datasets"]
builders = sys.modules["vexo_lanthor.spark.datasets.builders"]
print(json.dumps({{
    "bound": [name for name in vars(datasets) if name[:1].isupper()],
    "exported": datasets.__all__,
    "builders": builders.__all__,
    "same": datasets.BiasSparkDatasetBuilder is builders.BiasSparkDatasetBuilder,
    "session": __import__("pyspark.sql", fromlist=["SparkSession"]).SparkSession.getActiveSession() is not None,
}}))
"""


def test_packages_export_their_names_in_order():
    assert datasets.__all__ == EXPORTED
    assert builders.__all__ == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert datasets.__doc__ is None and builders.__doc__ is None
    namespace = {}
    exec("from vexo_lanthor.spark.datasets import *", namespace)
    assert namespace["SimpleSparkDataset"] is simple_spark_dataset.SimpleSparkDataset
    assert namespace["BiasSparkDataset"] is bias_spark_dataset.BiasSparkDataset
    assert namespace["SimpleSparkDatasetBuilder"] is builders.SimpleSparkDatasetBuilder \
        is simple_dataset_builder.SimpleSparkDatasetBuilder
    assert namespace["BiasSparkDatasetBuilder"] is bias_dataset_builder.BiasSparkDatasetBuilder
    for hidden in ("SparkDatasetError", "SimpleSparkPredictionCache", "BiasSparkPredictionCache"):
        assert hidden not in namespace and not hasattr(datasets, hidden) and not hasattr(builders, hidden)
    assert issubclass(simple_dataset_builder.SparkDatasetError, Exception)
    assert simple_dataset_builder.SparkDatasetError.__bases__ == (Exception,)


@pytest.mark.slow
@pytest.mark.parametrize("first", [
    "vexo_lanthor.spark.datasets.builders",
    "vexo_lanthor.spark.datasets.builders.bias_dataset_builder",
])
def test_any_first_import_loads_the_same_names_in_the_same_order(first):
    result = subprocess.run([sys.executable, "-c", PROBE.format(first=first)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    loaded = json.loads(result.stdout)
    assert loaded["bound"] == BOUND
    assert loaded["exported"] == EXPORTED
    assert loaded["builders"] == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    # Loading starts no Spark session.
    assert loaded["same"] is True and loaded["session"] is False
