"""Tables at the edges of what users hand in: extreme and missing columns, repeated labels, no rows, unique ids.

``extreme_table()`` holds, beside a plain numeric column and a text column: ``spike`` (normal values, a few far
outliers and one ``+inf``), ``huge`` (values of +-1e308 among small ones), ``blank`` (all NaN), ``nothing`` (all
None), ``wait`` (a timedelta), ``count`` (``Int64`` with NA) and ``flag`` (``boolean`` with NA).
``repeated_label_table()`` and ``empty_table()`` are the messy table with a label twice and without rows.
``id_table()`` is a wide-key table: a unique text id per row beside a few ordinary columns, a 0/1 target and
predictions, for the trees that must take an id column at any size.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from support.messy_table import messy_table

ROWS = 200
# Rows of `spike` that lie far out (the infinite cell is row 0).
SPIKE_OUTLIERS = (3, 50, 120)


def extreme_table(rows: int = ROWS) -> pd.DataFrame:
    rng = np.random.default_rng(11)
    spike = rng.normal(10.0, 1.0, rows)
    spike[list(SPIKE_OUTLIERS)] = [60.0, -45.0, 80.0]
    spike[0] = np.inf
    huge = rng.normal(0.0, 1.0, rows)
    huge[::17] = 1e308
    huge[5::17] = -1e308
    count = pd.array(rng.integers(0, 9, rows), dtype="Int64")
    count[::7] = pd.NA
    flag = pd.array(rng.integers(0, 2, rows).astype(bool), dtype="boolean")
    flag[::5] = pd.NA
    return pd.DataFrame({
        "plain": rng.normal(5.0, 2.0, rows),
        "kind": rng.choice(["a", "b", "c"], rows),
        "spike": spike,
        "huge": huge,
        "blank": np.full(rows, np.nan),
        "nothing": pd.Series([None] * rows, dtype=object),
        "wait": pd.to_timedelta(rng.integers(0, 100, rows), unit="h"),
        "count": count,
        "flag": flag,
    })


def repeated_label_table() -> pd.DataFrame:
    """The messy table with its ``income`` column a second time, under the same label."""
    table = messy_table()
    return pd.concat([table, table[["income"]]], axis=1)


def empty_table() -> pd.DataFrame:
    """The messy table's columns and dtypes without a row."""
    return messy_table().iloc[:0]


def id_table(rows: int, seed: int = 5) -> pd.DataFrame:
    """A unique text id per row beside an age, a region, an income, a 0/1 target and a 0/1 prediction."""
    rng = np.random.default_rng(seed)
    age = rng.integers(18, 80, rows)
    income = rng.normal(50.0, 15.0, rows) + (age > 60) * 20.0
    target = (income + rng.normal(0.0, 10.0, rows) > 60).astype(int)
    return pd.DataFrame({
        "id": [f"ID{i:07d}" for i in range(rows)],
        "age": age,
        "region": rng.choice(["north", "south", "east", "west"], rows),
        "income": income,
        "target": target,
        "prediction": np.where(age > 60, 1 - target, target),
    })
