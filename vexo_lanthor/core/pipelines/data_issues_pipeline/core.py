"""The data-issue comparison of a comparison dataset against a base dataset, for dataset objects and for plain DataFrames.

The data-issue step calls `get_abstractdataset_issues`; `get_data_issues` serves scripts that
hold DataFrames. Both return `DataIssue` records under the same seven names, in the same order.
"""

from __future__ import annotations

from typing import Any, Callable, List, Optional

import numpy as np
import pandas as pd

from vexo_lanthor._ordered_view import exact_decimal_pair
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset
from vexo_lanthor.core.datasets.utils import exact_decimals, guess_cont_cat_col
from vexo_lanthor.core.issues import DataIssue, DataIssueBuilder
from vexo_lanthor.core.pipelines.data_issues_pipeline.utils import (
    categorical_feature_missing,
    categorical_feature_unrecognized,
    categories_not_in,
    continuous_feature_above_base_max,
    continuous_feature_below_base_min,
    identical_values,
    missing_features,
    sorted_values,
    strictly_less,
    unknown_features,
)

SEGMENT_NAME = "all"

MISSING_FEATURE = "Missing feature"
UNRECOGNIZED_FEATURE = "Unrecognized feature"
MISSING_VALUE = "Missing Value"
UNRECOGNIZED_VALUE = "Unrecognized Value"
MIN_BELOW_BASE = "Min value below base"
MAX_ABOVE_BASE = "Max value above base"
IDENTICAL_VALUES = "Identical values"


def _recorder(builder: DataIssueBuilder, issues: List[DataIssue]) -> Callable[[str, Any, Any], None]:
    def record(name: str, feature: Any, value: Any) -> None:
        builder.reset()
        builder.add_issue_name(name)
        builder.add_feature_name(feature)
        builder.add_value(value)
        builder.add_segment(SEGMENT_NAME)
        issues.append(builder.build())

    return record


def _lets_through(feature_filter: Optional[Any], name: Any) -> bool:
    return feature_filter is None or name in feature_filter


def _is_categorical(dataset: AbstractDataset, name: Any) -> bool:
    if name in dataset.categorical_features:
        return True
    return name == dataset.target_name and bool(dataset.target_categorical)


def get_abstractdataset_issues(
    base_dataset: AbstractDataset,
    comparison_dataset: AbstractDataset,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: Optional[List[str]] = None,
    range_feature_filter: Optional[List[str]] = None,
    missing_category_feature_filter: Optional[List[str]] = None,
    unknown_category_feature_filter: Optional[List[str]] = None,
) -> List[DataIssue]:
    """Data issues of ``comparison_dataset`` relative to ``base_dataset``.

    Every feature and the target of each dataset take part. The result lists the missing
    and then the unrecognised names, then per shared name (in base order) its missing and
    unrecognised categories, its range breaches and whether its values are identical.
    Filters of None let every name through; any other value only its members.
    """
    builder = DataIssueBuilder()
    issues: List[DataIssue] = []
    record = _recorder(builder, issues)

    base_names = list(base_dataset.all_feature_names) + [base_dataset.target_name]
    comparison_names = list(comparison_dataset.all_feature_names) + [comparison_dataset.target_name]

    if search_for_missing_features:
        for name in sorted_values(set(base_names) - set(comparison_names)):
            record(MISSING_FEATURE, None, name)
    if search_for_unknown_features:
        for name in sorted_values(set(comparison_names) - set(base_names)):
            record(UNRECOGNIZED_FEATURE, None, name)

    for name in base_names:
        categorical_in_both = _is_categorical(base_dataset, name) and _is_categorical(comparison_dataset, name)
        if name not in comparison_names:
            continue
        if _lets_through(missing_category_feature_filter, name) and categorical_in_both:
            base_categories = base_dataset.get_feature_categories(name)
            comparison_categories = comparison_dataset.get_feature_categories(name)
            for category in categories_not_in(base_categories, comparison_categories):
                record(MISSING_VALUE, name, category)
        if _lets_through(unknown_category_feature_filter, name) and categorical_in_both:
            comparison_categories = comparison_dataset.get_feature_categories(name)
            base_categories = base_dataset.get_feature_categories(name)
            for category in categories_not_in(comparison_categories, base_categories):
                record(UNRECOGNIZED_VALUE, name, category)
        if (
            _lets_through(range_feature_filter, name)
            and name in base_dataset.continuous_features
            and name in comparison_dataset.continuous_features
        ):
            base_min = base_dataset.feature_min(name)
            comparison_min = comparison_dataset.feature_min(name)
            base_max = base_dataset.feature_max(name)
            comparison_max = comparison_dataset.feature_max(name)
            below, above = _exact_breaches(base_dataset, comparison_dataset, name)
            if below if below is not None else strictly_less(comparison_min, base_min):
                record(MIN_BELOW_BASE, name, comparison_min)
            if above if above is not None else strictly_less(base_max, comparison_max):
                record(MAX_ABOVE_BASE, name, comparison_max)
        if _lets_through(identical_feature_filter, name) and base_dataset.compare_feature(comparison_dataset, name):
            record(IDENTICAL_VALUES, name, "")
    return issues


def _exact_breaches(base_dataset: AbstractDataset, comparison_dataset: AbstractDataset,
                    name: Any) -> tuple[Optional[bool], Optional[bool]]:
    """(whether the comparison's smallest value lies below the base's, whether its largest lies above) for a
    column of decimals float64 cannot hold that a dataset keeps, read from those decimals (their floats may
    be one number); (None, None) for any other column, whose extremes are compared as they are."""
    if not any(name in getattr(dataset, "decimals_past_float", ()) for dataset in (base_dataset, comparison_dataset)):
        return None, None
    base_values = base_dataset.get_segment_data(name)
    comparison_values = comparison_dataset.get_segment_data(name)
    exact_base = exact_decimals(base_dataset, base_values)
    exact_comparison = exact_decimals(comparison_dataset, comparison_values)
    if exact_base is base_values and exact_comparison is comparison_values:
        return None, None
    pair = exact_decimal_pair(exact_base, exact_comparison)
    if pair is None or not all(np.any(~np.isnan(offsets)) for offsets in pair):
        return None, None
    base_offsets, comparison_offsets = pair
    return (bool(np.nanmin(comparison_offsets) < np.nanmin(base_offsets)),
            bool(np.nanmax(comparison_offsets) > np.nanmax(base_offsets)))


def _feature_kinds(
    base_dataset: pd.DataFrame,
    features: pd.Index,
    categorical_features: Optional[Any],
    continuous_features: Optional[Any],
    comparison_dataset: Optional[pd.DataFrame] = None,
) -> tuple[Any, Any, Callable[[Any], Any]]:
    """(categorical, continuous, key): the two kind collections and how a label is looked up in them.

    Guessed, a column is continuous only where the comparison table holds it as an ordered kind too: one
    holding numbers in the base table and text in the comparison one is read as labels in both."""
    if categorical_features is None and continuous_features is None:
        if len(base_dataset.index) == 0:
            # The guess divides by the row count; a table without rows gives no kinds.
            return (), (), lambda label: label
        categorical, continuous = guess_cont_cat_col(base_dataset, features)
        categorical, continuous = set(categorical), set(continuous)
        if comparison_dataset is not None and len(comparison_dataset.index):
            from vexo_lanthor._ordered_view import is_ordered_kind

            for label in features:
                if str(label) in continuous and label in comparison_dataset.columns \
                        and isinstance(comparison_dataset[label], pd.Series) \
                        and not is_ordered_kind(comparison_dataset[label]):
                    continuous.discard(str(label))
                    categorical.add(str(label))
        # The guess names the labels as text, so integer labels are looked up as text too.
        return categorical, continuous, str
    return (
        categorical_features if categorical_features is not None else (),
        continuous_features if continuous_features is not None else (),
        lambda label: label,
    )


def get_data_issues(
    base_dataset: pd.DataFrame,
    comparison_dataset: pd.DataFrame,
    categorical_features: Optional[List[str]] = None,
    continuous_features: Optional[List[str]] = None,
    search_for_missing_features: bool = True,
    search_for_unknown_features: bool = True,
    identical_feature_filter: Optional[List[str]] = None,
    range_feature_filter: Optional[List[str]] = None,
    missing_category_feature_filter: Optional[List[str]] = None,
    unknown_category_feature_filter: Optional[List[str]] = None,
) -> List[DataIssue]:
    """Data issues of the DataFrame ``comparison_dataset`` relative to ``base_dataset``.

    The same records and order as `get_abstractdataset_issues`, over every column label of
    each table. Feature kinds come from the two lists (one given alone leaves the other
    kind empty) or, when neither is given, are guessed from the base table, a column the comparison table
    does not hold as an ordered kind read as labels.
    """
    features = base_dataset.columns
    categorical, continuous, key = _feature_kinds(base_dataset, features, categorical_features, continuous_features,
                                                  comparison_dataset)

    builder = DataIssueBuilder()
    issues: List[DataIssue] = []
    record = _recorder(builder, issues)

    if search_for_missing_features:
        for label in missing_features(base_dataset, comparison_dataset):
            record(MISSING_FEATURE, None, label)
    if search_for_unknown_features:
        for label in unknown_features(base_dataset, comparison_dataset):
            record(UNRECOGNIZED_FEATURE, None, label)

    for afeature in features:
        if afeature not in comparison_dataset.columns:
            continue
        if _lets_through(missing_category_feature_filter, afeature) and key(afeature) in categorical:
            for value in categorical_feature_missing(
                base_dataset=base_dataset, comparison_dataset=comparison_dataset, afeature=afeature
            ):
                record(MISSING_VALUE, afeature, value)
        if _lets_through(unknown_category_feature_filter, afeature) and key(afeature) in categorical:
            for value in categorical_feature_unrecognized(
                base_dataset=base_dataset, comparison_dataset=comparison_dataset, afeature=afeature
            ):
                record(UNRECOGNIZED_VALUE, afeature, value)
        if _lets_through(range_feature_filter, afeature) and key(afeature) in continuous:
            below = continuous_feature_below_base_min(base_dataset, comparison_dataset, afeature)
            if below is not None:
                record(MIN_BELOW_BASE, afeature, below)
            above = continuous_feature_above_base_max(base_dataset, comparison_dataset, afeature)
            if above is not None:
                record(MAX_ABOVE_BASE, afeature, above)
        if _lets_through(identical_feature_filter, afeature) and identical_values(
            base_dataset, comparison_dataset, afeature
        ):
            record(IDENTICAL_VALUES, afeature, "")
    return issues
