"""The bias EDA pipeline: segments whose target distribution differs from the whole, found by the EDA segment tree,
with the Hellinger distance and its permutation p-value that the tree uses for a categorical target.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Collection, List, Optional, Tuple

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from vexo_lanthor.core.algorithms._issue_screen import register_counted_distance
from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree
from vexo_lanthor.core.datasets import AbstractDataset, SimpleDataset
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store
from vexo_lanthor.kernels import hellinger as hellinger_kernel

_SQRT2 = np.sqrt(2)

# Exclusive upper bound of the seed that one permutation test draws from numpy's global generator.
_SEED_BOUND = 2**63


def _as_values(sample: Collection[Any]) -> np.ndarray:
    """A sample as a one-dimensional array whose elements compare as the sample's own values do."""
    if isinstance(sample, pd.Series):
        return sample.to_numpy()
    if isinstance(sample, np.ndarray) and sample.ndim == 1:
        return sample
    # Built element by element: np.array would turn [1, "a"] into texts, or a list of tuples into a matrix.
    items = list(sample)
    return np.fromiter(items, dtype=object, count=len(items))


def _joined(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    numeric = "biuf"
    if first.dtype == second.dtype or (first.dtype.kind in numeric and second.dtype.kind in numeric
                                       and first.dtype.kind == second.dtype.kind):
        return np.concatenate([first, second])
    # Mixed kinds are joined as objects: numpy would render 1 and "1" as one text.
    return np.concatenate([first.astype(object), second.astype(object)])


def _member_codes(values: np.ndarray) -> tuple[np.ndarray, int]:
    """Member code of every element, members in order of first appearance.

    One hash pass with a set's notion of equality (1, 1.0 and True are one
    member); every missing value (None, NaN, NA) is one member, so the
    frequencies of a sample always sum to 1.
    """
    codes, uniques = pd.factorize(values, use_na_sentinel=False)
    return codes, len(uniques)


def _distances(p_counts: np.ndarray, p_len: int, q_counts: np.ndarray, q_len: int) -> np.ndarray:
    """Hellinger distance of the frequencies ``p_counts / p_len`` against every row of ``q_counts / q_len``.

    The observed distance and every null distance go through this one
    formula, so a null subset with the child's counts ties the observed value
    exactly and the ``>=`` of the p-value counts it.
    """
    q_counts = np.atleast_2d(q_counts)
    if q_counts.shape[-1] == 0:
        return np.zeros(q_counts.shape[0], dtype=np.float64)
    if p_len == 0 or q_len == 0:
        raise ZeroDivisionError("division by zero")
    p = p_counts / p_len
    q = q_counts / q_len
    # Terms summed in ascending order: members met in another order (the child listed first) give the
    # very same sum, so the tie stays exact whichever sample comes first.  Two terms add alike in
    # either order, so they need no sort.
    terms = (np.sqrt(p) - np.sqrt(q)) ** 2
    if terms.shape[-1] > 2:
        terms = np.sort(terms, axis=-1)
    return np.sqrt(np.sum(terms, axis=-1)) / _SQRT2


def _one_distance(p_counts: np.ndarray, p_len: int, q_counts: np.ndarray, q_len: int) -> Any:
    """``_distances(p_counts, p_len, q_counts, q_len)[0]`` for one sample ``q_counts``: for two members of
    integer counts the same operations on Python floats (each correctly rounded, as numpy's are)."""
    # Two integer arrays of two counts (the trees' calls) are taken as they are; anything else is looked at first.
    plain = (type(p_counts) is np.ndarray and type(q_counts) is np.ndarray and p_counts.shape == (2,) and
             q_counts.shape == (2,) and p_counts.dtype.kind in "iu" and q_counts.dtype.kind in "iu")
    if not plain and (len(p_counts) != 2 or np.ndim(q_counts) != 1 or len(q_counts) != 2 or
                      np.asarray(p_counts).dtype.kind not in "iu" or np.asarray(q_counts).dtype.kind not in "iu"):
        return _distances(p_counts, p_len, q_counts, q_len)[0]
    if p_len == 0 or q_len == 0:
        raise ZeroDivisionError("division by zero")
    p_len, q_len = float(p_len), float(q_len)
    (p0, p1), (q0, q1) = p_counts.tolist() if type(p_counts) is np.ndarray else p_counts, \
        q_counts.tolist() if type(q_counts) is np.ndarray else q_counts
    first = math.sqrt(float(p0) / p_len) - math.sqrt(float(q0) / q_len)
    second = math.sqrt(float(p1) / p_len) - math.sqrt(float(q1) / q_len)
    return math.sqrt(first * first + second * second) / _SQRT2


def calculate_hellinger_distance(dist1: Collection[Any], dist2: Collection[Any]) -> float:
    first, second = _as_values(dist1), _as_values(dist2)
    codes, k = _member_codes(_joined(first, second))
    d1_len, d2_len = len(first), len(second)
    p_counts = np.bincount(codes[:d1_len], minlength=k)
    q_counts = np.bincount(codes[d1_len:], minlength=k)
    return _distances(p_counts, d1_len, q_counts, d2_len)[0]


def _parent_and_child(parent_dist: Collection[Any], dist2: Collection[Any]) -> tuple:
    # The longer sample is the parent; on equal lengths the second one.
    if len(parent_dist) <= len(dist2):
        return dist2, parent_dist
    return parent_dist, dist2


def _subset_distance_dist_reference(parent_dist: Collection[Any], dist2: Collection[Any],
                                    distance_statistic: Callable[[Collection[Any], Collection[Any]], float],
                                    num_samples: int = 1000):
    """The permutation null distribution by shuffling one selection mask per permutation (any statistic)."""
    null_distance_samples = np.zeros(num_samples, dtype=np.float64)
    parent_collection, child_collection = _parent_and_child(parent_dist, dist2)
    lp, lc = len(parent_collection), len(child_collection)
    cond_index = [i < lc for i in range(lp)]
    for i in range(num_samples):
        # Not reset between permutations: each shuffle starts from the last one's order.
        np.random.shuffle(cond_index)
        null_distance_samples[i] = distance_statistic(parent_collection, parent_collection[cond_index])
    return null_distance_samples


def _hellinger_null_distances(parent_collection, lc: int, num_samples: int) -> np.ndarray:
    """Null Hellinger distances from the member counts of random subsets, all drawn at once.

    The statistic of a subset depends only on its member counts, and the
    counts of a random subset of ``lc`` elements are multivariate
    hypergeometric over the parent's counts.  The draws come from a generator
    seeded by one draw of numpy's global generator, so seeding the global
    generator still fixes the p-values of a run.
    """
    values = _as_values(parent_collection)
    codes, k = _member_codes(values)
    parent_counts = np.bincount(codes, minlength=k).astype(np.int64)
    return _null_distances_of_counts(parent_counts, len(values), lc, num_samples)


def _null_distances_of_counts(parent_counts: np.ndarray, parent_len: int, lc: int, num_samples: int) -> np.ndarray:
    """Null distances of random subsets of ``lc`` elements of a parent with these member counts (members in
    order of first appearance in the parent): one seed drawn from numpy's global generator."""
    subset_counts = _subset_counts(parent_counts, lc, num_samples)
    distinct = _distinct_two_member_subsets(subset_counts, lc)
    if distinct is None:
        return _distances(parent_counts, parent_len, subset_counts, lc)
    rows, frequency, present, low = distinct
    where = np.cumsum(frequency > 0) - 1
    return _distances(parent_counts, parent_len, rows, lc)[where[subset_counts[:, 0] - low]]


def _subset_counts(parent_counts: np.ndarray, lc: int, num_samples: int) -> np.ndarray:
    """Member counts ``[num_samples, members]`` of random subsets of ``lc`` elements: one seed drawn from numpy's
    global generator."""
    # default_rng(seed) of an integer seed, made without its argument checks.
    generator = np.random.Generator(np.random.PCG64(np.random.randint(_SEED_BOUND, dtype=np.int64)))
    subset_counts = generator.multivariate_hypergeometric(parent_counts, lc, size=num_samples, method="marginals")
    return subset_counts.reshape(num_samples, len(parent_counts))


def _distinct_two_member_subsets(subset_counts: np.ndarray, lc: int) -> Any:
    """For subsets of two members, whose counts the first member's fixes: (the distinct subsets' counts, how
    many subsets share each first count from the smallest on, those counts' positions, the smallest), or
    None for other subsets.  A subset's distance depends on its own counts alone, so it is worked out once
    per distinct subset."""
    if subset_counts.shape[1] != 2 or len(subset_counts) < 64:
        return None
    first = subset_counts[:, 0]
    low = int(first.min())
    frequency = np.bincount(first - low)
    present = np.flatnonzero(frequency)
    values = present + low
    return np.stack([values, lc - values], axis=1), frequency, present, low


def calculate_subset_distance_dist(parent_dist: Collection[Any], dist2: Collection[Any],
                                   distance_statistic: Callable[[Collection[Any], Collection[Any]], float],
                                   num_samples: int = 1000):
    null_distance_samples = np.zeros(num_samples, dtype=np.float64)
    if num_samples == 0:
        return null_distance_samples
    parent_collection, child_collection = _parent_and_child(parent_dist, dist2)
    if distance_statistic is calculate_hellinger_distance:
        null_distance_samples[:] = _hellinger_null_distances(parent_collection, len(child_collection), num_samples)
        return null_distance_samples
    if not isinstance(parent_collection, (np.ndarray, pd.Series)):
        # A plain list cannot be indexed by the selection mask; as an array it can.
        parent_dist, dist2 = _as_array(parent_dist), _as_array(dist2)
    return _subset_distance_dist_reference(parent_dist, dist2, distance_statistic, num_samples)


def _as_array(values: Collection[Any]) -> np.ndarray:
    if isinstance(values, (np.ndarray, pd.Series)):
        return values
    array = np.empty(len(values), dtype=object)
    array[:] = list(values)
    return array


def hellinger_distance(dist1: Collection[Any], dist2: Collection[Any]) -> Tuple[float, float]:
    distance = calculate_hellinger_distance(dist1, dist2)
    parent_collection, child_collection = _parent_and_child(dist1, dist2)
    values = _as_values(parent_collection)
    codes, k = _member_codes(values)
    if k == 0:
        distance_null_dist = calculate_subset_distance_dist(dist1, dist2, calculate_hellinger_distance)
        return distance, _p_value(distance_null_dist, distance)
    parent_counts = np.bincount(codes, minlength=k).astype(np.int64)
    return distance, _p_value_of_counts(parent_counts, len(values), len(child_collection), distance)


# Random subsets of the parent that one permutation test measures.
_NUM_SAMPLES = 1000


def _p_value_of_counts(parent_counts: np.ndarray, parent_len: int, lc: int, distance: Any) -> Any:
    """The p-value of ``distance`` against ``_NUM_SAMPLES`` random subsets of ``lc`` elements of a parent with
    these member counts (members in order of first appearance in the parent): one seed drawn from numpy's
    global generator, so seeding that generator fixes the p-values of a run.

    With one or two members a subset is fixed by its first count, so the number of subsets at least as
    distant is Binomial(``_NUM_SAMPLES``, p), p the hypergeometric probability of the first counts whose subsets
    lie at least as far (by `_distances`' formula): p is worked out exactly and the count drawn from the seed
    (``vexo_lanthor.kernels.hellinger``), which gives the p-values the distribution of the subsets' own test.
    With more members the subsets' counts are drawn (multivariate hypergeometric) and measured.
    """
    parent_counts = np.asarray(parent_counts).astype(np.int64)
    if len(parent_counts) in (1, 2) and 0 < lc <= int(parent_counts.sum()) and parent_len > 0:
        seed = int(np.random.randint(_SEED_BOUND, dtype=np.int64))
        second = int(parent_counts[1]) if len(parent_counts) == 2 else 0
        _, count = hellinger_kernel.two_member_test(int(parent_counts[0]), second, int(parent_len), int(lc),
                                                    float(distance), seed, _NUM_SAMPLES)
        return np.int64(count) / _NUM_SAMPLES
    return _p_value(_null_distances_of_counts(parent_counts, parent_len, lc, _NUM_SAMPLES), distance)


def _p_value(null_distances: np.ndarray, distance: Any) -> Any:
    # No +1 correction: the p-value is a multiple of 1/1000 and may be exactly 0.
    return np.sum(null_distances >= distance) / len(null_distances)


class _PendingTest:
    """A two-member test of `_p_value_of_counts` whose seed is drawn: its p-value, worked out when called, or
    for many such tests at once by ``settle_together`` (the same values)."""

    __slots__ = ("first", "second", "parent_len", "lc", "distance", "seed")

    def __init__(self, first: int, second: int, parent_len: int, lc: int, distance: float, seed: int):
        self.first, self.second, self.parent_len, self.lc = first, second, parent_len, lc
        self.distance, self.seed = distance, seed

    def __call__(self) -> Any:
        _, count = hellinger_kernel.two_member_test(self.first, self.second, self.parent_len, self.lc, self.distance,
                                                    self.seed, _NUM_SAMPLES)
        return np.int64(count) / _NUM_SAMPLES

    @staticmethod
    def settle_together(pending: list) -> list:
        fields = [[getattr(test, name) for test in pending] for name in _PendingTest.__slots__]
        _, counts = hellinger_kernel.two_member_tests(fields[0], fields[1], fields[2], fields[3], fields[4], fields[5],
                                                      _NUM_SAMPLES)
        return list(counts / _NUM_SAMPLES)


class _HellingerOfCounts:
    """``hellinger_distance`` computed from member counts, for a caller that holds the samples' member codes
    (the EDA tree: every sample is a set of rows of one target).

    The results are the function's own, bit for bit, and so is the use of numpy's global generator: every
    test draws its one seed, and a caller that only wants distances draws the seeds of the tests it skips
    (``skip_tests``), so that seeded p-values do not depend on how a distance was found.
    """

    as_values = staticmethod(_as_values)
    member_codes = staticmethod(_member_codes)

    @staticmethod
    def distances(p_counts: np.ndarray, p_len: int, q_counts: np.ndarray, q_lens: np.ndarray) -> np.ndarray:
        """``calculate_hellinger_distance`` of the sample of ``p_counts`` against each row of ``q_counts``."""
        q_counts = np.atleast_2d(q_counts)
        q_lens = np.asarray(q_lens)
        if q_counts.shape[-1] == 2 and len(q_lens) and q_lens.min() > 0:
            # Two terms add alike in either order: the sorted sum below, without the sort.
            terms = np.sqrt(p_counts / p_len) - np.sqrt(q_counts / q_lens[:, None])
            terms *= terms
            return np.sqrt(terms[:, 0] + terms[:, 1]) / _SQRT2
        if q_counts.shape[-1] < 8:
            # Fewer than eight terms are summed one after another whatever the array's shape.
            with np.errstate(divide="ignore", invalid="ignore"):
                q = q_counts / q_lens[:, None]
            terms = np.sort((np.sqrt(p_counts / p_len) - np.sqrt(q)) ** 2, axis=-1)
            return np.sqrt(np.sum(terms, axis=-1)) / _SQRT2
        return np.array([_distances(p_counts, p_len, q_counts[i], int(q_lens[i]))[0] for i in range(len(q_counts))])

    @staticmethod
    def test(p_counts: np.ndarray, p_len: int, q_counts: np.ndarray, q_len: int,
             parent_counts: np.ndarray, parent_len: int) -> tuple[Any, Any]:
        """``hellinger_distance(p, q)``: the distance of the two samples' counts (one member order), and the
        p-value against subsets of the longer sample, whose counts ``parent_counts`` are in its order of
        first appearance; members absent from both samples are left out of every count."""
        distance = _one_distance(p_counts, p_len, q_counts, q_len)
        return distance, _p_value_of_counts(parent_counts, parent_len, min(p_len, q_len), distance)

    @staticmethod
    def deferred_test(p_counts: np.ndarray, p_len: int, q_counts: np.ndarray, q_len: int) -> Optional[tuple]:
        """``test(p_counts, p_len, q_counts, q_len, p_counts, p_len)`` with its seed drawn now and its p-value a
        `_PendingTest`, where the first sample holds one or two members; None (nothing drawn) otherwise."""
        lc = min(p_len, q_len)
        counts = p_counts.tolist() if isinstance(p_counts, np.ndarray) else [int(count) for count in p_counts]
        if len(counts) not in (1, 2) or p_len <= 0 or not 0 < lc <= sum(counts):
            return None
        distance = _one_distance(p_counts, p_len, q_counts, q_len)
        seed = int(np.random.randint(_SEED_BOUND, dtype=np.int64))
        second = counts[1] if len(counts) == 2 else 0
        return distance, _PendingTest(int(counts[0]), int(second), int(p_len), int(lc), float(distance), seed)

    @staticmethod
    def tests(p_counts: np.ndarray, p_len: int, q_counts: np.ndarray, q_lens: np.ndarray,
              wanted: np.ndarray) -> Optional[np.ndarray]:
        """``test(p_counts, p_len, q_counts[i], q_lens[i], p_counts, p_len)[1]`` of every row ``i`` of ``q_counts``
        whose ``wanted`` is set (NaN for the others), the seeds drawn for all rows in row order as ``test`` and
        ``skip_tests`` draw them; None, with nothing drawn, where the first sample has more than two members or
        a wanted row is empty (those tests are run one by one)."""
        q_counts = np.asarray(q_counts, dtype=np.int64).reshape(len(q_lens), len(p_counts))
        q_lens = np.asarray(q_lens, dtype=np.int64)
        wanted = np.asarray(wanted, dtype=bool)
        if len(p_counts) not in (1, 2) or p_len <= 0 or int(np.sum(p_counts)) != p_len or \
                (wanted & (q_lens <= 0)).any():
            return None
        seeds = np.random.randint(_SEED_BOUND, dtype=np.int64, size=len(q_lens))
        p_values = np.full(len(q_lens), np.nan)
        picked = np.flatnonzero(wanted)
        if not len(picked):
            return p_values
        sizes = q_lens[picked]
        # `_one_distance` of every row: the same correctly rounded operations on arrays.
        distances = _HellingerOfCounts.distances(np.asarray(p_counts), p_len, q_counts[picked], sizes)
        n = len(picked)
        second_counts = np.full(n, int(p_counts[1]) if len(p_counts) == 2 else 0, dtype=np.int64)
        _, counts = hellinger_kernel.two_member_tests(np.full(n, int(p_counts[0]), dtype=np.int64), second_counts,
                                                      np.full(n, p_len, dtype=np.int64), np.minimum(sizes, p_len),
                                                      distances, seeds[picked], _NUM_SAMPLES)
        p_values[picked] = counts / _NUM_SAMPLES
        return p_values

    @staticmethod
    def skip_tests(count: int) -> None:
        if count > 0:
            np.random.randint(_SEED_BOUND, dtype=np.int64, size=count)


register_counted_distance(hellinger_distance, _HellingerOfCounts)


class GetEDASegmentsStep(Step):
    """Step for finding EDA clusters"""

    def __init__(self, sensitive_features: List[str] = None, distance_metric: Callable = ks_2samp,
                 significance_threshold: float = 0.05, min_samples: int = 1, simplify_segments: bool = True):
        self.sensitive_features = sensitive_features
        self.distance_metric = distance_metric
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments

    def execute(self, log, pipeline):
        dataset: AbstractDataset = pipeline.store.dataset
        if not self.sensitive_features:
            self.sensitive_features = dataset.feature_names
        table = pd.DataFrame({name: np.asarray(dataset.feature(name)) for name in self.sensitive_features},
                             columns=list(self.sensitive_features))
        for name in table.columns:
            try:
                table[name] = pd.to_numeric(table[name])
            except (ValueError, TypeError):
                # A column with any value that does not convert stays as it was.
                pass
        target = dataset.target
        categorical = set(dataset.categorical_features)
        continuous = set(dataset.continuous_features)
        # In the order of the sensitive features, so the tree's configuration is reproducible.
        categorical_features = [name for name in self.sensitive_features if name in categorical]
        continuous_features = [name for name in self.sensitive_features if name in continuous]
        log.info("Running target distribution segment analysis.")
        tree = VexoEDADecisionTree(x=table, y=target, categorical=categorical_features,
                                   continuous=continuous_features, threshold=self.significance_threshold,
                                   distance_metric=self.distance_metric, min_samples=self.min_samples)
        log.info("Getting segments with differing target distributions.")
        pipeline.store.eda_summary = tree.get_demographic_summary(self.simplify_segments)


class BiasEDAPipeline(Pipeline):
    """The Bias Exploratory Data Analysis (EDA) Pipeline"""

    TYPE = "EDA"

    def __init__(self, dataset: SimpleDataset = None, store: Store = None, sensitive_features: List[str] = None,
                 distance_metric: Callable = None, significance_threshold: float = 0.05, min_samples: int = 1,
                 simplify_segments: bool = True, random_seed=13, **kwargs):
        if not _is_given(dataset):
            raise ValueError("A BiasEDAPipeline object needs a Dataset.")
        store = store if store else Store()
        store.dataset = dataset
        self.sensitive_features = list(sensitive_features) if sensitive_features else dataset.feature_names
        if distance_metric:
            self.distance_metric = distance_metric
        else:
            self.distance_metric = hellinger_distance if dataset.target_categorical else ks_2samp
        self.significance_threshold = significance_threshold
        self.min_samples = min_samples
        self.simplify_segments = simplify_segments
        super().__init__(store=store, **kwargs)
        # Seeded after the base constructor, whose default name may take extra draws from the global generator
        # (a name a live pipeline holds is drawn again): equal seeds must give equal p-values regardless.
        np.random.seed(random_seed)
        self.add_tag("Bias EDA pipeline")

    def init_steps(self) -> None:
        self.steps = [GetEDASegmentsStep(sensitive_features=self.sensitive_features,
                                         distance_metric=self.distance_metric,
                                         significance_threshold=self.significance_threshold,
                                         min_samples=self.min_samples, simplify_segments=self.simplify_segments)]

    def get_EDA_summary(self) -> pd.DataFrame:
        return self.store.eda_summary.copy()


def _is_given(dataset) -> bool:
    # Datasets define no truth value of their own (any dataset counts as given); other values by their truth.
    return dataset is not None and (isinstance(dataset, AbstractDataset) or bool(dataset))
