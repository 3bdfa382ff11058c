"""A small table as users have them: raw text columns, nullable dtypes holding NA, one infinite cell, an id column.

``messy_table()`` is the first rows of the bundled credit sample with its text columns as they are, plus
``loans`` (nullable ``Int64`` with NA), ``branch`` (``string[pyarrow]`` with NA), ``ref`` (unique text ids) and
one ``-inf`` in ``savings``; the target ``approved`` is 0/1. ``RuleModel`` stands in for a trained model that
takes such a table (or its values) as it is.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from vexo_lanthor.core.utils import load_sample

TARGET = "approved"
ROWS = 200


def messy_table(rows: int = ROWS) -> pd.DataFrame:
    data = load_sample("credit").iloc[:rows].reset_index(drop=True)
    rng = np.random.default_rng(7)
    loans = pd.array(rng.integers(0, 4, rows), dtype="Int64")
    loans[::9] = pd.NA
    branch = pd.array(rng.choice(["north", "south", "east"], rows), dtype="string[pyarrow]")
    branch[::11] = pd.NA
    data.insert(1, "loans", loans)
    data.insert(2, "branch", branch)
    data.insert(0, "ref", [f"R{i:05d}" for i in range(rows)])
    data.loc[5, "savings"] = -np.inf
    return data


class RuleModel:
    """Approves when income is above a fixed level: a model that predicts from the raw table or its values.

    The column is found by name in a frame, else by the position it has in ``columns``.
    """

    def __init__(self, columns, level: float = 50.0):
        self.position = list(columns).index("income")
        self.level = level

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x["income"] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, self.position]
        return (pd.to_numeric(pd.Series(np.asarray(values, dtype=object)), errors="coerce").to_numpy(dtype=float)
                > self.level).astype(int)
