"""The data-issue scan of two datasets reads every missing cell of a categorical column as one category,
"missing", whatever its kind stores it as: a copy raises no missing or unrecognised category, and a side
without missing cells is told once."""

import warnings

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.projects import Project

# shape -> (values present, missing marker, dtype)
SHAPES = {
    "object, all None": ([], None, object),
    "string, all NA": ([], None, "string"),
    "object text with None": (["a", "b"], None, object),
    "object text with NaN": (["a", "b"], np.nan, object),
    "object text with pd.NA": (["a", "b"], pd.NA, object),
    "object boolean with None": ([True, False], None, object),
    "nullable boolean": ([True, False], None, "boolean"),
    "float with NaN": ([1.5, 2.5], np.nan, "float64"),
    "nullable integer": ([1, 2], None, "Int64"),
    "category with NaN": (["a", "b"], None, "category"),
    "string with NA": (["a", "b"], None, "string"),
    "instants with NaT": ([pd.Timestamp("2020-01-01"), pd.Timestamp("2021-01-01")], None, "datetime64[ns]"),
}

# variant -> (base holds missing cells, comparison holds missing cells, the issues expected)
VARIANTS = {
    "identical copy": (True, True, set()),
    "comparison without missing cells": (True, False, {"missing_category"}),
    "base without missing cells": (False, True, {"unrecognized_category"}),
}
ROWS = 12


def _column(shape, with_missing):
    present, marker, dtype = SHAPES[shape]
    values = (present * ROWS)[:ROWS] if present else []
    if with_missing or not present:
        values = (values[: ROWS // 2] + [marker] * (ROWS - ROWS // 2)) if present else [marker] * ROWS
    return pd.Series(values, dtype=dtype)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("missing_categories")), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def _dataset(column, name):
    table = pd.DataFrame({"c": column, "label": [0, 1] * (ROWS // 2)})
    return SimpleDatasetBuilder.from_dataframe(x=table, target_feature="label", dataset_name=name,
                                               cat_features=["c"], cont_features=[]).build()


CASES = [(shape, variant) for shape in SHAPES for variant in VARIANTS
         if SHAPES[shape][0] or variant == "identical copy"]


@pytest.mark.parametrize("shape, variant", CASES, ids=[f"{s}-{v}" for s, v in CASES])
def test_missing_cells_are_one_category_in_the_data_issue_scan(store, shape, variant):
    base_missing, comparison_missing, expected = VARIANTS[variant]
    snapshot = Project("missing categories").snapshots.create(
        name=f"{shape} {variant}", dataset=_dataset(_column(shape, base_missing), "base"),
        comparison_dataset=_dataset(_column(shape, comparison_missing), "comparison"), model=None)
    _, issues, _ = snapshot.scan_data_issues()
    categories = issues[issues["name"].isin(["missing_category", "unrecognized_category"])] if len(issues) else issues
    found = set(categories["name"]) if len(categories) else set()
    assert found == expected
    # The one category told is the missing one, once per side.
    assert len(categories) == len(expected)
    assert all(is_missing(value) for value in categories["value"])
