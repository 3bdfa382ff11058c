"""Dataset trees on pandas datasets cut each candidate on its node's rows: the same sides and trees as the
condition texts give, read by pandas ``eval`` and the prediction caches."""

import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.dataset_trees import bias_dataset, grown_both_ways, simple_dataset

from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset, VexoMetricDecisionTreeDataset
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import DatasetTreeNode, clause_sides, split_clause
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.metrics.accuracy import true_pos_rate
from vexo_lanthor.core.metrics.bias import demographic_parity


def _eval_sides(values, name, symbol, value):
    # The datasets select a node's rows with the condition language: the sides must be its answer.
    frame = values.to_frame(name=name).reset_index(drop=True)
    clause = split_clause(name, symbol, value)
    return [query_eval(frame, text) for text in (clause, f"not {clause}")]


COLUMNS = {
    "float": pd.Series([0.5, np.nan, -1.0, 2.0, 1e300, -0.0]),
    "int": pd.Series([1, 2, 3, -4, 0, 5]),
    "uint8": pd.Series(np.array([1, 2, 3, 4, 0, 5], dtype=np.uint8)),
    "float32": pd.Series(np.array([0.1, 0.2, np.nan, 1, 2, 3], dtype=np.float32)),
    "bool": pd.Series([True, False, True, False, True, True]),
    "text": pd.Series(["a", None, "b", np.nan, "x and y", 'say "hi"'], dtype=object),
    "object numbers": pd.Series([1.0, None, 2, np.nan, 3, 0.5], dtype=object),
    "Int64": pd.Series([1, None, 3, 2, None, 0], dtype="Int64"),
    "Float64": pd.Series([0.5, None, 2.0, -1.0, 0.1, None], dtype="Float64"),
    "boolean": pd.Series([True, None, False, True, None, False], dtype="boolean"),
    "string": pd.Series(["a", None, "b", "a", None, "x and y"], dtype="string[pyarrow]"),
    "category": pd.Series(pd.Categorical(["a", None, "b", "a", "b", "a"])),
    "dates": pd.Series(pd.to_datetime(["2020-01-01", None, "2021-06-01", "2020-01-01", "2019-01-01", None])),
}
VALUES = [0.5, 1, 0, -1.0, 0.1, 2.0, True, np.float64(0.1), np.int64(2), np.bool_(True), np.float32(0.1), "a",
          "x and y", 'say "hi"', pd.Timestamp("2020-01-01")]


@pytest.mark.parametrize("kind", COLUMNS)
@pytest.mark.parametrize("symbol", ["==", "<="])
def test_clause_sides_are_what_eval_reads_in_the_texts(kind, symbol):
    # Rows labelled as a node's rows are: not 0..n-1.
    values = COLUMNS[kind].set_axis(np.arange(10, 10 + len(COLUMNS[kind])))
    for value in VALUES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                expected = _eval_sides(values, "col", symbol, value)
            except Exception:
                with pytest.raises(Exception):
                    clause_sides(values, "col", symbol, value)
                continue
            left, right = clause_sides(values, "col", symbol, value)
        assert left.tolist() == expected[0].tolist() and right.tolist() == expected[1].tolist(), (kind, value)


@settings(max_examples=60, deadline=None)
@given(st.lists(st.one_of(st.floats(allow_nan=True, allow_infinity=False, width=32), st.integers(-3, 3)),
                min_size=1, max_size=12), st.floats(allow_nan=False, allow_infinity=False))
def test_clause_sides_on_random_numbers(numbers, value):
    for values in (pd.Series(numbers, dtype=float), pd.Series(numbers, dtype=object)):
        for symbol in ("==", "<="):
            left, right = clause_sides(values, "x", symbol, value)
            expected = _eval_sides(values, "x", symbol, value)
            assert left.tolist() == expected[0].tolist() and right.tolist() == expected[1].tolist()


# -- whole trees ------------------------------------------------------------------------------------


class EveryThird:
    def predict(self, data):
        return (np.arange(len(data)) % 3 == 0).astype(int)


def sizes(pred=None, label=None, data=None, **kwargs):
    """A metric only calls can answer: reads the rows' features."""
    from types import SimpleNamespace

    return SimpleNamespace(name="sizes", value=float(len(data)) + float(np.nansum(np.asarray(pred, dtype=float))))


@st.composite
def tables(draw):
    n = draw(st.integers(6, 30))
    numbers = st.one_of(st.floats(-5, 5, allow_nan=False), st.just(np.nan), st.sampled_from([0.0, 1.0, 1.5]))
    frame = {
        "x": draw(st.lists(numbers, min_size=n, max_size=n)),
        "k": draw(st.lists(st.integers(0, 3), min_size=n, max_size=n)),
        "city": draw(st.lists(st.sampled_from(["Paris", "O'Hare", 'say "hi"', "x and y", None]), min_size=n,
                              max_size=n)),
    }
    target = draw(st.lists(st.integers(0, 1), min_size=n, max_size=n))
    predictions = draw(st.lists(st.integers(0, 1), min_size=n, max_size=n))
    protected = draw(st.lists(st.sampled_from(["m", "f"]), min_size=n, max_size=n))
    return pd.DataFrame(frame), target, predictions, protected


COMMON = dict(min_samples=3, max_depth=3, find_most_granular=True)


@pytest.mark.slow
@settings(max_examples=10, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(), st.booleans())
def test_metric_trees_are_the_same_either_way(table, maximize):
    frame, target, predictions, protected = table
    categorical = ["k", "city"]
    simple = simple_dataset(frame, target=target, predictions=predictions, categorical=categorical)
    grown_both_ways(lambda: VexoMetricDecisionTreeDataset(simple, None, maximize=maximize, **COMMON))
    grown_both_ways(lambda: VexoMetricDecisionTreeDataset(simple, None, metric=sizes, maximize=maximize, **COMMON))
    biased = bias_dataset(frame, target, protected, categorical=categorical)
    params = BiasParams(protected="g", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                        negative_outcome_label=0)
    for metric in (true_pos_rate, demographic_parity):
        grown_both_ways(lambda: VexoMetricDecisionTreeDataset(biased, EveryThird(), metric=metric, use_metric_diff=True,
                                                         bias_params=params, maximize=maximize, **COMMON))


@settings(max_examples=8, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tables(), tables())
def test_drift_trees_are_the_same_either_way(base, comparison):
    categorical = ["k", "city"]
    base_ds = simple_dataset(base[0], target=base[1], categorical=categorical)
    comparison_ds = simple_dataset(comparison[0], target=comparison[1], categorical=categorical)
    grown_both_ways(lambda: VexoDriftDecisionTreeDataset(base_ds, comparison_ds, "x", threshold=0.05, **COMMON))
    grown_both_ways(lambda: VexoDriftDecisionTreeDataset(base_ds, comparison_ds, "t", threshold=0.05, **COMMON))


def test_nullable_columns_grow_the_same_trees():
    rng = np.random.default_rng(3)
    n = 60
    columns = {
        "i": pd.array(rng.integers(0, 5, n), dtype="Int64"),
        "f": pd.array(rng.normal(size=n), dtype="Float64"),
        "s": pd.array(rng.choice(["a", "b", "c"], n), dtype="string[pyarrow]"),
        "c": pd.Categorical(rng.choice(["x", "y"], n)),
        "b": pd.array(rng.random(n) < 0.5, dtype="boolean"),
    }
    for name in columns:
        columns[name][[3, 17]] = None
    frame = pd.DataFrame(columns)
    target, protected = rng.integers(0, 2, n), rng.choice(["m", "f"], n)
    grown = []
    for name in columns:
        categorical = [c for c in ("s", "c", "b") if c in frame]
        ds = bias_dataset(frame, target, protected, categorical=categorical)
        tree = grown_both_ways(lambda: VexoMetricDecisionTreeDataset(ds, EveryThird(), split_on_features=[name], **COMMON))
        grown.append(len(tree.nodes) > 1)
    assert all(grown)


def test_the_metric_of_a_side_reads_the_cache_of_the_tree_that_scores():
    # Two trees on one dataset: each fills the shared cache with its own predictions, so the
    # second tree's build scores the rows by the second model, either way.
    ds = simple_dataset({"x": np.arange(12.0)}, target=[1] * 12)
    first = VexoMetricDecisionTreeDataset(ds, EveryThird(), **COMMON)
    root = DatasetTreeNode(x_dataset=ds, dataset_segment=DatasetSegment.VALIDATION)
    before = first.score_split(root, 5.0, "x", "<=")

    class Ones:
        def predict(self, data):
            return np.ones(len(data), dtype=int)

    VexoMetricDecisionTreeDataset(ds, Ones(), **COMMON)
    after = first.score_split(root, 5.0, "x", "<=")
    first._score_by_rows = False
    assert first.score_split(root, 5.0, "x", "<=") == after != before
    assert before.side_scores == (2 / 6, 2 / 6) and after.side_scores == (1.0, 1.0)
