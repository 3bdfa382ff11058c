"""Correlation measures: the registry, the documented values and the agreement with SciPy."""

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy.stats import chi2_contingency, contingency, kruskal, mannwhitneyu, pearsonr

from vexo_lanthor.core.measures import measures as cm
from vexo_lanthor.core.measures.measures import (
    CORRELATION_MEASURES,
    Measure,
    association,
    correlation_measure,
    cramersv,
    epsilonSquare,
    pearsons,
    pointbiserial,
    rankbiserial,
    spearmans,
)

TOL = dict(rel=1e-12, abs=1e-12)


def test_registry_and_user_measures(monkeypatch):
    assert [m.__name__ for m in CORRELATION_MEASURES[:6]] == [
        "pearsons", "spearmans", "cramersv", "pointbiserial", "rankbiserial", "epsilonSquare"]
    monkeypatch.setattr(cm, "CORRELATION_MEASURES", list(CORRELATION_MEASURES))

    def three(x, y):
        return 3

    first, second = correlation_measure(three), correlation_measure(three)
    assert cm.CORRELATION_MEASURES[-2:] == [first, second]
    assert first(x=[1], y=[2]) == Measure("three", 3)


@pytest.mark.parametrize("measure, x, y, expected", [
    (pearsons, [1, 2, 3], [2, 4, 6], 1.0),
    (pointbiserial, [1, 2, 3], [2, 4, 6], 1.0),
    (spearmans, [1, 2, 3, 4], [1, 4, 9, 16], 1.0),
    (cramersv, list("aabb"), list("uuvv"), 1.0),
    (cramersv, list("aabb"), list("uvuv"), 0.0),
    (cramersv, list("aaabbb"), list("uuvvvw"), math.sqrt(5 / 9)),
    (rankbiserial, list("aabb"), [1, 2, 3, 4], -1.0),
    (rankbiserial, list("bbaa"), [1, 2, 3, 4], -1.0),
    (rankbiserial, list("aabb"), [1, 2, 2, 3], -0.75),
    (rankbiserial, list("aabbcc"), [3, 4, 1, 2, 5, 6], 1.0),
    (rankbiserial, list("aabb"), [5, 5, 5, 5], 0.0),
    (epsilonSquare, list("aabb"), [1, 2, 3, 4], 0.8),
    (epsilonSquare, list("aabb"), [1, 2, 2, 3], 0.5),
    (epsilonSquare, list("aabbcc"), [1, 2, 3, 4, 5, 6], 32 / 35),
])
def test_documented_values(measure, x, y, expected):
    record = measure(x, y)
    assert record.name == measure.__name__
    assert record.value == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("measure, x, y", [
    (pearsons, [1], [1]), (pearsons, [1, 1, 1], [1, 2, 3]), (pearsons, [1, 2, np.nan], [1, 2, 3]),
    (spearmans, [1], [2]),
    (cramersv, ["a"], ["u"]), (cramersv, list("aaa"), list("uvw")), (cramersv, list("abc"), list("uuu")),
    (rankbiserial, ["a"], [1]), (rankbiserial, list("aaa"), [1, 2, 3]),
    (rankbiserial, ["a", "a", np.nan, "b"], [1, 2, 3, 4]),
    (epsilonSquare, list("aaa"), [1, 2, 3]), (epsilonSquare, list("aabb"), [1, 1, 1, 1]),
    (epsilonSquare, ["a", None, "b", "b"], [1, 2, 3, 4]), (epsilonSquare, list("aabb"), [1, 2, np.nan, 3]),
])
def test_undefined_inputs_give_nan(measure, x, y):
    assert math.isnan(measure(x, y).value)


def test_rankbiserial_missing_category_pairs_are_nan_but_later_pairs_count():
    # Categories a, b, then the missing one: only the (a, b) pair has a value.
    assert rankbiserial(["a", "a", "b", "b", None], [1, 2, 3, 4, 5]).value == -1.0


def test_cramersv_pairs_by_position_and_drops_missing():
    x = pd.Series(list("aabb"), index=[0, 1, 2, 3])
    y = pd.Series(list("uuvv"), index=[7, 8, 9, 10])
    assert cramersv(x, y).value == 1.0
    assert cramersv(["a", "a", "b", "b", None], ["u", "u", "v", "v", "w"]).value == 1.0
    with pytest.raises(ValueError):
        cramersv(list("aab"), list("uv"))


def test_association_of_one_row_is_nan():
    assert math.isnan(association(pd.DataFrame([[1, 2, 3]])))


categories = st.lists(st.sampled_from(["a", "b", "c", 1, 2.0]), min_size=2, max_size=40)


@pytest.mark.slow
@settings(max_examples=150, deadline=None)
@given(st.data())
def test_cramersv_matches_scipy(data):
    x = data.draw(categories)
    y = data.draw(st.lists(st.sampled_from(["u", "v", "w", None]), min_size=len(x), max_size=len(x)))
    table = pd.crosstab(pd.Series(x, dtype=object), pd.Series(y, dtype=object))
    value = cramersv(x, y).value
    if table.shape[0] < 2 or table.shape[1] < 2:
        assert math.isnan(value)
        return
    counts = table.to_numpy()
    assert value == pytest.approx(contingency.association(counts, method="cramer"), **TOL)
    chi2 = chi2_contingency(counts, correction=False).statistic
    assert value == pytest.approx(math.sqrt(chi2 / counts.sum() / (min(counts.shape) - 1)), **TOL)
    assert association(counts) == pytest.approx(value, **TOL)


values = st.one_of(st.integers(0, 4).map(float), st.floats(-5, 5, allow_nan=False))


@pytest.mark.slow
@settings(max_examples=150, deadline=None)
@given(st.data())
def test_rank_measures_match_scipy(data):
    x = data.draw(st.lists(st.sampled_from("abcd"), min_size=2, max_size=40))
    y = np.array(data.draw(st.lists(values, min_size=len(x), max_size=len(x))))
    if data.draw(st.booleans()):
        y[data.draw(st.integers(0, len(y) - 1))] = np.nan
    categories_seen = list(dict.fromkeys(x))
    xs = np.array(x)
    groups = [y[xs == c] for c in categories_seen]
    if len(groups) < 2:
        assert math.isnan(rankbiserial(x, y).value) and math.isnan(epsilonSquare(x, y).value)
        return
    pair_values = []
    for i, a in enumerate(groups):
        for b in groups[i + 1:]:
            pair_values.append(2 * mannwhitneyu(a, b).statistic / (len(a) * len(b)) - 1)
    pick = pair_values[0]
    for value in pair_values[1:]:
        if abs(value) > abs(pick):
            pick = value
    ours = rankbiserial(x, y).value
    assert (math.isnan(ours) and math.isnan(pick)) or ours == pytest.approx(pick, **TOL)

    with np.errstate(all="ignore"):
        try:
            expected = kruskal(*groups).statistic / (len(y) - 1)
        except ValueError:  # all values equal
            expected = math.nan
    ours = epsilonSquare(x, y).value
    assert (math.isnan(ours) and math.isnan(expected)) or ours == pytest.approx(expected, **TOL)


# Values on a micro grid: with spreads near the bottom of the float range
# (1e-185 against 1e-311) the products of deviations underflow to zero, which
# SciPy hides by rescaling first and the plain formula does not.
grid_values = values.map(lambda v: round(v, 6))


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(grid_values, grid_values), min_size=2, max_size=40))
def test_pearsons_matches_scipy(pairs):
    x, y = map(np.array, zip(*pairs))
    ours = pearsons(x, y).value
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        assert math.isnan(ours)
        return
    assert ours == pytest.approx(pearsonr(x, y).statistic, **TOL)
    assert pearsons(list(x), pd.Series(y, dtype=object)).value == pytest.approx(ours, **TOL)


def _binary_and_numbers(rng, rows, related):
    group = rng.integers(0, 2, rows)
    return group, rng.normal(size=rows) + (3.0 * group if related else 0.0)


def _codes_and_codes(rng, rows, related):
    first = rng.integers(0, 4, rows)
    return first, (first % 2 if related else rng.integers(0, 2, rows))


def _groups_and_numbers(rng, rows, related):
    # Three groups, one of them small: the most extreme pair is the least certain.
    group = rng.choice(3, rows, p=[0.5, 0.35, 0.15])
    return group, rng.normal(size=rows) + (3.0 * group if related else 0.0)


# (measure, a pair of columns as the measure takes them)
CHANCE_CASES = [(pearsons, _binary_and_numbers), (pointbiserial, _binary_and_numbers),
                (spearmans, _binary_and_numbers), (cramersv, _codes_and_codes),
                (rankbiserial, _groups_and_numbers), (epsilonSquare, _groups_and_numbers)]


@pytest.mark.parametrize("measure, draw", CHANCE_CASES, ids=lambda case: getattr(case, "__name__", ""))
@pytest.mark.parametrize("rows", [20, 60, 400])
def test_unrelated_columns_stay_within_the_chance_of_their_measure_and_related_ones_pass_it(measure, draw, rows):
    rng = np.random.default_rng(rows)
    judgements = 200
    values, chances = [], []
    for _ in range(judgements):
        x, y = draw(rng, rows, False)
        values.append(abs(measure(x, y).value))
        chances.append(cm.association_chance(measure, x, y, judgements))
    # One false alarm in twenty over all judgements: 200 unrelated pairs (this seed) raise none.
    assert max(v - c for v, c in zip(values, chances)) <= 0, measure.__name__
    x, y = draw(rng, rows, True)
    if rows >= 60:
        assert abs(measure(x, y).value) > cm.association_chance(measure, x, y, judgements)


def test_the_chance_of_a_measure_leaves_missing_rows_out_and_a_measure_of_the_callers_own_is_judged_as_given():
    x = np.array([1.0, 0.0] * 10 + [np.nan] * 30)
    y = np.arange(50, dtype=float)
    assert cm.association_chance(pearsons, x, y) == cm.association_chance(pearsons, x[:20], y[:20])
    assert cm.association_chance(lambda a, b: Measure("mine", 0.5), x, y) == 0.0
