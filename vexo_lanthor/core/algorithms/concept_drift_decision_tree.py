"""The concept-drift tree: segments where the target's distribution within the classes of a score feature
differs most (or least) between a base table and a comparison table.
"""

from __future__ import annotations

import logging
from collections import Counter
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor._ordering import plain_text, total_key
from vexo_lanthor.core.algorithms._split_frame import frame_score
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree
from vexo_lanthor.core.datasets.utils import MISSING_CLASS, calculate_conditionals_from_counter, \
    conditional_class_codes
from vexo_lanthor.core.measures.drift_measures import kl_divergence
from vexo_lanthor.kernels.counts import count_codes
from vexo_lanthor.kernels.sweep import SplitCounts, SweepPayload

__all__ = ["VexoConceptDriftDecisionTree"]


def _categorical_codes(values: np.ndarray) -> Tuple[np.ndarray, List[Any]]:
    try:
        return conditional_class_codes(values, True)
    except TypeError:
        # Values of mixed kinds: ordered by (type name, repr), the missing class still last.
        objects = np.empty(len(values), dtype=object)
        objects[:] = list(values)
        codes, uniques = pd.factorize(objects, use_na_sentinel=True)
        order = sorted(range(len(uniques)), key=lambda i: total_key(uniques[i]))
        position = np.empty(len(uniques) + 1, dtype=np.intp)
        position[order] = np.arange(len(uniques))
        position[-1] = len(uniques)
        codes = position[codes]
        classes = [uniques[i] for i in order]
        if (codes == len(uniques)).any():
            classes.append(MISSING_CLASS)
        return codes, classes


def _pooled_classes(values: np.ndarray, binned: bool, number_of_bins: int) -> Tuple[np.ndarray, int]:
    """Class code of every pooled value and the number of classes: bins that hold values, or categories."""
    if not binned:
        codes, classes = _categorical_codes(values)
        return codes.astype(np.intp), len(classes)
    try:
        codes, _ = conditional_class_codes(values, False, number_of_bins)
    except (TypeError, ValueError):
        # Values that are not numbers are counted by category, also here.
        codes, classes = _categorical_codes(values)
        return codes.astype(np.intp), len(classes)
    # Only bins that some value falls into are classes.
    used, codes = np.unique(codes, return_inverse=True)
    return codes.astype(np.intp).reshape(-1), len(used)


def _conditional_table(counts: np.ndarray, rows: int) -> np.ndarray:
    """P(target class | feature class) of one side from its [target, feature] class counts.

    A feature class without rows on the side is all NaN.
    """
    table = counts.astype(np.float64) / rows
    shares = counts.sum(axis=0) / rows
    with np.errstate(divide="ignore", invalid="ignore"):
        return table / shares


class VexoConceptDriftDecisionTree(VexoBaseDecisionTree):
    # A side needs one base row (see score_split).
    smallest_side = 1

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        target_feature: str,
        measure: Callable = kl_divergence,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        number_of_bins: int = 10,
        **kwargs: Any,
    ):
        super().__init__(
            x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold, min_samples=min_samples,
            max_depth=max_depth, maximize=maximize, split_on_features=split_on_features,
            find_most_granular=find_most_granular, **kwargs,
        )
        self.target_feature = target_feature
        self.score_feature = score_feature
        self.measure = measure
        self.number_of_bins = number_of_bins
        self.disjoint_mask = True
        self._feature_values_all = np.concatenate([
            self.x[:, self.x_columns.index(score_feature)], self.y[:, self.y_columns.index(score_feature)]])
        self._target_values_all = np.concatenate([
            self.x[:, self.x_columns.index(target_feature)], self.y[:, self.y_columns.index(target_feature)]])
        self._pooled: Optional[tuple] = None

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn not in (self.score_feature, self.target_feature)

    def get_counter_values(self, values: list, all_values: list, is_categorical: bool = True) -> Tuple[Dict, list]:
        if is_categorical:
            counter = dict(Counter(values))
            for value in pd.unique(np.asarray(all_values, dtype=object)):
                counter.setdefault(value, 0)
            return counter, values
        levels = [k / self.number_of_bins for k in range(self.number_of_bins)]
        edges = np.quantile(np.asarray(all_values, dtype=np.float64), levels)
        classes = np.digitize(np.asarray(values, dtype=np.float64), edges).tolist()
        counter = dict(Counter(classes))
        for value in np.unique(np.digitize(np.asarray(all_values, dtype=np.float64), edges)).tolist():
            counter.setdefault(value, 0)
        return counter, classes

    @staticmethod
    def calculate_conditionals(target_counter: Dict[Any, int], feature_counter: Dict[Any, int],
                               target_values: List[Any], feature_values: List[Any]) -> np.ndarray:
        table = calculate_conditionals_from_counter(target_counter, feature_counter, target_values, feature_values)
        feature_classes = sorted(feature_counter, key=lambda key: (key is MISSING_CLASS, key))
        # A class without rows on this side has no distribution.
        table[:, [feature_counter[key] == 0 for key in feature_classes]] = np.nan
        return table

    def _pooled_codes(self) -> tuple:
        # The pooled columns are classed once per tree; every node and side indexes into them.
        binned = not self.is_categorical(self.score_feature)
        key = (binned, self.number_of_bins)
        if self._pooled is None or self._pooled[0] != key:
            target_codes, n_targets = _pooled_classes(self._target_values_all, binned, self.number_of_bins)
            feature_codes, n_features = _pooled_classes(self._feature_values_all, binned, self.number_of_bins)
            self._pooled = (key, target_codes, n_targets, feature_codes, n_features)
        return self._pooled[1:]

    def _score_masked_segment(self, anode: TreeNode, masked_segments: Optional[tuple] = None) -> Any:
        target_codes, n_targets, feature_codes, n_features = self._pooled_codes()
        base_rows = len(self.x)
        base_at = anode.x_int_mask
        comparison_at = anode.y_int_mask + base_rows
        if masked_segments is not None:
            base_at = base_at[np.asarray(masked_segments[0], dtype=bool)]
            comparison_at = comparison_at[np.asarray(masked_segments[1], dtype=bool)]
        if len(base_at) == 0 or len(comparison_at) == 0:
            return None
        base = count_codes(target_codes[base_at], feature_codes[base_at], n_targets, n_features)
        comparison = count_codes(target_codes[comparison_at], feature_codes[comparison_at], n_targets, n_features)
        return self._score_counts(base, comparison)

    def _score_counts(self, base_counts: np.ndarray, comparison_counts: np.ndarray) -> Any:
        """The segment score from both sides' [target class, feature class] counts (None when a side has no rows)."""
        base_rows, comparison_rows = int(base_counts.sum()), int(comparison_counts.sum())
        if base_rows == 0 or comparison_rows == 0:
            return None
        base = _conditional_table(base_counts, base_rows)
        comparison = _conditional_table(comparison_counts, comparison_rows)
        log = self.logger
        debug = log.isEnabledFor(logging.DEBUG)
        if debug:
            log.debug(str(base))
            log.debug(str(comparison))
        score: Any = 0.0
        try:
            if not np.isnan(base[:, 0]).any() and not np.isnan(comparison[:, 0]).any():
                score = self.measure(base[:, 0].tolist(), comparison[:, 0].tolist()).value
        except Exception:
            log.debug(f"base cp shape = {base.shape}")
            log.debug(f"comp cp shape = {comparison.shape}")
            log.debug(str(base))
            log.debug(str(comparison))
            raise
        for column in range(1, base.shape[1]):
            if np.isnan(base[:, column]).any() or np.isnan(comparison[:, column]).any():
                continue
            distance = self.measure(base[:, column].tolist(), comparison[:, column].tolist()).value
            if not score > distance:
                score = distance
        return score

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        return self._score_masked_segment(anode)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        left_base = np.asarray(
            split_function(self.get_x_masked_feature(anode=anode, afeature=split_feature), split_value), dtype=bool)
        left_comparison = np.asarray(
            split_function(self.get_y_masked_feature(anode=anode, afeature=split_feature), split_value), dtype=bool)
        num_lhs = int(np.count_nonzero(left_base))
        num_rhs = len(left_base) - num_lhs
        if num_lhs == 0 or num_rhs == 0:
            # A side without base rows leaves a child equal to its parent, which would be chosen again at
            # every depth.
            return None
        left_score = self._score_masked_segment(anode, (left_base, left_comparison))
        right_score = self._score_masked_segment(anode, (~left_base, ~left_comparison))
        log = self.logger
        if log.isEnabledFor(logging.DEBUG):
            condition = f"{split_feature} {split_symbol} {plain_text(split_value)}"
            log.debug(f"{condition} = {num_lhs}  members, not {condition} = {num_rhs} members")
            log.debug(f"Score for feature {plain_text(self.score_feature)} where {condition} is {plain_text(left_score)}")
            log.debug(f"Score for feature {plain_text(self.score_feature)} where not ({condition}) is "
                      f"{plain_text(right_score)}")
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize)

    def sweep_payload(self) -> Optional[SweepPayload]:
        # A side's score depends on its rows only through the counts per (target class, feature class) in each
        # table, so one sweep per table gives them for every candidate; the tables and measure calls are then
        # the segment score's own.
        if self.logger.isEnabledFor(logging.DEBUG):
            return None
        target_codes, n_targets, feature_codes, n_features = self._pooled_codes()
        codes = target_codes.astype(np.int64) * n_features + feature_codes
        base_rows = len(self.x)
        min_samples, maximize = self.min_samples, self.maximize
        shape = (n_targets, n_features)

        def scorer(counts: SplitCounts) -> tuple[np.ndarray, np.ndarray]:
            left, left_y = counts.left, counts.left_y
            right, right_y = counts.totals[None, :] - left, counts.totals_y[None, :] - left_y
            num_lhs, num_rhs = left.sum(axis=1), right.sum(axis=1)
            # A side without base rows leaves a child equal to its parent: no score (see score_split).
            valid = (num_lhs > 0) & (num_rhs > 0)
            scores = np.full(len(left), np.nan)
            candidates = np.flatnonzero(valid)
            if not len(candidates):
                return scores, valid
            # A score is a function of the side counts alone, and many candidates share them (every id
            # of one target and feature class in an id column): each distinct pair of count rows is
            # scored once.
            _, first, shared = np.unique(np.hstack([left[candidates], left_y[candidates]]), axis=0,
                                         return_index=True, return_inverse=True)
            distinct_scores = []
            for j in candidates[first]:
                left_score = self._score_counts(left[j].reshape(shape), left_y[j].reshape(shape))
                right_score = self._score_counts(right[j].reshape(shape), right_y[j].reshape(shape))
                distinct_scores.append(frame_score(left_score, right_score, int(num_lhs[j]), int(num_rhs[j]),
                                                   min_samples, maximize))
            for j, score in zip(candidates, [distinct_scores[k] for k in shared.reshape(-1)]):
                if score is None:
                    valid[j] = False
                else:
                    scores[j] = score
            return scores, valid

        return SweepPayload(x_codes=codes[:base_rows], n_codes=n_targets * n_features, scorer=scorer,
                            y_codes=codes[base_rows:])

    def stop_split(self, anode: TreeNode) -> bool:
        if super().stop_split(anode):
            return True
        return anode.score == 0.0

    def get_title(self) -> str:
        return f"Concept Drift for feature {plain_text(self.score_feature)} RCA Decision Tree"
