"""A table compared with its own copy is a replica that passes every check, also where a column's first cells
are missing: its kind is read over the whole column, not its first cells."""

from __future__ import annotations

import itertools

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.pipelines.fingerprint.fingerprint import (
    FingerprintFeatureType,
    FingerprintPipeline,
    ValidationType,
    compare_datasets,
    identify_featuretype,
)

ROWS = 120
MISSING_HEAD = 60  # more than the first cells a guess might read

# Each kind a column arrives in, its values after the missing head, and the kind it is measured as.
KINDS = {
    "text": (lambda n: pd.Series(["Lima", "Oslo", "Quito"] * n, dtype=object)[:n], FingerprintFeatureType.CATEGORICAL),
    "string": (lambda n: pd.Series(["Lima", "Oslo", "Quito"] * n, dtype="string")[:n],
               FingerprintFeatureType.CATEGORICAL),
    "text of dates": (lambda n: pd.Series([f"2024-01-{day:02d}" for day in range(1, 29)] * n, dtype=object)[:n],
                      FingerprintFeatureType.DATE),
    "dates, then text": (lambda n: pd.Series(["2024-01-05"] * (n - 1) + ["not a date"], dtype=object),
                         FingerprintFeatureType.CATEGORICAL),
}


def column(kind: str, head: int) -> pd.Series:
    values, _ = KINDS[kind]
    present = values(ROWS - head).reset_index(drop=True)
    return pd.concat([pd.Series([None] * head, dtype=present.dtype), present], ignore_index=True)


def table(kind: str, head: int) -> pd.DataFrame:
    return pd.DataFrame({"col": column(kind, head), "amount": np.arange(ROWS, dtype=float)})


def by_compare(frame):
    result = compare_datasets(frame, frame.copy())
    return result.type, [record for record in result.results if not record.passed]


def by_pipeline(frame):
    pipeline = FingerprintPipeline(frame, frame.copy(), 0.9, {})
    pipeline.run()
    return pipeline.compare_result.type, [issue.name for issue in pipeline.issues]


ENTRY_POINTS = {"compare_datasets": by_compare, "fingerprint pipeline": by_pipeline}


@pytest.mark.parametrize("kind, head, entry", list(itertools.product(KINDS, (0, MISSING_HEAD), ENTRY_POINTS)))
def test_a_copy_is_a_replica_that_raises_nothing(kind, head, entry):
    relation, failures = ENTRY_POINTS[entry](table(kind, head))
    assert relation is ValidationType.REPLICA
    assert failures == []


@pytest.mark.parametrize("kind", list(KINDS))
def test_the_kind_of_a_column_is_that_of_its_values_whatever_its_first_cells(kind):
    expected = KINDS[kind][1]
    assert identify_featuretype(column(kind, 0)) is expected
    assert identify_featuretype(column(kind, MISSING_HEAD)) is expected
