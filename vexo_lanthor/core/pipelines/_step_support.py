"""Shared pieces of the ready-made pipeline steps: threshold rows, segment publishing, working splits, table JSON.

Only `vexo_lanthor.core.pipelines.steps` and its private helpers call these.
"""

from __future__ import annotations

from typing import Any, Iterable, Mapping, Optional

import numpy as np
import pandas as pd
from scipy.stats import entropy
from vexo_lanthor.core.applicability import group_rows
from vexo_lanthor.core.datasets.utils import exact_offset_features


def record_thresholds(store, rows: list[tuple]) -> None:
    """Append a step's threshold rows to the ``thresholds`` list of the store chain, creating it when absent."""
    store.set_default("thresholds", [])
    # One extension per run; a parent store's list is extended in place.
    store.thresholds.extend(rows)


def fitted_bias_metrics(store, step_name: str) -> dict:
    """The segments' bias metrics that FitSegmentStep wrote; a store without them ends ``step_name`` with an
    error saying why (no segment fitted and evaluated, with the first failure's text, or no fit step ran)."""
    try:
        return store.segment_bias_metrics
    except AttributeError:
        failed = store.get("failed_fit_segment_labels", None) or []
        if failed:
            first = store.get("failed_fit_error", None)
            reason = (f"the model could be fitted and evaluated on none of the {len(failed)} segments"
                      + (f" (first failure: {first})" if first else "")
                      + ": give a model that takes every feature of the table, or leave out the features it "
                        "cannot read")
        else:
            reason = "no FitSegmentStep wrote them before it"
        raise AttributeError(f"Step '{step_name}' needs the segments' bias metrics (segment_bias_metrics), "
                             f"which the store does not hold: {reason}") from None


def first_segment_label(store) -> int:
    """The label after the last one any segmenting step of this store chain handed out (0 for none)."""
    labels = store.get("all_segment_labels", None)
    if not labels:
        # An empty list has no last label; numbering starts afresh as for none.
        return 0
    return int(labels[-1]) + 1


def publish_segments(store, masks: dict, rules: dict, labels: list) -> None:
    """Merge new segment masks, rules and labels into what the store chain already holds."""
    if masks:
        existing_masks = store.get("segment_masks", None)
        if existing_masks is not None:
            # New mappings in the pipeline's own store: a parent's mapping stays as it was.
            store.segment_masks = {**existing_masks, **masks}
            store.segment_business_rules = {**store.get("segment_business_rules", {}), **rules}
        else:
            store.segment_masks = masks
            store.segment_business_rules = rules
    if labels:
        existing_labels = store.get("all_segment_labels", None)
        if existing_labels is not None:
            existing_labels.extend(labels)
            store.all_segment_labels = existing_labels
        else:
            store.all_segment_labels = labels


def uses_training_split(dataset) -> bool:
    """The steps work on the training rows when there are any, else on the validation rows."""
    return dataset.number_of_training_samples > 0


def working_features(dataset) -> np.ndarray:
    if uses_training_split(dataset):
        return dataset.features_training.to_numpy()
    return dataset.features_validation.to_numpy()


def working_feature_frame(dataset) -> pd.DataFrame:
    """The working split's features as a table (`working_features` gives its values)."""
    return dataset.features_training if uses_training_split(dataset) else dataset.features_validation


def working_exact_offsets(dataset) -> pd.DataFrame:
    """`working_feature_frame` with each column of decimals float64 cannot hold as their exact offsets (see
    `exact_offset_features`), for the measures that do not change when a column is moved by a constant."""
    from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment

    split = DatasetSegment.TRAINING if uses_training_split(dataset) else DatasetSegment.VALIDATION
    return exact_offset_features(dataset, working_feature_frame(dataset), split)


def working_target(dataset) -> np.ndarray:
    if uses_training_split(dataset):
        return np.asarray(dataset.target_training)
    return np.asarray(dataset.target_validation)


def working_protected(dataset) -> np.ndarray:
    if uses_training_split(dataset):
        return np.asarray(dataset.protected_training)
    return np.asarray(dataset.protected_validation)


def as_mask(mask, n_rows: int) -> np.ndarray:
    """A segment mask as a boolean array over the working rows; a mask of another length is refused."""
    flags = np.asarray(mask, dtype=bool)
    if flags.shape != (n_rows,):
        raise IndexError(f"segment mask has {flags.shape[0] if flags.ndim else 0} entries but the working split "
                         f"has {n_rows} rows")
    return flags


def coded_membership(values: Any, group: Any) -> np.ndarray:
    """1.0 where a value is among ``group`` (privileged values, the positive label), 0.0 elsewhere.

    The measures of the bias trees take numbers: a text protected attribute ("male") or target
    ("yes") is measured through this coding, and a missing value is in no group, so it codes 0.
    """
    return member_mask(values, group).astype(np.float64)


def member_mask(values: np.ndarray, group: Any) -> np.ndarray:
    """Rows whose value is among ``group`` (one value or a collection of values)."""
    if isinstance(group, (str, bytes)) or not isinstance(group, Iterable):
        group = [group]
    return group_rows(values, list(group))


def measure_name(measure) -> str:
    return getattr(measure, "__name__", type(measure).__name__)


def split_json(table: pd.DataFrame) -> str:
    return table.to_json(orient="split")


def records_json(table: pd.DataFrame) -> str:
    return table.to_json(orient="records")


def frame(rows: list, columns: list[str]) -> pd.DataFrame:
    """A table of row tuples that keeps its columns when there are no rows."""
    if rows:
        return pd.DataFrame(rows, columns=columns)
    return pd.DataFrame({column: pd.Series(dtype=object) for column in columns})


def ranked_within_segment(table: pd.DataFrame, column: str) -> pd.Series:
    """Rank of ``column`` within each segment, largest first, ties sharing their mean rank, NaN unranked."""
    if table.empty:
        return pd.Series(dtype=float, index=table.index)
    return table.groupby("segment")[column].rank(ascending=False, method="average")


def mapping_table(mapping: Mapping, value_column: str, like: pd.Series) -> pd.DataFrame:
    """One row per entry (segment label, value), the segment column typed like ``like`` so joins line up."""
    table = pd.DataFrame({"segment": list(mapping.keys()), value_column: list(mapping.values())})
    if table.empty:
        table["segment"] = table["segment"].astype(like.dtype)
        table[value_column] = table[value_column].astype(float)
    return table


def as_code(level):
    # A label code read from a mixed (float) matrix is a whole float; the
    # encoder only takes integer codes.
    if isinstance(level, (float, np.floating)) and float(level).is_integer():
        return int(level)
    return level


def entropy_or_error(values):
    try:
        with np.errstate(divide="ignore", invalid="ignore"):
            return entropy(values)
    except Exception as error:  # any error of the entropy is recorded, never raised
        return error


def divides(segment_entropy, overall_entropy) -> bool:
    if isinstance(overall_entropy, Exception):
        return False
    try:
        with np.errstate(divide="ignore", invalid="ignore"):
            segment_entropy / overall_entropy
    except Exception:
        return False
    return True


_INDEX_LIMIT = 2.0**63


def segment_index(s, o) -> Optional[int]:
    """100 x (1 + (s - o) / o), truncated toward zero; 0.1 stands in for a zero o; None when undefined."""
    try:
        s, o = float(s), float(o)
    except (TypeError, ValueError):
        return None
    divisor = 0.1 if o == 0 else o
    value = 100 * (1 + (s - o) / divisor)
    # Huge values (a column reaching 1e308) give an index no 64-bit integer holds: it has no value either.
    if not np.isfinite(value) or not -_INDEX_LIMIT < value < _INDEX_LIMIT:
        return None
    return int(value)
