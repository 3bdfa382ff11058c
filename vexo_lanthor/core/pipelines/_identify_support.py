"""What the bias-source and leakage identification pipelines share: the store set-up of their constructors, the
store getters they all expose, the parent-model adoption, segment saving and the debias-pipeline factory.

Only `identify_pipeline` and `identify_pipeline_auto` use these; the getters are bound as methods of their classes.
"""

from __future__ import annotations

from typing import Optional

from vexo_lanthor.core.issues import SegmentBuilder
from vexo_lanthor.core.store import Store

FITTED_MODEL_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used "
    "to train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)


def identify_store(pipeline, store: Optional[Store]) -> Store:
    """The given store, else a new one over the parent pipeline's store; with the three metric tables in place."""
    if not store:
        store = Store(parent_store=pipeline.store) if pipeline else Store()
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        # A table the store chain already holds stays shared.
        store.set_default(key, {})
    return store


def warn_if_fitted(pipeline) -> None:
    if pipeline.model.model_fitted:
        pipeline.log.warning(FITTED_MODEL_WARNING)


def adopt_parent_model(pipeline, into_steps: bool) -> None:
    """Take the parent pipeline's model (None included), and hand it to every item that has a model when asked."""
    parent = pipeline.parent
    if parent is None or not hasattr(parent, "model"):
        return
    pipeline.log.info("Using parent model")
    pipeline.model = parent.model
    if into_steps:
        for item in pipeline.steps:
            if hasattr(item, "model"):
                item.model = pipeline.model


def save_segments(pipeline, tag_names) -> None:
    """One `Segment` per label of the store's ``segment_masks``, each tagged with a fresh set of ``tag_names()``."""
    builder = SegmentBuilder()
    store = pipeline.store
    for label in store.segment_masks:
        # A set per segment: add_segment unites tags in place into the segment it keeps.
        segment = (builder.reset().add_name(label).add_tag(set(tag_names())).add_business_rule(
            store.segment_business_rules[label]).add_mask(store.segment_masks[label]).build())
        pipeline.add_segment(segment)


def last_measure_tags(steps) -> list:
    """The name of the measure the last measuring step used, or nothing when no step has measured yet."""
    for item in reversed(steps or []):
        measure = getattr(item, "issue_measure_used", None)
        if measure is not None:
            return [measure.__name__]
    return []


def build_from_debias_pipeline(cls, debias_pipeline, identify_model, **kwargs):
    store = Store(parent_store=debias_pipeline.store)
    store.dataset = debias_pipeline.store.repaired_datasets[-1]
    return cls(pipeline=debias_pipeline.data_pipeline, identify_model=identify_model, store=store, **kwargs)


# The store getters, identical in every identify pipeline.

def get_debias_params_by_key(self, key):
    """used to return bias params artefacts logged by Name"""
    return getattr(self.store.bias_params, key, None)


def get_debias_params_all(self):
    """used to return all bias params artefacts in project"""
    return self.store.bias_params


def get_issues(self):
    return self.store.issues_summary


def get_profile(self):
    return self.store.profiler_dataframe_top5


def get_dataset(self):
    return self.store.dataset


def get_leakage_issues_all(self):
    return self.store.target_leakage_data, self.store.demographic_leakage_data
