"""The drift tree over datasets: segments of a base dataset where one column has drifted most (or least)
against a comparison dataset, by a drift measure (``psi`` by default).
"""

from __future__ import annotations

from typing import Any, Callable, Optional, Sequence

from vexo_lanthor._ordering import plain_text
from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import (
    DatasetTreeNode,
    RowSide,
    SplitMode,
    SplitResult,
    VexoBaseDecisionTreeDataset,
)
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset, DatasetSegment
from vexo_lanthor.core.measures.drift_measures import psi

__all__ = ["VexoDriftDecisionTree"]


class VexoDriftDecisionTree(VexoBaseDecisionTreeDataset):
    """Scores a condition by the drift of ``score_feature`` between the base and the comparison rows meeting it."""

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

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    def calculate_score(self, anode: DatasetTreeNode) -> Any:
        return self.score_condition(anode.x_mask)

    def score_split(self, anode: DatasetTreeNode, split_value: Any, split_feature: str,
                    split_symbol: str) -> SplitResult:
        return self._scored_split(anode, split_value, split_feature, split_symbol, self.dataset_segment,
                                  self.score_condition, log_filters=True, score_rows=self.score_rows)

    def row_datasets(self) -> tuple:
        return (self.base_dataset, self.comparison_dataset)

    def score_rows(self, side: RowSide) -> float:
        """The drift of ``score_feature`` between the base and the comparison rows on ``side``.

        The value ``score_condition`` gives for a condition selecting exactly those rows.
        """
        base_rows, comparison_rows = side.positions
        base = self.base_dataset.get_segment_data(
            name=self.score_feature, dataset_segment=self.dataset_segment).iloc[base_rows]
        comparison = self.comparison_dataset.get_segment_data(
            name=self.score_feature, dataset_segment=self.dataset_segment).iloc[comparison_rows]
        return self.drift_measure(base, comparison, **self.kwargs).value

    def score_condition(self, condition: str) -> float:
        """The drift of ``score_feature`` between the base and the comparison rows that meet ``condition``."""
        base = self.base_dataset.get_segment_data(
            name=self.score_feature, mask=condition, dataset_segment=self.dataset_segment)
        comparison = self.comparison_dataset.get_segment_data(
            name=self.score_feature, mask=condition, dataset_segment=self.dataset_segment)
        return self.drift_measure(base, comparison, **self.kwargs).value

    def get_title(self) -> str:
        return f"Feature [{plain_text(self.score_feature)}] Drift RCA Decision Tree"
