"""Recursive issue trees: the proxy, correlation-difference and skew trees that look for segments
of a training table in which a bias measure is strong."""

from __future__ import annotations

import math
from abc import ABC, abstractmethod
from collections import defaultdict
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._ordering import plain, total_key
from vexo_lanthor.core.algorithms import _recursive_tree
from vexo_lanthor.core.algorithms._node_values import as_array
from vexo_lanthor.core.algorithms._recursive_tree import (
    CATEGORICAL,
    CONTINUOUS,
    NO_MASK,
    NodeRows,
    RecursiveNode,
    RowsSplit,
    contains,
    debug,
    equal,
    filled,
    greater,
    less_equal,
    median_candidate,
    node_categories,
    screened_scores,
    searched_columns,
    shown,
    threshold_candidates,
)
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column, quote_text, quote_value
from vexo_lanthor._ordered_view import ordered_columns
from vexo_lanthor._kinds import comparable_kinds
from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.applicability import refuse_unusable_table
from vexo_lanthor.core.datasets.utils import guess_cont_cat_col
from vexo_lanthor.core.measures.measures import cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.kernels.sweep import quantile_grid

__all__ = [
    "BaseIssueDecisionTree",
    "CorrelationIssueDecisionTree",
    "ProxyIssueDecisionTree",
    "SkewIssueDecisionTree",
    "VexoBaseIssueDecisionTree",
]


# ---------------------------------------------------------------------------------------------- helpers


def _is_collection(value: Any) -> bool:
    return isinstance(value, (list, tuple, set, frozenset, np.ndarray, pd.Series, pd.Index))


def _as_collection(value: Any) -> list:
    """A group or class value as the list of its members (a single value is a collection of one)."""
    return list(value) if _is_collection(value) else [value]


def _same(left: Any, right: Any) -> bool:
    if is_missing(left) and is_missing(right):
        return True
    try:
        return bool(left == right)
    except (TypeError, ValueError):
        return False


def _sorted_distinct(values: Any) -> list:
    """The distinct values, ascending; mixed types by (type name, repr); missing values last."""
    distinct = [plain(v) for v in pd.unique(pd.Series(np.asarray(values, dtype=object)))]
    present = [v for v in distinct if not is_missing(v)]
    missing = [v for v in distinct if is_missing(v)]
    try:
        present.sort()
    except TypeError:
        present.sort(key=total_key)
    return present + missing


def _first_other(values: Any, taken: Any, what: str) -> Any:
    """The first sorted distinct value of ``values`` that is none of ``taken`` (removed member by member)."""
    excluded = _as_collection(taken)
    for value in _sorted_distinct(values):
        if not any(_same(value, member) for member in excluded):
            return value
    raise ValueError(f"No value is left for the {what}: the values hold nothing but {shown(excluded)}.")


def _isin(values: Any, group: Any) -> np.ndarray:
    """Element-wise membership of ``values`` in ``group`` (a single value counting as a collection of one)."""
    values = np.asarray(values)
    members = _as_collection(group)
    if values.dtype.kind in "biuf" and all(isinstance(m, (int, float, np.number)) for m in members):
        return np.isin(values, members)
    # Object values (text, mixed types, None) by hashing: numpy would have to sort them.
    return np.asarray(pd.Series(values, dtype=object).isin(members), dtype=bool)


def _positive(outcomes: np.ndarray, positive_class: Any) -> np.ndarray:
    if _is_collection(positive_class):
        return _isin(outcomes, positive_class)
    result = np.asarray(outcomes == positive_class, dtype=bool)
    return np.broadcast_to(result, outcomes.shape) if result.ndim == 0 else result


def _abs_value(result: Any) -> float:
    return abs(float(result.value))


def _own_scorers(tree: Any) -> bool:
    """Whether ``tree`` scores splits with one of the three trees' own scorers (the screen knows only those)."""
    cls = type(tree)
    return any(
        issubclass(cls, family)
        and cls.score_split_continuous is family.score_split_continuous
        and cls.score_split_categorical is family.score_split_categorical
        and cls.calculate_score is family.calculate_score
        for family in (ProxyIssueDecisionTree, CorrelationIssueDecisionTree, SkewIssueDecisionTree)
    )


# ---------------------------------------------------------------------------------------------- node


class BaseIssueDecisionTree(RecursiveNode, ABC):
    """Abstract decision tree"""

    def __init__(
        self,
        x: pd.DataFrame,
        y: Any,
        mask: Any = NO_MASK,
        depth: int = 0,
        min_samples: int = 2,
        max_depth: int = -1,
        build: bool = True,
        segment_name: str = "",
        **kwargs: Any,
    ):
        self.x = x
        self.y = y
        # The node keeps its row positions; its rows of x and y are selected when read.
        self._select_rows(mask)
        self.children: list[BaseIssueDecisionTree] = []
        self.score: float = math.nan
        self.split_column: Optional[int] = None
        self.split_items: list = []
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_features = len(x.columns)
        self.segment_name = segment_name
        self._column_memo: Optional[dict[int, pd.Series]] = None
        self.initialize_score_measure()
        self.score = self.calculate_score()
        if build:
            self._log_expanding()
            self.build_decision_tree()

    # ------------------------------------------------------------------ operations of the concrete trees

    @abstractmethod
    def calculate_score(self) -> float:
        """Returns a score for this node."""

    @abstractmethod
    def find_best_split(self) -> tuple[float, Optional[int], list]:
        """(split score, split column position, split items) of the best split."""

    @abstractmethod
    def initialize_score_measure(self) -> None:
        """Prepares what `calculate_score` needs."""

    def is_valid_segment(self) -> bool:
        return self.isleaf()

    def isleaf(self) -> bool:
        """If the data set passed on has only less than the minimum number of samples, the node is a leaf."""
        return self.number_of_samples < self.min_samples

    # ------------------------------------------------------------------ growth

    def _expand(self) -> list[tuple]:
        """Search this node's split and return its branches, one argument tuple of `create_split_node` each."""
        self.children = []
        if self.isleaf():
            return []
        split_score, self.split_column, self.split_items = self.find_best_split()
        if self.split_column is None:
            # No column could be split (every candidate excluded, constant or NaN).
            return []
        column_name = self.x.columns[self.split_column]
        debug("Best split is for feature ", column_name, " for values ", list(self.split_items),
               " with score ", split_score)
        if self.stop_split() or split_score == 0.0:
            return []
        current_cls = type(self)
        if len(self.split_items) == 1:
            value = self.split_items[0]
            return [
                (less_equal, value, "<=", current_cls, column_name),
                (greater, value, ">", current_cls, column_name),
            ]
        # The rows of every category at once, when the column allows it (one pass, not one per category).
        splits = _recursive_tree.category_split(self, self.split_column, self.split_items)
        if splits is not None:
            return [(split, value, "==", current_cls, column_name, True)
                    for split, value in zip(splits, self.split_items)]
        return [(equal, value, "==", current_cls, column_name, True) for value in self.split_items]

    def _value_text(self, column_name: Any, value: Any, quote_val: bool) -> str:
        text = shown(value)
        encoders = self.config.get("encoders")
        if encoders and column_name in encoders:
            text = shown(encoders[column_name].inverse_transform([int(value)])[0])
        if quote_val and not text.isnumeric():
            text = quote_text(text, quote='"')
        return text

    def _child_arguments(self) -> dict[str, Any]:
        """Constructor arguments beyond the configuration that every child takes from its parent."""
        return {}

    def create_split_node(
        self,
        splitfunc: Callable[[Any, Any], np.ndarray],
        asplit_value: Any,
        split_symbol: str,
        current_cls: type,
        column_name: Any,
        quote_val: bool = False,
    ) -> tuple["BaseIssueDecisionTree", bool]:
        """Create, score and append one child; returns it and whether it is to be expanded."""
        view = getattr(self, "config", {}).get("ordered views", {}).get(self.split_column)
        if view is not None and split_symbol in ("<=", ">"):
            value_text = quote_value(view.bound(asplit_value))
        else:
            value_text = self._value_text(column_name, asplit_value, quote_val)
        if isinstance(splitfunc, RowsSplit):
            child_mask: Any = NodeRows(self._rows[splitfunc.positions])
            count = len(splitfunc.positions)
        else:
            column = self.x.iloc[:, self.split_column]
            child_mask = np.logical_and(self.mask, splitfunc(column, asplit_value))
            count = int(child_mask.sum())
        condition = f"{quote_column(column_name)} {split_symbol} {value_text}"
        child_name = " and ".join(part for part in (self.segment_name, condition) if part)
        debug("Creating split ", child_name)
        # A child holding all of its parent's rows would find the same split again: it is
        # scored but not expanded, which also bounds trees without a depth limit.
        expand = count >= self.min_samples and count < self.number_of_samples
        child = current_cls(
            x=self.x,
            y=self.y,
            mask=child_mask,
            depth=self.depth + 1,
            min_samples=self.min_samples,
            max_depth=self.max_depth,
            segment_name=child_name,
            build=False,
            **self._child_arguments(),
            **self.config,
            **self._memo_argument(),
        )
        self.children.append(child)
        return child, expand

    # ------------------------------------------------------------------ segments

    def _segment_entry(self) -> tuple[str, np.ndarray]:
        return (self.segment_name if self.segment_name != "" else "all"), self.mask

    def get_segments(self) -> dict[str, np.ndarray]:
        """The first valid node on every path from this node, by condition text."""
        result: dict[str, np.ndarray] = {}
        stack: list[BaseIssueDecisionTree] = [self]
        while stack:
            node = stack.pop()
            if node.is_valid_segment():
                key, mask = node._segment_entry()
                result[key] = mask
            else:
                stack.extend(reversed(node.children))
        return result

    def get_all_segments(self) -> dict[str, np.ndarray]:
        """Every node without children below this node, by condition text."""
        result: dict[str, np.ndarray] = {}
        stack: list[BaseIssueDecisionTree] = [self]
        while stack:
            node = stack.pop()
            if not node.children:
                key, mask = node._segment_entry()
                result[key] = mask
            else:
                stack.extend(reversed(node.children))
        return result


# ---------------------------------------------------------------------------------------------- configuration


class VexoBaseIssueDecisionTree(BaseIssueDecisionTree):
    """Abstract decision tree for vexo segmentation"""

    # How the native screen (``_issue_screen``) scores this tree's splits: "issue" for an issue tree
    # whose scorer it does not know; each of the three built-in trees names its own.
    screen_family: Optional[str] = "issue"

    def __init__(
        self,
        x: pd.DataFrame,
        y: Any,
        mask: Any = NO_MASK,
        depth: int = 0,
        min_samples: int = 2,
        max_depth: int = -1,
        build: bool = True,
        segment_name: str = "",
        **kwargs: Any,
    ):
        # Values of the whole table that every node of one tree reads (group flags, columns as arrays).
        if depth == 0:
            # The table is read column by column, by label, from here on.
            refuse_unusable_table(x, f"The segment tree {type(self).__name__}")
            # Lists, dicts and Arrow structs have no hash: read as their texts (one warning each); times of day as
            # the spans since midnight they name: as every other tree and the condition language read them.
            x = comparable_kinds(x)
        memo = kwargs.pop("_memo", None)
        self._memo: dict = {} if memo is None else memo
        self.config = kwargs
        config = self.config
        self.continuous = config.get("continuous", [])
        self.categorical = config.get("categorical", [])
        defaults = {
            "cont_cont_measure": pearsons,
            "cat_cat_measure": cramersv,
            "cat_cont_measure": rankbiserial,
            "binary_cont_measure": pointbiserial,
        }
        for key, default in defaults.items():
            setattr(self, key, config.get(key, default))
            config[key] = getattr(self, key)
        continuous_filled, categorical_filled = filled(self.continuous), filled(self.categorical)
        if not (continuous_filled and categorical_filled):
            # Completed lists keep the table's column order.
            if continuous_filled:
                self.categorical = [c for c in x.columns if not contains(self.continuous, c)]
            elif categorical_filled:
                self.continuous = [c for c in x.columns if not contains(self.categorical, c)]
            else:
                self.categorical, self.continuous = guess_cont_cat_col(x, list(x.columns))
            config["continuous"] = self.continuous
            config["categorical"] = self.categorical
        self.threshold = config.get("threshold", 0.5)
        config["threshold"] = self.threshold
        self.score_feature = config.get("score_feature")
        config["score_feature"] = self.score_feature
        first_column = x.columns[0]
        self.protected = config.get("protected", first_column)
        config["protected"] = self.protected
        # A group or class is missing only when absent or None: 0, False or "" are real
        # labels, and a given list is a group of several values.
        self.privileged = config.get("privileged")
        self.unprivileged = config.get("unprivileged")
        if self.privileged is None or self.unprivileged is None:
            protected_values = x[self.protected]
            if self.unprivileged is None:
                taken = [] if self.privileged is None else self.privileged
                self.unprivileged = _first_other(protected_values, taken, "unprivileged group")
            if self.privileged is None:
                self.privileged = _first_other(protected_values, self.unprivileged, "privileged group")
            config["privileged"] = self.privileged
            config["unprivileged"] = self.unprivileged
        self.positive_class = config.get("positive_class")
        self.negative_class = config.get("negative_class")
        if self.positive_class is None or self.negative_class is None:
            if self.negative_class is None:
                taken = [] if self.positive_class is None else self.positive_class
                self.negative_class = _first_other(y, taken, "negative class")
            if self.positive_class is None:
                self.positive_class = _first_other(y, self.negative_class, "positive class")
            config["positive_class"] = self.positive_class
            config["negative_class"] = self.negative_class
        if depth == 0 and "ordered views" not in config:
            # Every continuous split column is searched through its ordered view (float64: the values where
            # it holds them exactly, else the ranks of the distinct values); the rules name held values.
            searched = [position for position, label in enumerate(x.columns)
                        if self._is_candidate(self.continuous, label) and not contains(self.categorical, label)]
            x, config["ordered views"] = ordered_columns(x, searched)
        super().__init__(
            x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth, build=build,
            segment_name=segment_name, **config,
        )

    def initialize_score_measure(self) -> None:
        if self.score_feature is not None and self.score_feature in self.x.columns:
            self.score_feature_idx = self.x.columns.get_loc(self.score_feature)
            self.score_measure = self.get_measure(self.score_feature_idx)
            debug("Scoring for feature ", self.score_feature, " with index ", self.score_feature_idx,
                   " using measure ", getattr(self.score_measure, "__name__", None))
        else:
            self.score_measure = None

    def isleaf(self) -> bool:
        return self.number_of_samples < self.min_samples or self.score > self.threshold

    def is_valid_segment(self) -> bool:
        return self.score > self.threshold and self.number_of_samples >= self.min_samples

    # ------------------------------------------------------------------ split search

    def find_best_split(self) -> tuple[float, Optional[int], list]:
        best: tuple[float, Optional[int], list] = (-math.inf, None, [])
        self._column_memo = {}
        try:
            for col, kind, candidates, scores in searched_columns(self):
                best = self._pick_split(best, col, kind, candidates, scores)
        finally:
            self._column_memo = None
        return best

    def _is_candidate(self, names: Sequence[Any], label: Any) -> bool:
        return contains(names, label) and label != self.protected and label != self.score_feature

    def _split_candidates(self, col: int) -> Optional[tuple[str, list]]:
        """The kind of column ``col`` and its candidates in this node, or None when it is not tried.

        A categorical column has one candidate, the list of its categories in the node (in
        order of first appearance); a continuous one its ascending thresholds.
        """
        name = self.x.columns[col]
        if self._is_candidate(self.categorical, name):
            debug("Testing split on categorical colummn ", name)
            cat_items = node_categories(self, col)
            if len(cat_items) > 1:
                return CATEGORICAL, [cat_items]
            debug("No split")
            return None
        if self._is_candidate(self.continuous, name):
            debug("Testing split on continuous colummn ", name)
            values = self._node_column(col)
            quantile_step, levels = quantile_grid(self.number_of_samples, self.min_samples)
            quantiles = threshold_candidates(self, col, values, levels)
            if quantiles is not None:
                debug("Quantile Step = ", quantile_step)
                row_values = list(np.unique(quantiles)) if len(levels) else []
                if not row_values:
                    row_values = [median_candidate(values)]
                debug(name, " split values =  ", row_values)
                return CONTINUOUS, row_values
            debug("No split")
        return None

    def _score_column_candidates(self, col: int, kind: str, candidates: list) -> list:
        """The split score of every candidate of column ``col``, in candidate order.

        Without debug logging a native screen may score the column at once; the Python
        scorers then decide every candidate near the best.
        """
        screened = screened_scores(self, col, kind, candidates)
        if screened is not None:
            return screened
        return self._python_column_scores(col, kind, candidates)

    def _screenable(self) -> bool:
        return _own_scorers(self)

    def _python_column_scores(self, col: int, kind: str, candidates: list) -> list:
        """The scorers, candidate by candidate, each followed by its score message."""
        scores = []
        for candidate in candidates:
            if kind == CATEGORICAL:
                score_ = self.score_split_categorical(col)
            else:
                score_ = self.score_split_continuous(candidate, col)
            debug("Split Score = ", score_)
            scores.append(score_)
        return scores

    @staticmethod
    def _pick_split(best: tuple, col: int, kind: str, candidates: list, scores: list) -> tuple:
        """The winner rule: a candidate replaces the best only with a strictly greater score (NaN never)."""
        for candidate, score_ in zip(candidates, scores):
            if score_ > best[0]:
                items = list(candidate) if kind == CATEGORICAL else [candidate]
                best = (score_, col, items)
        return best

    @abstractmethod
    def score_split_categorical(self, split_col_idx: int) -> float:
        """Score of splitting the node by the categories of column ``split_col_idx``."""

    @abstractmethod
    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        """Score of splitting the node's rows of column ``split_col_idx`` at ``<=`` / ``>`` ``split_value``."""

    @abstractmethod
    def score_segment(self, acol: int, segment: Sequence[bool]) -> float:
        """Score of column ``acol`` over the rows of ``segment`` (a mask over all rows)."""

    def get_issue_segments_by_feature(self) -> dict[Any, list[str]]:
        segment_dict = self.get_segments()
        afeature_dict: defaultdict[Any, list[str]] = defaultdict(list)
        for aseg, amask in segment_dict.items():
            for acol in range(self.number_of_features):
                acorr = self.score_segment(acol, amask)
                if acorr > self.threshold:
                    afeature_dict[self.x.columns[acol]].append(aseg)
        return afeature_dict

    def get_measure(self, col1: int) -> Optional[Callable]:
        return None

    def _memoised(self, key: Any, make: Callable[[], Any]) -> Any:
        memo = self._memo
        if key not in memo:
            memo[key] = make()
        return memo[key]

    def _group_flags(self) -> tuple[np.ndarray, np.ndarray]:
        """Whether each row of the table is privileged, and whether it is unprivileged (once per tree)."""
        def make():
            protected = as_array(self.x[self.protected])
            return _isin(protected, self.privileged), _isin(protected, self.unprivileged)

        return self._memoised("group flags", make)

    def _groups(self) -> tuple[np.ndarray, np.ndarray]:
        """The privileged and unprivileged flags of the node's rows."""
        priv, unpriv = self._group_flags()
        return priv[self._rows], unpriv[self._rows]

    def _positive_flags(self) -> np.ndarray:
        """Whether each outcome of ``y`` is of the positive class (once per tree)."""
        return self._memoised("positive flags", lambda: _positive(as_array(self.y), self.positive_class))

    def _y_has_two_values(self) -> bool:
        return self._memoised("y has two values",
                              lambda: len(pd.unique(pd.Series(np.asarray(self.y, dtype=object)))) == 2)

    def _node_targets(self) -> np.ndarray:
        """The node's values of ``y`` as an array (the values of ``y_mask``)."""
        return self._memoised("y array", lambda: as_array(self.y))[self._rows]


# ---------------------------------------------------------------------------------------------- the three trees


class ProxyIssueDecisionTree(VexoBaseIssueDecisionTree):
    """Proxy issue decision tree class."""

    screen_family = "proxy"

    def _measure(self, column_values: np.ndarray, targets: np.ndarray, column_name: Any) -> float:
        # Categorical-first: a categorical column goes first, otherwise the values of y do.
        if contains(self.categorical, column_name):
            return _abs_value(self.score_measure(column_values, targets))
        return _abs_value(self.score_measure(targets, column_values))

    def _score_feature_values(self) -> np.ndarray:
        return as_array(self._node_column(self.x.columns.get_loc(self.score_feature)))

    def calculate_score(self) -> float:
        return self._measure(self._score_feature_values(), self._node_targets(), self.score_feature)

    def score_segment(self, acol: int, segment: Sequence[bool]) -> float:
        rows = np.flatnonzero(np.asarray(segment, dtype=bool))
        column = as_array(self.x.iloc[:, acol])[rows]
        return self._measure(column, as_array(self.y)[rows], self.x.columns[acol])

    def _side(self, split_mask: np.ndarray, split_score: float) -> float:
        if not int(split_mask.sum()) > self.min_samples:
            return split_score
        score_ = self._measure(self._score_feature_values()[split_mask], self._node_targets()[split_mask],
                               self.score_feature)
        return split_score if math.isnan(score_) else max(score_, split_score)

    def score_split_categorical(self, split_col_idx: int) -> float:
        split_score = 0.0
        values = self._node_column(split_col_idx)
        for item in list(values.unique()):
            split_score = self._side(equal(values, item), split_score)
        return split_score

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        values = self._node_column(split_col_idx)
        ids_lhs, ids_rhs = less_equal(values, split_value), greater(values, split_value)
        num_lhs, num_rhs = int(ids_lhs.sum()), int(ids_rhs.sum())
        debug("LHS Split count = ", num_lhs, ", RHS Split count = ", num_rhs)
        if num_rhs < 2 or num_lhs < 2:
            return 0.0
        split_score = self._side(ids_lhs, 0.0)
        return self._side(ids_rhs, split_score)

    def get_measure(self, col1: int) -> Optional[Callable]:
        name = self.x.columns[col1]
        if contains(self.continuous, name):
            return self.binary_cont_measure if self._y_has_two_values() else self.cat_cont_measure
        if contains(self.categorical, name):
            return self.cat_cat_measure
        return self.cont_cont_measure


class CorrelationIssueDecisionTree(VexoBaseIssueDecisionTree):
    """Correlation Difference Decision Tree"""

    screen_family = "correlation"

    def __init__(
        self,
        x: pd.DataFrame,
        y: Any,
        mask: Any = NO_MASK,
        depth: int = 0,
        min_samples: int = 2,
        max_depth: int = -1,
        build: bool = True,
        segment_name: str = "",
        target_continuous: bool = False,
        **kwargs: Any,
    ):
        self.target_continuous = target_continuous
        super().__init__(
            x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth, build=build,
            segment_name=segment_name, **kwargs,
        )

    def _child_arguments(self) -> dict[str, Any]:
        # The measure choice depends on it, so every node of one tree measures alike.
        return {"target_continuous": self.target_continuous}

    def _coefficient(self, feature_values: np.ndarray, targets: np.ndarray) -> float:
        if contains(self.categorical, self.x.columns[self.score_feature_idx]):
            return float(self.score_measure(feature_values, targets).value)
        return float(self.score_measure(targets, feature_values).value)

    def corr_diff_abs(self, amask1: np.ndarray, amask2: np.ndarray) -> float:
        feature = as_array(self._node_column(self.score_feature_idx))
        targets = self._node_targets()
        first = self._coefficient(feature[amask1], targets[amask1])
        second = self._coefficient(feature[amask2], targets[amask2])
        return abs(first - second)

    def _side(self, split_mask: np.ndarray, groups: tuple, split_score: float) -> float:
        priv, unpriv = groups
        score_ = self.corr_diff_abs(split_mask & priv, split_mask & unpriv)
        if math.isnan(score_) or int(split_mask.sum()) < self.min_samples:
            return split_score
        return max(score_, split_score)

    def score_split_categorical(self, split_col_idx: int) -> float:
        split_score = 0.0
        groups = self._groups()
        values = self._node_column(split_col_idx)
        for item in list(values.unique()):
            split_score = self._side(equal(values, item), groups, split_score)
        return split_score

    def score_split_continuous(self, row_value: float, split_col_idx: int) -> float:
        values = self._node_column(split_col_idx)
        ids_lhs, ids_rhs = less_equal(values, row_value), greater(values, row_value)
        if int(ids_rhs.sum()) < 2 or int(ids_lhs.sum()) < 2:
            return 0.0
        groups = self._groups()
        split_score = self._side(ids_lhs, groups, 0.0)
        return self._side(ids_rhs, groups, split_score)

    def score_segment(self, acol: int, segment: Sequence[bool]) -> float:
        segment = np.asarray(segment, dtype=bool)
        protected = as_array(self.x[self.protected])
        mask_priv = segment & _isin(protected, self.privileged)
        mask_unpriv = segment & _isin(protected, self.unprivileged)
        column, targets = as_array(self.x.iloc[:, acol]), as_array(self.y)
        first = self._coefficient(column[mask_priv], targets[mask_priv])
        second = self._coefficient(column[mask_unpriv], targets[mask_unpriv])
        return abs(first - second)

    def calculate_score(self) -> float:
        mask_priv, mask_unpriv = self._groups()
        return self.corr_diff_abs(mask_priv, mask_unpriv)

    def get_measure(self, col1: int) -> Optional[Callable]:
        name = self.x.columns[col1]
        if contains(self.continuous, name) and self.target_continuous:
            return self.cont_cont_measure
        if contains(self.categorical, name) and not self.target_continuous:
            return self.cat_cat_measure
        if not self.target_continuous and self._y_has_two_values():
            return self.binary_cont_measure
        return self.cat_cont_measure


def skew(protected: np.ndarray, outcomes: np.ndarray, rows: np.ndarray, privileged: Any, unprivileged: Any,
         positive_class: Any) -> float:
    """|unprivileged positive rate - privileged positive rate| of the selected rows; an empty group's rate is 0.0."""
    return _skew_of(rows & _isin(protected, privileged), rows & _isin(protected, unprivileged),
                    _positive(outcomes, positive_class))


def _skew_of(mask_priv: np.ndarray, mask_unpriv: np.ndarray, mask_positive: np.ndarray) -> float:
    count = np.count_nonzero
    volume_unpriv = int(count(mask_unpriv))
    volume_priv = int(count(mask_priv))
    unpriv_pos_frac = int(count(mask_unpriv & mask_positive)) / volume_unpriv if volume_unpriv > 0 else 0.0
    priv_pos_frac = int(count(mask_priv & mask_positive)) / volume_priv if volume_priv > 0 else 0.0
    return abs(unpriv_pos_frac - priv_pos_frac)


class SkewIssueDecisionTree(VexoBaseIssueDecisionTree):
    """Skew issue decision tree class."""

    screen_family = "skew"

    def _score_masked_segment(self, masked_segment: Sequence[bool]) -> float:
        segment = np.asarray(masked_segment, dtype=bool)
        priv, unpriv = self._groups()
        return _skew_of(segment & priv, segment & unpriv, self._positive_flags()[self._rows])

    def _side(self, split_mask: np.ndarray, name: Any, value: Any, split_score: float) -> float:
        ascore = self._score_masked_segment(split_mask)
        debug("Scoring for split at feature ", name, " at value ", value, " is ", ascore)
        return max(ascore, split_score)

    def score_split_categorical(self, split_col_idx: int) -> float:
        split_score = 0.0
        name = self.x.columns[split_col_idx]
        values = self._node_column(split_col_idx)
        for item in list(values.unique()):
            split_score = self._side(equal(values, item), name, item, split_score)
        return split_score

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        name = self.x.columns[split_col_idx]
        values = self._node_column(split_col_idx)
        split_score = self._side(less_equal(values, split_value), name, split_value, 0.0)
        return self._side(greater(values, split_value), name, split_value, split_score)

    def calculate_score(self) -> float:
        if type(self).score_segment is not SkewIssueDecisionTree.score_segment:
            return self.score_segment(0, self.mask)
        # The node's own rows: the same counts as score_segment(0, self.mask), without a table-long pass.
        priv, unpriv = self._groups()
        return _skew_of(priv, unpriv, self._positive_flags()[self._rows])

    def score_segment(self, _: int, segment: Sequence[bool]) -> float:
        return skew(as_array(self.x[self.protected]), as_array(self.y), np.asarray(segment, dtype=bool),
                    self.privileged, self.unprivileged, self.positive_class)
