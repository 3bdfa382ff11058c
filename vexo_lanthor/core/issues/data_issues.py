"""Row-level data issues found by comparing one dataset with another, and their builder.

The data-issue comparison pipeline makes them; pipelines keep them beside their issues.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Union

from vexo_lanthor.core._records import fields_equal
from vexo_lanthor.core.issues.issues import IssueFieldsBuilder


@dataclass(frozen=True)
class DataIssue:
    name: str
    feature: str
    value: Union[str, float]
    segment: str

    __eq__ = fields_equal


class DataIssueBuilder(IssueFieldsBuilder):
    def reset(self):
        self.issue_name = None
        self.feature_name = None
        self.segment = None
        self.value = None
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
