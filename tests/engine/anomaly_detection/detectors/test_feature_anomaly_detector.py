"""The feature anomaly detectors: one multivariate method, its flagged rows reported per numeric column."""

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import mahalanobis

from vexo_lanthor.engine.anomaly_detection.detectors.feature_anomaly_detector import (
    IsolationForestFeatureDetector,
    MahalanobisFeatureDetector,
)


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(2)
    data = pd.DataFrame({"a": rng.normal(size=60), "label": ["t"] * 60, "b": rng.normal(size=60),
                         "flag": [True] * 60, "c": rng.integers(0, 10, 60)}, index=range(1000, 1060))
    data.loc[1059, ["a", "b"]] = [9.0, -9.0]
    return data


def distances(data):
    detector = MahalanobisFeatureDetector()
    numeric = detector._validate_numeric_features(data)
    inverse = np.linalg.inv(np.cov(numeric.to_numpy(float), rowvar=False))
    return detector._compute_mahalanobis_distance(numeric, numeric.mean(axis=0), inverse)


def test_mahalanobis_positions_values_and_the_strict_threshold(frame):
    found = MahalanobisFeatureDetector(threshold=3.0).run_test(frame)
    assert list(found) == ["a", "b", "c"]
    entry = found["a"]
    assert list(entry) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert 59 in entry["outlier_indices"] and all(0 <= p < 60 for p in entry["outlier_indices"])
    assert all(found[name]["outlier_indices"] == entry["outlier_indices"] for name in found)
    assert found["b"]["outlier_values"][entry["outlier_indices"].index(59)] == -9.0
    assert found["c"]["outlier_values"] == frame["c"].iloc[entry["outlier_indices"]].tolist()
    # The distance itself, not its square, against the threshold; equal is not above.
    at = distances(frame)
    numeric = frame[["a", "b", "c"]]
    inverse = np.linalg.inv(np.cov(numeric.to_numpy(float), rowvar=False))
    assert at[59] == pytest.approx(mahalanobis(numeric.iloc[59], numeric.mean(), inverse))
    edge = MahalanobisFeatureDetector(threshold=float(at.max())).run_test(frame)
    assert edge["a"]["outlier_count"] == 0
    assert MahalanobisFeatureDetector(threshold=0.05).run_test(frame)["a"]["outlier_count"] == 60


def test_a_missing_cell_leaves_the_other_rows_judged_without_that_row(frame):
    gap = frame.copy()
    gap.iloc[3, 0] = np.nan
    threshold = float(np.sort(distances(frame.drop(index=1003)))[-5])
    found = MahalanobisFeatureDetector(threshold=threshold).run_test(gap)
    expected = [p if p < 3 else p + 1 for p in np.flatnonzero(distances(frame.drop(index=1003)) > threshold)]
    assert found["a"]["outlier_indices"] == expected and 3 not in expected
    assert found["a"]["outlier_count"] == 4


@pytest.mark.parametrize("data", [
    pd.DataFrame({"t": ["a", "b"], "flag": [True, False], "when": pd.to_datetime(["2020", "2021"])}),
    pd.DataFrame({"a": [], "b": []}, dtype=float),
    pd.DataFrame({"a": [1.0, 2.0, 3.0]}),
    pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [1.0, 2.0, 3.0]}),
    pd.DataFrame({"a": [1.0, 2.0, np.nan], "b": [np.nan, 2.0, 3.0]}),
], ids=["no numeric column", "no row", "one column", "singular", "one complete row"])
def test_mahalanobis_gives_nothing_where_it_cannot_judge(data):
    assert MahalanobisFeatureDetector().run_test(data) == {}


def test_isolation_forest_labels_and_parameters(frame):
    found = IsolationForestFeatureDetector(isolation_forest_params={"random_state": 0}).run_test(frame)
    assert list(found) == ["a", "b", "c"] and 1059 in found["a"]["outlier_indices"]
    assert found["b"]["outlier_values"][found["b"]["outlier_indices"].index(1059)] == -9.0
    assert found["a"]["outlier_count"] == len(found["c"]["outlier_values"])
    assert IsolationForestFeatureDetector().isolation_forest_params == {"contamination": 0.1}
    assert IsolationForestFeatureDetector().isolation_forest_params is not IsolationForestFeatureDetector()\
        .isolation_forest_params
    tenth = IsolationForestFeatureDetector(isolation_forest_params={"contamination": 0.1, "random_state": 0})
    assert tenth.run_test(frame)["a"]["outlier_count"] == 6
    assert IsolationForestFeatureDetector().run_test(frame[["label"]]) == {}
    with pytest.raises(TypeError):
        IsolationForestFeatureDetector(isolation_forest_params={"depth": 3}).run_test(frame)
    single = IsolationForestFeatureDetector(isolation_forest_params={"random_state": 0}).run_test(frame[["a"]])
    assert list(single) == ["a"]
