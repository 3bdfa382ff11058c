"""`EvaluateDebiasPipeline`: repeat a finished debias run's identification on its first repaired dataset and serve
each identification result before repair (the debias store) and after it (its own store).
"""

from __future__ import annotations

from typing import Any, List, Optional, Union

from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
from vexo_lanthor.core.pipelines.debias_pipeline import (
    DebiasPipeline,
    EvaluateSourcesBiasStep,
    identify_segment_labels,
    segment_training_rows,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.store import Store

__all__ = ["EvaluateDebiasPipeline"]

_LIST_PRESETS = (
    "segment_masks", "segment_business_rules", "all_segment_labels", "repaired_datasets",
    "profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean",
    "corr_dataframe_clean", "issues_dataframe_final", "issues_summary",
)
_MAPPING_PRESETS = ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics")


class EvaluateDebiasPipeline(Pipeline):
    TYPE = "evaluate-debias"

    def __init__(
        self,
        data_pipeline: Optional[DataPipeline] = None,
        debias_pipeline: Optional[DebiasPipeline] = None,
        identify_pipeline: Optional[Pipeline] = None,
        steps: Optional[List[Union[Pipeline, Step]]] = None,
        store: Optional[Store] = None,
        random_seed: int = 4,
        **kwargs: Any,
    ):
        if debias_pipeline is None:
            raise ValueError("The debias_pipeline parameter cannot be None")
        self.debias_pipeline = debias_pipeline
        self.data_pipeline = data_pipeline if data_pipeline else debias_pipeline.data_pipeline
        self.identify_pipeline = identify_pipeline if identify_pipeline else debias_pipeline.identify_pipeline
        self.random_seed = random_seed
        if not store:
            store = Store()
        if not steps:
            steps = [EvaluateSourcesBiasStep()]
        for key in _LIST_PRESETS:
            store.set_default(key, [])
        for key in _MAPPING_PRESETS:
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, parent_pipeline=debias_pipeline, **kwargs)

    def init_steps(self) -> None:
        """The steps are fixed by the constructor."""

    def get_debias_params_all(self):
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def auto_debias(self):
        """The default place to generate the default debias pipeline."""

    def get_issues_list_after_repair(self):
        return self.store.issues_dataframe_final

    def get_issues_list_before_repair(self):
        return self.debias_pipeline.store.issues_dataframe_final

    def get_corr_summary_after_repair(self):
        return self.store.corr_dataframe_clean

    def get_corr_summary_before_repair(self):
        return self.debias_pipeline.store.corr_dataframe_clean

    def get_proxy_summary_after_repair(self):
        return self.store.proxy_dataframe_clean

    def get_proxy_summary_before_repair(self):
        return self.debias_pipeline.store.proxy_dataframe_clean

    def get_profiler_after_repair(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_clean

    def get_profiler_top5_after_repair(self):
        return self.store.profiler_dataframe_top5

    def get_profiler_top5_before_repair(self):
        return self.debias_pipeline.store.profiler_dataframe_top5

    def get_issues_summary_after_repair(self):
        return self.store.issues_summary

    def get_issues_summary_before_repair(self):
        return self.debias_pipeline.store.issues_summary

    def get_identify_segment_labels(self):
        return self.store.segment_masks

    def get_identify_segment_all_labels(self):
        return identify_segment_labels(self.store)

    def get_identify_segment_by_label(self, name) -> tuple:
        return segment_training_rows(self.store, name)
