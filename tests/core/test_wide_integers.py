"""64-bit integers beyond float64's exact range (2**53): the drift measures, the drift scan, the condition
language and the in-memory trees read them as the integers they are, never through float64 (which merges
neighbouring ids: 2**60 + 1 reads as 2**60)."""

import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from support import messy_table as tables
from vexo_lanthor.core import measures
from vexo_lanthor.core.algorithms import VexoMetricDecisionTreePandas
from vexo_lanthor.core.calculation_handlers import bin_codes, default_histogram_handler
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, query_eval
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

BASE = 2**60
# Two disjoint sets of ids that float64 reads as one number (2**60 + 0..127 all round to 2**60).
FIRST = BASE + np.arange(0, 50, dtype=np.int64)
SECOND = BASE + np.arange(50, 100, dtype=np.int64)


def _nullable(ids):
    values = pd.array(np.append(ids, 0), dtype="Int64")
    values[-1] = pd.NA
    return values


FORMS = {
    "int64": (FIRST, SECOND),
    "Int64 with NA": (_nullable(FIRST), _nullable(SECOND)),
    "uint64 beside int64": (FIRST.astype(np.uint64), SECOND),
    "Series": (pd.Series(FIRST, name="id"), pd.Series(SECOND, name="id")),
    "Python integers": (FIRST.astype(object), SECOND.astype(object)),
    "integers beside floats": (FIRST, SECOND.astype(np.float64)),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("categorical", [False, True], ids=["bins", "categories"])
@pytest.mark.parametrize("measure", [measures.psi, measures.jensen_shannon])
def test_disjoint_64_bit_ids_drift_apart(measure, categorical, form):
    first, second = FORMS[form]
    assert measure(first, second, is_categorical=categorical).value > 0.1
    assert measure(first, first, is_categorical=categorical).value == pytest.approx(0.0)


def _reference_shares(sample, low, high, k):
    """Shares over k equal bins of [low, high] by integer arithmetic: v lies in bin floor(k (v - low) / span)."""
    codes = [min(k - 1, k * (int(v) - low) // (high - low)) for v in sample]
    return (np.bincount(codes, minlength=k) / len(sample)).tolist()


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("dtypes", [(np.int64, np.int64), (np.uint64, np.int64), (np.int64, object)])
def test_shares_of_wide_integers_are_those_of_exact_bins(seed, dtypes):
    rng = np.random.default_rng(seed)
    span = int(rng.integers(40, 4000))
    first = BASE + rng.integers(0, span, 300)
    second = BASE + rng.integers(span // 3, span, 200)
    first, second = first.astype(dtypes[0]), second.astype(dtypes[1])
    combined = [int(v) for v in np.concatenate([first.astype(object), second.astype(object)])]
    low, high = min(combined), max(combined)
    expected, new = default_histogram_handler(first, second, number_of_bins=10)
    assert list(expected) == _reference_shares(first, low, high, 10)
    assert list(new) == _reference_shares(second, low, high, 10)


def test_given_edges_bin_wide_integers_exactly():
    values = np.array([BASE - 1, BASE, BASE + 1, BASE + 255, BASE + 256, BASE + 1000], dtype=np.int64)
    # float64 edges 2**60 and 2**60 + 256 are exact; the ids beside them are not floats at all.
    edges = [float(BASE), float(BASE + 256), float(BASE + 1024)]
    assert bin_codes(values, edges).tolist() == [-1, 0, 0, 0, 1, 1]
    assert bin_codes(_nullable(values), edges).tolist() == [-1, 0, 0, 0, 1, 1, -1]


def test_the_drift_scan_finds_disjoint_ids():
    from vexo_lanthor.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan

    def dataset(ids):
        frame = pd.DataFrame({"id": ids, "t": np.arange(len(ids)) % 2})
        return SimplePandasDataset(x_train=frame[["id"]], y_train=frame["t"], feature_names=["id"],
                                   categorical_features=[], continuous_features=["id"], target_name="t")

    snapshot = SimpleNamespace(name="ids", dataset=dataset(FIRST), comparison_dataset=dataset(SECOND),
                               significant_features=[])
    result = DriftMetricScan.execute(snapshot=snapshot, drift_measures=["psi"], thresholds={"psi": (0.0, 0.1)})
    [issue] = result.issues
    assert (issue.feature, issue.name) == ("id", "feature_drift_above_threshold") and issue.measure_value > 0.1


WIDE = 2**53
COLUMNS = pd.DataFrame({
    "i": np.array([WIDE, WIDE + 1, WIDE + 2, WIDE + 3, WIDE + 4, WIDE + 5], dtype=np.int64),
    "n": pd.array([WIDE, WIDE + 1, None, WIDE + 3, WIDE + 4, WIDE + 5], dtype="Int64"),
    "u": np.array([WIDE, WIDE + 1, WIDE + 2, WIDE + 3, WIDE + 4, WIDE + 5], dtype=np.uint64),
    "f": [float(WIDE), float(WIDE + 2), float(WIDE + 4), 1.5, 2.0, np.nan],
})


@pytest.mark.parametrize("condition, expected", [
    ("`i` == 9007199254740996.0", [0, 0, 0, 0, 1, 0]),       # the one id equal to the float, not three
    ("`i` <= 9007199254740994.0", [1, 1, 1, 0, 0, 0]),
    ("`u` > 9007199254740994.0", [0, 0, 0, 1, 1, 1]),
    ("`n` == 9007199254740996.0", [0, 0, 0, 0, 1, 0]),
    ("not `n` == 9007199254740996.0", [1, 1, 1, 1, 0, 1]),   # NA is selected, as NaN is
    ("`i` <= 1e30", [1, 1, 1, 1, 1, 1]),
    ("`f` == 9007199254740993", [0, 0, 0, 0, 0, 0]),         # no float equals it
    ("`f` < 9007199254740993", [1, 0, 0, 1, 1, 0]),
    ("`f` > 9007199254740993", [0, 1, 1, 0, 0, 0]),
    ("`f` != 9007199254740993", [1, 1, 1, 1, 1, 1]),
])
def test_the_condition_language_compares_wide_integers_exactly(condition, expected):
    assert query_eval(COLUMNS, condition).astype(int).tolist() == expected


def _rules_name_held_values(table, rules, column="id"):
    held = set(table[column].tolist())
    for rule in rules:
        for clause in parse_condition(rule):
            if clause.column == column:
                assert type(clause.value) is int and clause.value in held, rule


def _metric_segments(x, y, predictions, **kinds):
    tree = VexoMetricDecisionTreePandas(x, y, predictions=predictions, maximize=False, threshold=0.9,
                                        min_samples=20, find_most_granular=True, **kinds)
    tree.build_decision_tree()
    return {rule: summary for rule, summary in tree.get_all_segments(True, include_segments_below_min=True).items()
            if rule != "all"}


@pytest.mark.parametrize("base", [2**53, 2**60, 2**63 + 7], ids=["2**53", "2**60", "uint64"])
@pytest.mark.parametrize("kinds", [{"continuous": ["id", "income"]}, {"categorical": ["id"], "continuous": ["income"]}],
                         ids=["continuous ids", "categorical ids"])
def test_the_metric_tree_splits_wide_ids_as_their_small_twin(base, kinds):
    rng = np.random.default_rng(3)
    order = rng.permutation(400)
    small = pd.DataFrame({"id": order, "income": rng.normal(50.0, 10.0, 400)})
    wide = small.assign(id=(np.uint64 if base >= 2**63 else np.int64)(base) + order.astype(np.uint64 if base >= 2**63
                                                                                           else np.int64))
    y = pd.Series(rng.integers(0, 2, 400))
    predictions = np.where(order < 120, 1 - y, y)
    found, twin = _metric_segments(wide, y, predictions, **kinds), _metric_segments(small, y, predictions, **kinds)
    assert len(found) > 2
    assert sorted((s.number_of_samples, s.score) for s in found.values()) == \
        sorted((s.number_of_samples, s.score) for s in twin.values())
    for rule, summary in found.items():
        assert int(query_eval(wide, rule).sum()) == summary.number_of_samples, rule
    _rules_name_held_values(wide, found)


def test_the_main_jobs_error_rate_tree_names_ids_rows_hold(capsys):
    from vexo_lanthor._tour.library import show_error_tree

    table = tables.wide_id_table(400)
    features = table[["id", "income"]]
    show_error_tree(features, (table["label"] == 1).to_numpy(dtype=float))
    printed = re.findall(r"^  (.+?)\s+error rate [\d.]+ on (\d+) rows$", capsys.readouterr().out, re.MULTILINE)
    assert printed and any("`id`" in rule for rule, _ in printed)
    for rule, rows in printed:
        assert int(query_eval(features, rule).sum()) == int(rows), rule
    _rules_name_held_values(features, [rule for rule, _ in printed])


# ---------------------------------------------------------------------------------------------------------------
# A column and the same column translated: every path gives the same segments, bins and values
# ---------------------------------------------------------------------------------------------------------------

TRANSLATIONS = [2**60, 2**63 - 10_000, -(2**62)]
KINDS = ["int64", "Int64 with NA"]


def _ids(offsets: np.ndarray, base: int, kind: str):
    """``base + offsets`` as int64, or as ``Int64`` with NA on every thirteenth row."""
    values = np.int64(base) + offsets.astype(np.int64) if base >= 0 else offsets.astype(np.int64) + np.int64(base)
    if kind == "int64":
        return values
    nullable = pd.array(values, dtype="Int64")
    nullable[::13] = pd.NA
    return nullable


def _id_frame(rows: int, base: int, kind: str) -> tuple[pd.DataFrame, np.ndarray]:
    order = np.random.default_rng(4).permutation(rows)
    income = np.random.default_rng(5).normal(50.0, 10.0, rows)
    return pd.DataFrame({"id": _ids(order, base, kind), "income": income}), order


def _segments_by_size(segments: dict, frame: pd.DataFrame) -> list:
    """Each segment's rows, every rule checked to select exactly them on ``frame``."""
    found = []
    for rule, rows in segments.items():
        if rule != "all":
            assert np.array_equal(np.asarray(query_eval(frame, rule), dtype=bool), rows), rule
        found.append(tuple(np.flatnonzero(rows)))
    return sorted(found)


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_the_exploratory_tree_splits_translated_ids_as_the_ids_near_0(base, kind):
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    def segments(frame):
        tree = VexoEDADecisionTree(frame, target, continuous=["id", "income"], categorical=[], max_depth=3,
                                   min_samples=20)
        return {rule: np.asarray(mask, dtype=bool) for rule, (mask, _, _) in tree.get_segments().items()}

    near, order = _id_frame(2000, 0, kind)
    target = pd.Series(np.random.default_rng(6).normal(size=2000) + 2.0 * (order < 600))
    wide = _id_frame(2000, base, kind)[0]
    found = segments(wide)
    assert any("`id`" in rule for rule in found)
    assert _segments_by_size(found, wide) == _segments_by_size(segments(near), near)
    _rules_name_held_values(wide.dropna(), [rule for rule in found if rule != "all"])


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_the_metric_tree_splits_translated_ids_as_the_ids_near_0(base, kind):
    near, order = _id_frame(1200, 0, kind)
    wide = _id_frame(1200, base, kind)[0]
    y = pd.Series(np.random.default_rng(7).integers(0, 2, 1200))
    predictions = np.where(order < 300, 1 - y, y)

    def segments(frame):
        tree = VexoMetricDecisionTreePandas(frame, y, predictions=predictions, maximize=False, threshold=0.9,
                                            min_samples=20, max_depth=3, find_most_granular=True,
                                            continuous=["id", "income"], categorical=[])
        tree.build_decision_tree()
        return {rule: summary for rule, summary in tree.get_all_segments(True, include_segments_below_min=True)
                .items() if rule != "all"}

    found, twin = segments(wide), segments(near)
    assert any("`id`" in rule for rule in found)
    assert sorted((s.number_of_samples, s.score) for s in found.values()) == \
        sorted((s.number_of_samples, s.score) for s in twin.values())
    for rule, summary in found.items():
        assert int(query_eval(wide, rule).sum()) == summary.number_of_samples, rule
    _rules_name_held_values(wide.dropna(), found)


def _dataset(frame: pd.DataFrame) -> SimplePandasDataset:
    frame = frame.assign(t=np.arange(len(frame)) % 2)
    return SimplePandasDataset(x_train=frame[["id"]], y_train=frame["t"], feature_names=["id"],
                               categorical_features=[], continuous_features=["id"], target_name="t")


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("measure", [measures.psi, measures.jensen_shannon])
def test_drift_bins_of_translated_ids_are_those_of_the_ids_near_0(base, kind, measure):
    from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints

    rng = np.random.default_rng(9)
    first, second = rng.integers(0, 5000, 3000), rng.integers(1500, 6000, 2000)

    def drift(shift):
        a, b = _ids(first, shift, kind), _ids(second, shift, kind)
        edges = calculate_histogram_bin_breakpoints(_dataset(pd.DataFrame({"id": a})),
                                                    _dataset(pd.DataFrame({"id": b})), "id")
        return edges, measure(a, b, is_categorical=False, breakpoints=edges).value, \
            measure(a, b, is_categorical=False).value

    edges, given, computed = drift(base)
    near_edges, near_given, near_computed = drift(0)
    assert len(edges) == len(near_edges) > 10
    # Integer edges, each the ceiling of the edge near 0 moved by the translation: the same bins.
    assert [int(e) - base for e in edges] == [int(np.ceil(e)) for e in near_edges]
    assert (given, computed) == (near_given, near_computed)


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("distinct", [50, 1000])
def test_histograms_of_translated_ids_are_those_of_the_ids_near_0_moved(base, kind, distinct):
    from decimal import Decimal

    from vexo_lanthor.core.datasets.pandas.histogram_counts import column_histogram

    offsets = np.random.default_rng(2).integers(0, distinct, 3000)
    offsets[:2] = (0, distinct - 1)
    near_labels, near_counts = column_histogram(pd.Series(_ids(offsets, 0, kind)), 15)
    labels, counts = column_histogram(pd.Series(_ids(offsets, base, kind)), 15)
    assert counts == near_counts and sum(counts) == int(pd.Series(_ids(offsets, 0, kind)).notna().sum())
    assert [Decimal(label) - base for label in labels] == [Decimal(label) for label in near_labels]


def test_a_float_column_a_few_units_wide_far_from_0_is_counted():
    from vexo_lanthor.core.datasets.pandas.histogram_counts import column_histogram

    values = float(2**53) + np.array([0.0, 2.0, 2.0, 4.0, 6.0, 8.0])
    labels, counts = column_histogram(pd.Series(values), 15)
    assert sum(counts) == 6 and len(labels) == len(counts) == 5


@pytest.fixture
def store_in(tmp_path):
    from support.analysis_store import sqlite_store

    with sqlite_store(tmp_path):
        yield


def _wide_bias_dataset(base: int, kind: str):
    import warnings

    from vexo_lanthor.core.biasparams import BiasParams
    from vexo_lanthor.core.datasets import BiasDatasetBuilder

    table = tables.wide_id_table(600).drop(columns=["serial", "ticket"])
    table["id"] = _ids(np.random.default_rng(1).permutation(600), base, kind)
    params = BiasParams("region", ["north"], ["south"], 1, 0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = BiasDatasetBuilder.dataset(table, label="label", bias_params=params,
                                             train_valid_test_splits=(0.7, 0.3, 0.0), name="wide ids")
    return dataset, params


@pytest.mark.parametrize("base", [2**60, 2**63 - 10_000])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("profiles", [False, True], ids=["no profiles", "profiles"])
def test_a_snapshot_of_a_table_with_wide_ids_is_made(store_in, base, kind, profiles):
    import warnings

    from vexo_lanthor.core.models import Model
    from vexo_lanthor.core.projects import Project

    dataset, params = _wide_bias_dataset(base, kind)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = Model(tables.RuleModel(dataset.feature_names))
        model.fit(dataset.features_training, dataset.target_training)
        snapshot = Project("wide ids").snapshots.create(name="wide ids", dataset=dataset, model=model,
                                                        bias_params=params, generate_data_profiles=profiles)
    assert snapshot is not None


@pytest.mark.parametrize("pipeline_name", ["IdentifyLeakagePipeline", "IdentifyTargetLeakagePipeline"])
@pytest.mark.parametrize("kind", KINDS)
def test_the_leakage_steps_measure_wide_ids_as_the_ids_near_0(pipeline_name, kind):
    import warnings

    from vexo_lanthor.core.pipelines import identify_pipeline

    def issues(base):
        dataset, params = _wide_bias_dataset(base, kind)
        pipeline = getattr(identify_pipeline, pipeline_name)()
        pipeline.store.dataset, pipeline.store.bias_params = dataset, params
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pipeline.run()
        return [(issue.feature, issue.segment_name if hasattr(issue, "segment_name") else None, issue.measure_value)
                for issue in pipeline.get_issues_output()]

    assert issues(2**60) == issues(0)


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_kolmogorov_smirnov_of_translated_ids_is_that_of_the_ids_near_0(base, kind):
    rng = np.random.default_rng(10)
    first, second = rng.integers(0, 5000, 800), rng.integers(800, 5800, 600)
    wide = measures.kolmogorov_smirnov(_ids(first, base, kind), _ids(second, base, kind)).value
    assert wide == measures.kolmogorov_smirnov(_ids(first, 0, kind), _ids(second, 0, kind)).value < 0.01


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("measure, given_edges", [(measures.psi, True), (measures.psi, False),
                                                  (measures.kolmogorov_smirnov, False)])
def test_a_drift_tree_on_translated_ids_is_that_on_the_ids_near_0(base, kind, measure, given_edges):
    from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree
    from vexo_lanthor.core.datasets.utils import calculate_histogram_bin_breakpoints

    rng = np.random.default_rng(11)
    region = rng.choice(["north", "south"], 1500).astype(object)
    first = rng.integers(0, 4000, 1500)
    second = np.where(region == "north", first + 1500, first)

    def segments(shift):
        x = pd.DataFrame({"id": _ids(first, shift, kind), "region": region})
        y = pd.DataFrame({"id": _ids(second, shift, kind), "region": region})
        options = {"is_categorical": False}
        if given_edges:
            options["breakpoints"] = calculate_histogram_bin_breakpoints(
                _dataset(x[["id"]]), _dataset(y[["id"]]), "id")
        tree = VexoDriftDecisionTree(x, y, "id", measure=measure, continuous=[], categorical=["region"],
                                     min_samples=50, max_depth=2, threshold=0.0, find_most_granular=True, **options)
        tree.build_decision_tree()
        return sorted((rule, summary.number_of_samples, summary.score)
                      for rule, summary in tree.get_all_segments(True, include_segments_below_min=True).items())

    found = segments(base)
    assert len(found) > 1 and found == segments(0)


@pytest.mark.parametrize("base", TRANSLATIONS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_drift_tree_split_on_translated_ids_is_that_on_the_ids_near_0(base, kind):
    from vexo_lanthor.core.algorithms.drift_decision_tree import VexoDriftDecisionTree

    rng = np.random.default_rng(13)
    first, second = rng.permutation(1500), rng.permutation(1500)
    income = rng.normal(50.0, 10.0, 1500)
    # The comparison's income drifts on its lower ids.
    later = np.where(second < 500, income + 25.0, income)

    def segments(shift):
        x = pd.DataFrame({"id": _ids(first, shift, kind), "income": income})
        y = pd.DataFrame({"id": _ids(second, shift, kind), "income": later})
        tree = VexoDriftDecisionTree(x, y, "income", measure=measures.psi, continuous=["id"], categorical=[],
                                     min_samples=50, max_depth=2, threshold=0.0, find_most_granular=True,
                                     is_categorical=False)
        tree.build_decision_tree()
        found = tree.get_all_segments(True, include_segments_below_min=True)
        for rule, summary in found.items():
            if rule != "all":
                assert int(query_eval(x, rule).sum()) == summary.number_of_samples, rule
        return sorted((summary.number_of_samples, summary.score) for summary in found.values())

    found = segments(base)
    assert found == segments(0)
    # With gaps the ids' quantiles are NaN near 0 too: no split on them there either.
    assert len(found) > 2 or kind != "int64"


QUANTILE_SHAPES = {
    "two values": [0, 10],
    "ties": [3, 3, 3, 9, 9, 12],
    "negatives": [-7, -3, 0, 4, 4, 11, 30],
    "one value": [5],
    "spread": [0, 1, 2**40, 2**40 + 3, 2**45],
}
QUANTILE_FRACTIONS = [0.0, 0.05, 0.1, 0.25, 0.3, 0.5, 0.7, 0.75, 0.9, 0.95, 1.0]


def _integers_as(values: list, form: str):
    """The integers as a caller hands them: Python integers in an object array or a list, or an array of a
    64-bit integer dtype."""
    if form == "objects":
        return np.array(values, dtype=object)
    if form == "list":
        return list(values)
    return np.array(values, dtype=form)


def _fits(shape: str, moved: int, form: str) -> bool:
    if form in ("objects", "list"):
        return True
    limits = np.iinfo(np.dtype(form))
    return limits.min <= min(QUANTILE_SHAPES[shape]) + moved and max(QUANTILE_SHAPES[shape]) + moved <= limits.max


QUANTILE_CASES = [(shape, moved, form) for shape in QUANTILE_SHAPES
                  for moved in (0, 2**60, -(2**62), 2**63 - 2**46 - 1, 2**64 + 5, -(2**70))
                  for form in ("objects", "list", "int64", "uint64") if _fits(shape, moved, form)]


@pytest.mark.parametrize("shape, moved, form", QUANTILE_CASES)
def test_the_exact_quantiles_of_integers_are_the_rational_quantiles_rounded_down_wherever_they_lie(shape, moved,
                                                                                                    form):
    # The quantile at a fraction is the value between the two ordered neighbours at its place, taken as a
    # rational; written as the largest integer at or below it. Moving the column by any integer moves each
    # quantile by it (float64 would merge the moved values); it holds also without a grid (median, or the
    # mean where the median is the largest value).  The same whether the integers come as Python integers
    # (past 64 bits too) or as an array of a 64-bit dtype.
    from fractions import Fraction
    import math

    from vexo_lanthor._integers import integer_candidates, integer_quantiles

    values = sorted(QUANTILE_SHAPES[shape])
    n = len(values)
    expected = []
    for fraction in QUANTILE_FRACTIONS:
        place = (n - 1) * Fraction(repr(fraction))
        below = math.floor(place)
        above = min(below + 1, n - 1)
        expected.append(values[below] + math.floor((values[above] - values[below]) * (place - below)))
    shuffled = _integers_as(np.random.default_rng(3).permutation(np.array(values, dtype=object) + moved).tolist(),
                            form)
    assert integer_quantiles(shuffled, QUANTILE_FRACTIONS) == [value + moved for value in expected]
    assert integer_candidates(shuffled, QUANTILE_FRACTIONS) == sorted({value + moved for value in expected})
    median = expected[QUANTILE_FRACTIONS.index(0.5)]
    alone = median if median != values[-1] else sum(values) // n
    assert integer_candidates(shuffled, []) == [alone + moved]
    # Within float64's whole numbers, the float quantile rounded down, where no rounding lies near a whole.
    if moved == 0 and values[-1] < 2**40:
        floats = np.quantile(np.array(values, dtype=np.float64), QUANTILE_FRACTIONS)
        for found, quantile in zip(integer_quantiles(values, QUANTILE_FRACTIONS), floats.tolist()):
            if abs(quantile - round(quantile)) > 1e-9:
                assert found == math.floor(quantile)


# Integers no 64-bit type holds, as ``json.loads`` reads 24-digit account numbers: Python integers in an
# object column, with a gap or without, beside integers that fit.
PAST_64_BITS = {
    "24 digits": [123456789012345678901234 + 7 * i for i in range(60)],
    "24 digits with a gap": [None if i == 5 else 123456789012345678901234 + 7 * i for i in range(60)],
    "beside small integers": [i if i % 2 else 2**70 + i for i in range(60)],
    "negative past int64": [-(2**64) - i for i in range(60)],
}


@pytest.mark.parametrize("form", list(PAST_64_BITS))
def test_integers_past_64_bits_are_kept_exactly_and_a_float_reading_says_so(form):
    import json
    import warnings

    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
    from vexo_lanthor.core.datasets.utils import LostDigitsWarning, exact_decimals
    from vexo_lanthor.core.projects import Project

    values = PAST_64_BITS[form]
    rows = json.loads(json.dumps([{"acct": v, "x": i * 0.5, "y": i % 2} for i, v in enumerate(values)]))
    table = pd.DataFrame(rows)
    assert table["acct"].dtype == object
    dataset = SimpleDatasetBuilder.dataset(table, label="y", train_valid_test_splits=(0.7, 0.3, 0.0), name="ids")
    assert dataset.decimals_past_float == ("acct",)
    # Each account is the integer it is (through float64 the 24-digit accounts are one number).
    exact = exact_decimals(dataset, dataset.feature_training("acct"), DatasetSegment.TRAINING)
    kept = [int(v) for v in exact if not pd.isna(v)]
    assert len(set(kept)) == len(kept) >= 40 and set(kept) <= set(values)
    snapshot = Project("ids").snapshots.create(name=f"ids {form}", dataset=dataset, comparison_dataset=dataset,
                                               model=None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        snapshot.scan_drift_metrics_rca()
    lost = [str(w.message) for w in caught if issubclass(w.category, LostDigitsWarning)]
    assert len(lost) == 1 and lost[0].startswith("Column 'acct' holds decimals float64 cannot hold: read as "
                                                 "float64 by the root-cause search (scan_drift_metrics_rca)")


def _accounts(form: str, rows: int, seed: int) -> list:
    """``rows`` integers past 64 bits of ``form``, drawn so that many share a float64 (at 3e19 floats are
    4,096 apart) and a rule's float threshold lies among them."""
    rng = np.random.default_rng(seed)
    offsets = [int(v) for v in rng.integers(0, 2**22, rows)]
    if form == "20 digits":
        return [3 * 10**19 + v for v in offsets]
    if form == "24 digits with a gap":
        return [None if i % 17 == 3 else 123456789012345678901234 + v * 10**8 for i, v in enumerate(offsets)]
    return [-(2**64) - v for v in offsets]  # negative past int64


@pytest.fixture(scope="module")
def account_rules(tmp_path_factory):
    """Per form: the user's table (as ``json.loads`` reads it), its dataset and the rules a drift root-cause
    scan of it against a drawn twin stored (with hand-written ones beside)."""
    import json
    import warnings

    from support.analysis_store import sqlite_store
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
    from vexo_lanthor.core.models import DefaultRandomForestClassifier
    from vexo_lanthor.core.projects import Project

    found = {}
    with sqlite_store(tmp_path_factory.mktemp("accounts")), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for form in ("20 digits", "24 digits with a gap", "negative past int64"):
            tables = []
            for seed in (1, 2):
                accounts = _accounts(form, 600, seed)
                rows = [{"acct": a, "x": float(i % 7), "y": (i * seed) % 3 == 0} for i, a in enumerate(accounts)]
                tables.append(pd.DataFrame(json.loads(json.dumps(rows))))
            base, twin = (SimpleDatasetBuilder.dataset(t, label="y", train_valid_test_splits=(0.7, 0.3, 0.0),
                                                       name=f"{form} {i}") for i, t in enumerate(tables))
            snapshot = Project("accounts").snapshots.create(name=form, dataset=base, comparison_dataset=twin,
                                                            model=None)
            model = DefaultRandomForestClassifier()
            model.fit(base.features_training, base.target_training)
            judged = Project("accounts").snapshots.create(name=f"{form} model", dataset=base, model=model)
            # (rule, the split its segment counts) -> the rows the segment counted
            sizes = {}
            for scanned, scan, split, arguments in (
                    (snapshot, "scan_drift_metrics_rca", DatasetSegment.ALL, {}),
                    (snapshot, "scan_target_drift_metrics_rca", DatasetSegment.ALL, {}),
                    (judged, "scan_accuracy_metrics_rca", DatasetSegment.VALIDATION,
                     {"positive_outcome_class": True, "negative_outcome_class": False})):
                segments, _, _ = getattr(scanned, scan)(**arguments)
                sizes.update(((rule, split), size) for rule, size in zip(segments["raw_business_rule"],
                                                                         segments["number_of_samples"])
                             if isinstance(rule, str) and "acct" in rule)
            stored = list(dict.fromkeys(rule for rule, _ in sizes))
            present = sorted(a for a in tables[0]["acct"] if a is not None)
            middle = present[len(present) // 2]
            written = [f"`acct` <= {middle}", f"`acct` > {middle}", f"`acct` == {middle}", f"`acct` != {middle}",
                       f"`acct` <= {float(middle)!r}", f"`acct` > {middle} and `x` <= 3.0"]
            found[form] = (tables[0], base, stored[:40] + written, sizes)
    return found


@pytest.mark.parametrize("form", ["20 digits", "24 digits with a gap", "negative past int64"])
def test_a_rule_on_integers_past_64_bits_counts_the_rows_it_describes(account_rules, form):
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment

    table, dataset, rules, sizes = account_rules[form]
    assert dataset.decimals_past_float == ("acct",) and len(rules) > 10 and len(sizes) > 4

    def as_users(split, segment):
        # A split's rows as the user's table holds them: each account the Python integer it is.
        features = dataset.exact_decimals(split, segment)
        return features.assign(acct=[None if pd.isna(v) else int(v) for v in features["acct"]])

    training = as_users(dataset.features_training, DatasetSegment.TRAINING)
    validation = as_users(dataset.features_validation, DatasetSegment.VALIDATION)
    assert sorted(map(str, [*training["acct"], *validation["acct"]])) == sorted(map(str, table["acct"]))
    disagreed_as_floats = 0
    for rule in rules:
        # The rows the rule describes, each account compared as the integer it is (a gap selected by "!=" only).
        described = np.asarray(query_eval(table, rule), dtype=bool)
        floats = np.asarray(query_eval(table.assign(acct=table["acct"].astype(float)), rule), dtype=bool)
        disagreed_as_floats += int(described.sum() != floats.sum())
        assert dataset.filter_count(rule) == described.sum(), rule
        assert dataset.filter_count(rule, DatasetSegment.TRAINING) == query_eval(training, rule).sum(), rule
        assert dataset.condition_rows(rule, DatasetSegment.VALIDATION).tolist() == \
            np.flatnonzero(query_eval(validation, rule)).tolist(), rule
        cut = dataset.filter(rule)
        assert cut.number_of_samples == described.sum(), rule
        if described.sum() > 1:
            # The rows kept hold their accounts exactly: the cut counts a rule as the whole did.
            assert cut.decimals_past_float == ("acct",)
            assert cut.filter_count(rule) == described.sum()
    # The rules the scans stored name whole bounds, and select the rows the scans counted.
    assert {scan for _, scan in sizes} == {DatasetSegment.ALL, DatasetSegment.VALIDATION}
    assert not [rule for rule, _ in sizes if re.search(r"`acct` [<>=!]+ [-0-9.]+e", rule)]
    assert {(rule, split): dataset.filter_count(rule, split) for rule, split in sizes} == sizes
    # The table shows the fault: read as float64 the hand-written rules select other rows.
    assert disagreed_as_floats > 0


@pytest.mark.parametrize("form", ["20 digits", "negative past int64"])
def test_a_dataset_tree_on_integers_past_64_bits_writes_whole_bounds_that_select_its_nodes(account_rules, form):
    from vexo_lanthor.core import measures
    from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset
    from vexo_lanthor.core.datasets import SimpleDatasetBuilder

    table, base, _, _ = account_rules[form]
    middle = sorted(a for a in table["acct"] if a is not None)[len(table) // 3]
    # The score moves where the accounts are large: the tree splits the accounts.
    moved = table.assign(x=[x + 3.0 * (a is not None and a > middle) for a, x in zip(table["acct"], table["x"])])
    comparison = SimpleDatasetBuilder.dataset(moved, label="y", train_valid_test_splits=(0.7, 0.3, 0.0))
    tree = VexoDriftDecisionTreeDataset(base, comparison, "x", measure=measures.psi, min_samples=40,
                                        max_depth=3, threshold=0.0, find_most_granular=True, is_categorical=False)
    tree.build_decision_tree()
    segments = tree.get_all_segments(False, include_segments_below_min=True)
    rules = [rule for rule in segments if rule != "all"]
    assert [rule for rule in rules if "acct" in rule] and not [rule for rule in rules if re.search(r"[-0-9.]+e", rule)]
    assert {rule: base.filter_count(rule, tree.dataset_segment) for rule in rules} == \
        {rule: segments[rule].number_of_samples for rule in rules}
