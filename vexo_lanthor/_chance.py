"""How far a segment's measure reaches by chance alone: the level two samples of its sizes drawn from one
distribution pass, which a root-cause search adds to its bound before it judges a segment, and which the
bias-source statistics ask a segment's sample, proxy or correlation gap to pass beside their bounds.

A search judges many segments, down to 2 % of the rows, and keeps the most extreme of each split; below the
bound, two groups or two samples of a few rows differ by chance.  So a segment raises an issue only where its
measure passes the bound by more than chance reaches one time in twenty over all the segments the search weighs
(`judged_segments`), and below a few rows per side no judgement is made.
"""

from __future__ import annotations

import math
from statistics import NormalDist

import numpy as np
from scipy.stats import binom, chi2
from scipy.stats import t as student_t

__all__ = ["EMPTY_SHARE", "MIN_GROUP_ROWS", "beyond_chance", "branch_settled", "contingency_chance",
           "correlation_chance", "divergence_chance", "gap_chance", "judged_segments", "past_chance",
           "rank_groups_chance", "rank_pair_chance", "share_beyond_chance", "widens_gap"]

# The share of searches of one distribution that may raise an issue by chance.
_FALSE_ALARMS = 0.05
# A rate, or a side of a divergence, over fewer rows than this is no estimate to judge by (the normal and
# chi-square readings below hold from about thirty rows).
MIN_GROUP_ROWS = 30
# The share the divergences give a bin empty in one sample (see `floored_shares` of the drift measures).
EMPTY_SHARE = 0.0001


def judged_segments(tree, node=None) -> int:
    """How many segments a tree's search weighs: at most 2N/m nodes whose segments hold at least m of its N
    rows, each kept as the most extreme of its parent's candidates (up to N/m thresholds, at most 99, for each
    split column). The root (``node`` at depth 0) is one judgement: no search chose it among others, and it
    holds the rows the plain scan judges."""
    if getattr(node, "depth", None) == 0:
        return 1
    rows = float(getattr(tree, "number_of_samples", 0) or 0)
    smallest = max(float(getattr(tree, "min_samples", 1) or 1), 1.0)
    columns = getattr(tree, "split_on_features", None)
    nodes = 2.0 * rows / smallest
    candidates = min(max(rows / smallest, 1.0), 99.0) * max(len(columns) if columns is not None else 1, 1)
    return max(1, int(math.ceil(nodes * candidates)))


def _level(segments: int) -> float:
    return _FALSE_ALARMS / max(int(segments), 1)


def widens_gap(tree) -> bool:
    """Whether a tree over a signed gap judges it past a bound it passes by widening (the band's upper bound,
    searched toward either sign): chance widens a gap, so the level is added there; a gap judged inside a band
    (its lower bound) is judged as given."""
    return bool(tree.threshold >= 0) if tree.maximize else bool(tree.threshold <= 0)


def gap_chance(first: float, second: float, segments: int = 1) -> float:
    """The gap between two rates over ``first`` and ``second`` rows that chance reaches in one of
    ``segments`` judged segments (one search in twenty).

    The rates' variance is taken at its largest (a rate of one half), so the level holds whatever the rates:
    a gap past the bound by more than this has its one-sided confidence bound past the bound.  Infinite (no
    judgement) where a group holds fewer than `MIN_GROUP_ROWS` rows.
    """
    if not min(first, second) >= MIN_GROUP_ROWS:
        return math.inf
    z = NormalDist().inv_cdf(1.0 - _level(segments))
    return z * 0.5 * math.sqrt(1.0 / first + 1.0 / second)


def divergence_chance(first_counts, second_counts, scale: float = 1.0, root: bool = False,
                      segments: int = 1) -> float:
    """The divergence of two samples with these rows per bin that samples of one distribution reach in one of
    ``segments`` judged segments (one search in twenty).

    Over its bins, the symmetric divergence (psi) of two such samples is about (1/first + 1/second) times a
    chi-square of one degree of freedom fewer than the bins; ``scale`` takes that to another divergence (one half
    for the Kullback-Leibler divergence, one eighth for Jensen-Shannon's; ``root``: of a distance, the
    divergence's square root).  A bin of so few rows that chance may put all of them on one side is left out of
    that reading: there the other side's share is floored, and its term, as large as the floor makes it, is
    counted instead, with the chance of its being met.  Infinite (no judgement) where a side holds fewer than `MIN_GROUP_ROWS` rows.
    """
    first_counts = np.asarray(first_counts, dtype=np.float64)
    second_counts = np.asarray(second_counts, dtype=np.float64)
    first, second = float(first_counts.sum()), float(second_counts.sum())
    if not min(first, second) >= MIN_GROUP_ROWS:
        return math.inf
    level = _level(segments)
    pooled = first_counts + second_counts
    # A bin of fewer than five rows a side (were both sides of one distribution) is sparse: the chi-square reading
    # holds without it (Cochran's rule), and chance may put all its rows on one side, emptying the other.
    sparse = (pooled > 0) & (pooled * (min(first, second) / (first + second)) < 5)
    emptied = (first / (first + second)) ** pooled + (second / (first + second)) ** pooled
    freedom = int(np.count_nonzero((pooled > 0) & ~sparse)) - 1
    reached = scale * float(chi2.isf(level, freedom)) * (1.0 / first + 1.0 / second) if freedom > 0 else 0.0
    if sparse.any():
        # Each such bin's floored term, met with its chance: their mean and spread give the level of their sum
        # (at most every one of them met at once).
        shares = np.minimum(pooled[sparse] / min(first, second), 1.0)
        terms = min(1.0, 2.0 * scale) * (shares - EMPTY_SHARE) * np.log(shares / EMPTY_SHARE)
        odds = emptied[sparse]
        spread = math.sqrt(float(np.sum(odds * (1.0 - odds) * terms * terms)))
        z = NormalDist().inv_cdf(1.0 - level)
        reached += min(float(np.sum(terms)), float(np.sum(odds * terms)) + z * spread)
    return math.sqrt(reached) if root else reached


def share_beyond_chance(count: int, rows: int, share: float, judgements: int = 1) -> bool:
    """Whether ``count`` or more of ``rows`` rows falling in a group that holds ``share`` of the data is rarer
    than chance allows one time in twenty over ``judgements`` judgements (the binomial tail).  A group the
    data holds all of (``share`` 1) is met by every row: never beyond chance."""
    if count <= 0:
        return False
    return bool(binom.sf(count - 1, rows, min(max(share, 0.0), 1.0)) < _level(judgements))


def _two_sided_z(judgements: int) -> float:
    return NormalDist().inv_cdf(1.0 - _level(judgements) / 2.0)


def correlation_chance(rows: int, judgements: int = 1) -> float:
    """The absolute correlation (Pearson's, Spearman's, point-biserial) two unrelated columns over ``rows``
    rows reach in one of ``judgements`` judgements (one in twenty): r sqrt(rows - 2) / sqrt(1 - r**2) is
    Student's t of rows - 2 degrees of freedom (Fisher's normal reading of atanh r passes too many at a few
    dozen rows).  Infinite (no judgement) below four rows."""
    if rows < 4:
        return math.inf
    t = float(student_t.isf(_level(judgements) / 2.0, rows - 2))
    return t / math.sqrt(rows - 2.0 + t * t)


def contingency_chance(rows: int, first_levels: int, second_levels: int, judgements: int = 1) -> float:
    """The Cramér's V two unrelated categorical columns with these numbers of values reach over ``rows``
    rows in one of ``judgements`` judgements: rows * V**2 * (min(levels) - 1) is a chi-square of
    (first_levels - 1)(second_levels - 1) degrees of freedom."""
    smaller = min(first_levels, second_levels) - 1
    if smaller < 1 or rows < 1:
        return math.inf
    freedom = (first_levels - 1) * (second_levels - 1)
    return math.sqrt(float(chi2.isf(_level(judgements), freedom)) / (rows * smaller))


def rank_pair_chance(sizes, judgements: int = 1) -> float:
    """The absolute rank-biserial correlation of the most extreme pair of groups of these sizes that
    unrelated values reach in one of ``judgements`` judgements: the pair's Mann-Whitney statistic is normal
    with variance (a + b + 1) / (3 a b) on the correlation's scale, widest for the two smallest groups, and
    the largest of the k(k-1)/2 pairs is taken."""
    sizes = sorted(int(size) for size in sizes if size > 0)
    if len(sizes) < 2:
        return math.inf
    first, second = sizes[0], sizes[1]
    pairs = len(sizes) * (len(sizes) - 1) // 2
    return _two_sided_z(judgements * pairs) * math.sqrt((first + second + 1.0) / (3.0 * first * second))


def rank_groups_chance(rows: int, groups: int, judgements: int = 1) -> float:
    """The epsilon-squared unrelated values in ``groups`` groups reach over ``rows`` rows in one of
    ``judgements`` judgements: it is the Kruskal-Wallis statistic, a chi-square of groups - 1 degrees of
    freedom, over rows - 1."""
    if groups < 2 or rows < 2:
        return math.inf
    return float(chi2.isf(_level(judgements), groups - 1)) / (rows - 1.0)


def beyond_chance(score, bound, chance: float, maximize: bool) -> bool:
    """Whether ``score`` lies beyond ``bound`` by more than ``chance``, above it (``maximize``) or below it."""
    try:
        return bool(score > bound + chance) if maximize else bool(score < bound - chance)
    except TypeError:
        return False


def past_chance(tree, node) -> bool:
    """Whether a tree's node, whose score is past the tree's bound, is past it by more than the level chance
    reaches at the node's sizes (the tree's ``chance_level``, 0 for none)."""
    chance = tree.chance_level(node)
    return not chance or beyond_chance(node.score, tree.threshold, chance, tree.maximize)


def branch_settled(tree, node) -> bool:
    """Whether a tree's node, whose score is past the tree's bound, ends its branch: it is past chance (an issue),
    or chance's level at its sizes is infinite, so that no node beneath it can be judged past chance either.

    The levels are infinite only where no subset of the node's rows gets a judgement: a p-value above an upper
    bound, at any size; a rate, or a side of a divergence, of fewer than `MIN_GROUP_ROWS` rows, which every node
    beneath holds fewer of still.  Searching beneath such a node raises nothing and costs a whole subtree (below
    every p-value past an upper bound, every node down to the smallest segment), so it is a leaf, as a node past
    the bound was before chance was weighed.  Beneath a node past the bound by less than a finite level, a
    smaller segment may pass its own level: that node is searched."""
    chance = tree.chance_level(node)
    return not chance or chance == math.inf or beyond_chance(node.score, tree.threshold, chance, tree.maximize)
