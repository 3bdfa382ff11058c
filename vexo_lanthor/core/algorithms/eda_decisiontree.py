"""The EDA segment tree: segments whose target values are distributed unlike those of all rows,
with their short names and the ranked demographic summary."""

from __future__ import annotations

import logging
import math
import os
from concurrent.futures import ThreadPoolExecutor
from abc import ABC, abstractmethod
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from vexo_lanthor._integers import rule_bound
from vexo_lanthor._ordering import plain
from vexo_lanthor.core.algorithms import _recursive_tree
from vexo_lanthor.core.algorithms.abstract_decision_tree import _instant_clause
from vexo_lanthor._ordered_view import ordered_columns, present_quantiles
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
    column_numbers,
    node_categories,
    not_equal,
    screened_scores,
    searched_columns,
    shown,
    table_category_codes,
    threshold_candidates,
)
from vexo_lanthor._kinds import comparable_kinds
from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.applicability import refuse_unusable_table
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition, quote_column, quote_value
from vexo_lanthor.core.datasets.utils import guess_categorical_labels
from vexo_lanthor.kernels import sweep
from vexo_lanthor.kernels.sweep import quantile_grid

__all__ = ["BaseEDADecisionTree", "VexoBaseEDADecisionTree", "VexoEDADecisionTree"]

SUMMARY_COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]

log = logging.getLogger(__name__)

_CLAUSE_SEPARATOR = " and "

# The one level of a node too small for the grid: its median.
_MEDIAN_LEVEL = np.array([0.5])


def continuous_levels(n: int, min_samples: int) -> tuple[float, np.ndarray]:
    """The quantile step and the fractions at which a node of ``n`` rows takes its continuous candidates:
    the quantiles of the node's present values at these fractions, whatever the column's kind, and nothing
    else.  The grid of `quantile_grid` (at most 99 fractions, each leaving about ``min_samples`` rows or
    more on either side); a node of fewer than ``2 * min_samples`` rows, which no such fraction parts, its
    median.  The count of candidates is so bounded whatever the node's size or count of distinct values
    (never one candidate per value), and the column search and the whole-node search take the same ones."""
    step, levels = quantile_grid(n, min_samples)
    return step, levels if len(levels) else _MEDIAN_LEVEL


# The split functions whose child rows are found among the node's own values.
_COMPARISONS = (less_equal, greater, equal, not_equal)


# ---------------------------------------------------------------------------------------------- helpers


def _quoted(text: str) -> str:
    """``text`` between double quotes, its double quotes and backslashes escaped so that it reads back whole."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _numeric_target(y: Any) -> Any:
    """A target of text ("yes"/"no") as the codes of its sorted values (missing values NaN), so that its
    distributions can be compared; a target of numbers as it is."""
    values = pd.Series(np.asarray(y, dtype=object) if not isinstance(y, pd.Series) else y).infer_objects()
    if pd.api.types.is_numeric_dtype(values.dtype) or pd.api.types.is_bool_dtype(values.dtype):
        return y
    codes, _ = pd.factorize(values, sort=True)
    coded = codes.astype(np.float64)
    coded[codes < 0] = np.nan
    return coded


def _select(values: Any, mask: np.ndarray) -> Any:
    if isinstance(values, pd.Series):
        return values.iloc[np.flatnonzero(mask)]
    return np.asarray(values)[mask]


def _own_scorers(tree: Any) -> bool:
    """Whether ``tree`` scores splits with the tree's own scorers (the screen knows only those)."""
    cls = type(tree)
    return issubclass(cls, VexoEDADecisionTree) and all(
        getattr(cls, name) is getattr(VexoEDADecisionTree, name)
        for name in ("score_split_continuous", "score_split_categorical", "_score_masked_segment", "_score_sides")
    )


def log_enabled_for_debug() -> bool:
    """Whether the trees' debug lines are written (the scorers then log every candidate)."""
    return _recursive_tree.LOG.isEnabledFor(logging.DEBUG)


# ---------------------------------------------------------------------------------------------- node


class BaseEDADecisionTree(RecursiveNode, ABC):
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
        self.children: list[BaseEDADecisionTree] = []
        self.score: float = math.nan
        self.split_column: Optional[int] = None
        self.split_item: Any = None
        self.depth = depth
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.number_of_features = len(x.columns)
        self.segment_name = segment_name
        self._column_memo: Optional[dict[int, pd.Series]] = None
        self.score, self.significance = self._node_score()
        if build:
            self._log_expanding()
            self.build_decision_tree()

    # ------------------------------------------------------------------ the node's rows

    # ------------------------------------------------------------------ operations of the concrete trees

    @abstractmethod
    def is_categorical(self, acolumn: Any) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn: Any) -> bool:
        return True

    @abstractmethod
    def calculate_score(self) -> tuple[float, float]:
        """Returns a score for this node."""
        return 0.0, 1.0

    def _node_score(self) -> tuple[float, Any]:
        """``calculate_score()``, the significance possibly as a `_Deferred` made when first read."""
        return self.calculate_score()

    @property
    def significance(self) -> Any:
        """The node's significance (the p-value of its distance): worked out when first read."""
        value = self._significance
        if isinstance(value, _Deferred):
            value = self._significance = value()
        return value

    @significance.setter
    def significance(self, value: Any) -> None:
        self._significance = value

    def __getstate__(self) -> dict:
        # A node is stored (pickled, copied) with its p-value itself, not the means to work it out.
        _ = self.significance
        return self.__dict__

    @abstractmethod
    def find_best_split(self) -> tuple[float, Optional[int], Any]:
        """(split score, split column position, split value) of the best split; score -inf for none."""

    def is_valid_segment(self) -> bool:
        return False

    def isleaf(self) -> bool:
        return not self.children

    # ------------------------------------------------------------------ growth

    def _expand(self) -> list[tuple]:
        """Search this node's split and return its branches, one argument tuple of `create_split_node` each."""
        self.children = []
        if self.number_of_samples < self.min_samples:
            return []
        split_score, self.split_column, self.split_item = self.find_best_split()
        if self.stop_split() or split_score == -math.inf:
            return []
        column_name = self.x.columns[self.split_column]
        debug("Best split is for feature ", column_name, " for value ", self.split_item, " with score ", split_score)
        current_cls = type(self)
        value = self.split_item
        if self.is_categorical(column_name):
            sides = _recursive_tree.category_sides(self, self.split_column, value)
            same, other = sides if sides is not None else (equal, not_equal)
            return [
                (same, value, "==", current_cls, column_name),
                (other, value, "!=", current_cls, column_name),
            ]
        if self.is_continuous(column_name):
            sides = _recursive_tree.threshold_sides(self, self.split_column, value)
            lower, upper = sides if sides is not None else (less_equal, greater)
            return [
                (lower, value, "<=", current_cls, column_name),
                (upper, value, ">", current_cls, column_name),
            ]
        return []

    def _value_text(self, column_name: Any, value: Any) -> str:
        encoders = self.config.get("encoders")
        if encoders and column_name in encoders:
            return _quoted(shown(encoders[column_name].inverse_transform([value])[0]))
        # The literal the condition language reads back as the value itself: text quoted, numbers bare.
        return quote_value(value)

    def create_split_node(
        self,
        splitfunc: Callable[[Any, Any], np.ndarray],
        split_value: Any,
        split_symbol: str,
        current_cls: type,
        column_name: Any,
    ) -> tuple["BaseEDADecisionTree", bool]:
        """Create, score and append one child; returns it and whether it is to be expanded."""
        view = getattr(self, "config", {}).get("ordered views", {}).get(self.split_column)
        if view is not None and split_symbol in ("<=", ">"):
            value_text = quote_value(view.bound(split_value))
        else:
            value_text = self._value_text(column_name, split_value)
        if isinstance(splitfunc, RowsSplit):
            child_mask: Any = NodeRows(self._rows[splitfunc.positions])
        elif splitfunc in _COMPARISONS:
            # The node's own values compared: the child keeps its rows, not a table-long mask.
            selected = splitfunc(self._node_column(self.split_column), split_value)
            child_mask = NodeRows(self._rows[np.flatnonzero(selected)])
        else:
            column = self.x.iloc[:, self.split_column]
            child_mask = np.logical_and(self.mask, splitfunc(column, split_value))
        clause = f"{quote_column(column_name)} {split_symbol} {value_text}"
        child_name = _CLAUSE_SEPARATOR.join(part for part in (self.segment_name, clause) if part)
        debug("Creating split ", child_name)
        count = len(child_mask.rows) if isinstance(child_mask, NodeRows) else int(child_mask.sum())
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
            **self.config,
            **self._memo_argument(),
        )
        self.children.append(child)
        return child, expand

    # ------------------------------------------------------------------ segments

    def get_segments(self, simplify: bool = True) -> dict[str, tuple[np.ndarray, float, float]]:
        """Every valid node of this subtree in pre-order: name -> (mask, score, significance)."""
        result: dict[str, tuple[np.ndarray, float, float]] = {}
        _work_out_significances(self)
        # The tree's own simplification reads each node's clauses from its parent's and its own last one.
        clauses = _SegmentClauses() if type(self).simplify_segment_name is BaseEDADecisionTree.simplify_segment_name \
            else None
        stack: list[tuple[BaseEDADecisionTree, Any]] = [(self, None)]
        while stack:
            node, parent = stack.pop()
            if clauses is not None:
                clauses.add(node, parent)
            if node.is_valid_segment():
                if node.segment_name == "":
                    key = "all"
                elif simplify and clauses is not None:
                    found = clauses.of(node)
                    key = node.segment_name if found is None else self._simplified_clauses(found)
                elif simplify:
                    key = self.simplify_segment_name(node.segment_name)
                else:
                    key = node.segment_name
                result[key] = (node.mask, node.score, node.significance)
            stack.extend((child, node) for child in reversed(node.children))
        return result

    def simplify_segment_name(self, asegment_name: str) -> str:
        """At most one clause per feature, in a form the condition language reads back to the same rows:
        one equality, the one known category left, the exclusions, or the tightest bounds.

        Features come in order of first appearance and exclusions sorted, so a name does
        not change from one run to the next.
        """
        try:
            clauses = parse_condition(asegment_name)
        except ValueError:
            return asegment_name
        return self._simplified_clauses(clauses)

    def _simplified_clauses(self, clauses: Sequence[Any]) -> str:
        """``simplify_segment_name`` of the name whose clauses (the condition language's) these are."""
        features = list(dict.fromkeys(clause.column for clause in clauses))
        categorical = {str(label): label for label in self.categorical}
        continuous = {str(label) for label in self.continuous}
        cat_sets = self.config.get("cat_sets") or {}
        pieces = []
        for feature in features:
            own = [clause for clause in clauses if clause.column == feature and not clause.negated]
            if feature in categorical:
                pieces.append(self._categorical_clause(feature, own, cat_sets, categorical[feature]))
            if feature in continuous:
                pieces.append(self._continuous_clause(feature, own))
        return " and ".join(piece for piece in pieces if piece)

    def _categorical_clause(self, feature: str, clauses: list, cat_sets: Any, label: Any) -> str:
        column = quote_column(feature)
        text = self._known_text(label)
        eq_cat = [clause.value for clause in clauses if clause.operator == "=="]
        if eq_cat:
            return f"{column} == {text(eq_cat[0])}"
        neq_cat = {text(clause.value) for clause in clauses if clause.operator == "!="}
        if not neq_cat:
            return ""
        if label in cat_sets:
            left = {text(value) for value in cat_sets[label] if not is_missing(value)} - neq_cat
            # A missing value among the known ones is never the one left: equality never selects it.
            if len(left) == 1 and not any(is_missing(value) for value in cat_sets[label]):
                return f"{column} == {next(iter(left))}"
        return " and ".join(f"{column} != {value}" for value in sorted(neq_cat))

    def _known_text(self, label: Any) -> Callable[[Any], str]:
        encoders = self.config.get("encoders")
        if encoders and label in encoders:
            return lambda value: _quoted(shown(value))
        return quote_value

    @staticmethod
    def _continuous_clause(feature: str, clauses: list) -> str:
        column = quote_column(feature)
        if any(isinstance(clause.value, str) for clause in clauses):
            # Instants and spans, written as their text.
            return _instant_clause(column, [(clause.operator, clause.value) for clause in clauses
                                            if clause.operator in ("<=", ">")])
        leq_cat = [rule_bound(clause.value) for clause in clauses if clause.operator == "<="]
        gr_cat = [rule_bound(clause.value) for clause in clauses if clause.operator == ">"]
        # A float's repr is the shortest text that reads back as the same double (30.0, 1e-05, inf).
        bounds = []
        if gr_cat:
            bounds.append(f"{column} > {max(gr_cat)!r}")
        if leq_cat:
            bounds.append(f"{column} <= {min(leq_cat)!r}")
        return " and ".join(bounds)


class _SegmentClauses:
    """The clauses of the nodes' names as the condition language parses them, each node's from its parent's
    and its own last clause (a child's name is its parent's and one clause more), parsed only where asked."""

    def __init__(self):
        self._parent: dict[int, Any] = {}
        self._nodes: dict[int, Any] = {}
        self._found: dict[int, Any] = {}

    def add(self, node: Any, parent: Any) -> None:
        self._nodes[id(node)] = node
        self._parent[id(node)] = parent

    def of(self, node: Any) -> Optional[tuple]:
        """The clauses of ``node``'s name, or None where its name does not parse."""
        path = []
        while id(node) not in self._found:
            path.append(node)
            parent = self._parent.get(id(node))
            if parent is None:
                break
            node = parent
        for current in reversed(path):
            self._found[id(current)] = self._parsed(current)
        return self._found[id(path[0])] if path else self._found[id(node)]

    def _parsed(self, node: Any) -> Optional[tuple]:
        name = node.segment_name
        if name == "":
            return ()  # the root's: no clause
        parent = self._parent.get(id(node))
        inherited = None if parent is None else self._found.get(id(parent))
        if inherited is not None:
            head = parent.segment_name + _CLAUSE_SEPARATOR if parent.segment_name else ""
            if name.startswith(head) and len(name) > len(head):
                try:
                    return tuple(inherited) + tuple(parse_condition(name[len(head):]))
                except ValueError:
                    pass
        try:
            return tuple(parse_condition(name))
        except ValueError:
            return None


# ---------------------------------------------------------------------------------------------- configuration


class VexoBaseEDADecisionTree(BaseEDADecisionTree):
    """Abstract decision tree for vexo segmentation"""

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
        # Values of the whole table that every node of one tree reads (columns as arrays and numbers).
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
        self.distance_metric = config.get("distance_metric", ks_2samp)
        config["distance_metric"] = self.distance_metric
        continuous_filled, categorical_filled = filled(self.continuous), filled(self.categorical)
        if not (continuous_filled and categorical_filled):
            # Completed lists keep the table's column order.
            if continuous_filled:
                self.categorical = [c for c in x.columns if not contains(self.continuous, c)]
            elif categorical_filled:
                self.continuous = [c for c in x.columns if not contains(self.categorical, c)]
            else:
                # The labels themselves: they are looked up again (the text of 0 is not 0).
                self.categorical, self.continuous = guess_categorical_labels(x, list(x.columns))
            config["continuous"] = self.continuous
            config["categorical"] = self.categorical
        if "cat_sets" not in config:
            cat_sets: dict[Any, set] = {}
            encoders = config.get("encoders")
            for acat in self.categorical:
                column = x[acat]
                if encoders and acat in encoders:
                    values = encoders[acat].inverse_transform(column)
                else:
                    values = column
                cat_sets[acat] = {plain(v) for v in pd.unique(np.asarray(values, dtype=object))}
            config["cat_sets"] = cat_sets
        self.threshold = config.get("threshold", 0.05)
        config["threshold"] = self.threshold
        if depth == 0:
            self._targets_missing = _warn_missing_targets(y)
            y = _numeric_target(y)
            # Every continuous column is searched through its ordered view (float64: the values where it holds
            # them exactly, else the ranks of the distinct values); the rules name values of the column's kind.
            searched = [position for position, label in enumerate(x.columns)
                        if contains(self.continuous, label) and not contains(self.categorical, label)]
            source, x, config["ordered views"] = x, *ordered_columns(x, searched)
            # The caller's table, read again at every build (it may have been written to since).
            self._integer_source = (source, searched) if config["ordered views"] else None
            # A build made by this constructor reads what was just read: the table is read again only at a
            # later build (reading it twice here would also hold both readings at once).
            self._read_at_construction = build
        super().__init__(
            x=x, y=y, mask=mask, depth=depth, min_samples=min_samples, max_depth=max_depth, build=build,
            segment_name=segment_name, **config,
        )

    def is_categorical(self, acolumn: Any) -> bool:
        return contains(self.categorical, acolumn)

    def is_continuous(self, acolumn: Any) -> bool:
        return contains(self.continuous, acolumn)

    def build_decision_tree(self) -> None:
        source = getattr(self, "_integer_source", None)
        just_read, self._read_at_construction = getattr(self, "_read_at_construction", False), False
        if self.depth == 0 and source is not None and not just_read:
            # The orders of the last reading are let go first, so that two readings are never held at once.
            self.x = self.config["ordered views"] = None
            self.x, self.config["ordered views"] = ordered_columns(*source)
        super().build_decision_tree()

    def is_valid_segment(self) -> bool:
        # The size first: a node too small to be a segment never needs its p-value.
        return self.number_of_samples >= self.min_samples and bool(self.significance < self.threshold)

    # ------------------------------------------------------------------ split search

    def find_best_split(self) -> tuple[float, Optional[int], Any]:
        best: tuple[float, Optional[int], Any] = (-math.inf, None, None)
        self._column_memo = {}
        try:
            if self.number_of_samples < 4 and _own_scorers(self) and not log_enabled_for_debug():
                # No split of fewer than four rows leaves two on each side, so the scorers give every
                # candidate 0.0 without taking a distance, and the first candidate of the first column
                # that has one wins: the columns after it need not be listed.
                own_candidates = type(self)._split_candidates is VexoBaseEDADecisionTree._split_candidates
                if own_candidates and self.number_of_samples == 1:
                    # One row holds one value per column (a missing one too): no column lists two candidates.
                    return best
                # Read at the first categorical column (a continuous column before it often has a candidate).
                firsts, read = None, not own_candidates
                for col in range(self.number_of_features):
                    if not read and self.is_categorical(self.x.columns[col]):
                        firsts, read = _first_categories(self), True
                    if firsts is not None and col in firsts:
                        first = firsts[col]
                    else:
                        first = self._first_category(col) if own_candidates else None
                    if first is _NO_CANDIDATE:
                        continue
                    if first is not None:
                        return (0.0, col, first[0])
                    found = self._split_candidates(col)
                    if found is not None:
                        return (0.0, col, found[1][0])
                return best
            searched = _counted_node_search(self)
            if searched is not None:
                return searched
            for col, _, candidates, scores in searched_columns(self):
                best = self._pick_split(best, col, candidates, scores)
        finally:
            self._column_memo = None
        return best

    def _first_category(self, col: int) -> Any:
        """For a categorical column coded once per tree: ``(first candidate,)`` of ``_split_candidates``, or
        ``_NO_CANDIDATE`` when it lists none; None for any other column (or a node holding a missing value)."""
        if not self.is_categorical(self.x.columns[col]):
            return None
        coded = table_category_codes(self, col)
        if coded is None:
            return None
        codes, uniques = coded
        node_codes = codes[self._rows].tolist()
        if not node_codes or min(node_codes) < 0:
            return None
        # The categories come in order of first appearance: the first row's comes first.
        if all(code == node_codes[0] for code in node_codes):
            return _NO_CANDIDATE
        return (uniques[node_codes[0]],)

    def _split_candidates(self, col: int) -> Optional[tuple[str, list]]:
        """The kind of column ``col`` and its candidate values in this node, or None when it is not tried."""
        label = self.x.columns[col]
        if self.is_categorical(label):
            debug("Testing split on categorical colummn ", label)
            candidates = node_categories(self, col)
            debug(label, " split values =  ", candidates)
            if len(candidates) > 1:
                return CATEGORICAL, candidates
            debug("No split")
            return None
        if self.is_continuous(label):
            debug("Testing split on continuous colummn ", label)
            # The node's values as a series only where the quantiles need them so (columns not read as numbers).
            values = self._node_column(col) if column_numbers(self, col) is None else None
            quantile_step, levels = continuous_levels(self.number_of_samples, self.min_samples)
            quantiles = threshold_candidates(self, col, values, levels)
            row_values = np.unique(quantiles) if quantiles is not None else np.zeros(0)
            if not len(row_values):
                debug("No split")
                return None
            debug("Quantile Step = ", quantile_step)
            debug(label, " split values =  ", row_values)
            return CONTINUOUS, list(row_values)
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
                score_ = self.score_split_categorical(candidate, col)
                debug("Split Score = ", score_)
            else:
                score_ = self.score_split_continuous(candidate, col)
                debug("Split Score at ", candidate, " = ", score_)
            scores.append(score_)
        return scores

    @staticmethod
    def _pick_split(best: tuple, col: int, candidates: list, scores: list) -> tuple:
        """The winner rule: a candidate replaces the best only with a strictly greater score (NaN never)."""
        for candidate, score_ in zip(candidates, scores):
            if score_ > best[0]:
                best = (score_, col, candidate)
        return best

    @abstractmethod
    def score_split_categorical(self, split_value: Any, split_col_idx: int) -> float:
        """Score of splitting the node into the rows equal to ``split_value`` and the others."""

    @abstractmethod
    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        """Score of splitting the node at ``<=`` / ``>`` ``split_value``."""

    @abstractmethod
    def score_segment(self, segment: Sequence[bool]) -> tuple[float, float]:
        """(distance, significance) of the rows of ``segment`` (a mask over all rows)."""


# ---------------------------------------------------------------------------------------------- counted search

# `_first_category` of a column that offers no split.
_NO_CANDIDATE = object()

# The search methods a tree must keep for its whole node to be searched at once (see `_counted_node_search`).
_SEARCH_METHODS = ("_split_candidates", "_score_column_candidates", "_python_column_scores", "_pick_split",
                   "_screenable")


class _CountedPlan:
    """A tree's columns as the whole-node search reads them, made once per tree: the continuous columns
    compared as float64 numbers in one block, the categorical ones as the codes their categories are listed by.
    A column of another kind (text to compare as numbers, nullable, mixed objects) keeps the column search."""

    def __init__(self, tree: "VexoBaseEDADecisionTree"):
        from vexo_lanthor.core.algorithms import _issue_screen

        self.kinds: list[Optional[str]] = []
        self.fast: list[bool] = []
        continuous, self.codes = [], {}
        self.slot: dict[int, int] = {}
        for col in range(tree.number_of_features):
            label = tree.x.columns[col]
            kind = CATEGORICAL if tree.is_categorical(label) else CONTINUOUS if tree.is_continuous(label) else None
            fast = False
            if kind == CONTINUOUS:
                numbers = column_numbers(tree, col)
                if numbers is not None and _issue_screen.split_numbers(tree, col) is not None:
                    self.slot[col] = len(continuous)
                    continuous.append(numbers)
                    fast = True
            elif kind == CATEGORICAL:
                coded = table_category_codes(tree, col)
                if coded is not None and _issue_screen.split_codes(tree, col) is not None:
                    self.codes[col] = coded
                    fast = True
            self.kinds.append(kind)
            self.fast.append(fast)
        self.block = np.stack(continuous) if continuous else np.zeros((0, len(tree.x.index)))
        self.with_missing = np.isnan(self.block).any(axis=1).tolist()
        # The categorical columns' codes as one block, for one pass over a node's rows.
        self.categorical = list(self.codes)
        self.category_block = np.zeros((len(self.categorical), len(tree.x.index)), dtype=np.int32)
        for position, col in enumerate(self.categorical):
            self.category_block[position] = self.codes[col][0]
        self.category_counts = np.array([len(self.codes[col][1]) for col in self.categorical], dtype=np.int64)
        self.workspace = np.zeros(int(self.category_counts.sum()), dtype=np.int64)
        # Text columns whose missing cells a node lists as one category of its own, where they are of one kind.
        self.text_values: dict[int, np.ndarray] = {}
        for col in self.categorical:
            values = tree.x.iloc[:, col].to_numpy()
            if values.dtype == object and (self.codes[col][0] < 0).any() and \
                    all(type(value) is str for value in values[self.codes[col][0] >= 0]):
                self.text_values[col] = values


def _counted_plan(tree: "VexoBaseEDADecisionTree", members: tuple) -> Optional[_CountedPlan]:
    memo = getattr(tree, "_memo", None)
    if memo is None:
        return None
    plan = memo.get("counted plan")
    if plan is None or plan.member_source is not members[0]:
        plan = memo["counted plan"] = _CountedPlan(tree)
        plan.member_source = members[0]
        # The target's member codes in 32 bits, as the kernels read them.
        plan.members = members[0].astype(np.int32) if len(members[0]) and members[0].max() < 2**31 else members[0]
    return plan


def _first_categories(tree: "VexoBaseEDADecisionTree") -> Optional[dict[int, Any]]:
    """``_first_category`` of every categorical column of a tree searched as a whole node (its plan made), read
    from the plan's codes at once; a column whose node rows hold a missing value is left out.  None without
    a plan."""
    memo = getattr(tree, "_memo", None)
    plan = None if memo is None else memo.get("counted plan")
    if plan is None or not plan.categorical:
        return None
    codes = plan.category_block[:, tree._rows]
    if not codes.shape[1]:
        return None
    complete = (codes >= 0).all(axis=1).tolist()
    varied = (codes != codes[:, :1]).any(axis=1).tolist()
    leading = codes[:, 0].tolist()
    found = {}
    for position, col in enumerate(plan.categorical):
        if complete[position]:
            found[col] = (plan.codes[col][1][leading[position]],) if varied[position] else _NO_CANDIDATE
    return found


class _Sides:
    """Candidate sides of some columns of one kind, padded to one width: per column (row) and candidate, the
    member counts and sizes of the side a split selects (``left``) and of the rest (``right``); ``valid``
    marks the candidates the column lists, ``eligible`` those whose sides both hold two rows or more."""

    __slots__ = ("cols", "candidate", "left", "left_sizes", "right", "right_sizes", "valid", "eligible")

    def __init__(self, cols, candidate, left, right, valid, eligible_also=None):
        self.cols, self.candidate = cols, candidate
        self.left, self.right = left, right
        self.left_sizes, self.right_sizes = left.sum(axis=-1), right.sum(axis=-1)
        self.valid = valid
        self.eligible = valid & (self.left_sizes >= 2) & (self.right_sizes >= 2)
        if eligible_also is not None:
            self.eligible &= eligible_also


def _counted_node_search(tree: "VexoBaseEDADecisionTree") -> Optional[tuple[float, Optional[int], Any]]:
    """The node's best split with a counted distance (the bias EDA pipeline's Hellinger distance), every
    column at once: the candidates the column search lists, each side's member counts from one pass per kind
    of column, the distances of all sides in one call.  The scores, the winner and the tests skipped (drawn in
    column order, around those of the columns searched one by one) are the column search's own.  None where
    the column search must run (another distance, debug logging, a tree with search methods of its own)."""
    from vexo_lanthor.core.algorithms import _issue_screen

    cls = type(tree)
    if log_enabled_for_debug() or not _own_scorers(tree) or not sweep.MEMBERS_NATIVE_AVAILABLE or any(
            getattr(cls, name) is not getattr(VexoBaseEDADecisionTree, name) for name in _SEARCH_METHODS):
        return None
    found = _issue_screen.counted_members(tree)
    if found is None:
        return None
    counted, members = found
    plan = _counted_plan(tree, members)
    if plan is None:
        return None
    k = members[1]
    rows = tree._rows
    n = len(rows)
    payload = plan.members[rows]
    totals = np.bincount(payload, minlength=k)
    _, levels = continuous_levels(n, tree.min_samples)
    groups: list[_Sides] = []
    # Columns without a split; the fast columns in neither are searched on their own.
    no_split: set[int] = set()
    if len(levels) and plan.slot:
        _continuous_sides(tree, plan, rows, payload, totals, k, levels, groups, no_split)
    if plan.categorical:
        _categorical_sides(plan, rows, payload, totals, k, groups, no_split)
    # Every eligible side's distance in one call, the scores folded and scattered back per group.
    chosen_scores = _issue_screen.counted_side_scores(
        counted, members, np.concatenate([g.left[g.eligible] for g in groups]) if groups else np.zeros((0, k)),
        np.concatenate([g.left_sizes[g.eligible] for g in groups]) if groups else np.zeros(0),
        np.concatenate([g.right[g.eligible] for g in groups]) if groups else np.zeros((0, k)),
        np.concatenate([g.right_sizes[g.eligible] for g in groups]) if groups else np.zeros(0))
    searched: dict[int, tuple] = {}
    start = 0
    for group in groups:
        scores = np.where(group.valid, 0.0, -np.inf)
        taken = int(np.count_nonzero(group.eligible))
        scores[group.eligible] = chosen_scores[start: start + taken]
        start += taken
        # The first of the largest scores wins, as candidate by candidate (NaN never).
        scores[np.isnan(scores)] = -np.inf
        best_at = scores.argmax(axis=1)
        best_scores = scores[np.arange(len(scores)), best_at].tolist()
        skips = (2 * np.count_nonzero(group.eligible, axis=1)).tolist()
        for row, col in enumerate(group.cols):
            searched[col] = (best_scores[row], int(best_at[row]), skips[row], group, row)
    best: tuple[float, Optional[int], Any] = (-math.inf, None, None)
    skipped = 0
    for col, kind in enumerate(plan.kinds):
        if kind is None or col in no_split:
            continue
        if col in searched:
            score_, j, skip, group, row = searched[col]
            skipped += skip
            if score_ > best[0]:
                best = (score_, col, group.candidate(row, j))
            continue
        # A column searched on its own: the tests skipped before it are drawn first.
        counted.skip_tests(skipped)
        skipped = 0
        found_column = tree._split_candidates(col)
        if found_column is None:
            continue
        column_kind, candidates = found_column
        best = tree._pick_split(best, col, candidates, tree._score_column_candidates(col, column_kind, candidates))
    counted.skip_tests(skipped)
    return best


def _continuous_sides(tree, plan: _CountedPlan, rows: np.ndarray, payload: np.ndarray, totals: np.ndarray, k: int,
                      levels: np.ndarray, groups: list, no_split: set) -> None:
    """The sides of every fast continuous column's thresholds (see `_counted_node_search`): the candidates
    `threshold_candidates` and `_split_candidates` list, the rows at or below each (``<=``) and the non-missing
    rows above it."""
    quantiles, distinct = sweep.node_quantiles(plan.block, rows, levels)
    cols, lists = [], []
    for col, slot in plan.slot.items():
        if not distinct[slot]:
            # Fewer than two distinct values (a missing value counting as one): no candidate.
            no_split.add(col)
            continue
        if plan.with_missing[slot] and np.isnan(quantiles[slot]).any():
            # The one grid over the present values.
            quantiles[slot] = present_quantiles(plan.block[slot], rows, levels)
        row_values = np.unique(quantiles[slot])
        if not len(row_values):
            no_split.add(col)
            continue
        cols.append(col)
        lists.append(row_values)
    if not cols:
        return
    width = max(len(values_) for values_ in lists)
    thresholds = np.full((len(plan.block), width), np.nan)
    counts = np.zeros(len(plan.block), dtype=np.int64)
    slots = [plan.slot[col] for col in cols]
    for slot, row_values in zip(slots, lists):
        thresholds[slot, : len(row_values)] = np.asarray(row_values, dtype=np.float64)
        counts[slot] = len(row_values)
    below = sweep.slot_counts(plan.block, rows, thresholds, counts, payload, k)[slots, :width]
    present = np.broadcast_to(totals, (len(slots), k)).copy()
    for position, slot in enumerate(slots):
        if plan.with_missing[slot]:
            missing = np.isnan(plan.block[slot, rows])
            if missing.any():
                present[position] -= np.bincount(payload[missing], minlength=k)
    valid = np.arange(width)[None, :] < counts[slots][:, None]
    # A missing threshold holds no row on either side.
    groups.append(_Sides(cols, lambda row, j, lists=lists: lists[row][j], below, present[:, None, :] - below, valid,
                         ~np.isnan(thresholds[slots])))


def _categorical_sides(plan: _CountedPlan, rows: np.ndarray, payload: np.ndarray, totals: np.ndarray, k: int,
                       groups: list, no_split: set) -> None:
    """The sides of every fast categorical column's categories (see `_counted_node_search`): each category's
    rows and the rest of the node, the categories in order of first appearance as `node_categories` lists them
    (a text column's missing cells, of one kind, as one category of no rows).  A column whose missing cells
    the node lists otherwise keeps the column search."""
    order, firsts, counts, distinct, missing, first_missing = sweep.category_member_blocks(
        plan.category_block, plan.category_counts, rows, payload, k, plan.workspace)
    width = order.shape[1]
    plain = (missing == 0) & (distinct >= 2)
    for position in np.flatnonzero((missing == 0) & (distinct < 2)).tolist():
        no_split.add(plan.categorical[position])
    if plain.any():
        picked = np.flatnonzero(plain)
        cols = [plan.categorical[position] for position in picked.tolist()]
        uniques = [plan.codes[col][1] for col in cols]
        orders = order[picked]
        left = counts[picked]
        valid = np.arange(width)[None, :] < distinct[picked][:, None]
        groups.append(_Sides(cols, lambda row, j, uniques=uniques, orders=orders: uniques[row][orders[row, j]], left,
                             totals[None, None, :] - left, valid))
    for position in np.flatnonzero(missing > 0).tolist():
        col = plan.categorical[position]
        values = plan.text_values.get(col)
        if values is None:
            continue
        gaps = values[rows[plan.category_block[position][rows] < 0]]
        kinds = pd.unique(gaps)
        if len(kinds) != 1:
            continue
        d = int(distinct[position])
        # The missing cells' one category, listed where its first cell lies; it holds no side's rows.
        at = int(np.searchsorted(firsts[position, :d], first_missing[position]))
        known = plan.codes[col][1]
        candidates = np.concatenate([known[order[position, :at]], np.array([kinds[0]], dtype=object),
                                     known[order[position, at:d]]])
        if len(candidates) < 2:
            no_split.add(col)
            continue
        left = np.concatenate([counts[position, :at], np.zeros((1, k), dtype=np.int64), counts[position, at:d]])
        listed = np.ones(len(candidates), dtype=bool)
        away = listed.copy()
        away[at] = False
        groups.append(_Sides([col], lambda row, j, candidates=candidates: candidates[j], left[None],
                             totals[None, None, :] - left[None], listed[None], away[None]))


# ---------------------------------------------------------------------------------------------- the tree


def is_mask_subset(asuperset: np.ndarray, asubset: np.ndarray) -> bool:
    """Whether every row of ``asubset`` is a row of ``asuperset``."""
    return int(np.sum(np.logical_and(asuperset, asubset) == asubset)) == len(asuperset)


class VexoEDADecisionTree(VexoBaseEDADecisionTree):
    """EDA segment tree: segments whose target values lie far from those of all rows."""

    # The native screen (``_issue_screen``) scores this tree's splits as an EDA tree.
    screen_family = "eda"

    def build_decision_tree(self) -> None:
        if self._no_segment_by_design():
            debug("No split searched: a target value is missing, so every distance is NaN and no segment is valid")
            return
        super().build_decision_tree()
        # The whole-node search's block of columns and the nodes' counted distance are read by the growth alone
        # (made anew if a search runs again).
        self._memo.pop("counted plan", None)
        self._memo.pop("deferred counted", None)

    def _no_segment_by_design(self) -> bool:
        """Whether no node of this tree can be a segment, whatever its splits: its target misses a value,
        so ks_2samp against all rows' values gives every node a NaN p-value, which is below no threshold.
        The split search (each candidate through scipy, since the native screen takes no NaN) is then
        skipped: it could not change the result."""
        cls = type(self)
        return (self.depth == 0 and getattr(self, "_targets_missing", False) and self.distance_metric is ks_2samp
                and _own_scorers(self) and _is_nan(self.significance)
                and all(getattr(cls, name) is getattr(VexoEDADecisionTree, name)
                        for name in ("calculate_score", "score_segment", "is_valid_segment")))

    def _node_score(self) -> tuple[float, Any]:
        if type(self).calculate_score is not VexoEDADecisionTree.calculate_score:
            return self.calculate_score()
        if type(self).score_segment is not VexoEDADecisionTree.score_segment:
            return self.score_segment(self.mask)
        from vexo_lanthor.core.algorithms import _issue_screen

        # The statistic now; its p-value (scipy's exact one for samples up to 10,000 values, which
        # can take most of a small table's tree) only where it is read.
        exact = _issue_screen.exact_ks(self, self._rows, deferred=True)
        if exact is None:
            # A counted distance's test with its seed drawn now (in the order of the tree's draws), its p-value
            # worked out where it is read, with the other nodes' at once.
            exact = _issue_screen.deferred_counted(self, self._rows)
        if exact is not None:
            statistic, probability = exact
            return statistic, _Deferred(probability)
        return self.calculate_score()

    def calculate_score(self) -> tuple[float, float]:
        if type(self).score_segment is not VexoEDADecisionTree.score_segment:
            return self.score_segment(self.mask)
        from vexo_lanthor.core.algorithms import _issue_screen

        # ks_2samp's own result without its sorts of all target values, where it can be had.
        exact = _issue_screen.exact_ks(self, self._rows)
        if exact is None:
            exact = _issue_screen.exact_counted(self, self._rows)
        if exact is not None:
            return exact
        if self.number_of_samples == 0:
            # A category of no rows (the missing cells' own, which `==` never selects) can still win a
            # node whose every side scores alike; its child has no sample to measure and is no segment.
            return math.nan, math.nan
        # The node's own rows, in table order: what score_segment(self.mask) selects.
        result = self.distance_metric(self._all_targets(), self.y_mask)
        return result[0], result[1]

    def _all_targets(self) -> Any:
        """``y`` as the distance metric reads it: ``ks_2samp`` sorts its samples first, so for it the
        values are handed over sorted once per tree (the same sample, found faster)."""
        if self.distance_metric is not ks_2samp:
            return self.y

        def make():
            values = self.y.to_numpy() if isinstance(self.y, (pd.Series, pd.Index)) else np.asarray(self.y)
            if values.dtype.kind not in "biuf" or values.ndim != 1:
                return None
            return np.sort(values)

        memo = self._memo
        if "sorted y" not in memo:
            memo["sorted y"] = make()
        return self.y if memo["sorted y"] is None else memo["sorted y"]

    def score_segment(self, segment: Sequence[bool]) -> tuple[float, float]:
        result = self.distance_metric(self.y, _select(self.y, np.asarray(segment, dtype=bool)))
        return result[0], result[1]

    def _score_masked_segment(self, masked_segment: Sequence[bool]) -> tuple[float, float]:
        result = self.distance_metric(self.y, _select(self.y_mask, np.asarray(masked_segment, dtype=bool)))
        return result[0], result[1]

    def _side_distance(self, masked_segment: Sequence[bool]) -> Any:
        """Item 0 of ``_score_masked_segment``: what a candidate split is ranked by.

        With ``ks_2samp`` the statistic is the same whatever the method, and the p-value is not
        read here, so the asymptotic one is asked for rather than scipy's exact one (which on
        samples up to 10,000 values costs far more than the statistic)."""
        if self.distance_metric is ks_2samp and (
                type(self)._score_masked_segment is VexoEDADecisionTree._score_masked_segment):
            return ks_2samp(self.y, _select(self.y_mask, np.asarray(masked_segment, dtype=bool)), method="asymp")[0]
        return self._score_masked_segment(masked_segment)[0]

    def _score_sides(self, ids_lhs: np.ndarray, ids_rhs: np.ndarray, split_value: Any, split_col_idx: int) -> float:
        split_score = 0.0
        label = self.x.columns[split_col_idx]
        for side in (ids_lhs, ids_rhs):
            distance = self._side_distance(side)
            debug("Scoring for split at feature ", label, " at value ", split_value, " is ", distance)
            if not split_score > distance:
                split_score = distance
        return split_score

    def score_split_categorical(self, split_value: Any, split_col_idx: int) -> float:
        values = self._node_column(split_col_idx)
        ids_lhs, ids_rhs = equal(values, split_value), not_equal(values, split_value)
        if ids_rhs.sum() < 2 or ids_lhs.sum() < 2:
            return 0.0
        return self._score_sides(ids_lhs, ids_rhs, split_value, split_col_idx)

    def score_split_continuous(self, split_value: float, split_col_idx: int) -> float:
        values = self._node_column(split_col_idx)
        ids_lhs, ids_rhs = less_equal(values, split_value), greater(values, split_value)
        num_lhs, num_rhs = int(ids_lhs.sum()), int(ids_rhs.sum())
        debug(" <= ", split_value, " = ", num_lhs, " , > ", split_value, " = ", num_rhs)
        if num_rhs < 2 or num_lhs < 2:
            return 0.0
        return self._score_sides(ids_lhs, ids_rhs, split_value, split_col_idx)

    # ------------------------------------------------------------------ summary

    def get_demographic_summary(self, merge_subsegments: bool = True) -> pd.DataFrame:
        """The reported segments, most distant first: name, size, distance, p-value and row mask."""
        segs = self.get_segments()

        def by_distance(entry: tuple) -> tuple:
            score = entry[1][1]
            return (1, 0.0) if _is_nan(score) else (0, -score)

        segs_sorted_distance = sorted(segs.items(), key=by_distance)
        demographic_analysis_summary = pd.DataFrame(
            {
                "segment": [name for name, _ in segs_sorted_distance],
                "sample_size": [int(np.sum(mask)) for _, (mask, _, _) in segs_sorted_distance],
                "distance": [plain(score) for _, (_, score, _) in segs_sorted_distance],
                "pvalue": [plain(significance) for _, (_, _, significance) in segs_sorted_distance],
                "segment_mask": [mask for _, (mask, _, _) in segs_sorted_distance],
            },
            columns=SUMMARY_COLUMNS,
        )
        if not merge_subsegments:
            return demographic_analysis_summary
        segment_mask_dict = {name: mask for name, (mask, _, _) in segs_sorted_distance}
        return self._consolidate_segments(self.y, segment_mask_dict, demographic_analysis_summary)

    def _consolidate_segments(self, y: Any, segments: dict, analysis_summary: pd.DataFrame) -> pd.DataFrame:
        """``analysis_summary`` without the segments that lie inside another one and do not differ from it."""
        consolidated_analysis = analysis_summary.sort_values("sample_size", ascending=False, kind="stable")
        cindex = list(consolidated_analysis.index)
        names = analysis_summary["segment"].to_dict()
        merge_candidates: set = set()
        from vexo_lanthor.core.algorithms import _issue_screen

        logged = _recursive_tree.LOG.isEnabledFor(logging.DEBUG)
        rows = {label: _row_positions(segments[names[label]]) for label in cindex}
        # The pairs are tested in the order of the two loops over cindex (a permutation test draws from
        # numpy's global generator in that order); only pairs whose inner segment lies inside the outer one
        # are tested, and those are found at once rather than by comparing every pair of masks.
        inside = _segments_inside(cindex, rows, len(next(iter(segments.values()))) if segments else 0)
        # A pair whose inner segment is merged already cannot change the result: with the tree's own
        # distances it is not measured (the Hellinger test still draws its seed, for the tests after it).
        counted = _issue_screen._counted(self) if y is self.y else None
        known = y is self.y and (counted is not None or self.distance_metric is ks_2samp) and not logged
        for outer in cindex:
            outer_name = names[outer]
            amask_super = segments[outer_name]
            outer_rows, kept = rows[outer], {}
            debug("Checking for subsets of |", outer_name, "|")
            if counted is not None and known:
                tested = [inner for inner in inside[outer]
                          if not (inner < outer and len(rows[inner]) == len(outer_rows))]
                # Every pair of this segment tested at once, each drawing its seed in turn (a pair whose inner
                # segment is merged already only draws it).
                significances = _issue_screen.counted_significances(
                    self, [rows[inner] for inner in tested], outer_rows,
                    np.array([inner not in merge_candidates for inner in tested], dtype=bool))
                if significances is not None:
                    merge_candidates.update(inner for inner, significance in zip(tested, significances.tolist())
                                            if significance > self.threshold)
                    continue
            for inner in inside[outer]:
                inner_name = names[inner]
                amask_current = segments[inner_name]
                if inner < outer and len(rows[inner]) == len(outer_rows):
                    # Of two segments with the same rows the earlier one stays.
                    continue
                if known and inner in merge_candidates:
                    if counted is not None:
                        counted.skip_tests(1)
                    continue
                # Only the p-value's side of the threshold matters here.
                # (Without debug logging, a p-value that a cap puts far below the threshold is not
                # worked out: only the comparison's verdict is used.)
                exact = None
                if y is self.y:
                    exact = _issue_screen.exact_ks(self, rows[inner], outer_rows, kept, threshold=self.threshold,
                                                   bound_exact=not logged)
                    if exact is None:
                        exact = _issue_screen.exact_counted(self, rows[inner], outer_rows, kept)
                distance, significance = exact if exact is not None else \
                    self.distance_metric(_select(y, amask_super), _select(y, amask_current))[:2]
                debug("|", inner_name, "| is ", distance, " away from |", outer_name, "| with significance ",
                       significance, ".")
                if significance > self.threshold:
                    merge_candidates.add(inner)
        res = analysis_summary[~analysis_summary.index.isin(merge_candidates)]
        return res.reset_index(drop=True)


def _row_positions(mask: Any) -> np.ndarray:
    """The positions of a mask's rows, ascending, in 32 bits where they fit."""
    mask = np.asarray(mask, dtype=bool)
    rows = np.flatnonzero(mask)
    return rows.astype(np.int32) if len(mask) < 2**31 else rows


# The rows two segments share are counted over this many stretches of the table at most.
_SHARED_STRETCHES = 8


def _segments_inside(order: list, rows: dict, n_rows: int) -> dict:
    """For every segment label of ``order``: the other labels whose rows all lie among its rows, in ``order``.

    The rows two segments share are counted for the pairs that share any (a sparse product of the
    segment-by-row incidence with itself): a segment tree's segments share rows only along one branch.
    The product is summed over stretches of the table's rows, so that no incidence of all the
    segments' rows is held at once.  A segment without rows lies inside every other.
    """
    from scipy import sparse

    sizes = np.array([len(rows[label]) for label in order], dtype=np.int64)
    dtype = np.int64 if n_rows >= 2**31 else np.int32
    stretch = max(1, -(-n_rows // _SHARED_STRETCHES))
    shared = sparse.csr_matrix((len(order), len(order)), dtype=dtype)
    for start in range(0, n_rows, stretch):
        end = min(start + stretch, n_rows)
        pieces = []
        for label in order:
            positions = rows[label]
            lo, hi = np.searchsorted(positions, [start, end])
            pieces.append(positions[lo:hi])
        counts = np.array([len(piece) for piece in pieces], dtype=np.int64)
        if not counts.any():
            continue
        indices = np.concatenate(pieces).astype(dtype) - dtype(start)
        incidence = sparse.csr_matrix(
            (np.ones(len(indices), dtype=dtype), indices, np.concatenate([[0], np.cumsum(counts)]).astype(dtype)),
            shape=(len(order), end - start))
        shared = shared + incidence @ incidence.T
    shared = shared.tocoo()
    within = (shared.data == sizes[shared.row]) & (shared.row != shared.col)
    empty = np.flatnonzero(sizes == 0)
    inner = np.concatenate([shared.row[within], np.tile(empty, len(order))])
    outer = np.concatenate([shared.col[within], np.repeat(np.arange(len(order)), len(empty))])
    keep = inner != outer
    inner, outer = inner[keep], outer[keep]
    pairs = np.lexsort((inner, outer))
    found: dict = {label: [] for label in order}
    for o, i in zip(outer[pairs].tolist(), inner[pairs].tolist()):
        found[order[o]].append(order[i])
    return found


def _warn_missing_targets(y: Any) -> bool:
    """One warning for a target with missing values: every distance to all rows' values takes them
    as they are, which with ks_2samp gives NaN and so no segment.  Whether any value is missing."""
    missing = pd.isna(y.to_numpy() if isinstance(y, (pd.Series, pd.Index)) else np.asarray(y, dtype=object))
    count = int(np.count_nonzero(missing))
    if count:
        log.warning(f"EDA tree: {count} of {len(missing)} target values are missing; the distances are taken "
                    "with them (ks_2samp then gives NaN), so no segment can be found.")
    return bool(count)


def _work_out_significances(root: "BaseEDADecisionTree") -> None:
    """The p-values not yet worked out of the nodes large enough to be segments: those that can be worked out
    together (``settle_together``) at once, the others on several threads (scipy's exact p-value runs without
    the interpreter lock); each is the one its node would work out."""
    pending = []
    stack = [root]
    while stack:
        node = stack.pop()
        stack.extend(node.children)
        if isinstance(node.__dict__.get("_significance"), _Deferred) and node.number_of_samples >= node.min_samples:
            pending.append(node)
    # Tests that can be worked out together (the counted distance's), one call per kind.
    together: dict = {}
    for node in pending:
        settle = getattr(node._significance.compute, "settle_together", None)
        if settle is not None:
            together.setdefault(settle, []).append(node)
    for settle, nodes in together.items():
        for node, value in zip(nodes, settle([node._significance.compute for node in nodes])):
            node._significance = value
    if together:
        pending = [node for node in pending if isinstance(node.__dict__.get("_significance"), _Deferred)]
    workers = min(os.process_cpu_count() or 1, 8, len(pending))
    if workers < 2:
        return
    with ThreadPoolExecutor(max_workers=workers) as pool:
        values = list(pool.map(lambda node: node._significance(), pending))
    for node, value in zip(pending, values):
        node._significance = value


class _Deferred:
    """A value worked out by ``compute()`` when first asked for."""

    __slots__ = ("compute",)

    def __init__(self, compute: Callable[[], Any]):
        self.compute = compute

    def __call__(self) -> Any:
        return self.compute()


def _is_nan(value: Any) -> bool:
    try:
        return bool(np.isnan(value))
    except (TypeError, ValueError):
        return False
