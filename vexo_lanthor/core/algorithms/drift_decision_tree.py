"""The drift tree: segments where one score feature's distribution differs most (or least) between a base
table and a comparison table, by a drift measure (``psi`` by default).
"""

from __future__ import annotations

import logging
from typing import Any, Callable, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree, _text
from vexo_lanthor.core.measures.drift_measures import psi

__all__ = ["VexoDriftDecisionTree"]


class VexoDriftDecisionTree(VexoBaseDecisionTree):
    """Scores a node by the drift of ``score_feature`` between its base rows and its comparison rows."""

    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        measure: Callable = psi,
        continuous: Optional[list] = None,
        categorical: Optional[list] = None,
        maximize: bool = True,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        find_most_granular: bool = False,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs: Any,
    ):
        super().__init__(
            x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold, min_samples=min_samples,
            max_depth=max_depth, maximize=maximize, find_most_granular=find_most_granular,
            split_on_features=split_on_features, **kwargs,
        )
        self.score_feature = score_feature
        self.measure = measure
        # The two tables hold unrelated rows, so each node keeps a mask per table.
        self.disjoint_mask = True
        self.kwargs = kwargs

    def is_split_feature(self, acolumn: str) -> bool:
        return super().is_split_feature(acolumn) and acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        base = self.get_x_masked_feature(anode=anode, afeature=self.score_feature)
        comparison = self.get_y_masked_feature(anode=anode, afeature=self.score_feature)
        return self.measure(base, comparison, **self.kwargs).value

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str) -> Any:
        base = self.get_x_masked_feature(anode=anode, afeature=self.score_feature)
        comparison = self.get_y_masked_feature(anode=anode, afeature=self.score_feature)
        left_base = np.asarray(
            split_function(self.get_x_masked_feature(anode=anode, afeature=split_feature), split_value), dtype=bool)
        left_comparison = np.asarray(
            split_function(self.get_y_masked_feature(anode=anode, afeature=split_feature), split_value), dtype=bool)
        num_lhs = int(np.count_nonzero(left_base))
        num_rhs = len(left_base) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        # Side scores take the comparison rows first, the node score the base rows first.
        left_score = self.measure(comparison[left_comparison], base[left_base], **self.kwargs).value
        right_score = self.measure(comparison[~left_comparison], base[~left_base], **self.kwargs).value
        log = self.logger
        if log.isEnabledFor(logging.DEBUG):
            condition = f"{split_feature} {split_symbol} {_text(split_value)}"
            log.debug(f"{condition} = {num_lhs} members not {condition} = {num_rhs} members")
            log.debug(f"Score for feature {_text(self.score_feature)} where {condition} is {_text(left_score)}")
            log.debug(f"Score for feature {_text(self.score_feature)} where not ({condition}) is "
                      f"{_text(right_score)}")
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, self.maximize)

    def get_title(self) -> str:
        return f"Feature [{_text(self.score_feature)}] Drift RCA Decision Tree"
