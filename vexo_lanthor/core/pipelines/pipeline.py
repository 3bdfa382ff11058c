"""The base `Pipeline`: ordered steps or child pipelines over one `Store`, with its run, life state and results.

Every concrete pipeline (identification, debias, drift, metric-issue, data-issue,
fingerprint) derives from it; snapshot scans and the database handlers read its
state, result lists and store after a run.
"""

from __future__ import annotations

import itertools
import logging
import weakref
from datetime import datetime, timezone
from enum import Enum
from typing import Any, Optional

import numpy as np
import pandas as pd

from vexo_lanthor.core.issues import DEFAULT_ISSUE_LIMIT, DataIssue, Issue, IssueAggregate, Segment
from vexo_lanthor.core.pipelines._in_memory import refuse_rows_not_in_memory
from vexo_lanthor.core.store import Store

logger = logging.getLogger(__name__)

# Live pipelines by id, held weakly: a pipeline leaves as soon as nothing else
# references it, so `parent` never resurrects a finished pipeline.
_pipelines_by_id: "weakref.WeakValueDictionary[int, Pipeline]" = weakref.WeakValueDictionary()

# Process-wide, so `parent_id` names one pipeline and `parent` finds the real parent.
_next_pipeline_id = itertools.count(1)

# randint's bounds for the default name's number: 1 to 999.
_NAME_NUMBER_LOW, _NAME_NUMBER_HIGH = 1, 1000


class PipelineState(Enum):
    IDLE = 0
    RUNNING = 1
    FAILED = 2
    COMPLETE = 3


def _title_case(text: str) -> str:
    """Upper case for a letter that starts the text or follows a non-letter, lower case otherwise."""
    out = []
    previous_is_letter = False
    for char in text:
        out.append(char.lower() if previous_is_letter else char.upper())
        previous_is_letter = char.isalpha()
    return "".join(out)


class Pipeline:
    """An ordered list of steps (or child pipelines) run over one shared store."""

    TYPE = "base"
    # True where the steps read the store's dataset in memory: a dataset of another back end is refused by
    # name when the pipeline runs (see `_in_memory`).
    READS_ROWS_IN_MEMORY = False

    def __init__(
        self,
        name: Optional[str] = None,
        steps: Optional[list] = None,
        store: Optional[Store] = None,
        inherit_store: Optional[Store] = None,
        parent_pipeline: Optional[Pipeline] = None,
        record_to_db: bool = True,
        issue_storage_limit: int = DEFAULT_ISSUE_LIMIT,
        **kwargs: Any,
    ):
        self.name = name if isinstance(name, str) and name else self.default_pipeline_name()
        self.steps = steps
        if store is not None:
            self.store = store
        elif inherit_store is not None:
            self.store = Store(parent_store=inherit_store)
        elif self.__dict__.get("store") is None:
            # A concrete pipeline may have set its store before calling us.
            self.store = Store()
        self.store.set_pipeline(self)
        self.state = PipelineState.IDLE
        self.deleted = False
        self.child_pipelines: list[Pipeline] = []
        self.id = next(_next_pipeline_id)
        self.log = logger.getChild(self.name)
        self.parent_id = parent_pipeline.id if parent_pipeline is not None else None
        self.start_date: Optional[datetime] = None
        self.record_to_db = record_to_db
        self.issues: list[Issue] = []
        self.dataissues: list[DataIssue] = []
        self.aggregate_issues: list[IssueAggregate] = []
        self.segments: list[Segment] = []
        self.issue_storage_limit = issue_storage_limit
        if "model" not in self.__dict__:
            self.model = None
        _pipelines_by_id[self.id] = self

    # ------------------------------------------------------------------
    # Identity
    # ------------------------------------------------------------------

    def default_pipeline_name(self) -> str:
        """``TYPE`` title-cased without hyphens, "Pipeline" and a number from 0001 to 0999.

        The number comes from numpy's global generator (pipelines that seed it
        rely on this draw being part of their stream).  A number that a live
        pipeline already uses in its name is drawn again: the store keys metric
        tables by pipeline name, so two live pipelines of one name would share
        them.
        """
        stem = _title_case(type(self).TYPE).replace("-", "") + "Pipeline"
        taken = {p.name for p in list(_pipelines_by_id.values())}
        candidates = {f"{stem}{number:04}" for number in range(_NAME_NUMBER_LOW, _NAME_NUMBER_HIGH)}
        if candidates <= taken:
            # Every number is in use: keep counting past the drawn range rather than share a name.
            number = _NAME_NUMBER_HIGH
            while f"{stem}{number:04}" in taken:
                number += 1
            return f"{stem}{number:04}"
        while True:
            candidate = f"{stem}{np.random.randint(_NAME_NUMBER_LOW, _NAME_NUMBER_HIGH):04}"
            if candidate not in taken:
                return candidate

    @property
    def parent(self) -> Optional[Pipeline]:
        if self.parent_id is None:
            return None
        return _pipelines_by_id.get(self.parent_id)

    def assign_final(self) -> None:
        """Mark the pipeline as the final one of its run."""
        self.final = True

    def get_algorithm_class_name(self) -> Optional[str]:
        """The model's ``NAME``, from this pipeline or the nearest ancestor that has a model."""
        visited: set[int] = set()
        pipeline: Optional[Pipeline] = self
        # Stops on a revisit: a parent chain that loops has no answer.
        while pipeline is not None and id(pipeline) not in visited:
            visited.add(id(pipeline))
            if pipeline.model is not None:
                return getattr(pipeline.model, "NAME", "Unknown")
            pipeline = pipeline.parent
        return None

    # ------------------------------------------------------------------
    # Run
    # ------------------------------------------------------------------

    def init_steps(self) -> None:
        """Hook for concrete pipelines to build or adjust their items before each run."""
        if not self.steps:
            raise NotImplementedError("Pipeline must define steps")

    def run(self) -> None:
        if self.READS_ROWS_IN_MEMORY:
            refuse_rows_not_in_memory(self, self.store.get("dataset", None))
        self.init_steps()
        self.log.info("Starting pipeline")
        self.start_date = datetime.now(timezone.utc)
        self.state = PipelineState.RUNNING
        # Emptied in place: lists handed out by an earlier run are emptied too.
        self.issues.clear()
        self.dataissues.clear()
        self.segments.clear()
        self.aggregate_issues.clear()
        try:
            for item in self.steps:
                if isinstance(item, Pipeline):
                    self._run_child(item)
                else:
                    item.execute(self.log, self)
            self.state = PipelineState.COMPLETE
        finally:
            # An item may have moved the state away from RUNNING itself; that stands.
            if self.state == PipelineState.RUNNING:
                self.state = PipelineState.FAILED
        self.log.info("Completed pipeline")

    def _run_child(self, child: Pipeline) -> None:
        self.log.info("Start Phase " + child.name)
        if not child.parent_id:
            child.parent_id = self.id if self.id else self.parent_id
        child.store = self.store
        child.run()
        self.log.info("Completed Phase " + child.name)

    # ------------------------------------------------------------------
    # Metrics kept in the store
    # ------------------------------------------------------------------

    def get_metrics_for_pipeline(self) -> dict[str, list]:
        return self.store.get("computed_metrics", {})

    def get_diff_metrics(self) -> dict[str, list]:
        return self.store.get("diff_metrics", {})

    def get_protected_metrics(self) -> dict[str, list]:
        return self.store.get("protected_metrics", {})

    # ------------------------------------------------------------------
    # Results
    # ------------------------------------------------------------------

    def add_issue(self, aissue: Issue) -> None:
        # Past the cap an issue is dropped silently: a run keeps its first issues.
        if len(self.issues) < self.issue_storage_limit:
            self.issues.append(aissue)

    def add_dataissue(self, aissue: DataIssue) -> None:
        self.dataissues.append(aissue)

    def add_aggregate_issue(self, aIssueAggregate: IssueAggregate) -> None:
        self.aggregate_issues.append(aIssueAggregate)

    def add_segment(self, segment: Segment) -> str:
        """Keep one segment per business rule; returns the name that stands for the segment's rule."""
        index = self._segments_by_rule()
        try:
            stored = index.get(segment.business_rule)
        except TypeError:  # a rule that does not hash: compared one by one
            stored = next((s for s in self.segments if s.business_rule == segment.business_rule), None)
            index = None
        if stored is not None:
            stored.tags.update(segment.tags)
            return stored.name
        self.segments.append(segment)
        if index is not None:
            index[segment.business_rule] = segment
            self.__dict__["_rule_index"] = (self.segments, len(self.segments), segment, index)
        return segment.name

    def _segments_by_rule(self) -> dict:
        """The first stored segment of every business rule, kept between calls while ``segments`` only grows
        through ``add_segment`` (a root-cause run adds thousands: one scan of the list each cost their square)."""
        segments = self.segments
        held = self.__dict__.get("_rule_index")
        if held is None or held[0] is not segments or held[1] != len(segments) or \
                (segments and held[2] is not segments[-1]):
            index: dict = {}
            for stored in segments:
                try:
                    index.setdefault(stored.business_rule, stored)
                except TypeError:
                    pass
            held = (segments, len(segments), segments[-1] if segments else None, index)
            self.__dict__["_rule_index"] = held
        return held[3]

    def add_tag(self, tag: str) -> None:
        # A list found up the store chain is extended there, not shadowed here.
        self.store.set_default("tags", [])
        self.store.tags.append(tag)

    def get_issues(self) -> pd.DataFrame:
        return pd.DataFrame()

    def get_issues_output(self) -> list[Issue]:
        return self.issues

    def get_dataissues_output(self) -> list[DataIssue]:
        return self.dataissues

    def get_segments(self) -> list[Segment]:
        return self.segments

    def get_aggregate_issues(self) -> list[IssueAggregate]:
        return self.aggregate_issues

    def delete(self) -> None:
        self.deleted = True
        for child in self.child_pipelines:
            child.delete()
        if self.child_pipelines:
            self.log.warning("Also deleted child pipelines: " + ", ".join(c.name for c in self.child_pipelines))

    def undelete(self, data_pipeline_id: str) -> Optional[Pipeline]:
        if data_pipeline_id == self.id:
            self.deleted = False
            return self
        for child in self.child_pipelines:
            found = child.undelete(data_pipeline_id)
            if found is not None:
                return found
        return None

    # ------------------------------------------------------------------
    # Text and serialised forms
    # ------------------------------------------------------------------

    def __repr__(self) -> str:
        return f"<{self.name} ({self.id})>"

    def __getstate__(self) -> dict:
        state = dict(self.__dict__)
        state.pop("log", None)
        state.pop("_rule_index", None)
        return state

    def __setstate__(self, state: dict) -> None:
        # A restored pipeline is not live: it stays out of the registry.
        if "name" in state:
            self.log = logger.getChild(state["name"])
        for key, value in state.items():
            setattr(self, key, value)
