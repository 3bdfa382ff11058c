"""The charted histograms of many Spark columns in three passes over the rows, whatever their number.

Charted one at a time, a numeric column costs four jobs (its finite extremes, its first distinct
values, its extremes again, its buckets) and a text one two (its most frequent values and the rest),
so a snapshot of a wide table paid a job per column and statistic. Here every column is read together:

1. one aggregation: per column its present values, finite extremes, infinite and fractional values;
2. one count per (column, value) of the text and boolean columns and of the whole-valued numeric ones,
   the text and boolean ones ranked within each column by count then value: the most frequent values of
   a text column, and whether a numeric column holds at most `_MAX_ENCODED_VALUES` distinct values (one
   bucket each);
3. one count per (column, bucket) of the numeric columns, each bucketed as `bucket_counts` buckets it.

Each column's result is the one `histogram` and `most_frequent_values` give it alone; a column of
another kind (an instant, a span, binary, nested) or one holding only infinite values is left out, for
the caller to chart one at a time.
"""

from __future__ import annotations

from typing import Optional, Sequence

import pyspark.sql.functions as F
from pyspark.sql import DataFrame
from pyspark.sql.window import Window

from vexo_lanthor.spark._bucket_counts import bucket_sql
from vexo_lanthor.spark._columns import FLOAT_TYPE_NAMES, NUMERIC_TYPE_NAMES, quote_identifier
from vexo_lanthor.spark.datasets.utils import _edges, histogram_labels

# Kinds whose most frequent values are counted here: their collected values print as their
# one-column frames' values print.
_COUNTED_TYPE_NAMES = frozenset({"string", "boolean"})


def charted_histograms(frame: DataFrame, columns: Sequence[str], bins: int, limit: int,
                       most_encoded: int) -> dict[str, tuple[list, list, Optional[int]]]:
    """Per column of ``columns`` charted here: (labels, counts, rest) of a text or boolean column (its ``limit``
    most frequent values and the present values beyond them), (labels, counts, None) of a numeric one (its
    histogram of ``bins`` buckets, or one bucket per whole value up to ``most_encoded`` of them)."""
    kinds = {field.name: field.dataType for field in frame.schema.fields}
    numeric = [name for name in dict.fromkeys(columns) if kinds[name].typeName() in NUMERIC_TYPE_NAMES]
    counted = [name for name in dict.fromkeys(columns) if kinds[name].typeName() in _COUNTED_TYPE_NAMES]
    if not numeric and not counted:
        return {}
    stats = _statistics(frame, numeric, counted, kinds)
    # Numeric columns with present values, and those whose values may each get a bucket.
    held = {name: stats[name] for name in numeric if stats[name]["present"] and stats[name]["low"] is not None}
    whole = [name for name in held if not stats[name]["fractional"]]
    ranked = _ranked_values(frame, whole, [name for name in counted if stats[name]["present"]], kinds, limit)
    found: dict[str, tuple[list, list, Optional[int]]] = {}
    for name in counted:
        values = ranked.get(name, ([], [], 0))[:2]
        labels, counts = [str(value) for value in values[0]], list(values[1])
        if len(labels) <= limit:
            found[name] = (labels, counts, 0)
        else:
            found[name] = (labels[:limit], counts[:limit], stats[name]["present"] - sum(counts[:limit]))
    bucketed = {}
    for name, stat in held.items():
        distinct = ranked[name][2] if name in ranked else None
        encoded = distinct is not None and distinct <= most_encoded
        stat["bins"], stat["encoded"] = (distinct if encoded else bins), encoded
        if stat["low"] != stat["high"]:
            bucketed[name] = stat
    counts_of = _bucket_counts(frame, bucketed, kinds)
    for name, stat in held.items():
        count, low, high = stat["bins"], stat["low"], stat["high"]
        if low == high:
            counts = [0] * count
            counts[(count - 1) // 2] = int(stat["present"])
        else:
            counts = counts_of[name]
        found[name] = (histogram_labels(_edges(low, high, count), count, stat["encoded"]), counts, None)
    for name in numeric:
        if not stats[name]["present"]:
            found[name] = ([], [], None)
    return found


def _statistics(frame: DataFrame, numeric: list, counted: list, kinds: dict) -> dict[str, dict]:
    """One aggregation: per numeric column its present values (NaN is missing), the least and the most
    finite one, and how many are infinite or not whole; per counted column its present values."""
    expressions = []
    for name in numeric:
        values = quote_identifier(name)
        if kinds[name].typeName() in FLOAT_TYPE_NAMES:
            present = f"CASE WHEN isnan({values}) THEN NULL ELSE {values} END"
            finite = f"CASE WHEN isnan({values}) OR abs({values}) = double('Infinity') THEN NULL ELSE {values} END"
            fractional = f"count(CASE WHEN {finite} <> rint({finite}) THEN 1 END)"
        else:
            present = finite = values
            fractional = (f"count(CASE WHEN {values} <> floor({values}) THEN 1 END)"
                          if kinds[name].typeName() == "decimal" else "0")
        expressions += [f"count({present})", f"min({finite})", f"max({finite})", fractional]
    for name in counted:
        expressions.append(f"count({quote_identifier(name)})")
    row = list(frame.selectExpr(*expressions).first())
    stats = {}
    for place, name in enumerate(numeric):
        present, low, high, fractional = row[4 * place:4 * place + 4]
        stats[name] = {"present": int(present), "low": low, "high": high, "fractional": int(fractional)}
    for place, name in enumerate(counted):
        stats[name] = {"present": int(row[4 * len(numeric) + place])}
    return stats


def _ranked_values(frame: DataFrame, numeric: list, counted: list, kinds: dict,
                   limit: int) -> dict[str, tuple[list, list, int]]:
    """Per column, ``limit + 1`` of its present values, their counts and its number of distinct present values,
    from one job: the rows spread into one element per column, grouped by (column, value). A ``counted``
    column's values are its most frequent (most frequent first, ties by value); a ``numeric`` one's are in no
    order (only its number of values is read)."""
    names = numeric + counted
    if not names:
        return {}
    # One value field per column type, so that each column is grouped and ordered as its own type.
    types = list(dict.fromkeys(kinds[name].simpleString() for name in names))
    elements = []
    for place, name in enumerate(names):
        values = quote_identifier(name)
        if kinds[name].typeName() in FLOAT_TYPE_NAMES:
            # An infinite value counts as the finite extreme it is charted as, which is present already.
            values = f"CASE WHEN isnan({values}) OR abs({values}) = double('Infinity') THEN NULL ELSE {values} END"
        own = kinds[name].simpleString()
        fields = [f"'f', {place}"] + [f"'v{k}', " + (values if kind == own else f"CAST(NULL AS {kind})")
                                      for k, kind in enumerate(types)]
        elements.append(f"CASE WHEN {values} IS NULL THEN NULL ELSE named_struct({', '.join(fields)}) END")
    value_fields = [f"v{k}" for k in range(len(types))]
    grouped = (frame.selectExpr(f"explode(array({', '.join(elements)})) AS __e").where("__e IS NOT NULL")
               .select("__e.*").groupBy("f", *value_fields).count())
    # Only the counted columns' values are ranked: a numeric column's order is one key, so that a whole-number
    # column of many values (an id), whose ranks nothing reads, is not ordered by its counts and values.
    counted_only = F.col("f") >= len(numeric)
    keys = [F.when(counted_only, F.col("count")).desc()] + [F.when(counted_only, F.col(field)).asc()
                                                            for field in value_fields]
    ranked = (grouped.select("*", F.row_number().over(Window.partitionBy("f").orderBy(*keys)).alias("__rank"),
                             F.count(F.lit(1)).over(Window.partitionBy("f")).alias("__distinct"))
              .where(F.col("__rank") <= limit + 1))
    found: dict[str, tuple[list, list, int]] = {}
    rows = ranked.toPandas().sort_values(["f", "__rank"])
    for place, part in rows.groupby("f", sort=False):
        name = names[int(place)]
        field = value_fields[types.index(kinds[name].simpleString())]
        found[name] = (part[field].tolist(), [int(count) for count in part["count"]], int(part["__distinct"].iloc[0]))
    return found


def _bucket_counts(frame: DataFrame, bucketed: dict, kinds: dict) -> dict[str, list]:
    """Per numeric column, its rows per equal-width bucket between its finite extremes (an infinite value in
    the first or last one), the upper bound in the last bucket; from one job."""
    if not bucketed:
        return {}
    names = list(bucketed)
    elements = []
    for place, name in enumerate(names):
        stat, values = bucketed[name], quote_identifier(name)
        if kinds[name].typeName() in FLOAT_TYPE_NAMES:
            low, high = (f"CAST('{float(stat[end])!r}' AS DOUBLE)" for end in ("low", "high"))
            values = (f"CASE WHEN isnan({values}) THEN NULL WHEN {values} = double('Infinity') THEN {high} "
                      f"WHEN {values} = double('-Infinity') THEN {low} ELSE {values} END")
        bucket = bucket_sql(name, values, stat["low"], stat["high"], stat["bins"], include_upper=True)
        elements.append(f"named_struct('f', {place}, 'b', {bucket})")
    counted = (frame.selectExpr(f"explode(array({', '.join(elements)})) AS __e").select("__e.f", "__e.b")
               .groupBy("f", "b").count().collect())
    found = {name: [0] * bucketed[name]["bins"] for name in names}
    for place, number, count in counted:
        counts = found[names[place]]
        if number is not None and 1 <= number <= len(counts):
            counts[number - 1] = int(count)
    return found
