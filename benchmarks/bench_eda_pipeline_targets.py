"""The bias EDA pipeline with a 0/1 or text target (Hellinger distance and its permutation p-values) on tables
shaped like public ones, against the exploratory (EDA) tree with its own ``ks_2samp`` on the same table.

Run from the repository root, on one core: ``taskset -c 3 .venv/bin/python benchmarks/bench_eda_pipeline_targets.py
[--only NAME ...]``.  The tables (``benchmarks/_real_shapes.py``): participation (872 rows, yes/no target), fair
(6,366, 0/1), males (4,360, yes/no, text columns with None cells), randhie (20,190, 0/1), and where statsmodels
is installed its bundled fair and randhie tables themselves ("real fair", "real randhie"), each made a dataset by
the builder's own guesses of the column kinds.  Printed per table: the EDA tree's seconds (the table the
pipeline's step hands it, target as given) and the pipeline's, each as wall and process time (a loaded machine
stretches the first), the ratios pipeline / tree, the pipeline's segment count, and the ratio to the 10 s
target.  Never fails
on a time.
"""

import argparse
import sys
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.append(str(HERE))
from harness import checkout_when_built  # noqa: E402

# This checkout, when its native core is built in place; else the installed package.
checkout_when_built(HERE.parent)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import _real_shapes as shapes  # noqa: E402
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree  # noqa: E402
from vexo_lanthor.core.datasets import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline  # noqa: E402

TARGET_SECONDS = 10.0
TABLES = ["participation", "fair", "males", "randhie"]
# The public tables themselves where statsmodels (which bundles them) is installed: nothing is downloaded.
REAL_TABLES = ["real fair", "real randhie"]


def real_table(name: str):
    """statsmodels' bundled ``fair`` (target: whether ``affairs`` is above 0) or ``randhie`` (target ``hlthg``),
    or None when statsmodels is not installed."""
    try:
        from statsmodels import datasets
    except ImportError:
        return None
    if name == "real fair":
        frame = datasets.fair.load_pandas().data
        return frame.assign(had_affair=(frame["affairs"] > 0).astype(int)), "had_affair"
    return datasets.randhie.load_pandas().data, "hlthg"


def exploratory_tree_seconds(dataset) -> tuple[float, float]:
    """The EDA tree alone (default distance ``ks_2samp``), on the table and kinds the pipeline's step builds."""
    names = dataset.feature_names
    table = pd.DataFrame({name: np.asarray(dataset.feature(name)) for name in names}, columns=list(names))
    for name in table.columns:
        try:
            table[name] = pd.to_numeric(table[name])
        except (ValueError, TypeError):
            pass
    categorical = [name for name in names if name in set(dataset.categorical_features)]
    continuous = [name for name in names if name in set(dataset.continuous_features)]
    wall, cpu = time.perf_counter(), time.process_time()
    VexoEDADecisionTree(x=table, y=dataset.target, categorical=categorical, continuous=continuous, min_samples=1)
    return time.perf_counter() - wall, time.process_time() - cpu


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=TABLES + REAL_TABLES, choices=TABLES + REAL_TABLES)
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    print(f"{'table':<14} {'rows':>7} {'EDA tree s':>11} {'cpu s':>8} {'pipeline s':>11} {'cpu s':>8} {'ratio':>7} "
          f"{'cpu ratio':>10} {'segments':>9} {'/ 10 s':>7}")
    for name in options.only:
        found = real_table(name) if name in REAL_TABLES else getattr(shapes, name)()
        if found is None:
            print(f"{name:<14} statsmodels is not installed: not measured", flush=True)
            continue
        frame, label = found
        dataset = SimpleDatasetBuilder.dataset(frame, label=label, name=name, register_creation=False)
        tree, tree_cpu = exploratory_tree_seconds(dataset)
        pipeline = BiasEDAPipeline(dataset=dataset)
        wall, cpu = time.perf_counter(), time.process_time()
        pipeline.run()
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        print(f"{name:<14} {len(frame):>7,} {tree:>11.2f} {tree_cpu:>8.2f} {wall:>11.2f} {cpu:>8.2f} "
              f"{wall / tree:>6.1f}x {cpu / tree_cpu:>9.1f}x {len(pipeline.get_EDA_summary()):>9} "
              f"{wall / TARGET_SECONDS:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
