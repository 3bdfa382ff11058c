"""Fingerprints, their comparison (whole and per group), table relations, the dataset comparison and the pipeline."""

import itertools
import subprocess
import sys
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.pipelines.fingerprint import fingerprint as fp
from vexo_lanthor.core.pipelines.fingerprint.fingerprint import (
    CompareResult,
    FingerprintFeatureType as Kind,
    FingerprintPipeline,
    Match,
    Result,
    ValidationType,
    compare_avg_sum,
    compare_datasets,
    compare_feature,
    compare_features,
    compare_grouped_feature,
    generate_feature_metrics,
    guess_table_relations,
    identify_featuretype,
    is_similar,
    similarity,
)
from vexo_lanthor.core.store import Store
from support import messy_table as messy


@pytest.fixture
def pandas_only(monkeypatch):
    """Every column goes through the pandas calls instead of the kernel."""
    monkeypatch.setattr(fp, "_native_eligible", lambda values: False)


def mixed_table(rows=100, seed=0):
    rng = np.random.default_rng(seed)
    data = {
        "amount": rng.normal(50, 10, rows),
        "count": rng.integers(0, 20, rows),
        "city": rng.choice(["a", "b", "c"], rows),
        "day": pd.date_range("2021-01-01", periods=rows).astype(str),
        "stamp": pd.date_range("2021-01-01", periods=rows, freq="h"),
        "kind": pd.Categorical(rng.choice(["p", "q"], rows)),
        "flag": rng.random(rows) < 0.3,
    }
    table = pd.DataFrame(data)
    table.loc[::7, "amount"] = np.nan
    return table


def records(results):
    """Comparable rows: NaN equals NaN, numpy scalars equal Python ones."""
    def norm(value):
        if isinstance(value, float) and math.isnan(value):
            return "nan"
        return value
    return [tuple(norm(v) for v in r.to_dict().values()) for r in results]


# --- closeness ---------------------------------------------------------------

@pytest.mark.parametrize("x, y, margin, expected", [
    (100, 90, 0.9, True), (100, 110, 0.9, True), (10, 0, 0.0, True), (10, 20, 0.0, True),
    (0, 0, 0.9, True), (5, 5, 1.0, True), (-100, -90, 0.9, True), (-100, -110, 0.9, True),
    (float("nan"), np.float64("nan"), 0.5, True),
    (100, 89.99, 0.9, False), (100, 110.01, 0.9, False), (0, 0.000001, 0.9, False), (5, 5.0001, 1.0, False),
    (-100, -89.99, 0.9, False), (float("nan"), 1.0, 0.9, False), (1.0, float("nan"), 0.9, False),
    (np.float32("nan"), np.float32("nan"), 0.9, False),
    (np.int64(np.iinfo(np.int64).min), np.int64(np.iinfo(np.int64).min), 0.9, True),
    (np.int64(np.iinfo(np.int64).max), np.int64(np.iinfo(np.int64).max), 0, True),
    (np.inf, np.inf, 0.9, True), (-np.inf, np.float64(-np.inf), 0.99, True), (np.inf, -np.inf, 0.9, False),
    (np.inf, 1e308, 0.9, False), (1.7e308, 1.7e308, 0.9, True), (-1.7e308, -1.7e308, 0.99, True),
    # Time spans may be negative too (a lateness): the band takes their magnitude.
    (pd.Timedelta(days=-10), pd.Timedelta(days=-10), 0.9, True), (pd.Timedelta(days=-10), pd.Timedelta(days=-9), 0.9,
                                                                   True),
    (pd.Timedelta(days=-10), pd.Timedelta(days=-8), 0.9, False), (np.timedelta64(-5, "s"), pd.Timedelta(-5, "s"), 1.0,
                                                                   True),
])
def test_is_similar(x, y, margin, expected):
    assert is_similar(x, y, margin) is expected


def test_a_table_with_infinite_values_and_an_overflowing_spread_matches_itself():
    table = pd.DataFrame({"wide": [1.7e308, -1.7e308, 1.7e308, 0.0], "inf": [np.inf, 1.0, 2.0, -np.inf],
                          "top": [np.inf, 1.0, 2.0, 3.0]})
    with np.errstate(over="ignore", invalid="ignore"):
        result = compare_datasets(table, table)
    assert result.failed == 0 and result.passed > 0


# pandas' own Timedelta construction warns under numpy 2.5.
@pytest.mark.filterwarnings("ignore:The 'generic' unit:DeprecationWarning")
def test_is_similar_compares_time_spans():
    assert is_similar(pd.Timedelta("10 days"), pd.Timedelta("9 days"), 0.9)
    with pytest.raises(TypeError):
        is_similar("a", "a", 0.9)


@pytest.mark.parametrize("x, y, expected", [(100, 99, 0.99), (100, 101, 0.99), (100, 250, -0.5), (4, 4, 1.0),
                                            (0, 5, -math.inf)])
def test_similarity(x, y, expected):
    assert similarity(x, y) == pytest.approx(expected)


def test_similarity_of_zero_against_zero_is_nan():
    assert math.isnan(similarity(0, 0))


# --- fingerprints ------------------------------------------------------------

@pytest.mark.parametrize("series, kind", [
    (pd.Series(["2021-01-01", "2021-02-03"]), Kind.DATE),
    (pd.Series([], dtype=object), Kind.DATE),
    (pd.Series([None, None], dtype=object), Kind.DATE),
    (pd.Series(["2021-01-01", "x"], dtype="string"), Kind.CATEGORICAL),
    (pd.Series(["a", "b"]), Kind.CATEGORICAL),
    (pd.Series(pd.date_range("2021", periods=3)), Kind.CONTINUOUS),
    (pd.Series([True, False]), Kind.CONTINUOUS),
    (pd.Series(pd.Categorical(["a", "b"])), Kind.CONTINUOUS),
    # Read over the whole column: a text past the first dates makes it a text column.
    (pd.Series(["2021-01-01"] * 50 + ["x"]), Kind.CATEGORICAL),
])
def test_identify_featuretype(series, kind):
    assert identify_featuretype(series) is kind


def test_a_text_beyond_the_first_dates_is_measured_as_a_text_column():
    series = pd.Series(["2021-01-01"] * 50 + ["x"])
    metrics = generate_feature_metrics(identify_featuretype(series), series)
    assert (metrics["count"], metrics["unique"], metrics["missing"]) == (51, 2, 0)


@pytest.mark.parametrize("path", ["native", "pandas"])
def test_continuous_metrics(path, request):
    if path == "pandas":
        request.getfixturevalue("pandas_only")
    metrics = generate_feature_metrics(Kind.CONTINUOUS, pd.Series([1.0, np.nan, 3.0]))
    assert metrics == {"count": 3, "min": 1, "max": 3, "mean": 2, "median": 2, "missing": 1, "sum": 4,
                       "unique": 2, "std": 1.4142135623730951}
    assert list(metrics) == [m.name for m in fp.FINGERPRINT_METRICS]


@pytest.mark.parametrize("path", ["native", "pandas"])
@pytest.mark.parametrize("dtype", ["float64", "int64"])
def test_empty_continuous_column(path, dtype, request):
    if path == "pandas":
        request.getfixturevalue("pandas_only")
    metrics = generate_feature_metrics(Kind.CONTINUOUS, pd.Series([], dtype=dtype))
    assert (metrics["count"], metrics["missing"], metrics["sum"], metrics["unique"]) == (0, 0, 0, 0)
    assert all(math.isnan(metrics[name]) for name in ("min", "max", "mean", "median", "std"))


@pytest.mark.parametrize("kind, only, names", [
    (Kind.CATEGORICAL, None, ["count", "missing", "unique"]),
    (Kind.CONTINUOUS, ["std", "count"], ["count", "std"]),
    (Kind.CATEGORICAL, ["std", "count"], ["count"]),
    (Kind.CONTINUOUS, [], [m.name for m in fp.FINGERPRINT_METRICS]),
    (Kind.ID, None, ["count", "min", "max", "mean", "median", "missing", "unique"]),
])
def test_metric_selection(kind, only, names):
    series = pd.Series(["a", "b", "a"]) if kind is Kind.CATEGORICAL else pd.Series([1.0, 2.0, 2.0])
    assert list(generate_feature_metrics(kind, series, only)) == names


def test_date_text_metrics_are_integers_and_a_time_span():
    series = pd.Series(["2021-01-01", "2021-01-03", None])
    metrics = generate_feature_metrics(Kind.DATE, series)
    assert metrics["min"] == pd.Timestamp("2021-01-01").value
    assert metrics["median"] == pd.Timestamp("2021-01-02").value
    assert isinstance(metrics["std"], pd.Timedelta)
    assert metrics["missing"] == 1 and "sum" not in metrics


def test_refused_reductions_of_a_continuous_column_are_nan():
    stamps = generate_feature_metrics(Kind.CONTINUOUS, pd.Series(pd.date_range("2021", periods=3)))
    assert math.isnan(stamps["sum"]) and stamps["min"] == pd.Timestamp("2021-01-01").value
    category = generate_feature_metrics(Kind.CONTINUOUS, pd.Series(pd.Categorical(["a", "b", "a"])))
    assert all(math.isnan(category[name]) for name in ("min", "max", "mean", "median", "sum", "std"))
    assert (category["count"], category["unique"]) == (3, 2)
    with pytest.raises(TypeError):
        # Only a continuous column's refusals become NaN.
        generate_feature_metrics(Kind.ID, pd.Series(pd.Categorical(["a", "b"])))


def test_size_of_a_grouped_series_counts_missing_rows():
    table = pd.DataFrame({"g": ["a", "a", "b"], "v": [1.0, np.nan, np.nan]})
    assert fp.size(table.groupby("g")["v"]).tolist() == [2, 1]


# --- comparison ---------------------------------------------------------------

def test_kinds_that_differ_give_one_record():
    d1 = pd.DataFrame({"x": [1.0, 2.0]})
    d2 = pd.DataFrame({"x": ["a", "b"]})
    assert compare_feature(d1, d2, "x", 0.9) == [
        Result("Column types are different", False, "x", metric_value=Kind.CONTINUOUS,
               metric_value_other=Kind.CATEGORICAL)]


def test_missing_feature_and_feature_lists():
    d1 = pd.DataFrame({"x": [1.0], "y": ["a"]})
    d2 = pd.DataFrame({"y": ["a"]})
    assert compare_feature(d1, d2, "x", 0.9) == [Result("missing feature", False, "x")]
    assert compare_features(d1, d2, 0.9, {}, features=["x"]) == []
    assert compare_features(d1, d2, 0.9, {}, features=[]) == []
    categorical = compare_features(d1, d2, 0.9, {})
    assert [(r.metric, r.passed) for r in categorical] == [("count", True), ("missing", True), ("unique", True)]


def test_column_margins_and_column_order():
    d1 = pd.DataFrame({"b": [100.0], "a": [100.0]})
    d2 = pd.DataFrame({"a": [80.0], "b": [80.0]})
    results = compare_features(d1, d2, 0.9, {"a": 0.5}, metrics=["mean"])
    assert [(r.feature, r.passed) for r in results] == [("b", False), ("a", True)]


def test_negative_values_match_themselves():
    table = pd.DataFrame({"v": [-3.0, -5.0, -1.0], "w": [-2, -4, -9]})
    assert all(r.passed for r in compare_features(table, table, 0.9, {}))
    assert not is_similar(-100, -111, 0.9) and is_similar(-100.0, -100.0, 1.0)


@pytest.mark.parametrize("grouping", [None, "", []])
def test_empty_grouping_compares_whole_columns(grouping):
    table = pd.DataFrame({"v": [1.0, 2.0]})
    assert [r.group for r in compare_features(table, table, 0.9, {}, grouping=grouping)] == [None] * 9


def test_grouped_comparison_follows_the_second_tables_groups():
    d1 = pd.DataFrame({"g": ["a", "b", "a", "c"], "v": [1.0, 2.0, 3.0, 4.0]})
    d2 = pd.DataFrame({"g": ["b", "a", "d"], "v": [2.0, 2.0, 9.0]})
    results = compare_features(d1, d2, 0.9, {}, grouping="g", metrics=["mean"])
    assert [(r.group, r.metric, r.passed) for r in results] == [("a", "mean", True), ("b", "mean", True)]


def test_groups_by_two_columns_are_keyed_by_tuple_text():
    table = pd.DataFrame({"g": [1, 1, 2], "h": ["x", "y", "x"], "v": [1.0, 2.0, 3.0]})
    results = compare_features(table, table, 0.9, {}, features=["v"], grouping=["g", "h"], metrics=["sum"])
    assert [r.group for r in results] == ["(1, 'x')", "(1, 'y')", "(2, 'x')"]


def test_grouped_kind_mismatch_gives_one_record_per_shared_group():
    d1 = pd.DataFrame({"g": [1, 2], "v": [1.0, 2.0]})
    d2 = pd.DataFrame({"g": [1, 2], "v": ["a", "b"]})
    results = compare_grouped_feature(d1, d2, d1.groupby("g"), d2.groupby("g"), "v", 0.9)
    assert [(r.description, r.group) for r in results] == [("Column types are different", None)] * 2


def test_grouped_date_text_gives_integers_per_group():
    table = pd.DataFrame({"g": ["a", "a", "a", "b", "b"],
                          "d": ["2021-01-01", "2021-01-03", None, "2021-02-01", "2021-02-05"]})
    results = compare_features(table, table, 0.9, {}, grouping="g")
    by_metric = {(r.group, r.metric): r.metric_value for r in results}
    # NaT is skipped, not taken for the earliest date.
    assert by_metric[("a", "median")] == pd.Timestamp("2021-01-02").value
    assert by_metric[("b", "median")] == pd.Timestamp("2021-02-03").value
    assert all(r.passed for r in results)


@pytest.mark.parametrize("grouping", [None, "city", ["city", "flag"], "kind"])
def test_native_and_pandas_comparisons_agree(grouping, monkeypatch):
    first, second = mixed_table(seed=1), mixed_table(seed=2)
    second.loc[3, "city"] = np.nan
    native = compare_features(first, second, 0.9, {}, grouping=grouping)
    monkeypatch.setattr(fp, "_native_eligible", lambda values: False)
    reference = compare_features(first, second, 0.9, {}, grouping=grouping)
    assert records(native) == records(reference)


# --- sums, averages and table relations -----------------------------------------

def test_compare_avg_sum():
    ten_times = pd.DataFrame({"v": list(range(1, 11)) * 10, "t": ["x"] * 100})
    once = pd.DataFrame({"v": range(1, 11), "t": ["x"] * 10})
    assert compare_avg_sum(ten_times, once, 0.9) == (0, 1)
    table = pd.DataFrame({"a": [1.0, 2.0], "b": [True, False], "c": [3, 4]})
    assert compare_avg_sum(table, table, 0.5) == (3, 3)
    assert compare_avg_sum(pd.DataFrame({"e": [np.nan]}), pd.DataFrame({"e": [np.nan]}), 0.9) == (1, 1)


@pytest.mark.parametrize("other_rows, expected", [(12, [Match("a, b", 1.0)]), (11, [])])
def test_guess_table_relations(other_rows, expected):
    original = pd.DataFrame({"b": [1, 2, 3, 4] * 3, "a": [1, 2, 3] * 4})
    assert guess_table_relations(original, pd.DataFrame({"x": range(other_rows)})) == expected


def test_guess_table_relations_counts_missing_values_and_filters_features():
    original = pd.DataFrame({"a": [1.0, 2.0, np.nan, np.nan], "b": ["x", None, "y", "y"]})
    other = pd.DataFrame({"x": range(3)})
    assert guess_table_relations(original, other) == [Match("a", 1.0), Match("b", 1.0)]
    assert guess_table_relations(original, other, features=["b", "zz"]) == [Match("b", 1.0)]
    assert guess_table_relations(original, other, max_depth=0) == []


def test_guess_table_relations_on_empty_tables():
    matches = guess_table_relations(pd.DataFrame({"a": [], "b": []}), pd.DataFrame({"x": []}))
    assert [m.grouping for m in matches] == ["a", "b", "a, b"]
    assert all(math.isnan(m.similarity) for m in matches)


def test_guess_table_relations_names_labels_that_are_not_text_by_their_text():
    matches = guess_table_relations(pd.DataFrame({1: [1, 1, 2, 2], "b": [1, 2, 3, 4]}), pd.DataFrame({"x": [1, 2]}))
    assert [match.grouping for match in matches] == ["1"]


def full_walk(names, counts, other_rows, margin, max_depth):
    """Every combination of every size, in order, without skipping any."""
    matches = []
    for depth in range(1, max_depth + 1):
        for combination in itertools.combinations(range(len(names)), depth):
            product = math.prod(counts[i] for i in combination)
            if is_similar(product, other_rows, margin):
                grouping = ", ".join(sorted(names[i] for i in combination))
                matches.append(Match(grouping, similarity(product, other_rows)))
    return matches


@settings(max_examples=300, deadline=None)
@given(counts=st.lists(st.integers(1, 40), min_size=1, max_size=7), data=st.data(),
       margin=st.sampled_from([0.99, 0.9, 0.5, 1.0, 0.999999, 0.01, 0.0, 1.5]), max_depth=st.integers(0, 5))
def test_skipping_walk_equals_the_full_walk(counts, data, margin, max_depth):
    # Row counts near some combination's product put matches on the band's edges.
    subset = data.draw(st.lists(st.sampled_from(counts), min_size=1, max_size=4))
    near = math.prod(subset)
    other_rows = data.draw(st.one_of(st.integers(0, 3000), st.integers(max(0, near - 30), near + 30),
                                     st.sampled_from([round(near * margin), round(near * (2 - margin))])))
    names = [f"c{i}" for i in range(len(counts))]
    rows = max(counts)
    original = pd.DataFrame({name: np.arange(rows) % count for name, count in zip(names, counts)})
    other = pd.DataFrame({"x": range(max(0, other_rows))})
    assert (guess_table_relations(original, other, margin, max_depth=max_depth)
            == full_walk(names, counts, len(other), margin, max_depth))


def test_match_to_dict():
    assert list(Match("a, b", 0.5).to_dict().items()) == [("grouping", "a, b"), ("similarity", 0.5)]


# --- dataset comparison ----------------------------------------------------------

def square(rows, columns, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(rng.uniform(1, 2, (rows, columns)), columns=[f"c{i}" for i in range(columns)])


def test_table_against_itself_is_a_replica():
    table = mixed_table()
    result = compare_datasets(table, table)
    assert result.type is ValidationType.REPLICA and result.failed == 0 and result.passed == result.total > 0
    assert "<h4>Data is a <b>replica</b> of the first dataset</h4>" in result._repr_html_()
    assert f"<p>{result.passed} checks passed, 0 failed.</p>" in result._repr_html_()


def test_datetime_and_unordered_category_columns_pass_against_themselves():
    table = mixed_table()[["stamp", "kind"]]
    for grouping in (None, mixed_table()["city"]):
        result = compare_datasets(table, table, grouping=grouping)
        assert result.failed == 0 and result.total > 0


@pytest.mark.parametrize("x, y, expected", [
    (pd.NA, pd.NA, True), (pd.NaT, pd.NaT, True), (pd.NA, float("nan"), True),
    (pd.NA, 1, False), (1, pd.NA, False), (pd.NaT, pd.Timestamp("2020-01-01"), False),
])
def test_missing_values_of_nullable_and_time_columns_match_only_missing_values(x, y, expected):
    assert is_similar(x, y, 0.9) is expected


# The median of a column without values is NaN after numpy's empty-slice warning.
@pytest.mark.filterwarnings("ignore:Mean of empty slice:RuntimeWarning")
@pytest.mark.filterwarnings("ignore:The 'generic' unit:DeprecationWarning")
@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("grouping", [None, "g"])
def test_nullable_and_time_columns_with_missing_groups_pass_against_themselves(grouping):
    # Group "b" of "n" holds only missing values: its min, max and mean are pandas' NA; "t" has a NaT time span.
    table = pd.DataFrame({"g": ["a", "a", "b", "b"], "n": pd.array([1, 2, None, None], dtype="Int64"),
                          "t": pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-05", None]),
                          # A text column without values is a DATE column whose metrics are all NaT.
                          "o": pd.Series([None] * 4, dtype=object)})
    only_missing = pd.DataFrame({"n": pd.array([None, None], dtype="Int64")})
    for first in (table, only_missing):
        result = compare_datasets(first, first, grouping=grouping if "g" in first else None)
        assert result.failed == 0 and result.total > 0
    assert compare_avg_sum(only_missing, only_missing, 0.9) == (1, 1)


def test_ordered_categories_compare_their_extremes_by_equality():
    # pd.cut gives ordered interval categories; their min and max are intervals or labels, not numbers.
    table = pd.DataFrame({"age": [20, 35, 50, 70]})
    table["band"] = pd.cut(table["age"], [0, 30, 60, 100])
    table["size"] = pd.Categorical(["S", "M", "L", "M"], categories=["S", "M", "L"], ordered=True)
    result = compare_datasets(table, table)
    assert result.failed == 0 and {"band", "size"} <= set(result.results_df["Feature"])
    older = table.assign(size=pd.Categorical(["M", "M", "L", "M"], categories=["S", "M", "L"], ordered=True))
    failed = compare_datasets(table, older).results_df.query("not Passed")
    assert list(zip(failed["Feature"], failed["Metric"])) == [("size", "min"), ("size", "unique")]


@pytest.mark.parametrize("second, relation", [((90, 11), ValidationType.REPLICA), ((100, 5), ValidationType.PART)])
def test_relations_by_shape(second, relation):
    result = compare_datasets(square(100, 10), square(*second, seed=1))
    assert result.type is relation
    if relation is ValidationType.PART:
        assert set(result.results_df["Metric"]) == {"mean", "sum"}


def test_sample_and_pivot():
    table = square(1000, 3)
    sample = compare_datasets(table, table.iloc[::10])
    assert sample.type is ValidationType.SAMPLE and set(sample.results_df["Metric"]) == {"mean"}
    pivot = compare_datasets(table, pd.DataFrame({"c0": [10.0, 20.0]}))
    assert pivot.type is ValidationType.PIVOT


def test_html_escapes_cells_and_shows_ten_rows():
    table = pd.DataFrame({"<script>": ["<script>", "b"]})
    html = compare_datasets(table, table)._repr_html_()
    assert "<script>" not in html and "&lt;script&gt;" in html
    many = compare_datasets(square(20, 4), square(20, 4))._repr_html_()
    assert "36 rows × 7 columns" in many
    assert many.startswith("<div>\n        <h4>") and many.endswith("\n        </div>\n        ")


def test_empty_results_count_nothing():
    result = CompareResult(ValidationType.PIVOT, [])
    assert (result.passed, result.failed, result.total) == (0, 0, 0)
    assert list(result.results_df.columns) == ["Description", "Passed", "Feature", "Group", "Metric", "Value 1",
                                               "Value 2"]
    assert "passed=0" in repr(result) and "results_df" not in repr(result)


# --- pipeline ----------------------------------------------------------------------

def issue_rows(pipeline):
    return [(i.name, i.feature, i.metric, i.segment, i.threshold) for i in pipeline.get_issues_output()]


def aggregate_rows(pipeline):
    return [(a.name, a.metric, a.features, a.total_issues_tested, a.issues_found, a.threshold)
            for a in pipeline.get_aggregate_issues()]


def test_missing_feature_issue(monkeypatch):
    df1 = pd.DataFrame({"x": [1.0, 2.0], "y": [1.0, 2.0]})
    df2 = df1[["y"]]
    # The dataset comparison visits shared columns only; a direct column
    # comparison is what reports a column the second table lacks.
    monkeypatch.setattr(fp, "compare_datasets", lambda d1, d2, *args, **kwargs: CompareResult(
        ValidationType.PART, compare_feature(d1, d2, "x", 0.9)))
    pipeline = FingerprintPipeline(df1, df2, 0.9, {})
    pipeline.run()
    [issue] = pipeline.get_issues_output()
    assert (issue.name, issue.feature, issue.metric, issue.segment, issue.threshold) == (
        "missing feature", "x", None, "all", (0.9, 0.9))
    assert math.isnan(issue.metric_value)
    assert [s.name for s in pipeline.get_segments()] == ["all"]


def test_identical_tables_give_aggregates_and_no_issue():
    table = mixed_table().drop(columns=["day"])
    pipeline = FingerprintPipeline(table, table, 0.9, {"amount": 0.5}, None)
    pipeline.run()
    assert pipeline.get_issues_output() == []
    aggregates = pipeline.get_aggregate_issues()
    assert len(aggregates) == pipeline.compare_result.total
    assert all(a.issues_found == 0 and a.total_issues_tested == 1 for a in aggregates)
    assert {a.threshold for a in aggregates if a.features == {"amount"}} == {(0.5, 0.5)}


def test_failures_beyond_the_issue_limit_are_still_counted():
    groups = DEFAULT_ISSUE_LIMIT + 1
    df1 = pd.DataFrame({"g": np.arange(groups), "v": np.ones(groups)})
    df2 = df1.assign(v=3.0)
    pipeline = FingerprintPipeline(df1, df2, 0.9, {}, "g", metrics=["mean"])
    pipeline.run()
    assert len(pipeline.get_issues_output()) == DEFAULT_ISSUE_LIMIT
    [aggregate] = [a for a in pipeline.get_aggregate_issues() if a.features == {"v"}]
    assert (aggregate.name, aggregate.issues_found, aggregate.total_issues_tested) == ("replica", groups, groups)


def test_second_run_gives_the_same_results():
    df1 = mixed_table(seed=3)
    df2 = mixed_table(rows=30, seed=4)
    pipeline = FingerprintPipeline(df1, df2, 0.9, {}, None)
    pipeline.run()
    first = (issue_rows(pipeline), aggregate_rows(pipeline), [s.name for s in pipeline.get_segments()])
    pipeline.run()
    assert (issue_rows(pipeline), aggregate_rows(pipeline), [s.name for s in pipeline.get_segments()]) == first
    assert first[0] and {name for name, *_ in first[0]} == {pipeline.compare_result.type.value}


def test_existing_all_segment_in_a_parent_store_is_used():
    parent = Store()
    parent.segment_masks = {"all": np.array([True, False, True])}
    parent.segment_business_rules = {"all": "every row"}
    table = pd.DataFrame({"v": [1.0]})
    pipeline = FingerprintPipeline(table, table, 0.9, {}, None)
    pipeline.store = Store(parent_store=parent)
    pipeline.run()
    [segment] = pipeline.get_segments()
    assert (segment.business_rule, segment.number_of_samples, segment.is_global) == ("every row", 2, True)


def test_add_issues_before_a_comparison_fails():
    table = pd.DataFrame({"v": [1.0]})
    pipeline = FingerprintPipeline(table, table, 0.9, {}, None)
    with pytest.raises(AssertionError):
        pipeline.steps[0].add_issues(pipeline)


def test_pipeline_needs_two_tables():
    with pytest.raises(AssertionError):
        FingerprintPipeline(pd.DataFrame(), [[1, 2]], 0.9, {}, None)


def test_fingerprint_package_names():
    namespace = {}
    exec("from vexo_lanthor.core.pipelines.fingerprint import *", namespace)
    names = set(namespace) - {"__builtins__"}
    assert names == {"FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType",
                     "guess_table_relations"}


@pytest.mark.slow
def test_fingerprint_package_leaves_great_expectations_unloaded():
    code = ("import sys, vexo_lanthor.core.pipelines.fingerprint; "
            "print(any(name.startswith('great_expectations') for name in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.stdout.strip() == "False", result.stderr


# --- row order -----------------------------------------------------------------

def _diabetes():
    from sklearn.datasets import load_diabetes

    # Standardised columns: their sums and means are rounding noise around 0.
    return load_diabetes(as_frame=True, scaled=True).frame


def _number_kinds():
    """Centred columns of every number kind, nullable ones with NA, 64-bit ids beyond 2**53; centred time
    spans and instants (one zoned, one written as text) with gaps."""
    rng = np.random.default_rng(5)
    n = 3000
    centred = rng.normal(size=n)
    centred -= centred.mean()
    nullable = pd.array(centred * 1e-3, dtype="Float64")
    nullable[::7] = pd.NA
    ids = pd.array(rng.integers(-(10**15), 10**15, n), dtype="Int64")
    ids[::5] = pd.NA
    lateness = pd.Series(pd.to_timedelta(np.round(centred * 1e15).astype(np.int64), unit="ns"))
    lateness[::11] = pd.NaT
    when = pd.Series(pd.Timestamp("2021-03-01", tz="Europe/Paris")
                     + pd.to_timedelta(rng.integers(0, 10**16, n), unit="ns"))
    when[::13] = pd.NaT
    written = (pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, n), unit="s")).strftime(
        "%Y-%m-%d %H:%M:%S").to_series(index=range(n)).astype(object)
    return pd.DataFrame({"f64": centred, "f32": (centred * 3).astype(np.float32), "nullable": nullable,
                         "ids": ids, "big": rng.integers(2**62, 2**63 - 1, n), "u64": rng.integers(0, 2**63, n)
                         .astype(np.uint64) * np.uint64(2), "flag": rng.random(n) < 0.3,
                         "small": rng.integers(-100, 100, n).astype(np.int8), "lateness": lateness, "when": when,
                         "written": written, "kind": rng.choice(["a", "b", "c"], n)})


def _moments_of(results):
    """(feature, group, metric) -> both values, comparable bit for bit (NaN and NA as "missing")."""
    def norm(value):
        if value is pd.NA or (isinstance(value, float) and math.isnan(value)):
            return "missing"
        if isinstance(value, pd.Timedelta):
            return ("span", value.value)
        return np.float64(value).tobytes() if isinstance(value, (float, np.floating)) else value
    return {(r.feature, r.group, r.metric): (norm(r.metric_value), norm(r.metric_value_other)) for r in results}


@pytest.mark.parametrize("path", ["native", "pandas"])
@pytest.mark.parametrize("make, grouping", [
    (_diabetes, None), (_diabetes, "sex"), (_number_kinds, None), (_number_kinds, "kind"),
    (messy.messy_table, None), (messy.messy_table, "gender"), (messy.nullable_target_table, None),
    (messy.overflow_table, "kind"), (messy.numeric_table, None),
])
def test_a_row_shuffle_of_any_table_passes_every_check(request, make, grouping, path):
    if path == "pandas":
        request.getfixturevalue("pandas_only")
    table = make()
    for seed in (0, 1, 2):
        shuffled = table.sample(frac=1.0, random_state=seed)
        result = compare_datasets(table, shuffled, grouping=grouping)
        assert result.type is ValidationType.REPLICA
        assert [(r.feature, r.group, r.metric, r.metric_value, r.metric_value_other)
                for r in result.results if not r.passed] == []
        # Not merely within the margin: every moment of the shuffle is the same number.
        moments = {key: values for key, values in _moments_of(result.results).items()
                   if key[2] in ("sum", "mean", "std")}
        assert moments and all(first == second for first, second in moments.values())


def test_the_kernel_and_pandas_paths_give_the_same_moments(monkeypatch):
    table = _number_kinds()
    native = _moments_of(compare_datasets(table, table, grouping="kind").results)
    monkeypatch.setattr(fp, "_native_eligible", lambda values: False)
    assert _moments_of(compare_datasets(table, table, grouping="kind").results) == native


# 400,000 durations of up to a day: a sum near 200,000 days, past what nanoseconds hold (about 106,751 days).
LONG_SPAN_ROWS = 400_000
_UNIT_TICKS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}


def _long_spans(unit: str) -> pd.DataFrame:
    rng = np.random.default_rng(8)
    ticks = rng.integers(0, 86_400 * _UNIT_TICKS[unit], LONG_SPAN_ROWS)
    spans = pd.Series(ticks.astype(f"m8[{unit}]"))
    spans[::97] = pd.NaT
    return pd.DataFrame({"wait": spans, "shift": ticks % 3})


@pytest.mark.parametrize("unit", list(_UNIT_TICKS))
@pytest.mark.parametrize("grouping", [None, "shift"])
def test_time_spans_with_long_sums_compare_in_their_own_unit(unit, grouping):
    table = _long_spans(unit)
    result = compare_datasets(table, table.sample(frac=1.0, random_state=2), grouping=grouping)
    assert result.type is ValidationType.REPLICA
    if grouping is None:
        [found] = [r for r in result.results if (r.feature, r.metric) == ("wait", "sum")]
        present = table["wait"].dropna().to_numpy().astype(np.int64)
        exact = int(present.astype(object).sum())
        # In nanoseconds the sum passes int64 itself: it is then the whole number of nanoseconds.
        assert isinstance(found.metric_value, int) == (exact >= 2**63)
        value = found.metric_value
        ticks = value if isinstance(value, int) else int(value.to_timedelta64().astype(f"m8[{unit}]").astype(np.int64))
        assert ticks == exact
    # Every span three times as long: the sums, means and spreads no longer match.
    longer = table.assign(wait=table["wait"] * 3)
    failed = {r.metric for r in compare_datasets(table, longer, grouping=grouping).results
              if r.feature == "wait" and not r.passed}
    assert {"sum", "mean", "std"} <= failed
