"""One table of every column kind users hand us, its plain twin and its Spark twin.

``kinds_table()`` holds, beside a 0/1 target ``label`` and a prediction ``guess``: float64 with NaN and
+-inf, float32, int64 near 0 and beyond 2**53, ``Int64`` with NA, uint64, bool, nullable ``boolean`` with
NA, text with None, a category, ``Decimal`` with None and ``Decimal('NaN')``, instants with and without a
zone, ``date`` objects, time spans in s/ms/us/ns whose sums pass what nanoseconds hold, object numbers with
None, ``pd.NA`` among texts, ``int64[pyarrow]`` and ``string[pyarrow]`` with NA, a column without any
value, and names holding a space, a dot, a backquote and both quotes.

``plain_twin(table)`` is the same rows as the kinds a twin is defined against: the decimal as its float,
the date as its timestamp, each Arrow-backed column as its numpy twin, the wide ids translated down to 0.
``spark_twin(table)`` is the frame Spark is given for the same rows (see `spark_frame`).
"""

from __future__ import annotations

import datetime
from decimal import Decimal

import numpy as np
import pandas as pd

ROWS = 240
TARGET = "label"
PREDICTION = "guess"
WIDE_BASE = 2**60
# The columns whose names are awkward: each is also an ordinary kind.
SPACED, DOTTED, TICKED, QUOTED = "home town", "occ.job", "occ`job", "it's \"q\""
SCORE = "f64"

# Kind of each column: what it stands for (a test reads the table's columns through these names).
KINDS = {
    "f64": "float64 with NaN and +-inf", "f32": "float32", "i64": "int64 near 0",
    "wide": "int64 beyond 2**53", "n_int": "Int64 with NA", "u64": "uint64", "flag": "bool",
    "nflag": "boolean with NA", SPACED: "text with None (a space in its name)", "cat": "category",
    "amt": "Decimal with None and NaN", "ts": "datetime without zone", "ts_tz": "datetime with zone",
    "day": "date", "span_s": "timedelta[s], long sum", "span_ms": "timedelta[ms], long sum",
    "span_us": "timedelta[us], long sum", "span_ns": "timedelta[ns]", "obj_num": "object numbers with None",
    DOTTED: "text with pd.NA among objects (a dot in its name)", "arrow_i": "int64[pyarrow] with NA",
    TICKED: "string[pyarrow] with NA (a backquote in its name)", "gone": "no value at all",
    QUOTED: "float64 (quotes in its name)", "gone_text": "text without any value",
}
TIME_SPANS = ("span_s", "span_ms", "span_us", "span_ns")


def kinds_table(rows: int = ROWS, seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    small = rng.integers(0, 50, rows)
    f64 = rng.normal(50.0, 15.0, rows).round(2)
    f64[::13] = np.nan
    f64[5], f64[6] = np.inf, -np.inf
    n_int = pd.array(rng.integers(0, 9, rows), dtype="Int64")
    n_int[::7] = pd.NA
    nflag = pd.array(rng.random(rows) < 0.4, dtype="boolean")
    nflag[::5] = pd.NA
    town = rng.choice(["Lima", "Oslo", "Quito"], rows).astype(object)
    town[::9] = None
    amt = np.empty(rows, dtype=object)
    amt[:] = [Decimal(int(v)) / 100 for v in rng.integers(100, 20000, rows)]
    amt[::11] = None
    amt[3] = Decimal("NaN")
    amt[4] = Decimal("48.48")
    seconds = rng.integers(0, 365 * 86400, rows)
    ts = pd.Timestamp("2024-01-01") + pd.to_timedelta(seconds, "s")
    days = rng.integers(0, 365, rows)
    day = np.empty(rows, dtype=object)
    day[:] = [datetime.date(2024, 1, 1) + datetime.timedelta(days=int(d)) for d in days]
    # Up to 900 days a span: the sum of 240 passes the 106,751 days nanoseconds hold.
    span = rng.integers(0, 900 * 86400, rows)
    obj_num = np.empty(rows, dtype=object)
    obj_num[:] = [int(v) for v in rng.integers(0, 100, rows)]
    obj_num[::8] = None
    job = rng.choice(["clerk", "nurse", "smith"], rows).astype(object)
    job[::6] = pd.NA
    arrow_i = pd.array(rng.integers(-20, 20, rows), dtype="int64[pyarrow]")
    arrow_i[::10] = None
    ticked = pd.array(rng.choice(["x", "y", "z"], rows), dtype="string[pyarrow]")
    ticked[::12] = None
    order = rng.permutation(rows)
    score = f64.copy()
    label = ((np.nan_to_num(score, nan=50.0, posinf=99, neginf=0) > 50) ^ (rng.random(rows) < 0.15)).astype(int)
    guess = np.where(rng.random(rows) < 0.8, label, 1 - label)
    return pd.DataFrame({
        "f64": f64,
        "f32": rng.normal(0.0, 1.0, rows).astype(np.float32),
        "i64": small.astype(np.int64),
        "wide": np.int64(WIDE_BASE) + order.astype(np.int64),
        "n_int": n_int,
        "u64": rng.integers(0, 1000, rows).astype(np.uint64),
        "flag": rng.random(rows) < 0.5,
        "nflag": nflag,
        SPACED: town,
        "cat": pd.Categorical(rng.choice(["lo", "mid", "hi"], rows), categories=["lo", "mid", "hi"]),
        "amt": amt,
        "ts": ts,
        "ts_tz": ts.tz_localize("UTC").tz_convert("Europe/Oslo"),
        "day": day,
        "span_s": pd.to_timedelta(span, "s").astype("timedelta64[s]"),
        "span_ms": pd.to_timedelta(span, "s").astype("timedelta64[ms]"),
        "span_us": pd.to_timedelta(span, "s").astype("timedelta64[us]"),
        "span_ns": pd.to_timedelta(rng.integers(0, 6 * 3600, rows), "s"),
        "obj_num": obj_num,
        DOTTED: job,
        "arrow_i": arrow_i,
        TICKED: ticked,
        "gone": np.full(rows, np.nan),
        "gone_text": pd.Series([None] * rows, dtype=object),
        QUOTED: rng.uniform(0.0, 10.0, rows).round(3),
        TARGET: label,
        PREDICTION: guess,
    })


def _decimal_as_float(value):
    return np.nan if value is None or value.is_nan() else float(value)


def plain_twin(table: pd.DataFrame) -> pd.DataFrame:
    """The rows with each twinned kind as the kind it is defined against (see the module docstring)."""
    twins = {
        "amt": lambda: np.array([_decimal_as_float(v) for v in table["amt"]], dtype=float),
        "day": lambda: pd.to_datetime(pd.Series(table["day"].to_numpy(), index=table.index)),
        "wide": lambda: table["wide"] - np.int64(WIDE_BASE),
        "arrow_i": lambda: table["arrow_i"].astype("Int64"),
        TICKED: lambda: table[TICKED].astype("string[python]"),
    }
    return table.assign(**{name: twin() for name, twin in twins.items() if name in table.columns})


def spark_frame(table: pd.DataFrame) -> pd.DataFrame:
    """The pandas frame a Spark twin is made from: the same values in the kinds Spark takes (the zoned
    instants as UTC without a zone, time spans as whole seconds, the object numbers as floats, the Arrow
    and nullable columns as objects holding None, the category as its text)."""
    def with_none(series):
        values = series.astype(object).to_numpy()
        return np.where(pd.isna(values), None, values)

    out = pd.DataFrame(index=table.index)
    for name in table.columns:
        series = table[name]
        if name in ("gone", "gone_text"):
            out[name] = [None] * len(series)
        elif name == "ts_tz":
            out[name] = series.dt.tz_convert("UTC").dt.tz_localize(None)
        elif name in TIME_SPANS:
            out[name] = series.dt.total_seconds().astype(np.int64)
        elif name == "obj_num":
            out[name] = pd.to_numeric(series).astype(float)
        elif name == "amt":
            out[name] = with_none(series.map(lambda v: None if v is None or v.is_nan() else v))
        elif name == "u64":
            out[name] = series.astype(np.int64)
        elif isinstance(series.dtype, pd.CategoricalDtype) or series.dtype == object or \
                isinstance(series.dtype, pd.api.extensions.ExtensionDtype):
            out[name] = with_none(series)
        else:
            out[name] = series
    return out


def spark_twin(spark, table: pd.DataFrame):
    """The Spark frame of the rows (`spark_frame`), with the schema a Parquet read of them gives:
    double, float, long, boolean, string, decimal(12,2), timestamp, date."""
    from pyspark.sql import types as T

    frame = spark_frame(table)
    kinds = {"f32": T.FloatType(), "amt": T.DecimalType(12, 2), "day": T.DateType(), "gone": T.DoubleType(),
             "obj_num": T.DoubleType(), "ts": T.TimestampType(), "ts_tz": T.TimestampType()}
    fields = []
    for name in frame.columns:
        series = frame[name]
        if name in kinds:
            kind = kinds[name]
        elif pd.api.types.is_bool_dtype(series) or name in ("nflag",):
            kind = T.BooleanType()
        elif name in ("n_int", "arrow_i") or pd.api.types.is_integer_dtype(series):
            kind = T.LongType()
        elif pd.api.types.is_float_dtype(series):
            kind = T.DoubleType()
        else:
            kind = T.StringType()
        fields.append(T.StructField(name, kind, True))
    rows = [tuple(_spark_value(v) for v in row) for row in frame.itertuples(index=False, name=None)]
    return spark.createDataFrame(rows, T.StructType(fields))


def _spark_value(value):
    if value is None:
        return None
    if isinstance(value, pd.Timestamp):
        return value.to_pydatetime()
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and np.isnan(value):
        return float("nan")
    return value
