"""The charted histograms a Spark dataset counts for many columns together are those it charts one at a time.

A generated table of kinds (floats with NaN and infinities, whole floats, only infinities, nothing
present, one value, small and wide integers, decimals whole or not, booleans, text with few and with
more than a chart's values, an instant, odd names), with and without missing values, is charted
column by column (`charted_histogram`) and together (`generate_summary_histograms`, which asks the
dataset for all its columns at once); each column's bars must be the same, at several bucket counts.
"""

from __future__ import annotations

import datetime
import math
from decimal import Decimal

import numpy as np
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.charting import MAX_CHARTED_VALUES, charted_histogram, generate_summary_histograms
from vexo_lanthor.spark.datasets import SimpleSparkDataset

pytestmark = pytest.mark.slow

N_ROWS = 360

COLUMNS = {
    # name: (Spark type, value of row i)
    "x": ("double", lambda i, r: float(r.normal())),
    "x inf": ("double", lambda i, r: [math.inf, -math.inf, math.nan][i % 3] if i % 40 == 0 else float(r.normal())),
    "f32": ("float", lambda i, r: float(np.float32(r.normal()))),
    "whole double": ("double", lambda i, r: math.inf if i == 7 else float(i % 12)),
    "only inf": ("double", lambda i, r: [math.inf, -math.inf, math.nan][i % 3]),
    "one value": ("double", lambda i, r: 2.5),
    "small int": ("int", lambda i, r: int(i % 9) - 4),
    "byte": ("tinyint", lambda i, r: int(i % 5)),
    "short": ("smallint", lambda i, r: int(i % 150)),
    "wide id": ("bigint", lambda i, r: 2**60 + 3 * i),
    "dec": ("decimal(38,18)", lambda i, r: Decimal(f"{r.normal():.6f}")),
    "whole dec": ("decimal(10,0)", lambda i, r: Decimal(i % 7)),
    "flag": ("boolean", lambda i, r: bool(i % 3)),
    "text": ("string", lambda i, r: ["u", "v", "w", "x"][i % 4 if i % 5 else 0]),
    "free text": ("string", lambda i, r: f"t{i % 170}"),
    "when": ("timestamp", lambda i, r: datetime.datetime(2024, 1, 1) + datetime.timedelta(hours=int(i % 30))),
    "a.b `c": ("bigint", lambda i, r: int(i % 4)),
}


def _frame(spark, missing: bool):
    rng = np.random.default_rng(3)
    names = list(COLUMNS)
    rows = []
    for i in range(N_ROWS):
        row = [make(i, rng) for _, make in COLUMNS.values()]
        if missing:
            # Each column misses a few rows of its own (a NaN for a float, else a null).
            row = [(math.nan if COLUMNS[name][0] in ("double", "float") and i % 2 else None)
                   if (i + place) % 11 == 0 and name != "y" else value for place, (name, value) in
                   enumerate(zip(names, row))]
        rows.append([*row, i % 2])
    schema = ", ".join(f"`{name.replace('`', '``')}` {kind}" for name, (kind, _) in COLUMNS.items()) + ", y bigint"
    frame = spark.createDataFrame(rows, schema)
    if missing:
        # A column that holds nothing at all.
        frame = frame.selectExpr("*", "CAST(NULL AS DOUBLE) AS `no value`", "CAST(NULL AS STRING) AS `no text`")
    return frame


@pytest.fixture(scope="module", params=[False, True], ids=["complete", "missing"])
def charted(request, spark):
    frame = _frame(spark, request.param)
    features = [name for name in frame.columns if name != "y"]
    continuous = [name for name in features if frame.schema[name].dataType.typeName() not in ("string", "boolean")]
    yield SimpleSparkDataset(frame, feature_names=features, target_name="y",
                             categorical_features=[name for name in features if name not in continuous],
                             continuous_features=continuous)


@pytest.fixture
def store(tmp_path):
    with sqlite_store(tmp_path):
        yield


@pytest.mark.parametrize("bins", [15, 4, MAX_CHARTED_VALUES + 20])
def test_each_column_is_charted_together_as_it_is_alone(charted, store, bins):
    summary = generate_summary_histograms(charted, bins=bins)
    assert set(summary) == {*charted.feature_names, "y"}
    for name in [*charted.feature_names, "y"]:
        assert summary[name] == charted_histogram(charted, name, bins), name


def test_the_columns_charted_together_are_those_of_numbers_text_and_booleans(charted):
    together = charted.charted_histograms([*charted.feature_names, "y"], 15, MAX_CHARTED_VALUES)
    # An instant, and a float column holding only infinities (charted by value), are left to the one-column path.
    assert "when" not in together and "only inf" not in together
    assert {"x inf", "whole dec", "flag", "free text", "a.b `c", "y"} <= set(together)
    with pytest.raises(ValueError, match="nothing here"):
        charted.charted_histograms(["x", "nothing here"], 15, MAX_CHARTED_VALUES)
