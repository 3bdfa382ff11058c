"""`EntityTestResult`: the record of one run of one catalogue test, with its result triple.

The test runner fills it, the RCA runner and `RCAResults` read it, and the daemon sends its JSON form.
"""

from __future__ import annotations

import json
import math
from datetime import datetime
from typing import TYPE_CHECKING, Any, Optional
from uuid import UUID

import pandas as pd
from pydantic_core import core_schema

from vexo_lanthor.engine.utils._ordering import plain, total_key

if TYPE_CHECKING:
    from vexo_lanthor.engine.entities.rca_config.rca_config import RCAConfig
    from vexo_lanthor.engine.entities.test_config.entity_test import EntityTest

TIME_FORMAT = "%d%m%Y%H%M%S"
NO_COMPATIBLE_RESULTS = "No compatible results found"

_FIELDS = (
    "run_id",
    "test_name",
    "test_params",
    "test_started",
    "test_finished",
    "test_ran",
    "result",
    "pipeline",
    "project",
    "rca_config",
    "test",
)


def _is_triple(value: Any) -> bool:
    return isinstance(value, (tuple, list)) and len(value) == 3


def _values_equal(first: Any, second: Any) -> bool:
    if isinstance(first, pd.DataFrame) or isinstance(second, pd.DataFrame):
        return isinstance(first, pd.DataFrame) and isinstance(second, pd.DataFrame) and first.equals(second)
    if _is_triple(first) and _is_triple(second):
        return all(_values_equal(a, b) for a, b in zip(first, second))
    return bool(first == second)


def _named_non_finite(value: Any, _path: tuple[int, ...] = ()) -> Any:
    """`value` with every non-finite float in a mapping, list or tuple written as "nan", "inf" or "-inf".

    Other values are left for the JSON writer to accept or refuse (a set is refused).
    """
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        return value
    if isinstance(value, (dict, list, tuple)):
        if id(value) in _path:
            raise ValueError("Circular reference detected")
        path = (*_path, id(value))
        if isinstance(value, dict):
            return {key: _named_non_finite(item, path) for key, item in value.items()}
        return [_named_non_finite(item, path) for item in value]
    return value


def _table_records(table: Any, *, drop_mask: bool = False, as_json: bool = False) -> Any:
    if not isinstance(table, pd.DataFrame):
        return {}
    if drop_mask:
        table = table.drop("mask", axis=1)
    if as_json:
        return json.loads(table.to_json(orient="records"))
    return table.to_dict(orient="records")


def _time_text(moment: Optional[datetime]) -> str:
    return "" if moment is None else moment.strftime(TIME_FORMAT)


class EntityTestResult:
    """One run of one catalogue test: when it ran, what it found and which RCA configuration applies."""

    def __init__(
        self,
        run_id: UUID,
        test_name: str,
        test_params: dict[str, Any],
        test_started: Optional[datetime],
        test_finished: Optional[datetime] = None,
        test_ran: bool = False,
        result: Optional[tuple[Any, Any, Any]] = None,
        pipeline: Optional[str] = None,
        project: Optional[str] = None,
        rca_config: Optional[RCAConfig] = None,
        test: Optional[EntityTest] = None,
    ) -> None:
        self.run_id = run_id
        self.test_name = test_name
        self.test_params = test_params
        self.test_started = test_started
        self.test_finished = test_finished
        self.test_ran = test_ran
        self.result = result
        self.pipeline = pipeline
        self.project = project
        self.rca_config = rca_config
        self.test = test

    @classmethod
    def __get_pydantic_core_schema__(cls, _source_type: Any, _handler: Any) -> core_schema.CoreSchema:
        # Validated records (RCAResults) hold these as they are: no field validation, no copy.
        return core_schema.is_instance_schema(cls)

    def __repr__(self) -> str:
        return f"EntityTestResult(run_id={self.run_id!r}, test_name={self.test_name!r}, test_ran={self.test_ran!r})"

    def __hash__(self) -> int:
        return hash(self.run_id.int)

    def __eq__(self, other: object) -> bool:
        if self is other:
            return True
        if not isinstance(other, EntityTestResult):
            return False
        # run_id first: records of different runs never compare their tables.
        return all(_values_equal(getattr(self, name), getattr(other, name)) for name in _FIELDS)

    def _table(self, position: int) -> Any:
        return self.result[position] if _is_triple(self.result) else None

    def number_of_issues(self) -> int:
        issues = self._table(1)
        return len(issues) if isinstance(issues, pd.DataFrame) else 0

    def format_issue_summary(self) -> None:
        """Replace the functions in the summary's `metric` and `measure` columns by their names, in place.

        A column with any cell that has no name (text, None, ...) stays as it is.
        """
        summary = self._table(2)
        if not isinstance(summary, pd.DataFrame):
            return
        for column in ("metric", "measure"):
            if column not in summary.columns:
                continue
            try:
                summary[column] = summary[column].map(lambda cell: cell.__name__)
            except Exception:
                continue

    def get_results_features(self) -> set:
        issues = self._table(1)
        if not isinstance(issues, pd.DataFrame) or "feature" not in issues.columns:
            return set()
        return {plain(feature) for feature in issues["feature"] if feature is not None}

    def get_test_results_summary(
        self, terminal_features_set: Optional[set[str]] = None, features_grouped: bool = False
    ) -> dict[str, Any]:
        """The test's details and a short summary of what the run found, for the code-fix agents."""
        if self.test is None:
            return {}
        details: dict[str, Any] = self.test.get_test_details()
        summary_table, issues = self._table(2), self._table(1)
        summary: Any
        if isinstance(summary_table, pd.DataFrame):
            first = summary_table.iloc[0]
            summary = {
                "issue": plain(first["name"]),
                "features": [sorted(first["features"], key=total_key)],
                "measure": [plain(first["measure"])],
            }
            if isinstance(issues, pd.DataFrame):
                first_issue = issues.iloc[0]
                summary["value"] = plain(first_issue["value"])
                # Some tests keep their threshold in the summary row only (z_score does).
                summary["thresholds"] = plain(first_issue.get("threshold", first.get("threshold")))
        else:
            summary = NO_COMPATIBLE_RESULTS
        details["results_summary"] = summary
        details["terminal_features_set"] = terminal_features_set
        details["features_grouped"] = features_grouped
        return details

    def _result_map(self, *, as_json: bool) -> Any:
        if not _is_triple(self.result):
            return _named_non_finite(self.result) if as_json else self.result
        segments, issues, summary = self.result
        return {
            "segments": _table_records(segments, drop_mask=True, as_json=as_json),
            "issues": _table_records(issues, as_json=as_json),
            "issue_summary": _table_records(summary, as_json=as_json),
        }

    def _as_map(self, *, as_json: bool) -> dict[str, Any]:
        self.format_issue_summary()
        if as_json:
            rca_config = None if self.rca_config is None else json.loads(self.rca_config.model_dump_json())
        else:
            rca_config = self.rca_config
        return {
            "run_id": str(self.run_id),
            "test_name": self.test_name,
            "test_params": _named_non_finite(self.test_params) if as_json else self.test_params,
            "test_started": _time_text(self.test_started),
            "test_finished": _time_text(self.test_finished),
            "test_ran": self.test_ran,
            "result": self._result_map(as_json=as_json),
            "pipeline": self.pipeline,
            "project": self.project,
            "rca_config": rca_config,
        }

    def to_dict(self) -> dict[str, Any]:
        """The record as plain values, tables as lists of row maps (cells keep their own values)."""
        return self._as_map(as_json=False)

    def to_json(self) -> str:
        """The record as one line of JSON; non-finite floats are written as "nan", "inf" and "-inf"."""
        return json.dumps(self._as_map(as_json=True), allow_nan=False)
