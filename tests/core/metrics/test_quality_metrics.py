"""Anomaly scores, the categorical-data count, the distribution-change tests and the encoding metrics."""

import math

import numpy as np
import pandas as pd
import pytest
import scipy.stats
from hypothesis import given, settings
from hypothesis import strategies as st

from vexo_lanthor.core.metrics.anomaly import metrics as ano
from vexo_lanthor.core.metrics.categorical_data.metrics import CategoricalDataMetric, missing_categories
from vexo_lanthor.core.metrics.distribution_change.metrics import anderson_darling, kolmogorov_smirnov
from vexo_lanthor.core.metrics.encodings.metrics import EncodingMetric, encoding_drift, hypercube_iou

nan, inf = math.nan, math.inf


def same(actual, expected):
    assert list(actual.index) == list(expected.index)
    np.testing.assert_allclose(actual.to_numpy(dtype=float), np.asarray(expected, dtype=float),
                               rtol=1e-4, atol=1e-4, equal_nan=True)


@pytest.mark.parametrize("score, values, expected", [
    (ano.zscore, [1, 2, 3, 4, 5], [1.2649, 0.6325, 0, 0.6325, 1.2649]),
    (ano.zscore, [1, nan, 3], [0.7071, 0, 0.7071]),
    (ano.zscore, [5, 5, 5], [0, 0, 0]),
    (ano.zscore, [7], [0]),
    (ano.mad, [1, 2, 3, 4, 100], [2, 1, 0, 1, 97]),
    (ano.mad, [1, nan, 3], [1, 0, 1]),
    (ano.mad, [5, 5, 5, 9], [0, 0, 0, inf]),
    (ano.iqr, [1, 2, 3, 4, 100], [0.5, 0, 0, 0, 48]),
    (ano.iqr, [5, 5, 5, 5, 9], [nan, nan, nan, nan, inf]),
    (ano.iqr, [1, nan, 3], [nan, nan, nan]),
    (ano.iqr, [], []),
])
def test_scores(score, values, expected):
    data = pd.Series(values, index=[10 * i for i in range(len(values))], name="x", dtype=float)
    result = score(data)
    same(result, pd.Series(expected, index=data.index))
    assert result.name == "x"


@pytest.mark.parametrize("score, start", [(ano.zscore, "Unable to handle zscore calculation for type "),
                                          (ano.mad, "Unable to handle MAD calculation for type "),
                                          (ano.iqr, "Unable to handle IQR calculation for type ")])
@pytest.mark.parametrize("data", [[1, 2, 3], np.array([1.0]), pd.DataFrame({"a": [1]})])
def test_unhandled_types_are_refused(score, start, data):
    with pytest.raises(TypeError) as error:
        score(data)
    assert str(error.value) == start + str(type(data))


def test_anomaly_handlers_take_the_data_and_keywords_and_match_exact_types():
    class Child(pd.Series):
        pass

    calls = []
    ano.proxy_anomaly_metric("zscore", list)(lambda data, **kw: calls.append((data, kw)) or "handled")
    ano.proxy_anomaly_metric("mad", pd.Series)(lambda data, **kw: "series handler")
    try:
        assert ano.zscore([1, 2], scale=3) == "handled" and calls == [([1, 2], {"scale": 3})]
        assert ano.mad(pd.Series([1.0, 2.0])) == "series handler"
        same(ano.mad(Child([1.0, 2.0, 3.0])), pd.Series([1.0, 0.0, 1.0]))
    finally:
        del ano._family.handlers["zscore"][list]
        del ano._family.handlers["mad"][pd.Series]


column = st.lists(st.one_of(st.floats(-1e6, 1e6), st.sampled_from([nan, 0.0, 1.0, 2.0])), min_size=2, max_size=40)


@pytest.mark.slow
@settings(max_examples=300, deadline=None)
@given(column)
def test_scores_agree_with_scipy(values):
    data = pd.Series(values)
    present = data.dropna()
    # Nearly constant columns lose every digit to cancellation, differently in each library.
    spread_enough = len(present) >= 2 and present.std() > 1e-6 * (present.abs().max() + 1)
    if spread_enough:
        expected = np.abs(scipy.stats.zscore(data, ddof=1, nan_policy="omit"))
        np.testing.assert_allclose(ano.zscore(data), np.nan_to_num(expected, nan=0.0), rtol=1e-12, atol=1e-12)
    if len(present) >= 1:
        spread = scipy.stats.median_abs_deviation(data, scale=1.0, nan_policy="omit")
        deviation = (data - present.median()).abs()
        if spread > 0:
            np.testing.assert_allclose(ano.mad(data), (deviation / spread).fillna(0), rtol=1e-12, atol=1e-12)
    if not data.isna().any():
        width = scipy.stats.iqr(data)
        scores = ano.iqr(data)
        q1 = float(np.quantile(data, 0.25))
        if width > 0:
            below = data < q1
            np.testing.assert_allclose(scores[below], ((q1 - data) / width)[below], rtol=1e-12, atol=1e-12)
    # pandas gives a constant column skew 0 where SciPy gives NaN.
    if len(present) >= 3 and present.std() > 1e-3 * (present.abs().max() + 1):
        from vexo_lanthor.core.metrics.timeseries.metrics import regularity_statistical_distribution_profile
        skew = regularity_statistical_distribution_profile(list(values)).value["skew"]
        expected_skew = scipy.stats.skew(present, bias=False)
        assert math.isclose(skew, expected_skew, rel_tol=1e-12, abs_tol=1e-12)


@pytest.mark.parametrize("base, comparison, expected", [
    (["a", "b", "c"], ["a", "d", "d", "e"], 2),
    (["a", "d", "d", "e"], ["a", "b", "c"], 2),
    (["a", "b", "c"], ["a"], 0),
    (["b", "a", "a"], ["a", "b"], 0),
    (["a"], [None, nan], 0),
    ([None, nan], ["x", "y", "x"], 2),
    (["a"], [], 0),
    ([1, 2], [1.0, "1"], 1),
])
def test_missing_categories(base, comparison, expected):
    result = missing_categories(pd.Series(base, dtype=object), pd.Series(comparison, dtype=object))
    assert result == CategoricalDataMetric("missing_categories", expected)


def test_declared_categories_count_and_non_series_are_refused():
    base = pd.Series(pd.Categorical(["a"], categories=["a", "z"]))
    assert missing_categories(pd.Series(["a"]), base).value == 1
    for args in [(["a"], pd.Series(["a"])), (pd.Series(["a"]), pd.DataFrame({"a": ["a"]}))]:
        with pytest.raises(TypeError, match=r"^Both dataset and comparison_dataset must be of type pandas Series\.$"):
            missing_categories(*args)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_distribution_change_tests():
    sample = pd.Series([1.0, 2.0, 3.0, 4.0, 5.0])
    assert kolmogorov_smirnov(sample, sample).value == 1.0
    assert anderson_darling(sample, sample).value == 0.25
    assert anderson_darling(sample, pd.Series([], dtype=float)).value == 1.0
    assert anderson_darling(pd.Series([3.0, 3.0]), pd.Series([3.0, 3.0])).value == 1.0
    far = anderson_darling(dataset=sample, comparison_dataset=sample + 100)
    assert far.name == "anderson_darling" and 0.001 <= far.value < 0.05


def table(vectors, index="id"):
    return pd.DataFrame({index: range(len(vectors)), "emb": [np.array(v, dtype=float) for v in vectors]})


@pytest.mark.parametrize("base, comparison, drift, iou", [
    # Means moved by 1 and 2 (1.5 on average), over spreads of 1 and sqrt(2.5) pooled per dimension.
    ([[0, 0], [2, 2]], [[1, 1], [3, 5]], 1.5 / ((1 + math.sqrt(2.5)) / 2), None),
    # A third of each dimension shared (a ninth of the area).
    ([[0, 0], [2, 2]], [[1, 1], [3, 3]], None, 1 / 3),
    ([[0, 0], [1, 1]], [[2, 2], [3, 3]], None, 0.0),
    ([[0, 0], [1, 1]], [[1, 0], [2, 1]], None, 0.0),
    # Apart in one dimension, sharing one constant value in the other: disjoint boxes.
    ([[0, 5], [1, 5]], [[10, 5], [11, 5]], None, 0.0),
    ([[0, 5], [2, 5]], [[1, 5], [3, 5]], None, 1 / 3),
    ([[1, 2]], [[1, 2]], None, 1.0),
    ([[1, 2]], [[1, 3]], None, 0.0),
    ([[1, 2]], [[2, 3]], None, 0.0),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]], 0.0, 1.0),
])
def test_encoding_metrics(base, comparison, drift, iou):
    b, c = table(base), table(comparison)
    if drift is not None:
        assert encoding_drift(base_embedding=b, comparison_embedding=c, index_feature="id") == EncodingMetric(
            "encoding_drift", drift)
    if iou is not None:
        assert hypercube_iou(b, c, index_feature="id").value == pytest.approx(iou, abs=1e-15)


def test_encoding_edge_cases():
    # 400 dimensions, each overlapping over half its joint extent: the plain volumes underflow to 0, while the
    # ratio per dimension is a half whatever the dimension.
    low = [np.full(400, 0.0), np.full(400, 0.1)]
    high = [np.full(400, 0.05), np.full(400, 0.1)]
    assert hypercube_iou(table(low), table(high), index_feature="id").value == pytest.approx(0.5, rel=1e-12)
    plain = pd.DataFrame({"emb": [1.0, 3.0], "id": [1, 2], "extra": ["x", "y"]})
    assert encoding_drift(plain, pd.DataFrame({"emb": [2.0, 2.0]}), index_feature="id", run="ignored").value == 0.0
    with pytest.raises(ValueError):
        encoding_drift(table([[1, 2]]), table([[1, 2]]), index_feature="missing")
    with pytest.raises(ValueError):
        hypercube_iou(table([[1, 2]]), table([[1, 2, 3]]), index_feature="id")
    assert math.isnan(hypercube_iou(table([[nan, 1]]), table([[1, 1]]), index_feature="id").value)


def unit_embeddings(rng, rows, dimensions):
    vectors = rng.normal(size=(rows, dimensions))
    return vectors / np.linalg.norm(vectors, axis=1, keepdims=True)


def box_volumes_ratio(base, comparison):
    """The plain form: a product of intersection extents over a product of joint extents."""
    joint = np.maximum(base.max(0), comparison.max(0)) - np.minimum(base.min(0), comparison.min(0))
    overlap = np.clip(np.minimum(base.max(0), comparison.max(0)) - np.maximum(base.min(0), comparison.min(0)), 0, None)
    return np.prod(overlap) / np.prod(joint)


@pytest.mark.parametrize("dimensions", [2, 16, 64, 384])
def test_hypercube_iou_is_the_root_of_the_volume_ratio_where_the_volumes_do_not_underflow(dimensions):
    rng = np.random.default_rng(dimensions)
    base, comparison = unit_embeddings(rng, 300, dimensions), unit_embeddings(rng, 200, dimensions) * 0.9 + 0.01
    plain = box_volumes_ratio(base, comparison)
    assert 1e-300 < plain < 1
    assert hypercube_iou(table(base), table(comparison), index_feature="id").value == pytest.approx(
        plain ** (1 / dimensions), rel=1e-12)


def test_hypercube_iou_in_768_dimensions():
    rng = np.random.default_rng(7)
    base, comparison = unit_embeddings(rng, 60, 768), unit_embeddings(rng, 60, 768)
    # Moved by a little more than its own extent in every dimension: apart everywhere.
    apart = base + 1.01 * (base.max(0) - base.min(0))
    for other in (comparison, apart):
        joint = np.maximum(base.max(0), other.max(0)) - np.minimum(base.min(0), other.min(0))
        assert np.prod(joint) == 0.0  # the plain volumes underflow
    assert hypercube_iou(table(base), table(apart), index_feature="id").value == 0.0
    assert hypercube_iou(table(base), table(base), index_feature="id").value == 1.0
    iou = hypercube_iou(table(base), table(comparison), index_feature="id").value
    first, second = (hypercube_iou(table(base[:, part]), table(comparison[:, part]), index_feature="id").value
                     for part in (slice(0, 384), slice(384, 768)))
    # Two samples of one distribution share most of each dimension, in 768 dimensions as in 384.
    assert 0.5 < iou < 1 and iou == pytest.approx(math.sqrt(first * second), rel=1e-12)


def log_space_ratio(base, comparison):
    """The ratio per dimension from the corners in float64, by the mean of the logarithms of its factors."""
    base, comparison = base.astype(np.float64), comparison.astype(np.float64)
    joint = np.maximum(base.max(0), comparison.max(0)) - np.minimum(base.min(0), comparison.min(0))
    overlap = np.minimum(base.max(0), comparison.max(0)) - np.maximum(base.min(0), comparison.min(0))
    return float(np.exp(np.mean(np.log(overlap / joint))))


def test_hypercube_iou_reads_the_corners_in_float64_whatever_the_embeddings_precision():
    rng = np.random.default_rng(11)
    base = unit_embeddings(rng, 80, 768).astype(np.float32)
    comparison = unit_embeddings(rng, 80, 768).astype(np.float32)
    expected = log_space_ratio(base, comparison)

    def typed(vectors):
        return pd.DataFrame({"id": range(len(vectors)), "emb": list(vectors)})

    iou = hypercube_iou(typed(base), typed(comparison), index_feature="id").value
    assert iou == pytest.approx(expected, rel=1e-9, abs=0)
    # float16 boxes wider than its largest number (65,504): [-40000, 40000] against [0, 50000].
    wide = np.array([[-40000.0, -40000.0], [40000.0, 40000.0]], dtype=np.float16)
    other = np.array([[0.0, 0.0], [50000.0, 50000.0]], dtype=np.float16)
    expected = 40000 / 90000
    assert hypercube_iou(typed(wide), typed(other), index_feature="id").value == pytest.approx(expected, rel=1e-3)
