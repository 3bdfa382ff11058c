"""The steps every data-quality scan shares: the calculation-handler lookup, the
segment "all", the per-statistic issue loop and the text of numbers in log lines.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Iterable, Iterator, Optional

import pandas as pd

from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.datasets.backend import DataBackend
from vexo_lanthor.core.issues import Issue, IssueAggregate, IssueBuilder, Segment, SegmentBuilder
from vexo_lanthor._ordering import plain

__all__ = [
    "columns_with_target",
    "empty_cell_count",
    "fraction",
    "handled_calculation",
    "is_unhandled",
    "number_text",
    "segment_all",
    "threshold_issues",
]

_NO_HANDLER = object()


def number_text(value: Any) -> str:
    """A number as log lines write it: the shortest text that reads back (0.6, 1.0, nan, 3)."""
    return str(plain(value))


def handled_calculation(
    calculation_name: str,
    dataset: Any,
    accepts: Callable[[Any], bool],
    wrong_type_message: str,
    no_handler_message: str,
    *args: Any,
    **kwargs: Any,
) -> Any:
    """The result of the handler registered for ``calculation_name`` and the dataset's exact class.

    Without a handler a pandas dataset gets ``None`` back (the scan then
    computes the statistic itself); any other backend raises TypeError.  A
    handler result that ``accepts`` refuses raises ValueError.
    """
    handler = get_calculation_handler(calculation_name, type(dataset))
    if handler is None:
        if dataset.data_backend != DataBackend.PANDAS:
            raise TypeError(f"{no_handler_message}{dataset.data_backend}.")
        return _NO_HANDLER
    result = handler(dataset, *args, **kwargs)
    if not accepts(result):
        name = getattr(handler, "__name__", repr(handler))
        raise ValueError(f"{wrong_type_message} Handler {name} returned a {type(result)}.")
    return result


def is_unhandled(result: Any) -> bool:
    """True when :func:`handled_calculation` found no handler for a pandas dataset."""
    return result is _NO_HANDLER


def columns_with_target(features: pd.DataFrame, target: Optional[pd.Series]) -> Iterator[tuple[Any, pd.Series]]:
    """(name, column) of the feature table, then of the target joined on its right by row label.

    The pandas datasets give both the same labels, so the join is a no-op and
    no joined copy of the table is made; other labels are aligned as a
    column-wise join would.
    """
    if target is not None and not target.index.equals(features.index):
        joined = pd.concat([features, target], axis=1)
        yield from joined.items()
        return
    yield from features.items()
    if target is not None:
        yield target.name, target


def empty_cell_count(column: pd.Series) -> int:
    """Cells that are missing or equal the number zero (False counts, the text "0" does not).

    A time span of zero length or an instant is a value, never the number zero (pandas would take a zero
    span as equal to 0).
    """
    missing = column.isna()
    if getattr(column.dtype, "kind", None) in ("m", "M"):
        return int(missing.sum())
    zero = column == 0
    # A nullable column answers NA where it is missing; those cells are
    # already counted as missing.
    return int((missing | zero).sum())


def segment_all(tags: set, *, is_global: bool = False, number_of_samples: Optional[int] = None) -> Segment:
    """The segment "all" of a data-quality scan: an empty mask and the given tags."""
    builder = SegmentBuilder()
    builder.reset().add_name("all").add_tag(tags).add_business_rule("all")
    if is_global:
        builder.add_global_tag(global_tag=True)
    builder.add_mask([])
    if number_of_samples is not None:
        builder.add_number_of_samples(number_of_samples)
    return builder.build()


def threshold_issues(
    statistics: Iterable[tuple[Optional[str], Any]],
    issue_name: str,
    threshold: Any,
    limit: Any,
) -> tuple[list[Issue], IssueAggregate]:
    """One issue per statistic strictly above ``limit``; every statistic counts as tested.

    A statistic that is NaN (or otherwise not above the limit) only counts as
    tested.  Issues carry the threshold pair (0, ``threshold``), their column as
    feature (``None`` for a table-wide statistic) and the statistic as measure
    value.
    """
    aggregate = IssueAggregate(name=issue_name, threshold=(0, threshold))
    builder = IssueBuilder()
    issues: list[Issue] = []
    for feature, value in statistics:
        if value > limit:
            builder.reset()
            if feature is not None:
                builder.add_feature_name(feature)
            builder.add_measure(None, value).add_issue_name(issue_name).add_segment("all")
            issues.append(builder.add_threshold((0, threshold)).build())
            aggregate.add_issue_found(issues[-1])
        else:
            aggregate.add_issue_tested()
    return issues, aggregate


def fraction(count: int, total: int) -> float:
    """``count / total`` as a float; NaN for an empty table."""
    return count / total if total else math.nan
