"""The metric tree over datasets: segments of a dataset's validation rows where a model metric (``accuracy``
by default), or its difference between privileged and unprivileged rows, lies beyond a threshold.
"""

from __future__ import annotations

import uuid
import weakref
from typing import Any, Callable, NamedTuple, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._chance import gap_chance, judged_segments, widens_gap
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms._counted_search import CountedSearchMixin
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    DatasetTreeNode,
    RowSide,
    SplitMode,
    SplitResult,
    VexoBaseDecisionTreeDataset,
)
from vexo_lanthor.core.algorithms.collected_counting import COLLECTED_COUNTER, CollectedRows
from vexo_lanthor.core.algorithms.node_counting import NodeCounter, NodeCounting, get_node_counter, totals_value
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.metrics import _formulas, counted_metric, formula_weights, metric_diff, rate_sizes
from vexo_lanthor.kernels.counts import N_OUTCOME_CODES

__all__ = ["VexoMetricDecisionTree", "search_together"]


def _beside(values: Any, table: pd.DataFrame) -> Any:
    # A column placed by position: the table and the values come from the same rows, whatever their labels.
    if isinstance(values, pd.Series):
        return values.set_axis(table.index)
    return values


class VexoMetricDecisionTree(CountedSearchMixin, VexoBaseDecisionTreeDataset):
    """Scores a condition by a model metric of the matching validation rows, read from the dataset's prediction
    cache, which the constructor fills with the model's predictions for the whole validation split.
    """

    def __init__(
        self,
        x: AbstractDataset,
        model: Any,
        metric: Callable = accuracy,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        bias_params: Optional[BiasParams] = None,
        **kwargs: Any,
    ):
        super().__init__(
            x=x,
            threshold=threshold,
            min_samples=min_samples,
            max_depth=max_depth,
            maximize=maximize,
            find_most_granular=find_most_granular,
            split_on_features=split_on_features,
            dataset_segment=DatasetSegment.VALIDATION,
            cont_split_mode=SplitMode.PERCENTILES,
            **kwargs,
        )
        self.x = x
        self.metric = metric
        self.model = model
        self.use_metric_diff = use_metric_diff
        self.bias_params = bias_params
        if bias_params is None:
            self.positive_outcome_label = self.negative_outcome_label = None
            self.privileged = self.unprivileged = None
        else:
            self.positive_outcome_label = bias_params.positive_outcome_label
            self.negative_outcome_label = bias_params.negative_outcome_label
            self.privileged = bias_params.privileged
            self.unprivileged = bias_params.unprivileged
        self.protected = x.get_protected_metric_calculation_params() if isinstance(x, BiasDataset) else None
        if x.number_of_validation_samples == 0:
            raise ValueError("The dataset has no validation data.")
        if model is None and not x.has_predictions:
            raise ValueError("No model or model predictions provided in the config.")
        validation_data, pre_label, target, exclude_features = x.get_metric_calculation_params()
        # The handler goes by the type of the features; a pandas dataset's is the table just taken
        # (asking for features_validation would copy every validation row only to learn its type).
        features_type = type(validation_data) if x.data_backend == DataBackend.PANDAS else type(x.features_validation)
        self.handler = get_calculation_handler("predictions", features_type)
        if self.handler is None and x.data_backend == DataBackend.SPARK:
            # Without it the pandas path below fails deep inside Spark with a message that names nothing.
            raise ValueError(
                f"The metric tree over Spark dataset '{x.name}' needs the \"predictions\" handler of Spark data: "
                "import vexo_lanthor.spark.models first.")
        self.pred_label = f"prediction_{uuid.uuid4()}"
        if self.handler is not None:
            if model is not None:
                self.pred_data, self.pred_label = self.handler(
                    model, validation_data, prediction_label=self.pred_label, target_label=target,
                    exclude_labels=exclude_features)
            else:
                self.pred_data, self.pred_label = validation_data, pre_label
        else:
            # A table of its own sharing the rows' columns: the columns set here never reach the dataset's tables.
            pred_data = validation_data.copy(deep=False)
            pred_data[x.target_name] = _beside(target, pred_data)
            if model is not None:
                predictions = model.predict(x.features_validation)
            else:
                predictions = pre_label
            pred_data[self.pred_label] = _beside(predictions, pred_data)
            if isinstance(x, BiasDataset):
                pred_data[x.protected_name] = _beside(self.protected, pred_data)
            self.pred_data = pred_data
        x.cache_predictions(self.pred_data, self.pred_label, "")
        self._node_counting = self._counted_nodes()

    @property
    def counts_sides(self) -> bool:
        """Whether the rows' back end counts this tree's candidate sides from outcome totals (Spark, a built-in
        count metric) rather than scoring each side apart."""
        return self._node_counting is not None

    def _counted_nodes(self) -> Optional[NodeCounting]:
        """The `NodeCounting` (the value of a side: the metric of its outcome-code totals) of a built-in
        metric over rows whose back end registered a node counter (Spark), where the candidates of many
        nodes are counted in one aggregation; None elsewhere.
        """
        cache = self.x.get_predictions_cache()
        counter = None if cache is None else get_node_counter(type(cache.get_data("")))
        if counter is None:
            return None
        try:
            formula = _formulas()[self.metric][0]
        except (KeyError, TypeError):
            return None
        if np.ndim(self.positive_outcome_label) or np.ndim(self.negative_outcome_label):
            return None
        pred, label = cache.get_predicted(""), cache.get_target("")
        protected = cache.get_protected("") if self.use_metric_diff else None
        if not (isinstance(pred, str) and isinstance(label, str)):
            return None
        if self.use_metric_diff and (protected is None or self.privileged is None or self.unprivileged is None):
            return None
        code = counter.outcome_code(pred, label, self.positive_outcome_label, self.negative_outcome_label,
                                    protected, self.privileged, self.unprivileged)
        n_codes = N_OUTCOME_CODES * (4 if self.use_metric_diff else 1)
        # Trees whose rows are coded alike count their levels in the same jobs (`search_together`).
        sharing = (pred, label, repr(self.positive_outcome_label), repr(self.negative_outcome_label), protected,
                   repr(self.privileged), repr(self.unprivileged), n_codes)
        return NodeCounting(counter, code, n_codes, totals_value(formula, self.use_metric_diff), sharing)

    def build_decision_tree(self) -> None:
        """Builds the tree; where a back end counts nodes (Spark) it is searched level by level first,
        every node of a level in two jobs (their candidates, then all their candidate sides), and the
        build then lays out the nodes found in its usual order.
        """
        presearched = self.__dict__.pop("_presearched", None)
        self._searched = {}
        try:
            if presearched is not None:
                self._searched = presearched
            elif self._level_searched():
                search_together([self])
                self._searched = self.__dict__.pop("_presearched")
            super().build_decision_tree()
        finally:
            self._searched = {}

    def _level_searched(self) -> bool:
        """Whether the build searches the tree level by level first (its rows' back end counts nodes)."""
        return self._node_counting is not None and self.x.get_predictions_cache() is not None

    def _search_root(self) -> list:
        """The first level of the search: the root, scored."""
        self._searched = {}
        # The children's totals per code the level search counts, kept for the judgement after the build.
        self._held_totals = {}
        root = DatasetTreeNode(x_dataset=self.x, y_dataset=self.y if self.disjoint_mask else None,
                               dataset_segment=self.dataset_segment)
        root.score = self.calculate_score(root)
        self._searched[("score", "")] = root.score
        return [root]

    def _searched_level(self, searching: list, found: list) -> list:
        """The next level: the children of the best split found of each node of ``searching``."""
        level = []
        for node, searched in zip(searching, found):
            best = self._best_counted_split(node, searched)
            self._searched[node.x_mask] = (best, self.__dict__.get("_counted_children"))
            if best is None:
                continue
            if self.x.is_categorical_feature(best.feature):
                symbols = ("==", "!=")
            elif self.x.is_continuous_feature(best.feature):
                symbols = ("<=", ">")
            else:
                continue
            counted = self.__dict__.get("_counted_children")
            for place, (symbol, score) in enumerate(zip(symbols, best.side_scores)):
                child = self.create_split_node(node, best.value, symbol, best.feature)
                child.score = score
                if counted is not None and counted.totals is not None:
                    self._held_totals[child.x_mask] = counted.totals[place]
                level.append(child)
        self._counted_children = None
        return level

    def calculate_score(self, anode: DatasetTreeNode) -> Any:
        held = self.__dict__.get("_searched", {}).get(("score", anode.x_mask))
        return held if held is not None else self.score_condition(anode.x_mask)

    def find_best_split(self, anode: DatasetTreeNode) -> Any:
        """The best split; on rows a back end counts (Spark) the one the level search found, or
        (a node it did not reach) the candidates of every feature of the node found in one job,
        then every candidate side (and each child a candidate would make) counted in another.
        """
        if self._node_counting is None or self.x.get_predictions_cache() is None:
            return super().find_best_split(anode)
        held = self.__dict__.get("_searched", {}).get(anode.x_mask)
        if held is not None:
            best, counted = held
            # The children's sizes counted for the node of the same condition the level search held.
            self._counted_children = None if counted is None else counted._replace(node=anode)
            return best
        return self._best_counted_split(anode, self._search_counted_nodes([anode])[0])

    def _search_counted_nodes(self, group: list) -> list:
        """(node, candidates per (feature, symbol), `NodeTotals`) of each node of ``group`` (disjoint
        nodes, one tree level): two jobs for the nodes whose conditions the clause reader takes, two
        for each other one.
        """
        if not group:
            return []
        counter, code, n_codes = self._node_counting.counter, self._node_counting.code, self._node_counting.n_codes
        clauses = self._node_clauses(group)
        together = [place for place, found in enumerate(clauses) if found is not False]
        batches = [(together, self.x.get_predictions_cache().get_data(""), [clauses[place] for place in together])
                   ] if together else []
        searched: list = [None] * len(group)
        for places, rows, node_clauses in batches + self._alone(group, clauses):
            nodes = [group[place] for place in places]
            for place, found in zip(places, self._search_rows(counter, code, n_codes, rows, nodes, node_clauses)):
                searched[place] = found
        return searched

    def _alone(self, group: list, clauses: list) -> list:
        """The batches of the nodes the clause reader does not take: each its own rows."""
        cache = self.x.get_predictions_cache()
        return [([place], cache.get_data(group[place].x_mask or ""), [None])
                for place in range(len(group)) if clauses[place] is False]

    def _search_rows(self, counter: NodeCounter, code: Any, n_codes: int, rows: Any, group: list,
                     node_clauses: list) -> list:
        asked = self._asked(rows, group, node_clauses)
        looked = (counter.node_candidates(rows, asked) if any(cat or cont for _, cat, cont in asked)
                  else [{} for _ in group])
        held, candidates = self._held(group, looked)
        totals = counter.count_nodes(rows, code, n_codes, list(zip(group, node_clauses, candidates)))
        return [(node, node_held, node_totals) for node, node_held, node_totals in zip(group, held, totals)]

    def score_split(self, anode: DatasetTreeNode, split_value: Any, split_feature: str,
                    split_symbol: str) -> SplitResult:
        by_rows = self.score_rows if self.x.get_predictions_cache() is not None else None
        return self._scored_split(anode, split_value, split_feature, split_symbol, DatasetSegment.VALIDATION,
                                  self.score_condition, log_filters=False, score_rows=by_rows)

    def _counted_value(self, totals: np.ndarray) -> Any:
        """The metric of rows from their outcome-code totals (Spark rows)."""
        return self._node_counting.value(totals)

    def score_rows(self, side: RowSide) -> Any:
        """The metric of the cached validation rows on ``side``.

        The value ``score_condition`` gives for a condition selecting exactly those rows:
        a built-in metric without handlers from its rows' outcome-pattern totals, any
        other from a call on the selected rows.
        """
        if self._node_counting is not None and hasattr(side, "totals"):
            # A side counted with its node's candidates (Spark rows).
            return self._counted_value(side.totals)
        predictions_cache = self.x.get_predictions_cache()
        counted = self._counted(predictions_cache)
        if counted is not None:
            codes, n_codes, value_of_totals = counted
            return value_of_totals(side.code_totals(codes, n_codes))
        (positions,) = side.positions
        if self.handler is not None:
            data = predictions_cache.get_data("").iloc[positions]
        else:
            data = self.x.features_validation_at(positions)
        protected = predictions_cache.get_protected("")
        return self._metric_value(data, predictions_cache.get_predicted("").iloc[positions],
                                  predictions_cache.get_target("").iloc[positions],
                                  None if protected is None else protected.iloc[positions])

    def _counted(self, predictions_cache: PredictionCache) -> Any:
        """``counted_metric`` of the cached rows, taken again whenever the cache holds another table."""
        table = predictions_cache.get_data("")
        held = self.__dict__.get("_counted_for")
        if held is None or held[0]() is not table:
            data_type = type(table) if self.handler is not None else pd.DataFrame
            counted = counted_metric(
                self.metric, predictions_cache.get_predicted(""), predictions_cache.get_target(""),
                predictions_cache.get_protected(""), self.privileged, self.unprivileged,
                self.positive_outcome_label, self.negative_outcome_label, self.use_metric_diff,
                (data_type, pd.Series))
            held = self._counted_for = (weakref.ref(table), counted)
        return held[1]

    def score_from_cache(self, predictions_cache: PredictionCache, condition: str) -> Any:
        """The metric of the cached validation rows that meet ``condition``."""
        if self.handler is not None:
            data = predictions_cache.get_data(condition=condition)
        else:
            data, _, _, _ = self.x.get_metric_calculation_params(mask=condition)
        pred = predictions_cache.get_predicted(condition)
        label = predictions_cache.get_target(condition)
        protected = predictions_cache.get_protected(condition)
        return self._metric_value(data, pred, label, protected)

    def score_condition(self, condition: str) -> Any:
        """The metric of the validation rows that meet ``condition`` (the empty text: every validation row)."""
        predictions_cache = self.x.get_predictions_cache()
        if predictions_cache is not None:
            return self.score_from_cache(predictions_cache, condition)
        protected = self.x.get_protected_metric_calculation_params(condition) if isinstance(
            self.x, BiasDataset) else None
        validation_data, _, target, exclude_features = self.x.get_metric_calculation_params(condition)
        if self.handler is not None:
            data, pred = self.handler(self.model, validation_data, prediction_label=self.pred_label,
                                      target_label=target, exclude_labels=exclude_features)
        else:
            data = validation_data
            pred = self.model.predict(data)
        return self._metric_value(data, pred, target, protected)

    def _metric_value(self, data: Any, pred: Any, label: Any, protected: Any) -> Any:
        arguments = dict(
            data=data, pred=pred, label=label, positive_outcome_label=self.positive_outcome_label,
            negative_outcome_label=self.negative_outcome_label, protected=protected, privileged=self.privileged,
            unprivileged=self.unprivileged,
        )
        if self.use_metric_diff:
            return metric_diff(metric=self.metric, **arguments)[self.metric.__name__]
        return self.metric(**arguments).value

    def chance_level(self, anode: DatasetTreeNode) -> float:
        # A group gap is a difference of two rates, each over its group's rows of the node, as the in-memory
        # tree judges it.
        predictions_cache = self.x.get_predictions_cache()
        if not self.use_metric_diff or self.protected is None or predictions_cache is None or not widens_gap(self):
            return 0.0
        held = self.__dict__.get("_held_totals", {}).get(anode.x_mask)
        if held is not None and self._node_counting is not None:
            # Counted by the level search (Spark): the formula's denominators of each group, no job more.
            sums = np.asarray(held) @ formula_weights(_formulas()[self.metric][0], True)
            return gap_chance(float(sums[1]), float(sums[3]), judged_segments(self, anode))
        cache, condition = predictions_cache, anode.x_mask
        sizes = rate_sizes(self.metric, cache.get_data(condition), cache.get_predicted(condition),
                           cache.get_target(condition), cache.get_protected(condition), self.privileged,
                           self.unprivileged, self.positive_outcome_label, self.negative_outcome_label)
        return gap_chance(*sizes, judged_segments(self, anode))

    def get_title(self) -> str:
        return f"{self.metric.__name__} metric RCA Decision Tree"


def search_together(trees: Sequence[VexoMetricDecisionTree]) -> None:
    """Searches the levels of ``trees`` side by side before they are built: the nodes of one level of
    every tree over the same cached rows, coded alike, have their candidates found in one job and
    their candidate sides counted in another (as one tree's nodes are), so the trees of one scan pay
    for the levels of the deepest, not for the levels of all. A tree then builds from its own search.

    Where the back end collects rows, the nodes whose rows times the columns the search reads fit in
    `_counted_search.DRIVER_CELLS` are finished on the driver instead (`collected_counting`): a batch of them has
    those rows collected in one job, and their subtrees are grown over the collected rows with no
    job at all; one batch is held at a time. A small table is one collect and driver work.

    A tree whose rows' back end counts no nodes (or of another kind) is left to build as it would alone. The trees read
    the predictions last cached (a tree's constructor caches them: the same model on the same rows).
    """
    searched = []
    for tree in trees:
        if not isinstance(tree, VexoMetricDecisionTree):
            continue
        if tree._node_counting is not None:
            # The cache holds the last tree's predictions: every tree reads them by their own column.
            tree._node_counting = tree._counted_nodes()
        if tree._level_searched():
            searched.append(tree)
    _grow_levels(searched, {id(tree): tree._search_root() for tree in searched})
    for tree in searched:
        tree._presearched, tree._searched = tree._searched, {}




def _grow_levels(trees: list, levels: dict, collected: Optional[CollectedRows] = None) -> None:
    """Grows the trees' ``levels`` (per tree, the nodes of its next level) to their leaves: over the
    trees' cached rows, the nodes that fit finished on the driver batch by batch, or (``collected``)
    over rows collected for them."""
    while any(levels.values()):
        searching = {id(tree): [node for node in levels[id(tree)] if not tree.stop_split(node)] for tree in trees}
        batches: list = []
        if collected is None:
            batches = _driver_batches(trees, searching)
        else:
            collected.next_level()
        found: dict[int, list] = {id(tree): [None] * len(searching[id(tree)]) for tree in trees}
        # Trees share a job when they count the same rows with the same counter and outcome code.
        shared: dict[tuple, tuple] = {}
        for tree in trees:
            group = searching[id(tree)]
            if not group:
                continue
            clauses = tree._node_clauses(group)
            counting = tree._node_counting
            counter, code, n_codes, sharing = counting.counter, counting.code, counting.n_codes, counting.sharing
            if collected is not None:
                # The driver reads any condition: one the clause reader does not take, as its text.
                counter, rows, code = COLLECTED_COUNTER, collected, collected.codes[sharing]
                clauses = [node.x_mask if held is False else held for node, held in zip(group, clauses)]
            else:
                rows = tree.x.get_predictions_cache().get_data("")
                for places, alone_rows, node_clauses in tree._alone(group, clauses):
                    nodes = [group[place] for place in places]
                    for place, held in zip(places, tree._search_rows(counter, code, n_codes, alone_rows, nodes,
                                                                     node_clauses)):
                        found[id(tree)][place] = held
            together = [place for place, held in enumerate(clauses) if held is not False]
            if together:
                shared.setdefault((id(counter), id(rows), sharing), _SharedLevel(counter, rows, code, n_codes, [])
                                  ).batch.append((tree, together, [clauses[place] for place in together]))

        def search_shared() -> None:
            for level in shared.values():
                _search_forest(level.counter, level.rows, level.code, level.n_codes, level.batch, searching, found)

        def finish_batches() -> None:
            for batch in batches:
                _finish_on_driver(batch)

        # The nodes finished on the driver and those counted by the back end are apart (their searches
        # share no node and the counted search changes no tree until its level is laid out below): the
        # back end may run both at once.
        if batches and shared:
            next(iter(shared.values())).counter.side_by_side(search_shared, finish_batches)
        else:
            finish_batches()
            search_shared()
        for tree in trees:
            levels[id(tree)] = tree._searched_level(searching[id(tree)], found[id(tree)])


class _SharedLevel(NamedTuple):
    """The nodes of the trees that count one level in the same jobs: per tree, the places of its nodes
    and their clauses (``batch``), over ``rows`` coded by ``code``."""

    counter: NodeCounter
    rows: Any
    code: Any
    n_codes: int
    batch: list


class _DriverBatch:
    """Nodes of one level finished on the driver together: per tree its nodes, and the rows they hold."""

    def __init__(self, counter: NodeCounter, rows: Any, columns: list):
        self.counter, self.rows, self.columns = counter, rows, columns
        self.trees: list = []
        self.nodes: dict[int, list] = {}
        self.clause_sets: dict[Any, None] = {}
        self.size = 0

    def add(self, tree: "VexoMetricDecisionTree", node: DatasetTreeNode, clauses: Any) -> None:
        if id(tree) not in self.nodes:
            self.trees.append(tree)
        self.nodes.setdefault(id(tree), []).append(node)
        if clauses not in self.clause_sets:
            # Nodes of two trees with one condition hold the same rows: collected once.
            self.clause_sets[clauses] = None
            self.size += node.number_of_samples


def _driver_batches(trees: list, searching: dict) -> list[_DriverBatch]:
    """The nodes of ``searching`` to finish on the driver, taken out of it, in batches: of the trees over
    the same rows whose counter collects, the nodes whose conditions the clause reader takes, each batch
    filled up to `DRIVER_CELLS` rows times columns read."""
    groups: dict[tuple, tuple] = {}
    for tree in trees:
        counter = tree._node_counting.counter
        if counter.collects and searching[id(tree)]:
            rows = tree.x.get_predictions_cache().get_data("")
            groups.setdefault((id(counter), id(rows)), (counter, rows, []))[2].append(tree)
    batches: list[_DriverBatch] = []
    for counter, rows, group in groups.values():
        columns = list(dict.fromkeys(name for tree in group for name in tree._read_columns(rows)))
        limit = _counted_search.DRIVER_CELLS // (len(columns) + len({tree._node_counting.sharing for tree in group}))
        batch = None
        for tree in group:
            staying = []
            for node, clauses in zip(searching[id(tree)], tree._node_clauses(searching[id(tree)])):
                if clauses is False or node.number_of_samples > limit:
                    staying.append(node)
                    continue
                if batch is None or (clauses not in batch.clause_sets
                                     and batch.size + node.number_of_samples > limit):
                    batch = _DriverBatch(counter, rows, columns)
                    batches.append(batch)
                batch.add(tree, node, clauses)
            searching[id(tree)] = staying
    return batches


def _finish_on_driver(batch: _DriverBatch) -> None:
    """Collects the rows of a batch's nodes in one job and grows their subtrees over them."""
    codings: dict[tuple, Any] = {}
    for tree in batch.trees:
        codings.setdefault(tree._node_counting.sharing, tree._node_counting.code)
    frame, codes = batch.counter.collect_rows(batch.rows, list(codings.values()), list(batch.clause_sets),
                                              batch.columns)
    _grow_levels(batch.trees, {id(tree): batch.nodes[id(tree)] for tree in batch.trees},
                 CollectedRows(frame, dict(zip(codings, codes))))


def _search_forest(counter: NodeCounter, rows: Any, code: Any, n_codes: int, batch: list, searching: dict,
                   found: dict) -> None:
    """One shared level: the candidates of every tree's nodes in one job, then all their sides in another."""
    nodes = [[searching[id(tree)][place] for place in places] for tree, places, _ in batch]
    asked = [tree._asked(rows, group, node_clauses) for (tree, _, node_clauses), group in zip(batch, nodes)]
    if any(cat or cont for tree_asked in asked for _, cat, cont in tree_asked):
        looked = counter.forest_candidates(rows, asked)
    else:
        looked = [[{} for _ in group] for group in nodes]
    held = [tree._held(group, tree_looked) for (tree, _, _), group, tree_looked in zip(batch, nodes, looked)]
    totals = counter.count_forest(rows, code, n_codes, [
        list(zip(group, node_clauses, candidates)) for (_, _, node_clauses), group, (_, candidates)
        in zip(batch, nodes, held)])
    for (tree, places, _), group, (tree_held, _), tree_totals in zip(batch, nodes, held, totals):
        for place, node, node_held, node_totals in zip(places, group, tree_held, tree_totals):
            found[id(tree)][place] = (node, node_held, node_totals)
