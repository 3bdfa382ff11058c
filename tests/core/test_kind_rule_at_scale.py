"""The kind rule at scale: an ordered column holding more distinct values than a category search takes is
continuous however many rows repeat them; at or below that bound the share of distinct values decides."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor._kinds import counted_as_categories
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.utils import guess_cont_cat_col

DAYS = 1461  # four years of days


@pytest.mark.parametrize("distinct, rows, categorical", [
    (DAYS, 1_000_000, False),                       # 0.0015 of the rows: the share rule alone
    (DAYS, 10_000_000, False),                      # 0.00015 of the rows, but more levels than a search takes
    (DAYS, 10**12, False),
    (1_001, 10_000_000, False),
    (1_000, 10_000_000, True),     # at the bound the share rule stands
    (1_000, 1_000_000, False),     # exactly 0.001: not below it
    (999, 1_000_000, True),
    (1, 1_000, False),
    (1, 1_001, True),
    (0, 0, False),
])
def test_the_rule_of_both_back_ends(distinct, rows, categorical):
    assert counted_as_categories(distinct, rows) is categorical


def _ordered_kinds(codes: np.ndarray) -> pd.DataFrame:
    """One column per ordered kind, each holding ``codes`` as its own values."""
    return pd.DataFrame({
        "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(codes, unit="D"),
        "code": codes.astype(np.int64),
        "nullable": pd.array(codes, dtype="Int32"),
        "span": pd.to_timedelta(codes, unit="s"),
    })


@pytest.mark.parametrize("rows", [1_000, 10_000_000])
def test_a_column_of_many_days_stays_continuous_as_rows_repeat_them(rows):
    # Every day of four years, repeated to the rows; beside it the same kinds holding a few hundred values.
    many = _ordered_kinds(np.arange(rows) % DAYS)
    few = _ordered_kinds(np.arange(rows) % 300).add_prefix("few_")
    table = pd.concat([many, few], axis=1)
    categorical, continuous = guess_cont_cat_col(table, list(table.columns))
    # 300 values are 0.3 of a thousand rows (continuous) and 0.00003 of ten million (categorical).
    expected = sorted(few.columns) if rows > 300_000 else []
    assert list(categorical) == expected
    assert list(continuous) == sorted(set(table.columns) - set(expected))


def test_the_builder_reads_many_repeated_days_as_continuous():
    # The entry a user calls, no kinds declared: a table long enough for the share rule alone to flip.
    rows = 2_000_000
    codes = np.arange(rows) % DAYS
    frame = pd.DataFrame({"day": pd.Timestamp("2020-01-01") + pd.to_timedelta(codes, unit="D"),
                          "store": codes % 40, "y": codes % 2})
    dataset = SimpleDatasetBuilder.from_dataframe(frame, target_feature="y").build()
    assert list(dataset.continuous_features) == ["day"]
    assert list(dataset.categorical_features) == ["store"]
