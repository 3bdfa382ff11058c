"""Segment trees over a table with a unique id column (one category per row), at growing row counts.

Run from the repository root: ``.venv/bin/python benchmarks/bench_id_column_trees.py [rows ...] [--only NAME]
[--scan]`` (default 100000 rows).  The table (``tests/support/messy_extremes.id_table``) holds a unique text id
per row beside an age, a region, an income, a 0/1 target and predictions; the comparison table is the same rows
with the income raised and the target flipped for the over-60s.  Timed: the in-memory Jensen-Shannon drift tree,
the concept-drift tree, the correlation tree, an error-rate tree (the main job's), the metric tree over a dataset
and the feature-drift RCA pipeline the snapshot's ``scan_drift_metrics_rca`` runs (Jensen-Shannon on the income,
its own depth 5).  The trees grow to depth 3 with segments of at least 1 % of the rows.  ``--scan`` also times
the default scan, each score feature (the id among them) with each drift measure.  The target is 10 s each at
1e5 rows; the script prints seconds and the ratio to the target, and never fails on a time.
"""

import argparse
import sys
import time
import warnings
from pathlib import Path

# The installed package is timed (the source tree holds no built extension); the table comes from the tests.
ROOT = Path(__file__).resolve().parent.parent
sys.path.append(str(ROOT / "tests"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from support.messy_extremes import id_table  # noqa: E402
from vexo_lanthor.core.algorithms import (  # noqa: E402
    VexoConceptDriftDecisionTree,
    VexoCorrelationDecisionTree,
    VexoDriftDecisionTreePandas,
    VexoMetricDecisionTreeDataset,
)
from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402
from vexo_lanthor.core.datasets import SimpleDatasetBuilder  # noqa: E402
from vexo_lanthor.core.measures import jensen_shannon  # noqa: E402
from vexo_lanthor.core.measures.drift_measures import DRIFT_MEASURES  # noqa: E402
from vexo_lanthor.core.models import Model  # noqa: E402
from vexo_lanthor.core.pipelines.identify_rca_drift_pipeline import IdentifyFeatureDriftIssuesRCA  # noqa: E402

TARGET_SECONDS = 10.0
DEPTH = 3
FEATURES = ["id", "age", "region", "income"]
KINDS = dict(categorical=["id", "region"], continuous=["age", "income"])
PARAMS = BiasParams("region", ["north"], ["south"], 1, 0)


class ErrorRateTree(VexoBaseDecisionTree):
    """The main job's error-rate tree: error rate per node, a split scores its worse side."""

    def __init__(self, x, errors, **kwargs):
        self.errors = errors
        super().__init__(x, x, **kwargs)

    def calculate_score(self, anode):
        return float(self.errors[anode.x_int_mask].mean()) if anode.number_of_samples else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        values = self.get_x_masked_feature(anode=anode, afeature=split_feature)
        left = np.asarray(split_function(values, split_value), dtype=bool)
        node_errors = self.errors[anode.x_int_mask]
        if left.sum() < 2 or (~left).sum() < 2:
            return None
        return max(node_errors[left].mean(), node_errors[~left].mean())


class Predictions:
    """A fitted-model stand-in that hands back the table's own prediction column."""

    def __init__(self, predictions: pd.Series):
        self.predictions = predictions

    def predict(self, data: pd.DataFrame) -> np.ndarray:
        return self.predictions.loc[data.index].to_numpy()


def tables(rows: int):
    base = id_table(rows)
    older = base["age"] > 60
    comparison = base.assign(income=base["income"] + 25.0 * older, target=np.where(older, 1 - base["target"],
                                                                                   base["target"]))
    return base, comparison


def dataset(frame: pd.DataFrame, name: str):
    return SimpleDatasetBuilder.dataset(frame[FEATURES + ["target"]], label="target", cat_col=KINDS["categorical"],
                                        cont_col=KINDS["continuous"], train_valid_test_splits=(0.0, 1.0, 0.0),
                                        name=name, register_creation=False)


def targets(base: pd.DataFrame, comparison: pd.DataFrame) -> dict:
    segment = max(2, len(base) // 100)
    common = dict(min_samples=segment, max_depth=DEPTH, **KINDS)
    x, x_shifted = base[FEATURES], comparison[FEATURES]

    def drift():
        return VexoDriftDecisionTreePandas(x, x_shifted, score_feature="income", measure=jensen_shannon,
                                           threshold=0.05, find_most_granular=True, **common)

    def concept_drift():
        return VexoConceptDriftDecisionTree(base[FEATURES + ["target"]], comparison[FEATURES + ["target"]],
                                            score_feature="region", target_feature="target", threshold=0.05,
                                            find_most_granular=True, **common)

    def correlation():
        return VexoCorrelationDecisionTree(x, base[["target"]], score_feature="income", bias_params=PARAMS,
                                           threshold=0.05, find_most_granular=True, **common)

    def error_rate():
        errors = (base["prediction"] != base["target"]).to_numpy(dtype=float)
        return ErrorRateTree(x, errors, threshold=1.25 * errors.mean(), find_most_granular=True, **common)

    def dataset_metric():
        data = dataset(base, "ids")
        return VexoMetricDecisionTreeDataset(data, Model(model_fitted=Predictions(base["prediction"])), maximize=False,
                                             threshold=0.9, min_samples=segment, max_depth=DEPTH,
                                             find_most_granular=True)

    def drift_rca():
        pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=dataset(base, "ids"),
                                                 comparison_dataset=dataset(comparison, "ids shifted"),
                                                 drift_measures=[jensen_shannon], features=["income"],
                                                 threshold_lower=0.0, threshold_upper=0.01,
                                                 ignore_lower_threshold=True, ignore_upper_threshold=False,
                                                 min_segment_size=segment, find_most_granular=True)
        return pipeline

    return {"drift (jensen_shannon)": drift, "concept drift": concept_drift, "correlation": correlation,
            "error rate": error_rate, "metric over a dataset": dataset_metric, "drift RCA pipeline": drift_rca}


def run(make) -> tuple[float, str]:
    start = time.perf_counter()
    built = make()
    if hasattr(built, "build_decision_tree"):
        built.build_decision_tree()
        shown = f"{len(built.nodes)} nodes"
    else:
        built.run()
        shown = "pipeline run"
    return time.perf_counter() - start, shown


def default_scan(base: pd.DataFrame, comparison: pd.DataFrame) -> None:
    """The RCA pipeline as ``scan_drift_metrics_rca()`` runs it by default, timed per score feature and measure."""
    for feature in FEATURES:
        for measure in DRIFT_MEASURES:
            pipeline = IdentifyFeatureDriftIssuesRCA(base_dataset=dataset(base, "ids"),
                                                     comparison_dataset=dataset(comparison, "ids shifted"),
                                                     drift_measures=[measure], features=[feature],
                                                     threshold_lower=0.0, threshold_upper=0.2,
                                                     ignore_lower_threshold=True, ignore_upper_threshold=False)
            start = time.perf_counter()
            pipeline.run()
            print(f"  default scan, score feature {feature:<7} {measure.__name__:<19} "
                  f"{time.perf_counter() - start:8.2f} s", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="*", type=int, default=[100_000])
    parser.add_argument("--only", default=None, help="time only the targets whose name contains this text")
    parser.add_argument("--scan", action="store_true",
                        help="also time the default drift RCA scan, every score feature and measure (long)")
    options = parser.parse_args()
    warnings.simplefilter("ignore")
    for rows in options.rows:
        base, comparison = tables(rows)
        print(f"{rows:,} rows, {base['id'].nunique():,} ids, depth {DEPTH}, segments of at least "
              f"{max(2, rows // 100):,} rows")
        for name, make in targets(base, comparison).items():
            if options.only and options.only not in name:
                continue
            seconds, shown = run(make)
            print(f"  {name:<24} {seconds:8.2f} s   ratio to the {TARGET_SECONDS:.0f} s target "
                  f"{seconds / TARGET_SECONDS:6.2f}   ({shown})", flush=True)
        if options.scan:
            default_scan(base, comparison)


if __name__ == "__main__":
    main()
