"""Histogram breakpoints of two datasets and conditional probability tables."""

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets.utils import (
    MAX_HISTOGRAM_BINS,
    calculate_conditional_probs,
    calculate_conditionals_from_counter,
    calculate_histogram_bin_breakpoints,
)


class TableDataset:
    """Just the dataset members the two functions read, over one pandas table."""

    def __init__(self, frame, target="y", categorical=(), target_categorical=True, std=None):
        self.frame = frame
        self.target_name = target
        self.categorical_features = tuple(categorical)
        self.target_categorical = target_categorical
        self.std = std

    @property
    def number_of_samples(self):
        return len(self.frame)

    @property
    def feature_names(self):
        return tuple(c for c in self.frame.columns if c != self.target_name)

    @property
    def target(self):
        return self.frame[self.target_name]

    def is_target_categorical(self):
        return self.target_categorical

    def feature(self, name):
        return self.frame[name]

    def get_segment_data(self, name):
        return self.frame[name]

    def feature_max(self, name):
        return self.frame[name].max()

    def feature_min(self, name):
        return self.frame[name].min()

    def feature_combined_std(self, other_dataset, name):
        if self.std is not None:
            return self.std
        return float(np.std(np.concatenate([self.frame[name], other_dataset.frame[name]])))


def column(*values):
    return TableDataset(pd.DataFrame({"v": values}))


def test_scott_rule_edges_are_a_bin_width_apart():
    base = TableDataset(pd.DataFrame({"v": [0.0, 10.0, 5.0, 5.0]}), std=2.0)
    edges = calculate_histogram_bin_breakpoints(
        base_dataset=base, comparison_dataset=column(1.0, 2.0, 3.0, 4.0), feature_name="v"
    )
    assert edges == pytest.approx([0.0, 3.49, 6.98, 10.47])


@pytest.mark.parametrize("std", [0.0, float("nan")])
def test_no_spread_gives_one_bin(std):
    base = TableDataset(pd.DataFrame({"v": [2.0, 2.0]}), std=std)
    edges = calculate_histogram_bin_breakpoints(base, column(2.0, 3.0), "v")
    assert edges.tolist() == [2.0, 3.0]


@pytest.mark.parametrize("total, bins", [(100, 10), (27, 6), (1000, 20)])
def test_rice_rule(total, bins):
    base = column(*np.linspace(0.0, 1.0, total - 1))
    edges = calculate_histogram_bin_breakpoints(base, column(0.5), "v", method="rice")
    assert len(edges) == bins + 1
    assert edges[0] == 0.0 and edges[-1] == 1.0


def test_method_name_is_case_sensitive():
    base = TableDataset(pd.DataFrame({"v": [0.0, 10.0, 5.0, 5.0]}), std=2.0)
    assert len(calculate_histogram_bin_breakpoints(base, column(1.0, 2.0, 3.0, 4.0), "v", method="Rice")) == 4


def test_tiny_spread_is_capped():
    # One far outlier: Scott's rule alone would ask for about 10**10 bins.
    base = TableDataset(pd.DataFrame({"v": [0.0, 1e12]}), std=1.0)
    edges = calculate_histogram_bin_breakpoints(base, column(0.0), "v")
    assert len(edges) == MAX_HISTOGRAM_BINS + 1
    assert edges[0] == 0.0 and edges[-1] == 1e12


@pytest.mark.parametrize("low, high", [(-np.inf, 10.0), (0.0, np.inf), (-np.inf, np.inf)])
def test_infinite_values_leave_the_finite_edges_and_open_the_outer_ones(low, high):
    finite = [0.0, 10.0, 5.0, 5.0, 1.0, 2.0, 3.0, 4.0]
    plain = calculate_histogram_bin_breakpoints(column(*finite[:4]), column(*finite[4:]), "v")
    with np.errstate(invalid="ignore"):
        edges = calculate_histogram_bin_breakpoints(column(*finite[:4], low), column(*finite[4:], high), "v")
    assert len(edges) >= 2 and not np.isnan(edges).any()
    assert edges[0] == (-np.inf if low == -np.inf else plain[0])
    assert edges[-1] == np.inf if high == np.inf else edges[-1] >= 10.0
    # Inside, the edges are those of the finite values (their count grows with the two extra rows).
    assert np.all(np.diff(edges[1:-1]) > 0)


def test_conditional_table_worked_example():
    table = calculate_conditionals_from_counter(
        {"a": 2, "b": 2}, {"x": 3, "y": 1}, ["a", "a", "b", "b"], ["x", "y", "x", "x"]
    )
    np.testing.assert_allclose(table, [[1 / 3, 1.0], [2 / 3, 0.0]])


def test_conditional_table_failures():
    with pytest.raises(ValueError):
        calculate_conditionals_from_counter({"a": 1}, {"x": 1}, ["a"], ["z"])
    with pytest.raises(IndexError):
        calculate_conditionals_from_counter({"a": 2}, {"x": 1}, ["a", "a"], ["x"])


def test_empty_side_gives_an_all_zero_table():
    table = calculate_conditionals_from_counter({"a": 0, "b": 0}, {"x": 0, "y": 0}, [], [])
    assert table.shape == (2, 2) and not table.any()


def frames(base, comparison, categorical=("c",), target_categorical=True):
    return (
        TableDataset(pd.DataFrame(base), categorical=categorical, target_categorical=target_categorical),
        TableDataset(pd.DataFrame(comparison), categorical=categorical, target_categorical=target_categorical),
    )


def test_categories_of_either_dataset_give_matching_tables():
    base, comparison = frames(
        {"c": ["x", "y", "x", "x"], "y": ["a", "a", "b", "b"]},
        {"c": ["z", "x"], "y": ["a", "c"]},
    )
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["c"]
    assert base_table.shape == comparison_table.shape == (3, 3)  # targets a, b, c; features x, y, z
    np.testing.assert_allclose(base_table, [[1 / 3, 1, 0], [2 / 3, 0, 0], [0, 0, 0]])
    np.testing.assert_allclose(comparison_table, [[0, 0, 1], [0, 0, 0], [1, 0, 0]])


def test_binned_features_have_every_bin():
    base, comparison = frames(
        {"n": np.arange(10.0, 20.0), "y": [0, 1] * 5},
        {"n": np.arange(0.0, 4.0), "y": [0, 1, 1, 1]},
        categorical=(),
    )
    result = calculate_conditional_probs(base, comparison, number_of_bins=4)
    base_table, comparison_table = result["n"]
    assert base_table.shape == comparison_table.shape == (2, 4)
    # Every comparison value lies below the base values: all in bin 1.
    np.testing.assert_allclose(comparison_table[:, 1:], 0.0)
    np.testing.assert_allclose(comparison_table[:, 0], [0.25, 0.75])


def test_constant_binned_feature_falls_in_the_top_bin():
    base, comparison = frames({"n": [5.0] * 4, "y": [0, 0, 1, 1]}, {"n": [5.0] * 2, "y": [0, 1]}, categorical=())
    base_table, _ = calculate_conditional_probs(base, comparison, number_of_bins=3)["n"]
    np.testing.assert_allclose(base_table, [[0, 0, 0.5], [0, 0, 0.5]])


def test_binned_target_tables_line_up():
    base, comparison = frames(
        {"c": ["x", "y", "x", "y"], "y": [1.0, 2.0, 3.0, 4.0]},
        {"c": ["x", "y"], "y": [1.0, 1.0]},
        target_categorical=False,
    )
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=2)["c"]
    assert base_table.shape == comparison_table.shape == (2, 2)
    np.testing.assert_allclose(comparison_table, [[1.0, 1.0], [0.0, 0.0]])


def test_empty_dataset_gives_zero_tables_of_full_shape():
    base, comparison = frames(
        {"c": ["x", "y"], "n": [1.0, 2.0], "y": ["a", "b"]},
        {"c": pd.Series([], dtype=object), "n": pd.Series([], dtype=float), "y": pd.Series([], dtype=object)},
    )
    result = calculate_conditional_probs(base, comparison, number_of_bins=3)
    assert list(result) == ["c", "n"]
    assert result["c"][1].shape == (2, 2) and not result["c"][1].any()
    assert result["n"][1].shape == (2, 3) and not result["n"][1].any()


def test_one_bin_gives_the_target_distribution():
    base, comparison = frames({"n": [1.0, 2.0, 3.0], "y": [0, 0, 1]}, {"n": [1.0], "y": [1]}, categorical=())
    base_table, _ = calculate_conditional_probs(base, comparison, number_of_bins=1)["n"]
    np.testing.assert_allclose(base_table, [[2 / 3], [1 / 3]])


def test_missing_categories_form_one_last_class():
    # Each missing value read from a column is an object of its own; they must count as one class.
    base, comparison = frames(
        {"c": ["x", None, "y", np.nan], "y": [1.0, 0.0, 1.0, np.nan]},
        {"c": ["y", "x"], "y": [0.0, 1.0]},
    )
    base_table, comparison_table = calculate_conditional_probs(base, comparison)["c"]
    # Rows: targets 0, 1, missing; columns: x, y, missing.
    assert base_table.shape == comparison_table.shape == (3, 3)
    np.testing.assert_allclose(base_table, [[0, 0, 0.5], [1, 1, 0], [0, 0, 0.5]])
    np.testing.assert_allclose(comparison_table, [[0, 1, 0], [1, 0, 0], [0, 0, 0]])


def test_a_missing_value_does_not_collapse_the_bins():
    base, comparison = frames(
        {"n": [1.0, 2.0, 3.0, np.nan], "y": [0, 0, 1, 1]},
        {"n": pd.array([4, 1], dtype="Int64"), "y": [1, 0]},
        categorical=(),
    )
    base_table, comparison_table = calculate_conditional_probs(base, comparison, number_of_bins=2)["n"]
    # Bins 1 and 2 from the non-missing values (edges 1.0 and 2.0), then the missing class.
    assert base_table.shape == comparison_table.shape == (2, 3)
    np.testing.assert_allclose(base_table, [[1, 0.5, 0], [0, 0.5, 1]])
    np.testing.assert_allclose(comparison_table, [[1, 0, 0], [0, 1, 0]])


@pytest.mark.parametrize("method", ["scott", "rice"])
def test_a_dataset_without_values_leaves_the_other_ones_range(method):
    # The extremes of a dataset with no values are NaN: which side it is must not matter.
    empty = column()
    full = TableDataset(pd.DataFrame({"v": [0.0, 10.0, 5.0, 5.0]}), std=2.0)
    for base, comparison in ((empty, full), (full, empty)):
        edges = calculate_histogram_bin_breakpoints(base, comparison, "v", method=method)
        assert edges[0] == 0.0 and edges[-1] >= 10.0 and not np.isnan(edges).any()
