"""Drift measure records, registries, the binning wrapper and the built-in drift measures."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.special import rel_entr

from vexo_lanthor.core import calculation_handlers as ch
from vexo_lanthor.core import measures
from vexo_lanthor.core.measures import drift_measures as dm
from vexo_lanthor.core.measures.drift_measures import (
    CONCEPT_DRIFT_MEASURES,
    DRIFT_MEASURES,
    DriftMeasure,
    binarguments,
    created_expected_new_histogram,
    drift_measure,
    earth_mover_distance,
    jensen_shannon,
    kl_divergence,
    kolmogorov_smirnov,
    psi,
    sub_psi,
)


@pytest.fixture
def registries(monkeypatch):
    monkeypatch.setattr(dm, "DRIFT_MEASURES", list(DRIFT_MEASURES))
    monkeypatch.setattr(ch, "GENERIC_CALCULATION_HANDLERS", ch.defaultdict(dict))
    monkeypatch.setattr(ch, "HISTOGRAM_CALCULATION_HANDLERS", {})
    return dm


def test_registries_after_loading():
    assert [m.__name__ for m in DRIFT_MEASURES[:3]] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [m.__name__ for m in CONCEPT_DRIFT_MEASURES[:3]] == [
        "earth_mover_distance", "jensen_shannon_distance", "kl_divergence"]
    assert DRIFT_MEASURES[0] is psi
    assert measures.scale_range is ch.scale_range
    assert measures.__all__[:4] == ["CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback"]
    assert all(getattr(measures, name) is not None for name in measures.__all__)


def test_records_are_named_after_the_function_whatever_the_binding():
    alias = psi
    assert alias([1, 2, 3, 4], [1, 1, 4, 4]) == pytest.approx(DriftMeasure("psi", 4.25703), abs=1e-5)
    assert psi([], [1, 2]) == DriftMeasure("psi", None)
    assert jensen_shannon([1.0], []).value is None
    assert kolmogorov_smirnov([1, 2, 3], [1, 2, 3]) == DriftMeasure("kolmogorov_smirnov", 1.0)
    assert earth_mover_distance([0.2, 0.8], [0.5, 0.5]).value == pytest.approx(0.3)
    assert kl_divergence([1, 1], [1, 3]).value == pytest.approx(0.14384, abs=1e-5)


@pytest.mark.parametrize("e, a, expected", [(0.5, 0.25, 0.25 * math.log(2)), (0.2, 0, 1.51942), (0, 0.2, 1.51942),
                                            (0, 0, 0.0)])
def test_sub_psi(e, a, expected):
    assert sub_psi(e, a) == pytest.approx(expected, abs=1e-5)


def test_drift_wrapper_binds_declared_parameters_only(registries):
    seen = []

    @drift_measure
    def measure(expected_dist, new_dist):
        seen.append((expected_dist, new_dist))
        return 1.0

    assert registries.DRIFT_MEASURES[-1] is measure
    measure(1, 2, 3, is_categorical=True, breakpoints=[0, 1])
    measure(1, 2, new_dist=5)
    assert seen == [(1, 2), (1, 5)]
    with pytest.raises(TypeError):
        measure(1)


def test_variadic_measures_get_everything_and_decorators_register_on_application(registries):
    before = len(registries.DRIFT_MEASURES)
    declare = drift_measure(autobin=True)
    assert len(registries.DRIFT_MEASURES) == before

    def gather(*args, **kwargs):
        return args, kwargs

    entry = drift_measure(gather)
    assert entry(1, 2, extra=3).value == ((1, 2), {"extra": 3})
    declare(gather)
    assert len(registries.DRIFT_MEASURES) == before + 2


def test_binarguments_keyword_positions(registries):
    calls = []

    def calculator(first, second, **options):
        calls.append((first, second, options))
        return "b1", "b2"

    ch.register_histogram_handler(tuple, calculator)
    wrapped = binarguments(lambda *args, **kwargs: (args, kwargs))

    assert wrapped((1,), (2,), is_categorical=True) == (("b1", "b2"), {"is_categorical": True})
    assert wrapped((1,), new_dist=(2,)) == (("b1",), {"new_dist": "b2"})
    assert wrapped(expected_dist=(1,), new_dist=(2,)) == ((), {"expected_dist": "b2", "new_dist": "b1"})
    assert [call[:2] for call in calls] == [((1,), (2,)), ((1,), (2,)), ((2,), (1,))]
    assert calls[0][2] == {"is_categorical": True}
    with pytest.raises(KeyError):
        wrapped((1,))


def test_created_histogram_is_the_default_handler():
    assert created_expected_new_histogram(["a", "b", "b"], ["c", "b"], is_categorical=True) == (
        [1 / 3, 2 / 3, 0.0], [0.0, 0.5, 0.5])
    computed = created_expected_new_histogram([0.0, np.nan, 10.0], [5.0], number_of_bins=2)
    given_edges = created_expected_new_histogram([0.0, np.nan, 10.0], [5.0], breakpoints=[0.0, 5.0, 10.0])
    assert computed[0].tolist() == [0.5, 0.5]
    assert given_edges[0].tolist() == pytest.approx([1 / 3, 1 / 3])


def _reference_psi(e, a):
    e = np.where(np.asarray(e) == 0, 0.0001, e)
    a = np.where(np.asarray(a) == 0, 0.0001, a)
    return float(np.sum(rel_entr(e, a) + rel_entr(a, e)))


samples = st.lists(st.one_of(st.integers(-3, 3).map(float), st.just(float("nan")),
                             st.floats(-10, 10, allow_nan=False)), max_size=30)


@settings(max_examples=150, deadline=None)
@given(samples, samples, st.sampled_from([{}, {"number_of_bins": 3}, {"bucket_type": "quantiles"},
                                          {"breakpoints": [-3.0, 0.0, 0.0, 3.0]}, {"is_categorical": True}]))
def test_psi_matches_scipy_relative_entropy(expected, new, options):
    expected_shares, new_shares = ch.default_histogram_handler(np.array(expected), np.array(new), **options)
    value = psi(np.array(expected), np.array(new), **options).value
    if len(expected_shares) == 0 or len(new_shares) == 0:
        assert value is None
    else:
        assert value == pytest.approx(_reference_psi(expected_shares, new_shares), rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("form", ["array", "series", "array with NaN", "series with NaN"])
@pytest.mark.parametrize("width", ["float16", "float32", "float64"])
def test_the_kolmogorov_smirnov_p_value_of_narrow_floats_is_that_of_their_doubles(width, form):
    """A sample of narrow floats (as a tree hands its cells over, or as a column) gives the p-value of the
    doubles it holds, to the bit and as a double: not one rounded to its own width."""
    import pandas as pd

    rng = np.random.default_rng(3)
    samples = [rng.normal(size=300).astype(width), (rng.normal(size=250) + 0.2).astype(width)]
    if "NaN" in form:
        for sample in samples:
            sample[::17] = np.nan
    doubles = [sample.astype(np.float64)[~np.isnan(sample)] for sample in samples]
    given_samples = samples if form.startswith("array") else [pd.Series(sample) for sample in samples]
    found = kolmogorov_smirnov(*given_samples).value
    expected = kolmogorov_smirnov(*doubles).value
    assert type(found) is type(expected) and found.dtype == np.float64
    assert found == expected and 0 < expected < 1
