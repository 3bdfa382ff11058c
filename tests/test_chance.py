"""The level chance reaches between two samples of one distribution: the root-cause searches add it to their
bounds, so that samples of one distribution never pass it while a real difference of the same sizes does."""

from __future__ import annotations

import math

import numpy as np
import pytest

from vexo_lanthor._chance import (MIN_GROUP_ROWS, beyond_chance, branch_settled, divergence_chance, gap_chance,
                                  past_chance, share_beyond_chance)
from vexo_lanthor.core.algorithms.concept_drift_decision_tree import kl_divergence_rows
from vexo_lanthor.core.measures.drift_measures import (floored_pair, jensen_shannon, kl_divergence, psi,
                                                       sample_chance)

# A search of about a hundred segments, each kept as the best of a few hundred candidates.
SEGMENTS = 30_000
SIZES = [(30, 30), (60, 200), (500, 400), (3000, 3000)]


def _pairs(draw, shifted: float):
    rng = np.random.default_rng(11)
    for first, second in SIZES:
        for _ in range(25):
            yield draw(rng, first, 0.0), draw(rng, second, shifted)


def _numbers(rng, rows, shift):
    return rng.normal(shift, 1.0, rows)


def _codes(rng, rows, shift):
    # Three categories, the last one rare; a shift moves half of the first one's share to the second.
    shares = np.array([0.6 - shift * 0.3, 0.35 + shift * 0.3, 0.05])
    return rng.choice(3, rows, p=shares)


def _options(draw):
    if draw is _codes:
        return {"is_categorical": True}
    return {"breakpoints": np.linspace(-4.0, 5.0, 19)}


@pytest.mark.parametrize("measure", [psi, jensen_shannon], ids=lambda m: m.__name__)
@pytest.mark.parametrize("draw", [_numbers, _codes], ids=["numbers", "categories"])
def test_two_samples_of_one_distribution_stay_below_the_level(measure, draw):
    options = _options(draw)
    for base, comparison in _pairs(draw, 0.0):
        level = sample_chance(measure, base, comparison, True, SEGMENTS, **options)
        assert measure(base, comparison, **options).value <= level, (len(base), len(comparison))


@pytest.mark.parametrize("measure", [psi, jensen_shannon], ids=lambda m: m.__name__)
@pytest.mark.parametrize("draw", [_numbers, _codes], ids=["numbers", "categories"])
def test_a_real_difference_passes_the_level_once_the_samples_are_large_enough(measure, draw):
    options = _options(draw)
    for base, comparison in _pairs(draw, 1.0):
        level = sample_chance(measure, base, comparison, True, SEGMENTS, **options)
        if min(len(base), len(comparison)) >= 200:
            assert measure(base, comparison, **options).value > level, (len(base), len(comparison))


def test_a_gap_between_two_rates_of_one_distribution_stays_below_its_level():
    rng = np.random.default_rng(5)
    for first, second in SIZES:
        for rate in (0.02, 0.5, 0.9):
            gaps = np.abs(rng.binomial(first, rate, 200) / first - rng.binomial(second, rate, 200) / second)
            assert gaps.max() <= gap_chance(first, second, SEGMENTS)
    # A total gap is past the level at the planted table's sizes, and a third of one too.
    assert gap_chance(90, 90, SEGMENTS) < 0.5
    assert gap_chance(1000, 1000, SEGMENTS) < 0.25


@pytest.mark.parametrize("rows", [0, 1, MIN_GROUP_ROWS - 1])
def test_below_the_fewest_rows_no_judgement_is_made(rows):
    assert gap_chance(rows, 500) == math.inf
    assert divergence_chance([rows, 0], [250, 250]) == math.inf
    assert not beyond_chance(1.0, 0.1, math.inf, True)


def test_a_p_value_past_an_upper_bound_is_what_chance_gives_and_below_a_lower_one_is_judged_as_it_is():
    from vexo_lanthor.core.measures.drift_measures import kolmogorov_smirnov

    base, comparison = np.arange(100.0), np.arange(100.0) + 0.5
    assert sample_chance(kolmogorov_smirnov, base, comparison, True) == math.inf
    assert sample_chance(kolmogorov_smirnov, base, comparison, False) == 0.0


def test_the_kullback_leibler_divergence_floors_a_class_empty_in_one_distribution_as_psi_does():
    # A reversed concept: finite, and far past any bound; a class empty in both counts for nothing.
    assert kl_divergence([1.0, 0.0], [0.0, 1.0]).value == pytest.approx(math.log(1e4), rel=1e-3)
    assert kl_divergence([0.5, 0.5, 0.0], [0.5, 0.5, 0.0]).value == 0.0
    assert kl_divergence([0.9, 0.1, 0.0], [1.0, 0.0, 0.0]).value == kl_divergence([0.9, 0.1], [1.0, 0.0]).value
    p = np.array([[1.0, 0.0, 0.0], [0.2, 0.8, 0.0], [0.5, 0.25, 0.25]])
    q = np.array([[0.0, 1.0, 0.0], [0.2, 0.8, 0.0], [0.0, 0.5, 0.5]])
    rows = kl_divergence_rows(p, q)
    assert rows.tolist() == [kl_divergence(one.tolist(), other.tolist()).value for one, other in zip(p, q)]
    assert np.isfinite(rows).all()
    floored = floored_pair(p, q)
    assert floored[0][0].tolist() == [1.0, 1e-4, 0.0] and floored[1][0].tolist() == [1e-4, 1.0, 0.0]


def test_a_share_past_chance_is_a_binomial_tail_rarer_than_the_level():
    # All of 20 rows in a group holding half the data: 2 ** -20; all of 4: one in sixteen.
    assert share_beyond_chance(20, 20, 0.5, 100)
    assert not share_beyond_chance(4, 4, 0.5, 1)
    # Shares of one distribution: over 2,000 segments of 50 rows, none past the level of 2,000 judgements.
    counts = np.random.default_rng(3).binomial(50, 0.3, 2000)
    assert not any(share_beyond_chance(int(count), 50, 0.3, 2000) for count in counts)
    assert not share_beyond_chance(0, 50, 0.3)


class _Judged:
    """A tree of one bound whose node levels are given."""

    def __init__(self, level: float, maximize: bool):
        self.level, self.maximize, self.threshold = level, maximize, 0.2

    def chance_level(self, node) -> float:
        return self.level


@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("level, past, settled", [(0.0, True, True), (0.05, False, False), (0.01, True, True),
                                                  (math.inf, False, True)])
def test_a_node_past_its_bound_ends_its_branch_when_judged_or_never_judged_beneath(level, past, settled, maximize):
    class Node:
        score = 0.23 if maximize else 0.17

    tree = _Judged(level, maximize)
    assert past_chance(tree, Node) is past
    assert branch_settled(tree, Node) is settled
