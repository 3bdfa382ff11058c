"""The multivariate tests: pairwise correlations (one matrix product, scipy's numbers), robust Mahalanobis
outliers and the isolation forest."""

import math
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.stats import ConstantInputWarning, pearsonr, spearmanr

from vexo_lanthor.engine.anomaly_detection.core.base_test import BaseTest
from vexo_lanthor.engine.anomaly_detection.detectors.multivariate_tests import (
    CorrelationTest,
    IsolationForestTest,
    MahalanobisTest,
)


def scipy_pairs(frame, method):
    """scipy's coefficient of every pair over the rows where both columns hold a value (none below two)."""
    correlate = pearsonr if method == "pearson" else spearmanr

    def coefficient(a, b):
        complete = frame[a].notna() & frame[b].notna()
        if complete.all():
            return correlate(frame[a], frame[b])[0]
        return correlate(frame[a][complete], frame[b][complete])[0] if complete.sum() >= 2 else np.float64(np.nan)

    columns = [label for label in frame.columns if pd.api.types.is_numeric_dtype(frame[label])]
    return [((a, b), coefficient(a, b)) for i, a in enumerate(columns) for b in columns[i + 1:]]


COLUMN_KINDS = ["normal", "integers", "booleans", "float32", "constant", "with NaN", "with inf", "nullable",
                "large integers", "copy", "negated"]


def column(kind, rng, rows, base):
    noise = rng.normal(size=rows)
    return {
        "normal": base + noise, "integers": rng.integers(-3, 4, rows), "booleans": noise > 0,
        "float32": (base + noise).astype(np.float32), "constant": np.full(rows, 2.5),
        "with NaN": np.where(np.arange(rows) == 1, np.nan, noise), "with inf": np.where(np.arange(rows) == 0, np.inf,
                                                                                         noise),
        "nullable": pd.array(rng.integers(0, 5, rows), dtype="Int64"), "large integers": rng.integers(0, 3, rows) + 2**60,
        "copy": base, "negated": -2 * base + 1,
    }[kind]


@settings(max_examples=150, deadline=None)
@given(st.lists(st.sampled_from(COLUMN_KINDS), min_size=2, max_size=6), st.integers(2, 40), st.integers(0, 2**32 - 1),
       st.sampled_from(["pearson", "spearman"]))
def test_every_pair_is_scipy_s_coefficient(kinds, rows, seed, method):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    frame = pd.DataFrame({f"{kind}{k}": column(kind, rng, rows, base) for k, kind in enumerate(kinds)})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        found = CorrelationTest(corr_threshold=0.5, method=method).run_test(frame)["correlations"]
        expected = scipy_pairs(frame, method)
    assert [entry["columns"] for entry in found] == [pair for pair, _ in expected]
    for entry, (_, value) in zip(found, expected):
        got = entry["correlation_value"]
        assert (math.isnan(got) and math.isnan(value)) or abs(got - value) <= 1e-12, (entry, value)
        assert type(got) is type(value)
        assert entry["warning"] == (abs(value) > 0.5)


@pytest.mark.parametrize("method", ["pearson", "spearman"])
def test_gaps_leave_every_other_row_to_the_coefficient_as_pandas_corr_does(method):
    rng = np.random.default_rng(8)
    income = rng.lognormal(10, 0.5, 200)
    frame = pd.DataFrame({"income": income, "spend": income * 0.3 + rng.normal(0, 2000, 200),
                          "age": pd.array(rng.integers(18, 80, 200), dtype="Int64"),
                          "score": pd.array(rng.normal(size=200), dtype="Float64")})
    frame.loc[[3, 50], "income"] = np.nan
    frame.loc[[7], "age"] = pd.NA
    frame.loc[[3, 9, 11], "score"] = pd.NA
    found = CorrelationTest(corr_threshold=0.8, method=method).run_test(frame)["correlations"]
    expected = frame.astype("float64").corr(method=method)
    for entry in found:
        first, second = entry["columns"]
        assert entry["correlation_value"] == pytest.approx(expected.loc[first, second], abs=1e-12)
    assert [entry["columns"] for entry in found if entry["warning"]] == [("income", "spend")]


def test_a_coefficient_at_the_threshold_is_scipy_s_and_does_not_warn():
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=500), "b": rng.normal(size=500), "c": rng.integers(0, 9, 500)})
    frame["b"] += frame["a"]
    for method, correlate in [("pearson", pearsonr), ("spearman", spearmanr)]:
        exact = correlate(frame["a"], frame["b"])[0]
        [entry, *_] = CorrelationTest(corr_threshold=abs(exact), method=method).run_test(frame)["correlations"]
        assert entry["correlation_value"] == exact and not entry["warning"]
        [entry, *_] = CorrelationTest(corr_threshold=abs(exact) - 1e-6, method=method).run_test(frame)["correlations"]
        assert entry["correlation_value"] == pytest.approx(exact, abs=1e-12) and entry["warning"]


def test_pairs_order_kinds_and_warnings():
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "text": list("wxyz"), "b": [4.0, 3.0, 2.1, 1.0],
                          "c": [True, False, True, True], "d": [7.0] * 4})
    with pytest.warns(ConstantInputWarning):  # scipy's, for the pairs of the constant column
        result = CorrelationTest(corr_threshold=0.9, method="pearson").run_test(frame)
    assert list(result) == ["test", "method", "correlations"] and result["method"] == "pearson"
    pairs = {entry["columns"]: entry for entry in result["correlations"]}
    assert list(pairs) == [("a", "b"), ("a", "c"), ("a", "d"), ("b", "c"), ("b", "d"), ("c", "d")]
    assert pairs[("a", "b")]["correlation_value"] < -0.9 and pairs[("a", "b")]["warning"]
    assert isinstance(pairs[("a", "b")]["warning"], np.bool_)
    assert math.isnan(pairs[("a", "d")]["correlation_value"]) and not pairs[("a", "d")]["warning"]
    assert list(pairs[("a", "b")]) == ["columns", "correlation_value", "warning"]
    assert CorrelationTest().run_test(frame[["a", "text"]])["correlations"] == []
    assert not hasattr(CorrelationTest(), "test_type") and isinstance(CorrelationTest(), BaseTest)


def test_the_method_is_checked_when_the_test_runs():
    test = CorrelationTest(method="Pearson")
    with pytest.raises(ValueError) as raised:
        test.run_test(pd.DataFrame({"a": [1.0, 2.0], "b": [2.0, 1.0]}))
    assert str(raised.value) == "Invalid method. Choose either 'pearson' or 'spearman'."
    with pytest.raises(ValueError):  # scipy's own error for one row passes through
        CorrelationTest(method="pearson").run_test(pd.DataFrame({"a": [1.0], "b": [2.0]}))


@pytest.fixture(scope="module")
def cloud():
    rng = np.random.default_rng(11)
    return pd.DataFrame(rng.normal(size=(100, 3)), columns=["x", "y", "z"], index=range(100, 200)).assign(
        k=rng.integers(0, 1000, 100))


def test_mahalanobis_flags_the_top_two_and_a_half_percent(cloud):
    np.random.seed(0)
    found = MahalanobisTest(cloud, features=["x", "y", "k"]).run_test()
    assert list(found) == ["mahalanobis"] and list(found["mahalanobis"]) == ["outlier_count", "outlier_indices",
                                                                             "outlier_values"]
    entry = found["mahalanobis"]
    assert entry["outlier_count"] == 3 and all(0 <= p < 100 for p in entry["outlier_indices"])
    assert all(isinstance(p, np.integer) for p in entry["outlier_indices"])
    first = entry["outlier_indices"][0]
    assert entry["outlier_values"][0] == cloud.iloc[first][["x", "y", "k"]].tolist()
    assert isinstance(entry["outlier_values"][0][2], float)  # the row's common type
    for features in (None, []):
        test = MahalanobisTest(cloud, features=features)
        assert list(test.features) == ["x", "y", "z", "k"] and test.run_test()["mahalanobis"]["outlier_count"] == 3
    assert MahalanobisTest(cloud, features=["x", "nope"]).run_test() == {}
    assert MahalanobisTest(pd.DataFrame({"t": list("abc")})).run_test() == {}
    with pytest.raises(TypeError):
        MahalanobisTest(cloud).run_test(cloud)


def test_isolation_forest_reports_labels_and_a_score_per_row(cloud):
    found = IsolationForestTest(contamination=0.05, n_estimators=20).run_test(cloud.assign(t="text"))
    assert list(found) == ["test", "contamination", "n_estimators", "outliers", "outlier_count", "anomaly_scores"]
    assert (found["test"], found["contamination"], found["n_estimators"]) == ("Isolation Forest", 0.05, 20)
    assert found["outlier_count"] == len(found["outliers"]) == 5
    assert all(100 <= label < 200 for label in found["outliers"])
    assert len(found["anomaly_scores"]) == 100 and all(type(score) is float for score in found["anomaly_scores"])
    with pytest.raises(ValueError):
        IsolationForestTest().run_test(pd.DataFrame({"t": list("abc")}))
    with pytest.raises(ValueError):
        IsolationForestTest(contamination=0.9).run_test(cloud)
