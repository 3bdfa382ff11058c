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
    ("not `n` == 9007199254740996.0", [1, 1, 0, 1, 0, 1]),   # NA stays unselected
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
