"""What importing the Spark package registers, checked in fresh interpreters (no Spark session is started)."""

import json
import subprocess
import sys

import pytest

REGISTRIES = """
import json, sys
import pandas as pd
from pyspark.sql.classic.dataframe import DataFrame as Classic
from pyspark.sql.dataframe import DataFrame
from vexo_lanthor.core import calculation_handlers as ch
from vexo_lanthor.core.metrics.recommender import metrics as core

def state():
    def name(f):
        return None if f is None else f.__module__ + "." + f.__name__
    out = {}
    for label, kind in (("classic", Classic), ("general", DataFrame), ("pandas", pd.DataFrame)):
        out[label] = {
            "histogram": name(ch.HISTOGRAM_CALCULATION_HANDLERS.get(kind)),
            "ks_2samp": name(ch.get_calculation_handler("ks_2samp", kind)),
            "predictions": name(ch.get_calculation_handler("predictions", kind)),
            "ndcg": name(core.get_proxy_metric_handler("ndcg", kind)),
        }
    return out

import importlib
importlib.import_module(sys.argv[1])
first = state()
importlib.import_module("vexo_lanthor.spark")
again = state()
import vexo_lanthor.spark.models
print(json.dumps([first, again, state()]))
"""

SPARK = {
    "histogram": "vexo_lanthor.spark.calculation_handlers.spark_histogram_handler",
    "ks_2samp": "vexo_lanthor.spark.calculation_handlers.spark_ks_2samp",
    "predictions": None,
    "ndcg": "vexo_lanthor.spark.metrics.recommender.metrics.spark_ndcg",
}
NOTHING = {"histogram": None, "ks_2samp": None, "predictions": None, "ndcg": None}


@pytest.mark.slow
@pytest.mark.parametrize("module", ["vexo_lanthor.spark.calculation_handlers",
                                    "vexo_lanthor.spark.datasets.base_spark_timeseries_dataset"])
def test_any_spark_module_registers_the_handlers_and_models_add_predictions(module):
    result = subprocess.run([sys.executable, "-c", REGISTRIES, module], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    first, again, with_models = json.loads(result.stdout)
    expected = {"classic": SPARK, "general": SPARK, "pandas": NOTHING}
    assert first == again == expected
    predictions = "vexo_lanthor.spark.models.model.predictions_from_sklearn"
    assert with_models == {label: dict(entries, predictions=predictions if label != "pandas" else None)
                           for label, entries in expected.items()}


def test_package_names():
    import vexo_lanthor.spark as package
    from pyspark.sql.classic.dataframe import DataFrame as Classic
    from pyspark.sql.dataframe import DataFrame

    from vexo_lanthor.core.calculation_handlers import register_histogram_handler
    from vexo_lanthor.spark.calculation_handlers import spark_histogram_handler

    assert (package.SparkClassicDataFrame, package.SparkDataFrame) == (Classic, DataFrame)
    assert package.register_histogram_handler is register_histogram_handler
    assert package.spark_histogram_handler is spark_histogram_handler
