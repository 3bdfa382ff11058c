"""The drift tree: segments where one score feature's distribution differs most (or least) between a base
table and a comparison table, by a drift measure (``psi`` by default).
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd
from scipy.spatial.distance import jensenshannon

from vexo_lanthor._integers import joining_rounds
from vexo_lanthor._ordered_view import ordered_counts
from vexo_lanthor._ordering import plain_text
from vexo_lanthor.core.algorithms._issue_screen import KS_EXACT_SIZE, KS_PROBABILITY
from vexo_lanthor._ks_bounds import band_bounds, exact_numerators, exact_p_caps, path_bounds
from vexo_lanthor.core.algorithms._ks_pick import pick_scores
from vexo_lanthor.core.algorithms._plain_values import integer_offsets, plain_column
from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score, measure_abs_tolerance
from vexo_lanthor._chance import judged_segments
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree, node_memoised
from vexo_lanthor.core.calculation_handlers import (
    bin_codes,
    category_codes,
    default_histogram_handler,
    get_calculation_handler,
    get_histogram_calculator,
)
from vexo_lanthor.core.measures.drift_measures import (floored_shares, jensen_shannon, kolmogorov_smirnov, psi,
                                                       sample_chance)
from vexo_lanthor.kernels.sweep import SplitCounts, SweepPayload, count_ks

# Count tables of this many cells at most are held at once while candidates are scored together.
_KS_TABLE_CELLS = 1 << 22
# Sides whose asymptotic p-value lies below this, and whose band holds more than so many cells per row of both
# samples, are bounded by the paths through the region's entry points first.
_LIKELY_TINY = 1e-5
_BAND_CELLS_A_ROW = 50

# Object columns whose categories merge and order as they do value by value.
_PLAIN_CATEGORY_KINDS = ("string", "integer", "floating", "boolean", "mixed-integer-float", "empty")

__all__ = ["VexoDriftDecisionTree"]


def _score_offsets(x: pd.DataFrame, y: pd.DataFrame, score_feature: str, breakpoints: Any):
    """The score feature of both tables, when it holds integers float64 cannot hold, as float64 offsets from
    the smallest integer of both (NaN where missing), with given ``breakpoints`` (integers) moved alike: the
    drift measures bin and rank the offsets as the integers.  None otherwise, or for edges that are not
    integers (no float moves exactly)."""
    if score_feature not in x.columns or score_feature not in y.columns:
        return None
    base_column, comparison_column = x[score_feature], y[score_feature]
    if not isinstance(base_column, pd.Series) or not isinstance(comparison_column, pd.Series):
        return None
    first, second = integer_offsets(base_column, comparison_column), integer_offsets(comparison_column, base_column)
    if first is None or second is None:
        return None
    moved = None
    if breakpoints is not None:
        edges = np.asarray(breakpoints)
        if edges.dtype.kind not in "iu" and not (edges.dtype == object and all(
                isinstance(edge, (int, np.integer)) and not isinstance(edge, (bool, np.bool_)) for edge in edges)):
            return None
        moved = np.array([float(int(edge) - first[1]) for edge in edges.tolist()])
    return plain_column(first[0]), plain_column(second[0]), moved


class VexoDriftDecisionTree(VexoBaseDecisionTree):
    """Scores a node by the drift of ``score_feature`` between its base rows and its comparison rows."""

    rounding_ties = True

    @property
    def score_abs_tolerance(self) -> float:
        return measure_abs_tolerance(self.measure)

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        measure: Callable = psi,
        continuous: Optional[list] = None,
        categorical: Optional[list] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        if not kwargs.get("is_categorical", False):
            # Instants and spans are measured by the whole nanoseconds they name, as the drift measures bin them:
            # the score column is read as its int64-nanosecond twin once, and every node as the twin's.
            x, y = _score_counts(x, y, score_feature)
        super().__init__(
            x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold, min_samples=min_samples,
            max_depth=max_depth, maximize=maximize, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.score_feature = score_feature
        self.measure = measure
        # The two tables hold unrelated rows, so each node keeps a mask per table.
        self.disjoint_mask = True
        self.kwargs = kwargs
        # The score columns keep their own type: beside a text column the table's rows are objects,
        # and a measure such as Kolmogorov-Smirnov takes numbers only.
        self._base_scores = plain_column(x[score_feature]) if score_feature in x.columns else None
        self._comparison_scores = plain_column(y[score_feature]) if score_feature in y.columns else None
        offsets = _score_offsets(x, y, score_feature, kwargs.get("breakpoints"))
        if offsets is not None:
            self._base_scores, self._comparison_scores, breakpoints = offsets
            if breakpoints is not None:
                self.kwargs = {**kwargs, "breakpoints": breakpoints}
        self._score_codes: Optional[tuple[np.ndarray, np.ndarray, int]] = None
        if self._scores_by_category_code():
            # A measure that bins its samples by category sees only which rows share a category and the order
            # the categories first occur in; codes numbered once over both tables keep both, and are counted
            # without reading a value object per row at every side of every candidate.
            comparison_codes, base_codes, n_codes = category_codes(self._comparison_scores, self._base_scores)
            self._base_scores, self._comparison_scores = base_codes, comparison_codes
            self._score_codes = (base_codes.astype(np.int64), comparison_codes.astype(np.int64), n_codes)
        elif self._scores_binned() or self._scores_ranked():
            # A nullable integer column with NA that float64 cannot hold reads as objects (Python integers);
            # binned over given edges, its own integers and NA mask fall in the same bins (both compare exactly)
            # by one search per value, not one Python comparison per value and edge at every node; ranked by
            # Kolmogorov-Smirnov, they are its exact integers and NA mask (objects with NA it cannot read).
            self._base_scores = _nullable_integers(x, score_feature, self._base_scores)
            self._comparison_scores = _nullable_integers(y, score_feature, self._comparison_scores)

    def _scores_by_category_code(self) -> bool:
        return (self._base_scores is not None and self._comparison_scores is not None
                and bool(self.kwargs.get("is_categorical", False)) and self.kwargs.get("breakpoints") is None
                and getattr(self.measure, "bins_its_samples", False)
                and get_histogram_calculator(np.ndarray) is default_histogram_handler)

    def _scores_binned(self) -> bool:
        return (self._base_scores is not None and self._comparison_scores is not None
                and not self.kwargs.get("is_categorical", False) and self.kwargs.get("breakpoints") is not None
                and getattr(self.measure, "bins_its_samples", False)
                and all(get_histogram_calculator(kind) is default_histogram_handler
                        for kind in (np.ndarray, pd.arrays.IntegerArray)))

    def _scores_ranked(self) -> bool:
        return (self._base_scores is not None and self._comparison_scores is not None
                and not self.kwargs.get("is_categorical", False) and self.measure is kolmogorov_smirnov
                and get_calculation_handler("ks_2samp", pd.arrays.IntegerArray) is None)

    def _scores(self, anode: TreeNode) -> tuple[Any, Any]:
        """The score feature's base and comparison values of the node's rows."""
        if self._base_scores is None or self._comparison_scores is None:
            return (self.get_x_masked_feature(anode=anode, afeature=self.score_feature),
                    self.get_y_masked_feature(anode=anode, afeature=self.score_feature))
        return self._base_scores[anode.x_int_mask], self._comparison_scores[anode.y_int_mask]

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        known = self._ks_node_score(anode)
        if known is not None:
            return known
        base, comparison = self._scores(anode)
        return self.measure(base, comparison, **self.kwargs).value

    def chance_level(self, anode: TreeNode) -> float:
        base, comparison = self._scores(anode)
        return sample_chance(self.measure, base, comparison, self.maximize, judged_segments(self, anode),
                             **self.kwargs)

    def _ks_by_ranks(self) -> bool:
        """Whether Kolmogorov-Smirnov p-values are found from the node's ranked scores (scipy's own p-value
        function on the statistic the counts give, bit for bit) rather than by the measure."""
        return (self.measure is kolmogorov_smirnov and KS_PROBABILITY is not None
                and get_calculation_handler("ks_2samp", np.ndarray) is None)

    def _ks_node_score(self, anode: TreeNode) -> Any:
        """The node's Kolmogorov-Smirnov p-value from its ranked scores and the p-values the tree keeps (a node is
        a side of its parent's split, whose p-value was most often asked there); None where the measure answers
        (other measures, scores that are no plain numbers, an empty sample)."""
        if not self._ks_by_ranks():
            return None
        ranked = self._score_ranks(anode)
        if ranked is None:
            return None
        base_ranks, comparison_ranks, n_values = ranked
        base_totals, comparison_totals = _rank_counts(base_ranks, n_values), _rank_counts(comparison_ranks, n_values)
        sizes = np.array([base_totals.sum()]), np.array([comparison_totals.sum()])
        if not sizes[0][0] or not sizes[1][0]:
            return None
        statistic = count_ks(base_totals[None, :], comparison_totals[None, :], base_totals, comparison_totals)[0, 0]
        return _ks_pvalues(np.array([statistic]), *sizes, self.__dict__.setdefault("_ks_known", {}))[0]

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        base, comparison = self._scores(anode)
        left_base = np.asarray(split_function(self._split_values(anode, split_feature, True), split_value),
                               dtype=bool)
        left_comparison = np.asarray(split_function(self._split_values(anode, split_feature, False), split_value),
                                     dtype=bool)
        num_lhs = int(np.count_nonzero(left_base))
        num_rhs = len(left_base) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        # Side scores take the comparison rows first, the node score the base rows first.
        left_score = self.measure(comparison[left_comparison], base[left_base], **self.kwargs).value
        right_score = self.measure(comparison[~left_comparison], base[~left_base], **self.kwargs).value
        log = self.logger
        if log.isEnabledFor(logging.DEBUG):
            condition = f"{split_feature} {split_symbol} {plain_text(split_value)}"
            log.debug(f"{condition} = {num_lhs} members not {condition} = {num_rhs} members")
            log.debug(f"Score for feature {plain_text(self.score_feature)} where {condition} is {plain_text(left_score)}")
            log.debug(f"Score for feature {plain_text(self.score_feature)} where not ({condition}) is "
                      f"{plain_text(right_score)}")
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize)

    def score_candidates(self, anode: TreeNode, feature: str, split_function: Callable, split_symbol: str,
                         candidates: np.ndarray) -> Optional[list]:
        # Kolmogorov-Smirnov sorts both samples of every side of every candidate; the node's score values
        # ranked once give each side's empirical distribution as a running count over the ranks instead,
        # and scipy's own p-value function takes the statistics of all candidates together.
        sides = self._ks_sides(anode, feature, split_function, candidates)
        if sides is None:
            return None
        statistics, n1, n2, scored = sides
        p_values = _ks_pvalues(statistics, n1, n2, self.__dict__.setdefault("_ks_known", {}))
        scores: list = [None] * len(candidates)
        for j, (position, num_lhs, num_rhs) in enumerate(scored):
            scores[position] = frame_score(p_values[2 * j], p_values[2 * j + 1], num_lhs, num_rhs, self.min_samples,
                                           self.maximize)
        return scores

    def rival_scores(self, anode: TreeNode, feature: str, split_function: Callable, split_symbol: str,
                     candidates: np.ndarray, best_score: Any) -> Optional[Sequence[Any]]:
        # scipy's exact p-value of a side costs up to n1 n2 steps: it is asked only of the sides of candidates
        # that bounds on it cannot rule out, every candidate the search could keep getting its own score.
        if type(self).better_split_score is not VexoBaseDecisionTree.better_split_score or not self.rounding_ties:
            return self.score_candidates(anode, feature, split_function, split_symbol, candidates)
        sides = self._ks_sides(anode, feature, split_function, candidates)
        if sides is None:
            return None
        statistics, n1, n2, scored = sides
        known = self.__dict__.setdefault("_ks_known", {})
        side_known: list = [None] * len(statistics)
        floor, cap = np.zeros(len(statistics)), np.ones(len(statistics))
        empty = (n1 == 0) | (n2 == 0)
        exact_mode = ~empty & (np.maximum(n1, n2) <= KS_EXACT_SIZE)
        # The asymptotic p-values cost little: asked of every side at once.
        cheap = np.flatnonzero(~exact_mode)
        for side, value in zip(cheap.tolist(), _ks_pvalues(statistics[cheap], n1[cheap], n2[cheap], known).tolist()):
            side_known[side] = value
        exact_sides = np.flatnonzero(exact_mode)
        numerators = np.zeros(len(statistics), dtype=np.int64)
        # For given sizes the exact p-value does not grow with the statistic's numerator.
        groups = np.full(len(statistics), -1, dtype=np.int64)
        if len(exact_sides):
            h = exact_numerators(statistics[exact_sides], n1[exact_sides], n2[exact_sides])
            numerators[exact_sides] = h
            sizes = np.stack([np.minimum(n1, n2)[exact_sides], np.maximum(n1, n2)[exact_sides]])
            groups[exact_sides] = np.unique(sizes, axis=1, return_inverse=True)[1].reshape(-1)
            cap[exact_sides] = exact_p_caps(h, n1[exact_sides], n2[exact_sides])
            keys = _ks_keys(h, n1[exact_sides], n2[exact_sides], np.ones(len(h), dtype=bool))
            for side, key in zip(exact_sides.tolist(), keys):
                side_known[side] = 1.0 if key[0] == 0 else known.get(key)
        frames: list = [None] * len(candidates)
        for j, (position, num_lhs, num_rhs) in enumerate(scored):
            left_large, right_large = num_lhs >= self.min_samples, num_rhs >= self.min_samples
            if left_large and not right_large:
                frames[position] = ("one", 2 * j)
            elif right_large and not left_large:
                frames[position] = ("one", 2 * j + 1)
            else:
                frames[position] = ("both", 2 * j, 2 * j + 1)

        # Which bounds first is a matter of cost only: the paths' (O(n1 + n2) a side, in some dozens of passes) pin
        # down a tiny p-value, the band's (some 2 d n1 n2 cells, several times faster than scipy's) any; a side the
        # band has seen is done.
        with np.errstate(over="ignore", invalid="ignore"):
            tiny = ((2.0 * np.exp(-2.0 * n1 * n2 / np.maximum(n1 + n2, 1) * statistics ** 2) < _LIKELY_TINY)
                    & (2.0 * statistics * n1 * n2 > _BAND_CELLS_A_ROW * (n1 + n2)))
        banded = np.zeros(len(statistics), dtype=bool)

        def band(asked: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            floor, cap = np.zeros(len(asked)), np.ones(len(asked))
            chosen = ~banded[asked]
            banded[asked] = True
            floor[chosen], cap[chosen] = band_bounds(numerators[asked[chosen]], n1[asked[chosen]], n2[asked[chosen]])
            return floor, cap

        def first(asked: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            floor, cap = np.zeros(len(asked)), np.ones(len(asked))
            by_paths = tiny[asked]
            floor[by_paths], cap[by_paths] = path_bounds(numerators[asked[by_paths]], n1[asked[by_paths]],
                                                         n2[asked[by_paths]])
            floor[~by_paths], cap[~by_paths] = band(asked[~by_paths])
            return floor, cap

        def ask(asked: np.ndarray) -> np.ndarray:
            return _ks_pvalues(statistics[asked], n1[asked], n2[asked], known)

        return pick_scores(frames, side_known, floor, cap, (first, band), ask, self.maximize, best_score,
                           self.score_abs_tolerance, groups=groups, orders=numerators)

    def _ks_sides(self, anode: TreeNode, feature: str, split_function: Callable,
                  candidates: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray, np.ndarray, list]]:
        """Every scored candidate's two sides (left of candidate j at 2 j, right at 2 j + 1) as scipy takes them:
        statistics, comparison and base sizes; and (position, base rows left, base rows right) per candidate
        scored. None where the candidates are scored one by one."""
        if not self._ks_by_ranks():
            return None
        # A subclass that scores its splits its own way is asked candidate by candidate.
        kind = type(self)
        if (kind.score_split is not VexoDriftDecisionTree.score_split
                or kind.score_split_categorical is not VexoBaseDecisionTree.score_split_categorical
                or kind.score_split_continuous is not VexoBaseDecisionTree.score_split_continuous):
            return None
        ranked = self._score_ranks(anode)
        if ranked is None:
            return None
        base_ranks, comparison_ranks, n_values = ranked
        base_values = self._split_values(anode, feature, True)
        comparison_values = self._split_values(anode, feature, False)
        scored = []
        for position, value in enumerate(candidates):
            left_base = np.asarray(split_function(base_values, value), dtype=bool)
            left_comparison = np.asarray(split_function(comparison_values, value), dtype=bool)
            num_lhs = int(np.count_nonzero(left_base))
            num_rhs = len(left_base) - num_lhs
            if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
                continue
            scored.append((position, num_lhs, num_rhs, left_base, left_comparison))
        base_totals = _rank_counts(base_ranks, n_values)
        comparison_totals = _rank_counts(comparison_ranks, n_values)
        statistics = np.empty(2 * len(scored))
        n1 = np.empty(2 * len(scored), dtype=np.int64)
        n2 = np.empty(2 * len(scored), dtype=np.int64)
        chunk = max(1, _KS_TABLE_CELLS // max(n_values, 1))
        for start in range(0, len(scored), chunk):
            group = scored[start: start + chunk]
            left_base = _rank_table(base_ranks, [side[3] for side in group], n_values)
            left_comparison = _rank_table(comparison_ranks, [side[4] for side in group], n_values)
            # Side scores take the comparison rows first, as score_split passes them.
            found = count_ks(left_comparison, left_base, comparison_totals, base_totals)
            left_comparison_sizes, left_base_sizes = left_comparison.sum(axis=1), left_base.sum(axis=1)
            places = slice(2 * start, 2 * (start + len(group)))
            statistics[places] = found.reshape(-1)
            n1[places] = np.column_stack([left_comparison_sizes,
                                          comparison_totals.sum() - left_comparison_sizes]).reshape(-1)
            n2[places] = np.column_stack([left_base_sizes, base_totals.sum() - left_base_sizes]).reshape(-1)
        return statistics, n1, n2, [(position, num_lhs, num_rhs) for position, num_lhs, num_rhs, _, _ in scored]

    @node_memoised
    def _score_ranks(self, anode: TreeNode) -> Optional[tuple[np.ndarray, np.ndarray, int]]:
        """Each base and comparison score value's rank among the node's distinct values (missing: none, the
        count of distinct values), and that count; None where the scores are no plain numbers."""
        base, comparison = self._scores(anode)
        if not all(isinstance(v, np.ndarray) and v.ndim == 1 and (v.dtype.kind in "iu" or v.dtype == np.float64)
                   for v in (base, comparison)):
            return None
        # One array as scipy pools the two samples, so mixed kinds meet in the type it compares them in.
        pooled = np.concatenate([comparison, base])
        known = pooled[~np.isnan(pooled)] if pooled.dtype.kind == "f" else pooled
        distinct = np.unique(known)
        ranks = np.searchsorted(distinct, pooled).astype(np.int64)
        if pooled.dtype.kind == "f":
            ranks[np.isnan(pooled)] = len(distinct)
        return ranks[len(comparison):], ranks[: len(comparison)], len(distinct)

    @node_memoised
    def _split_values(self, anode: TreeNode, feature: str, base: bool) -> np.ndarray:
        """The node's values of a split feature in one table; a continuous one as float64 where that is exact.

        Beside a text column the tables hold objects, and comparing objects one by one costs
        far more than comparing floats; numbers that float64 holds exactly compare the same.
        """
        if base:
            values = self.get_x_masked_feature(anode=anode, afeature=feature)
        else:
            values = self.get_y_masked_feature(anode=anode, afeature=feature)
        if values.dtype != object or not self.is_continuous(feature):
            return values
        return _exact_floats(values)

    def sweep_payload(self) -> Optional[SweepPayload]:
        # psi over given breakpoints or categories, and Jensen-Shannon over given breakpoints, are functions of
        # each side's counts per bin (category) in both tables, so one sweep per table gives every candidate's
        # side scores; edges computed from the data, other measures and registered histogram handlers are
        # scored candidate by candidate.
        if self.logger.isEnabledFor(logging.DEBUG) or self.measure not in (psi, jensen_shannon):
            return None
        # The side scores pass the comparison values first; their class picks the histogram handler.
        if get_histogram_calculator(np.ndarray) is not default_histogram_handler:
            return None
        try:
            base = self.x[:, self.x_columns.index(self.score_feature)]
            comparison = self.y[:, self.y_columns.index(self.score_feature)]
        except ValueError:
            return None
        if self.kwargs.get("is_categorical", False):
            # The score codes hold every missing value in one category of its own, as the histograms count it.
            coded = _category_payload(base, comparison) or self._score_codes
            if coded is None:
                return None
            base_codes, comparison_codes, n_codes = coded
            side_psi = _category_side_psi if self.measure is psi else _category_side_js
        elif self.kwargs.get("breakpoints") is not None:
            if self._base_scores is not None and self._comparison_scores is not None:
                # The edges are in the column's own scale: the table holds a wide integer score column as its
                # offsets (a split feature of the other trees), the score columns hold its values.
                base, comparison = self._base_scores, self._comparison_scores
            try:
                base_codes = bin_codes(base, self.kwargs["breakpoints"]).astype(np.int64) + 1
                comparison_codes = bin_codes(comparison, self.kwargs["breakpoints"]).astype(np.int64) + 1
            except (TypeError, ValueError):
                return None
            # Code 0: missing or outside every bin, in the side's size but in no share.
            n_codes = len(np.asarray(self.kwargs["breakpoints"]))
            if n_codes < 2:
                return None
            side_psi = _binned_side_psi if self.measure is psi else _binned_side_js
        else:
            return None
        min_samples, maximize = self.min_samples, self.maximize

        def scorer(counts: SplitCounts) -> tuple[np.ndarray, np.ndarray]:
            left, left_y = counts.left, counts.left_y
            right, right_y = counts.totals[None, :] - left, counts.totals_y[None, :] - left_y
            num_lhs, num_rhs = left.sum(axis=1), right.sum(axis=1)
            valid = (num_lhs >= MIN_SIDE_ROWS) & (num_rhs >= MIN_SIDE_ROWS)
            left_scores = side_psi(left_y, left, counts.first_left_y, counts.first_left)
            right_scores = side_psi(right_y, right, counts.first_right_y, counts.first_right)
            scores = np.full(len(left), np.nan)
            for j in np.flatnonzero(valid):
                score = frame_score(left_scores[j], right_scores[j], int(num_lhs[j]), int(num_rhs[j]), min_samples,
                                    maximize)
                if score is None:
                    valid[j] = False
                else:
                    scores[j] = score
            return scores, valid

        return SweepPayload(x_codes=base_codes, n_codes=n_codes, scorer=scorer, y_codes=comparison_codes,
                            first_rows=side_psi in (_category_side_psi, _category_side_js))

    def get_title(self) -> str:
        return f"Feature [{plain_text(self.score_feature)}] Drift RCA Decision Tree"


def _score_counts(x: pd.DataFrame, y: pd.DataFrame, score_feature: Any) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Both tables with an instant or span score column in its nanoseconds where int64 holds them
    (`ordered_counts`; new tables, the callers' untouched), or as they are for any other score column."""
    columns = [table[score_feature] if isinstance(table, pd.DataFrame) and score_feature in table.columns else None
               for table in (x, y)]
    if any(not isinstance(column, pd.Series) for column in columns):
        return x, y
    counts = [ordered_counts(column) for column in columns]
    if any(found is None or found.dtype == object for found in counts):
        # (Nanoseconds past int64 are Python integers: the measures read such a column node by node.)
        return x, y
    tables = []
    for table, found in zip((x, y), counts):
        table = table.copy(deep=False)
        table[score_feature] = found
        tables.append(table)
    return tables[0], tables[1]


def _nullable_integers(table: pd.DataFrame, name: Any, scores: np.ndarray) -> Any:
    """The score column as its nullable integer array where `plain_column` read it as objects (integers float64
    cannot hold, with NA), else ``scores`` as they are."""
    if scores.dtype != object:
        return scores
    column = table[name]
    array = column.array if isinstance(column, pd.Series) else None
    return array if isinstance(array, pd.arrays.IntegerArray) else scores


def _exact_floats(values: np.ndarray) -> np.ndarray:
    """Objects as float64 when every one is a float or an integer float64 holds exactly, else as they are."""
    kind = pd.api.types.infer_dtype(values, skipna=False)
    if kind not in ("floating", "integer", "mixed-integer-float", "empty"):
        return values
    try:
        numbers = values.astype(np.float64)
    except (TypeError, ValueError, OverflowError):
        return values
    if kind != "floating" and len(numbers) and np.nanmax(np.abs(numbers), initial=0.0) > 2.0**53:
        return values
    return numbers


def _rank_counts(ranks: np.ndarray, n_values: int) -> np.ndarray:
    """Rows per rank; the missing values' rank, ``n_values``, counts nowhere (scipy leaves them out)."""
    return np.bincount(ranks, minlength=n_values + 1)[:n_values]


def _rank_table(ranks: np.ndarray, sides: list, n_values: int) -> np.ndarray:
    """Rows per rank of each side (a row mask over ``ranks``), one side per table row, in one count; the
    missing values' rank, ``n_values``, counts nowhere."""
    known = ranks < n_values
    if not known.all():
        sides = [side & known for side in sides]
    keys = np.concatenate([ranks[side] + j * n_values for j, side in enumerate(sides)])
    return np.bincount(keys, minlength=len(sides) * n_values).reshape(len(sides), n_values)


def _ks_keys(first: np.ndarray, n1: np.ndarray, n2: np.ndarray, exact: np.ndarray) -> list:
    """The keys p-values are kept by: the exact numerator (the asymptotic statistic's bits), the sizes in
    ascending order (scipy's p-value is the same either way round), whether the p-value is the exact one."""
    return list(zip(first.tolist(), np.minimum(n1, n2).tolist(), np.maximum(n1, n2).tolist(), exact.tolist()))


def _ks_pvalues(statistics: np.ndarray, n1: np.ndarray, n2: np.ndarray,
                known: Optional[dict] = None) -> np.ndarray:
    """scipy's ``ks_2samp`` p-values of the statistics and sample sizes; NaN where a sample is empty.

    scipy takes each (statistic, sizes) alone, and its exact p-value costs milliseconds for samples of
    thousands: the sides of a node's candidates share few of them (a category of a few rows leaves the rest of
    the node with the node's sizes less a few, and a statistic near the node's), so each is asked once and
    kept in ``known`` (a tree's, across its nodes) for every side that has it. The exact p-value depends on the
    statistic only through its numerator over lcm(n1, n2) (kept by that integer); the asymptotic one is kept by
    the statistic's bits (a signed zero or a NaN asked as it is)."""
    values = np.full(len(statistics), np.nan)
    present = np.flatnonzero((n1 > 0) & (n2 > 0))
    if not len(present):
        return values
    if known is None:
        known = {}
    statistics, n1, n2 = np.asarray(statistics, dtype=np.float64)[present], n1[present], n2[present]
    exact = np.maximum(n1, n2) <= KS_EXACT_SIZE
    first = np.where(exact, exact_numerators(statistics, n1, n2), np.ascontiguousarray(statistics).view(np.int64))
    keys = _ks_keys(first, n1, n2, exact)
    asked = {}
    for place, key in enumerate(keys):
        if key not in known and key not in asked:
            asked[key] = place
    if asked:
        places = np.array(list(asked.values()), dtype=np.int64)
        found = KS_PROBABILITY(statistics[places], n1[places].astype(np.int64), n2[places].astype(np.int64), "auto",
                               KS_EXACT_SIZE, "two-sided")
        known.update(zip(asked, np.asarray(found, dtype=np.float64).tolist()))
    values[present] = [known[key] for key in keys]
    return values


def _category_payload(base: np.ndarray, comparison: np.ndarray) -> Optional[tuple[np.ndarray, np.ndarray, int]]:
    """One category code per row of both tables, equal values sharing a code as the histogram's categories do.

    None when a column holds missing values or values of mixed kinds: their
    categories are found candidate by candidate.
    """
    if pd.isna(base).any() or pd.isna(comparison).any():
        return None
    if base.dtype.kind in "iufb" and comparison.dtype.kind in "iufb" and not joining_rounds(base, comparison):
        combined = np.concatenate([comparison, base])
    else:
        combined = np.concatenate([comparison.astype(object), base.astype(object)])
        if pd.api.types.infer_dtype(combined, skipna=False) not in _PLAIN_CATEGORY_KINDS:
            return None
    try:
        codes, uniques = pd.factorize(combined)
    except TypeError:
        return None
    codes = codes.astype(np.int64)
    return codes[len(comparison):], codes[: len(comparison)], len(uniques)


def _terms(expected_counts: np.ndarray, new_counts: np.ndarray, expected_sizes: np.ndarray,
           new_sizes: np.ndarray) -> np.ndarray:
    """psi's terms per candidate (row) and bin (column), with psi's own arithmetic on each pair of shares."""
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.ascontiguousarray(expected_counts) / expected_sizes[:, None]
        new = np.ascontiguousarray(new_counts) / new_sizes[:, None]
        expected, new = floored_shares(expected), floored_shares(new)
        return (expected - new) * np.log(expected / new)


def _side_values(sums: np.ndarray, expected_sizes: np.ndarray, new_sizes: np.ndarray) -> list:
    # A side without rows in either table gets no shares, and psi no value.
    return [float(s) if e and n else None for s, e, n in zip(sums, expected_sizes.tolist(), new_sizes.tolist())]


def _binned_side_psi(expected_counts, new_counts, expected_first, new_first) -> list:
    """psi of each candidate's side: comparison counts (expected) against base counts, bins in order.

    Code 0 (missing or outside every bin) counts in a side's size only.
    """
    expected_sizes, new_sizes = expected_counts.sum(axis=1), new_counts.sum(axis=1)
    terms = _terms(expected_counts[:, 1:], new_counts[:, 1:], expected_sizes, new_sizes)
    return _side_values(np.sum(terms, axis=1), expected_sizes, new_sizes)


def _binned_side_js(expected_counts, new_counts, expected_first, new_first) -> list:
    """Jensen-Shannon of each candidate's side: comparison shares (expected) against base shares, bins in order.

    The shares are those the histogram gives (code 0, missing or outside every bin, counts in a side's
    size only); scipy's own function takes every candidate's pair at once, row by row.
    """
    expected_sizes, new_sizes = expected_counts.sum(axis=1), new_counts.sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.ascontiguousarray(expected_counts[:, 1:]) / expected_sizes[:, None]
        new = np.ascontiguousarray(new_counts[:, 1:]) / new_sizes[:, None]
        values = jensenshannon(expected, new, axis=1)
    return [value if e and n else None for value, e, n in zip(values, expected_sizes.tolist(), new_sizes.tolist())]


def _histogram_order(expected_counts, new_counts, expected_first, new_first) -> tuple[np.ndarray, np.ndarray]:
    """Per candidate side: the categories in the histogram's order, and how many of them the side holds.

    That order is first occurrence: the comparison rows' categories, then those only the base rows hold.
    """
    in_expected, in_new = expected_counts > 0, new_counts > 0
    later = int(expected_first.max(initial=0)) + 1
    absent = later + int(new_first.max(initial=0)) + 1
    key = np.where(in_expected, expected_first, np.where(in_new, later + new_first, absent))
    return np.argsort(key, axis=1, kind="stable"), (in_expected | in_new).sum(axis=1)


def _category_side_psi(expected_counts, new_counts, expected_first, new_first) -> list:
    """psi of each candidate's side over the categories the side holds, its terms summed in the histogram's order."""
    expected_sizes, new_sizes = expected_counts.sum(axis=1), new_counts.sum(axis=1)
    terms = _terms(expected_counts, new_counts, expected_sizes, new_sizes)
    order, held = _histogram_order(expected_counts, new_counts, expected_first, new_first)
    ordered = np.take_along_axis(terms, order, axis=1)
    sums = np.zeros(len(terms))
    for width in np.unique(held):
        rows = held == width
        sums[rows] = np.sum(np.ascontiguousarray(ordered[rows, :width]), axis=1)
    return _side_values(sums, expected_sizes, new_sizes)


def _category_side_js(expected_counts, new_counts, expected_first, new_first) -> list:
    """Jensen-Shannon of each candidate's side over the categories the side holds, in the histogram's order.

    The shares are the histogram's (a count over its sample's size); scipy's own function takes the
    sides of one width at once, row by row, so every sum runs over the same values in the same order.
    """
    expected_sizes, new_sizes = expected_counts.sum(axis=1), new_counts.sum(axis=1)
    order, held = _histogram_order(expected_counts, new_counts, expected_first, new_first)
    expected = np.take_along_axis(expected_counts, order, axis=1)
    new = np.take_along_axis(new_counts, order, axis=1)
    values = np.full(len(expected), np.nan)
    for width in np.unique(held):
        rows = held == width
        with np.errstate(divide="ignore", invalid="ignore"):
            values[rows] = jensenshannon(expected[rows, :width] / expected_sizes[rows, None],
                                         new[rows, :width] / new_sizes[rows, None], axis=1)
    return [value if e and n else None for value, e, n in zip(values, expected_sizes.tolist(), new_sizes.tolist())]
