"""The pandas kind guess with its two-valued rule against the distinct counts it made before, and the exact
conditions of a dataset holding integers past 64 bits against the same dataset's conditions on its floats.

Run from the repository root: ``.venv/bin/python benchmarks/bench_kind_guess.py [rows]``.
Prints sizes, times and their ratio; never fails on a time.
"""

from __future__ import annotations

import json
import sys
import warnings

import numpy as np
import pandas as pd

from harness import best_time
from vexo_lanthor._kinds import counted_as_categories
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.utils import guess_categorical_labels


def _table(rows: int) -> pd.DataFrame:
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "flag": (rng.random(rows) < 0.1).astype(np.int64),
        "nullable flag": pd.array(np.where(rng.random(rows) < 0.05, None, rng.random(rows) < 0.3), dtype="boolean"),
        "score": rng.random(rows),
        "codes": rng.integers(0, 50, rows),
        "amount": rng.normal(50, 5, rows).round(2),
        "day": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1461, rows), unit="D"),
    })


def _share_rule_only(table: pd.DataFrame) -> list:
    # The guess as it was: the distinct count of each ordered column against the rows.
    return [label for label in table.columns
            if counted_as_categories(len(table[label].unique()), len(table))]


def main() -> None:
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6
    table = _table(rows)
    guess = best_time(lambda: guess_categorical_labels(table, list(table.columns)))
    baseline = best_time(lambda: _share_rule_only(table))
    print(f"kind guess, {rows:,} rows x {table.shape[1]} columns: {guess:.4f} s, distinct counts alone "
          f"{baseline:.4f} s, ratio {guess / baseline:.2f}")

    accounts = [3 * 10**19 + int(v) for v in np.random.default_rng(1).integers(0, 2**30, rows)]
    users = pd.DataFrame(json.loads(json.dumps([{"acct": a, "x": float(i % 9), "y": i % 2}
                                                for i, a in enumerate(accounts)])))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exact = SimpleDatasetBuilder.dataset(users, label="y", train_valid_test_splits=(0.8, 0.2, 0.0))
        floats = SimpleDatasetBuilder.dataset(users.assign(acct=users["acct"].astype(float)), label="y",
                                              train_valid_test_splits=(0.8, 0.2, 0.0))
    middle = sorted(accounts)[rows // 2]
    conditions = [f"`acct` <= {middle + k}" for k in range(5)]

    def counted(dataset):
        # The masks themselves, past the dataset's memo of them.
        return [int(np.sum(dataset.exact_condition_mask(dataset._all_data, DatasetSegment.ALL, condition)))
                for condition in conditions]

    exact_time, float_time = best_time(lambda: counted(exact)), best_time(lambda: counted(floats))
    print(f"5 conditions on {rows:,} integers past 64 bits: exact {exact_time:.4f} s, on their floats "
          f"{float_time:.4f} s, ratio {exact_time / float_time:.2f}")


if __name__ == "__main__":
    main()
