"""The drift tree over datasets: segments of a base dataset where one column has drifted most (or least)
against a comparison dataset, by a drift measure (``psi`` by default).

Over datasets whose back end counts nodes (Spark) the tree is searched level by level before it is
built, as the metric trees are: a node whose rows in both datasets, times the columns the search
reads, fit the driver's budget (`_counted_search.DRIVER_CELLS`) is finished on the driver, its rows
collected with those of other such nodes, of its level and the next ones, in one job for both datasets
once they fill the budget, and its subtree grown over pandas datasets of them (the very tree
the pandas twins of the rows grow); a larger node of a measure that sees its samples only through
their shares over bins or categories (``psi``, Jensen-Shannon, ...) has all its candidate sides
counted per bin of the score feature in one job, after the ones that find its candidates; any other
node is searched as on any dataset, a condition per side.

Whichever way a node is searched, its candidates are those its rows collected would give: the
quantiles the pandas twin computes (linear between two of its values, found from the values Spark
ranks at the ranks they read, not from a digest's estimate), and so is the median of a node too small
for a grid of quantiles (its mean, the candidate when the median is the maximum, is Spark's sum over
its count, which may round apart from the twin's in the last digit; of integers float64 cannot hold, their
exact sum over their count rounded down, as the twin takes it). Split scores apart
by no more than rounding are one score (`same_score`): a measure summed over a node's categories in
the order Spark sorted them rounds apart from the sum in the order its rows hold them, and no tie
breaks another way for it. The tree is then the driver's, whatever Spark counted.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.applicability import warn_not_applicable
from vexo_lanthor._chance import judged_segments
from vexo_lanthor._missing import is_missing
from vexo_lanthor._ordered_view import ordered_counts
from vexo_lanthor._ordering import plain_text, total_key
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms._counted_search import CountedChildren, CountedSearchMixin
from vexo_lanthor.core.algorithms._split_frame import measure_abs_tolerance
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    DatasetTreeNode,
    RowSide,
    SplitMode,
    SplitResult,
    VexoBaseDecisionTreeDataset,
)
from vexo_lanthor.core.algorithms.node_counting import DriftCoding, NodeCounter, get_node_counter
from vexo_lanthor.core.calculation_handlers import (
    bin_codes,
    category_codes,
    default_histogram_handler,
    get_histogram_calculator,
)
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import condition_mask
from vexo_lanthor.core.measures.drift_measures import counts_chance, declares_chance, psi, sample_chance

__all__ = ["VexoDriftDecisionTree", "driver_twins", "search_together"]


def _holds_no_numbers(dataset: AbstractDataset, name: str) -> bool:
    try:
        return not dataset.is_numerical(name)
    except (KeyError, AttributeError, TypeError, ValueError):
        return False  # a score the dataset cannot tell about: measured as numbers, as asked before


def _joined(condition: str, clause: str) -> str:
    return f"{condition} and {clause}" if condition and clause else condition or clause


class VexoDriftDecisionTree(CountedSearchMixin, VexoBaseDecisionTreeDataset):
    """Scores a condition by the drift of ``score_feature`` between the base and the comparison rows meeting it."""

    @property
    def score_abs_tolerance(self) -> float:
        return measure_abs_tolerance(self.drift_measure)

    def __init__(
        self,
        base_dataset: AbstractDataset,
        comparison_dataset: AbstractDataset,
        score_feature: str,
        measure: Callable = psi,
        maximize: bool = True,
        threshold: float = 0.5,
        stop_min_threshold: Optional[float] = None,
        stop_max_threshold: Optional[float] = None,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        if "is_categorical" not in kwargs and _holds_no_numbers(base_dataset, score_feature):
            # Unless the caller says, the score's kind is the dataset's: one that holds no numbers (text) is
            # measured by its categories, never read as floats.
            kwargs["is_categorical"] = True
        # The two datasets hold unrelated rows: every node keeps a condition for each.
        super().__init__(
            x=base_dataset,
            y=comparison_dataset,
            threshold=threshold,
            stop_min_threshold=stop_min_threshold,
            stop_max_threshold=stop_max_threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
            disjoint_mask=True,
            dataset_segment=DatasetSegment.ALL,
            cont_split_mode=SplitMode.PERCENTILES,
            **kwargs,
        )
        self.base_dataset = base_dataset
        self.comparison_dataset = comparison_dataset
        self.score_feature = score_feature
        self.drift_measure = measure
        self.kwargs = kwargs
        if self.x.number_of_samples == 0:
            raise ValueError("The dataset has no data to use for drift calculation.")
        self.split_on_features = self._comparable_features(self.split_on_features)

    def _comparable_features(self, names: Sequence[str]) -> list:
        """``names`` less the columns that hold numbers in one dataset and other values in the other (a column
        read as text in one of them): no threshold or category reads alike on both sides, so such a column is
        no split, with one warning naming it."""
        comparison_names = set(self.comparison_dataset.feature_names)
        kept = []
        for name in names:
            if name in comparison_names and name != self.score_feature and \
                    self.base_dataset.is_numerical(name) != self.comparison_dataset.is_numerical(name):
                warn_not_applicable("Split search", self.get_title(), name,
                                    "it holds numbers in one dataset and other values in the other")
                continue
            kept.append(name)
        return kept

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    def calculate_score(self, anode: DatasetTreeNode) -> Any:
        held = self.__dict__.get("_searched", {}).get(("score", anode.x_mask))
        return held if held is not None else self.score_condition(anode.x_mask)

    def score_split(self, anode: DatasetTreeNode, split_value: Any, split_feature: str,
                    split_symbol: str) -> SplitResult:
        return self._scored_split(anode, split_value, split_feature, split_symbol, self.dataset_segment,
                                  self.score_condition, log_filters=True, score_rows=self.score_rows)

    def row_datasets(self) -> tuple:
        return (self.base_dataset, self.comparison_dataset)

    def score_rows(self, side: RowSide) -> float:
        """The drift of ``score_feature`` between the base and the comparison rows on ``side``.

        The value ``score_condition`` gives for a condition selecting exactly those rows; a side
        the back end counted (Spark) is measured over its counts per bin.
        """
        if hasattr(side, "totals"):
            return self._counted_value(side.totals)
        coded = self.__dict__.get("_score_codes")
        if coded is None:
            coded = self.__dict__["_score_codes"] = self._coded_scores() or False
        if coded:
            return coded(side)
        base_rows, comparison_rows = side.positions
        base = self.base_dataset.get_segment_data(
            name=self.score_feature, dataset_segment=self.dataset_segment).iloc[base_rows]
        comparison = self.comparison_dataset.get_segment_data(
            name=self.score_feature, dataset_segment=self.dataset_segment).iloc[comparison_rows]
        return self.drift_measure(base, comparison, **self.kwargs).value

    def _coded_scores(self) -> Optional[Callable[[RowSide], Any]]:
        """How a side is measured from the score feature coded once per dataset, for a measure that sees its
        samples only through their shares over given edges or over categories (None: measured from its values).

        Over edges each row's bin is found once (`bin_codes`, the histograms' own rule) and a side's shares
        are its rows' counts per bin over its size, what the histogram of its values gives; by category the
        codes numbered once over both datasets stand for the values (the measure sees only which rows share a
        category and the order the categories first occur in). Either way the value is the plain path's.
        """
        measure = self.drift_measure
        if not (getattr(measure, "bins_its_samples", False) and hasattr(measure, "__wrapped__")):
            return None
        base, comparison = (dataset.get_segment_data(name=self.score_feature, dataset_segment=self.dataset_segment)
                            for dataset in self.row_datasets())
        if not (isinstance(base, pd.Series) and isinstance(comparison, pd.Series)) or any(
                get_histogram_calculator(kind) is not default_histogram_handler for kind in (pd.Series, np.ndarray)):
            return None
        options = self.kwargs
        if options.get("is_categorical", False):
            base_codes, comparison_codes, _ = category_codes(base, comparison)

            def by_categories(side: RowSide) -> Any:
                # The shares the measure's binning makes of the codes (the histograms' handler, checked above).
                base_rows, comparison_rows = side.positions
                shares = default_histogram_handler(base_codes[base_rows], comparison_codes[comparison_rows], **options)
                return measure.__wrapped__(*shares, **options).value

            return by_categories
        # Instants and spans are binned by their nanoseconds, as the measure bins them (`ordered_counts`).
        counted = [ordered_counts(values) for values in (base, comparison)]
        if all(found is not None for found in counted):
            base, comparison = counted
        edges = options.get("breakpoints")
        if edges is None or len(edges) < 2 or any(values.dtype.kind not in "iufb" for values in (base, comparison)):
            return None
        bins = len(edges) - 1
        # Shifted by one: a row in no bin (missing, or outside the edges) counts in its sample's size only.
        base_bins, comparison_bins = (bin_codes(values, edges).astype(np.int64) + 1 for values in (base, comparison))

        def shares(counts: np.ndarray) -> Any:
            # The side's rows per bin over its size: what the histogram of its values gives.
            size = int(counts.sum())
            return counts[1:] / size if size else []

        return lambda side: measure.__wrapped__(shares(side.code_totals(base_bins, bins + 1, 0)),
                                                shares(side.code_totals(comparison_bins, bins + 1, 1)),
                                                **options).value

    def score_condition(self, condition: str) -> float:
        """The drift of ``score_feature`` between the base and the comparison rows that meet ``condition``."""
        base = self.base_dataset.get_segment_data(
            name=self.score_feature, mask=condition, dataset_segment=self.dataset_segment)
        comparison = self.comparison_dataset.get_segment_data(
            name=self.score_feature, mask=condition, dataset_segment=self.dataset_segment)
        return self.drift_measure(base, comparison, **self.kwargs).value

    def chance_level(self, anode: DatasetTreeNode) -> float:
        measure = self.drift_measure
        if not declares_chance(measure):
            return counts_chance(measure, (), (), self.maximize)
        # A node the level search counted (Spark) or grew on the driver holds its level's inputs: no job more.
        held = self.__dict__.get("_held_chances", {}).get(anode.x_mask)
        if isinstance(held, float):
            return held
        segments = self._judged_segments(anode)
        if held is not None:
            # Rows per code of both datasets, as `_counted_value` reads them; the last code of each (rows in no
            # bin) is in no bin's count.
            totals, bins = held
            return counts_chance(measure, totals[:bins], totals[bins + 1: 2 * bins + 1], self.maximize, segments)
        # Else the node's rows, read and counted as `score_condition` reads them (only nodes past the bound).
        samples = [dataset.get_segment_data(name=self.score_feature, mask=anode.x_mask,
                                            dataset_segment=self.dataset_segment) for dataset in self.row_datasets()]
        # Instants and spans by their nanoseconds, as the measure bins them (`_coded_scores`).
        counted = [ordered_counts(values) for values in samples]
        if all(found is not None for found in counted):
            samples = counted
        sizes = (anode.number_of_samples,
                 self.comparison_dataset.filter_count(anode.x_mask, dataset_segment=self.dataset_segment))
        return sample_chance(measure, *samples, self.maximize, segments, sizes, **self.kwargs)

    def _judged_segments(self, anode: DatasetTreeNode) -> int:
        """The segments weighed beside ``anode``: those of the tree whose node's subtree this tree grows on the
        driver, where it grows one (its root is that node, no root, and its rows are among that tree's)."""
        within = self.__dict__.get("_judged_within")
        if within is None:
            return judged_segments(self, anode)
        tree, depth = within
        return judged_segments(tree, SimpleNamespace(depth=anode.depth + depth))

    def get_title(self) -> str:
        return f"Feature [{plain_text(self.score_feature)}] Drift RCA Decision Tree"

    # ------------------------------------------------------------------ the level search (Spark)

    def build_decision_tree(self) -> None:
        """Builds the tree; over datasets whose back end counts nodes (Spark) it is searched level by level
        first (see the module docstring), and the build then lays out the nodes found."""
        self._searched = {}
        self.__dict__.pop("_score_codes", None)
        try:
            presearched = self.__dict__.pop("_presearched", None)
            if presearched is not None:
                self._searched = presearched
            else:
                search = self._level_search()
                if search is not None:
                    _grow_together([search])
                    self._searched = search.searched
            super().build_decision_tree()
        finally:
            self._searched = {}
            self.__dict__.pop("_coding", None)
            self.__dict__.pop("_score_codes", None)

    def _level_search(self) -> Optional["_DriftSearch"]:
        """The level search of this tree over a back end that counts nodes (Spark), else None."""
        # What the search learns of its nodes' levels of chance, kept for the judgement after the build.
        self._held_chances = {}
        counter = self._node_counter()
        rows = None if counter is None else counter.drift_coding(
            self.base_dataset, self.comparison_dataset, self.dataset_segment, list(self.x.feature_names),
            self.score_feature, None, None)
        return None if rows is None else _DriftSearch(self, counter, rows)

    def find_best_split(self, anode: DatasetTreeNode) -> Any:
        held = self.__dict__.get("_searched", {}).get(anode.x_mask)
        if held is None:
            return super().find_best_split(anode)
        best, counted = held
        self._counted_children = None if counted is None else counted._replace(node=anode)
        return best

    def _node_counter(self) -> Optional[NodeCounter]:
        """The node counter of the datasets' back end when it collects rows, else None (pandas)."""
        values = self.base_dataset.get_segment_data(name=self.score_feature, dataset_segment=self.dataset_segment)
        counter = get_node_counter(type(values))
        comparison = self.comparison_dataset.get_segment_data(name=self.score_feature,
                                                              dataset_segment=self.dataset_segment)
        if counter is None or not counter.collects or get_node_counter(type(comparison)) is not counter:
            return None
        return counter

    def _coded(self, counter: NodeCounter) -> Optional[DriftCoding]:
        """Both datasets' rows as the counter reads them, coded by the score feature's bins for a measure of
        shares over given edges or categories (any other measure: uncoded, its larger nodes are searched
        side by side); None when the counter takes no drift trees."""
        edges, categories = self._coding_bounds()
        return counter.drift_coding(self.base_dataset, self.comparison_dataset, self.dataset_segment,
                                    list(self.x.feature_names), self.score_feature, edges, categories)

    def _coding_bounds(self) -> tuple[Optional[list], Optional[list]]:
        """The score feature's bin edges or categories its rows are coded by (see `_coded`), or neither; found
        once a tree (the categories are a job of each dataset's)."""
        held = self.__dict__.get("_bounds")
        if held is None:
            held = self.__dict__["_bounds"] = self._found_bounds()
        return held

    def _found_bounds(self) -> tuple[Optional[list], Optional[list]]:
        edges = categories = None
        if getattr(self.drift_measure, "bins_its_samples", False) and hasattr(self.drift_measure, "__wrapped__"):
            if self.kwargs.get("is_categorical", False):
                categories = self._score_categories()
            elif self.kwargs.get("breakpoints") is not None:
                # As given: the integer edges of instants' nanoseconds stay whole (float64 would round them).
                edges = np.asarray(self.kwargs["breakpoints"]).tolist()
        return edges, categories

    def _coding_key(self) -> tuple:
        """What the coded rows depend on: trees alike in it read the same rows in the same codes."""
        edges, categories = self._coding_bounds()
        return (id(self.base_dataset), id(self.comparison_dataset), self.dataset_segment, self.score_feature,
                tuple(self.x.feature_names), None if edges is None else tuple(map(float, edges)),
                None if categories is None else tuple(map(total_key, categories)))

    def _score_categories(self) -> list:
        """The score feature's values in either dataset (a missing value once, last), in the datasets' order."""
        found = {}
        for dataset in (self.base_dataset, self.comparison_dataset):
            for value in dataset.get_feature_categories(self.score_feature, self.dataset_segment):
                found.setdefault(("missing",) if is_missing(value) else total_key(value), value)
        present = [value for key, value in found.items() if key != ("missing",)]
        try:
            present.sort()
        except TypeError:
            present.sort(key=total_key)
        return present + [found[("missing",)]] if ("missing",) in found else present

    def _counted_value(self, totals: np.ndarray) -> Any:
        """The measure of a side from its rows per code: the base and the comparison rows' shares, per bin
        over the given edges (a row in no bin counts in its sample's size) or per category either holds,
        as the histograms give them to the measure; no shares for a sample without rows."""
        coding = self._coding
        width = coding.bins + 1
        base, comparison = totals[:width], totals[width:]
        if self.kwargs.get("is_categorical", False):
            held = (base + comparison)[:coding.bins] > 0
            base, comparison = base[:coding.bins][held], comparison[:coding.bins][held]
            shares = [(counts / counts.sum()).tolist() if counts.sum() else [] for counts in (base, comparison)]
        else:
            shares = [counts[:coding.bins] / counts.sum() if counts.sum() else [] for counts in (base, comparison)]
        return self.drift_measure.__wrapped__(*shares, **self.kwargs).value


class _DriftSearch:
    """The level search of one drift tree (see the module docstring): ``grow`` gives what the build
    replays, per node condition its best split and its children's counted sizes, and the root's score."""

    def __init__(self, tree: VexoDriftDecisionTree, counter: NodeCounter, rows: DriftCoding):
        self.tree, self.counter, self.coding = tree, counter, rows
        self.columns = tree._read_columns(rows.base)
        # Per row, the split features and the score feature.
        self.width = len(self.columns) + 1
        self.searched: dict = {}
        # Nodes that fit the driver, waiting to be collected: their subtrees depend on no later level, so those
        # of several levels are collected in one job once they fill a batch (or the search ends).
        self._waiting: list = []

    def begin(self, coding: Any = None, root_totals: Optional[Callable[[], np.ndarray]] = None) -> list:
        """The first level to search (none when the whole tree was grown on the driver): the root, scored,
        with its comparison rows. ``coding`` is the coded rows (the tree's own unless given), ``root_totals``
        gives the root's rows per code (shared by trees over the same coded rows)."""
        tree = self.tree
        root = DatasetTreeNode(x_dataset=tree.x, y_dataset=tree.y, dataset_segment=tree.dataset_segment)
        rows = root.number_of_samples + tree.y.number_of_samples
        if rows * self.width <= _counted_search.DRIVER_CELLS:
            # A small table: both datasets collected once, the whole tree grown on the driver.
            self._finish_on_driver([(root, None, rows)])
            return []
        coding = self.coding = tree._coded(self.counter) if coding is None else coding
        tree._coding = coding
        if coding.code is not None:
            totals = (root_totals() if root_totals is not None
                      else self.counter.code_totals(coding.rows, coding.code, coding.n_codes))
            self.root_totals = totals
            root.score = tree._counted_value(totals)
            tree._held_chances[""] = (totals, coding.bins)
        else:
            root.score = tree.score_condition("")
        self.searched[("score", "")] = root.score
        return [(root, tree.y.number_of_samples)]

    def sort_level(self, level: list) -> tuple[list, list]:
        """A level's nodes to count with the back end (node, clauses), and the next level of the others:
        those that fit the driver finished there, the rest searched a condition per side."""
        tree, coding = self.tree, self.coding
        searching = [(node, compared) for node, compared in level if not tree.stop_split(node)]
        clauses = tree._node_clauses([node for node, _ in searching])
        driver, counted, alone = [], [], []
        for (node, compared), held in zip(searching, clauses):
            rows = node.number_of_samples + compared
            if held is not False and rows * self.width <= _counted_search.DRIVER_CELLS:
                driver.append((node, held, rows))
            elif held is not False and coding.code is not None:
                counted.append((node, held))
            else:
                alone.append((node, held))
        self._finish_waiting(driver)
        held_candidates = self._exact_candidates(alone)
        return counted, [child for (node, _), candidates in zip(alone, held_candidates)
                         for child in self._alone(node, candidates)]

    def _exact_candidates(self, alone: list) -> list:
        """Per node searched a condition per side (node, clauses), its candidates per (feature, symbol) as its
        collected twin finds them (the back end's exact quantiles, all such nodes in one search), or None for
        a node whose condition the clause reader does not take (its candidates asked of the dataset)."""
        readable = [(node, held) for node, held in alone if held is not False]
        if not readable:
            return [None] * len(alone)
        asked = self.ask(readable)
        if any(cat or cont for _, cat, cont in asked):
            (looked,) = self.counter.forest_candidates(self.coding.base, [asked], exact=True)
        else:
            looked = [{} for _ in asked]
        found = iter(self.tree._held([node for node, _ in readable], looked)[0])
        return [next(found) if held is not False else None for _, held in alone]

    def _finish_waiting(self, driver: list, last: bool = False) -> None:
        """Adds ``driver`` to the nodes waiting for the driver and finishes every full batch of them (every
        batch when ``last``)."""
        batches = _batches(self._waiting + driver, _counted_search.DRIVER_CELLS // self.width)
        self._waiting = [] if last or not batches else batches.pop()
        for batch in batches:
            self._finish_on_driver(batch)

    def finish(self) -> None:
        """Finishes the nodes still waiting for the driver: the search has counted its last level."""
        self._finish_waiting([], last=True)

    def ask(self, group: list) -> list:
        """What the candidates of a counted level's nodes are found from (see `_asked`)."""
        return self.tree._asked(self.coding.base, [node for node, _ in group], [held for _, held in group])

    def candidates(self, group: list, looked: list) -> tuple[list, list]:
        """A counted level's nodes' candidates, from ``looked`` (their sources): what `_held` gives, and the
        level as the counter counts it (node, clauses, candidates)."""
        nodes, clauses = [node for node, _ in group], [held for _, held in group]
        held, candidates = self.tree._held(nodes, looked)
        return held, list(zip(nodes, clauses, candidates))

    def counted_level(self, group: list, held: list, totals: list) -> list:
        """The next level after a counted one, from its nodes' counted sides ``totals``: each child with its
        comparison rows."""
        tree, coding = self.tree, self.coding
        level = []
        for (node, _), node_held, node_totals in zip(group, held, totals):
            best = tree._best_counted_split(node, (node, node_held, node_totals))
            counted = tree._counted_children
            self.searched[node.x_mask] = (best, counted)
            compared = [int(side[coding.bins + 1:].sum()) for side in counted.totals] if best is not None else []
            children = self._children(node, best, compared)
            for (child, _), side in zip(children, counted.totals if best is not None else ()):
                tree._held_chances[child.x_mask] = (side, coding.bins)
            level += children
        tree._counted_children = None
        return level

    def _alone(self, node: DatasetTreeNode, candidates: Optional[dict] = None) -> list:
        """A node searched a condition per side, over ``candidates`` per (feature, symbol) when given; its
        children counted by their conditions."""
        tree = self.tree
        tree._node_candidates = candidates
        try:
            best = super(VexoDriftDecisionTree, tree).find_best_split(node)
        finally:
            tree._node_candidates = None
        self.searched[node.x_mask] = (best, None)
        return self._children(node, best, None)

    def _children(self, node: DatasetTreeNode, best: Any, compared: Optional[list]) -> list:
        tree = self.tree
        if best is None:
            return []
        symbols = ("==", "!=") if tree.x.is_categorical_feature(best.feature) else ("<=", ">")
        children = []
        for place, (symbol, score) in enumerate(zip(symbols, best.side_scores)):
            child = tree.create_split_node(node, best.value, symbol, best.feature)
            child.score = score
            rows = compared[place] if compared else tree.y.filter_count(child.x_mask, tree.dataset_segment)
            children.append((child, rows))
        return children

    def _finish_on_driver(self, batch: list) -> None:
        """Collects a batch's rows of both datasets, one job each, and grows each node's subtree over pandas
        datasets of its rows, as the pandas twins of the rows grow it."""
        clause_sets = list(dict.fromkeys(held for _, held, _ in batch))
        columns = list(dict.fromkeys([*self.columns, self.tree.score_feature]))
        frames = self.counter.collect_both(self.coding.base, self.coding.comparison, clause_sets, columns)
        for node, _, _ in batch:
            self._graft(node, [_twin(self.tree, frame if not node.x_mask else frame[_selected(frame, node.x_mask)])
                               for frame in frames])

    def _graft(self, node: DatasetTreeNode, twins: list) -> None:
        """Grows the subtree below ``node`` over its rows' pandas twins and keeps each split it found."""
        tree = self.tree
        depth = tree.max_depth - node.depth if tree.max_depth > 0 else tree.max_depth
        grown = VexoDriftDecisionTree(
            base_dataset=twins[0], comparison_dataset=twins[1], score_feature=tree.score_feature,
            measure=tree.drift_measure, maximize=tree.maximize, threshold=tree.threshold,
            stop_min_threshold=tree.stop_min_threshold, stop_max_threshold=tree.stop_max_threshold,
            min_samples=tree.min_samples, max_depth=depth, find_most_granular=tree.find_most_granular,
            split_on_features=tree.split_on_features, **tree.kwargs)
        # Its nodes are judged among the segments of the whole tree, as the tree of all the rows judges them.
        grown._judged_within = (tree, node.depth)
        if node.x_mask or node.score is not None:
            # The node's own score, as its parent's split gave it: the subtree stops where the tree would.
            grown.calculate_score = lambda anode: node.score
        found = {}
        search = grown.find_best_split

        def recorded(anode: DatasetTreeNode) -> Any:
            found[id(anode)] = best = search(anode)
            return best

        grown.find_best_split = recorded
        grown.build_decision_tree()
        # The levels of the subtree's nodes past the bound, from the rows on the driver.
        for below in grown.nodes:
            if below.score is not None and grown._beyond(below.score):
                tree._held_chances[_joined(node.x_mask, below.x_mask)] = float(grown.chance_level(below))
        if not node.x_mask and node.score is None:
            self.searched[("score", "")] = grown.nodes[0].score
        for below in grown.nodes:
            if id(below) not in found:
                continue
            best = found[id(below)]
            counted = None
            if best is not None:
                left, right = (grown.nodes[place] for place in below.child_indices)
                counted = CountedChildren(None, best.feature, best.value,
                                          (left.number_of_samples, right.number_of_samples))
            self.searched[_joined(node.x_mask, below.x_mask)] = (best, counted)


def search_together(trees: Sequence[Any]) -> None:
    """Searches the levels of the drift ``trees`` (of one scan) side by side before they are built: trees
    whose rows the back end codes alike (one score feature, its bins or categories, the same datasets: the
    trees of one measure, maximized and minimized) share their coded rows, the root's count, and each
    level's two jobs (the candidates of every tree's nodes in one, all their sides in the other; a level
    alike in two trees, as the root, is counted once). A tree then builds from its own search. Any other
    tree is left to build alone, and so is every tree whose search, or whose group's search, fails: its
    build meets the failure itself, where the caller names the tree's column and measure (nothing here
    knows them). The groups that were searched keep their searches."""
    groups: dict[tuple, list] = {}
    for tree in trees:
        if isinstance(tree, VexoDriftDecisionTree):
            try:
                search = tree._level_search()
                if search is not None:
                    groups.setdefault(tree._coding_key(), []).append(search)
            except Exception:  # noqa: BLE001 - the tree's own build raises it again, named
                continue
    for searches in groups.values():
        try:
            _grow_together(searches)
        except Exception:  # noqa: BLE001 - as above
            continue
        for search in searches:
            search.tree._presearched = search.searched


def _grow_together(searches: list) -> None:
    """Grows the level searches of trees over the same coded rows side by side: the root's rows per code
    counted once, and per level one job for all their nodes' candidates and one for all their sides."""
    first = searches[0]
    shared: list = []  # the coded rows, once a tree has coded them, and the root's rows per code
    levels = {}
    for search in searches:
        if not shared:
            levels[id(search)] = search.begin()
            if levels[id(search)]:
                coding = search.coding
                shared.append(coding)
                # The root's rows per code the first tree counted, for the others (none uncoded).
                shared.append(getattr(search, "root_totals", None))
        else:
            levels[id(search)] = search.begin(shared[0], (lambda: shared[1]) if shared[1] is not None else None)
    while any(levels.values()):
        coding = shared[0]
        sorted_levels = {id(search): search.sort_level(levels[id(search)]) for search in searches}
        counting = [search for search in searches if sorted_levels[id(search)][0]]
        for search in searches:
            levels[id(search)] = sorted_levels[id(search)][1]
        if not counting:
            continue
        groups = [sorted_levels[id(search)][0] for search in counting]
        asked = [search.ask(group) for search, group in zip(counting, groups)]
        if any(cat or cont for tree_asked in asked for _, cat, cont in tree_asked):
            # The quantiles the nodes' collected twins give: the thresholds of the driver's and pandas' trees.
            looked = first.counter.forest_candidates(coding.base, asked, exact=True)
        else:
            looked = [[{} for _ in tree_asked] for tree_asked in asked]
        prepared = [search.candidates(group, tree_looked) for search, group, tree_looked in zip(counting, groups,
                                                                                                  looked)]
        totals = first.counter.count_forest(coding.rows, coding.code, coding.n_codes,
                                            [searched for _, searched in prepared], coding.bins + 1)
        for search, group, (held, _), tree_totals in zip(counting, groups, prepared, totals):
            levels[id(search)] = search.counted_level(group, held, tree_totals) + levels[id(search)]
    for search in searches:
        search.finish()


def _batches(nodes: list, limit: int) -> list:
    """The driver's nodes in batches of at most ``limit`` rows of both datasets."""
    batches, batch, size = [], [], 0
    for node in nodes:
        if batch and size + node[2] > limit:
            batches.append(batch)
            batch, size = [], 0
        batch.append(node)
        size += node[2]
    return batches + [batch] if batch else batches


def _selected(frame: pd.DataFrame, condition: str) -> np.ndarray:
    return np.asarray(condition_mask(frame, condition), dtype=bool)


def driver_twins(base: AbstractDataset, comparison: AbstractDataset, columns: Sequence[str], score_feature: str,
                 alongside: Optional[Callable[[], Any]] = None) -> Optional[tuple[Any, Any]]:
    """Both datasets' rows of ``columns`` and ``score_feature`` collected in one job as pandas datasets of the
    base dataset's kinds (the twins a drift tree finishes its small nodes over), when their back end collects
    rows (Spark) and the rows of both times the columns fit the driver's budget; else None.

    A root-cause step over such a pair measures, bins and grows every tree on the twins: the trees are the
    ones the level search would grow on the driver from the root, without a job per measure and feature.
    ``alongside`` is called while the rows are collected (see `NodeCounter.collect_both`).
    """
    values = base.get_segment_data(name=score_feature, dataset_segment=DatasetSegment.ALL)
    counter = get_node_counter(type(values))
    compared = comparison.get_segment_data(name=score_feature, dataset_segment=DatasetSegment.ALL)
    if counter is None or not counter.collects or get_node_counter(type(compared)) is not counter:
        return None
    names = list(dict.fromkeys([*columns, score_feature]))
    if (base.number_of_samples + comparison.number_of_samples) * len(names) > _counted_search.DRIVER_CELLS:
        return None
    rows = counter.drift_coding(base, comparison, DatasetSegment.ALL, names, score_feature, None, None)
    if rows is None:
        return None
    held = [name for name in names if name in rows.base.columns]
    frames = counter.collect_both(rows.base, rows.comparison, [None], held, alongside=alongside)
    return _twin_of(base, frames[0]), _twin_of(base, frames[1])


def _twin(tree: VexoDriftDecisionTree, frame: pd.DataFrame) -> Any:
    """A pandas dataset of collected rows with the tree's split features and score feature, of their kinds."""
    return _twin_of(tree.x, frame)


def _twin_of(x: AbstractDataset, frame: pd.DataFrame) -> Any:
    """A pandas dataset of collected rows with ``x``'s features among them and its target, of their kinds."""
    from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    target = x.target_name
    features = [name for name in x.feature_names if name in frame.columns and name != target]
    frame = frame.reset_index(drop=True)
    labels = frame[target] if target in frame.columns else pd.Series(np.zeros(len(frame), dtype=np.int64), name=target)
    return SimplePandasDataset(
        x_train=frame[features], y_train=labels.rename(target), feature_names=features,
        categorical_features=[name for name in features if x.is_categorical_feature(name)],
        continuous_features=[name for name in features if x.is_continuous_feature(name)],
        target_name=target, target_categorical=x.target_categorical, is_algorithmic=True)
