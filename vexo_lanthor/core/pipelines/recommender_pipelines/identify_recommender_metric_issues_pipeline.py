"""The recommender accuracy metric pipeline: every selected recommender metric on a
dataset's predicted and observed scores, each value tested against its threshold interval.
"""

from __future__ import annotations

import inspect
import warnings
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

import pandas as pd

from vexo_lanthor._ordering import plain
from vexo_lanthor.core.applicability import (
    NotApplicableWarning,
    numbers_or_reason,
    spark_numbers_reason,
    warn_not_applicable,
)
from vexo_lanthor.core.datasets.abstract_recommender_dataset import AbstractRecommenderDataset
from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT
from vexo_lanthor.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
from vexo_lanthor.core.metrics.recommender.metrics import get_proxy_metric_handler
from vexo_lanthor.core.pipelines._metric_threshold_step import (
    MetricThresholdTestStep,
    selected_metrics,
    store_metric_values,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = ["CalculateRecommenderAccuracyMetrics", "RecommenderAccuracyMetricsScanPipeline", "TestMetricIssue"]


class RecommenderAccuracyMetricsScanPipeline(Pipeline):
    TYPE = "recommender-accuracy-metrics-issue"

    def __init__(self, dataset: AbstractRecommenderDataset, issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
                 metric_kwargs: Optional[Mapping[str, Any]] = None, **kwargs: Any):
        """Pipeline for running the accuracy metrics on a recommender dataset.

        :param dataset: the recommender dataset whose recommendation and engagement scores are measured.
        :param issue_storage_limit: the most issues the pipeline keeps.
        :param metric_kwargs: settings of both steps (relevance_threshold, metric_filter, threshold_interval,
            metric_thresholds, the ignore flags); any other entry reaches every metric call.
        :param kwargs: the base pipeline's own arguments.
        """
        settings = metric_kwargs or {}
        # These defaults serve this check only; the test step has its own (both False).
        if settings.get("ignore_lower_threshold", True) and settings.get("ignore_upper_threshold", False):
            raise ValueError("Both the upper and lower threshold cannot be ignored.")
        if dataset is None:
            raise ValueError(f"A {type(self).__name__} object needs a Dataset object to read data from.")
        store = Store()
        self.metric_kwargs = metric_kwargs
        store.dataset = dataset
        super().__init__(store=store, issue_storage_limit=issue_storage_limit, **kwargs)
        self.add_tag("scan recommender accuracy metrics pipeline")

    def init_steps(self) -> None:
        if self.steps:
            return
        dataset = self.store.dataset
        settings = self.metric_kwargs or {}
        recommendation_scores = dataset.recommendation_scores
        engagement_scores = dataset.engagement_scores
        item_metadata = dataset.item_metadata
        calculation = CalculateRecommenderAccuracyMetrics(
            pred=recommendation_scores, label=engagement_scores, item_metadata=item_metadata,
            item_col=dataset.item_identifier, user_col=dataset.user_identifier, **settings)
        test = TestMetricIssue(metrics_list=RECOMMENDER_METRICS_REGISTRY, **settings)
        self.steps = [calculation, test]

    def get_issues_summary(self):
        return self.store.issues_summary


class CalculateRecommenderAccuracyMetrics(Step):
    def __init__(self, pred=None, label=None, item_metadata=None, relevance_threshold: float = 4.0,
                 metric_filter: Optional[List[str]] = None, **kwargs: Any):
        """Step to calculate all recommender accuracy metrics (or those named by ``metric_filter``).

        :param pred: the predicted scores, one row per user and item.
        :param label: the observed engagement scores, in the same shape.
        :param item_metadata: the item metadata table.
        :param relevance_threshold: the score from which an item counts as relevant, passed to every metric.
        :param metric_filter: names of the metrics to compute; None computes all of them.
        :param kwargs: passed to every metric call (``item_col``, ``user_col``, ``k``, ``pred_test``, ...).
        """
        self.pred = pred
        self.label = label
        self.item_metadata = item_metadata
        self.relevance_threshold = relevance_threshold
        self.metric_filter = metric_filter
        self.kwargs = kwargs
        if pred is None:
            raise ValueError("Input dataset needs to have recommendation predictions.")
        if label is None:
            raise ValueError("Output labels/values need to be specified in order to  calculate accuracy metrics.")

    def execute(self, log, pipeline, **kwargs) -> None:
        self.metrics = selected_metrics(RECOMMENDER_METRICS_REGISTRY, self.metric_filter)
        user_col, item_col = self.kwargs.get("user_col", "user_id"), self.kwargs.get("item_col", "item_id")
        # Each score table read as numbers once for every metric (see `_scores_as_numbers`).
        read = {role: _scores_as_numbers(table, user_col, item_col)
                for role, table in (("pred", self.pred), ("label", self.label))}
        # A later period given as Spark frames is read so too: the period metrics are handed its rows (see
        # `_one_frame_of_periods`). Pandas tables of a later period reach the metrics as given.
        read.update({role: _scores_as_numbers(self.kwargs[role], user_col, item_col)
                     for role in _LATER_PERIOD if _is_spark(self.kwargs.get(role))})
        arguments = dict(pred=read["pred"][0], label=read["label"][0], item_metadata=self.item_metadata,
                         relevance_threshold=self.relevance_threshold,
                         **{**self.kwargs, **{role: read[role][0] for role in _LATER_PERIOD if role in read}})
        values = {}
        for metric in self.metrics:
            name = metric.__name__
            refused = [(label, reason) for role, (_, label, reason) in read.items()
                       if reason is not None and _takes(metric, role)]
            if refused:
                for label, reason in refused:
                    warn_not_applicable("Recommender metric", name, label, reason)
                continue
            lacking = _lacking_inputs(metric, arguments)
            if lacking:
                # A second period or item metadata the run was not given: the metric is left out, the rest measured.
                warnings.warn(f"Recommender metric '{plain(name)}' is not applicable to this dataset: it needs "
                              f"{', '.join(lacking)}, which neither the dataset nor the scan's arguments supply",
                              NotApplicableWarning, stacklevel=2)
                continue
            handler = _one_frame_handler(metric, arguments["pred"])
            if handler is not None:
                apart = [role for role in _LATER_PERIOD
                         if _takes(metric, role) and arguments.get(role) is not None
                         and not _is_spark(arguments[role])]
                if apart:
                    # Rows of one back end cannot be paired with another's: the metric is left out by name.
                    warnings.warn(f"Recommender metric '{plain(name)}' is not applicable to this dataset: its "
                                  f"later period ({', '.join(apart)}) must be a Spark frame, as the dataset's "
                                  "scores are", NotApplicableWarning, stacklevel=2)
                    continue
                values[name] = plain(metric(**_one_frame_of_periods(handler, arguments, user_col, item_col)).value)
                continue
            values[name] = plain(metric(**arguments).value)
        store_metric_values(log, pipeline, values, "Computed accuracy metrics for the recommender dataset ")


def _scores_as_numbers(table: Any, user_col: Any, item_col: Any) -> Tuple[Any, Any, Optional[str]]:
    """(the score table with its scores as float64 numbers, None, None), or (the table, the score column, why)
    when a score column holds no numbers.

    The metrics compare scores with the relevance threshold and do arithmetic on them: integers, booleans,
    decimals, object, nullable and Arrow-backed numbers are read as float64 (a missing cell as NaN); text,
    instants, dates and time spans are no scores. A table of another back end is handed on as it is.
    """
    if _is_spark(table):
        return _spark_scores_as_numbers(table, user_col, item_col)
    if not isinstance(table, pd.DataFrame):
        return table, None, None
    scores = table.copy()
    for position, label in enumerate(table.columns):
        if label in (user_col, item_col):
            continue
        numbers, reason = numbers_or_reason(table.iloc[:, position])
        if reason is not None:
            return table, plain(label), reason
        scores.isetitem(position, numbers)
    return scores, None, None


def _is_spark(table: Any) -> bool:
    return type(table).__module__.startswith("pyspark")


def _spark_column(name: str) -> Any:
    from pyspark.sql.functions import col

    # Quoted whole, so a dot or a backquote in a name is read as part of it, not as a path.
    return col("`" + name.replace("`", "``") + "`")


# The scan's two periods: the dataset's scores, then these tables of its arguments.
_LATER_PERIOD = ("pred_test", "label_test")
# Working names of the one frame the period metrics' Spark handlers read.
_PERIOD, _SCORE, _ENGAGEMENT = "period", "score", "engagement"


def _free(name: str, taken: Tuple[str, ...]) -> str:
    while name in taken:
        name += "_"
    return name


def _one_frame_handler(metric: Callable, pred: Any) -> Optional[Callable]:
    """The Spark handler of ``metric`` when it reads one frame of rows (``data``) rather than the scan's tables."""
    if not _is_spark(pred):
        return None
    handler = get_proxy_metric_handler(metric.__name__, type(pred))
    return handler if handler is not None and _takes(handler, "data") else None


def _one_frame_of_periods(handler: Callable, arguments: Mapping[str, Any], user_col: str,
                          item_col: str) -> Dict[str, Any]:
    """The keywords of a period metric's Spark handler, built from the scan's two periods.

    Such a handler reads one frame ``data`` whose columns ``pred`` and ``label`` name, and compares its time
    windows (``timestamp_col``); the scan holds each period as a score table and an engagement table instead.
    So each period's scores are paired with its engagements by user and item (as the Spark metrics pair two
    tables) and the periods stacked with the window 0 for the first and 1 for the later one: the change between
    the windows is the change from one period to the next, as the pandas metric measures it. A handler without
    windows (the reconstruction loss) compares the two columns of each row: the first period's score and the
    later period's score of the same user and item.
    """
    from pyspark.sql.functions import lit

    # Working names that no key column takes.
    score, engagement, period = (_free(name, (user_col, item_col)) for name in (_SCORE, _ENGAGEMENT, _PERIOD))

    def keyed(table: Any, value: str) -> Any:
        # The value column is the first that is neither key, as the Spark metrics choose it.
        name = [name for name in table.columns if name not in (user_col, item_col)][0]
        return table.select(_spark_column(user_col), _spark_column(item_col), _spark_column(name).alias(value))

    def paired(pred: Any, label: Any) -> Any:
        return keyed(pred, score).join(keyed(label, engagement), on=[user_col, item_col], how="inner")

    if not _takes(handler, "timestamp_col"):
        data = paired(arguments["pred"], arguments["pred_test"]).select(score, engagement)
        return dict(pred=score, label=engagement, data=data)
    if _takes(handler, "label"):
        periods = [paired(arguments["pred"], arguments["label"]), paired(arguments["pred_test"],
                                                                         arguments["label_test"])]
        columns, label = [score, engagement], dict(label=engagement)
    else:
        periods, columns, label = [keyed(arguments["pred"], score), keyed(arguments["pred_test"], score)], \
            [score], {}
    first, later = (rows.select(*columns, lit(window).alias(period)) for window, rows in enumerate(periods))
    return dict(pred=score, **label, data=first.unionByName(later), timestamp_col=period)


def _spark_scores_as_numbers(table: Any, user_col: Any, item_col: Any) -> Tuple[Any, Any, Optional[str]]:
    """`_scores_as_numbers` of a Spark frame: numbers and booleans cast to doubles, other kinds no scores."""
    column = _spark_column
    selected = []
    for field in table.schema.fields:
        if field.name in (user_col, item_col):
            selected.append(column(field.name))
        elif (reason := spark_numbers_reason(field.dataType)) is None:
            selected.append(column(field.name).cast("double").alias(field.name))
        else:
            return table, plain(field.name), reason
    return table.select(*selected), None, None


def _takes(metric: Callable, parameter: str) -> bool:
    try:
        return parameter in inspect.signature(metric).parameters
    except (TypeError, ValueError):
        return True


def _lacking_inputs(metric: Callable, arguments: Mapping[str, Any]) -> List[str]:
    """The inputs ``metric`` requires (parameters without a default) that ``arguments`` lacks or holds as None."""
    try:
        parameters = inspect.signature(metric).parameters.values()
    except (TypeError, ValueError):
        return []
    named = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return [parameter.name for parameter in parameters
            if parameter.kind in named and parameter.default is parameter.empty
            and arguments.get(parameter.name) is None]


class TestMetricIssue(MetricThresholdTestStep):
    def __init__(self, threshold_interval: Tuple[float, float] = (0.5, 1.0),
                 metric_thresholds: Optional[Dict[str, Tuple[float, float]]] = None,
                 metrics_list: Optional[List[Callable]] = None, ignore_lower_threshold: bool = False,
                 ignore_upper_threshold: bool = False, **kwargs: Any):
        """Pipeline step to determine if metric is an issue, and add to store.

        :param threshold_interval: the (lower, upper) interval of metrics without one of their own.
        :param metric_thresholds: metric name to its own (lower, upper) interval.
        :param metrics_list: the metric functions that issues, aggregates and segment tags name.
        :param ignore_lower_threshold: values below the lower bound are never issues.
        :param ignore_upper_threshold: values above the upper bound are never issues.
        """
        self.threshold_interval = threshold_interval
        self.metrics_list = [] if metrics_list is None else metrics_list
        self.threshold_lookup = metric_thresholds if metric_thresholds else {}
        self.ignore_lower_threshold = ignore_lower_threshold
        self.ignore_upper_threshold = ignore_upper_threshold
