"""What the dataset trees whose nodes a back end counts (Spark) share: the candidates of a node from what
the counter found of its features, its candidate sides from the counted totals, and the sizes of the
children of its best split counted with them.

A tree mixes `CountedSearchMixin` in before `VexoBaseDecisionTreeDataset`. Its own level search
hands `_best_counted_split` a node's search, the node's candidates and `NodeTotals`; the usual
best-split search then reads those instead of asking the dataset (`_categorical_candidates`,
`_continuous_candidates`, `_node_rows`), and `create_split_node` takes the children's counted
sizes (`_known_child_size`).

Both paths, counted or not, pick among candidates of one score as the trees over tables pick
(`better_split_score`) and score the ">" child of a "<=" split over its own rows (`_kept_split`).
"""

from __future__ import annotations

import logging
from typing import Any, NamedTuple, Optional

import numpy as np

from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordering import plain
from vexo_lanthor.core.algorithms._split_frame import SCORE_ABS_TOLERANCE, same_score
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    BestSplit,
    DatasetTreeNode,
    RowSide,
    SplitMode,
    _joined,
    distinct_quantiles,
)
from vexo_lanthor.core.algorithms.node_counting import split_clause
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition
from vexo_lanthor.kernels.sweep import quantile_grid

__all__ = ["DRIVER_CELLS", "CountedChildren", "CountedSearchMixin"]

# A batch of nodes finished on the driver holds at most this many rows times columns read (the split
# features, and an outcome code per coding or a drift tree's score feature): with what its search
# makes of them, some 30 MB of the driver's memory, one batch at a time (a whole table of some
# 300,000 rows of four such columns). Read at each search, so that a test may lower it.
DRIVER_CELLS = 1_000_000

# What `CountedSearchMixin._child_score` gives for a child of the very rows of its split's side.
_SAME_ROWS = object()


class CountedChildren(NamedTuple):
    """The children of a node's best split as the counter counted them: their sizes (the clause's, the other
    symbol's) and their totals per code."""

    node: DatasetTreeNode
    feature: str
    value: Any
    sizes: tuple[int, int]
    totals: Optional[tuple[np.ndarray, np.ndarray]] = None


class CountedSearchMixin:
    """The counted search of a dataset tree: see the module docstring."""

    def _best_counted_split(self, anode: DatasetTreeNode, searched: tuple) -> Any:
        """The best split of a node from its search (node, candidates per (feature, symbol), `NodeTotals`),
        its children's counts held for `create_split_node` (``_counted_children``)."""
        _, self._node_candidates, self._node_totals = searched
        self._counted_children = None
        try:
            best = super().find_best_split(anode)
            if best is not None:
                symbol = "==" if self.x.is_categorical_feature(best.feature) else "<="
                totals = self._node_totals
                self._counted_children = CountedChildren(
                    anode, best.feature, best.value, totals.child_sizes(best.feature, symbol, best.value),
                    totals.children(best.feature, symbol, best.value))
            return best
        finally:
            self._node_candidates = self._node_totals = None

    def better_split_score(self, ascore1: Any, ascore2: Any, split1: Optional[tuple[int, int]] = None,
                           split2: Optional[tuple[int, int]] = None) -> bool:
        """Strictly better, as the trees over tables pick: of one score (equal, or apart by rounding, which a
        back end's order of summing changes), the first candidate met stays, however its sides balance."""
        if ascore1 is None:
            return False
        if ascore2 is None:
            return True
        if same_score(ascore1, ascore2, getattr(self, "score_abs_tolerance", SCORE_ABS_TOLERANCE)):
            return False
        return bool(ascore1 > ascore2) if self.maximize else bool(ascore1 < ascore2)

    def _kept_split(self, anode: DatasetTreeNode, best: BestSplit) -> BestSplit:
        """The best split with the score of its ">" child measured over the child's own rows.

        The split is scored by its clause's rows and those of "not" the clause, which holds the rows missing
        the feature; the ">" child holds none of them, and its score is that of the rows it names (as every
        node of the trees over tables is scored). Without missing values both are the same rows and keep the
        side's score."""
        right_score = best.side_scores[1]
        if right_score is None or not self.x.is_continuous_feature(best.feature) \
                or self.x.is_categorical_feature(best.feature):
            return best
        own = self._child_score(anode, best.feature, best.value)
        if own is _SAME_ROWS:
            return best
        return best._replace(side_scores=(best.side_scores[0], own))

    def _child_score(self, anode: DatasetTreeNode, feature: str, value: Any) -> Any:
        """The score of the rows of the ">" child of a "<=" split of ``anode``, or `_SAME_ROWS` where they are
        those of "not" the clause: from the child's totals the counter counted with the node's candidates, from
        the rows the search holds, else by the child's condition."""
        totals = self.__dict__.get("_node_totals")
        if totals is not None and getattr(totals, "node", None) is anode and hasattr(totals, "children"):
            child = totals.children(feature, "<=", value)[1]
            if np.array_equal(child, totals.sides(feature, "<=", value)[1].totals):
                return _SAME_ROWS
            return self._counted_value(child)
        node_rows = self._searched_rows(anode)
        if node_rows is not None:
            child = node_rows.child_rows(feature, ">", value)
            side = node_rows.sides(feature, "<=", value)[1].positions
            if all(len(own) == len(other) for own, other in zip(child, side)):
                return _SAME_ROWS
            masks = tuple(np.isin(rows, own, assume_unique=True) for rows, own in zip(node_rows.rows, child))
            return self.score_rows(RowSide(node_rows, masks, {"complementary": False}, True))
        return self.score_condition(_joined(anode.x_mask, split_clause(feature, ">", value)))

    def _counted_value(self, totals: np.ndarray) -> Any:
        """The score of rows from their totals per code, as the counter counted them."""
        raise NotImplementedError

    @staticmethod
    def _node_clauses(group: list) -> list:
        """Each node's clauses among all the cached rows (None: all of them), False for a condition the
        clause reader does not take."""
        clauses: list = []
        for node in group:
            try:
                clauses.append(parse_condition(node.x_mask) if node.x_mask else None)
            except ValueError:  # a condition the clause reader does not take: counted on its own rows
                clauses.append(False)
        return clauses

    def _asked(self, rows: Any, group: list, node_clauses: list) -> list:
        """Per node: its clauses, categorical split features and continuous ones with their quantile fractions."""
        features = [feature for feature in self.x.feature_names if self.is_split_feature(feature)]
        present = set(rows.columns)
        asked = []
        for node, clauses in zip(group, node_clauses):
            categorical = [feature for feature in features
                           if self.x.is_categorical_feature(feature) and feature in present]
            continuous: dict[str, list] = {}
            if node.number_of_samples > 0 and self.continuous_split_mode == SplitMode.PERCENTILES:
                grid = quantile_grid(node.number_of_samples, self.min_samples)[1].tolist()
                continuous = {feature: grid for feature in features if not self.x.is_categorical_feature(feature)
                              and self.x.is_continuous_feature(feature) and feature in present}
            asked.append((clauses, categorical, continuous))
        return asked

    def _read_columns(self, rows: Any) -> list:
        """The columns of ``rows`` the search reads: the categorical and continuous split features."""
        present = set(rows.columns)
        return [feature for feature in self.x.feature_names if self.is_split_feature(feature) and feature in present
                and (self.x.is_categorical_feature(feature) or self.x.is_continuous_feature(feature))]

    def _held(self, group: list, looked: list) -> tuple[list, list]:
        """Per node: its candidates per (feature, symbol), and as a list of (feature, symbol, value)."""
        debug = self.logger.isEnabledFor(logging.DEBUG)
        features = [feature for feature in self.x.feature_names if self.is_split_feature(feature)]
        held = [self._counted_candidates(node, features, looks, debug) for node, looks in zip(group, looked)]
        candidates = [[(feature, symbol, value) for (feature, symbol), values in node_held.items() for value in values]
                      for node_held in held]
        return held, candidates

    def _counted_candidates(self, anode: DatasetTreeNode, features: list, looks: dict,
                          debug: bool) -> dict[tuple[str, str], list]:
        """The candidate values per (feature, split symbol) of a node, from what the counter's
        `forest_candidates` found of its features (a feature it did not look at is asked of the dataset).
        """
        held: dict[tuple[str, str], list] = {}
        for feature in features:
            look = looks.get(feature)
            if self.x.is_categorical_feature(feature):
                if look is None:
                    held[(feature, "==")] = super()._categorical_candidates(anode, feature, debug)
                    continue
                categories = look["categories"]
                present_values = [value for value in categories if not is_missing(value)]
                held[(feature, "==")] = (self._scorable_categories(anode, feature, present_values)
                                         if len(categories) > 1 else [])
            elif self.x.is_continuous_feature(feature):
                if anode.number_of_samples == 0:
                    held[(feature, "<=")] = []
                elif look is None:
                    held[(feature, "<=")] = super()._continuous_candidates(anode, feature, debug)
                elif look["identical"]:
                    held[(feature, "<=")] = []
                elif "candidates" in look:
                    held[(feature, "<=")] = look["candidates"]
                else:
                    found = look.get("quantiles", [])
                    values = distinct_quantiles(found)
                    if not values:
                        value = look["median"]
                        if value == look["max"]:
                            value = look["mean"]
                        values = [plain(value)]
                    held[(feature, "<=")] = values
        return held

    def _known_child_size(self, anode: DatasetTreeNode, split_value: Any, split_symbol: str,
                          column_name: str) -> Optional[int]:
        counted = self.__dict__.get("_counted_children")
        if counted is None or counted.node is not anode or counted.feature != column_name \
                or counted.value is not split_value:
            return super()._known_child_size(anode, split_value, split_symbol, column_name)
        left, right = counted.sizes
        return left if split_symbol in ("==", "<=") else right

    def _categorical_candidates(self, anode: DatasetTreeNode, feature: str, debug: bool) -> list:
        held = self.__dict__.get("_node_candidates")
        if held is not None and (feature, "==") in held:
            return held[(feature, "==")]
        return super()._categorical_candidates(anode, feature, debug)

    def _continuous_candidates(self, anode: DatasetTreeNode, feature: str, debug: bool) -> list:
        held = self.__dict__.get("_node_candidates")
        if held is not None and (feature, "<=") in held:
            return held[(feature, "<=")]
        return super()._continuous_candidates(anode, feature, debug)

    def _node_rows(self, anode: DatasetTreeNode, dataset_segment: DatasetSegment) -> Any:
        held = self.__dict__.get("_node_totals")
        if held is not None and held.node is anode:
            return held
        return super()._node_rows(anode, dataset_segment)

