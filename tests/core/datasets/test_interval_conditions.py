"""Columns of intervals in the condition language: a rule names an interval by its text ("(0.5, 1.0]"), as the
trees write it, and selects the rows holding that interval, whichever way the column holds its intervals and
whichever entry point reads the rule.
"""

from __future__ import annotations

import itertools

import numpy as np
import pandas as pd
import pytest

from support.dataset_trees import accuracy_segments_read_back
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from vexo_lanthor.core.datasets.pandas.condition_language import (
    expression_mask,
    query_eval,
    quote_column,
    quote_value,
)

ROWS = 240


def numbers(seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=ROWS).round(3)


def with_gap(column: pd.Series) -> pd.Series:
    """The column with its third cell missing."""
    column = column.copy()
    column.iloc[2] = None
    return column


# Each way a user's table holds intervals.
KINDS = {
    "pd.cut": lambda: pd.Series(pd.cut(numbers(), 4)),
    "pd.qcut": lambda: pd.Series(pd.qcut(numbers(), 3)),
    "IntervalArray": lambda: pd.Series(pd.arrays.IntervalArray.from_breaks(np.arange(6))[
        np.random.default_rng(1).integers(0, 5, ROWS)]),
    "interval objects": lambda: pd.Series(list(pd.cut(numbers(), 4)), dtype=object),
    "pd.cut with a gap": lambda: with_gap(pd.Series(pd.cut(numbers(), 4))),
    "IntervalArray with a gap": lambda: with_gap(pd.Series(pd.arrays.IntervalArray.from_breaks(np.arange(6))[
        np.random.default_rng(1).integers(0, 5, ROWS)])),
}


def texts(column: pd.Series) -> np.ndarray:
    """What each cell's interval is called (None where missing): the rows a rule naming it describes."""
    return np.array([None if pd.isna(cell) else str(cell) for cell in column], dtype=object)


def named(column: pd.Series) -> str:
    present = texts(column)
    return present[0]


def by_query_eval(frame, rule):
    return query_eval(frame, rule)


def by_expression(frame, rule):
    return expression_mask(frame, f"({rule}) or {quote_column('z')} < -1")


def by_dataset(frame, rule):
    dataset = SimpleDatasetBuilder.from_split_dataframes(training=frame, validation=frame, target_feature="y",
                                                         dataset_name="bands").build()
    return dataset.filter_count(rule, DatasetSegment.VALIDATION)


ENTRY_POINTS = {"query_eval": by_query_eval, "nested condition": by_expression, "dataset filter": by_dataset}


@pytest.mark.parametrize("kind, entry, operator", list(itertools.product(KINDS, ENTRY_POINTS, ("==", "!="))))
def test_a_rule_naming_an_interval_by_its_text_selects_its_rows(kind, entry, operator):
    column = KINDS[kind]()
    frame = pd.DataFrame({"band": column, "z": np.arange(ROWS, dtype=float), "y": np.arange(ROWS) % 2})
    text = named(column)
    rule = f"{quote_column('band')} {operator} {quote_value(text)}"
    truth = texts(column) == text
    if operator == "!=":
        truth = ~truth  # a missing cell is selected only under "!=", as NaN reads
    found = ENTRY_POINTS[entry](frame, rule)
    if isinstance(found, np.ndarray):
        assert found.tolist() == truth.tolist()
    else:
        assert found == int(truth.sum())
    assert 0 < truth.sum() < ROWS


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_tree_finds_a_planted_band_and_its_rule_reads_back_to_its_rows(kind):
    """Predictions wrong only in one band: the accuracy tree's segment of that band holds exactly its rows,
    and each of its rules reads back, through the dataset, to the rows the tree counted."""
    column = KINDS[kind]()
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"band": column, "z": rng.normal(size=ROWS), "y": rng.integers(0, 2, ROWS)})
    planted = texts(column) == named(column)
    frame["p"] = np.where(planted, 1 - frame["y"], frame["y"])
    dataset = SimpleDatasetBuilder.from_split_dataframes(training=frame, validation=frame, target_feature="y",
                                                         prediction_feature="p", dataset_name="bands").build()
    segments = accuracy_segments_read_back(dataset, threshold=0.5, min_samples=10, max_depth=2)
    band_rule = f"{quote_column('band')} == {quote_value(named(column))}"
    assert band_rule in segments
    assert segments[band_rule].number_of_samples == int(planted.sum())
    assert segments[band_rule].score == 0.0
