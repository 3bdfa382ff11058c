"""The dataset-backed segment tree core: nodes that are condition texts, growth, split search, threshold
rules, segment extraction, rule simplification and DOT drawing, for the drift and metric trees over datasets.
"""

from __future__ import annotations

import logging
import math
import operator
import re
from abc import ABCMeta, abstractmethod
from enum import Enum
from functools import lru_cache
from typing import Any, Callable, NamedTuple, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._chance import branch_settled, past_chance
from vexo_lanthor._integers import (FLOAT_INTEGER_LIMIT, beyond_float, integer_at_most_float, integer_candidates,
                                    integer_operand, integer_quantiles, is_integer_kind)
from vexo_lanthor._missing import is_missing, missing_mask
from vexo_lanthor._ordering import plain, plain_text
from vexo_lanthor.core.algorithms._plain_values import exact_node_integers
from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, pick_side, same_score
from vexo_lanthor.core.algorithms.abstract_decision_tree import (
    AND_PATTERN,
    WHITESPACE_PATTERN,
    KnownTextsMixin,
    dot_text,
    simplify_rule,
)
from vexo_lanthor.core.algorithms.node_counting import OTHER_CHILD, split_clause
from vexo_lanthor.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, feature_categories
from vexo_lanthor.core.datasets.pandas.condition_language import (
    OPERATORS,
    Clause,
    clause_and_negation,
    interval_texts,
    parse_condition,
    quote_column,
    quote_text,
    quote_value,
)
from vexo_lanthor.kernels.counts import count_codes
from vexo_lanthor.kernels.sweep import quantile_grid

__all__ = [
    "BaseDecisionTreeDataset",
    "BestSplit",
    "DatasetTreeNode",
    "NodeRows",
    "RowSide",
    "SplitMode",
    "SplitResult",
    "VexoBaseDecisionTreeDataset",
    "candidate_sides",
    "clause_literal",
    "clause_sides",
    "split_clause",
]


class SplitMode(Enum):
    """How the candidate thresholds of a continuous feature are chosen."""

    PERCENTILES = 0
    MEDIAN = 1


class SplitResult(NamedTuple):
    """One scored candidate: row counts per side, side scores and the split's score (None: not usable)."""

    x_counts: tuple[int, int]
    y_counts: Optional[tuple[int, int]]
    side_scores: tuple[Any, Any]
    score: Any


class BestSplit(NamedTuple):
    """The candidate the split search kept for a node."""

    x_counts: tuple[int, int]
    y_counts: Optional[tuple[int, int]]
    feature: str
    value: Any
    score: Any
    side_scores: tuple[Any, Any]


_COMPARISONS = {"==": operator.eq, "<=": operator.le}
# Nodes of at most this many rows in each scored dataset cut a number column's "<=" candidates on their
# rows sorted once by the column (measured: several times faster at 3,000 rows, slower at 100,000).
SORTED_NODE_ROWS = 20_000


def read_literal(value: Any) -> Any:
    """`clause_literal` by writing the literal and reading it back: the answer for every value."""
    read = parse_condition(f"`x` == {quote_value(value, quote=None)}")[0].value
    if type(read) in (bool, int, str) or (type(read) is float and math.isfinite(read)):
        return read
    return None


# Texts of category values recur at every node: each is read back once.
_read_text = lru_cache(maxsize=4096)(read_literal)
# Longer texts are read each time rather than held.
_HELD_TEXT = 256
# Integers whose decimal text stays far below the shortest digit limit Python allows (640 digits).
_PLAIN_INTEGER_BITS = 1024


def clause_literal(value: Any) -> Any:
    """The value the literal ``split_clause`` writes for ``value`` reads back as, or None when it is not plain.

    Booleans, integers and finite floats are written in a form the reader takes back as
    the very value (``repr`` of a float round-trips, -0.0 included), so they are answered
    without the round trip; a text is read back once per distinct text; anything else is
    read back every time (`read_literal`).
    """
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        value = int(value)
        return value if value.bit_length() <= _PLAIN_INTEGER_BITS else read_literal(value)
    if isinstance(value, (float, np.floating)) and not isinstance(value, np.longdouble):
        value = float(value)
        return value if math.isfinite(value) else None
    if isinstance(value, str) and len(value) <= _HELD_TEXT:
        return _read_text(str(value))
    return read_literal(value)


def _selected(mask: Any, length: int) -> np.ndarray:
    # A missing condition value selects nothing, as boolean indexing with the mask reads it.
    if isinstance(mask, pd.Series):
        if mask.dtype != bool:
            mask = mask.fillna(False)
        return mask.to_numpy(dtype=bool)
    return np.broadcast_to(np.asarray(mask, dtype=bool), (length,)).copy()


def clause_sides(values: pd.Series, column_name: str, split_symbol: str,
                 split_value: Any) -> tuple[np.ndarray, np.ndarray]:
    """Which of ``values`` meet a candidate's clause (left) and which meet "not" the clause (right).

    The answer is the one pandas ``eval`` gives for the texts ``split_clause`` writes: a
    column of a numpy type is compared with the value its literal reads back as, by the
    operator ``eval`` applies; any other column (nullable, categorical, dates) or literal
    evaluates the texts themselves on ``values``. A row whose comparison is missing lies
    on the side of "not" the clause (it compares as NaN does: only "!=" holds it).
    """
    left, right, _ = _clause_masks(values, column_name, split_symbol, split_value)
    return left, right


def candidate_sides(values: pd.Series, column_name: str, split_symbol: str,
                    split_value: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """`clause_sides`, and which of ``values`` the child with the other symbol holds (the rows of
    "!=" for "==", of ">" for "<="), as pandas ``eval`` reads those texts."""
    left, right, complementary = _clause_masks(values, column_name, split_symbol, split_value)
    if not complementary:
        return left, right, clause_sides(values, column_name, OTHER_CHILD[split_symbol], split_value)[0]
    if split_symbol == "==":
        # A missing value meets "!=" as it meets "not ==".
        return left, right, right
    # ... and meets no ">".
    return left, right, right & ~missing_mask(values)


_UNREAD = object()


def _clause_masks(values: pd.Series, column_name: str, split_symbol: str, split_value: Any,
                  literal: Any = _UNREAD, memo: Optional[dict] = None) -> tuple[np.ndarray, np.ndarray, bool]:
    """`clause_sides`, and whether the right side is every row the left one leaves (``literal``:
    `clause_literal` of the value, when the caller has it; ``memo``: where arrays made of ``values`` may be
    kept for the next candidate)."""
    if literal is _UNREAD:
        literal = clause_literal(split_value)
    if isinstance(values.dtype, np.dtype) and literal is not None and split_symbol in _COMPARISONS:
        compare = _COMPARISONS[split_symbol]
        if values.dtype.kind in "biuf" and not isinstance(literal, str):
            # Numbers against a number: what eval computes, without the Series around it (integers
            # and floats compared exactly, as the condition language compares them).
            array = values.to_numpy()
            with np.errstate(invalid="ignore"):
                left = np.asarray(compare(array, integer_operand(array, split_symbol, literal)[1]), dtype=bool)
            return left, ~left, True
        if values.dtype.kind in "biufO":
            # Interval objects compare with the text a rule names them by, as the condition reader reads them.
            texts = interval_texts(values.to_numpy()) if values.dtype.kind == "O" and isinstance(literal, str) \
                and split_symbol in ("==", "!=") else None
            left = _selected(compare(values if texts is None else texts, literal), len(values))
            return left, ~left, True
    if literal is not None and not isinstance(literal, str) and split_symbol in OPERATORS:
        masks = _masked_number_masks(values, split_symbol, literal, memo)
        if masks is not None:
            return masks[0], masks[1], True
    if literal is not None and isinstance(column_name, str) and split_symbol in OPERATORS:
        # The clause the reader makes of the text, without writing and reading it.
        clause = Clause(column_name, split_symbol, literal)
    else:
        clause = parse_condition(split_clause(column_name, split_symbol, split_value))[0]
    # The clause and "not" the clause, as the condition reader reads both texts, from one comparison.
    left, right = clause_and_negation(values, clause)
    # "not" the clause holds every row the clause leaves, a missing value included.
    return left, right, True


def _masked_number_masks(values: pd.Series, split_symbol: str, literal: Any,
                         memo: Optional[dict] = None) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """The clause's and its negation's rows of a nullable integer or float column against a number, as the
    condition reader reads both (a missing value compares as NaN does: only "!=" holds it, so "not" the
    clause does otherwise); None for any other column, or where the comparison of the values themselves
    is not plain (the reader then answers)."""
    array = values.array
    if not isinstance(array, (pd.arrays.IntegerArray, pd.arrays.FloatingArray)):
        return None
    held = None if memo is None else memo.get(("nullable numbers", id(array)))
    if held is None or held[0] is not array:
        # The values under a missing entry do not matter: the mask decides its side.
        held = (array, array.to_numpy(dtype=array.dtype.numpy_dtype, na_value=array.dtype.numpy_dtype.type(0)),
                np.asarray(array.isna(), dtype=bool))
        if memo is not None:
            memo[("nullable numbers", id(array))] = held
    _, data, missing = held
    exact_symbol, operand = integer_operand(array, split_symbol, literal)
    try:
        outcome = OPERATORS[exact_symbol](data, operand)
    except (OverflowError, TypeError):
        return None
    if not isinstance(outcome, np.ndarray) or outcome.dtype != np.bool_ or outcome.shape != data.shape:
        return None
    left = outcome | missing if split_symbol == "!=" else outcome & ~missing
    return left, ~left


class NodeRows:
    """The node being searched: its row positions in each scored dataset, its values of the split
    features there, and a ``memo`` a scorer may keep per-node arrays in (freed with the node).
    """

    def __init__(self, node: "DatasetTreeNode", datasets: Sequence[Any], segment: DatasetSegment,
                 rows: Optional[tuple] = None):
        self.node = node
        self.datasets = datasets
        self.segment = segment
        if rows is None:
            condition = node.x_mask or ""
            rows = tuple(dataset.condition_rows(condition, segment) for dataset in datasets)
        self.rows = rows
        self.memo: dict[Any, Any] = {}
        self._values: Optional[tuple[Any, list[pd.Series]]] = None
        self._children: Optional[tuple] = None

    def _feature_values(self, feature: str) -> list[pd.Series]:
        """The node's values of ``feature`` in each scored dataset.

        Only the feature searched last is held (the search takes every candidate of one
        feature before the next), and a node of all its split's rows reads the column
        itself: a node never holds a copy of every feature's rows.
        """
        if self._values is not None and self._values[0] == feature:
            return self._values[1]
        self._values = None
        for key in [key for key in self.memo if isinstance(key, tuple) and key[0] == "nullable numbers"]:
            del self.memo[key]
        values = []
        for dataset, rows in zip(self.datasets, self.rows):
            column = dataset.get_segment_data(name=feature, dataset_segment=self.segment)
            # The positions ascend without repeats: as many as the column has are every row, in order.
            values.append(column if len(rows) == len(column) else column.iloc[rows])
        self._values = (feature, values)
        return values

    def sides(self, feature: str, split_symbol: str, split_value: Any) -> tuple["RowSide", "RowSide"]:
        """The candidate's left and right sides."""
        literal = clause_literal(split_value)
        # On a large node a comparison and a counting pass per candidate cost less than sorting the rows.
        small = all(len(rows) <= SORTED_NODE_ROWS for rows in self.rows)
        ascending = self._ascending(feature) if split_symbol == "<=" and small else None
        threshold = None if ascending is None else _sweep_threshold(literal)
        if threshold is not None:
            # The rows of "<= threshold" are a prefix of the sided rows in ascending order of the values,
            # those of "not" the clause the rest.
            prefixes = tuple(int(ordered.searchsorted(threshold, side="right")) for _, ordered in ascending)
            complementary = all(len(order) == len(rows) for (order, _), rows in zip(ascending, self.rows))
            candidate = {"complementary": complementary, "feature": feature}
            return (RowSide(self, None, candidate, True, prefixes),
                    RowSide(self, None, candidate, False, prefixes))
        masks = [_clause_masks(node_values, feature, split_symbol, split_value, literal, self.memo)
                 for node_values in self._feature_values(feature)]
        candidate = {"complementary": masks[0][2]}
        return (RowSide(self, tuple(left for left, _, _ in masks), candidate, True),
                RowSide(self, tuple(right for _, right, _ in masks), candidate, False))

    def _ascending(self, feature: str) -> Optional[list]:
        """Per scored dataset, the node's rows that a "<=" clause on ``feature`` puts on either side, in
        ascending order of the values, and the values in that order as floats (NaN last); None unless the
        feature is, in each dataset, a float64 column or integers float64 holds exactly (nullable ones too:
        a missing value sorts last as NaN does, so only "not" the clause holds it). Kept for the feature searched
        last."""
        held = self.memo.get("ascending")
        if held is None or held[0] != feature:
            ascending: Optional[list] = []
            for values in self._feature_values(feature):
                found = _ascending_rows(values)
                if found is None:
                    ascending = None
                    break
                ascending.append(found)
            held = self.memo["ascending"] = (feature, ascending)
        return held[1]

    def ascending_codes(self, feature: str, codes: np.ndarray, n_codes: int,
                        dataset: int) -> tuple[np.ndarray, np.ndarray, bool, np.ndarray]:
        """``codes`` of the rows a "<=" clause on ``feature`` sides (`_ascending`) in the ``dataset``-th scored
        dataset, in ascending order of the values; one zero per such row (the single bin of a prefix's
        count); whether every code lies in [0, n_codes); and those rows per code. Kept while ``codes`` and
        the feature are."""
        key = ("ascending codes", dataset)
        held = self.memo.get(key)
        if held is None or held[0] is not codes or held[1] != (feature, n_codes):
            ordered = self.codes(codes, dataset)[self._ascending(feature)[dataset][0]]
            zeros = np.zeros(len(ordered), dtype=np.int8)
            # Codes all in range count alike by bincount, at a fraction of a call's cost.
            in_range = np.can_cast(ordered.dtype, np.intp) and (
                not len(ordered) or (int(ordered.min()) >= 0 and int(ordered.max()) < n_codes))
            held = self.memo[key] = (codes, (feature, n_codes), (ordered, zeros, in_range,
                                                                 count_codes(zeros, ordered, 1, n_codes)[0]))
        return held[2]

    def child_rows(self, feature: str, split_symbol: str, split_value: Any) -> tuple:
        """The row positions in each scored dataset of the child whose clause is ``feature split_symbol
        split_value`` (either symbol of a split): the node's rows that meet the clause, which are the rows
        the child's condition selects, its clauses being the node's and this one."""
        left_symbol = "==" if split_symbol in ("==", "!=") else "<="
        held = self._children
        if held is None or held[0] != (feature, left_symbol) or held[1] is not split_value:
            sides = [candidate_sides(values, feature, left_symbol, split_value)
                     for values in self._feature_values(feature)]
            children = {left_symbol: tuple(np.compress(left, rows) for (left, _, _), rows in zip(sides, self.rows)),
                        OTHER_CHILD[left_symbol]: tuple(np.compress(other, rows)
                                                        for (_, _, other), rows in zip(sides, self.rows))}
            held = self._children = ((feature, left_symbol), split_value, children)
        return held[2][split_symbol]

    def codes(self, codes: np.ndarray, dataset: int = 0) -> np.ndarray:
        """``codes`` (one per row of the ``dataset``-th scored dataset's split) of the node's rows, kept while
        ``codes`` is."""
        key = ("codes", dataset)
        held = self.memo.get(key)
        if held is None or held[0] is not codes:
            held = self.memo[key] = (codes, codes[self.rows[dataset]])
        return held[1]


class RowSide:
    """One side of a candidate: which of the searched node's rows lie on it, a mask per scored dataset.

    A side of a number column's "<=" candidate is held as the length of the clause's prefix of the rows
    either side takes, in ascending order of the values (``prefixes``, one per dataset; `NodeRows._ascending`);
    its masks are made only when asked for.
    """

    __slots__ = ("node", "_masks", "_candidate", "_left", "_prefixes")

    def __init__(self, node: NodeRows, masks: Optional[tuple], candidate: dict, left: bool,
                 prefixes: Optional[tuple] = None):
        self.node = node
        self._masks = masks
        self._candidate = candidate
        self._left = left
        self._prefixes = prefixes

    @property
    def masks(self) -> tuple:
        """Per scored dataset, which of the node's rows lie on the side."""
        if self._masks is None:
            masks = []
            for (order, _), prefix, rows in zip(self.node._ascending(self._candidate["feature"]), self._prefixes,
                                                 self.node.rows):
                mask = np.zeros(len(rows), dtype=bool)
                mask[order[:prefix] if self._left else order[prefix:]] = True
                masks.append(mask)
            self._masks = tuple(masks)
        return self._masks

    @property
    def positions(self) -> tuple:
        """The side's row positions in each scored dataset, ascending."""
        return tuple(np.compress(mask, rows) for mask, rows in zip(self.masks, self.node.rows))

    @property
    def size(self) -> int:
        """The side's row count in the first scored dataset."""
        if self._prefixes is not None:
            sided = len(self.node._ascending(self._candidate["feature"])[0][0])
            return self._prefixes[0] if self._left else sided - self._prefixes[0]
        return int(np.count_nonzero(self.masks[0]))

    def code_totals(self, codes: np.ndarray, n_codes: int, dataset: int = 0) -> np.ndarray:
        """The side's rows per code, of ``codes`` in [0, n_codes), one per row of the ``dataset``-th scored
        dataset's split (the first by default).

        One counting pass serves both sides of a candidate where they share out the node.
        """
        key = ("totals", dataset)
        held = self._candidate.get(key)
        if self._prefixes is not None:
            if held is None or held[0] is not codes:
                # The prefix's rows per code, and the rest's: the sided rows' less the prefix's.
                ordered, zeros, in_range, node_totals = self.node.ascending_codes(self._candidate["feature"], codes,
                                                                                  n_codes, dataset)
                prefix = self._prefixes[dataset]
                if in_range:
                    left = np.bincount(ordered[:prefix], minlength=n_codes).astype(np.int64, copy=False)
                else:
                    left = count_codes(zeros[:prefix], ordered[:prefix], 1, n_codes)[0]
                held = self._candidate[key] = (codes, (node_totals - left, left))
            return held[1][1] if self._left else held[1][0]
        node_codes = self.node.codes(codes, dataset)
        mask = self.masks[dataset]
        if not self._left and not self._candidate["complementary"]:
            return count_codes(mask.view(np.int8), node_codes, 2, n_codes)[1]
        if held is None or held[0] is not codes:
            left_mask = mask if self._left else ~mask
            held = self._candidate[key] = (codes, count_codes(left_mask.view(np.int8), node_codes, 2, n_codes))
        return held[1][1] if self._left else held[1][0]


def _ascending_rows(values: pd.Series) -> Optional[tuple[np.ndarray, np.ndarray]]:
    """`NodeRows._ascending` of one dataset's values, or None for a column of another kind."""
    array = values.array
    if isinstance(array, pd.arrays.NumpyExtensionArray):
        data = array.to_numpy()
    elif isinstance(array, (pd.arrays.IntegerArray, pd.arrays.FloatingArray)):
        data = array.to_numpy(dtype=array.dtype.numpy_dtype, na_value=array.dtype.numpy_dtype.type(0))
        missing = np.asarray(array.isna(), dtype=bool)
        if missing.any():
            # A missing value compares as NaN does: it sorts after every number, beyond each threshold,
            # so "not" the clause holds it, as it holds a float64 column's NaN.
            present = data[~missing]
            if data.dtype.kind in "iu" and len(present) and not (
                    -FLOAT_INTEGER_LIMIT <= int(present.min()) and int(present.max()) <= FLOAT_INTEGER_LIMIT):
                return None
            data = data.astype(np.float64)
            data[missing] = np.nan
    else:
        return None
    if data.dtype.kind == "f":
        if data.dtype != np.float64:
            return None
    elif data.dtype.kind not in "iu":
        return None
    if data.dtype.kind in "iu" and len(data) and not (
            -FLOAT_INTEGER_LIMIT <= int(data.min()) and int(data.max()) <= FLOAT_INTEGER_LIMIT):
        return None
    order = np.argsort(data, kind="stable")
    # Integers within float64's exact range compare with a number as their floats do.
    return order, data[order].astype(np.float64, copy=False)


def _sweep_threshold(literal: Any) -> Optional[float]:
    """The float that the values `_ascending_rows` gives are compared with by a "<=" clause with ``literal``,
    where the column's comparison is numpy's with the literal itself (a boolean, an integer float64 holds,
    a float); else None."""
    if isinstance(literal, float):
        return literal
    if isinstance(literal, int) and -FLOAT_INTEGER_LIMIT <= literal <= FLOAT_INTEGER_LIMIT:
        return float(literal)
    return None


def node_quantiles(values: pd.Series, fractions: list) -> list:
    """``values.quantile(fractions).tolist()``: for a float64 column by the very percentile call pandas makes
    (its missing values left out, linear interpolation), without the frame pandas builds around it."""
    array = values.array
    if not isinstance(array, pd.arrays.NumpyExtensionArray) or array.dtype.numpy_dtype != np.float64 \
            or not len(fractions):
        return values.quantile(fractions).tolist()
    data = array.to_numpy()
    percents = np.asarray(fractions, dtype=np.float64) * 100.0
    missing = np.isnan(data)
    if not missing.any():
        return np.percentile(data[np.newaxis, :], percents, axis=1, method="linear")[:, 0].tolist()
    present = data[~missing]
    if not len(present):
        return [math.nan] * len(fractions)
    return np.percentile(present, percents, method="linear").tolist()


def kind_quantiles(values: pd.Series, fractions: list) -> list:
    """The quantiles a node's candidates are read from: `node_quantiles`, but for integers float64 cannot hold
    worked out exactly (`integer_quantiles`), as every tree reads them."""
    if is_integer_kind(values) and beyond_float(values):
        return integer_quantiles(values.dropna().to_numpy(dtype=object), fractions)
    return node_quantiles(values, fractions)


def distinct_quantiles(found: Sequence[Any]) -> list:
    """A node's quantiles as its candidates: the distinct values ascending, a float zero as 0.0 (which of
    tied zeros of both signs a selection picks is its own affair; both name the same rows)."""
    if not len(found):
        return []
    values = np.unique(np.array(found))
    if values.dtype.kind == "f":
        values = values + 0.0
    return values.tolist()


def quantile_ranks(count: int, fractions: Sequence[float]) -> np.ndarray:
    """The ranks (from 0, among a node's ``count`` present values in ascending order) whose values
    `node_quantiles` reads at ``fractions``: the two it interpolates between, found by its own arithmetic
    (a fraction is a percent divided by 100 again), a neighbour beside each, and the least and the most."""
    if count <= 0 or not len(fractions):
        return np.zeros(0, dtype=np.int64)
    percents = np.asarray(fractions, dtype=np.float64) * 100.0
    virtual = (count - 1) * np.true_divide(percents, 100)
    previous = np.floor(virtual[np.isfinite(virtual)])
    ranks = np.concatenate([previous - 1, previous, previous + 1, previous + 2, [0, count - 1]])
    return np.unique(np.clip(ranks, 0, count - 1).astype(np.int64))


def quantiles_at_ranks(values: Any, ranks: np.ndarray, count: int, size: int, fractions: Sequence[float]) -> list:
    """What `kind_quantiles` gives at ``fractions`` over a node of ``size`` rows, ``count`` of them present,
    knowing only the present values at ``ranks`` (ascending, as `quantile_ranks` gives them): ``values``,
    an array of the kind the node's column holds, in the order of ``ranks``.

    The node's values are stood for by as many values, each the known value at the nearest known rank
    at or above its own, and ``size - count`` missing ones: the ranks read hold the node's own values,
    so the very call on them gives the node's quantiles."""
    if count <= 0:
        return [math.nan] * len(fractions)
    return kind_quantiles(_stood_for(values, ranks, count, size), list(fractions))


def median_ranks(count: int) -> np.ndarray:
    """The ranks whose values a node's median reads (the middle one or two), a neighbour beside each, and
    the least and the most (whether the node holds integers float64 cannot hold, `node_median`)."""
    if count <= 0:
        return np.zeros(0, dtype=np.int64)
    middle = count // 2
    ranks = np.concatenate([np.arange(middle - 2, middle + 2), [0, count - 1]])
    return np.unique(np.clip(ranks, 0, count - 1)).astype(np.int64)


def median_at_ranks(values: Any, ranks: np.ndarray, count: int, size: int) -> Any:
    """The median the node's column gives (`_NodeStatistics.median`), knowing only its present values at
    ``ranks`` (those of `median_ranks` among them): see `quantiles_at_ranks`."""
    if count <= 0:
        return math.nan
    return node_median(_stood_for(values, ranks, count, size))


def node_median(values: pd.Series) -> Any:
    """``values.median()``; for integers float64 cannot hold, worked out exactly (`integer_quantiles`)."""
    if is_integer_kind(values) and beyond_float(values):
        return integer_quantiles(values.dropna().to_numpy(dtype=object), [0.5])[0]
    return values.median()


def node_mean(values: pd.Series) -> Any:
    """``values.mean()``, a sum in the order of the values (a missing one adding nothing); for integers
    float64 cannot hold, their exact mean rounded down (`integer_candidates`)."""
    if is_integer_kind(values) and beyond_float(values):
        present = [int(value) for value in values.dropna().tolist()]
        return sum(present) // len(present)
    return values.mean()


def _stood_for(values: Any, ranks: np.ndarray, count: int, size: int) -> pd.Series:
    """A node's values as `quantiles_at_ranks` stands for them."""
    if isinstance(values, pd.Series):
        values = values.array
    if isinstance(values, pd.arrays.NumpyExtensionArray):
        values = values.to_numpy()
    nearest = np.minimum(np.searchsorted(ranks, np.arange(count), side="left"), len(ranks) - 1)
    positions = np.concatenate([nearest, np.full(size - count, -1, dtype=np.int64)])
    return pd.Series(pd.api.extensions.take(values, positions, allow_fill=bool(size > count)))


# What the candidate search asks of a node's dataset, which the node's values in hand answer alike (the
# values themselves are read through the dataset's own column read, `NodeRows`).
_NODE_STATISTICS = ("get_feature_categories", "all_identical", "quantiles", "median", "mean", "feature_max")


def _own_statistics(dataset: Any) -> bool:
    """Whether ``dataset`` computes the candidate search's statistics as a pandas dataset does: none of them
    replaced, by a subclass or on the instance (that one's answer is then asked for)."""
    return all(getattr(type(dataset), name, None) is getattr(BasePandasDatasetMixin, name)
               and name not in getattr(dataset, "__dict__", {}) for name in _NODE_STATISTICS)


class _AskedStatistics:
    """A node's statistics of one feature, asked of its dataset."""

    def __init__(self, dataset: Any, feature: str, segment: DatasetSegment, mask: str):
        self.dataset, self.feature, self.segment, self.mask = dataset, feature, segment, mask

    def all_identical(self) -> bool:
        return self.dataset.all_identical(self.feature, self.segment, mask=self.mask)

    def quantiles(self, fractions: list) -> list:
        return self.dataset.quantiles(self.feature, quantile_vals=fractions, dataset_segment=self.segment,
                                      mask=self.mask)

    def median(self) -> Any:
        return self.dataset.median(self.feature, self.segment, mask=self.mask)

    def mean(self) -> Any:
        return self.dataset.mean(self.feature, self.segment, mask=self.mask)

    def feature_max(self) -> Any:
        return self.dataset.feature_max(self.feature, self.segment, mask=self.mask)


class _NodeStatistics:
    """The same statistics of a node's values in hand, as a pandas dataset computes them of its rows."""

    def __init__(self, values: pd.Series):
        self.values = values

    def all_identical(self) -> bool:
        return len(self.values.unique()) == 1

    def quantiles(self, fractions: list) -> list:
        return kind_quantiles(self.values, fractions)

    def median(self) -> Any:
        return node_median(self.values)

    def mean(self) -> Any:
        return node_mean(self.values)

    def feature_max(self) -> Any:
        return np.max(self.values)


def _held_integers(dataset: Any, feature: str, segment: DatasetSegment, mask: str, grid: np.ndarray,
                   values: Optional[pd.Series] = None) -> Optional[list]:
    """The candidates of a pandas dataset's integer column that float64 cannot hold: its quantiles worked out
    exactly (`integer_candidates`; its missing values left out, as the quantiles leave them); None for every
    other column. ``values``: the node's values when in hand."""
    if not isinstance(dataset, BasePandasDatasetMixin):
        return None
    if values is None:
        values = dataset.get_segment_data(name=feature, dataset_segment=segment, mask=mask)
    return exact_integer_candidates(values, grid)


def exact_integer_candidates(values: pd.Series, grid: np.ndarray) -> Optional[list]:
    """A node's candidates of an integer column ``values`` that float64 cannot hold, worked out exactly
    (`integer_candidates` at ``grid``, its missing values left out); None for every other column, and for
    one of fewer than two distinct values."""
    if not is_integer_kind(values) or not beyond_float(values):
        return None
    present = exact_node_integers(values.dropna().to_numpy(dtype=object))
    if len(np.unique(present)) < 2:
        return None
    return integer_candidates(present, grid)


def _joined(condition: Optional[str], clause: str) -> str:
    return f"{condition} and {clause}" if condition else clause


def _dot_node_line(position: int, node: "DatasetTreeNode", colour: str, shape: str) -> str:
    score = "None" if node.score is None else f"{node.score:.4f}"
    return (f'{position} [label = "score = {score}\nsize = {node.number_of_samples}", '
            f"color = {colour}, shape={shape}]\n")


class DatasetTreeNode:
    """One node: the condition selecting its rows in ``x_dataset`` (empty at the root), its rule and links."""

    def __init__(
        self,
        x_dataset: AbstractDataset,
        x_mask: str = "",
        y_dataset: Optional[AbstractDataset] = None,
        y_mask: Optional[str] = None,
        depth: int = 0,
        segment_name: str = "",
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        number_of_samples: Optional[int] = None,
    ):
        self.x_dataset = x_dataset
        self.x_mask = x_mask
        self.y_dataset = y_dataset
        self.y_mask = y_mask
        self.parent_index = -1
        self.child_indices: list[int] = []
        self.score: Any = None
        self.segment_name = segment_name
        if number_of_samples is None:
            number_of_samples = x_dataset.filter_count(x_mask, dataset_segment=dataset_segment)
        self.number_of_samples = number_of_samples
        self.depth = depth

    def isleaf(self) -> bool:
        return not self.child_indices


class BaseDecisionTreeDataset(metaclass=ABCMeta):
    """Greedy binary segment tree over a dataset; every count, category and statistic is asked of the dataset."""

    def __init__(
        self,
        x: AbstractDataset,
        y: Optional[AbstractDataset] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        disjoint_mask: bool = False,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        cont_split_mode: SplitMode = SplitMode.PERCENTILES,
        **kwargs: Any,
    ):
        self.x = x
        self.y = y
        self.nodes: list[DatasetTreeNode] = []
        self.min_samples = min_samples
        self.max_depth = max_depth
        self.disjoint_mask = disjoint_mask
        self.dataset_segment = dataset_segment
        self.continuous_split_mode = cont_split_mode
        if dataset_segment == DatasetSegment.ALL:
            self.number_of_samples = x.number_of_samples
        elif dataset_segment == DatasetSegment.VALIDATION:
            self.number_of_samples = x.number_of_validation_samples
        elif dataset_segment == DatasetSegment.TRAINING:
            self.number_of_samples = x.number_of_training_samples
        elif dataset_segment == DatasetSegment.TESTING:
            self.number_of_samples = x.number_of_testing_samples
        else:
            raise ValueError(f"Unknown segment {plain_text(dataset_segment)}")
        self.logger = logging.getLogger(type(self).__name__)

    # ------------------------------------------------------------------ hooks of the concrete trees

    def is_split_feature(self, acolumn: str) -> bool:
        return True

    @abstractmethod
    def calculate_score(self, anode: DatasetTreeNode) -> Any:
        """The score of a node (the root; children take the scores the split search found for them)."""

    @abstractmethod
    def better_split_score(self, ascore1: Any, ascore2: Any, split1: Optional[tuple[int, int]] = None,
                           split2: Optional[tuple[int, int]] = None) -> bool:
        """true if the first score is better than the second"""
        # A candidate without a score never wins; the first with one always does.
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        return bool(ascore1 > ascore2)

    @abstractmethod
    def score_split_categorical(self, anode: DatasetTreeNode, split_value: Any, split_feature: str) -> SplitResult:
        """The split of the node's rows into feature == value (left) and the rest (right)."""

    @abstractmethod
    def score_split_continuous(self, anode: DatasetTreeNode, split_value: float, split_feature: str) -> SplitResult:
        """The split of the node's rows into feature <= value (left) and the rest (right)."""

    # ------------------------------------------------------------------ best split

    def find_best_split(self, anode: DatasetTreeNode) -> Optional[BestSplit]:
        """The best candidate over every split feature of ``x``, by ``better_split_score``, or None."""
        log = self.logger
        debug = log.isEnabledFor(logging.DEBUG)
        best_split_score: Any = None
        best_split: Optional[BestSplit] = None
        for feature in self.x.feature_names:
            if not self.is_split_feature(feature):
                continue
            if self.x.is_categorical_feature(feature):
                candidates = self._categorical_candidates(anode, feature, debug)
                scorer, categorical = self.score_split_categorical, True
            elif self.x.is_continuous_feature(feature):
                candidates = self._continuous_candidates(anode, feature, debug)
                scorer, categorical = self.score_split_continuous, False
            else:
                candidates = []
            for value in candidates:
                x_counts, y_counts, side_scores, score = scorer(anode, value, feature)
                if debug:
                    if categorical:
                        log.debug(f"Split Score = {plain_text(score)}")
                    else:
                        log.debug(f"Split Score at {plain_text(value)} = {plain_text(score)}")
                best_counts = None if best_split is None else best_split.x_counts
                if self.better_split_score(score, best_split_score, x_counts, best_counts):
                    if debug:
                        log.debug(f'Previous Best Split "{best_split}"')
                    best_split_score = score
                    best_split = BestSplit(x_counts, y_counts, feature, value, score, (side_scores[0], side_scores[1]))
            if debug:
                log.debug(f"Best Split '{best_split}'")
        return best_split if best_split is None else self._kept_split(anode, best_split)

    def _kept_split(self, anode: DatasetTreeNode, best: BestSplit) -> BestSplit:
        """The best split as the build lays it out (its side scores become its children's scores)."""
        return best

    def _categorical_candidates(self, anode: DatasetTreeNode, feature: str, debug: bool) -> list:
        values = self._node_feature(anode, feature)
        if values is not None:
            cat_items = feature_categories(values)
        else:
            cat_items = anode.x_dataset.get_feature_categories(
                name=feature, dataset_segment=self.dataset_segment, mask=anode.x_mask)
        if debug:
            self.logger.debug(f'Testing split on categorical column "{feature}"')
            self.logger.debug(f"'{feature}' split values = {list(cat_items)}")
        if len(cat_items) > 1:
            # "== missing" selects no row, and pandas eval cannot even read a bare nan.
            present = [value for value in cat_items if not is_missing(value)]
            return present if debug else self._scorable_categories(anode, feature, present)
        if debug:
            self.logger.debug("No split")
        return []

    def _scorable_categories(self, anode: DatasetTreeNode, feature: str, categories: list) -> list:
        """The categories whose split leaves at least two rows on each side, which alone get a score.

        Each category scored costs an evaluation over the node's rows; an id column has a
        category per row, none of which can split.  The node's rows are counted per category
        once (pandas datasets; other back ends score every category).
        """
        dataset = anode.x_dataset
        if not isinstance(dataset, BasePandasDatasetMixin):
            return categories
        values = self._node_feature(anode, feature)
        if values is None:
            values = dataset.get_segment_data(name=feature, dataset_segment=self.dataset_segment, mask=anode.x_mask)
        counted = values.value_counts(dropna=True)
        counts = dict(zip(counted.index.tolist(), counted.tolist()))
        rows = anode.number_of_samples
        # A category the count does not find keeps its place: its split decides for itself.
        return [value for value in categories
                if value not in counts or MIN_SIDE_ROWS <= counts[value] <= rows - MIN_SIDE_ROWS]

    def _continuous_candidates(self, anode: DatasetTreeNode, feature: str, debug: bool) -> list:
        log = self.logger
        dataset, segment, mask = anode.x_dataset, self.dataset_segment, anode.x_mask
        if debug:
            log.debug(f"Testing split on continuous column {feature} using {self.continuous_split_mode}")
        # A node without rows has nothing to cut (and no quantile step).
        if anode.number_of_samples == 0:
            if debug:
                log.debug("No split")
            return []
        # The node's values where the search holds its rows: what the dataset's own statistics compute.
        values = self._node_feature(anode, feature)
        if values is None:
            statistics = _AskedStatistics(dataset, feature, segment, mask)
        else:
            statistics = _NodeStatistics(values)
        if statistics.all_identical():
            if debug:
                log.debug("No split")
            return []
        if self.continuous_split_mode == SplitMode.PERCENTILES:
            quantile_step, grid = quantile_grid(anode.number_of_samples, self.min_samples)
            if debug:
                log.debug(f"Quantile Step = {quantile_step}")
        else:
            grid = np.zeros(0)
        held = _held_integers(dataset, feature, segment, mask, grid, values)
        if held is not None:
            return held
        if self.continuous_split_mode == SplitMode.PERCENTILES:
            c_quantiles = grid.tolist()
            found = statistics.quantiles(c_quantiles)
            row_values = distinct_quantiles(found)
        else:
            c_quantiles, row_values = [0.5], []
        if debug:
            log.debug(f"Quantiles = {c_quantiles}")
        if not row_values:
            value = statistics.median()
            if value == statistics.feature_max():
                value = statistics.mean()
            row_values = [plain(value)]
        if debug:
            log.debug(f"{feature} split values = {row_values} , {len(row_values)}")
        return row_values

    # ------------------------------------------------------------------ stop rules and names

    def stop_split(self, anode: DatasetTreeNode) -> bool:
        """true if the splits should be stopped at this node"""
        return anode.number_of_samples <= self.min_samples

    @abstractmethod
    def get_real_name(self, afeature: str, avalue: Any) -> str:
        return plain_text(avalue)

    @abstractmethod
    def is_node_segment_valid(self, anode: DatasetTreeNode) -> bool:
        """true if the tree node is valid"""
        return anode.isleaf()

    def simplify_segment_name(self, asegment_name: str) -> str:
        return asegment_name

    def get_title(self) -> str:
        return "Abstract Decision Tree"

    # ------------------------------------------------------------------ growth

    def create_split_node(self, anode: DatasetTreeNode, asplit_value: Any, split_symbol: str,
                          column_name: str) -> DatasetTreeNode:
        """One child of ``anode``: its condition adds the split clause, its rule the value's display name."""
        bound = self._written_bound(column_name, split_symbol, asplit_value)
        val_real_name = self.get_real_name(column_name, bound)
        asplit_mask = _joined(anode.x_mask or "", split_clause(column_name, split_symbol, bound))
        y_split_mask = asplit_mask if self.disjoint_mask else None
        # The name is quoted as the condition is, so that the rule reads back to the node's rows.
        split_segment_name = f"{quote_column(column_name)} {split_symbol} {val_real_name}"
        asegment_name = _joined(anode.segment_name, split_segment_name)
        self.logger.debug(f"Creating split {asegment_name}")
        return DatasetTreeNode(
            x_dataset=self.x,
            x_mask=asplit_mask,
            y_dataset=self.y,
            y_mask=y_split_mask,
            depth=anode.depth + 1,
            segment_name=asegment_name,
            dataset_segment=self.dataset_segment,
            number_of_samples=self._known_child_size(anode, asplit_value, split_symbol, column_name),
        )

    def _known_child_size(self, anode: DatasetTreeNode, split_value: Any, split_symbol: str,
                          column_name: str) -> Optional[int]:
        """The rows of a child already counted by the split search, or None (the child counts them)."""
        return None

    def _written_bound(self, column_name: str, split_symbol: str, value: Any) -> Any:
        """The bound a child's condition writes: ``value``, save a float bound of a column of integers float64
        cannot hold (the search splits their floats), written as the largest integer whose float it does not
        pass: the rule then selects, read over the integers themselves or their floats, the rows the search
        split off, in both datasets a tree compares."""
        if split_symbol in ("<=", ">") and isinstance(value, float) and math.isfinite(value) \
                and column_name in getattr(self.x, "integers_past_float", ()):
            return integer_at_most_float(value)
        return value

    def _node_feature(self, anode: DatasetTreeNode, feature: str) -> Optional[pd.Series]:
        """The node's values of ``feature`` in ``x`` from rows the search holds, or None (the candidates
        are asked of the dataset)."""
        return None

    def build_decision_tree(self) -> None:
        """Builds the decision tree."""
        self.nodes.clear()
        self.__dict__.pop("_child_rows", None)
        root = DatasetTreeNode(
            x_dataset=self.x,
            y_dataset=self.y if self.disjoint_mask else None,
            dataset_segment=self.dataset_segment,
        )
        self.nodes.append(root)
        root.score = self.calculate_score(root)
        positions = {id(root): 0}
        processing_nodes = [root]
        log = self.logger
        while processing_nodes:
            current_node = processing_nodes.pop()
            if self.stop_split(current_node):
                continue
            if log.isEnabledFor(logging.DEBUG):
                log.debug(f"Expanding node {current_node.segment_name or 'root'} with "
                          f"{current_node.number_of_samples} samples and score = {plain_text(current_node.score)}")
            best_split = self.find_best_split(current_node)
            if best_split is None:
                continue
            feature, value = best_split.feature, best_split.value
            if log.isEnabledFor(logging.DEBUG):
                log.debug(f"Best split is for feature {feature} for value {plain_text(value)} with score "
                          f"{plain_text(best_split.score)}")
            parent_node_idx = positions[id(current_node)]
            if self.x.is_categorical_feature(feature):
                left_symbol, right_symbol = "==", "!="
            elif self.x.is_continuous_feature(feature):
                left_symbol, right_symbol = "<=", ">"
            else:
                # The search proposes only categorical or continuous features.
                continue
            left_node = self.create_split_node(current_node, value, left_symbol, feature)
            left_node.score = best_split.side_scores[0]
            right_node = self.create_split_node(current_node, value, right_symbol, feature)
            right_node.score = best_split.side_scores[1]
            for child in (left_node, right_node):
                child.parent_index = parent_node_idx
                current_node.child_indices.append(len(self.nodes))
                positions[id(child)] = len(self.nodes)
                self.nodes.append(child)
            processing_nodes.append(right_node)
            processing_nodes.append(left_node)
        self.__dict__.pop("_held_node_rows", None)
        self.__dict__.pop("_child_rows", None)

    # ------------------------------------------------------------------ segments

    def _summary(self, anode: DatasetTreeNode, simplify: bool) -> tuple[str, SegmentSummary]:
        if not anode.segment_name:
            node_name = "all"
        elif simplify:
            node_name = self.simplify_segment_name(anode.segment_name)
        else:
            node_name = anode.segment_name
        parent_segment_br = None if anode.parent_index < 0 else self.nodes[anode.parent_index].segment_name
        return node_name, SegmentSummary(
            business_rule_or_mask=None,
            score=anode.score,
            number_of_samples=anode.number_of_samples,
            total_number_of_samples=self.x.number_of_samples,
            raw_business_rule=anode.segment_name,
            parent_business_rule=parent_segment_br,
        )

    def get_segments(self, simplify: bool = True) -> SegmentSummaryDict:
        """Returns all segments which match the validity criteria"""
        adict: SegmentSummaryDict = {}
        processing_nodes = [self.nodes[0]] if self.nodes else []
        while processing_nodes:
            current_node = processing_nodes.pop()
            if self.is_node_segment_valid(current_node):
                key, summary = self._summary(current_node, simplify)
                adict[key] = summary
            processing_nodes.extend(self.nodes[aindex] for aindex in current_node.child_indices)
        return adict

    def get_all_segments(self, simplify: bool = True, include_segments_below_min: bool = False) -> SegmentSummaryDict:
        """Returns all segments with at least the minimum number of samples"""
        # The test is strictly more rows than min_samples; a node left out hides its subtree.
        adict: SegmentSummaryDict = {}
        processing_nodes = [self.nodes[0]] if self.nodes else []
        while processing_nodes:
            current_node = processing_nodes.pop()
            if include_segments_below_min or current_node.number_of_samples > self.min_samples:
                key, summary = self._summary(current_node, simplify)
                adict[key] = summary
                processing_nodes.extend(self.nodes[aindex] for aindex in current_node.child_indices)
        return adict

    # ------------------------------------------------------------------ DOT

    def as_dot(self) -> str:
        """Returns a string representing the tree in DOT format"""
        return dot_text(self.get_title(), self.nodes, self.min_samples, self.exceeds_threshold, _dot_node_line)

    @abstractmethod
    def exceeds_threshold(self, anode: DatasetTreeNode) -> bool:
        """true if the node's score exceeds the threshold"""
        return True


class VexoBaseDecisionTreeDataset(KnownTextsMixin, BaseDecisionTreeDataset):
    """The threshold tree over a dataset: direction, threshold, stop rules, split features and value names."""

    def __init__(
        self,
        x: AbstractDataset,
        y: Optional[AbstractDataset] = None,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        maximize: bool = True,
        find_most_granular: bool = False,
        dataset_segment: DatasetSegment = DatasetSegment.ALL,
        cont_split_mode: SplitMode = SplitMode.PERCENTILES,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        self.config = kwargs
        self.maximize = maximize
        self.find_most_granular = find_most_granular
        self.threshold = threshold
        self.stop_min_threshold = stop_min_threshold
        self.stop_max_threshold = stop_max_threshold
        self.num_dtypes = [name for name in x.all_feature_names if x.is_numerical(name)]
        self.split_on_features = split_on_features if split_on_features is not None else x.feature_names
        self.cat_sets: dict[Any, set] = {}
        if "encoders" in self.config:
            encoders = self.config["encoders"]
            for name in x.categorical_features:
                codes = [int(value) for value in x.get_feature_categories(name)]
                if name in encoders:
                    self.cat_sets[name] = {plain(label) for label in encoders[name].inverse_transform(codes)}
                else:
                    self.cat_sets[name] = set(codes)
        self.and_splitter = re.compile(AND_PATTERN)
        self.whitespace_splitter = re.compile(WHITESPACE_PATTERN)
        # On pandas datasets a candidate's clause is evaluated once on its node's rows, and
        # its sides are scored by row positions; elsewhere every side is a condition text.
        self._score_by_rows = True
        super().__init__(x=x, y=y, min_samples=min_samples, max_depth=max_depth, dataset_segment=dataset_segment,
                         cont_split_mode=cont_split_mode, **self.config)

    def is_split_feature(self, acolumn: str) -> bool:
        return acolumn in self.split_on_features

    def better_split_score(self, ascore1: Any, ascore2: Any, split1: Optional[tuple[int, int]] = None,
                           split2: Optional[tuple[int, int]] = None) -> bool:
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        if same_score(ascore1, ascore2):
            # Equal scores (up to rounding, which a back end's order of summing changes): the strictly more
            # balanced split wins.
            if split1 is None or split2 is None:
                return False
            (lhs1, rhs1), (lhs2, rhs2) = split1, split2
            return abs(lhs1 - rhs1) < abs(lhs2 - rhs2)
        return bool(ascore1 > ascore2) if self.maximize else bool(ascore1 < ascore2)

    def get_real_name(self, afeature: str, avalue: Any) -> str:
        encoders = self.config.get("encoders")
        if encoders and afeature in encoders:
            label = encoders[afeature].inverse_transform([int(avalue)])[0]
            return quote_text(plain_text(label), quote='"')
        # The literal of the node's own condition, so that the rule selects the node's rows.
        return quote_value(avalue)

    def simplify_segment_name(self, asegment_name: str, quote_cat: bool = False) -> str:
        """One clause per feature, the feature kinds as the dataset declares them; ``quote_cat`` changes nothing."""
        return simplify_rule(asegment_name, self.x.categorical_features, self.x.continuous_features, self.cat_sets,
                             value_text=self._known_value_text, known_texts=self._known_texts())


    def stop_split(self, anode: DatasetTreeNode) -> bool:
        score = anode.score
        if score is None:
            return True
        if self.stop_max_threshold is not None and score == self.stop_max_threshold:
            return True
        if self.stop_min_threshold is not None and score == self.stop_min_threshold:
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
        return not self.find_most_granular and self._beyond(score) and branch_settled(self, anode)

    @abstractmethod
    def score_split(self, anode: DatasetTreeNode, split_value: Any, split_feature: str,
                    split_symbol: str) -> SplitResult:
        """The split of the node's rows into those meeting the clause (left) and the others (right)."""

    def score_split_categorical(self, anode: DatasetTreeNode, split_value: Any, split_feature: str) -> SplitResult:
        return self.score_split(anode, split_value=split_value, split_feature=split_feature, split_symbol="==")

    def score_split_continuous(self, anode: DatasetTreeNode, split_value: float, split_feature: str) -> SplitResult:
        return self.score_split(anode, split_value=split_value, split_feature=split_feature, split_symbol="<=")

    def _beyond(self, score: Any) -> bool:
        return bool(score > self.threshold) if self.maximize else bool(score < self.threshold)

    def exceeds_threshold(self, anode: DatasetTreeNode) -> bool:
        if anode.score is None:
            return False
        # Past the bound by more than chance reaches at the node's sizes (asked only of nodes past the bound).
        return self._beyond(anode.score) and anode.number_of_samples >= self.min_samples and past_chance(self, anode)

    def chance_level(self, anode: DatasetTreeNode) -> float:
        """How far past the bound the node's score reaches by chance at its sizes (`vexo_lanthor._chance`);
        0 where the tree's measure declares no such level."""
        return 0.0

    def is_node_segment_valid(self, anode: DatasetTreeNode) -> bool:
        return self.exceeds_threshold(anode)

    def has_valid_children(self, anode: DatasetTreeNode) -> bool:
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

    def _split_conditions(self, anode: DatasetTreeNode, split_value: Any, split_feature: str,
                          split_symbol: str) -> tuple[str, str]:
        """The full conditions of a candidate's two sides: the clause, and "not " before it, under the node's."""
        left_clause = split_clause(split_feature, split_symbol, split_value)
        return _joined(anode.x_mask, left_clause), _joined(anode.x_mask, f"not {left_clause}")

    def row_datasets(self) -> tuple:
        """The datasets a condition is scored over, in the order of a `RowSide`'s masks."""
        return (self.x,)

    def _node_rows(self, anode: DatasetTreeNode, dataset_segment: DatasetSegment) -> Optional[NodeRows]:
        """The rows of ``anode`` when its sides can be scored by rows, else None.

        One node is held at a time: asking about another node frees the last one's rows
        and values, and a finished build frees them all.
        """
        if not self._score_by_rows:
            return None
        held = self.__dict__.get("_held_node_rows")
        if held is not None and held.node is anode and held.segment is dataset_segment:
            return held
        self.__dict__.pop("_held_node_rows", None)
        datasets = self.row_datasets()
        if not all(isinstance(dataset, BasePandasDatasetMixin) for dataset in datasets):
            return None
        handed = self.__dict__.get("_child_rows", {}).pop(id(anode), None)
        rows = handed[1] if handed is not None and handed[0] is anode and handed[2] is dataset_segment else None
        held = self.__dict__["_held_node_rows"] = NodeRows(anode, datasets, dataset_segment, rows)
        return held

    def _searched_rows(self, anode: DatasetTreeNode) -> Optional[NodeRows]:
        """The rows the split search holds for ``anode``, or None."""
        held = self.__dict__.get("_held_node_rows")
        return held if isinstance(held, NodeRows) and held.node is anode else None

    def _node_feature(self, anode: DatasetTreeNode, feature: str) -> Optional[pd.Series]:
        if feature not in self.x.all_feature_names or not _own_statistics(anode.x_dataset):
            return None
        node_rows = self._node_rows(anode, self.dataset_segment)
        if not isinstance(node_rows, NodeRows) or node_rows.datasets[0] is not anode.x_dataset:
            return None
        return node_rows._feature_values(feature)[0]

    def _known_child_size(self, anode: DatasetTreeNode, split_value: Any, split_symbol: str,
                          column_name: str) -> Optional[int]:
        # The child's rows in the first dataset, from the node's rows the search holds.
        node_rows = self._searched_rows(anode)
        if node_rows is None:
            return super()._known_child_size(anode, split_value, split_symbol, column_name)
        return len(node_rows.child_rows(column_name, split_symbol, split_value)[0])

    def create_split_node(self, anode: DatasetTreeNode, asplit_value: Any, split_symbol: str,
                          column_name: str) -> DatasetTreeNode:
        child = super().create_split_node(anode, asplit_value, split_symbol, column_name)
        node_rows = self._searched_rows(anode)
        if node_rows is not None:
            # Handed to the child's search, which then need not read its condition.
            rows = node_rows.child_rows(column_name, split_symbol, asplit_value)
            self.__dict__.setdefault("_child_rows", {})[id(child)] = (child, rows, node_rows.segment)
        return child

    def _scored_split(self, anode: DatasetTreeNode, split_value: Any, split_feature: str, split_symbol: str,
                      dataset_segment: DatasetSegment, score_condition: Callable[[str], Any],
                      log_filters: bool, score_rows: Optional[Callable[["RowSide"], Any]] = None) -> SplitResult:
        """Count the left side (the right is the node's rest), then score the sides that need it.

        Below two rows on a side the split is not scored. Otherwise both sides are scored
        when both reach ``min_samples`` or neither does, and the split takes the better
        side score; else only the side that reaches it is scored, and gives the score.
        With ``score_rows`` and rows to hand, a side is a `RowSide`, found by one evaluation
        of the clause on the node's rows; else it is its condition text.
        """
        left_condition, right_condition = self._split_conditions(anode, split_value, split_feature, split_symbol)
        node_rows = self._node_rows(anode, dataset_segment) if score_rows is not None else None
        if node_rows is None:
            left_side, right_side, score_side = left_condition, right_condition, score_condition
            num_lhs = anode.x_dataset.filter_count(left_condition, dataset_segment)
        else:
            (left_side, right_side), score_side = node_rows.sides(split_feature, split_symbol, split_value), score_rows
            num_lhs = left_side.size
        num_rhs = anode.number_of_samples - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return SplitResult((num_lhs, num_rhs), None, (None, None), None)
        log = self.logger
        debug = log.isEnabledFor(logging.DEBUG)
        split_text = f"{plain_text(split_feature)} {split_symbol} {plain_text(split_value)}"
        if debug:
            log.debug(f"{split_text} = {num_lhs} members not {split_text} = {num_rhs} members")
        left_score = right_score = None
        left_large, right_large = num_lhs >= self.min_samples, num_rhs >= self.min_samples
        if left_large == right_large:
            left_score = score_side(left_side)
            right_score = score_side(right_side)
            score = pick_side(left_score, right_score, self.maximize)
            if debug:
                log.debug(f"Score where {split_text} is {plain_text(left_score)}")
                if log_filters:
                    log.debug(f"Filter = {left_condition}")
                log.debug(f"Score where not ({split_text}) is {plain_text(right_score)}")
                if log_filters:
                    log.debug(f"Filter = {right_condition}")
        elif left_large:
            score = left_score = score_side(left_side)
            if debug:
                log.debug(f"Score where {split_text} is {plain_text(left_score)}")
        else:
            score = right_score = score_side(right_side)
            if debug:
                log.debug(f"Score where not ({split_text}) is {plain_text(right_score)}")
        return SplitResult((num_lhs, num_rhs), None, (left_score, right_score), score)
