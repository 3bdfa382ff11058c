"""Row-level data issues found by comparing one dataset with another, and their builder.

The data-issue comparison pipeline makes them; pipelines keep them beside their issues.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Union

from vexo_lanthor.core._records import fields_equal


@dataclass(frozen=True)
class DataIssue:
    name: str
    feature: str
    value: Union[str, float]
    segment: str

    __eq__ = fields_equal


class DataIssueBuilder:
    def __init__(self):
        self.reset()

    def reset(self):
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.value = None
        return self

    def add_issue_name(self, issue_name: str):
        self.issue_name = issue_name
        return self

    def add_feature_name(self, issue_name: str):
        self.feature_name = issue_name
        return self

    def add_segment(self, asegment_name: str):
        self.segment = asegment_name
        return self

    def add_value(self, value: Union[str, float]):
        self.value = value
        return self

    def build(self) -> DataIssue:
        return DataIssue(
            name=self.issue_name,
            feature=self.feature_name,
            segment=self.segment,
            value=self.value,
        )
