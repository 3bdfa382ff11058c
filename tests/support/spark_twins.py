"""A messy table and its Spark twin: the same rows as a pandas frame and as Spark splits.

``messy_rows(n)`` holds what users' tables hold: a double column with a dotted name whose
missing cells are NaN or null, a nullable ``Int64`` with NA, a ``string`` column with NA,
a boolean, instants with and without a fraction of a second (a date column and an id
column), an id with one category per row and a 0/1 target. ``spark_splits`` makes the
Spark frames of the same rows split by position; in them half the missing cells of the
double column are NaN and the other half null (an Arrow transfer would make every one of
them null), where pandas holds NaN for both.
"""

from __future__ import annotations

import decimal

import numpy as np
import pandas as pd

X = "x.v"
KINDS = dict(
    feature_names=[X, "n", "s", "flag", "when", "uid", "at"],
    continuous_features=[X],
    categorical_features=["n", "s", "flag"],
    date_features=["when"],
    id_features=["uid", "at"],
    target_name="t",
)


def bounds(n_rows: int) -> tuple[int, int, int, int]:
    """Training, validation and testing rows by position: 70 %, 20 %, 10 %."""
    return 0, n_rows * 7 // 10, n_rows * 9 // 10, n_rows


def messy_rows(n_rows: int, seed: int = 11) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    x = rng.normal(10.0, 3.0, n_rows)
    # Some values repeat (duplicate rows), none lies on a histogram edge.
    copies = x[1::97]
    copies[:] = x[0::97][:len(copies)]
    x[rng.random(n_rows) < 0.1] = np.nan
    n = pd.array(rng.integers(0, 60, n_rows), dtype="Int64")
    n[rng.random(n_rows) < 0.05] = pd.NA
    s = pd.array(rng.choice(["a", "b", "c", "d"], n_rows), dtype="string")
    s[rng.random(n_rows) < 0.07] = pd.NA
    seconds = rng.integers(0, 365 * 86400, n_rows)
    fraction = np.where(rng.random(n_rows) < 0.3, rng.integers(1, 1_000_000, n_rows), 0)
    when = pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s") + pd.to_timedelta(fraction, "us")
    return pd.DataFrame({
        X: x,
        "n": n,
        "s": s,
        "flag": rng.random(n_rows) < 0.4,
        "when": when,
        "uid": [f"id{i:06d}" for i in range(n_rows)],
        "at": when[::-1],
        "t": rng.integers(0, 2, n_rows),
    })


def spark_splits(spark, rows: pd.DataFrame) -> list:
    """The Spark frames of the rows' three splits, every other missing cell of the double column a NaN."""
    from pyspark.sql import functions as F

    from vexo_lanthor.spark._columns import column

    frames = []
    edges = bounds(len(rows))
    for start, stop in zip(edges, edges[1:]):
        frame = spark.createDataFrame(rows.iloc[start:stop])
        x = column(X)
        as_nan = x.isNull() & (F.crc32(column("uid")) % 2 == 0)
        patched = F.when(as_nan, F.lit(float("nan"))).otherwise(x).alias(X)
        frames.append(frame.select(*(patched if name == X else column(name) for name in frame.columns)))
    return frames


def pandas_splits(rows: pd.DataFrame) -> dict:
    parts = {}
    edges = bounds(len(rows))
    for suffix, start, stop in zip(("train", "valid", "test"), edges, edges[1:]):
        split = rows.iloc[start:stop]
        parts[f"x_{suffix}"] = split.drop(columns="t")
        parts[f"y_{suffix}"] = split["t"]
    return parts


STEP = np.float32(2 ** -23)


def column_kinds_frame(rows: int, seed: int = 1) -> pd.DataFrame:
    """The column kinds a clause compares differently: a decimal ``income``, a float32 ``f`` whose values lie
    one float32 step apart, an ``Int64`` ``n`` with NA, a text ``s`` and a boolean ``b`` with None, a
    timestamp ``when``, a 0/1 target ``y`` and predictions ``p`` wrong where the features say.
    """
    rng = np.random.default_rng(seed)
    f = (np.float32(1.0) + rng.integers(0, 60, rows).astype(np.float32) * STEP).astype(np.float32)
    n = pd.array(rng.integers(0, 30, rows), dtype="Int64")
    n[rng.random(rows) < 0.1] = pd.NA
    s = rng.choice(["a", "b", "c"], rows).astype(object)
    s[rng.random(rows) < 0.1] = None
    b = (rng.random(rows) < 0.5).astype(object)
    b[rng.random(rows) < 0.1] = None
    income = rng.gamma(2, 10000, rows)
    seconds = rng.integers(0, 86400 * 365, rows)
    y = rng.integers(0, 2, rows)
    # Every feature adds to the error rate somewhere: segments for the tree to cut on each.
    rate = 0.02 + 0.25 * (f > np.float32(1.0) + 30 * STEP) + 0.2 * (b == True) + 0.2 * (s == "c")  # noqa: E712
    rate += 0.2 * np.asarray(n.fillna(0) > 20) + 0.2 * (income > 30000) + 0.2 * (seconds > 86400 * 200)
    wrong = rng.random(rows) < rate
    return pd.DataFrame({
        "income": [decimal.Decimal(f"{v:.2f}") for v in income], "f": f, "n": n, "s": s, "b": b,
        "when": pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s"),
        "y": y, "p": np.where(wrong, 1 - y, y),
    })
