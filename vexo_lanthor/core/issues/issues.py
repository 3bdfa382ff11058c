"""Issues, issue aggregates and segments, with their fluent builders.

Every scan, pipeline step and built-in test reports its findings as `Issue`
records on named `Segment`s and tallies them per kind in `IssueAggregate`s.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Callable, Optional, Union

import numpy as np

from vexo_lanthor.core._records import fields_equal

# How many issues a pipeline, snapshot or scan keeps unless told otherwise.
DEFAULT_ISSUE_LIMIT = 10000


@dataclass(frozen=True)
class Issue:
    name: str
    feature: Optional[str]
    segment: Optional[str]
    measure: Optional[Callable[[list[float], list[float]], float]] = None
    measure_value: float = math.nan
    metric: Optional[Callable[..., Any]] = None
    metric_value: float = math.nan
    threshold: Optional[tuple[float, float]] = None
    value: Any = None
    record: Any = None
    error_overview: Optional[str] = None
    impact_analysis: Optional[str] = None
    recommended_actions: Optional[str] = None
    potential_causes: Optional[dict[str, float]] = None

    __eq__ = fields_equal

    def __post_init__(self):
        if not self.name or self.name == "":
            raise ValueError("The issue must have an non-empty name.")
        if not self.threshold:
            raise ValueError("The issue must have a threshold.")
        # A zero (or missing) bound means "unbounded on that side", so the
        # order is only checked when both bounds are set.
        lower = self.threshold[0]
        if not lower:
            return
        upper = self.threshold[1]
        if not upper:
            return
        if lower > upper:
            raise ValueError("The lower threshold cannot be greater than the upper threshold.")


@dataclass
class IssueAggregate:
    name: str
    metric: Union[Callable[..., Any], str, None] = None
    measure: Optional[Callable[..., Any]] = None
    features: set[str] = field(default_factory=set)
    segments: set[str] = field(default_factory=set)
    total_issues_tested: int = 0
    issues_found: int = 0
    threshold: tuple[float, float] = (0.0, 1.0)

    __eq__ = fields_equal

    def add_issue_found(self, aIssue: Issue) -> None:
        if aIssue.name != self.name:
            return
        self.metric = aIssue.metric
        self.measure = aIssue.measure
        # A failed test is a test too: producers never also call add_issue_tested for it.
        self.total_issues_tested += 1
        self.issues_found += 1
        if aIssue.feature is not None:
            self.features.add(aIssue.feature)
        if aIssue.segment is not None:
            self.segments.add(aIssue.segment)

    def add_issue_tested(self) -> None:
        self.total_issues_tested += 1

    # By name only, so an aggregate stays findable in a set while it counts.
    def __hash__(self):
        return hash(self.name)


def _mask_sum(mask) -> int:
    if isinstance(mask, np.ndarray):
        return mask.sum().item()
    return sum(mask)


@dataclass(frozen=True)
class Segment:
    name: str
    business_rule: str
    mask: Union[list[bool], str, None]
    tags: set
    is_global: bool = False
    number_of_samples: int = 0
    total_number_of_samples: int = 0
    raw_business_rule: str = ""
    parent_segment_business_rule: Optional[str] = None

    __eq__ = fields_equal

    @property
    def volume(self) -> int:
        if isinstance(self.mask, str) or self.is_global or self.mask is None:
            return self.number_of_samples
        return _mask_sum(self.mask)

    @property
    def volume_percent_total(self) -> float:
        # Note the order differs from `volume`: a global segment with a list
        # mask is the whole dataset, one with a condition text uses its counts.
        if isinstance(self.mask, str) or self.mask is None:
            if self.total_number_of_samples == 0:
                # An empty dataset has no share to give; dividing would crash
                # the persistence of a whole scan.
                return 0.0
            return self.number_of_samples / self.total_number_of_samples
        if not self.is_global and len(self.mask) > 0:
            return _mask_sum(self.mask) / len(self.mask)
        if self.is_global:
            return 1.0
        return 0.0


def find_segment_parent(asegment: Segment, segment_list: list[Segment]) -> Optional[Segment]:
    parent_rule = asegment.parent_segment_business_rule
    if parent_rule is None:
        return None
    for candidate in segment_list:
        # A segment is never its own parent, even when its raw rule equals its parent rule.
        if candidate is asegment:
            continue
        if candidate.raw_business_rule == parent_rule:
            return candidate
    return None


class IssueFieldsBuilder:
    """Setters of the fields every issue record has: name, feature and segment.

    Subclasses define `reset` (called by the constructor) and `build`.
    """

    def __init__(self):
        self.reset()

    def add_issue_name(self, issue_name: str):
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str):
        self.feature_name = issue_name
        return self

    def add_segment(self, asegment_name: str):
        self.segment = asegment_name
        return self


class IssueBuilder(IssueFieldsBuilder):
    """A builder for the Issue class"""

    def reset(self):
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.measure = None
        self.measure_value = math.nan
        self.metric = None
        self.metric_value = math.nan
        self.threshold = (0.0, 1.0)
        self.value = None
        self.record = None
        self.error_overview = None
        self.impact_analysis = None
        self.recommended_actions = None
        self.potential_causes = None
        return self

    def add_measure(self, measure: Callable[[list[float], list[float]], float], value):
        self.measure = measure
        self.measure_value = value
        return self

    def add_metric(self, metric: Callable[..., object], value):
        self.metric = metric
        self.metric_value = value
        return self

    def add_threshold(self, athreshold: tuple[float, float]):
        self.threshold = athreshold
        return self

    def add_upper_threshold(self, athreshold_upper: float):
        # A new pair: an issue built earlier keeps its own threshold.
        self.threshold = (self.threshold[0], athreshold_upper)
        return self

    def add_lower_threshold(self, athreshold_lower: float):
        self.threshold = (athreshold_lower, self.threshold[1])
        return self

    # Each builder keeps its own value setter: callers pass the value by
    # keyword, and the keyword differs (`avalue` here, `value` for data issues).
    def add_value(self, avalue: object):
        self.value = avalue
        return self

    def add_record(self, arecord: object):
        self.record = arecord
        return self

    def add_error_overview(self, aerror_overview: Optional[str]):
        self.error_overview = aerror_overview
        return self

    def add_impact_analysis(self, aimpact_analysis: Optional[str]):
        self.impact_analysis = aimpact_analysis
        return self

    def add_recommended_actions(self, arecommended_actions: Optional[str]):
        self.recommended_actions = arecommended_actions
        return self

    def add_potential_causes(self, apotential_causes: Optional[dict[str, float]]):
        self.potential_causes = apotential_causes
        return self

    def build(self) -> Issue:
        return Issue(
            name=self.issue_name,
            feature=self.feature_name,
            segment=self.segment,
            measure=self.measure,
            measure_value=self.measure_value,
            metric=self.metric,
            metric_value=self.metric_value,
            threshold=self.threshold,
            value=self.value,
            record=self.record,
            error_overview=self.error_overview,
            impact_analysis=self.impact_analysis,
            recommended_actions=self.recommended_actions,
            potential_causes=self.potential_causes,
        )

    @classmethod
    def from_issue(cls, aissue: Issue) -> IssueBuilder:
        return (
            cls()
            .add_issue_name(aissue.name)
            .add_feature_name(aissue.feature)
            .add_metric(aissue.metric, aissue.metric_value)
            .add_measure(aissue.measure, aissue.measure_value)
            .add_threshold(aissue.threshold)
            .add_segment(aissue.segment)
            .add_value(aissue.value)
            .add_record(aissue.record)
            .add_error_overview(aissue.error_overview)
            .add_impact_analysis(aissue.impact_analysis)
            .add_recommended_actions(aissue.recommended_actions)
            .add_potential_causes(aissue.potential_causes)
        )


class SegmentBuilder:
    def __init__(self):
        self.reset()

    def reset(self):
        self.name = None
        self.business_rule = None
        self.raw_business_rule = None
        self.mask = []
        self.tags = set()
        self.is_global = False
        self.number_of_samples = 0
        self.total_number_of_samples = 0
        self.parent_business_rule = None
        return self

    def add_name(self, segment_name: str):
        self.name = segment_name
        return self

    def add_business_rule(self, business_rule: str):
        self.business_rule = business_rule
        return self

    def add_raw_business_rule(self, business_rule: str):
        self.raw_business_rule = business_rule
        return self

    def add_mask(self, mask: list[bool]):
        # Counted before storing, so a mask that cannot be summed leaves the
        # builder as it was.
        if mask is not None:
            self.number_of_samples = _mask_sum(mask)
        self.mask = mask
        return self

    def add_parent_business_rule(self, business_rule: str):
        self.parent_business_rule = business_rule
        return self

    def add_tag(self, tag: set) -> SegmentBuilder:
        self.tags = tag
        return self

    def add_global_tag(self, global_tag: bool) -> SegmentBuilder:
        self.is_global = global_tag
        return self

    def add_number_of_samples(self, number_of_samples: int) -> SegmentBuilder:
        self.number_of_samples = number_of_samples
        return self

    def add_total_number_of_samples(self, total_number_of_samples: int) -> SegmentBuilder:
        self.total_number_of_samples = total_number_of_samples
        return self

    def build(self) -> Segment:
        return Segment(
            name=self.name,
            business_rule=self.business_rule,
            raw_business_rule=self.raw_business_rule,
            parent_segment_business_rule=self.parent_business_rule,
            mask=self.mask,
            tags=self.tags,
            is_global=self.is_global,
            number_of_samples=self.number_of_samples,
            total_number_of_samples=self.total_number_of_samples,
        )
