"""A node's quantiles and median from its present values at a few ranks (what a back end that ranks its rows
brings back) are those its whole column gives, and split scores a rounding apart are one score."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.algorithms._split_frame import same_score
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    distinct_quantiles,
    kind_quantiles,
    median_at_ranks,
    median_ranks,
    node_median,
    quantile_ranks,
    quantiles_at_ranks,
)
from vexo_lanthor.kernels.sweep import quantile_grid


def column(kind: str, size: int, rng) -> pd.Series:
    if kind == "float":
        return pd.Series(rng.normal(size=size))
    if kind == "tied floats":
        return pd.Series(np.round(rng.normal(size=size), 1))
    if kind == "float32":
        return pd.Series(rng.normal(size=size).astype("float32"))
    if kind == "Int64":
        return pd.Series(pd.array(rng.integers(-5, 8, size), dtype="Int64"))
    if kind == "int64":
        return pd.Series(rng.integers(0, 1000, size))
    if kind == "wide integers":
        # Integers float64 holds, but at the least and the most (the extremes a node's median is read with).
        values = rng.integers(0, 1000, size)
        values[rng.integers(0, size)] = 2**60 + 1
        values[rng.integers(0, size)] = -(2**61) - 1
        return pd.Series(pd.array(values, dtype="Int64"))
    return pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**7, size), "s"))


KINDS = ["float", "tied floats", "float32", "Int64", "int64", "wide integers", "instant"]


# A numpy integer column holds no missing value.
@pytest.mark.parametrize("kind, missing", [(kind, missing) for kind in KINDS for missing in (False, True)
                                           if not (missing and kind == "int64")])
@pytest.mark.parametrize("size, least", [(1, 1), (2, 1), (7, 3), (60, 5), (997, 9), (2500, 24)])
def test_the_values_at_a_few_ranks_give_the_whole_columns_quantiles_and_median(kind, size, least, missing):
    rng = np.random.default_rng(size + len(kind))
    values = column(kind, size, rng)
    if missing:
        values = values.copy()
        values[rng.random(size) < 0.2] = None
    present = values.dropna().sort_values(kind="stable")
    count = len(present)
    fractions = quantile_grid(size, least)[1].tolist() or [0.5]
    ranks = quantile_ranks(count, fractions)
    found = quantiles_at_ranks(present.array[ranks], ranks, count, size, fractions)
    expected = kind_quantiles(values, fractions)
    # Value for value and type for type, to the bit (of tied zeros of both signs, either may stand at a rank).
    assert repr(_unsigned_zeros(found)) == repr(_unsigned_zeros(expected))
    assert repr(distinct_quantiles(found)) == repr(distinct_quantiles(expected))
    middle = median_ranks(count)
    assert repr(median_at_ranks(present.array[middle], middle, count, size)) == repr(node_median(values))


def _unsigned_zeros(values: list) -> list:
    return [value + 0.0 if isinstance(value, float) else value for value in values]


def test_a_zero_candidate_is_zero_whichever_sign_its_rank_holds():
    assert repr(distinct_quantiles([-0.0, 0.5])) == repr(distinct_quantiles([0.0, 0.5])) == "[0.0, 0.5]"


@pytest.mark.parametrize("first, second, same", [
    (0.5492725641399011, 0.5492725641399012, True),
    (9.16249994385861, 9.162499943858608, True),
    (0.0, 1e-17, True),
    (0.5, 0.5000001, False),
    (1e-10, 2e-10, False),
    (float("inf"), float("inf"), True),
    (float("nan"), float("nan"), False),
])
def test_split_scores_a_rounding_apart_are_one_score(first, second, same):
    assert same_score(first, second) is same
