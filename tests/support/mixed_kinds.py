"""A table of ten features of mixed kinds, its plain twin, and the bias dataset both are scanned as.

``mixed_table(rows, seed, drifted)`` holds float32, a decimal (``Decimal`` objects with None), ``Int64`` with
NA, 64-bit ids beyond 2**53 with nulls (``Int64``), text with None, a boolean with None (objects), two float64,
a small int64 and a plain text ``c``; a 0/1 target ``y``, a prediction ``p`` and a text protected group ``g``.
With ``drifted`` the rows drift where ``c`` is "u"; the predictions are worse where ``x`` is large.
``plain_twin(table)`` is the same rows with the ids translated down near 0 and the decimals as float64.
"""

from __future__ import annotations

from decimal import Decimal

import numpy as np
import pandas as pd

WIDE = 2**60
CATEGORICAL = ["txt", "flag", "c"]
CONTINUOUS = ["f32", "amt", "n_int", "id", "x", "z", "n"]


def mixed_table(rows: int, seed: int = 0, drifted: bool = False) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    c = rng.choice(["u", "v", "w"], rows)
    shift = np.where(drifted & (c == "u"), 1.0, 0.0)
    x = rng.normal(size=rows) + shift
    cents = rng.integers(100, 20000, rows) + np.where(drifted & (c == "u"), 3000, 0)
    amt = np.empty(rows, dtype=object)
    amt[:] = [Decimal(int(v)) / 100 for v in cents]
    amt[::11] = None
    n_int = pd.array(rng.integers(0, 9, rows), dtype="Int64")
    n_int[::7] = pd.NA
    ids = pd.array(WIDE + rng.integers(0, 10 * rows, rows) + np.where(drifted & (c == "u"), rows, 0),
                   dtype="Int64")
    ids[::13] = pd.NA
    txt = rng.choice(["Lima", "Oslo", "Quito"], rows).astype(object)
    txt[::9] = None
    flag = (rng.random(rows) < np.where(drifted & (c == "u"), 0.6, 0.4)).astype(object)
    flag[::5] = None
    y = (rng.random(rows) < np.where(drifted & (c == "u"), 0.7, 0.4)).astype("int64")
    right = rng.random(rows) < np.where(x > 1.0, 0.4, 0.9)
    return pd.DataFrame({
        "f32": (rng.normal(size=rows) + shift).astype("float32"), "amt": amt, "n_int": n_int, "id": ids,
        "txt": txt, "flag": flag, "x": x, "z": rng.normal(size=rows), "n": rng.integers(0, 20, rows), "c": c,
        "g": rng.choice(["a", "b"], rows), "y": y, "p": np.where(right, y, 1 - y).astype("int64")})


def plain_twin(frame: pd.DataFrame) -> pd.DataFrame:
    """The same rows with the ids near 0 and the decimals as float64."""
    return frame.assign(id=frame["id"] - WIDE,
                        amt=pd.array([np.nan if v is None else float(v) for v in frame["amt"]], dtype="float64"))


def bias_dataset(frame: pd.DataFrame, name: str):
    """The rows as a pandas bias dataset: two thirds training, one third validation, by position."""
    from vexo_lanthor.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder

    cut = len(frame) * 2 // 3
    training, validation = frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)
    return BiasDatasetBuilder.from_split_dataframes(
        training=training, validation=validation, target_feature="y", prediction_feature="p",
        cat_features=CATEGORICAL, cont_features=CONTINUOUS, protected_feature="g", dataset_name=name).build()
