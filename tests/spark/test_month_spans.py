"""A Spark span of months (``YearMonthIntervalType``) beside a span of days, a number and a text, no kinds
declared: pyspark cannot read such a span back into Python, so the column leaves the dataset with one warning
naming it and saying why, and the snapshot and its scans run on the rest; as the target it is refused by name.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.applicability import NotApplicableWarning

ROWS = 200


def _frame(spark):
    rng = np.random.default_rng(0)
    rows = pd.DataFrame({"x": rng.normal(size=ROWS), "c": rng.choice(["a", "b"], ROWS), "k": np.arange(ROWS) % 5,
                         "y": np.arange(ROWS) % 2})
    return spark.createDataFrame(rows).selectExpr(
        "x", "c", "make_ym_interval(cast(k as int), 1) as months", "make_dt_interval(cast(k as int), 1, 0, 0) as days",
        "y")


def test_a_span_of_months_leaves_the_dataset_with_one_warning_and_the_snapshot_runs(spark, tmp_path):
    from vexo_lanthor.core.projects import Project
    from vexo_lanthor.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    with sqlite_store(tmp_path), warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        dataset = SimpleSparkDatasetBuilder.dataset(_frame(spark), label="y", name="months")
        snapshot = Project("months").snapshots.create(name="months", dataset=dataset, comparison_dataset=dataset,
                                                      model=None)
        snapshot.scan_drift_metrics()
    assert "months" not in dataset.feature_names and {"x", "c", "days"} <= set(dataset.feature_names)
    said = {str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)
            and "'months'" in str(w.message)}
    assert said == {"Features 'months' (interval year to month) hold spans of months, which pyspark cannot read "
                    "back: they are left out of the dataset (trees, measures, scans and checksum)."}


def test_a_span_of_months_as_the_target_is_refused_by_name(spark):
    from vexo_lanthor.spark.datasets import SimpleSparkDataset

    frame = _frame(spark)
    with pytest.raises(ValueError, match="The target column 'months' holds interval year to month values"):
        SimpleSparkDataset(validation_data=frame, feature_names=["x", "c"], categorical_features=["c"],
                           target_name="months")
