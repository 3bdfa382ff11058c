"""The in-memory segment tree core: nodes, growth, split search, stop rules, segment
extraction, rule simplification and DOT drawing, which the drift, metric and bias trees derive from.
"""

from __future__ import annotations

import bisect
import functools
import logging
import math
import re
from abc import ABCMeta, abstractmethod
from collections.abc import Mapping
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms._plain_values import (numeric_labels,
                                                        plain_column, plain_table)
from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, SCORE_ABS_TOLERANCE, same_score
from vexo_lanthor.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vexo_lanthor._chance import branch_settled, past_chance
from vexo_lanthor._missing import is_missing
from vexo_lanthor.core.applicability import refuse_unusable_table, warn_not_applicable
from vexo_lanthor.core.datasets.pandas.condition_language import (CLAUSE_SEPARATOR, leading_clauses,
                                                                   parse_condition, quote_column, quote_text,
                                                                   quote_value)
from vexo_lanthor.core.datasets.utils import guess_categorical_labels
from vexo_lanthor._kinds import plain_kinds
from vexo_lanthor._ordered_view import one_zero_frame, ordered_columns, ordered_like
from vexo_lanthor.kernels import sweep
from vexo_lanthor._integers import rule_bound
from vexo_lanthor._ordering import plain, plain_text, total_key

__all__ = ["BaseDecisionTree", "TreeNode", "VexoBaseDecisionTree"]

AND_PATTERN = r"""\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)"""
WHITESPACE_PATTERN = r"""\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$)"""


def _equal(left: Any, right: Any) -> np.ndarray:
    return left == right


def _not_equal(left: Any, right: Any) -> np.ndarray:
    return left != right


def _less_equal(left: Any, right: Any) -> np.ndarray:
    return left <= right


def _greater(left: Any, right: Any) -> np.ndarray:
    return left > right


class TreeNode:
    """One node: the positions of its rows in ``x`` and ``y``, its rule, score and links.

    A node keeps row positions only; ``x_mask`` and ``y_mask`` are built from them when
    asked for. Full-length masks per node would hold rows x nodes bytes, gigabytes for
    a deep tree over a large table.
    """

    def __init__(self, x_mask=None, y_mask=None, depth: int = 0, segment_name: str = "", **kwargs: Any):
        x_mask = x_mask if x_mask is not None else np.zeros(0, dtype=bool)
        self.x_int_mask = np.flatnonzero(x_mask)
        self._x_length = len(x_mask)
        if y_mask is None:
            self.y_int_mask, self._y_length = self.x_int_mask, None
        else:
            self.y_int_mask, self._y_length = np.flatnonzero(y_mask), len(y_mask)
        self.child_indices: list[int] = []
        self.parent_index = -1
        self.score: Any = None
        self.segment_name = segment_name
        self.number_of_samples = len(self.x_int_mask)
        self.depth = depth

    @classmethod
    def of_rows(cls, x_rows: np.ndarray, x_length: int, y_rows: Optional[np.ndarray] = None,
                y_length: Optional[int] = None, depth: int = 0, segment_name: str = "") -> "TreeNode":
        """A node from its row positions (ascending) in tables of ``x_length`` and ``y_length`` rows.

        Without ``y_rows`` the node selects the same positions of ``y`` as of ``x``.
        """
        node = cls(depth=depth, segment_name=segment_name)
        node.x_int_mask, node._x_length = x_rows, x_length
        if y_rows is None:
            node.y_int_mask, node._y_length = x_rows, None
        else:
            node.y_int_mask, node._y_length = y_rows, y_length
        node.number_of_samples = len(x_rows)
        return node

    @property
    def x_mask(self) -> np.ndarray:
        """The node's rows as a boolean mask over ``x`` (a new array at every call)."""
        return _mask(self.x_int_mask, self._x_length)

    @property
    def y_mask(self) -> np.ndarray:
        """The node's rows as a boolean mask over ``y`` (a new array at every call)."""
        if self._y_length is None:
            return self.x_mask
        return _mask(self.y_int_mask, self._y_length)

    def isleaf(self) -> bool:
        return not self.child_indices


def _rows_meeting(table: np.ndarray, column: int, rows: np.ndarray, splitfunc: Callable[[Any, Any], Any],
                  split_value: Any) -> np.ndarray:
    """The positions among ``rows`` whose value in ``column`` meets ``splitfunc``."""
    meets = np.broadcast_to(np.asarray(splitfunc(table[rows, column], split_value), dtype=bool), rows.shape)
    return rows[meets]


def as_table(values: Any) -> Any:
    """A Series as the one-column table it is (an unnamed one's column is labelled 0); anything else as it is."""
    return values.to_frame() if isinstance(values, pd.Series) else values


def _refuse_unusable_tables(tree: str, x: Any, y: Any) -> None:
    """Refuse a feature table without rows and either table with repeated column labels."""
    refuse_unusable_table(x, f"The segment tree {tree}")
    if isinstance(y, pd.DataFrame):
        refuse_unusable_table(y, f"The segment tree {tree}", needs_rows=False)


def _mask(positions: np.ndarray, length: int) -> np.ndarray:
    mask = np.zeros(length, dtype=bool)
    mask[positions] = True
    return mask


def node_memoised(method: Callable) -> Callable:
    """Memoise a per-node accessor for one node at a time.

    The split search asks for the same columns of one node again and again; asking
    about another node frees the results held for the previous one, and a finished
    build frees the last. The results live in the tree, so no memo keeps a tree alive.
    """
    name = method.__name__

    @functools.wraps(method)
    def memoised(self, anode, *args, **kwargs):
        held = self.__dict__.get("_node_memo")
        if held is None or held[0] is not anode:
            held = self.__dict__["_node_memo"] = (anode, {})
        key = (name, args, tuple(sorted(kwargs.items())))
        table = held[1]
        try:
            return table[key]
        except KeyError:
            pass
        result = method(self, anode, *args, **kwargs)
        table[key] = result
        return result

    return memoised


def forget_node_memo(tree: Any) -> None:
    """Free the per-node results ``tree`` holds."""
    tree.__dict__.pop("_node_memo", None)


class BaseDecisionTree(metaclass=ABCMeta):
    """Greedy binary segment tree over two in-memory tables; subclasses supply the scores."""

    # The fewest ``x`` rows a side of a category split must hold for ``score_split`` to score it (None:
    # every category is scored).  A category holding fewer rows, or leaving fewer beside it, is not
    # offered: an id column has one row per category, and scoring each of them costs a pass over the node.
    smallest_side: Optional[int] = None
    # Per column position: the ordered view its continuous search reads (see `ordered_columns`).
    _ordered_views: dict = {}

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        min_samples: int = 2,
        max_depth: int = -1,
        disjoint_mask: bool = False,
        **kwargs: Any,
    ):
        x, y = plain_kinds(x), plain_kinds(y)
        _refuse_unusable_tables(type(self).__name__, x, y)
        # Nullable columns are read as plain ones (NA as NaN) here, once for every tree.
        self.x = plain_table(x)
        self.y = plain_table(y)
        self.x_columns = list(x.columns)
        self.y_columns = list(y.columns)
        self.nodes: list[TreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.number_of_samples, self.number_of_features = self.x.shape
        self.logger = logging.getLogger(type(self).__name__)
        self._sweep_plan: Any = None
        self._category_codes: dict[int, Any] = {}

    # ------------------------------------------------------------------ hooks of the concrete trees

    @abstractmethod
    def is_categorical(self, acolumn: str) -> bool:
        return False

    @abstractmethod
    def is_continuous(self, acolumn: str) -> bool:
        return True

    def is_split_feature(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self, anode: TreeNode) -> Any:
        return None

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        """true if the first score is better than the second"""
        return ascore1 > ascore2

    @abstractmethod
    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return None

    @abstractmethod
    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        return None

    def sweep_payload(self) -> Optional[sweep.SweepPayload]:
        """Opt-in to the native split sweep: per-row payload codes and a vectorised scorer.

        ``None`` (the default) keeps the search candidate by candidate through
        ``score_split_categorical`` and ``score_split_continuous``.
        """
        return None

    def score_candidates(self, anode: TreeNode, feature: str, split_function: Callable, split_symbol: str,
                         candidates: np.ndarray) -> Optional[Sequence[Any]]:
        """Every candidate's split score at once, as ``score_split`` gives each, or None to score them one by one.

        A tree whose measure can share work between the candidates of a node (one sort of the node's values
        for all of them) answers here; the search picks among the scores exactly as among single ones.
        """
        return None

    def rival_scores(self, anode: TreeNode, feature: str, split_function: Callable, split_symbol: str,
                     candidates: np.ndarray, best_score: Any) -> Optional[Sequence[Any]]:
        """The scores the search picks among, given the best split score met before (None for none): by default
        `score_candidates`'. A tree may give a candidate it shows the search cannot keep a stand-in that loses
        to every score, as long as the search keeps the candidate it keeps over every candidate's own score."""
        return self.score_candidates(anode, feature, split_function, split_symbol, candidates)

    # ------------------------------------------------------------------ best split

    def find_best_split(self, anode: TreeNode) -> Optional[tuple[str, Any, Any]]:
        """The best (feature, value, score) over every split feature's candidates, or None."""
        plan = self._usable_sweep_plan()
        if plan is not None:
            found = plan.find_best_split(self, anode)
            if found is not sweep.NOT_HANDLED:
                return found
        return self._find_best_split_by_candidates(anode)

    def _batch_best(self, batch: Optional[list], best_score: Any) -> tuple[bool, Optional[int]]:
        """(True, the position of the candidate of ``batch`` that the loop by `better_split_score` would keep, or
        None for none) given the best score so far, found at once where the scores are floats (None: no score)
        and the tree ranks them by the plain comparison; (False, None) where the loop decides."""
        if (batch is None or type(self).better_split_score is not VexoBaseDecisionTree.better_split_score
                or self.rounding_ties or not set(map(type, batch)) <= _FLOAT_SCORES
                or type(best_score) not in _FLOAT_SCORES):
            return False, None
        values = np.array(batch, dtype=object)
        kept = np.flatnonzero(values != None)  # noqa: E711 (each cell compared)
        held = values[kept].astype(np.float64)
        if best_score is not None:
            # The best so far leads: a candidate is kept only where it is better.
            at = sweep.kept_position(np.concatenate([[best_score], held]), self.maximize)
            return True, None if at == 0 else int(kept[at - 1])
        return True, int(kept[sweep.kept_position(held, self.maximize)]) if len(kept) else None

    def _refuse_split_feature(self, feature: Any) -> None:
        """A continuous feature whose values are not numbers (instants, text) is no split feature of this
        tree: one warning names it, and the search goes on over the others."""
        self.__dict__.setdefault("_refused_features", set()).add(feature)
        warn_not_applicable("Split search", self.get_title(), feature, "it holds values that are not numbers")

    def _usable_sweep_plan(self) -> Optional[sweep.SweepPlan]:
        # The sweep picks by the configured tree's rule and logs nothing, so
        # a tree that orders scores its own way, or whose search is being
        # traced, takes the candidate-by-candidate path.
        if type(self).better_split_score is not VexoBaseDecisionTree.better_split_score:
            return None
        if self.logger.isEnabledFor(logging.DEBUG):
            return None
        if self._sweep_plan is None:
            payload = self.sweep_payload()
            self._sweep_plan = sweep.SweepPlan.prepare(self, payload) if payload is not None else False
        return self._sweep_plan or None

    def _split_columns(self):
        """(index, name) of each column the split search reads, in the columns' order."""
        for index in range(self.number_of_features):
            feature = self.x_columns[index]
            if not self.is_split_feature(feature) or feature in self.__dict__.get("_refused_features", ()):
                continue
            yield index, feature

    def _searched_features(self, anode: TreeNode):
        """(index, name, the node's values) of each column the split search reads, in the columns' order."""
        for index, feature in self._split_columns():
            yield index, feature, self.get_x_masked_feature(anode=anode, afeature=feature)

    def _find_best_split_by_candidates(self, anode: TreeNode) -> Optional[tuple[str, Any, Any]]:
        log = self.logger
        debug = log.isEnabledFor(logging.DEBUG)
        best_score: Any = None
        best_split: Optional[tuple[str, Any, Any]] = None
        for index, feature, values in self._searched_features(anode):
            if self.is_categorical(feature):
                if debug:
                    candidates = _categories(values)
                    distinct = len(candidates)
                    log.debug('Testing split on categorical colummn "%s"', feature)
                    log.debug('"%s" split values =  %s', feature, candidates)
                else:
                    distinct, candidates = self._offered_categories(anode, index, values)
                if distinct > 1:
                    batch = None if debug else self.rival_scores(anode, feature, _equal, "==", candidates,
                                                                 best_score)
                    decided, at = self._batch_best(batch, best_score)
                    if decided:
                        if at is not None:
                            best_score, best_split = batch[at], (feature, candidates[at], batch[at])
                        continue
                    for position, value in enumerate(candidates):
                        if batch is not None:
                            score = batch[position]
                        else:
                            score = self.score_split_categorical(anode, value, feature)
                        if debug:
                            log.debug("Split Score = %s", score)
                        if self.better_split_score(score, best_score):
                            if debug:
                                log.debug('Previous Best Split "%s"', best_split)
                            best_score, best_split = score, (feature, value, score)
                elif debug:
                    log.debug("No split")
            elif self.is_continuous(feature):
                if debug:
                    log.debug("Testing split on continuous colummn %s", feature)
                # A continuous column is searched through its ordered view (float64), also inside a table of
                # objects (beside text columns).
                try:
                    numbers = np.asarray(values, dtype=np.float64)
                except (TypeError, ValueError):
                    self._refuse_split_feature(feature)
                    continue
                if len(np.unique(numbers)) > 1:
                    candidates = self._continuous_candidates(feature, numbers, debug)
                    if debug:
                        log.debug("%s split values =  %s , %s", feature, candidates, len(candidates))
                    batch = None if debug else self.rival_scores(anode, feature, _less_equal, "<=", candidates,
                                                                 best_score)
                    decided, at = self._batch_best(batch, best_score)
                    if decided:
                        if at is not None:
                            best_score, best_split = batch[at], (feature, candidates[at], batch[at])
                        continue
                    for position, value in enumerate(candidates):
                        if batch is not None:
                            score = batch[position]
                        else:
                            score = self.score_split_continuous(anode, value, feature)
                        if debug:
                            log.debug("Split Score at %s = %s", value, score)
                        if self.better_split_score(score, best_score):
                            if debug:
                                log.debug('Previous Best Split "%s"', best_split)
                            best_score, best_split = score, (feature, value, score)
                elif debug:
                    log.debug("No split")
            if debug:
                log.debug('Best Split "%s"', best_split)
        return best_split

    def _offered_categories(self, anode: TreeNode, column: int, values: np.ndarray) -> tuple[int, np.ndarray]:
        """The number of categories the node holds and those whose split ``score_split`` can score, in order.

        The column is coded once per build; a node counts its rows per code in one pass.  A
        category whose side, or the rest of the node beside it, holds fewer than
        ``smallest_side`` rows is left out, as is a NaN category (== selects no row).  Columns
        the coding cannot take offer every category.
        """
        found = self._offered_codes(anode, column)
        if found is None:
            candidates = _categories(values)
            return len(candidates), candidates
        present, uniques, offered = found
        return present, uniques[offered]

    def _offered_codes(self, anode: TreeNode, column: int) -> Optional[tuple[int, np.ndarray, np.ndarray]]:
        """`_offered_categories` of a coded column: the number of categories the node holds, the column's
        categories and which of them are offered; None for a column the coding cannot take."""
        smallest = self.smallest_side
        if smallest is None:
            return None
        if column not in self._category_codes:
            found = sweep.category_codes(self.x[:, column])
            # Codes, their categories, and which categories can hold a row on the "==" side.
            self._category_codes[column] = None if found is None else (*found, ~sweep.nan_entries(found[0]))
        coded = self._category_codes[column]
        if coded is None:
            return None
        uniques, codes, selectable = coded
        counts = np.bincount(codes[anode.x_int_mask], minlength=len(uniques))
        present = counts > 0
        rest = anode.number_of_samples - counts
        offered = present & (counts >= smallest) & (rest >= smallest) & selectable
        return int(np.count_nonzero(present)), uniques, offered

    def _continuous_candidates(self, feature: str, numbers: np.ndarray, debug: bool) -> np.ndarray:
        step, grid = sweep.quantile_grid(len(numbers), self.min_samples)
        if debug:
            self.logger.debug("Quantile Step = %s", step)
            self.logger.debug("Quantiles = %s", grid)
        # One grid over the present values: a missing value lies on neither side of a threshold.
        numbers = numbers[~np.isnan(numbers)]
        by_values = self.ranked_candidates(feature, numbers, grid)
        if by_values is not None:
            return by_values
        if len(grid):
            return np.unique(np.quantile(numbers, grid))
        return np.array([sweep.small_node_candidate(numbers, feature, self.logger, self.ranked_feature(feature))])

    def ranked_feature(self, feature: str) -> bool:
        """Whether the tree reads ``feature`` as ranks of its distinct values (see `OrderedView`)."""
        if feature not in self.x_columns:
            return False
        view = self._ordered_views.get(self.x_columns.index(feature))
        return view is not None and view.ranked

    def ranked_candidates(self, feature: str, ranks: np.ndarray, grid: np.ndarray) -> Optional[np.ndarray]:
        """The candidates of an instant or span column the tree reads as ranks, from a node's present ``ranks``:
        its values' quantiles at ``grid`` (or median) as a dataset of the column finds them, each as the rank
        of the largest value at or below it (`OrderedView.value_candidates`); None for any other column.

        A quantile between two ranks would cut the values of a second table that lie between the node's
        own elsewhere than the same quantile between the two instants does, as the dataset trees and the
        column's nanosecond twin cut them."""
        if feature not in self.x_columns:
            return None
        view = self._ordered_views.get(self.x_columns.index(feature))
        return None if view is None else view.value_candidates(ranks, grid)

    # ------------------------------------------------------------------ stop rules and validity

    @abstractmethod
    def stop_split(self, anode: TreeNode) -> bool:
        """true if the splits should be stopped at this node"""
        return anode.number_of_samples <= self.min_samples

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: Any) -> str:
        return plain_text(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        """true if the tree node is valid"""
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        return asegment_name

    def get_title(self) -> str:
        return "Abstract Decision Tree"

    # ------------------------------------------------------------------ growth

    def create_split_node(
        self, anode: TreeNode, splitfunc: Callable[[Any, Any], Any], split_value: Any, split_symbol: str,
        column_name: str,
    ) -> TreeNode:
        """One child of a split: the parent's rows that meet ``splitfunc``, with its rule and depth."""
        # The comparison runs over the parent's rows only, so the child stays inside its parent.
        x_column = self.x_columns.index(column_name)
        view = self._ordered_views.get(x_column)
        if view is not None and split_symbol in ("<=", ">"):
            val_real_name = self.get_real_name(column_name, view.bound(split_value))
        else:
            val_real_name = self.get_real_name(column_name, split_value)
        # A missing value of any dtype meets "!=" (it compares as NaN does), as the condition language reads it.
        x_rows = _rows_meeting(self.x, x_column, anode.x_int_mask, splitfunc, split_value)
        y_rows = None
        if self.disjoint_mask:
            y_column = self.y_columns.index(column_name)
            y_rows = _rows_meeting(self.y, y_column, anode.y_int_mask, splitfunc, split_value)
        clause = f"{quote_column(column_name)} {split_symbol} {val_real_name}"
        segment_name = f"{anode.segment_name} and {clause}" if anode.segment_name else clause
        self.logger.debug("Creating split %s", segment_name)
        return TreeNode.of_rows(x_rows, len(self.x), y_rows, len(self.y) if y_rows is not None else None,
                                depth=anode.depth + 1, segment_name=segment_name)

    def build_decision_tree(self) -> None:
        """Grow the tree depth first into ``nodes``, scoring every node."""
        self.nodes = []
        # The sweep's columns and payload, and the category codes, are taken once per build.
        self._sweep_plan = None
        self._category_codes = {}
        y_rows = np.arange(len(self.y)) if self.disjoint_mask else None
        self.nodes.append(TreeNode.of_rows(np.arange(self.number_of_samples), self.number_of_samples, y_rows,
                                           len(self.y) if self.disjoint_mask else None))
        processing_nodes = [self.nodes[0]]
        positions = {id(self.nodes[0]): 0}
        log = self.logger
        while processing_nodes:
            current_node = processing_nodes.pop()
            current_node.score = self.calculate_score(current_node)
            if self.stop_split(current_node):
                continue
            if log.isEnabledFor(logging.DEBUG):
                display = current_node.segment_name or "root"
                log.debug(f"Expanding node {display} with {current_node.number_of_samples} samples and score = "
                          f"{current_node.score}")
            split = self.find_best_split(current_node)
            if split is None:
                continue
            column_name, split_value, split_score = split
            log.debug(f"Best split is for feature {column_name} for value {split_value} with score {split_score}")
            if self.is_categorical(column_name):
                left_node = self.create_split_node(current_node, _equal, split_value, "==", column_name)
                right_node = self.create_split_node(current_node, _not_equal, split_value, "!=", column_name)
            elif self.is_continuous(column_name):
                left_node = self.create_split_node(current_node, _less_equal, split_value, "<=", column_name)
                right_node = self.create_split_node(current_node, _greater, split_value, ">", column_name)
            else:
                # The search proposes only categorical or continuous columns.
                continue
            position = positions[id(current_node)]
            for child in (left_node, right_node):
                child.parent_index = position
                current_node.child_indices.append(len(self.nodes))
                positions[id(child)] = len(self.nodes)
                self.nodes.append(child)
            processing_nodes.append(right_node)
            processing_nodes.append(left_node)
        forget_node_memo(self)

    # ------------------------------------------------------------------ segments

    def _summary(self, anode: TreeNode, simplify: bool) -> tuple[str, SegmentSummary]:
        if not anode.segment_name:
            key = "all"
        elif simplify:
            key = self.simplify_segment_name(anode.segment_name)
        else:
            key = anode.segment_name
        parent = None if anode.parent_index == -1 else self.nodes[anode.parent_index].segment_name
        return key, SegmentSummary(
            business_rule_or_mask=anode.x_mask,
            score=anode.score,
            number_of_samples=anode.number_of_samples,
            total_number_of_samples=self.number_of_samples,
            raw_business_rule=anode.segment_name,
            parent_business_rule=parent,
        )

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        """The nodes that ``is_node_segment_valid`` accepts, depth first, right subtrees first."""
        result: SegmentSummaryDict = {}
        stack = [self.nodes[0]] if self.nodes else []
        # The rules read while the nodes are written (see `read_clauses`).
        self._rule_clauses = {}
        try:
            while stack:
                node = stack.pop()
                if self.is_node_segment_valid(node):
                    key, summary = self._summary(node, simplify)
                    result[key] = summary
                stack.extend(self.nodes[i] for i in node.child_indices)
        finally:
            del self._rule_clauses
        return result

    def get_all_segments(self, simplify: bool = True, include_segments_below_min: bool = False) -> SegmentSummaryDict:
        """Every node with more than ``min_samples`` rows (or every node); a node left out hides its subtree."""
        result: SegmentSummaryDict = {}
        stack = [self.nodes[0]] if self.nodes else []
        self._rule_clauses = {}
        try:
            while stack:
                node = stack.pop()
                if include_segments_below_min or node.number_of_samples > self.min_samples:
                    key, summary = self._summary(node, simplify)
                    result[key] = summary
                    stack.extend(self.nodes[i] for i in node.child_indices)
        finally:
            del self._rule_clauses
        return result

    # ------------------------------------------------------------------ DOT

    def as_dot(self) -> str:
        """The tree as Graphviz DOT text: red nodes pass the threshold, squares hold fewer than ``min_samples`` rows."""
        return dot_text(self.get_title(), self.nodes, self.min_samples, self.exceeds_threshold, _dot_node_line)

    # ------------------------------------------------------------------ masked accessors

    @node_memoised
    def get_x_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        column = 0 if afeature is None else self.x_columns.index(afeature)
        return self.x[anode.x_int_mask, column]

    @node_memoised
    def get_x_masked(self, anode: TreeNode) -> np.ndarray:
        return self.x[anode.x_int_mask]

    @node_memoised
    def get_y_masked_feature(self, anode: TreeNode, afeature: Optional[str] = None) -> np.ndarray:
        column = 0 if afeature is None else self.y_columns.index(afeature)
        return self.y[anode.y_int_mask, column]

    @node_memoised
    def get_y_masked(self, anode: TreeNode) -> np.ndarray:
        return self.y[anode.y_int_mask]

    @abstractmethod
    def exceeds_threshold(self, anode: TreeNode) -> bool:
        """true if the node's score exceeds the threshold"""
        return True


def _dot_node_line(position: int, node: Any, colour: str, shape: str) -> str:
    # A node without a score keeps its own spacing in this tree's drawings.
    if node.score is None:
        return (f'{position} [label = "score = None\n size = {node.number_of_samples}", '
                f"color = {colour},shape={shape}]\n")
    return (f'{position} [label = "score = {node.score:.4f}\nsize = {node.number_of_samples}", '
            f"color={colour}, shape={shape}]\n")


def dot_text(title: str, nodes: Sequence[Any], min_samples: int, exceeds_threshold: Callable[[Any], bool],
             node_line: Callable[[int, Any, str, str], str]) -> str:
    """DOT text of a node list (root first), shared by the segment trees; ``node_line`` writes one node.

    Nodes are walked depth first, the right child before the left one; a node's
    edges follow its own line, labelled with the child's last clause.
    """

    def escaped(text: str) -> str:
        return text.replace('"', '\\"')

    body = f'labelloc="t"\n label="{escaped(title)}"\n'
    stack = [(0, nodes[0])] if nodes else []
    while stack:
        position, node = stack.pop()
        colour = "red" if exceeds_threshold(node) else "blue"
        shape = "square" if node.number_of_samples < min_samples else "circle"
        body += node_line(position, node, colour, shape)
        for child_position in node.child_indices:
            child = nodes[child_position]
            last_clause = child.segment_name.split(" and ")[-1].strip()
            body += f'{position} -> {child_position} [label = "{escaped(last_clause)}"]\n'
            stack.append((child_position, child))
    return "digraph {\n " + body + "\n}"


def replace_single_quotes(astr: str, aquote_char: str) -> str:
    return astr.replace("'", aquote_char)


def read_clauses(text: str, rule_clauses: dict) -> tuple:
    """`leading_clauses` of ``text``, the clauses of a rule read whole kept in ``rule_clauses``.

    A rule read whole, then " and ", then one whole clause reads as the rule's clauses and that clause: a
    clause ends at its closing quote or at the blank after its bare value, so the rule before it reads the
    same, and the clause after the separator reads as it does alone. A tree's child rule adds one clause to
    its parent's, so a tree's rules are read clause by clause rather than each again from its start.
    """
    return _read_clauses(text, rule_clauses)[0]


def _read_clauses(text: str, rule_clauses: dict) -> tuple[tuple, Optional[str]]:
    """`read_clauses`, and the rule before the last clause where the clauses are that rule's and one more
    (None where the rule was read whole or anew)."""
    found = rule_clauses.get(text)
    if found is not None:
        return found, None
    head, separator, tail = text.rpartition(f" {CLAUSE_SEPARATOR} ")
    before = rule_clauses.get(head) if separator else None
    if before is not None:
        try:
            last = parse_condition(tail)
        except (ValueError, TypeError):
            last = ()
        if len(last) == 1:
            found = rule_clauses[text] = before + last
            return found, head
    try:
        found = rule_clauses[text] = parse_condition(text)
    except (ValueError, TypeError):
        return leading_clauses(text), None
    return found, None


# Where `read_clauses`' store keeps the texts of the values its rules compare with.
_VALUE_TEXTS = object()


def _kept_texts(value_text: Callable[[Any, Any], str], rule_clauses: dict) -> Callable[[Any, Any], str]:
    """``value_text`` of each text value written once per feature while ``rule_clauses`` is kept: the rules
    of a tree repeat their parents' values. Other values (numbers, of which equal ones may be written apart)
    are written each time."""
    kept = rule_clauses.get(_VALUE_TEXTS)
    if kept is None or kept[0] != value_text:
        kept = rule_clauses[_VALUE_TEXTS] = (value_text, {})
    texts = kept[1]

    def written(feature: Any, value: Any) -> str:
        if type(value) is not str:
            return value_text(feature, value)
        key = (feature, value)
        text = texts.get(key)
        if text is None:
            text = texts[key] = value_text(feature, value)
        return text

    return written


# The kinds of split scores `_batch_best` ranks at once (None: no score).
_FLOAT_SCORES = frozenset({float, np.float64, type(None)})


def simplify_rule(asegment_name: str, categorical: Sequence[Any], continuous: Sequence[Any],
                  cat_sets: Mapping[Any, set],
                  value_text: Callable[[Any, Any], str] = lambda feature, value: quote_value(value),
                  known_texts: Optional[Callable[[Any], Optional[tuple]]] = None,
                  rule_clauses: Optional[dict] = None) -> str:
    """One clause per feature of a segment rule, in a form the condition language reads back to the same
    rows: the first category asked for, the one known category left, the categories excluded, or the
    tightest bounds; features in sorted order. ``value_text(feature, value)`` writes a value (a known
    category, or one the rule compares with) as the rule writes it; ``known_texts(feature)``, where given,
    holds the known categories' texts already (see ``KnownCategoryTexts``), so that a tree's many rules do
    not write every category again each.

    The rule is cut into clauses by the condition language's own reader, so a value holding quotes,
    blanks or the word "and" stays whole; of a rule cut short the whole clauses before the cut count, and a
    rule with a negated clause (the trees write none) is returned as it stands. A feature without a clause
    of its kind adds nothing. ``rule_clauses``, where given, keeps the clauses of the whole rules read, so
    that a rule that adds one clause to a rule read before is read by its last clause (see `read_clauses`).
    """
    categorical_names = {quote_column(name): name for name in categorical}
    continuous_names = {quote_column(name) for name in continuous}
    if rule_clauses is not None:
        return _simplified_from_kept(asegment_name, categorical_names, continuous_names, cat_sets, value_text,
                                     known_texts, rule_clauses)
    clauses = leading_clauses(asegment_name)
    if any(clause.negated for clause in clauses):
        return asegment_name
    by_feature: dict[str, list] = {}
    for clause in clauses:
        by_feature.setdefault(quote_column(clause.column), []).append(clause)
    pieces = []
    for acat in sorted(by_feature):
        own = by_feature[acat]
        if acat in categorical_names:
            name = categorical_names[acat]
            clause = _categorical_clause(acat, [(c.operator, value_text(name, c.value)) for c in own],
                                         _known(name, cat_sets, value_text, known_texts))
            if clause:
                pieces.append(clause)
        if acat in continuous_names:
            clause = _continuous_clause(acat, [(c.operator, c.value) for c in own])
            if clause:
                pieces.append(clause)
    return " and ".join(pieces)


def _known(name: Any, cat_sets: Mapping[Any, set], value_text: Callable[[Any, Any], str],
           known_texts: Optional[Callable[[Any], Optional[tuple]]]) -> Optional[tuple]:
    """The texts of a feature's known categories and whether a missing value is among them (None: unknown)."""
    if known_texts is not None:
        return known_texts(name)
    if name in cat_sets:
        values = cat_sets[name]
        return {value_text(name, value) for value in values}, any(is_missing(v) for v in values)
    return None


def _simplified_from_kept(asegment_name: str, categorical_names: dict, continuous_names: set,
                          cat_sets: Mapping[Any, set], value_text: Callable[[Any, Any], str],
                          known_texts: Optional[Callable[[Any], Optional[tuple]]], rule_clauses: dict) -> str:
    """`simplify_rule` of a rule whose clauses and grouping by feature are kept in ``rule_clauses``: a tree's
    child rule is its parent's and one clause more, and so is what each feature's clauses leave (see
    `_FeatureClauses`), where reading each rule's clauses anew took time growing with the square of a chain's
    depth."""
    key = (value_text, tuple(categorical_names.items()), frozenset(continuous_names))
    value_text = _kept_texts(value_text, rule_clauses)
    grouped = _kept_grouping(asegment_name, rule_clauses, categorical_names, continuous_names, value_text, key)
    if grouped is None:
        # A negated clause.
        return asegment_name
    pieces = []
    for acat in sorted(grouped):
        own = grouped[acat]
        if acat in categorical_names:
            name = categorical_names[acat]
            clause = _grouped_categorical_clause(acat, own.asked, own.excluded,
                                                 _known(name, cat_sets, value_text, known_texts))
            if clause:
                pieces.append(clause)
        if acat in continuous_names:
            clause = own.bounds(acat)
            if clause:
                pieces.append(clause)
    return " and ".join(pieces)


class _FeatureClauses:
    """What a rule's clauses on one feature leave for its simplified clause, one clause added at a time: the
    first category asked for and the categories excluded (distinct texts, in order), or the tightest bounds,
    each as the whole list of the feature's clauses gives them. A child rule's are its parent's and its one
    clause more."""

    __slots__ = ("asked", "excluded", "statements", "texts", "upper", "lower", "unread")

    def __init__(self) -> None:
        self.asked: Optional[str] = None
        self.excluded: tuple = ()
        # A continuous feature's (operator, value) of every clause, and its tightest "<=" and ">" bounds as
        # `rule_bound` reads them, each the first of equal ones (as `min` and `max` keep it).
        self.statements: tuple = ()
        self.texts = False
        self.upper: Optional[tuple] = None
        self.lower: Optional[tuple] = None
        self.unread: Optional[Exception] = None

    def added(self, clause: Any, categorical_name: Any, categorical: bool, continuous: bool,
              value_text: Callable[[Any, Any], str]) -> "_FeatureClauses":
        grown = _FeatureClauses()
        grown.asked, grown.excluded = self.asked, self.excluded
        grown.statements, grown.texts = self.statements, self.texts
        grown.upper, grown.lower, grown.unread = self.upper, self.lower, self.unread
        operator, value = clause.operator, clause.value
        if categorical:
            text = value_text(categorical_name, value)
            if operator == "==":
                if grown.asked is None:
                    grown.asked = text
            elif operator == "!=":
                at = bisect.bisect_left(grown.excluded, text)
                if at == len(grown.excluded) or grown.excluded[at] != text:
                    grown.excluded = grown.excluded[:at] + (text,) + grown.excluded[at:]
        if continuous:
            grown.statements = self.statements + ((operator, value),)
            grown.texts = self.texts or isinstance(value, str)
            if not grown.texts and operator in ("<=", ">"):
                # Bounds that are texts (instants, spans) are read otherwise (`_instant_clause`), and a bound
                # that cannot be read counts only where no bound is a text.
                try:
                    bound = rule_bound(value)
                except Exception as error:
                    grown.unread = grown.unread or error
                else:
                    if operator == "<=":
                        if grown.upper is None or bound < grown.upper[0]:
                            grown.upper = (bound,)
                    elif grown.lower is None or bound > grown.lower[0]:
                        grown.lower = (bound,)
        return grown

    def bounds(self, acat: str) -> str:
        """`_continuous_clause` of the feature's clauses."""
        if self.texts:
            return _instant_clause(acat, list(self.statements))
        if self.unread is not None:
            raise self.unread
        leq_string = quote_value(self.upper[0]) if self.upper is not None else ""
        gr_string = quote_value(self.lower[0]) if self.lower is not None else ""
        return _bounded(acat, leq_string, gr_string)


_NO_CLAUSES = _FeatureClauses()


def _grouped_clauses(clauses: Sequence[Any], categorical_names: Mapping[str, Any], continuous_names: Any,
                     value_text: Callable[[Any, Any], str], grouped: Optional[dict] = None) -> Optional[dict]:
    """``grouped`` (a rule's `_FeatureClauses` per quoted feature, by default none) with ``clauses`` added in
    order; None where a clause is negated."""
    grouped = {} if grouped is None else dict(grouped)
    for clause in clauses:
        if clause.negated:
            return None
        acat = quote_column(clause.column)
        grouped[acat] = grouped.get(acat, _NO_CLAUSES).added(
            clause, categorical_names.get(acat), acat in categorical_names, acat in continuous_names, value_text)
    return grouped


# Where `read_clauses`' store keeps each rule's grouped clauses (see `_kept_grouping`).
_GROUPINGS = object()


def _kept_grouping(text: str, rule_clauses: dict, categorical_names: Mapping[str, Any], continuous_names: Any,
                   value_text: Callable[[Any, Any], str], key: Any) -> Optional[dict]:
    """`_grouped_clauses` of the rule ``text``, kept in ``rule_clauses`` while ``key`` (the features' kinds and
    their writer) stays: a rule read as its parent's clauses and one more is grouped from its parent's grouping."""
    kept = rule_clauses.get(_GROUPINGS)
    if kept is None or kept[0] != key:
        kept = rule_clauses[_GROUPINGS] = (key, {})
    groupings = kept[1]
    if text in groupings:
        return groupings[text]
    clauses, head = _read_clauses(text, rule_clauses)
    if head is not None and head in groupings:
        parent = groupings[head]
        found = None if parent is None else _grouped_clauses(clauses[-1:], categorical_names, continuous_names,
                                                             value_text, parent)
    else:
        found = _grouped_clauses(clauses, categorical_names, continuous_names, value_text)
    groupings[text] = found
    return found


class KnownCategoryTexts:
    """The texts of a tree's known categories per feature (``value_text`` of each value of ``cat_sets``)
    and whether a missing value is among them, found once per feature and kept while that feature's set
    stays the same object of the same size.

    A near-unique text column knows thousands of categories: writing them all for every rule that
    excludes one of them cost more than growing the tree.
    """

    def __init__(self, cat_sets: Callable[[], Mapping[Any, set]], value_text: Callable[[Any, Any], str]):
        self._cat_sets = cat_sets
        self._value_text = value_text
        self._held: dict[Any, tuple[set, int, tuple[frozenset, bool]]] = {}

    def __call__(self, name: Any) -> Optional[tuple[frozenset, bool]]:
        cat_sets = self._cat_sets()
        if name not in cat_sets:
            return None
        values = cat_sets[name]
        held = self._held.get(name)
        if held is None or held[0] is not values or held[1] != len(values):
            texts = frozenset(self._value_text(name, value) for value in values)
            held = self._held[name] = (values, len(values), (texts, any(is_missing(v) for v in values)))
        return held[2]


class KnownTextsMixin:
    """The texts of a tree's known categories for its rule simplifier, made once per tree; the tree has
    ``config`` (its ``encoders``) and ``cat_sets``."""

    def _known_texts(self) -> KnownCategoryTexts:
        known = self.__dict__.get("_known_category_texts")
        if known is None:
            known = self.__dict__["_known_category_texts"] = KnownCategoryTexts(lambda: self.cat_sets,
                                                                                self._known_value_text)
        return known

    def _known_value_text(self, afeature: Any, avalue: Any) -> str:
        # cat_sets hold decoded values already.
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            return quote_text(plain_text(avalue), quote='"')
        return quote_value(avalue)


def _categorical_clause(acat: str, statements: list, known: Optional[tuple]) -> str:
    """The clause of a categorical feature from its (operator, value text) statements in order."""
    asked = next((text for symbol, text in statements if symbol == "=="), None)
    excluded = tuple(sorted({text for symbol, text in statements if symbol == "!="}))
    return _grouped_categorical_clause(acat, asked, excluded, known)


def _grouped_categorical_clause(acat: str, asked: Optional[str], excluded: tuple, known: Optional[tuple]) -> str:
    """`_categorical_clause` from the first category the rule asks for (``asked``) and the distinct categories it
    excludes, in order (``excluded``)."""
    if asked is not None:
        return f"{acat}  == {asked}"
    if not excluded:
        return ""
    if known is not None and len(known[0]) - len(excluded) <= 1:
        # More known categories than one beyond the exclusions leave more than one: no set is built then.
        texts, has_missing = known
        left = texts - set(excluded)
        # One known category left names the segment as well as the exclusions do; a missing value
        # among the known ones (NaN, NA) is never the one left, as equality never selects it.
        if len(left) == 1 and not has_missing:
            return f"{acat} == {next(iter(left))}"
    # The language has no "in": the exclusions, one clause each, select the same rows.
    return f"{acat} != " + f" and {acat} != ".join(excluded)


def _continuous_clause(acat: str, statements: list) -> str:
    if any(isinstance(value, str) for _, value in statements):
        return _instant_clause(acat, statements)
    leq_cat = [rule_bound(value) for symbol, value in statements if symbol == "<="]
    gr_cat = [rule_bound(value) for symbol, value in statements if symbol == ">"]
    leq_string = quote_value(min(leq_cat)) if leq_cat else ""
    gr_string = quote_value(max(gr_cat)) if gr_cat else ""
    return _bounded(acat, leq_string, gr_string)


def _instant_clause(acat: str, statements: list) -> str:
    """The bounds of a column of instants or time spans, which the rules write as their text: the tightest of
    each side by the instant (else the span) the text names, written as it stands; bounds that do not all
    name comparable instants or spans are kept, each as it was."""
    try:
        read = _read_instant(statements[0][1])
        leq_cat = [(read(value), value) for symbol, value in statements if symbol == "<="]
        gr_cat = [(read(value), value) for symbol, value in statements if symbol == ">"]
        leq_string = quote_value(min(leq_cat, key=lambda bound: bound[0])[1]) if leq_cat else ""
        gr_string = quote_value(max(gr_cat, key=lambda bound: bound[0])[1]) if gr_cat else ""
    except (TypeError, ValueError):
        return " and ".join(f"{acat} {symbol} {quote_value(value)}" for symbol, value in statements)
    return _bounded(acat, leq_string, gr_string)


def _read_instant(text: Any) -> Callable[[Any], Any]:
    """How a bound's text is read: as an instant, or as a time span when ``text`` names no instant."""
    try:
        pd.Timestamp(text)
    except (TypeError, ValueError):
        return pd.Timedelta
    return pd.Timestamp


def _bounded(acat: str, leq_string: str, gr_string: str) -> str:
    if leq_string and gr_string:
        return f"{acat} > {gr_string} and {acat} <= {leq_string}"
    if leq_string:
        return f"{acat} <= {leq_string}"
    if gr_string:
        return f"{acat} > {gr_string}"
    return ""


def _filled(names: Optional[Sequence[Any]]) -> bool:
    return names is not None and any(bool(name) for name in names)


class VexoBaseDecisionTree(KnownTextsMixin, BaseDecisionTree):
    """The configured segment tree: feature kinds, threshold, direction, split features and value names."""

    smallest_side = MIN_SIDE_ROWS

    def __new__(cls, *args: Any, **kwargs: Any):
        # The arguments it is made of, so that building it again reads its tables again: the tree keeps
        # copies of them (plain values, codes, integer offsets), which a write into the caller's table
        # after the first build would leave behind.
        tree = super().__new__(cls)
        tree._made_of = (args, kwargs)
        return tree

    def build_decision_tree(self) -> None:
        made_of = self.__dict__.get("_made_of")
        if self.__dict__.get("_built") and made_of is not None:
            args, kwargs = made_of
            type(self).__init__(self, *args, **kwargs)
        self._built = True
        super().build_decision_tree()

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        continuous: Optional[list] = None,
        categorical: Optional[list] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        # Decimals, dates and Arrow numbers are read as the kinds they stand for, once for every tree.
        raw_x, raw_y = as_table(x), as_table(y)
        # Decimals, dates and Arrow numbers are read as the kinds they stand for, once for every tree.
        read: dict = {}  # what was read of the objects of each column, for its ordered view below
        x, y = plain_kinds(raw_x, read), plain_kinds(raw_y)
        _refuse_unusable_tables(type(self).__name__, x, y)
        self.config = kwargs
        encoders = self.config.get("encoders")
        if encoders is not None and not isinstance(encoders, Mapping):
            raise TypeError(f"encoders must map feature names to encoders, not {type(encoders).__name__}")
        self.continuous = continuous if continuous is not None else []
        self.categorical = categorical if categorical is not None else []
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.num_dtypes = numeric_labels(x)
        self.split_on_features = split_on_features if split_on_features is not None else list(x.columns)
        categorical_filled, continuous_filled = _filled(self.categorical), _filled(self.continuous)
        if categorical_filled and not continuous_filled:
            # Completed lists keep the table's column order.
            self.continuous = [c for c in x.columns if c not in self.categorical]
        elif continuous_filled and not categorical_filled:
            self.categorical = [c for c in x.columns if c not in self.continuous]
        elif not categorical_filled and not continuous_filled:
            guessed_categorical, guessed_continuous = self.guess_categorical_continuous(x, list(x.columns))
            self.categorical = list(guessed_categorical)
            self.continuous = list(guessed_continuous)
        self.threshold = threshold
        self.cat_sets: dict[Any, set] = {}
        for name in self.categorical:
            if name not in x.columns:
                continue
            if encoders and name in encoders:
                decoded = encoders[name].inverse_transform(x[name].astype(int).to_numpy())
                self.cat_sets[name] = {plain(v) for v in pd.unique(np.asarray(decoded))}
            else:
                self.cat_sets[name] = set(pd.unique(plain_column(x[name])).tolist())
        self.and_splitter = re.compile(AND_PATTERN)
        self.whitespace_splitter = re.compile(WHITESPACE_PATTERN)
        # Every continuous split column is searched through its ordered view (float64: the values where it
        # holds them exactly, else the ranks of the distinct values); the rules name values of its own kind.
        # Columns a subclass measures (set before it calls here) are read as they are.
        measured = [getattr(self, "score_feature", None), getattr(self, "target_feature", None),
                    getattr(getattr(self, "bias_params", None), "protected", None)]
        searched = [position for position, label in enumerate(x.columns)
                    if label in self.continuous and label not in self.categorical
                    and not any(label is name or (name is not None and label == name) for name in measured)]
        # The views read the caller's columns as they are (a decimal is the number it is, not its float); a
        # tree over two tables of the same columns (drift) orders both at once.
        ordered, views = ordered_columns(raw_x, searched, raw_y, plain=x, read=read)
        if views:
            x, y = plain_kinds(ordered), plain_kinds(ordered_like(raw_x, raw_y, views))
        else:
            # No column ordered: the float columns holding -0.0 read as 0.0, as `ordered_columns` reads them.
            x, y = one_zero_frame(x), one_zero_frame(y)
        super().__init__(x=x, y=y, min_samples=min_samples, max_depth=max_depth, **self.config)
        self._ordered_views = views

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def is_categorical(self, acolumn: str) -> bool:
        return acolumn in self.categorical

    def is_continuous(self, acolumn: str) -> bool:
        return acolumn in self.continuous

    # Whether two split scores a rounding apart (`same_score`) are one score, of which the first candidate met
    # stays: so for the drift trees, whose dataset twins sum a measure's shares in other orders.
    rounding_ties = False
    # The absolute part of that rounding (`same_score`).
    score_abs_tolerance = SCORE_ABS_TOLERANCE

    def better_split_score(self, ascore1: Any, ascore2: Any) -> bool:
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        if self.rounding_ties and same_score(ascore1, ascore2, self.score_abs_tolerance):
            return False
        if self.maximize:
            return ascore1 > ascore2
        return ascore1 < ascore2

    def get_real_name(self, afeature: str, avalue: Any) -> str:
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            decoded = encoders[afeature].inverse_transform([int(avalue)])[0]
            return quote_text(plain_text(decoded), quote='"')
        # Each value as the literal that compares equal to the column's own values: text quoted,
        # numbers bare (also in a column of mixed kinds), time spans and instants as quoted text.
        return quote_value(avalue)

    def simplify_segment_name(self, asegment_name: str) -> str:
        """One clause per feature: the first category asked for, the known category left, the exclusions or the
        tightest bounds."""
        return simplify_rule(asegment_name, self.categorical, self.continuous, self.cat_sets,
                             value_text=self._known_value_text, known_texts=self._known_texts(),
                             rule_clauses=self.__dict__.get("_rule_clauses"))


    def stop_split(self, anode: TreeNode) -> bool:
        score = anode.score
        if score is None:
            return True
        if self.min_samples > 0 and anode.number_of_samples < self.min_samples:
            return True
        if self.max_depth > 0 and anode.depth >= self.max_depth:
            return True
        if score == math.inf:
            return True
        if math.isnan(score):
            return True
        # A node past the bound by no more than a finite level of chance is no issue: its children are searched.
        return self._beyond(score) and not self.find_most_granular and branch_settled(self, anode)

    @abstractmethod
    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        """The score of splitting ``anode`` where ``split_function`` holds (left) or not (right)."""
        return None

    def score_split_categorical(self, anode: TreeNode, split_value: Any, split_feature: str) -> Any:
        return self.score_split(anode, split_feature=split_feature, split_function=_equal, split_value=split_value,
                                split_symbol="==")

    def score_split_continuous(self, anode: TreeNode, split_value: float, split_feature: str) -> Any:
        return self.score_split(anode, split_feature=split_feature, split_function=_less_equal,
                                split_value=split_value, split_symbol="<=")

    def _beyond(self, score: Any) -> bool:
        return score > self.threshold if self.maximize else score < self.threshold

    def exceeds_threshold(self, anode: TreeNode) -> bool:
        if anode.score is None:
            return False
        # Past the bound by more than chance reaches at the node's sizes (asked only of nodes past the bound).
        return (bool(self._beyond(anode.score)) and anode.number_of_samples >= self.min_samples
                and past_chance(self, anode))

    def chance_level(self, anode: TreeNode) -> float:
        """How far past the bound the node's score reaches by chance at its sizes (`vexo_lanthor._chance`);
        0 where the tree's measure declares no such level."""
        return 0.0

    def is_node_segment_valid(self, anode: TreeNode) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: TreeNode) -> bool:
        """Whether any strict descendant of ``anode`` passes ``exceeds_threshold``."""
        if anode.isleaf():
            return False
        pending = [self.nodes[i] for i in anode.child_indices]
        while pending:
            node = pending.pop()
            if self.exceeds_threshold(node):
                return True
            pending.extend(self.nodes[i] for i in node.child_indices)
        return False

    @classmethod
    def guess_categorical_continuous(cls, data, acolumns):
        # The labels themselves: the tree looks them up again (the text of 0 is not 0).
        return guess_categorical_labels(data=data, names_col=acolumns)


def _categories(values: np.ndarray) -> np.ndarray:
    """The distinct values of a categorical column in sorted order.

    Text beside a missing value (None) has no order under numpy; such columns
    sort by (kind, value), missing values last, so the search still sees every
    category, the missing one included. Floats with NaN among objects (a column beside text) sort as their
    float64 twin does, NaN last: as objects, numpy's sort meets a NaN that compares with nothing.  Instants,
    dates and spans among objects sort likewise, a missing one last (NaT compares with nothing either).
    """
    if values.dtype == object and (pd.api.types.infer_dtype(values, skipna=False) == "floating"
                                   or pd.api.types.infer_dtype(values, skipna=True) in sweep.INSTANT_KINDS):
        coded = sweep.category_codes(values)
        if coded is not None:
            return coded[0]
    try:
        return np.unique(values)
    except TypeError:
        distinct = pd.unique(pd.Series(values, dtype=object))

        def key(value):
            missing = is_missing(value)
            # A missing value sorts by its total key; any other by its kind, then itself.
            return (missing, *total_key(value)) if missing else (missing, type(value).__name__, value)

        try:
            ordered = sorted(distinct, key=key)
        except TypeError:
            ordered = sorted(distinct, key=lambda value: (key(value)[:2], repr(value)))
        result = np.empty(len(ordered), dtype=object)
        result[:] = ordered
        return result
