"""Peak memory of the segment trees: the metric tree over a pandas dataset, and the in-memory metric tree
grown without a depth limit.

Run from the repository root: ``.venv/bin/python benchmarks/bench_tree_memory.py
[--case dataset|builder|split-builder|eda|memory] [--rows N]``.  Each case runs in a fresh Python process, which prints the table's size, the build time,
the node count, the process's resident memory before the build (the table and the dataset) and its peak
resident memory over the build.  Defaults: the dataset tree on 1,000,000 validation rows x 20 features
(14 continuous, 6 categorical of 6 values), ``min_samples`` 1000, depth 2; the EDA tree and its summary
on the EDA benchmark's 1,000,000 x 20 table (depth 5, ``min_samples`` 1000); the in-memory tree on 100,000
rows x 10 features, ``min_samples`` 2, no depth limit (about 100,000 nodes; several minutes).
The dataset and EDA cases print what the tree added over the table's numbers (8 bytes a cell) as a
ratio, against the target of at most twice the data; the dataset case prints the dataset build's own
peak the same way, and the peak of the build and the tree together over the memory held with the table
alone, as if the table were kept (the peak is started afresh before each step where Linux allows it).
The builder cases print the peak of the simple dataset builder's factory and build over the dataset case's
table with its target and prediction columns: one table split at random, and three split tables.  Never fails on a time or a size.
"""

import argparse
import resource
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)


def _rss_mb() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024


def _current_rss_mb() -> int:
    with open("/proc/self/statm") as handle:
        pages = int(handle.read().split()[1])
    return pages * resource.getpagesize() // 2**20


def _reset_peak() -> bool:
    """Start the process's peak resident memory afresh (Linux), so that a step's peak is its own."""
    try:
        with open("/proc/self/clear_refs", "w") as handle:
            handle.write("5")
        return True
    except OSError:
        return False


def _table(rows: int, continuous: int, categorical: int):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(0)
    x = pd.DataFrame({f"c{i}": rng.normal(size=rows) for i in range(continuous)})
    for i in range(categorical):
        x[f"k{i}"] = rng.integers(0, 6, rows).astype(float)
    target = (x["c2"].to_numpy() + 0.5 * x["c4"].to_numpy() > 0).astype(int)
    predictions = (x["c2"].to_numpy() + x["c3"].to_numpy() > 0).astype(int)
    return x, target, predictions


def run_dataset_tree(rows: int, depth: int) -> None:
    import pandas as pd

    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreeDataset
    from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    x, target, predictions = _table(rows, 14, 6)
    continuous = [c for c in x.columns if c.startswith("c")]
    categorical = [c for c in x.columns if c.startswith("k")]
    with_table = _current_rss_mb()
    fresh = _reset_peak()
    ds = SimplePandasDataset(x_valid=x, y_valid=pd.Series(target, name="t"),
                             prediction_valid=pd.Series(predictions, name="p"), prediction_name="p",
                             feature_names=list(x.columns), categorical_features=categorical,
                             continuous_features=continuous, target_name="t", is_algorithmic=True)
    built_peak = _rss_mb()
    built = _current_rss_mb()
    print(f"dataset of {rows:,} validation rows x 20 features: resident with the table {with_table} MB, "
          f"after the build {built} MB, peak {built_peak} MB")
    if fresh:
        _ratio(built_peak - with_table, rows * 20 * 8, "the dataset build")
    del x
    before = _current_rss_mb()
    if not _reset_peak():
        print("  (the peak cannot be reset here: the tree's peak below includes the dataset build's)")
    start = time.perf_counter()
    tree = VexoMetricDecisionTreeDataset(ds, None, maximize=False, threshold=0.9, min_samples=1000, max_depth=depth,
                                         find_most_granular=True)
    tree.build_decision_tree()
    seconds = time.perf_counter() - start
    peak = _rss_mb()
    print(f"metric dataset tree: {rows:,} validation rows x 20 features, depth {depth}: {len(tree.nodes)} nodes in "
          f"{seconds:.2f} s; resident before the tree {before} MB, peak {peak} MB (target < 2048 MB)")
    _ratio(peak - before, rows * 20 * 8, "the tree")
    if fresh:
        # Both steps over the memory held with the caller's table alone, the table kept: the tree runs beside
        # the dataset as built (its table was dropped above only to measure the tree on its own).
        _ratio(max(built_peak, built + peak - before) - with_table, rows * 20 * 8, "the dataset build and the tree")


def run_builder(rows: int, split_tables: bool) -> None:
    """The simple dataset builder over the dataset case's table with its target and prediction beside it."""
    from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    x, target, predictions = _table(rows, 14, 6)
    x["t"], x["p"] = target, predictions
    kinds = dict(target_feature="t", prediction_feature="p", cat_features=[c for c in x.columns if c[0] == "k"],
                 cont_features=[c for c in x.columns if c[0] == "c"])
    with_table = _current_rss_mb()
    fresh = _reset_peak()
    start = time.perf_counter()
    if split_tables:
        cut = [0, rows * 3 // 5, rows * 4 // 5, rows]
        builder = SimpleDatasetBuilder.from_split_dataframes(*(x.iloc[a:b] for a, b in zip(cut, cut[1:])), **kinds)
        what = "three split tables (60/20/20)"
    else:
        builder = SimpleDatasetBuilder.from_dataframe(x, **kinds)
        what = "one table split at random (60/20/20)"
    dataset = builder.build()
    seconds = time.perf_counter() - start
    peak = _rss_mb()
    print(f"dataset builder, {what}: {dataset.number_of_samples:,} rows x 20 features with target and prediction "
          f"in {seconds:.2f} s (checksums included); resident with the table {with_table} MB, after the build "
          f"{_current_rss_mb()} MB, peak {peak} MB")
    if fresh:
        _ratio(peak - with_table, rows * 20 * 8, "the builder and its build")


def _ratio(added_mb: float, data_bytes: int, what: str) -> None:
    """The memory ``what`` added over the table's numbers (8 bytes a cell), against the target of 2x."""
    data_mb = data_bytes / 2**20
    print(f"  {what} added {added_mb:,.0f} MB over {data_mb:,.1f} MB of data: {added_mb / data_mb:.2f}x "
          f"(target: at most 2x)")


def run_eda_tree(rows: int, depth: int) -> None:
    """The EDA tree and its demographic summary on the EDA benchmark's 20-column table (12 numeric, 8 text)."""
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    from bench_eda_tree import wide_table

    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    x, y, categorical, continuous = wide_table(rows)
    before = _current_rss_mb()
    if not _reset_peak():
        print("  (the peak cannot be reset here: the tree's peak below includes the table's making)")
    start = time.perf_counter()
    tree = VexoEDADecisionTree(x, y, min_samples=1000, max_depth=depth, categorical=categorical,
                               continuous=continuous)
    summary = tree.get_demographic_summary()
    seconds = time.perf_counter() - start
    peak = _rss_mb()
    print(f"EDA tree: {rows:,} rows x 20 features, depth {depth}, min_samples 1000: {len(summary)} segments in "
          f"{seconds:.2f} s; resident before the tree {before} MB, peak {peak} MB")
    _ratio(peak - before, rows * 20 * 8, "the tree and its summary")


def run_memory_tree(rows: int, depth: int) -> None:
    import pandas as pd

    from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas

    x, target, predictions = _table(rows, 7, 3)
    continuous = [c for c in x.columns if c.startswith("c")]
    categorical = [c for c in x.columns if c.startswith("k")]
    before = _current_rss_mb()
    start = time.perf_counter()
    tree = VexoMetricDecisionTreePandas(x, pd.DataFrame({"t": target}), predictions=predictions,
                                        continuous=continuous, categorical=categorical, maximize=False, threshold=0.9,
                                        min_samples=2, max_depth=depth, find_most_granular=True)
    tree.build_decision_tree()
    seconds = time.perf_counter() - start
    deepest = max(node.depth for node in tree.nodes)
    limit = "no depth limit" if depth <= 0 else f"depth {depth}"
    print(f"in-memory metric tree: {rows:,} rows x 10 features, {limit}: {len(tree.nodes):,} nodes "
          f"(deepest {deepest}) in {seconds:.2f} s; resident before the tree {before} MB, peak {_rss_mb()} MB "
          f"(target < 1024 MB)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--case", choices=["dataset", "builder", "split-builder", "eda", "memory"], action="append")
    parser.add_argument("--rows", type=int, help="rows of the table (default per case)")
    parser.add_argument("--depth", type=int, help="maximum depth (default: 2 for the dataset tree, none in memory)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    cases = args.case or ["dataset", "builder", "split-builder", "eda", "memory"]
    if args.child:
        [case] = cases
        if case == "dataset":
            run_dataset_tree(args.rows or 1_000_000, 2 if args.depth is None else args.depth)
        elif case in ("builder", "split-builder"):
            run_builder(args.rows or 1_000_000, case == "split-builder")
        elif case == "eda":
            run_eda_tree(args.rows or 1_000_000, 5 if args.depth is None else args.depth)
        else:
            run_memory_tree(args.rows or 100_000, -1 if args.depth is None else args.depth)
        return
    for case in cases:
        # A fresh process per case, so that each peak is its own.
        command = [sys.executable, __file__, "--child", "--case", case]
        if args.rows:
            command += ["--rows", str(args.rows)]
        if args.depth is not None:
            command += ["--depth", str(args.depth)]
        subprocess.run(command, check=True)


if __name__ == "__main__":
    main()
