"""The metric tree: segments where a model metric (``accuracy`` by default), or its difference between
privileged and unprivileged rows, is highest or lowest.
"""

from __future__ import annotations

import logging
import threading
import warnings
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._chance import gap_chance, judged_segments, widens_gap
from vexo_lanthor._missing import comparable_cells
from vexo_lanthor._ordering import plain_text
from vexo_lanthor.core.applicability import finite_number_columns, group_rows
from vexo_lanthor.core.algorithms._node_values import category_codes, category_positions, coded_category_positions
from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score, frame_scores
from vexo_lanthor.core.algorithms.abstract_decision_tree import (
    TreeNode,
    VexoBaseDecisionTree,
    _equal,
    _less_equal,
    as_table,
    node_memoised,
)
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.accuracy.metrics import missing_targets
from vexo_lanthor.core.metrics.metrics import (
    _formulas,
    _warn_if_positive_label_absent,
    counted_metric,
    formula_weights,
    metric_diff,
    rate_sizes,
    weighted_ratios,
)
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES, outcome_codes
from vexo_lanthor.kernels.neighbours import (
    CANDIDATES_AVAILABLE,
    derived_candidates,
    nearest_candidates,
    nearest_indices,
    side_nearest_sums,
    side_scores_many,
    tied_to_ball_tree,
)
from vexo_lanthor.kernels.sweep import SplitCounts, SweepPayload, _mixed_zero_signs, node_quantiles, quantile_grid

__all__ = ["VexoMetricDecisionTreePandas", "scored_formula"]

# Bias labels handed to the metric when the configuration holds them, in this order.
_LABEL_KEYS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


def _one_column_table(y: Any) -> Any:
    """The target as a table: a Series or a one-dimensional array becomes a one-column DataFrame."""
    if isinstance(y, pd.Series):
        return y.to_frame()
    if isinstance(y, (np.ndarray, list, tuple)) and np.ndim(y) == 1:
        return pd.DataFrame({0: np.asarray(y)})
    return y


def scored_formula(metric: Callable, use_metric_diff: bool, data_types: Sequence[type]) -> Optional[Callable]:
    """The formula a built-in count metric's tree scores every node and split with, when nothing but the formula
    decides them: no handler of the metric, of the rates it calls or of the group difference is registered for
    the classes its calls are made with. Two metrics of one formula grow the same tree over the same rows and
    settings (None: the metric's tree is its own)."""
    try:
        formula, lookups = _formulas()[metric]
    except (KeyError, TypeError):
        return None
    types = (np.ndarray, *data_types)
    if any(lookup(name, atype) is not None for lookup, name in lookups for atype in types):
        return None
    if use_metric_diff and any(get_calculation_handler("metric_diff", atype) is not None for atype in types):
        return None
    return formula


def _check_lengths(rows: int, **given: Any) -> None:
    """Refuse targets, predictions or protected values of another length than the feature table."""
    for name, values in given.items():
        if values is not None and len(values) != rows:
            raise ValueError(f"The metric tree's {name} has {len(values)} entries but x has {rows} rows.")


# ``_group_fairness_from_parent``'s parent neighbours when the caller has not looked them up.
_UNSET = object()


def _side_by_side(first: Callable[[], Any], second: Callable[[], Any]) -> tuple[Any, Any]:
    """``first()`` on this thread and ``second()`` on a thread of its own at the same time (work of kernels that
    release the GIL), each as it would be alone; a failure of either is raised here."""
    beside: dict = {}

    def run() -> None:
        try:
            beside["found"] = second()
        except BaseException as error:  # handed to the calling thread below
            beside["error"] = error

    thread = threading.Thread(target=run, name="vexo-neighbour-group", daemon=True)
    thread.start()
    try:
        here = first()
    finally:
        thread.join()
    if "error" in beside:
        raise beside["error"]
    return here, beside["found"]


class VexoMetricDecisionTreePandas(VexoBaseDecisionTree):
    """Scores a node by a model metric of its rows' predictions against their labels."""

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        metric: Callable = accuracy,
        model: Any = None,
        predictions: Optional[np.ndarray] = None,
        protected: Any = None,
        continuous: Optional[list] = None,
        categorical: Optional[list] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        x, y = as_table(x), _one_column_table(y)
        _check_lengths(len(x), y=y, predictions=predictions, protected=protected)
        super().__init__(
            x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold, min_samples=min_samples,
            max_depth=max_depth, maximize=maximize, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.protected = protected
        self.metric = metric
        self.model = model
        self.predictions = predictions
        self.use_metric_diff = use_metric_diff
        if model is None and predictions is None:
            raise ValueError("No model or model predictions provided in the config.")
        if self.predictions is None:
            # The model sees the table it was given: a model that selects its
            # columns by name cannot predict from the bare array.
            self.predictions = model.predict(x)
            _check_lengths(len(x), predictions=self.predictions)
        # Read once as every node compares them: a missing prediction of any kind equals no label.
        self.predictions = comparable_cells(self.predictions)
        # A metric over nearest neighbours measures distances over the features that hold finite numbers: found
        # once per tree (one warning per other feature, naming it), and each node's neighbours searched once.
        self._distance_data: Optional[np.ndarray] = None
        self._node_neighbours: dict = {}
        # The candidates of searched nodes whose children may still be searched (see ``_NodeNeighbours``), by
        # node: [node, its neighbours, how many of its children took them].
        self._seeds: dict = {}
        self._counted_whole: Optional[tuple] = None
        self._group_masks: Optional[tuple] = None
        self._float_views: Optional[dict] = None
        self._category_views: Optional[dict] = None
        self._among: Optional[tuple] = None
        # Every column's split scores of the node being searched, handed to ``score_candidates`` column by column.
        self._node_batches: Optional[tuple] = None
        if getattr(metric, "__name__", None) in _NEIGHBOUR_METRICS and isinstance(x, pd.DataFrame):
            self._distance_data = finite_number_columns(x, "Metric", metric.__name__)

    @property
    def metric_name(self) -> str:
        return self.metric.__name__

    @node_memoised
    def get_predictions(self, anode: TreeNode) -> Optional[np.ndarray]:
        if self.predictions is None:
            return None
        return np.asarray(self.predictions)[anode.x_int_mask]

    @node_memoised
    def get_protected(self, anode: TreeNode) -> np.ndarray:
        return np.asarray(self.protected)[anode.x_int_mask]

    @node_memoised
    def get_target(self, anode: TreeNode) -> np.ndarray:
        return self.get_y_masked(anode)[:, 0]

    def _score_masked_segment(self, anode: TreeNode, masked_segment: Optional[np.ndarray] = None) -> Any:
        def cut(values):
            return values if masked_segment is None else values[masked_segment]

        data = self.get_x_masked(anode) if self._distance_data is None else self._distance_data[anode.x_int_mask]
        arguments: dict[str, Any] = {
            "data": cut(data),
            "pred": cut(self.get_predictions(anode)),
            "label": cut(self.get_target(anode)),
        }
        if self.protected is not None:
            arguments["protected"] = cut(self.get_protected(anode))
        for key in _LABEL_KEYS:
            if key in self.config:
                arguments[key] = self.config[key]
        if self.use_metric_diff:
            return metric_diff(metric=self.metric, **arguments)[self.metric_name]
        return self.metric(**arguments).value

    def build_decision_tree(self) -> None:
        # The table's codes are counted again at every build: the predictions, labels or groups may have been
        # written in place since the last.
        self._counted_whole = None
        self._group_masks = None
        self._float_views = None
        self._category_views = None
        self._among = None
        self._seeds = {}
        try:
            super().build_decision_tree()
        finally:
            self._seeds = {}
            self._among = None

    def calculate_score(self, anode: TreeNode) -> Any:
        counted = self._whole_table_counts()
        if counted is None:
            if self.use_metric_diff and self.protected is not None and self._neighbours_usable():
                return self._neighbour_node_score(anode)
            return self._score_masked_segment(anode)
        # The node's groups' pattern totals from the codes counted once for the whole table: the value
        # metric_diff counts for the node's rows, without matching the protected values of every node again.
        codes, n_codes, value = counted
        _warn_if_positive_label_absent(self.get_predictions(anode), self.get_target(anode),
                                       self.config.get("positive_outcome_label"))
        return value(np.bincount(codes[anode.x_int_mask], minlength=n_codes))

    def chance_level(self, anode: TreeNode) -> float:
        # A group gap is a difference of two rates, each over its group's rows of the node.
        if not self.use_metric_diff or self.protected is None or not widens_gap(self):
            return 0.0
        config = self.config
        sizes = rate_sizes(self.metric, None, self.get_predictions(anode), self.get_target(anode),
                           self.get_protected(anode), config.get("privileged"), config.get("unprivileged"),
                           config.get("positive_outcome_label"), config.get("negative_outcome_label"))
        return gap_chance(*sizes, judged_segments(self, anode))

    def _whole_table_counts(self) -> Optional[tuple]:
        """``counted_metric`` of the whole table for a built-in metric's group difference (None where the node
        calls must answer: another metric, a handler, rows without a target, which each node warns about)."""
        held = self._counted_whole
        if held is None:
            counted = None
            if self.use_metric_diff and self.protected is not None and self.predictions is not None:
                label = self.y[:, 0]
                data = self.x if self._distance_data is None else self._distance_data
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    if missing_targets(label) is None:
                        counted = counted_metric(
                            self.metric, np.asarray(self.predictions), label, np.asarray(self.protected),
                            self.config.get("privileged"), self.config.get("unprivileged"),
                            self.config.get("positive_outcome_label"), self.config.get("negative_outcome_label"),
                            True, (type(data), np.ndarray))
            if counted is not None and (counted[0].shape != (self.number_of_samples,) or np.any(counted[0] < 0)):
                counted = None
            held = self._counted_whole = (counted,)
        return held[0]

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        values = self.get_x_masked_feature(anode=anode, afeature=split_feature)
        left = np.asarray(split_function(values, split_value), dtype=bool)
        num_lhs = int(np.count_nonzero(left))
        num_rhs = len(left) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        neighbours = self._neighbours_of(anode)
        if neighbours is not None:
            # A side below min_samples beside one that reaches it gives way to it: its value is never read.
            left_large, right_large = num_lhs >= self.min_samples, num_rhs >= self.min_samples
            left_score = None if right_large and not left_large else self._neighbour_score(anode, neighbours, left)
            right_score = None if left_large and not right_large else \
                self._neighbour_score(anode, neighbours, ~left)
        else:
            left_score = self._score_masked_segment(anode, left)
            right_score = self._score_masked_segment(anode, ~left)
        log = self.logger
        if log.isEnabledFor(logging.DEBUG):
            condition = f"{split_feature} {split_symbol} {plain_text(split_value)}"
            log.debug(f"{condition} = {num_lhs} members not {condition} = {num_rhs} members")
            log.debug(f"Score where {condition} is {plain_text(left_score)}")
            log.debug(f"Score where not ({condition}) is {plain_text(right_score)}")
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize)

    def score_candidates(self, anode: TreeNode, feature: str, split_function: Callable, split_symbol: str,
                         candidates: np.ndarray) -> Optional[Sequence[Any]]:
        # A neighbour metric's sides of every threshold (or category) of a column come from one pass over the
        # node's lists: those of every column of the node at once where its search handed them over together.
        held = self._node_batches
        if held is not None and held[0] is anode and feature in held[1] and held[1][feature][0] is candidates:
            return held[1][feature][1]
        if split_function not in (_less_equal, _equal) or self.logger.isEnabledFor(logging.DEBUG):
            return None
        neighbours = self._neighbours_of(anode)
        if neighbours is None or not neighbours.whole:
            return None
        prepared = self._candidate_sides(anode, feature, split_function, candidates)
        if prepared is None:
            return None
        return self._score_prepared(neighbours, [prepared])[0]

    def _find_best_split_by_candidates(self, anode: TreeNode) -> Optional[tuple[str, Any, Any]]:
        """The search over the candidates, for a neighbour metric with every column's candidates of the node
        scored in one native pass per group (the lists read and checked once, not once per column); picked as
        the plain search picks, column by column in order.  Other metrics, and a traced search, search plainly."""
        if self.logger.isEnabledFor(logging.DEBUG):
            return super()._find_best_split_by_candidates(anode)
        neighbours = self._neighbours_of(anode)
        if neighbours is None or not neighbours.whole:
            return super()._find_best_split_by_candidates(anode)
        # Each split column's candidates, in the columns' order, as the plain search finds them.  The continuous
        # columns without a missing value share the node's grid: their quantiles come from one native call.
        offered: list = []
        gridded: dict = {}
        _, grid = quantile_grid(anode.number_of_samples, self.min_samples)
        for index, feature in self._split_columns():
            if self.is_categorical(feature):
                values = self.get_x_masked_feature(anode=anode, afeature=feature)
                distinct, candidates = self._offered_categories(anode, index, values)
                if distinct > 1:
                    offered.append((feature, _equal, "==", candidates))
            elif self.is_continuous(feature):
                # A column held as objects is read through its floats, without the node's objects.
                numbers = self._float_values(anode, feature)
                if numbers is None:
                    try:
                        numbers = np.asarray(self.get_x_masked_feature(anode=anode, afeature=feature),
                                             dtype=np.float64)
                    except (TypeError, ValueError):
                        self._refuse_split_feature(feature)
                        continue
                if len(grid) and not np.isnan(numbers).any() and not _mixed_zero_signs(numbers):
                    # Placed now, its candidates filled in below (none where it holds one value only).
                    gridded[feature] = numbers
                    offered.append((feature, _less_equal, "<=", None))
                elif len(np.unique(numbers)) > 1:
                    offered.append((feature, _less_equal, "<=", self._continuous_candidates(feature, numbers, False)))
        if gridded:
            quantiles, distinct = node_quantiles(np.stack(list(gridded.values())),
                                                 np.arange(anode.number_of_samples, dtype=np.int64), grid)
            found = {feature: np.unique(quantiles[f]) if distinct[f] else None for f, feature in enumerate(gridded)}
            offered = [entry if entry[3] is not None or entry[0] not in found else entry[:3] + (found[entry[0]],)
                       for entry in offered]
            offered = [entry for entry in offered if entry[3] is not None]
        prepared = {}
        for feature, function, _, candidates in offered:
            found = self._candidate_sides(anode, feature, function, candidates)
            if found is not None:
                prepared[feature] = (candidates, found)
        scored = self._score_prepared(neighbours, [found for _, found in prepared.values()]) if prepared else []
        self._node_batches = (anode, {feature: (entry[0], batch) for (feature, entry), batch in
                                      zip(prepared.items(), scored)})
        try:
            best_score: Any = None
            best_split: Optional[tuple[str, Any, Any]] = None
            for feature, function, symbol, candidates in offered:
                batch = self.score_candidates(anode, feature, function, symbol, candidates)
                for position, value in enumerate(candidates):
                    if batch is not None:
                        score = batch[position]
                    elif function is _equal:
                        score = self.score_split_categorical(anode, value, feature)
                    else:
                        score = self.score_split_continuous(anode, value, feature)
                    if self.better_split_score(score, best_score):
                        best_score, best_split = score, (feature, value, score)
            return best_split
        finally:
            self._node_batches = None

    def _candidate_sides(self, anode: TreeNode, feature: str, split_function: Callable,
                         candidates: np.ndarray) -> Optional[tuple]:
        """Each node row's candidate of a column (its first threshold at or above it, or its category; the count
        where none), how many rows lie left and right of each candidate, which candidates score, and which of
        their sides are read; None where the column's candidates cannot be cut that way."""
        count = len(candidates)
        if count == 0:
            return None
        rows = anode.number_of_samples
        categorical = split_function is _equal
        if categorical:
            # Each row's category among the candidates (``count``: none), each side as ``score_split`` cuts it.
            times = self._category_times(anode, feature, candidates)
            if times is None:
                values = self.get_x_masked_feature(anode=anode, afeature=feature)
                times = np.full(len(values), count, dtype=np.int64)
                for position, value in enumerate(candidates):
                    left = np.asarray(split_function(values, value), dtype=bool)
                    if left.shape != times.shape or np.any(times[left] != count):
                        return None
                    times[left] = position
            num_lhs_all = np.bincount(times, minlength=count + 1)[:count]
        else:
            values = self._float_values(anode, feature)
            if values is None:
                return None
            thresholds = np.asarray(candidates, dtype=np.float64)
            if np.isnan(thresholds).any() or np.any(np.diff(thresholds) <= 0):
                return None
            # The first threshold each row lies at or below (``count``: none, as for a missing value).
            times = np.searchsorted(thresholds, values, side="left")
            times[np.isnan(values)] = count
            num_lhs_all = np.bincount(times, minlength=count + 1).cumsum()[:count]
        # The sides whose value the split score reads: a candidate leaving a side too small scores nothing, and
        # a side below min_samples beside one that reaches it gives way to it (as ``frame_score`` decides).
        num_rhs_all = rows - num_lhs_all
        scored = (num_lhs_all >= MIN_SIDE_ROWS) & (num_rhs_all >= MIN_SIDE_ROWS)
        left_large, right_large = num_lhs_all >= self.min_samples, num_rhs_all >= self.min_samples
        needed = np.stack([scored & ~(right_large & ~left_large), scored & ~(left_large & ~right_large)])
        return times, count, categorical, num_lhs_all, num_rhs_all, scored, needed

    def _category_times(self, anode: TreeNode, feature: str, candidates: np.ndarray) -> Optional[np.ndarray]:
        """``category_positions`` of the node's values of a categorical column: the column is coded once per build
        (see ``category_codes``) and a node's rows take their codes' places, where its distinct values are no more
        than its rows."""
        views = self._category_views
        if views is None:
            views = self._category_views = {}
        if feature not in views:
            views[feature] = category_codes(self.x[:, self.x_columns.index(feature)])
        view = views[feature]
        if view is None or len(view[1]) > anode.number_of_samples:
            return category_positions(self.get_x_masked_feature(anode=anode, afeature=feature), candidates)
        return coded_category_positions(view[0][anode.x_int_mask], view[1], candidates)

    def _score_prepared(self, neighbours: "_NodeNeighbours", prepared: Sequence[tuple]) -> list:
        """The split scores of the columns ``_candidate_sides`` prepared, one list per column (None where a
        candidate leaves a side too small), from one pass per group over all of them."""
        times = np.stack([entry[0] for entry in prepared])
        counts = np.array([entry[1] for entry in prepared], dtype=np.int64)
        kinds = np.array([entry[2] for entry in prepared], dtype=np.uint8)
        needed = np.concatenate([entry[6] for entry in prepared], axis=1)
        if self.use_metric_diff:
            privileged, unprivileged = neighbours.groups
            # The groups' lists and sides are their own: the second group's are found on another thread (the
            # kernels release the GIL) while this one finds the first's, each as it would be alone.
            if min(np.count_nonzero(privileged), np.count_nonzero(unprivileged)) < _CANDIDATE_ROWS:
                p_left, p_right = neighbours.fairness_by_thresholds(times, counts, kinds, privileged, 0, needed)
                u_left, u_right = neighbours.fairness_by_thresholds(times, counts, kinds, unprivileged, 1, needed)
                return self._framed(prepared, p_left - u_left, p_right - u_right)
            neighbours.prepare_predictions()
            (p_left, p_right), (u_left, u_right) = _side_by_side(
                lambda: neighbours.fairness_by_thresholds(times, counts, kinds, privileged, 0, needed),
                lambda: neighbours.fairness_by_thresholds(times, counts, kinds, unprivileged, 1, needed))
            left_scores, right_scores = p_left - u_left, p_right - u_right
        else:
            left_scores, right_scores = neighbours.fairness_by_thresholds(times, counts, kinds, None, None, needed)
        return self._framed(prepared, left_scores, right_scores)

    def _framed(self, prepared: Sequence[tuple], left_scores: np.ndarray, right_scores: np.ndarray) -> list:
        """``frame_scores`` of every prepared column's candidates, one list per column (None where a candidate
        leaves a side too small)."""
        counts = np.array([entry[1] for entry in prepared], dtype=np.int64)
        framed = frame_scores(left_scores, right_scores, np.concatenate([entry[3] for entry in prepared]),
                              np.concatenate([entry[4] for entry in prepared]), self.min_samples,
                              self.maximize).tolist()
        valid = np.concatenate([entry[5] for entry in prepared]).tolist()
        found, start = [], 0
        for count in counts.tolist():
            found.append([score if ok else None for score, ok in zip(framed[start:start + count],
                                                                      valid[start:start + count])])
            start += count
        return found

    def _continuous_candidates(self, feature: str, numbers: np.ndarray, debug: bool) -> np.ndarray:
        # The grid's quantiles of the node's present values from the native kernel, numpy's quantiles bit for bit
        # (the searches the sweep leaves to this tree, such as a neighbour metric's, ask for them at every node
        # and column); numpy answers where the kernel leaves a column to it.
        _, grid = quantile_grid(len(numbers), self.min_samples)
        present = numbers[~np.isnan(numbers)]
        if debug or not len(grid) or not len(present) or _mixed_zero_signs(present):
            return super()._continuous_candidates(feature, numbers, debug)
        quantiles, distinct = node_quantiles(present[None, :], np.arange(len(present), dtype=np.int64), grid)
        if not distinct[0]:
            return super()._continuous_candidates(feature, numbers, debug)
        return np.unique(quantiles[0])

    def _float_values(self, anode: TreeNode, feature: str) -> Optional[np.ndarray]:
        """The node's values of a continuous column as floats, None where some are not exactly those floats.  A
        column beside text is held as objects: it is read as floats once per build, with which of its rows hold
        exactly their float, and each node takes its rows of both."""
        if self.x.dtype.kind == "f":
            return self.get_x_masked_feature(anode=anode, afeature=feature)
        views = self._float_views
        if views is None:
            views = self._float_views = {}
        if feature not in views:
            column = self.x[:, self.x_columns.index(feature)]
            try:
                numbers = np.asarray(column, dtype=np.float64)
            except (TypeError, ValueError):
                views[feature] = None
            else:
                known = ~np.isnan(numbers)
                exact = ~known
                exact[known] = np.asarray(column[known] == numbers[known], dtype=bool)
                views[feature] = (numbers, exact)
        view = views[feature]
        if view is None or not view[1][anode.x_int_mask].all():
            return None
        return view[0][anode.x_int_mask]

    def _neighbours_usable(self) -> bool:
        """Whether the metric is a built-in neighbour metric measured over the tree's distance features, with no
        handler of its own (or of the group difference) in the way."""
        return self._distance_data is not None and self._distance_data.shape[1] > 0 \
            and get_calculation_handler(self.metric_name, np.ndarray) is None \
            and not (self.use_metric_diff and get_calculation_handler("metric_diff", np.ndarray) is not None)

    def _node_groups(self, anode: TreeNode) -> tuple[np.ndarray, np.ndarray]:
        """The node's rows of the privileged and of the unprivileged group: the whole table's masks (made once per
        build, as ``metric_diff`` makes them for the node's rows, value by value) cut to the node."""
        masks = self._group_masks
        if masks is None:
            protected = np.asarray(self.protected)
            masks = self._group_masks = (
                np.asarray(group_rows(protected, self.config.get("privileged")), dtype=bool),
                np.asarray(group_rows(protected, self.config.get("unprivileged")), dtype=bool))
        return masks[0][anode.x_int_mask], masks[1][anode.x_int_mask]

    def _neighbour_node_score(self, anode: TreeNode) -> Any:
        """The node's metric difference as ``metric_diff`` gives it (the metric called on each group's rows), with
        the groups cut from the whole table's masks."""
        pred, label = self.get_predictions(anode), self.get_target(anode)
        positive = self.config.get("positive_outcome_label")
        _warn_if_positive_label_absent(pred, label, positive)
        data = self._distance_data[anode.x_int_mask]
        groups = self._node_groups(anode)
        sizes = [int(np.count_nonzero(rows)) for rows in groups]
        # A group too small to take its lists from its parent's is measured by the metric itself.
        parent = self._parent_neighbours(anode) if max(sizes) >= _CANDIDATE_ROWS else None

        def from_parent(group: int) -> Optional[float]:
            return self._group_fairness_from_parent(anode, group, groups[group], pred, data, positive, parent)

        # Both groups' lists from the parent's candidates side by side where both are large (the kernels release
        # the GIL); the metric itself answers the others afterwards, group by group.
        if parent is not None and min(sizes) >= _CANDIDATE_ROWS:
            found = _side_by_side(lambda: from_parent(0), lambda: from_parent(1))
        else:
            found = (from_parent(0), from_parent(1))
        values = []
        for group, rows in enumerate(groups):
            value = found[group]
            if value is None:
                value = self.metric(pred=pred[rows], label=label[rows], positive_outcome_label=positive,
                                    negative_outcome_label=self.config.get("negative_outcome_label"),
                                    data=data[rows]).value
            values.append(value)
        return values[0] - values[1]

    def _parent_neighbours(self, anode: TreeNode) -> Optional[tuple]:
        """The parent node's neighbours (searched, or kept for its children) and the positions of the node's rows
        among the parent's; None where they are not held."""
        if not 0 <= anode.parent_index < len(self.nodes):
            return None
        parent_node = self.nodes[anode.parent_index]
        held = self._seeds.get(id(parent_node))
        if held is None or held[0] is not parent_node:
            held = self._node_neighbours.get(id(parent_node))
        if held is None or held[0] is not parent_node:
            return None
        among = self._among_parent(anode, parent_node)
        if among is None:
            return None
        return held[1], among

    def _among_parent(self, anode: TreeNode, parent_node: TreeNode) -> Optional[np.ndarray]:
        """The positions of the node's rows among its parent's (None where some row is not the parent's), kept for
        the last node asked about: its score and its search both ask."""
        held = self._among
        if held is not None and held[0] is anode and held[1] is parent_node:
            return held[2]
        among = np.searchsorted(parent_node.x_int_mask, anode.x_int_mask)
        if not np.array_equal(parent_node.x_int_mask[np.minimum(among, len(parent_node.x_int_mask) - 1)],
                              anode.x_int_mask):
            among = None
        self._among = (anode, parent_node, among)
        return among

    def _group_fairness_from_parent(self, anode: TreeNode, group: int, rows: np.ndarray, pred: np.ndarray,
                                    data: np.ndarray, positive: Any, parent: Any = _UNSET) -> Optional[float]:
        """The built-in individual fairness of the node's rows of a group, as the metric measures it (over the
        group's rows standardised by themselves), with the lists taken from the parent node's candidates of the
        group where that is proven (see ``_NodeNeighbours._searched_lists``); None where the metric must answer.
        ``parent``: ``_parent_neighbours`` of the node, where the caller holds it already."""
        from vexo_lanthor.core.metrics.bias import individual_fairness
        from vexo_lanthor.core.metrics.bias.metrics import (
            NUMBER_OF_NEAREST_NEIGHBORS,
            fairness_of_lists,
            get_proxy_metric_handler,
            positive_numbers,
            standardisation,
        )

        k = NUMBER_OF_NEAREST_NEIGHBORS
        # The metric's call takes a handler registered for its rows' class: then it answers itself.
        if self.metric is not individual_fairness or not CANDIDATES_AVAILABLE \
                or np.count_nonzero(rows) < max(k, _CANDIDATE_ROWS) \
                or data.shape[1] == 0 or data.dtype != np.float64 \
                or get_proxy_metric_handler("individual_fairness", np.ndarray) is not None:
            return None
        pred_array = positive_numbers(pred[rows], positive)
        if pred_array.dtype.kind not in "biuf":
            return None
        if parent is _UNSET:
            parent = self._parent_neighbours(anode)
        if parent is None:
            return None
        points, scale = standardisation(data[rows])
        if scale is None:
            return None
        derived = _NodeNeighbours.derive(parent[0], group, parent[1][np.flatnonzero(rows)], points, scale, k,
                                         nearest_only=True)
        if derived is None:
            return None
        lists, tied, proven = derived[3], derived[4], derived[5]
        asked = np.flatnonzero(proven == 0)
        if len(asked):
            found = nearest_candidates(points, min(len(points), k + 1), asked, k)
            lists[asked], tied[asked] = found[3], found[4]
        return fairness_of_lists(pred_array, tied_to_ball_tree(points, lists, tied))

    def _neighbours_of(self, anode: TreeNode) -> Optional["_NodeNeighbours"]:
        """The neighbour lists of the node's rows (built at its first candidate), for a built-in neighbour
        metric without a handler of its own; None otherwise."""
        if not self._neighbours_usable():
            return None
        key = id(anode)
        found = self._node_neighbours.get(key)
        if found is None or found[0] is not anode:
            from vexo_lanthor.core.metrics.bias.metrics import positive_numbers

            pred = positive_numbers(self.get_predictions(anode), self.config.get("positive_outcome_label"))
            if pred.dtype.kind not in "biuf":
                return None
            # One node's lists are kept at a time (the search finishes a node before the next), and the previous
            # node's candidates: the next node searched is often its child, whose lists are taken from them.
            for held_node, held in self._node_neighbours.values():
                self._keep_seed(held_node, held)
            parent = None
            if 0 <= anode.parent_index < len(self.nodes):
                parent_node = self.nodes[anode.parent_index]
                seed = self._seeds.get(id(parent_node))
                if seed is not None and seed[0] is parent_node:
                    among = self._among_parent(anode, parent_node)
                    if among is not None:
                        parent = (seed[1], among)
                    # A node has two children: its candidates serve no node after the second.
                    seed[2] += 1
                    if seed[2] >= 2:
                        del self._seeds[id(parent_node)]
            neighbours = _NodeNeighbours(self._distance_data[anode.x_int_mask], pred.astype(np.float64), parent)
            if self.use_metric_diff:
                neighbours.groups = self._node_groups(anode)
            self._node_neighbours = {key: (anode, neighbours)}
            found = self._node_neighbours[key]
        return found[1]

    def _keep_seed(self, anode: TreeNode, neighbours: "_NodeNeighbours") -> None:
        """Keep a searched node's candidates for its children, within ``_SEED_ROWS`` times the table's rows (the
        smallest nodes', the cheapest to search again, given up first)."""
        neighbours.release_lists()
        self._seeds[id(anode)] = [anode, neighbours, 0]
        held = sum(entry[0].number_of_samples for entry in self._seeds.values())
        while held > _SEED_ROWS * self.number_of_samples and len(self._seeds) > 1:
            smallest = min((key for key in self._seeds if key != id(anode)),
                           key=lambda key: self._seeds[key][0].number_of_samples)
            held -= self._seeds.pop(smallest)[0].number_of_samples

    def _neighbour_score(self, anode: TreeNode, neighbours: "_NodeNeighbours", side: np.ndarray) -> Any:
        """A side's metric from the node's neighbour lists (its difference between the groups with
        ``use_metric_diff``)."""
        if not self.use_metric_diff:
            return neighbours.fairness(side)
        privileged, unprivileged = neighbours.groups
        return neighbours.fairness(side & privileged, 0) - neighbours.fairness(side & unprivileged, 1)

    def sweep_payload(self) -> Optional[SweepPayload]:
        # A built-in metric the count kernel serves is a function of its rows' outcome-pattern totals (per
        # group membership for metric_diff), so a side's value comes from its counts through the same
        # formula metric_protected and metric_diff count with; anything else is scored candidate by candidate.
        if self.logger.isEnabledFor(logging.DEBUG) or self.disjoint_mask:
            return None
        try:
            formula, lookups = _formulas()[self.metric]
        except (KeyError, TypeError):
            return None
        # The calls dispatch on the class of the rows (data) and, inside, of the predictions: both arrays.
        if any(lookup(name, np.ndarray) is not None for lookup, name in lookups):
            return None
        if self.use_metric_diff and get_calculation_handler("metric_diff", np.ndarray) is not None:
            return None
        positive = self.config.get("positive_outcome_label")
        negative = self.config.get("negative_outcome_label")
        if np.ndim(positive) or np.ndim(negative):
            return None
        n = self.number_of_samples
        try:
            pred = np.asarray(self.predictions)
            label = self.y[:, 0]
            if pred.shape != (n,) or label.shape != (n,):
                return None
            codes = outcome_codes(pred, comparable_cells(label), positive, negative).astype(np.int64)
            if self.use_metric_diff:
                if self.protected is None:
                    return None
                protected = np.asarray(self.protected)
                privileged_rows = group_rows(protected, self.config.get("privileged"))
                unprivileged_rows = group_rows(protected, self.config.get("unprivileged"))
                if privileged_rows.shape != (n,) or unprivileged_rows.shape != (n,):
                    return None
                # Membership 1 = privileged only, 2 = unprivileged only, 3 = both.
                membership = privileged_rows.astype(np.int64) | (unprivileged_rows.astype(np.int64) << 1)
                codes = codes + membership * N_OUTCOME_CODES
        except (TypeError, ValueError, IndexError):
            # What the whole columns cannot do, the per-candidate calls decide (and raise their own errors).
            return None
        n_codes = N_OUTCOME_CODES * (4 if self.use_metric_diff else 1)

        weights = formula_weights(formula, self.use_metric_diff)
        min_samples, maximize = self.min_samples, self.maximize

        def scorer(split_counts: SplitCounts) -> tuple[np.ndarray, np.ndarray]:
            # Every candidate of the column at once: a side's numerator and denominator are exact integer sums of
            # its pattern totals, so each side value is the float the formula gives one candidate at a time.
            left = np.asarray(split_counts.left, dtype=np.int64)
            num_lhs = left.sum(axis=1)
            num_rhs = int(split_counts.totals.sum()) - num_lhs
            valid = (num_lhs >= MIN_SIDE_ROWS) & (num_rhs >= MIN_SIDE_ROWS)
            scores = np.full(len(left), np.nan)
            if valid.any():
                left_sums = left[valid] @ weights
                right_sums = (np.asarray(split_counts.totals, dtype=np.int64) @ weights)[None, :] - left_sums
                scores[valid] = frame_scores(weighted_ratios(left_sums), weighted_ratios(right_sums), num_lhs[valid],
                                             num_rhs[valid], min_samples, maximize)
            return scores, valid

        return SweepPayload(x_codes=codes, n_codes=n_codes, scorer=scorer, rowwise=True)

    def get_title(self) -> str:
        return f"{self.metric_name} metric RCA Decision Tree"


# The built-in metrics over nearest neighbours whose side values the node's neighbour lists give.
_NEIGHBOUR_METRICS = frozenset({"individual_fairness"})

# How many nearest rows of each row a node keeps for its children's lists, and of nodes of at most how many
# times the table's rows in all.
_CANDIDATES = 128
_SEED_ROWS = 1.5
# How many of each row's candidates (its nearest, in order) a child node's groups' own short lists are taken from.
_NEAR = 32
# From how many rows a group keeps candidates for its node's children, takes its lists from its parent's and is
# searched on a thread of its own (fewer cost less searched directly, on the searching thread).
_CANDIDATE_ROWS = 1200

# Up to this many pairs, a side's rows whose lists hold too few side rows are looked up by comparing every pair;
# beyond it a ball tree answers.
_PAIRWISE_LOOKUPS = 50_000_000


class _NodeNeighbours:
    """The nearest rows of each row of one node, over its features standardised once for the node: a side's
    (or a group's) individual fairness takes each of its rows' nearest rows among its own from these lists,
    instead of a scaler and a ball tree fitted again for every side of every candidate.  A row whose list
    holds too few rows of the side is looked up among the side's rows themselves."""

    def __init__(self, data: np.ndarray, pred: np.ndarray, parent: Optional[tuple] = None):
        """``parent``: the parent node's ``_NodeNeighbours`` and the positions of this node's rows among its rows,
        whose candidates this node's lists are taken from where that is proven to give them."""
        from vexo_lanthor.core.metrics.bias.metrics import NUMBER_OF_NEAREST_NEIGHBORS, standardisation

        self.k = NUMBER_OF_NEAREST_NEIGHBORS
        self.pred = pred
        self.groups: tuple = ()
        self.scaled, self.scale = standardisation(data) if len(data) else (data, None)
        self.size = len(data)
        self.parent = parent
        # Each list's candidates (see ``_searched_lists``), by group, kept for the node's children.
        self.candidates: dict = {}
        # Lists over the whole node (None) or over one group's rows (its index in ``groups``), built at first use.
        self._lists: dict = {}
        self._own: Optional[np.ndarray] = None
        self._whole_pred: Optional[np.ndarray] = None
        # Whole-number predictions (labels) sum exactly: a side's gap total is then an integer, the same
        # whichever order its rows are added in, so every threshold's sides can be counted at once.
        self.whole = bool(len(pred)) and bool(np.all(np.isfinite(pred))) and bool(np.all(pred == np.round(pred))) \
            and float(np.max(np.abs(pred))) < 2.0 ** 20

    def lists(self, group: Optional[int] = None) -> tuple[np.ndarray, np.ndarray, Optional[np.ndarray]]:
        """The node's rows (ascending) or, for a group, the group's rows only, and each one's nearest among them
        (itself first) as positions among them: a group's side then finds its rows' neighbours in their own
        lists, not among the other group's entries of the node's lists, so far fewer of its rows are looked up by
        their distances.  With the lists, the rows' predictions as integers (None until
        ``fairness_by_thresholds`` needs them)."""
        found = self._lists.get(group)
        if found is None:
            rows = np.arange(len(self.scaled)) if group is None else np.flatnonzero(self.groups[group])
            width = min(len(rows), 8 * self.k)
            if len(rows) >= self.k:
                lists = self._searched_lists(group, rows, width)
            else:
                lists = np.zeros((len(rows), 0), dtype=np.int64)
            found = self._lists[group] = [rows, lists, None]
        return found[0], found[1], found[2]

    def _searched_lists(self, group: Optional[int], rows: np.ndarray, width: int) -> np.ndarray:
        """``nearest_indices`` of the (group's) rows over the node's points, with each row's candidates kept: its
        ``_CANDIDATES`` nearest rows and a bound every nearer row lies within.  A child node's rows are a subset of
        its parent's, standardised by their own scales: every distance over the child's points is at least the
        least ratio of the parent's scale to the child's squared, times the parent's.  So a row's child rows
        among its parent candidates, measured again, hold every child row nearer than the parent's bound times
        that ratio (less a rounding allowance); where that holds its list's rows and its flag's, its list is the
        one the search gives.  The other rows are searched; the rows whose distances tie are the ball tree's."""
        points = self.scaled[rows]
        if not CANDIDATES_AVAILABLE or self.scale is None or points.shape[1] == 0 or len(rows) < _CANDIDATE_ROWS:
            return np.asarray(nearest_indices(points, width), dtype=np.int64)
        near = min(_NEAR, len(rows), width + 1)
        derived = self._derived(group, rows, points, width, near)
        if derived is None:
            candidates, counts, bound, lists, tied, near_bound = nearest_candidates(
                points, _CANDIDATES, np.arange(len(rows)), width, near)
        else:
            candidates, counts, bound, lists, tied, proven, near_bound = derived
            asked = np.flatnonzero(proven == 0)
            if len(asked):
                found = nearest_candidates(points, _CANDIDATES, asked, width, near)
                for held, value in zip((candidates, counts, bound, lists, tied, near_bound), found):
                    held[asked] = value
        self.candidates[group] = (rows, (candidates, counts, bound), float(np.max(np.abs(points))),
                                  (near, near_bound))
        return tied_to_ball_tree(points, lists, tied)

    def _derived(self, group: Optional[int], rows: np.ndarray, points: np.ndarray, width: int,
                 near: int) -> Optional[tuple]:
        """``derived_candidates`` of the (group's) rows from the parent node's, None where there are none."""
        if self.parent is None:
            return None
        parent, among = self.parent
        return _NodeNeighbours.derive(parent, group, among[rows], points, self.scale, width, near)

    @staticmethod
    def derive(parent: "_NodeNeighbours", group: Optional[int], at: np.ndarray, points: np.ndarray,
               scale: np.ndarray, width: int, near: int = 1, nearest_only: bool = False) -> Optional[tuple]:
        """``derived_candidates`` of rows (standardised as ``points``, by ``scale``) that are the parent node's rows
        ``at`` of the same group, from the parent's candidates of the group (``nearest_only``: each row's first
        few, which hold every row nearer than their own bound: enough for a short list); None where it holds
        none."""
        held = parent.candidates.get(group)
        if held is None or parent.scale is None or len(parent.scale) != len(scale):
            return None
        parent_rows, parent_candidates, parent_extent, (parent_near, near_bound) = held
        if nearest_only:
            parent_candidates = (parent_candidates[0], np.minimum(parent_candidates[1], parent_near), near_bound)
        # Each of the group's rows as a parent row of the same group (the groups are the table's, cut to nodes).
        parent_position = np.full(parent.size, -1, dtype=np.int64)
        parent_position[parent_rows] = np.arange(len(parent_rows))
        parent_at = parent_position[at]
        if np.any(parent_at < 0):
            return None
        child_at = np.full(len(parent_rows), -1, dtype=np.int64)
        child_at[parent_at] = np.arange(len(at))
        ratio = float(np.min(parent.scale / scale)) ** 2
        if not (np.isfinite(ratio) and ratio > 0.0):
            return None
        # Rounding: each scaled value is within a few units in the last place of its size, so a squared distance
        # summed over d features errs by far less than this allowance.
        extent = 1.0 + parent_extent + float(np.max(np.abs(points)))
        slack = 1e-12 * (points.shape[1] + 1) ** 2 * extent ** 2 * max(1.0, ratio)
        return derived_candidates(points, parent_candidates, child_at, parent_at, ratio * (1.0 - 1e-9), slack, width,
                                  near)

    def release_lists(self) -> None:
        """Drop what the node's own search reads, keeping the candidates its children's lists are taken from."""
        self._lists = {}
        self._own = self._whole_pred = None
        self.scaled = self.scaled[:0]
        self.pred = self.pred[:0]
        self.parent = None

    def prepare_predictions(self) -> None:
        """The predictions as integers, shared by every group's lists: made once, before the groups are searched
        side by side."""
        if self._whole_pred is None:
            self._whole_pred = np.rint(self.pred).astype(np.int64)
        if self._own is None:
            self._own = np.rint(self.pred * self.k).astype(np.int64)

    def _row_predictions(self, group: Optional[int]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        rows, lists, row_pred = self.lists(group)
        if row_pred is None:
            # The whole-number predictions as integers once, then taken for the rows (a list entry's prediction
            # is its row's, read through the list by the kernels).
            if self._whole_pred is None:
                self._whole_pred = np.rint(self.pred).astype(np.int64)
            row_pred = self._lists[group][2] = self._whole_pred[rows]
        return rows, lists, row_pred

    def _short_sums(self, rows: np.ndarray, short: np.ndarray) -> np.ndarray:
        """The prediction sums of the nearest ``k`` side rows of ``rows[short]`` among ``rows`` (each row its own
        nearest), by the distances themselves (rows whose lists hold too few side rows)."""
        from sklearn.neighbors import NearestNeighbors

        k = self.k
        if len(short) * len(rows) <= _PAIRWISE_LOOKUPS:
            return side_nearest_sums(self.scaled, self.pred, rows, short, k)
        points, queries = self.scaled[rows], self.scaled[rows[short]]
        search = NearestNeighbors(n_neighbors=k, algorithm="ball_tree").fit(points)
        near = search.kneighbors(queries, return_distance=False)
        return self.pred[rows[near]].sum(axis=1)

    def _value(self, rows: np.ndarray, sums: np.ndarray) -> float:
        """1 minus the mean gap between each row's prediction and its neighbourhood's mean (``sums / k``)."""
        k = self.k
        if self.whole:
            total = int(np.abs(np.rint(self.pred[rows] * k).astype(np.int64) - np.rint(sums).astype(np.int64)).sum())
            return float(1.0 - total / (k * len(rows)))
        return float(1.0 - np.mean(np.abs(self.pred[rows] - sums / k)))

    def fairness(self, side: np.ndarray, group: Optional[int] = None) -> float:
        """1 minus the mean gap between each side row's prediction and the mean prediction of its nearest side
        rows (itself included); NaN for a side of fewer rows than neighbours.  ``side`` lies inside ``group``'s
        rows when a group is given."""
        k = self.k
        if np.count_nonzero(side) < k:
            return np.nan
        members, lists, _ = self.lists(group)
        inside_members = np.asarray(side, dtype=bool)[members]
        at = np.flatnonzero(inside_members)  # the side's rows as positions among the members, ascending
        rows = members[at]
        lists = lists[at]
        inside = inside_members[lists]
        taken = np.cumsum(inside, axis=1)
        chosen = inside & (taken <= k)
        sums = (self.pred[members[lists]] * chosen).sum(axis=1)
        short = np.flatnonzero(taken[:, -1] < k)
        if len(short):
            sums[short] = self._short_sums(rows, short)
        return self._value(rows, sums)

    def fairness_by_thresholds(self, times: np.ndarray, counts: np.ndarray, categorical: np.ndarray,
                               group: Optional[np.ndarray], group_index: Optional[int],
                               needed: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Every candidate's (left, right) fairness of several columns at once (whole-number predictions only),
        each as ``fairness`` gives it: column f's candidates follow the earlier columns' along the candidate axis of
        ``needed`` and of the values returned.  The left side of its candidate ``c`` holds the (group's) rows whose
        ``times[f]`` is at most ``c`` (``categorical[f]``: equal to ``c``), the right side the others (``times[f]``
        is the first threshold a row's value lies at or below, or its category's candidate; ``counts[f]`` where
        none).  ``needed`` ([2, candidates]): the sides whose value is read; the others are not looked up, and
        their value is NaN.

        One native pass reads every side's rows' first side entries from the lists and looks up, by their
        distances, the rows whose lists hold too few; only a side whose lookups would compare very many pairs
        comes back to ``fairness``, which hands those to a ball tree."""
        member = np.ones(times.shape[1], dtype=bool) if group is None else np.asarray(group, dtype=bool)
        rows, lists, row_pred = self._row_predictions(group_index)
        if self._own is None:
            self._own = np.rint(self.pred * self.k).astype(np.int64)
        if len(rows) < self.k:  # every side holds fewer rows than neighbours
            scores = np.full((2, needed.shape[1]), np.nan)
            deferred = np.zeros((2, needed.shape[1]), dtype=np.uint8)
        else:
            # The group's rows alone, in their order: its lists' positions index them, and a side's rows looked
            # up by their distances keep their order (and so how equal distances are broken).
            scores, deferred = side_scores_many(self.scaled[rows], self.pred[rows], self._own[rows], lists,
                                                row_pred, np.ones(len(rows), dtype=bool), times[:, rows], counts,
                                                categorical, self.k, _PAIRWISE_LOOKUPS, needed)
        if deferred.any():
            starts = np.concatenate([[0], np.cumsum(counts)])
            for side, column in zip(*np.nonzero(deferred)):
                f = int(np.searchsorted(starts, column, side="right")) - 1
                c = column - starts[f]
                left = times[f] == c if categorical[f] else times[f] <= c
                scores[side, column] = self.fairness(member & (left if side == 0 else ~left), group_index)
        return scores[0], scores[1]
