"""`SQLiteStorageTestLogs`: test runs as rows of the engine store's `test_logs` table.

The test runner stores each run it is handed a store for; the daemon reads rows back with keyword
filters that come from the editor extension: a column name (equality), or a column name, one
underscore and an operator ("eq", "ge", "gt", "le", "lt", "between", "in").
"""

from __future__ import annotations

import json
import re
import uuid
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any, Optional, Union

import numpy as np
import pandas as pd
from sqlalchemy import ColumnElement, Select, and_, select

from vexo_lanthor._ordering import plain
from vexo_lanthor.engine.db.db import engine_get_session, engine_store_operation
from vexo_lanthor.engine.db.models import ModelTestLogs
from vexo_lanthor.engine.entities.results import EntityTestResult
from vexo_lanthor.engine.interfaces.db import StorageTestLogs

if TYPE_CHECKING:
    from sqlalchemy.orm import Session

_NAME_START = re.compile(r"[a-zA-Z]+(_[a-zA-Z]+)*")
# Filters reach the table's columns only: the row class has other attributes (its metadata, its
# registry, its operations) that a keyword from outside must never touch.
_COLUMNS = frozenset(column.key for column in ModelTestLogs.__table__.columns)


def _run_id_bytes(value: Any) -> Any:
    """A run id as the table keeps it (the UUID's 16 bytes): a `uuid.UUID` (what `EntityTestResult.run_id`
    holds), its text, or its bytes find the same row on every back end. None stays None (no row has it)."""
    if isinstance(value, uuid.UUID):
        return value.bytes
    if isinstance(value, str):
        try:
            return uuid.UUID(value).bytes
        except ValueError:
            raise ValueError(f"The run_id filter {value[:60]!r} is no UUID") from None
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    return value


def _filter_value(value: Any) -> Any:
    """A filter's value as the table compares it: a numpy instant (a `datetime64` of any unit, which a plain
    reading of nanoseconds would make a number of them) as the `datetime` it is, NaT as None; else its plain
    value (a numpy scalar as the value it holds)."""
    if isinstance(value, np.datetime64):
        instant = pd.Timestamp(value)
        return None if pd.isna(instant) else instant.to_pydatetime(warn=False)
    return plain(value)


def _members(value: Any) -> Optional[list]:
    """The values of a collection given to an "in" or "between" filter, as plain Python values (a numpy
    scalar as the value it holds): a list, tuple, set, Series, Index, array or any other iterable but a
    text, bytes or mapping; None for anything else."""
    if isinstance(value, (str, bytes, bytearray, memoryview, Mapping)) or not isinstance(value, Iterable):
        return None
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            return None
        if value.dtype.kind == "S":
            # A fixed-width bytes array drops each member's trailing zero bytes: put them back.
            return [bytes(member).ljust(value.dtype.itemsize, b"\0") for member in value.ravel()]
        value = value.ravel()
    if isinstance(value, (pd.Series, pd.Index)) and value.dtype.kind == "M":
        # A series of instants yields Timestamps, which compare as the instants they are.
        value = value.to_numpy()
    return [_filter_value(member) for member in value]


def _records(table: Any) -> Any:
    """A table as a JSON array: one object per row of a frame, the values of a series; else `{}`."""
    if isinstance(table, (pd.DataFrame, pd.Series)):
        return json.loads(table.to_json(orient="records"))
    return {}


def _segment_records(segments: Any) -> Any:
    """The segments without their row masks.

    A table without rows has nothing to drop: a scan that finds no segments returns one without any
    column, "mask" included. A table with rows must have the mask column.
    """
    if isinstance(segments, pd.DataFrame):
        if len(segments.index) == 0:
            return []
        segments = segments.drop("mask", axis=1)
    return _records(segments)


def _result_document(result: Any) -> Any:
    """The stored form of a run's result: the three tables as JSON arrays; anything but a tuple as is."""
    if not isinstance(result, tuple):
        return result
    return {
        "segments": _segment_records(result[0]),
        "issues": _records(result[1]),
        "issue_summary": _records(result[2]),
    }


class SQLiteStorageTestLogs(StorageTestLogs):
    operator_map = {
        "eq": "__eq__",
        "ge": "__ge__",
        "gt": "__gt__",
        "le": "__le__",
        "lt": "__lt__",
        "between": "between",
        "in": "in_",
    }

    def __init__(self, db_session: Optional[Session] = None) -> None:
        # Not owned: never closed here, and the default is the constructing thread's session.
        self.db_session = db_session if db_session else engine_get_session()

    def store(self, test_results: Union[EntityTestResult, list[EntityTestResult]]) -> None:
        """Write one row per result with one commit.

        Every row is built before the session is touched. When adding or committing fails, the session
        is rolled back before the error goes on unchanged: a thread's session left in a failed state
        would refuse every later call of that thread.
        """
        if isinstance(test_results, EntityTestResult):
            rows = [self._get_model_from_entity(test_results)]
        elif isinstance(test_results, list):
            rows = [self._get_model_from_entity(entity) for entity in test_results]
        else:
            raise ValueError(f"'EntityTestResult' required as input, '{type(test_results)}' provided")
        with engine_store_operation(self.db_session) as session:
            session.add_all(rows)

    def get(self, *args: Any, **kwargs: Any) -> list[ModelTestLogs]:
        """The rows meeting every filter, in the order the database gives them; positional arguments are
        ignored.

        The read ends its transaction like a write (rolled back when it fails), so the session holds no
        connection between calls; the rows come back detached, their columns loaded.
        """
        query = self._build_select_query(**kwargs)
        with engine_store_operation(self.db_session) as session:
            rows = list(session.scalars(query))
            for row in rows:
                session.expunge(row)
        return rows

    @staticmethod
    def _get_model_from_entity(entity: EntityTestResult) -> ModelTestLogs:
        return ModelTestLogs(
            run_id=entity.run_id.bytes,
            test_name=entity.test_name,
            test_params=entity.test_params,
            test_started=entity.test_started,
            test_finished=entity.test_finished,
            result=_result_document(entity.result),
            project=entity.project,
            pipeline=entity.pipeline,
        )

    def _build_select_query(self, **kwargs: Any) -> Select:
        if not kwargs:
            return select(ModelTestLogs)
        return select(ModelTestLogs).where(and_(*self._kwargs_to_operators(**kwargs)))

    def _validate_query_kwarg(self, arg: str) -> None:
        error = TypeError(f"get() got unexpected keyword argument '{arg}'")
        if not _NAME_START.match(arg):
            raise error
        if arg in _COLUMNS:
            return
        *column_parts, operator = arg.split("_")
        if operator in self.operator_map and "_".join(column_parts) in _COLUMNS:
            return
        raise error

    def _kwargs_to_operators(self, **kwargs: Any) -> list[ColumnElement]:
        conditions = []
        for name, value in kwargs.items():
            self._validate_query_kwarg(name)
            *column_parts, operator = name.split("_")
            if operator not in self.operator_map:
                column_name, operator = name, "eq"
            else:
                column_name = "_".join(column_parts)
            column = getattr(ModelTestLogs, column_name)
            # One reading of a collection for every column: a Series or an array of ids is a list of them.
            members = _members(value) if operator in ("in", "between") else None
            value = members if members is not None else _filter_value(value)
            if column_name == "run_id":
                value = [_run_id_bytes(each) for each in value] if members is not None else _run_id_bytes(value)
            if operator == "between":
                lower, upper = value
                conditions.append(column.between(lower, upper))
            else:
                conditions.append(getattr(column, self.operator_map[operator])(value))
        return conditions
