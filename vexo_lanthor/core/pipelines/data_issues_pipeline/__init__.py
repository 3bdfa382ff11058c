"""Data-issue pipelines: a comparison dataset checked against a base dataset, or one dataset checked by itself.

The comparison functions live in `core` and the per-feature DataFrame checks in `utils`; only
the pipelines and their steps are exported here.
"""

from vexo_lanthor.core.pipelines.data_issues_pipeline.data_issues_pipeline import (
    IdentifyDataIssuesPipeline,
    IdentifySoloDatasetIssuesPipeline,
    TestDataDuplicationIssues,
    TestDataIssuesStep,
    TestDataOrderingIssues,
    TestMissingIDIssues,
)

__all__ = [
    "TestDataOrderingIssues",
    "TestMissingIDIssues",
    "TestDataDuplicationIssues",
    "TestDataIssuesStep",
    "IdentifySoloDatasetIssuesPipeline",
    "IdentifyDataIssuesPipeline",
]
