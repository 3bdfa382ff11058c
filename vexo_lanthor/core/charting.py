"""Data profiles and summary histograms of a tabular dataset, stored once per content checksum for the charts.

The snapshot-created handlers and ``Project.submit_data_summary`` call these;
each operation writes its own rows and only then publishes its event, as one
store operation (rolled back when it fails).
"""

from __future__ import annotations

import logging
from typing import TYPE_CHECKING, Any


from vexo_lanthor.core.datasets.utils import str_index
from vexo_lanthor.core.db.events import Events, handle_event
from vexo_lanthor._sqlstore import insert_or_get
from vexo_lanthor.core.db.models import ChartSubmission, DataFeatureProfile, get_session
from vexo_lanthor.core.db.models.session import store_operation
from vexo_lanthor._ordering import plain

if TYPE_CHECKING:
    from vexo_lanthor.core.datasets import AbstractDataset
    from vexo_lanthor.core.datasets.dataprofile import DataProfile

__all__ = [
    "charted_histogram",
    "create_data_profile_records",
    "generate_data_profile",
    "generate_summary_histograms",
    "str_index",
]

log = logging.getLogger(__name__)


def _label_text(label: Any) -> Any:
    """A column label as the store keeps it: text as it is, any other label (0, a tuple) as its text."""
    label = plain(label)
    return label if isinstance(label, str) else str(label)


def create_data_profile_records(adata_profile: DataProfile) -> list[DataFeatureProfile]:
    """One unsaved ``DataFeatureProfile`` row per feature profile, in the profile's order."""
    return [
        DataFeatureProfile(
            hash=plain(adata_profile.hash),
            feature=_label_text(profile.feature),
            type=profile.type.value,
            distinct_values=plain(profile.distinct_values),
            maximum_value=plain(profile.maximum),
            minimum_value=plain(profile.minimum),
            num_missing_values=plain(profile.missing_values),
            percentage_missing_values=plain(profile.missing_values_percentage),
        )
        for profile in adata_profile.feature_profiles
    ]


@store_operation
def generate_data_profile(dataset: AbstractDataset, group_by: str | None = None) -> None:
    """Store the data profile of ``dataset`` unless rows for its checksum exist."""
    checksum = dataset.overall_checksum
    session = get_session()
    if session.query(DataFeatureProfile).filter(DataFeatureProfile.hash == checksum).first() is not None:
        log.info("Data Profile already created for dataset")
        return
    profile = dataset.generate_data_profile(group_by=group_by)
    log.info("Generated data profile for dataset with hash " + str(checksum))
    rows = create_data_profile_records(profile)
    session.add_all(rows)
    session.commit()
    for row in rows:
        handle_event(Events.DATA_PROFILE_CREATED, row)


def _charted_columns(dataset: AbstractDataset) -> list[Any]:
    columns = list(dataset.all_feature_names)
    columns.append(dataset.target_name)
    if dataset.has_predictions:
        columns.append(dataset.prediction_name)
    return columns


# A chart shows at most this many values of a counted column, the most frequent ones,
# and one more bar for all the others: a free-text column has as many values as rows.
MAX_CHARTED_VALUES = 100
OTHER_VALUES_LABEL = "(other values)"


def _with_other_values(labels: list, counts: list, rest: int) -> list:
    if rest <= 0:
        return [list(labels), list(counts)]
    return [[*labels, OTHER_VALUES_LABEL], [*counts, int(rest)]]


def charted_histogram(dataset: AbstractDataset, column: Any, bins: int) -> list:
    """``[labels, counts]`` of one column as a chart shows it: the column's histogram, with at most
    `MAX_CHARTED_VALUES` values of a counted column (the most frequent, then one bar for the rest).

    A binned column never has more bars than that (at most ``bins``, or one per whole value up to
    100). A dataset that can pick the most frequent values itself (a Spark dataset) does, so
    that only those reach the driver.
    """
    most_frequent = getattr(dataset, "most_frequent_values", None)
    if most_frequent is not None:
        found = most_frequent(column, MAX_CHARTED_VALUES)
        if found is not None:
            return _with_other_values(*found)
    return _fewest_bars(*dataset.histogram(column, bins), bins)


def _fewest_bars(labels: list, counts: list, bins: int) -> list:
    """A histogram's ``[labels, counts]`` with at most `MAX_CHARTED_VALUES` values of a counted column."""
    if len(labels) <= max(MAX_CHARTED_VALUES, bins):
        return [labels, counts]
    # Most frequent first; a stable sort keeps ties in the histogram's order.
    order = sorted(range(len(counts)), key=lambda position: -counts[position])
    kept = order[:MAX_CHARTED_VALUES]
    rest = sum(counts[position] for position in order[MAX_CHARTED_VALUES:])
    return _with_other_values([labels[p] for p in kept], [counts[p] for p in kept], rest)


@store_operation
def generate_summary_histograms(dataset: AbstractDataset, bins: int = 15) -> dict[str, Any]:
    """Store and return the histogram summary of ``dataset``, or return the one stored for its content.

    The summary maps each charted column (features, target, predictions; never
    a date or id column), by its label's text, to ``[labels, counts]``.
    """
    checksum = dataset.overall_checksum
    session = get_session()
    stored = session.query(ChartSubmission).filter(ChartSubmission.hash == checksum).one_or_none()
    if stored is not None:
        log.info("Histogram summary already created for this data.")
        summary = stored.summary
        handle_event(Events.SUMMARY_CREATED, stored)
        return summary

    not_charted = set(dataset.date_feature_names) | set(dataset.id_feature_names)
    charted = [column for column in _charted_columns(dataset) if column not in not_charted]
    # A dataset that charts many columns in a few passes (a Spark dataset) does so; each column it leaves
    # out, and every column of another dataset, is charted alone.
    together = getattr(dataset, "charted_histograms", None)
    found = {} if together is None else together(charted, bins, MAX_CHARTED_VALUES)
    summary: dict[str, Any] = {}
    for column in charted:
        if column in found:
            labels, counts, rest = found[column]
            summary[_label_text(column)] = (_fewest_bars(labels, counts, bins) if rest is None
                                            else _with_other_values(labels, counts, rest))
        else:
            summary[_label_text(column)] = charted_histogram(dataset, column, bins)
    # A writer that stored the same content's summary meanwhile wins; its
    # summary is the one returned.
    row, created = insert_or_get(session, ChartSubmission, {"hash": plain(checksum)}, {"summary": summary})
    if not created:
        summary = row.summary
    session.commit()
    log.info(f"Created histogram summary of data ({len(summary)} fields)")
    handle_event(Events.SUMMARY_CREATED, row)
    return summary
