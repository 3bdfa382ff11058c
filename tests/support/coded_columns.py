"""Columns made from integer codes: the codes of a seed, the rows where a column of them has a gap, and the
forms a list of values takes (gaps as None, an Arrow-backed series), shared by the tables of kinds."""

from __future__ import annotations

import numpy as np
import pandas as pd

LEVELS = 60


def codes_of(seed: int, rows: int, shift: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).integers(0, LEVELS, rows) + shift


def gaps(codes: np.ndarray) -> np.ndarray:
    return codes % LEVELS == 5


def with_gaps(values: list, codes: np.ndarray) -> list:
    return [None if gone else value for value, gone in zip(values, gaps(codes))]


def arrow(values: list, kind) -> pd.Series:
    return pd.Series(pd.array(values, dtype=pd.ArrowDtype(kind)))
