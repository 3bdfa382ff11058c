"""Simple dataset builder and bias dataset: building cost against plain construction, and the bias ordering check.

Run from the repository root: ``.venv/bin/python benchmarks/bench_builders.py [rows]`` (default 1e6).
Each time is the best of three calls (construction hashes every row). Prints
times, peak traced memory and ratios against these targets; never fails on a number:

- ``SimpleDatasetBuilder.dataset`` at most 1.5x constructing `SimplePandasDataset` from
  the same splits, its peak memory at most that construction's plus one input frame;
- `BiasPandasDataset` at most 1.2x `SimplePandasDataset` on the same splits;
- the bias ordering check at 1 % violations at least 10x the reference that builds the
  ordering ids of every row before selecting the violating ones.
"""

from __future__ import annotations

import gc
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.datasets.utils import split_dataset

N_FLOAT, N_INT, N_TEXT = 12, 4, 3  # plus the label: 20 columns
SPLITS = (0.8, 0.2, 0.0)


def make_frame(n_rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    columns = {f"f{i}": rng.normal(size=n_rows) for i in range(N_FLOAT)}
    columns.update({f"i{i}": rng.integers(0, 10**6, n_rows) for i in range(N_INT)})
    words = np.array(["alpha", "beta", "gamma", "delta", "epsilon"], dtype=object)
    columns.update({f"w{i}": rng.choice(words, n_rows) for i in range(N_TEXT)})
    columns["label"] = rng.integers(0, 2, n_rows)
    return pd.DataFrame(columns)


def timed(fn, repeat: int = 1):
    """Result and best wall time of ``repeat`` calls (other work on a shared machine only adds time)."""
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return result, best


def peak_memory(fn) -> int:
    gc.collect()
    tracemalloc.start()
    try:
        result = fn()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    del result
    return peak


def main(n_rows: int) -> None:
    frame = make_frame(n_rows)
    input_bytes = int(frame.memory_usage(deep=False).sum())
    print(f"{n_rows:,} rows x {frame.shape[1]} columns, {input_bytes / 2**20:.0f} MiB of column buffers")

    built = SimpleDatasetBuilder.dataset(frame)
    kinds = dict(
        feature_names=list(built.all_feature_names),
        categorical_features=list(built.categorical_features),
        continuous_features=list(built.continuous_features),
        target_name=built.target_name,
        target_categorical=built.target_categorical,
    )
    train, valid, test = (np.asarray(p, dtype=np.intp) for p in split_dataset(frame, SPLITS, 2))
    features, target = frame.drop(columns="label"), frame["label"]
    splits = dict(
        x_train=features.iloc[train], y_train=target.iloc[train],
        x_valid=features.iloc[valid], y_valid=target.iloc[valid],
        x_test=features.iloc[test], y_test=target.iloc[test],
    )
    del built

    def construct():
        return SimplePandasDataset(**splits, **kinds)

    def build():
        return SimpleDatasetBuilder.dataset(frame)

    simple, t_construct = timed(construct, 3)
    _, t_build = timed(build, 3)
    print("\nSimpleDatasetBuilder.dataset against SimplePandasDataset from the same splits")
    print(f"  construction {t_construct:8.2f} s   builder {t_build:8.2f} s   ratio {t_build / t_construct:5.2f} (target <= 1.5)")
    same = build().overall_checksum == simple.overall_checksum
    print(f"  equal overall checksums: {same}")
    m_construct, m_build = peak_memory(construct), peak_memory(build)
    print(f"  peak traced memory: construction {m_construct / 2**20:,.0f} MiB, builder {m_build / 2**20:,.0f} MiB, "
          f"budget {(m_construct + input_bytes) / 2**20:,.0f} MiB (construction + one input)")

    protected = {f"protected_{part}": pd.Series(np.where(splits[f"x_{part}"]["i0"].to_numpy() % 2 == 0, "a", "b"))
                 for part in ("train", "valid", "test")}
    col = dict(features_col=kinds["feature_names"], cat_col=kinds["categorical_features"],
               cont_col=kinds["continuous_features"])

    def construct_bias():
        return BiasPandasDataset(**splits, **protected, col=col, target_name="label", protected_name="g")

    bias, t_bias = timed(construct_bias, 3)
    print("\nBiasPandasDataset against SimplePandasDataset on the same splits")
    print(f"  simple {t_construct:8.2f} s   bias {t_bias:8.2f} s   ratio {t_bias / t_construct:5.2f} (target <= 1.2)")

    ordering_check(n_rows)


def ordering_reference(ds: BiasPandasDataset, gt: str, lt: str, ids):
    """Ordering ids of every row first, then the violating rows: the all-rows form of the check."""
    table = pd.concat([ds.all_features, ds.target, ds.protected.rename(ds.protected_name)], axis=1)
    table["order_violation_id"] = table[list(ids)].astype(str).agg("-".join, axis=1)
    broken = table.query(f"`{lt}` > `{gt}`")
    return broken[[lt, gt, "order_violation_id"]].iterrows()


def ordering_check(n_rows: int) -> None:
    rng = np.random.default_rng(1)
    low = rng.normal(size=n_rows)
    high = low + 1.0
    violating = rng.choice(n_rows, n_rows // 100, replace=False)
    high[violating] = low[violating] - 1.0
    features = pd.DataFrame({"low": low, "high": high, "uid": np.arange(n_rows), "shop": rng.choice(["n", "s"], n_rows)})
    ds = BiasPandasDataset(
        x_train=features, y_train=pd.Series(rng.integers(0, 2, n_rows)), protected_train=pd.Series(np.zeros(n_rows, int)),
        col=dict(features_col=list(features.columns), cat_col=["shop"], cont_col=["low", "high"]),
        id_features=["uid"], target_name="t", is_algorithmic=True,
    )
    ids = ("uid",)
    # Both return the violating rows lazily; the walk (one Series per row) is the same
    # for both and is timed on its own.
    fast, t_fast = timed(lambda: ds.check_column_ordering_violations("high", "low", ids))
    slow, t_slow = timed(lambda: ordering_reference(ds, "high", "low", ids))
    fast, t_walk = timed(lambda: list(fast))
    slow = list(slow)
    assert [(n, row["order_violation_id"]) for n, row in fast] == [(n, row["order_violation_id"]) for n, row in slow]
    print(f"\nBias ordering check, {n_rows:,} rows, {len(fast):,} violations (1 %)")
    print(f"  all-rows reference {t_slow:8.3f} s   check {t_fast:8.3f} s   ratio {t_slow / t_fast:6.1f} (target >= 10)")
    print(f"  walking the {len(fast):,} violating rows {t_walk:8.3f} s (the same for both)")


if __name__ == "__main__":
    main(int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000)
