"""Pandas dataset core: construction, filter_count, data profiles, and the clause-condition reader.

Run from the repository root: ``.venv/bin/python benchmarks/bench_pandas_dataset.py [rows]``.
Prints sizes and times (and the peak memory of construction); never fails on a time.
The last table sets the Python tokenizer of ``query_eval`` against the mask evaluation
it feeds, which is what decides whether the reader would gain from the native core.
"""

from __future__ import annotations

import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from harness import best_time
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, query_eval

N_CONTINUOUS, N_CATEGORICAL = 14, 4


class BenchDataset(BasePandasDatasetMixin):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


def make_frames(n_rows: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    columns = {f"c{i}": rng.normal(size=n_rows) for i in range(N_CONTINUOUS)}
    for i in range(N_CATEGORICAL):
        columns[f"k{i}"] = rng.choice(np.array(["alpha", "beta", "gamma", "delta", "and so on"], dtype=object), n_rows)
    columns["row_id"] = np.arange(n_rows)
    columns["when"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**6, n_rows), unit="s")
    frame = pd.DataFrame(columns)
    target = pd.Series(rng.integers(0, 2, n_rows), name="target")
    cut1, cut2 = int(n_rows * 0.6), int(n_rows * 0.8)
    splits = dict(
        x_train=frame.iloc[:cut1], y_train=target.iloc[:cut1],
        x_valid=frame.iloc[cut1:cut2], y_valid=target.iloc[cut1:cut2],
        x_test=frame.iloc[cut2:], y_test=target.iloc[cut2:],
    )
    kinds = dict(
        feature_names=list(frame.columns),
        continuous_features=[f"c{i}" for i in range(N_CONTINUOUS)],
        categorical_features=[f"k{i}" for i in range(N_CATEGORICAL)],
        id_features=["row_id"],
        date_features=["when"],
        target_name="target",
    )
    return splits, kinds


def bench_construction(n_rows: int) -> BenchDataset:
    splits, kinds = make_frames(n_rows)
    input_bytes = sum(part.memory_usage(deep=False).sum() if isinstance(part, pd.DataFrame) else part.memory_usage(deep=False)
                      for part in splits.values())
    tracemalloc.start()
    start = time.perf_counter()
    dataset = BenchDataset(**splits, **kinds)
    elapsed = time.perf_counter() - start
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"\nconstruction of {n_rows:,} rows x {len(kinds['feature_names'])} features")
    print(f"  time {elapsed:.3f} s, peak traced memory {peak / 2**20:,.0f} MiB (input {input_bytes / 2**20:,.0f} MiB)")
    return dataset


def distinct_conditions(n: int):
    """The kind of conditions a segment tree writes: thresholds, categories, negations, conjunctions."""
    rng = np.random.default_rng(1)
    conditions = []
    for k in range(n):
        column = f"c{k % N_CONTINUOUS}"
        threshold = round(float(rng.normal()), 4)
        category = ["'alpha'", "'beta'", "'gamma'", "'and so on'"][k % 4]
        form = k % 4
        if form == 0:
            conditions.append(f"`{column}` <= {threshold}")
        elif form == 1:
            conditions.append(f"not `{column}` <= {threshold}")
        elif form == 2:
            conditions.append(f"`k{k % N_CATEGORICAL}` == {category}")
        else:
            conditions.append(f"`{column}` > {threshold} and `k{k % N_CATEGORICAL}` != {category}")
    return conditions


def bench_filter_count(dataset: BenchDataset) -> None:
    conditions = distinct_conditions(200)
    print(f"\nfilter_count over {len(conditions)} distinct conditions on {dataset.number_of_samples:,} rows")
    for segment in (DatasetSegment.ALL, DatasetSegment.VALIDATION):
        start = time.perf_counter()
        for condition in conditions:
            dataset.filter_count(condition, segment)
        cold = time.perf_counter() - start
        # The memo keeps the last 128 results per dataset: ask the most recent 100 again.
        recent = conditions[-100:]
        start = time.perf_counter()
        for condition in recent:
            dataset.filter_count(condition, segment)
        warm = time.perf_counter() - start
        print(f"  {segment.name:<10} first pass {cold:.3f} s ({cold / len(conditions) * 1e3:.2f} ms each), "
              f"{len(recent)} repeats {warm * 1e3:.2f} ms (memo)")


def bench_profile(dataset: BenchDataset) -> None:
    print(f"\ngenerate_data_profile on {dataset.number_of_samples:,} rows x {dataset._all_data.shape[1]} columns")
    start = time.perf_counter()
    profile = dataset.generate_data_profile()
    print(f"  whole dataset: {time.perf_counter() - start:.3f} s, {len(profile.feature_profiles)} profiles")
    start = time.perf_counter()
    profile = dataset.generate_data_profile(group_by="k0")
    print(f"  grouped by k0: {time.perf_counter() - start:.3f} s, {len(profile.feature_profiles)} profiles")
    start = time.perf_counter()
    dataset.histogram("c0")
    dataset.histogram("k0")
    print(f"  histograms of c0 and k0: {time.perf_counter() - start:.3f} s")


def bench_condition_reader(dataset: BenchDataset) -> None:
    """Tokenising a condition against evaluating its mask with numpy (query_eval) and with pandas eval."""
    frame = dataset._all_data
    tokenize = parse_condition.__wrapped__  # the unmemoised reader
    print("\nquery_eval: Python tokenizer vs the mask evaluation it feeds")
    print(f"{'condition':<48} {'rows':>10} {'tokenize us':>12} {'mask ms':>9} {'pandas eval ms':>15} {'tokenize share':>15}")
    for condition in ["`c0` <= 0.25", "not `c3` > -1e-05", "`k1` == 'and so on'",
                      "`c0` > 0.1 and `k2` != 'beta' and not `c5` <= 1.5"]:
        for n_rows in (10**3, 10**5, len(frame)):
            part = frame.iloc[:n_rows]
            t_tokenize = best_time(lambda: tokenize(condition))
            # query_eval memoises the parse, so a repeated call costs the mask alone.
            t_mask = best_time(lambda: query_eval(part, condition))
            t_pandas = best_time(lambda: part.eval(condition), repeat=2)
            share = t_tokenize / (t_tokenize + t_mask)
            print(f"{condition[:48]:<48} {n_rows:>10,} {t_tokenize * 1e6:>12.1f} {t_mask * 1e3:>9.3f} "
                  f"{t_pandas * 1e3:>15.3f} {share:>14.1%}")


if __name__ == "__main__":
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**6
    data = bench_construction(rows)
    bench_filter_count(data)
    bench_profile(data)
    bench_condition_reader(data)
