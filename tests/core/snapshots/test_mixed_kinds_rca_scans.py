"""The root-cause scans on a table of mixed kinds (float32, decimals, ``Int64`` with NA, ids beyond 2**53 with
nulls, text and booleans with None) find what they find on its plain twin (ids near 0, decimals as floats), and
the drift trees' split sweep over such tables grows the trees the candidate-by-candidate search grows."""

import re
import warnings

import numpy as np
import pytest

from vexo_lanthor.core.algorithms import VexoDriftDecisionTreePandas
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.measures.drift_measures import jensen_shannon, psi
from vexo_lanthor.core.pipelines import identify_rca_drift_pipeline as drift_pipeline
from vexo_lanthor.core.projects import Project

from support.mixed_kinds import WIDE, bias_dataset, mixed_table, plain_twin

ROWS = 450
PARAMS = BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                    negative_outcome_label=0)
SCANS = {
    "scan_drift_metrics_rca": {"drift_measures": ["psi"]},
    "scan_target_drift_metrics_rca": {"drift_measures": ["psi"]},
    "scan_accuracy_metrics_rca": {},
    "scan_bias_metrics_rca": {"metric_filter": ["demographic_parity"]},
}
# A clause on the ids: the wide column names the largest id its rows hold, the twin its float threshold.
ID_CLAUSE = re.compile(r"`id` (<=|>) \S+")


def snapshot(kind: str):
    make = plain_twin if kind == "plain" else (lambda frame: frame)
    return Project(f"mixed-{kind}").snapshots.create(
        name=kind, dataset=bias_dataset(make(mixed_table(ROWS, 0)), f"{kind} base"),
        comparison_dataset=bias_dataset(make(mixed_table(ROWS, 1, drifted=True)), f"{kind} comparison"),
        model=None, bias_params=PARAMS, generate_data_profiles=False)


@pytest.fixture(scope="module")
def snapshots():
    return {kind: snapshot(kind) for kind in ("mixed", "plain")}


def found(made, scan: str):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        segments, issues, _ = getattr(made, scan)(**SCANS[scan])
    masks = {rule: np.asarray(mask, dtype=bool).tobytes() for rule, mask in
             zip(segments["business_rule"].astype(str), segments["mask"])}
    kept = sorted((ID_CLAUSE.sub(r"`id` \1 ?", rule), int(size), masks[rule]) for rule, size in
                  zip(segments["business_rule"].astype(str), segments["number_of_samples"]))
    # An issue by its segment's rows, not its rule's text.
    named = sorted((str(row["name"]), str(row["feature"]), masks.get(str(row["segment"])), repr(row["metric_value"]))
                   for _, row in issues.iterrows()) if len(issues) else []
    return kept, named


@pytest.mark.parametrize("scan", sorted(SCANS))
def test_a_scan_of_the_mixed_kinds_finds_what_it_finds_on_the_plain_twin(snapshots, scan):
    mixed, plain = found(snapshots["mixed"], scan), found(snapshots["plain"], scan)
    assert mixed[0], "the scan found no segment to compare"
    assert mixed == plain


def drift_trees(kind: str, score: str, measure):
    """The drift tree of ``score`` over the run's tables of the mixed rows (or their twin), grown twice: by the
    split sweep and candidate by candidate."""
    make = plain_twin if kind == "plain" else (lambda frame: frame)
    base = bias_dataset(make(mixed_table(ROWS, 0)), "base")
    comparison = bias_dataset(make(mixed_table(ROWS, 1, drifted=True)), "comparison")
    x, y, kinds = drift_pipeline._run_tables(base, comparison, None)
    categorical = base.is_categorical_feature(score)
    breakpoints = None if categorical else drift_pipeline.numeric_breakpoints(base, comparison, score)
    trees = []
    for swept in (True, False):
        tree = VexoDriftDecisionTreePandas(x=x, y=y, score_feature=score, measure=measure, threshold=0.0,
                                           min_samples=40, max_depth=4, find_most_granular=True, maximize=True,
                                           breakpoints=breakpoints,
                                           is_categorical=categorical, **kinds)
        if not swept:
            tree.sweep_payload = lambda: None
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree.build_decision_tree()
        trees.append(tree)
    return trees


@pytest.mark.parametrize("measure", [psi, jensen_shannon], ids=["psi", "jensen_shannon"])
@pytest.mark.parametrize("score", ["amt", "id", "n_int", "txt", "flag", "x"])
def test_the_drift_sweep_grows_the_candidate_search_tree_on_mixed_kinds(score, measure):
    swept, searched = drift_trees("mixed", score, measure)
    assert swept._usable_sweep_plan() is not None, "the sweep refused the table"
    assert len(swept.nodes) > 1

    def shape(tree):
        return [(node.segment_name, node.number_of_samples, repr(node.score)) for node in tree.nodes]

    assert shape(swept) == shape(searched)


def test_a_drift_split_on_wide_ids_reads_the_comparison_rows_as_the_base_rows():
    """Both tables hold the ids in one order (the ordered view of the column over both): a split selects
    comparison rows too, as it does for the ids near 0."""
    tree = drift_trees("mixed", "x", psi)[0]
    both = np.concatenate([tree_values(tree, table) for table in ("x", "y")])
    assert np.nanmax(both) < 2**53
    twin = drift_trees("plain", "x", psi)[0]
    twin_both = np.concatenate([tree_values(twin, table) for table in ("x", "y")])
    np.testing.assert_array_equal(np.isnan(both), np.isnan(twin_both))
    present = ~np.isnan(both)
    # The same order over both tables, ties included.
    np.testing.assert_array_equal(np.unique(both[present], return_inverse=True)[1],
                                  np.unique(twin_both[present], return_inverse=True)[1])


def tree_values(tree, table: str) -> np.ndarray:
    frame, columns = (tree.x, tree.x_columns) if table == "x" else (tree.y, tree.y_columns)
    return np.asarray(frame[:, columns.index("id")], dtype=np.float64)


@pytest.mark.parametrize("measure", [psi, jensen_shannon], ids=["psi", "jensen_shannon"])
def test_wide_nullable_ids_measure_alike_as_objects_and_as_their_integers(measure):
    """The drift tree hands a binned measure the ids' own nullable integers; as the objects the tree reads
    them as elsewhere they give the same value on every part of the rows."""
    from vexo_lanthor.core.algorithms._plain_values import plain_column

    base_rows, comparison_rows = mixed_table(ROWS, 0), mixed_table(ROWS, 1, drifted=True)
    edges = drift_pipeline.numeric_breakpoints(bias_dataset(base_rows, "base"), bias_dataset(comparison_rows, "c"),
                                               "id")
    base, comparison = base_rows["id"], comparison_rows["id"]
    assert plain_column(base).dtype == object
    for part in (slice(None), slice(0, 100), slice(37, 300, 3)):
        as_objects = measure(plain_column(comparison)[part], plain_column(base)[part], breakpoints=edges).value
        as_integers = measure(comparison.array[part], base.array[part], breakpoints=edges).value
        assert as_integers == as_objects
