"""The whole-dataset segment "all" that the expectation and data-issue steps register on their pipeline.

Its mask and business rule live in the pipeline's store, so every step (and every run) that
registers it reuses the same entries, and the pipeline keeps one "all" segment.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from vexo_lanthor.core.issues import SegmentBuilder

if TYPE_CHECKING:
    from vexo_lanthor.core.pipelines.pipeline import Pipeline

ALL_SEGMENT = "all"


def add_whole_dataset_segment(pipeline: Pipeline, number_of_samples: int) -> None:
    """Build the segment "all" from the store's entries (made on first use) and add it to ``pipeline``."""
    builder = SegmentBuilder()
    store = pipeline.store
    # Presence by lookup: entries held by a parent store count, and are changed there.
    if not hasattr(store, "segment_masks"):
        store.segment_masks = {}
        store.segment_business_rules = {}
    if ALL_SEGMENT not in store.segment_masks:
        store.segment_masks[ALL_SEGMENT] = np.array([])
        store.segment_business_rules[ALL_SEGMENT] = ALL_SEGMENT
    segment = (
        builder.reset()
        .add_name(ALL_SEGMENT)
        .add_business_rule(store.segment_business_rules[ALL_SEGMENT])
        .add_global_tag(True)
        .add_mask(store.segment_masks[ALL_SEGMENT])
        .add_number_of_samples(number_of_samples)
        .build()
    )
    pipeline.add_segment(segment)
