"""`RepairResamplePipeline`, the repair stage of a debias run: resample the segments the identification did not
flag so both groups get as many positive and negative rows, and append the repaired dataset to the store.
"""

from __future__ import annotations

from typing import Any, List, Optional

from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import ResampleUnbiasedSegmentsStep
from vexo_lanthor.core.store import Store

__all__ = ["RepairResamplePipeline"]


class RepairResamplePipeline(Pipeline):
    TYPE = "repair"
    READS_ROWS_IN_MEMORY = True

    def __init__(
        self,
        pipeline: Optional[Pipeline] = None,
        steps: Optional[List[Step]] = None,
        store: Optional[Store] = None,
        debias_metrics: Any = None,
        random_seed: int = 4,
        **kwargs: Any,
    ):
        self.debias_metrics = debias_metrics
        # Read by the resampling step of whichever pipeline runs it: this one.
        self.random_seed = random_seed
        if not store:
            store = Store(parent_store=pipeline.store) if pipeline else Store()
        for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
            store.set_default(key, {})
        if not steps:
            steps = [ResampleUnbiasedSegmentsStep(ratio_resample=1)]
        super().__init__(steps=steps, store=store, parent_pipeline=pipeline, **kwargs)

    def get_dataset(self):
        return self.store.dataset

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return []

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def auto_debias(self):
        """The default place to generate the default debias pipeline."""
