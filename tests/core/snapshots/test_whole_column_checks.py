"""Checks that judge a column (or the table) whole, as a user runs them through a snapshot: a failed one is an
issue that says what it observed against its bounds, and each counts as one check; the data-change scan's
distinct-count and category checks find a text column whose codes multiply, shrink or gain a new one."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.projects import Project

# 60 rows: income 10..50 (mean, median 30; sum 1800; sample spread 14.26), city a/b/c 20 each.
INCOME = [10.0, 20.0, 30.0, 40.0, 50.0] * 12
CITY = ["a", "b", "c"] * 20
STD = float(np.std(INCOME, ddof=1))

# expectation -> (arguments beside the column, passing, failing, what it observes, column).
# The passing and failing arguments differ only in their bounds or set.
CASES = {
    "expect_column_mean_to_be_between": ({"min_value": 25, "max_value": 35}, {"min_value": 500, "max_value": 600},
                                         30.0, "income"),
    "expect_column_median_to_be_between": ({"min_value": 25, "max_value": 35}, {"min_value": 40, "max_value": 45},
                                           30.0, "income"),
    "expect_column_stdev_to_be_between": ({"min_value": 10, "max_value": 20}, {"min_value": 0, "max_value": 1},
                                          STD, "income"),
    "expect_column_min_to_be_between": ({"min_value": 5, "max_value": 15}, {"min_value": 20}, 10.0, "income"),
    "expect_column_max_to_be_between": ({"min_value": 45, "max_value": 55}, {"max_value": 40}, 50.0, "income"),
    "expect_column_sum_to_be_between": ({"min_value": 1000, "max_value": 2000}, {"min_value": 0, "max_value": 100},
                                        1800.0, "income"),
    "expect_column_quantile_values_to_be_between": (
        {"quantile_ranges": {"quantiles": [0.5], "value_ranges": [[25, 35]]}},
        {"quantile_ranges": {"quantiles": [0.5], "value_ranges": [[0, 1]]}},
        {"quantiles": [0.5], "values": [30.0]}, "income"),
    "expect_column_unique_value_count_to_be_between": ({"min_value": 2, "max_value": 4},
                                                       {"min_value": 10, "max_value": 20}, 3, "city"),
    "expect_column_proportion_of_unique_values_to_be_between": ({"min_value": 0, "max_value": 0.1},
                                                                {"min_value": 0.5, "max_value": 1}, 0.05, "city"),
    "expect_column_distinct_values_to_be_in_set": ({"value_set": ["a", "b", "c", "d"]}, {"value_set": ["a", "b"]},
                                                   {"unexpected": ["c"]}, "city"),
    "expect_column_distinct_values_to_equal_set": ({"value_set": ["a", "b", "c"]}, {"value_set": ["a", "b"]},
                                                   {"unexpected": ["c"]}, "city"),
    "expect_column_distinct_values_to_contain_set": ({"value_set": ["a"]}, {"value_set": ["a", "z"]},
                                                     {"missing": ["z"]}, "city"),
    "expect_column_most_common_value_to_be_in_set": ({"value_set": ["a", "b", "c"], "ties_okay": True},
                                                     {"value_set": ["z"]}, ["a", "b", "c"], "city"),
    "expect_table_row_count_to_be_between": ({"min_value": 50, "max_value": 70}, {"min_value": 5, "max_value": 10},
                                             60, None),
}


def _snapshot(name, table, **builder):
    dataset = SimpleDatasetBuilder.from_dataframe(x=table, target_feature="label", dataset_name=name,
                                                  **builder).build()
    return Project("whole checks").snapshots.create(name=name, dataset=dataset, model=None)


@pytest.fixture(scope="module")
def store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("whole_checks")), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


@pytest.fixture(scope="module")
def snapshot(store):
    table = pd.DataFrame({"income": INCOME, "city": pd.Series(CITY, dtype=object), "label": [0, 1] * 30})
    return _snapshot("incomes", table)


def _close(got, want):
    if isinstance(want, float):
        return math.isclose(got, want, rel_tol=1e-9)
    if isinstance(want, dict):
        return set(got) == set(want) and all(_close(got[key], want[key]) for key in want)
    if isinstance(want, list):
        return len(got) == len(want) and all(_close(g, w) for g, w in zip(sorted(got), sorted(want)))
    return got == want


@pytest.mark.parametrize("passes", [True, False], ids=["passes", "fails"])
@pytest.mark.parametrize("kind", list(CASES))
def test_a_whole_column_check_counts_once_and_a_failed_one_says_what_it_saw(snapshot, kind, passes):
    passing, failing, observed, column = CASES[kind]
    arguments = dict(passing if passes else failing)
    if column is not None:
        arguments["column"] = column
    segments, issues, aggregates = snapshot.scan_expectations(json_suite=[{kind: arguments}])
    assert aggregates[["name", "total_issues_tested", "issues_found"]].values.tolist() == [
        [kind, 1, 0 if passes else 1]]
    if passes:
        assert issues.empty
        return
    (issue,) = issues.itertuples(index=False)
    assert (issue.name, issue.feature, issue.segment) == (kind, column, "all")
    assert _close(issue.value, observed)
    if isinstance(observed, (int, float)):
        assert math.isclose(issue.metric_value, observed)
    else:
        assert math.isnan(issue.metric_value)
    where = "the table" if column is None else f"column {column!r}"
    assert issue.error_overview.startswith(f"{kind} on {where} failed: observed ")
    lower, upper = failing.get("min_value"), failing.get("max_value")
    shown = tuple(None if isinstance(bound, float) and math.isnan(bound) else bound for bound in issue.threshold)
    assert shown == (lower, upper)
    lower, upper = shown  # as the check holds them (the library may hand a bound back as a float)
    if lower is not None and upper is not None:
        assert issue.error_overview.endswith(f", expected between {lower} and {upper}")
    elif lower is not None:
        assert issue.error_overview.endswith(f", expected at least {lower}")
    elif upper is not None:
        assert issue.error_overview.endswith(f", expected at most {upper}")


def test_the_issue_quoted_in_the_report_reads_the_mean_against_its_bounds(snapshot):
    _, issues, aggregates = snapshot.scan_expectations(json_suite=[
        {"expect_column_mean_to_be_between": {"column": "income", "min_value": 500, "max_value": 600}},
        {"expect_column_unique_value_count_to_be_between": {"column": "city", "min_value": 10, "max_value": 20}},
        {"expect_column_values_to_not_be_null": "income"}])
    assert sorted(aggregates[["name", "total_issues_tested", "issues_found"]].values.tolist()) == [
        ["expect_column_mean_to_be_between", 1, 1], ["expect_column_unique_value_count_to_be_between", 1, 1],
        ["expect_column_values_to_not_be_null", 60, 0]]
    assert sorted(issues["error_overview"]) == [
        "expect_column_mean_to_be_between on column 'income' failed: observed 30.0, expected between 500.0 and 600.0",
        "expect_column_unique_value_count_to_be_between on column 'city' failed: observed 3, "
        "expected between 10 and 20"]


# ---------------------------------------------------------------------- data changes of a text column

ROWS = 200
CODES = [f"c{i:02d}" for i in range(20)]


def _codes(shape):
    """The text column of the changed table: as the reference, with 40 codes, with 2, or with a new code in
    every other row (the other rows keep all 20)."""
    if shape == "same":
        return [CODES[i % 20] for i in range(ROWS)]
    if shape == "40 codes":
        return [f"c{i % 40:02d}" for i in range(ROWS)]
    if shape == "2 codes":
        return [CODES[i % 2] for i in range(ROWS)]
    return ["new" if i % 2 else CODES[(i // 2) % 20] for i in range(ROWS)]


# shape -> the checks on the code column that fail.
FOUND = {
    "same": set(),
    "40 codes": {"expect_column_unique_value_count_to_be_between", "expect_column_values_to_be_in_set"},
    "2 codes": {"expect_column_unique_value_count_to_be_between"},
    "new code in half the rows": {"expect_column_values_to_be_in_set"},
}


def _coded(codes):
    rng = np.random.default_rng(3)
    return pd.DataFrame({"code": pd.Series(codes, dtype=object), "score": rng.normal(size=ROWS),
                         "region": pd.Series(["north"] * (ROWS // 2) + ["south"] * (ROWS // 2), dtype=object),
                         "label": [0, 1] * (ROWS // 2)})


@pytest.fixture(scope="module")
def reference(store):
    return _snapshot("reference", _coded(_codes("same")), cat_features=["code", "region"], cont_features=["score"])


@pytest.mark.parametrize("group_by", [None, "region"])
@pytest.mark.parametrize("shape", list(FOUND))
def test_a_data_change_scan_finds_a_text_column_whose_codes_change(reference, shape, group_by):
    changed = _snapshot(f"changed {shape}", _coded(_codes(shape)), cat_features=["code", "region"],
                        cont_features=["score"])
    _, issues, aggregates = changed.scan_data_changes(reference, group_by=group_by)
    found = set(issues.loc[issues["feature"] == "code", "name"]) if len(issues) else set()
    assert found == FOUND[shape]
    # Nothing else moved: every other column's checks pass.
    assert not len(issues) or set(issues["feature"]) <= {"code"}
    on_code = aggregates[aggregates["features"].map(lambda features: features == {"code"})]
    counts = dict(zip(on_code["name"], zip(on_code["total_issues_tested"], on_code["issues_found"])))
    groups = 1 if group_by is None else 2
    distinct = counts["expect_column_unique_value_count_to_be_between"]
    assert distinct[0] == groups
    assert (distinct[1] == groups) == ("expect_column_unique_value_count_to_be_between" in FOUND[shape])
    in_set = counts["expect_column_values_to_be_in_set"]
    assert in_set[0] == ROWS and (in_set[1] > 0) == ("expect_column_values_to_be_in_set" in FOUND[shape])


# Row and missing counts whose missing share, taken from one, rounds a step above the present share.
_ROUNDED_ABOVE = [(rows, missing) for rows in (400, 1000, 4001) for missing in range(1, rows // 4)
                  if 1 - missing / rows > (rows - missing) / rows][:12]


@pytest.mark.parametrize("rows, missing", _ROUNDED_ABOVE)
def test_a_not_null_check_made_from_a_profile_passes_on_its_own_rows(rows, missing):
    from vexo_lanthor.core.datasets.dataprofile import FeatureDataProfile
    from vexo_lanthor.core.expectations import expectations_from_data_profile

    record = FeatureDataProfile(feature="f", missing_values=missing, missing_values_percentage=missing / rows)
    _, not_null = expectations_from_data_profile(record)
    assert not_null["expect_column_values_to_not_be_null"]["mostly"] == (rows - missing) / rows


@pytest.mark.parametrize("column", ["float", "text"])
def test_a_data_change_scan_of_identical_rows_with_missing_cells_raises_nothing(store, column):
    rows, missing = _ROUNDED_ABOVE[0]
    rng = np.random.default_rng(3)
    values = rng.normal(size=rows) if column == "float" else rng.choice(["x", "y", "z"], rows).astype(object)
    values[:missing] = np.nan if column == "float" else None
    table = pd.DataFrame({"v": values, "label": rng.integers(0, 2, rows)})
    made, reference = (_snapshot(f"identical {column} {side}", table.copy()) for side in ("made", "reference"))
    _, issues, _ = made.scan_data_changes(snapshot=reference)
    assert len(issues) == 0, issues[["name", "feature"]]
