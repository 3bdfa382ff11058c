"""The metric tree: segments where a model metric (``accuracy`` by default), or its difference between
privileged and unprivileged rows, is highest or lowest.
"""

from __future__ import annotations

import functools
import logging
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree, _text
from vexo_lanthor.core.metrics.accuracy import accuracy
from vexo_lanthor.core.metrics.metrics import metric_diff

__all__ = ["VexoMetricDecisionTreePandas"]

# Per-node slices kept per accessor, shared by every metric tree.
_MEMO_SIZE = 32

# Bias labels handed to the metric when the configuration holds them, in this order.
_LABEL_KEYS = ("positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged")


class VexoMetricDecisionTreePandas(VexoBaseDecisionTree):
    """Scores a node by a model metric of its rows' predictions against their labels."""

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        metric: Callable = accuracy,
        model: Any = None,
        predictions: Optional[np.ndarray] = None,
        protected: Any = None,
        continuous: Optional[list] = None,
        categorical: Optional[list] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        use_metric_diff: bool = False,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        super().__init__(
            x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold, min_samples=min_samples,
            max_depth=max_depth, maximize=maximize, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.protected = protected
        self.metric = metric
        self.model = model
        self.predictions = predictions
        self.use_metric_diff = use_metric_diff
        if model is None and predictions is None:
            raise ValueError("No model or model predictions provided in the config.")
        if self.predictions is None:
            self.predictions = model.predict(self.x)

    @property
    def metric_name(self) -> str:
        return self.metric.__name__

    @functools.lru_cache(maxsize=_MEMO_SIZE)
    def get_predictions(self, anode: TreeNode) -> Optional[np.ndarray]:
        if self.predictions is None:
            return None
        return np.asarray(self.predictions)[anode.x_int_mask]

    @functools.lru_cache(maxsize=_MEMO_SIZE)
    def get_protected(self, anode: TreeNode) -> np.ndarray:
        return np.asarray(self.protected)[anode.x_int_mask]

    @functools.lru_cache(maxsize=_MEMO_SIZE)
    def get_target(self, anode: TreeNode) -> np.ndarray:
        return self.get_y_masked(anode)[:, 0]

    def _score_masked_segment(self, anode: TreeNode, masked_segment: Optional[np.ndarray] = None) -> Any:
        def cut(values):
            return values if masked_segment is None else values[masked_segment]

        arguments: dict[str, Any] = {
            "data": cut(self.x[anode.x_int_mask]),
            "pred": cut(self.get_predictions(anode)),
            "label": cut(self.get_target(anode)),
        }
        if self.protected is not None:
            arguments["protected"] = cut(self.get_protected(anode))
        for key in _LABEL_KEYS:
            if key in self.config:
                arguments[key] = self.config[key]
        if self.use_metric_diff:
            return metric_diff(metric=self.metric, **arguments)[self.metric_name]
        return self.metric(**arguments).value

    def calculate_score(self, anode: TreeNode) -> Any:
        return self._score_masked_segment(anode)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        values = self.get_x_masked_feature(anode=anode, afeature=split_feature)
        left = np.asarray(split_function(values, split_value), dtype=bool)
        num_lhs = int(np.count_nonzero(left))
        num_rhs = len(left) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        left_score = self._score_masked_segment(anode, left)
        right_score = self._score_masked_segment(anode, ~left)
        log = self.logger
        if log.isEnabledFor(logging.DEBUG):
            condition = f"{split_feature} {split_symbol} {_text(split_value)}"
            log.debug(f"{condition} = {num_lhs} members not {condition} = {num_rhs} members")
            log.debug(f"Score where {condition} is {_text(left_score)}")
            log.debug(f"Score where not ({condition}) is {_text(right_score)}")
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize)

    def get_title(self) -> str:
        return f"{self.metric_name} metric RCA Decision Tree"
