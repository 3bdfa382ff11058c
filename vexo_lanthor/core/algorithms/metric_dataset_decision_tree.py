"""The metric tree over datasets: segments of a dataset's validation rows where a model metric (``accuracy``
by default), or its difference between privileged and unprivileged rows, lies beyond a threshold.
"""

from __future__ import annotations

import uuid
import weakref
from typing import Any, Callable, Optional, Sequence

import pandas as pd

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    DatasetTreeNode,
    RowSide,
    SplitMode,
    SplitResult,
    VexoBaseDecisionTreeDataset,
)
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment, PredictionCache
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.metrics import counted_metric, metric_diff

__all__ = ["VexoMetricDecisionTree"]


def _beside(values: Any, table: pd.DataFrame) -> Any:
    # A column placed by position: the table and the values come from the same rows, whatever their labels.
    if isinstance(values, pd.Series):
        return values.set_axis(table.index)
    return values


class VexoMetricDecisionTree(VexoBaseDecisionTreeDataset):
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
        self.handler = get_calculation_handler("predictions", type(x.features_validation))
        self.pred_label = f"prediction_{uuid.uuid4()}"
        if self.handler is not None:
            if model is not None:
                self.pred_data, self.pred_label = self.handler(
                    model, validation_data, prediction_label=self.pred_label, target_label=target,
                    exclude_labels=exclude_features)
            else:
                self.pred_data, self.pred_label = validation_data, pre_label
        else:
            # A copy: the dataset's own tables never change.
            pred_data = validation_data.copy()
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

    def calculate_score(self, anode: DatasetTreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_split(self, anode: DatasetTreeNode, split_value: Any, split_feature: str,
                    split_symbol: str) -> SplitResult:
        by_rows = self.score_rows if self.x.get_predictions_cache() is not None else None
        return self._scored_split(anode, split_value, split_feature, split_symbol, DatasetSegment.VALIDATION,
                                  self.score_condition, log_filters=False, score_rows=by_rows)

    def score_rows(self, side: RowSide) -> Any:
        """The metric of the cached validation rows on ``side``.

        The value ``score_condition`` gives for a condition selecting exactly those rows:
        a built-in metric without handlers from its rows' outcome-pattern totals, any
        other from a call on the selected rows.
        """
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

    def get_title(self) -> str:
        return f"{self.metric.__name__} metric RCA Decision Tree"
