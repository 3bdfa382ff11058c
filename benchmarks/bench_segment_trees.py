"""The segment trees' root split search, candidate by candidate against the native sweep, in one run.

Run from the repository root: ``.venv/bin/python benchmarks/bench_segment_trees.py [rows ...]``
(default 100000 and 1000000 for the drift, metric and skew trees; the concept-drift tree runs on
a tenth of each size).  Above ``--estimate-above`` rows (default 100000) a candidate-by-candidate
search is timed on a sample of its candidates and scaled to all of them (marked "est."), and the
sweep's split is checked by scoring it candidate by candidate.  Prints times and ratios; never
fails on one.
"""

import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, _equal, _less_equal  # noqa: E402
from vexo_lanthor.core.algorithms.bias_decision_trees import VexoSkewDecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms.concept_drift_decision_tree import VexoConceptDriftDecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree  # noqa: E402
from vexo_lanthor.core.algorithms.metric_decision_tree import VexoMetricDecisionTreePandas  # noqa: E402
from vexo_lanthor.core.algorithms._split_frame import frame_score  # noqa: E402
from vexo_lanthor.core.biasparams import BiasParams  # noqa: E402

SAMPLED_CANDIDATES = 24
CATEGORICAL = ["gender"] + [f"k{i}" for i in range(10)]


def table(rows: int, seed: int = 0, shift: float = 0.0) -> tuple[pd.DataFrame, pd.DataFrame]:
    """10 continuous columns and 10 categorical ones of 8 values, a protected column and a 0/1 outcome."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"gender": rng.choice(["male", "female"], rows)})
    for i in range(10):
        x[f"c{i}"] = rng.normal(loc=shift if i == 0 else 0.0, size=rows)
    for i in range(10):
        x[f"k{i}"] = rng.integers(0, 8 - (1 if shift and i == 0 else 0), rows).astype(float)
    return x, pd.DataFrame({"approved": rng.integers(0, 2, rows)})


def root_of(tree) -> TreeNode:
    y_mask = np.ones(len(tree.y), dtype=bool) if tree.disjoint_mask else None
    node = TreeNode(x_mask=np.ones(tree.number_of_samples, dtype=bool), y_mask=y_mask)
    node.score = tree.calculate_score(node)
    return node


def root_search(tree) -> tuple[float, tuple]:
    node = root_of(tree)
    start = time.perf_counter()
    found = tree.find_best_split(node)
    return time.perf_counter() - start, found


def candidates_of(tree, node) -> list[tuple[str, object]]:
    """Every (feature, value) the candidate-by-candidate search scores at ``node``, in its order."""
    found = []
    for feature in tree.x_columns:
        if not tree.is_split_feature(feature):
            continue
        values = tree.get_x_masked_feature(anode=node, afeature=feature)
        if tree.is_categorical(feature):
            values = np.unique(values)
            if len(values) > 1:
                found += [(feature, v) for v in values]
        elif tree.is_continuous(feature):
            numbers = np.asarray(values, dtype=np.float64)
            if len(np.unique(numbers)) > 1:
                found += [(feature, v) for v in tree._continuous_candidates(feature, numbers, False)]
    return found


def score_one(tree, node, feature, value, score_split=None):
    score_split = score_split or tree.score_split
    if tree.is_categorical(feature):
        return score_split(node, split_feature=feature, split_function=_equal, split_value=value, split_symbol="==")
    return score_split(node, split_feature=feature, split_function=_less_equal, split_value=value, split_symbol="<=")


def estimated_search(tree, score_split=None, sample: int = SAMPLED_CANDIDATES) -> float:
    """The candidate-by-candidate search's time: candidates found, a sample scored, scaled to all of them."""
    node = root_of(tree)
    start = time.perf_counter()
    candidates = candidates_of(tree, node)
    listed = time.perf_counter() - start
    picked = np.linspace(0, len(candidates) - 1, min(sample, len(candidates))).astype(int)
    start = time.perf_counter()
    for index in picked:
        score_one(tree, node, *candidates[index], score_split=score_split)
    return listed + (time.perf_counter() - start) / len(picked) * len(candidates)


def same(found, expected) -> bool:
    if found is None or expected is None:
        return found is expected
    return found[:2] == expected[:2] and np.array_equal([float(found[2])], [float(expected[2])], equal_nan=True)


def compare(label: str, rows: int, make_tree, estimate_above: int) -> float:
    """Root search without and with the sweep; the ratio is printed and returned."""
    swept = make_tree()
    t_sweep, found = root_search(swept)
    plain = make_tree()
    plain.sweep_payload = lambda: None
    if rows <= estimate_above:
        t_plain, expected = root_search(plain)
        check, mark = same(found, expected), "    "
    else:
        t_plain = estimated_search(plain)
        # The sweep's split, scored candidate by candidate, gives the sweep's score.
        check = found is not None and np.array_equal([float(found[2])],
                                                     [float(score_one(plain, root_of(plain), *found[:2]))],
                                                     equal_nan=True)
        mark = "est."
    print(f"{label:<16} rows={rows:>9,}  per-candidate {t_plain:9.3f}s {mark}  sweep {t_sweep:8.3f}s  "
          f"ratio {t_plain / t_sweep:7.1f}x  same split: {check}", flush=True)
    return t_plain / t_sweep


# ------------------------------------------------------------------------------------------- families


def bench_skew(rows: int, estimate_above: int) -> None:
    x, y = table(rows)
    params = BiasParams(protected="gender", privileged="male", unprivileged="female", positive_outcome_label=1,
                        negative_outcome_label=0)
    compare("skew", rows, lambda: VexoSkewDecisionTree(x, y, "approved", params, categorical=CATEGORICAL,
                                                        min_samples=100), estimate_above)


def bench_metric(rows: int, use_metric_diff: bool, estimate_above: int) -> None:
    x, y = table(rows)
    rng = np.random.default_rng(1)
    predictions = np.where(rng.random(rows) < 0.8, y["approved"].to_numpy(), 1 - y["approved"].to_numpy())

    def make_tree():
        return VexoMetricDecisionTreePandas(x, y, predictions=predictions, protected=x["gender"].to_numpy(),
                                            categorical=CATEGORICAL, min_samples=100, maximize=False,
                                            use_metric_diff=use_metric_diff, privileged="male",
                                            unprivileged="female", positive_outcome_label=1, negative_outcome_label=0)

    compare("metric_diff" if use_metric_diff else "accuracy", rows, make_tree, estimate_above)


def bench_drift(rows: int, categorical_score: bool, estimate_above: int) -> None:
    x, _ = table(rows, seed=0)
    y, _ = table(rows, seed=2, shift=0.3)
    if categorical_score:
        score, options = "k0", {"is_categorical": True}
    else:
        score, options = "c0", {"breakpoints": list(np.linspace(-3.0, 3.0, 11))}

    def make_tree():
        return VexoDriftDecisionTree(x, y, score, categorical=CATEGORICAL, min_samples=100, **options)

    compare("drift categories" if categorical_score else "drift bins", rows, make_tree, estimate_above)


# ------------------------------------------------------------------------------------------- concept drift


def concept_tables(rows: int) -> tuple[pd.DataFrame, pd.DataFrame]:
    """A continuous score feature, a 0/1 target, 4 continuous and 4 categorical split features (8 values)."""
    made = []
    for seed in (0, 1):
        rng = np.random.default_rng(seed)
        frame = pd.DataFrame({"s": rng.normal(size=rows)})
        for i in range(4):
            frame[f"c{i}"] = rng.normal(size=rows)
        for i in range(4):
            frame[f"k{i}"] = rng.integers(0, 8, rows).astype(float)
        flip = (frame["k0"] == 3) & (seed == 1)
        frame["t"] = np.where(flip, frame["s"] < 0.5, frame["s"] > 0.5).astype(float)
        made.append(frame)
    return made[0], made[1]


def reference_segment_score(tree, node, masks):
    """The segment score as the counting rules give it: classes counted anew for every side of every score."""
    binned = not tree.is_categorical(tree.score_feature)
    tables = []
    for rows, table, mask in ((node.x_int_mask, tree.x, masks[0]), (node.y_int_mask, tree.y, masks[1])):
        rows = rows[mask]
        if len(rows) == 0:
            return None
        counted = []
        for column, pooled in ((tree.target_feature, tree._target_values_all),
                               (tree.score_feature, tree._feature_values_all)):
            values = table[rows, tree.x_columns.index(column)].tolist()
            counted.append(tree.get_counter_values(values, pooled.tolist(), not binned))
        (t_counter, t_values), (f_counter, f_values) = counted
        tables.append(tree.calculate_conditionals(t_counter, f_counter, t_values, f_values))
    base, comparison = tables
    score = 0.0
    for k in range(base.shape[1]):
        if np.isnan(base[:, k]).any() or np.isnan(comparison[:, k]).any():
            continue
        d = tree.measure(base[:, k].tolist(), comparison[:, k].tolist()).value
        score = d if k == 0 or not score > d else score
    return score


def reference_score_split(tree):
    def score_split(anode, split_feature, split_function, split_value, split_symbol):
        left = np.asarray(split_function(tree.get_x_masked_feature(anode=anode, afeature=split_feature), split_value))
        left_y = np.asarray(split_function(tree.get_y_masked_feature(anode=anode, afeature=split_feature),
                                           split_value))
        num_lhs = int(np.count_nonzero(left))
        num_rhs = len(left) - num_lhs
        if num_lhs == 0 or num_rhs == 0:
            return None
        left_score = reference_segment_score(tree, anode, (left, left_y))
        right_score = reference_segment_score(tree, anode, (~left, ~left_y))
        return frame_score(left_score, right_score, num_lhs, num_rhs, tree.min_samples, tree.maximize)

    return score_split


def bench_concept_drift(rows: int, estimate_above: int) -> None:
    x, y = concept_tables(rows)

    def make_tree():
        return VexoConceptDriftDecisionTree(x, y, "s", "t", categorical=[f"k{i}" for i in range(4)],
                                            min_samples=max(rows // 1000, 2))

    batch = make_tree()
    t_batch, found = root_search(batch)
    reference = make_tree()
    t_reference = estimated_search(reference, reference_score_split(reference), sample=8)
    codes_once = make_tree()
    codes_once.sweep_payload = lambda: None
    if rows <= estimate_above:
        t_codes, expected = root_search(codes_once)
        check, mark = same(found, expected), "    "
    else:
        t_codes = estimated_search(codes_once)
        check, mark = None, "est."
    print(f"{'concept drift':<16} rows={rows:>9,}  reference path {t_reference:9.3f}s est.  "
          f"codes once {t_codes:8.3f}s {mark}  batch {t_batch:7.3f}s  reference/batch {t_reference / t_batch:7.1f}x  "
          f"codes-once/batch {t_codes / t_batch:6.1f}x  same split: {check}", flush=True)


def main() -> None:
    args = sys.argv[1:]
    estimate_above = 100_000
    if "--estimate-above" in args:
        at = args.index("--estimate-above")
        estimate_above = int(args[at + 1])
        del args[at: at + 2]
    sizes = [int(a) for a in args] or [100_000, 1_000_000]
    for rows in sizes:
        bench_concept_drift(max(rows // 10, 1000), estimate_above)
    for rows in sizes:
        bench_drift(rows, categorical_score=False, estimate_above=estimate_above)
        bench_drift(rows, categorical_score=True, estimate_above=estimate_above)
        bench_skew(rows, estimate_above)
        bench_metric(rows, use_metric_diff=False, estimate_above=estimate_above)
        bench_metric(rows, use_metric_diff=True, estimate_above=estimate_above)


if __name__ == "__main__":
    main()
