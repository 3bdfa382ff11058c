"""The node-counting hook of the dataset metric trees, and what both sides of it read.

A metric tree over a back end that pays a fixed cost per job (Spark) does not score a
candidate side by its own condition: the back end counts, per outcome code, the rows of
every candidate side of the nodes it is given, and the tree scores those totals. The tree
declares the hook here; a back end registers its `NodeCounter` for its table type
(importing `vexo_lanthor.spark.datasets` registers Spark's). This module imports only
the condition language, so both the trees and the back ends read it.
"""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from typing import Any, Callable, Mapping, NamedTuple, Optional, Sequence

import numpy as np

from vexo_lanthor._ordering import total_key
from vexo_lanthor.core.datasets.pandas.condition_language import Clause, quote_column, quote_value
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES

__all__ = [
    "OTHER_CHILD",
    "CountSearch",
    "CountedSide",
    "DriftCoding",
    "NodeCounter",
    "NodeCounting",
    "NodeSearch",
    "NodeTotals",
    "call_quietly",
    "get_node_counter",
    "register_node_counter",
    "split_clause",
    "totals_value",
]

# The symbol of the child that takes the rows a candidate's clause leaves.
OTHER_CHILD = {"==": "!=", "<=": ">"}


def split_clause(column_name: str, split_symbol: str, value: Any) -> str:
    """One clause of a node condition: the quoted column, the symbol and the value (bare when a number).

    Names and texts are quoted so that pandas ``eval``, ``query_eval`` and the prediction
    caches read back exactly that name and that value.
    """
    return f"{quote_column(column_name)} {split_symbol} {quote_value(value, quote=None)}"


class CountedSide:
    """One side of a candidate: its rows per code; its size counts the rows of the codes below ``sized``
    (all of them when None)."""

    __slots__ = ("totals", "sized")

    def __init__(self, totals: np.ndarray, sized: Optional[int] = None):
        self.totals = totals
        self.sized = sized

    @property
    def size(self) -> int:
        return int(self.totals[:self.sized].sum())


class NodeTotals:
    """The totals per code of both sides of every candidate of one node.

    ``table`` holds three rows per candidate, in the order of ``candidates`` (feature, split
    symbol, value): the rows meeting the clause, those meeting "not" the clause, and those of
    the child with the other symbol (`OTHER_CHILD`). A side not counted here is a KeyError,
    so a search never scores a side it did not count. A candidate value is known by its
    `total_key`: 1, 1.0 and True are one key of a plain dict, and their clause texts differ.

    The sizes of sides and children count the codes below ``sized`` (all when None): the rows
    of the node's own dataset, where codes from ``sized`` on mark the rows it is compared with.
    """

    def __init__(self, node: Any, table: np.ndarray, candidates: Sequence[tuple[Any, str, Any]],
                 sized: Optional[int] = None):
        self.node = node
        self.sized = sized
        self._places = {(feature, symbol, total_key(value)): position
                        for position, (feature, symbol, value) in enumerate(candidates)}
        self._table = table

    def sides(self, feature: Any, split_symbol: str, split_value: Any) -> tuple[CountedSide, CountedSide]:
        row = 3 * self._places[(feature, split_symbol, total_key(split_value))]
        return CountedSide(self._table[row], self.sized), CountedSide(self._table[row + 1], self.sized)

    def children(self, feature: Any, split_symbol: str, split_value: Any) -> tuple[np.ndarray, np.ndarray]:
        """The totals per code of the two children the candidate makes: clause, and clause with the other symbol."""
        row = 3 * self._places[(feature, split_symbol, total_key(split_value))]
        return self._table[row], self._table[row + 2]

    def child_sizes(self, feature: Any, split_symbol: str, split_value: Any) -> tuple[int, int]:
        """The rows of the two children the candidate makes: clause, and clause with the other symbol."""
        left, other = self.children(feature, split_symbol, split_value)
        return int(left[:self.sized].sum()), int(other[:self.sized].sum())


class NodeCounting(NamedTuple):
    """How a tree has its nodes counted by a back end: the ``counter``, each row's ``code`` (a back end
    column) among ``n_codes``, the score of a side from its totals per code (``value``), and what
    trees whose levels are counted in the same jobs share (``sharing``)."""

    counter: "NodeCounter"
    code: Any
    n_codes: int
    value: Callable[[np.ndarray], Any]
    sharing: tuple


def totals_value(formula: Callable[[np.ndarray], Any], use_metric_diff: bool) -> Callable[[np.ndarray], Any]:
    """The metric value of a side's code totals: the formula, or its privileged minus unprivileged difference."""
    if not use_metric_diff:
        return formula

    def difference(totals: np.ndarray) -> Any:
        table = totals.reshape(4, N_OUTCOME_CODES)
        return formula(table[1] + table[3]) - formula(table[2] + table[3])

    return difference


# One searched node: the clauses selecting its rows among the rows counted (None: all of them),
# its categorical split features, and its continuous ones with the quantile fractions asked.
NodeSearch = tuple[Optional[tuple[Clause, ...]], Sequence[str], Mapping[str, Sequence[float]]]
# One counted node: the node, the clauses selecting its rows (None: all of them), its candidates
# (feature, symbol, value).
CountSearch = tuple[Any, Optional[tuple[Clause, ...]], Sequence[tuple[Any, str, Any]]]


class NodeCounter(metaclass=ABCMeta):
    """What a back end offers the metric trees: each a few jobs however many nodes it is given.

    A back end that can bring rows to the driver (``collects``) lets the trees finish there the
    nodes few enough rows to hold: `collect_rows` gives their rows in one job, and the subtrees
    below them are grown over those rows without another job.
    """

    collects = False

    @abstractmethod
    def outcome_code(self, pred: str, label: str, positive: Any, negative: Any, protected: Optional[str] = None,
                     privileged: Any = None, unprivileged: Any = None) -> Any:
        """Each row's outcome pattern as ``outcome_codes`` numbers it, plus ``N_OUTCOME_CODES`` times its
        group membership (1 privileged only, 2 unprivileged only, 3 both) when ``protected`` is given."""

    def node_candidates(self, rows: Any, searches: Sequence[NodeSearch]) -> list[dict[str, dict[str, Any]]]:
        """Per node, per split feature, what its candidates are drawn from: ``categories`` of a
        categorical feature (as ``get_feature_categories`` gives them); ``identical``, ``max``, and
        ``quantiles`` at the fractions or, without fractions, ``median`` and ``mean`` of a continuous one."""
        return self.forest_candidates(rows, [searches])[0]

    def count_nodes(self, rows: Any, code: Any, n_codes: int, searches: Sequence[CountSearch],
                    sized: Optional[int] = None) -> list[NodeTotals]:
        """The `NodeTotals` of each (node, clauses selecting its rows or None, candidates)."""
        return self.count_forest(rows, code, n_codes, [searches], sized)[0]

    def collect_rows(self, rows: Any, codes: Sequence[Any], clause_sets: Sequence[Optional[tuple[Clause, ...]]],
                     columns: Sequence[str]) -> tuple[Any, list[np.ndarray]]:
        """In one job, the rows of ``rows`` that any of ``clause_sets`` selects (None: every row): a pandas
        frame of ``columns`` that the condition reader reads as the back end reads its own rows, and each
        of ``codes`` (what `outcome_code` gives) of those rows as integers, in the frame's row order."""
        raise NotImplementedError(f"{type(self).__name__} does not collect rows")

    def collect_both(self, first: Any, second: Any, clause_sets: Sequence[Optional[tuple[Clause, ...]]],
                     columns: Sequence[str], alongside: Optional[Callable[[], Any]] = None) -> list[Any]:
        """`collect_rows` (without codes) of two tables, each frame as that call gives it; ``alongside`` is
        called before the rows are back (a back end may run its jobs meanwhile), its error left to a
        caller that asks for its value again."""
        if alongside is not None:
            call_quietly(alongside)
        return [self.collect_rows(rows, [], clause_sets, columns)[0] for rows in (first, second)]

    def side_by_side(self, first: Callable[[], Any], second: Callable[[], Any]) -> Any:
        """``first()``'s value, ``second()`` run too: independent work (of other nodes), which a back end may
        run while ``first`` waits on its jobs. An error of either reaches the caller once both are done."""
        second()
        return first()

    @abstractmethod
    def forest_candidates(self, rows: Any, forest: Sequence[Sequence[NodeSearch]], exact: bool = False
                          ) -> list[list[dict[str, dict[str, Any]]]]:
        """`node_candidates` of the levels of several trees over the same rows (the nodes of one tree
        are disjoint, those of two trees may overlap), per tree, at the cost of one level. With ``exact``
        the quantiles are those `node_quantiles` gives over the node's rows collected (the back end's own
        estimate otherwise)."""

    @abstractmethod
    def count_forest(self, rows: Any, code: Any, n_codes: int, forest: Sequence[Sequence[CountSearch]],
                     sized: Optional[int] = None) -> list[list[NodeTotals]]:
        """`count_nodes` of the levels of several trees over the same rows, per tree, at the cost of one level;
        the `NodeTotals` size sides by the codes below ``sized``."""

    def code_totals(self, rows: Any, code: Any, n_codes: int) -> np.ndarray:
        """The rows of ``rows`` per code (what ``code`` gives each), in one job."""
        raise NotImplementedError(f"{type(self).__name__} does not count codes alone")

    def drift_coding(self, base: Any, comparison: Any, segment: Any, columns: Sequence[str], score_feature: str,
                     edges: Optional[Sequence[float]], categories: Optional[Sequence[Any]]) -> Optional["DriftCoding"]:
        """The rows of two datasets of this back end as a drift tree's search reads them, coded over ``edges``
        or ``categories`` when one is given and the counter codes the score feature so (see `DriftCoding`);
        None when the counter takes no drift trees."""
        return None


def call_quietly(work: Callable[[], Any]) -> None:
    """``work()``, its error dropped: work whose value its caller asks for again, and then meets the error."""
    try:
        work()
    except Exception:
        pass


class DriftCoding(NamedTuple):
    """Rows of a base and a comparison dataset coded for a drift tree's counting.

    ``base`` and ``comparison`` hold the segment's rows of each (the ``columns`` asked and the
    score feature); ``rows`` both, one after the other, with ``code``: a base row's bin of the
    score feature (0 to ``bins`` - 1, ``bins`` when it lies in none: missing, or outside the
    edges), a comparison row's the same plus ``bins`` + 1. ``n_codes`` is 2 (``bins`` + 1).
    Rows of a score feature the counter does not code have no ``rows`` and ``code`` (None).
    """

    base: Any
    comparison: Any
    rows: Any = None
    code: Any = None
    bins: int = 0

    @property
    def n_codes(self) -> int:
        return 2 * (self.bins + 1)


_COUNTERS: dict[type, NodeCounter] = {}


def register_node_counter(table_type: type, counter: NodeCounter) -> None:
    """Count the nodes of trees whose cached validation rows are of ``table_type`` with ``counter``."""
    _COUNTERS[table_type] = counter


def get_node_counter(table_type: type) -> Optional[NodeCounter]:
    """The counter registered for ``table_type`` or one of its bases, or None."""
    for kind in getattr(table_type, "__mro__", (table_type,)):
        if kind in _COUNTERS:
            return _COUNTERS[kind]
    return None
