"""Metric root-cause search: the steps that grow a metric tree per metric and side over a dataset's validation
split, and the accuracy and bias pipelines that run them for the snapshots' root-cause scans.
"""

from __future__ import annotations

import logging
import warnings
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms import VexoMetricDecisionTreeDataset, VexoMetricDecisionTreePandas
from vexo_lanthor.core.algorithms import _counted_search
from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import search_together
from vexo_lanthor.core.algorithms.node_counting import get_node_counter
from vexo_lanthor.core.algorithms.metric_decision_tree import scored_formula
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import AbstractDataset, BiasDataset
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines import _rca_support as rca
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.threshold_intervals import BIAS_GAP_INTERVAL, BIAS_GAP_SIDES_IGNORED

__all__ = [
    "AbstractMetricsSegmentsStep",
    "AccuracyMetricsSegmentsStep",
    "BiasMetricsSegmentsStep",
    "IdentifyAccuracyMetricIssuesRCA",
    "IdentifyBiasMetricIssuesRCA",
]


class AbstractMetricsSegmentsStep(Step):
    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset[pd.DataFrame, pd.Series],
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        metric_filter: List[str] = None,
        metrics_list: List[Callable] = None,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        if dataset is None:
            raise ValueError("A " + type(self).__name__ + " object needs a Dataset object to read data from.")
        rca.check_sides(ignore_upper, ignore_lower)
        self.dataset = dataset
        self.threshold_interval = (threshold_lower, threshold_upper)
        self.group_threshold = min_segment_size
        self.model = model
        self.bias_params = bias_params
        self.max_tree_depth = max_tree_depth
        self.threshold_lookup = threshold_lookup
        self.ignore_lower = ignore_lower
        self.ignore_upper = ignore_upper
        self.encoders = encoders
        self.metric_filter = metric_filter
        self.metrics_list = metrics_list
        self.use_metric_diff = use_metric_diff
        self.find_most_granular = find_most_granular
        self.split_on_features = split_on_features

    def execute(self, log: logging.Logger, pipeline: Pipeline) -> None:
        dataset = self.dataset
        pipeline.add_tag("MetricsSegmentsStep - find metrics below or below a threshold")
        continuous = sorted(dataset.continuous_features)
        categorical = sorted(rca.categorical_among(dataset.feature_names, dataset.categorical_features))
        sides = rca.searched_sides(self.ignore_lower, self.ignore_upper)
        run = rca.RCARun(pipeline, datasets=[dataset])
        if self.bias_params is not None:
            bias_values = {
                "positive_outcome_label": self.bias_params.positive_outcome_label,
                "negative_outcome_label": self.bias_params.negative_outcome_label,
                "privileged": self.bias_params.privileged,
                "unprivileged": self.bias_params.unprivileged,
            }
        else:
            bias_values = dict.fromkeys(("positive_outcome_label", "negative_outcome_label", "privileged",
                                         "unprivileged"))
        # Read once per run on the first in-memory tree and shared by the run's trees, which change nothing.
        tables = rca.Once(_validation_tables, dataset, self.model)

        # The validation rows collected for the metrics the back end cannot count (see `driver_tables`).
        collected: Dict[str, Any] = {}
        pending: List[Tuple[List[Any], rca.Side, Any, str, Tuple[float, float], Callable]] = []
        # Metrics scored by one formula (true positive rate: equalised odds' half and equal opportunity) grow the
        # same tree at one threshold and side: it is grown once in this run and recorded under each name.
        grown_by_formula: Dict[Tuple[Any, ...], Tuple[Any, Any]] = {}
        # A base step given no metric list searches nothing.
        for metric in self.metrics_list or ():
            if self.metric_filter is not None and metric.__name__ not in self.metric_filter:
                continue
            log.info("Metric = " + metric.__name__)
            interval = rca.interval_for(metric.__name__, self.threshold_lookup, self.threshold_interval)
            for side in sides:
                threshold = interval[side.bound]
                rca.log_search(log, side, threshold)
                issue_name = metric.__name__ + "_RCA_" + side.suffix
                searches = rca.side_searches(side, threshold, self.use_metric_diff)
                if dataset.data_backend == DataBackend.PANDAS:
                    grown_searches = [self._grown_in_memory(tables, categorical, continuous, metric, maximize,
                                                            searched, bias_values, grown_by_formula, self.model)
                                      for maximize, searched in searches]
                    grown = rca.joined_searches(grown_searches, side, threshold, self.use_metric_diff)
                    run.record(grown, issue_name=issue_name, interval=interval, aggregate_key=None, metric=metric)
                else:
                    # max_tree_depth limits no tree: the trees' own limit, max_depth, stays unlimited.
                    trees = [VexoMetricDecisionTreeDataset(
                        x=dataset, model=self.model, metric=metric, maximize=maximize, threshold=searched,
                        min_samples=self.group_threshold, max_depth=-1, use_metric_diff=self.use_metric_diff,
                        find_most_granular=self.find_most_granular, bias_params=self.bias_params,
                        split_on_features=self.split_on_features, **rca.tree_options(self.encoders),
                    ) for maximize, searched in searches]
                    grown = None
                    if trees and not trees[0].counts_sides:
                        # A metric the back end cannot count from outcome totals (one over nearest neighbours)
                        # would cost a job per candidate side, each collecting the side's rows: where the
                        # validation rows fit the driver, the trees grow over them collected once, as the
                        # in-memory search grows them; past that budget the metric is left out by name.
                        if "rows" not in collected:
                            collected["rows"] = driver_tables(trees[0])
                        if collected["rows"] is _PAST_DRIVER_BUDGET:
                            warnings.warn(
                                f"Metric '{metric.__name__}' is not searched by the root-cause search of dataset "
                                f"'{dataset.name}': its validation rows times columns pass the driver's budget "
                                f"of {_counted_search.DRIVER_CELLS} cells, and the metric compares rows it collects",
                                NotApplicableWarning, stacklevel=2)
                            break
                        if collected["rows"] is not None:
                            grown = rca.joined_searches(
                                [self._grown_in_memory(lambda: collected["rows"], categorical, continuous, metric,
                                                       maximize, searched, bias_values, grown_by_formula, None)
                                 for maximize, searched in searches], side, threshold, self.use_metric_diff)
                    pending.append((trees if grown is None else [], grown, side, threshold, issue_name, interval,
                                    metric))
        # The dataset trees grow side by side: the nodes of one level of all of them are counted in the
        # same jobs (on Spark, jobs cost more than the rows they count), then each is recorded in turn.
        search_together([tree for trees, *_ in pending for tree in trees])
        for trees, grown, side, threshold, issue_name, interval, metric in pending:
            if grown is None:
                grown = rca.joined_searches([rca.grow(tree) for tree in trees], side, threshold,
                                            self.use_metric_diff)
            run.record(grown, issue_name=issue_name, interval=interval, aggregate_key=None, metric=metric)

    def _grown_in_memory(self, tables: Callable[[], _ValidationTables], categorical: list, continuous: list,
                         metric: Callable, maximize: bool, threshold: Any, bias_values: Dict[str, Any],
                         grown_by_formula: Dict[Tuple[Any, ...], Tuple[Any, Any]], model: Any) -> Tuple[Any, Any]:
        """The grown in-memory tree of one metric, direction and threshold (one tree per formula); ``model`` None
        where the tables hold the predictions."""
        settings = {
            "categorical": categorical,
            "continuous": continuous,
            "threshold": threshold,
            "min_samples": self.group_threshold,
            "model": model,
            "metric": metric,
            "maximize": maximize,
            "max_tree_depth": self.max_tree_depth,
            "protected": tables().protected,
            "positive_outcome_label": bias_values["positive_outcome_label"],
            "negative_outcome_label": bias_values["negative_outcome_label"],
            "privileged": bias_values["privileged"],
            "find_most_granular": self.find_most_granular,
            "split_on_features": self.split_on_features,
            "use_metric_diff": self.use_metric_diff,
            "unprivileged": bias_values["unprivileged"],
            **rca.tree_options(self.encoders),
        }
        x, y, predictions, _ = tables()
        key = _shared_tree_key(metric, self.use_metric_diff, type(x), maximize, threshold)
        grown = grown_by_formula.get(key) if key is not None else None
        if grown is None:
            grown = rca.grow(VexoMetricDecisionTreePandas(x=x, y=y, **predictions, **settings))
            if key is not None:
                grown_by_formula[key] = grown
        return grown


def _shared_tree_key(metric: Callable, use_metric_diff: bool, table_type: type, maximize: bool,
                     threshold: Any) -> Optional[Tuple[Any, ...]]:
    """What decides a count metric's tree besides the run's settings (None: a tree of its own)."""
    formula = scored_formula(metric, use_metric_diff, (table_type,))
    if formula is None:
        return None
    key = (formula, maximize, threshold)
    try:
        hash(key)
    except TypeError:
        return None
    return key


class _ValidationTables(NamedTuple):
    """The validation split as the in-memory tree takes it."""

    x: pd.DataFrame
    y: pd.DataFrame
    predictions: Dict[str, np.ndarray]  # the keyword, when the tree gets the dataset's predictions
    protected: Any


def _validation_tables(dataset: AbstractDataset, model: Any) -> _ValidationTables:
    x = pd.DataFrame(data=dataset.features_validation, columns=dataset.feature_names)
    y = pd.DataFrame({dataset.target_name: np.asarray(dataset.target_validation)}, index=x.index)
    predictions = {}
    if model is None and dataset.has_predictions:
        predictions["predictions"] = np.asarray(dataset.prediction_validation)
    protected = dataset.protected_validation if isinstance(dataset, BiasDataset) else None
    return _ValidationTables(x, y, predictions, protected)


# What `driver_tables` gives for rows past the driver's budget.
_PAST_DRIVER_BUDGET = object()


def driver_tables(tree: Any) -> Any:
    """The validation rows a dataset tree reads (its features, target, predictions and protected column), collected
    in one job as the in-memory tree takes them, when their back end collects rows and they fit the driver's
    budget (`DRIVER_CELLS` rows times columns); `_PAST_DRIVER_BUDGET` when they do not fit; else None. The
    rows are the same for every tree of a run (one model on one split), whichever column holds the predictions."""
    cache = tree.x.get_predictions_cache()
    rows = None if cache is None else cache.get_data("")
    counter = None if rows is None else get_node_counter(type(rows))
    if counter is None or not counter.collects:
        return None
    features = list(tree.x.features_validation.columns)
    pred, label = cache.get_predicted(""), cache.get_target("")
    protected = cache.get_protected("")
    if not (isinstance(pred, str) and isinstance(label, str) and (protected is None or isinstance(protected, str))):
        return None
    names = list(dict.fromkeys([*features, label, pred, *([] if protected is None else [protected])]))
    if tree.x.number_of_validation_samples * len(names) > _counted_search.DRIVER_CELLS:
        return _PAST_DRIVER_BUDGET
    frame, _ = counter.collect_rows(rows, [], [None], names)
    frame = frame.reset_index(drop=True)
    x = frame[features]
    y = pd.DataFrame({tree.x.target_name: frame[label].to_numpy()}, index=x.index)
    return _ValidationTables(x, y, {"predictions": frame[pred].to_numpy()},
                             None if protected is None else frame[protected])


class AccuracyMetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Step for finding segments with low accuracy metric values"""

    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset[pd.DataFrame, pd.Series],
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_upper=False,
        ignore_lower=False,
        encoders: Dict = None,
        metric_filter: Optional[List[str]] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            model=model, dataset=dataset, bias_params=bias_params, min_segment_size=min_segment_size,
            max_tree_depth=max_tree_depth, threshold_lower=threshold_lower, threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup, ignore_upper=ignore_upper, ignore_lower=ignore_lower,
            encoders=encoders, metric_filter=metric_filter, metrics_list=ACCURACY_METRICS_REGISTRY,
            use_metric_diff=False, find_most_granular=find_most_granular, split_on_features=split_on_features,
        )


class BiasMetricsSegmentsStep(AbstractMetricsSegmentsStep):
    """Step for finding segments whose gap between the groups is wider than the band"""

    def __init__(
        self,
        model: Model,
        dataset: AbstractDataset[pd.DataFrame, pd.Series],
        bias_params: Optional[BiasParams] = None,
        min_segment_size: Optional[int] = None,
        max_tree_depth: int = 5,
        threshold_lower: float = BIAS_GAP_INTERVAL[0],
        threshold_upper: float = BIAS_GAP_INTERVAL[1],
        threshold_lookup: Optional[Dict[str, Tuple[float, float]]] = None,
        ignore_upper=BIAS_GAP_SIDES_IGNORED[1],
        ignore_lower=BIAS_GAP_SIDES_IGNORED[0],
        encoders: Dict = None,
        metric_filter: Optional[List[str]] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        super().__init__(
            model=model, dataset=dataset, bias_params=bias_params, min_segment_size=min_segment_size,
            max_tree_depth=max_tree_depth, threshold_lower=threshold_lower, threshold_upper=threshold_upper,
            threshold_lookup=threshold_lookup, ignore_upper=ignore_upper, ignore_lower=ignore_lower,
            encoders=encoders, metric_filter=metric_filter, metrics_list=BIAS_METRICS_REGISTRY,
            use_metric_diff=True, find_most_granular=find_most_granular, split_on_features=split_on_features,
        )


def _metric_step_and_store(pipeline_object: Pipeline, step_class: type, pipeline: Optional[Pipeline], model: Any,
                           store: Any, dataset: Any, bias_params: Any, threshold_lower: float, threshold_upper: float,
                           ignore_lower_threshold: bool, ignore_upper_threshold: bool, threshold_lookup: Any,
                           min_segment_size: Any, encoders: Any, metric_filter: Any, find_most_granular: bool,
                           split_on_features: Any) -> Tuple[Step, Store]:
    """What the twins' constructors do before the base's: attributes, minimum size and step come first, so bad
    input fails before any store is made or written.
    """
    pipeline_object.model = model
    pipeline_object.dataset = dataset
    pipeline_object.bias_params = bias_params
    pipeline_object.min_segment_size = rca.min_segment_size_or_default(
        min_segment_size, lambda: dataset.number_of_validation_samples)
    step = step_class(
        model=pipeline_object.model, dataset=pipeline_object.dataset, bias_params=pipeline_object.bias_params,
        min_segment_size=pipeline_object.min_segment_size, threshold_lower=threshold_lower,
        threshold_upper=threshold_upper, threshold_lookup=threshold_lookup, encoders=encoders,
        metric_filter=metric_filter, find_most_granular=find_most_granular, split_on_features=split_on_features,
        ignore_upper=ignore_upper_threshold, ignore_lower=ignore_lower_threshold,
    )
    entries = {"dataset": dataset, "bias_params": bias_params} if dataset is not None else {}
    entries["model"] = model
    return step, rca.rca_store(pipeline, store, entries)


class IdentifyAccuracyMetricIssuesRCA(Pipeline):
    """Pipeline automatically finds segments in the data with accuracy metric
    values under a given threshold."""

    TYPE = "accuracy-metrics-issue"

    def __init__(
        self,
        pipeline: Pipeline = None,
        model: Model = None,
        store=None,
        dataset: BiasDataset = None,
        bias_params: BiasParams = None,
        threshold_lower: float = 0.5,
        threshold_upper: float = 1.0,
        ignore_lower_threshold: bool = False,
        ignore_upper_threshold: bool = True,
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        encoders: Dict = None,
        metric_filter: List[str] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[List[str]] = None,
        **kwargs,
    ):
        step, store = _metric_step_and_store(
            self, AccuracyMetricsSegmentsStep, pipeline, model, store, dataset, bias_params, threshold_lower,
            threshold_upper, ignore_lower_threshold, ignore_upper_threshold, threshold_lookup, min_segment_size,
            encoders, metric_filter, find_most_granular, split_on_features,
        )
        super().__init__(steps=[step], store=store, parent_pipeline=pipeline, **kwargs)


class IdentifyBiasMetricIssuesRCA(Pipeline):
    """Pipeline automatically finds segments in the data whose gap between the groups is wider than the
    band (by default the parity band, a gap judged as a distance)."""

    TYPE = "bias-metrics-issue"

    def __init__(
        self,
        pipeline: Pipeline = None,
        model: Model = None,
        store=None,
        dataset: BiasDataset = None,
        bias_params: BiasParams = None,
        threshold_lower: float = BIAS_GAP_INTERVAL[0],
        threshold_upper: float = BIAS_GAP_INTERVAL[1],
        ignore_lower_threshold: bool = BIAS_GAP_SIDES_IGNORED[0],
        ignore_upper_threshold: bool = BIAS_GAP_SIDES_IGNORED[1],
        threshold_lookup: Dict[str, Tuple[float, float]] = None,
        min_segment_size: int = None,
        encoders: Dict = None,
        metric_filter: List[str] = None,
        find_most_granular: bool = False,
        split_on_features: Optional[List[str]] = None,
        **kwargs,
    ):
        step, store = _metric_step_and_store(
            self, BiasMetricsSegmentsStep, pipeline, model, store, dataset, bias_params, threshold_lower,
            threshold_upper, ignore_lower_threshold, ignore_upper_threshold, threshold_lookup, min_segment_size,
            encoders, metric_filter, find_most_granular, split_on_features,
        )
        super().__init__(steps=[step], store=store, parent_pipeline=pipeline, **kwargs)
