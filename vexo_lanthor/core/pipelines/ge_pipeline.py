"""Experimental Great Expectations pipeline."""

from __future__ import annotations

import logging
import math
import numbers
import reprlib
from typing import Any, List, Optional

from vexo_lanthor._ordering import plain
from vexo_lanthor.core import _gx_adapter
from vexo_lanthor.core.datasets.abstract_dataset import AbstractDataset
from vexo_lanthor.core.expectations import (
    EXPECTATION_SUITE_NAME,
    ExpectationResult,
    JsonExpectation,
    _get_batch_request,
    add_json_suite_to_validator,
    check_json_suite,
    get_expectation_results,
    get_validator,
)
from vexo_lanthor.core.issues import Issue, IssueAggregate
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.whole_dataset_segment import ALL_SEGMENT, add_whole_dataset_segment

NO_SOURCE_MESSAGE = "Scan requires either a validator, context and suite name, checkpoint results or json suite"


class ArgumentError(Exception):
    """The step was given no usable source of expectation results."""


class GEStep(Step):
    """Great Expectations Pipeline Step"""

    def __init__(
        self,
        *,
        dataset: AbstractDataset,
        validator: Any = None,
        context: Any = None,
        suite_name: Optional[str] = None,
        results: Any = None,
        json_suite: Optional[List[JsonExpectation]] = None,
    ):
        self.dataset = dataset
        self.validator = validator
        self.context = context
        self.suite_name = suite_name
        self.results = results
        self.json_suite = json_suite
        if not (validator or (context and suite_name) or results or json_suite):
            raise ArgumentError(NO_SOURCE_MESSAGE)
        if json_suite is not None:
            # Refused before anything runs: a malformed entry would otherwise fail half way.
            check_json_suite(json_suite)
        super().__init__()

    def execute(self, log: logging.Logger, pipeline: Pipeline, **kwargs: Any) -> None:
        """Execute the expectations and log results"""
        checkpoint_name = f"{pipeline.name} checkpoint"
        if self.results is not None:
            results = get_expectation_results(self.results)
        else:
            results = self._run_checkpoint(log, checkpoint_name)
        # The library names a column by text: a result on "2" is on the table's column 2.
        labels = _labels_by_text(self.dataset)
        results = [result._replace(column=labels.get(result.column, result.column)) for result in results]
        _refuse_missing_columns(self.dataset, results)
        add_whole_dataset_segment(pipeline, self.dataset.number_of_samples)

        aggregate_dict: dict = {}
        for result in results:
            by_rows = _counts_rows(result)
            # A check that passed (its failing rows within its `mostly`) raises nothing: every row it looked
            # at is tested and none is an issue.
            failing = by_rows and not result.success
            if by_rows:
                tested = (result.count if result.count is not None else 0) - (
                    result.failed if failing and result.failed is not None else 0
                )
            else:
                tested = 0
            aggregate = aggregate_dict.get((result.name, result.column))
            if aggregate is None:
                aggregate = IssueAggregate(
                    name=result.name,
                    features={result.column},
                    total_issues_tested=tested,
                    threshold=result.threshold,
                )
                aggregate_dict[(result.name, result.column)] = aggregate
                pipeline.add_aggregate_issue(aggregate)
            if failing:
                _add_failing_rows(pipeline, aggregate, result)
            elif not by_rows and result.error is None:
                _add_whole_check(pipeline, aggregate, result)

    def _run_checkpoint(self, log: logging.Logger, checkpoint_name: str) -> List[ExpectationResult]:
        if self.json_suite is not None:
            # The dataset's own validator takes the suite; a validator given to the step yields to it.
            self.validator = get_validator(self.dataset)
            add_json_suite_to_validator(self.validator, self.json_suite)
        if self.validator is not None:
            _gx_adapter.save_expectation_suite(self.validator)
            context = _gx_adapter.data_context(self.validator)
            checkpoint = _gx_adapter.add_or_update_checkpoint(
                context, checkpoint_name, EXPECTATION_SUITE_NAME, validator=self.validator
            )
        elif self.context:
            batch_request = _get_batch_request(self.dataset, self.context)
            checkpoint = _gx_adapter.add_or_update_checkpoint(
                self.context, checkpoint_name, self.suite_name, batch_request=batch_request
            )
        else:
            # Only reachable when the step's sources were emptied after construction.
            log.info("Running Great Expectation scans")
            raise ArgumentError(NO_SOURCE_MESSAGE)
        # The checkpoint is temporary whatever happens: a failed run must not leave it registered.
        try:
            log.info("Running Great Expectation scans")
            return get_expectation_results(checkpoint.run())
        finally:
            _gx_adapter.delete_checkpoint(checkpoint)


def _refuse_missing_columns(dataset: AbstractDataset, results: List[ExpectationResult]) -> None:
    """Refuse a check the library could not evaluate because the dataset has no column of its name (a misspelt
    suite): counted as nothing, it would read as "0 tested, 0 found", a pass."""
    failed = [result for result in results if result.error is not None and result.column is not None]
    if not failed:
        return
    present = {str(label) for label in dataset.to_dataframe().columns}
    for result in failed:
        names = [result.column] if not isinstance(result.column, str) else result.column.split(", ")
        missing = [name for name in names if str(name) not in present]
        if missing:
            raise ValueError(f"Expectation {result.name} names the column {plain(missing[0])!r}, which the dataset "
                           f"does not have (its columns: {', '.join(sorted(present))})")


def _labels_by_text(dataset: AbstractDataset) -> dict:
    """The dataset's column labels that are not text, under the text the library names them by."""
    labels = [*dataset.feature_names, dataset.target_name, getattr(dataset, "protected_name", None)]
    return {str(label): label for label in labels if label is not None and not isinstance(label, str)}


def _counts_rows(result: ExpectationResult) -> bool:
    """Whether ``result`` is judged by its rows: it names the rows it looked at and those that broke it, and
    either passed or names at least one such row. Any other result (a mean, a distinct count, a set of
    distinct values, or a failure no row accounts for) judges the column or table whole."""
    if result.count is None or result.failed is None:
        return False
    return bool(result.success) or result.failed > 0


def _add_whole_check(pipeline: Pipeline, aggregate: IssueAggregate, result: ExpectationResult) -> None:
    """Count a check that judges its column whole as one test, and a failed one as one issue that says
    what it observed against its bounds. A check the library could not evaluate is not counted (its
    result says so in a warning)."""
    if result.success:
        aggregate.add_issue_tested()
        return
    observed = result.observed
    number = plain(observed)
    issue = Issue(
        name=result.name,
        feature=result.column,
        segment=ALL_SEGMENT,
        threshold=result.threshold,
        metric_value=float(number) if _real(number) else math.nan,
        value=observed,
        error_overview=_failure_text(result),
    )
    aggregate.add_issue_found(issue)
    pipeline.add_issue(issue)


def _real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _failure_text(result: ExpectationResult) -> str:
    """``expect_column_mean_to_be_between on column 'income' failed: observed 50.2, expected between 500
    and 600``; the bounds part names only the bounds the check has."""
    where = "the table" if result.column is None else f"column {plain(result.column)!r}"
    observed = "nothing it could report" if result.observed is None else _SHORT.repr(result.observed)
    text = f"{result.name} on {where} failed: observed {observed}"
    lower, upper = (_bound(value) for value in result.threshold)
    if lower is not None and upper is not None:
        text += f", expected between {lower} and {upper}"
    elif lower is not None:
        text += f", expected at least {lower}"
    elif upper is not None:
        text += f", expected at most {upper}"
    return text


# The observed value as the text quotes it: a set check's list of values outside the set may be long.
_SHORT = reprlib.Repr(maxlevel=3, maxlist=10, maxtuple=10, maxdict=10, maxset=10, maxstring=80, maxother=80)


def _bound(value: Any) -> Any:
    value = plain(value)
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    return value


def _add_failing_rows(pipeline: Pipeline, aggregate: IssueAggregate, result: ExpectationResult) -> None:
    """One issue per failing row of ``result``, built while the pipeline still keeps issues.

    The first is always built, so the issue model checks the result's threshold; once the
    pipeline's list is full the remaining rows are only counted, as the issues the pipeline
    would drop would have been.
    """
    remaining = int(result.failed)
    built = False
    while remaining > 0 and (not built or len(pipeline.issues) < pipeline.issue_storage_limit):
        issue = Issue(name=result.name, feature=result.column, segment=ALL_SEGMENT, threshold=result.threshold)
        aggregate.add_issue_found(issue)
        pipeline.add_issue(issue)
        built = True
        remaining -= 1
    if remaining > 0:
        # Every issue of one result carries the same fields, so counting the rest in one
        # step is what one add_issue_found per issue would do.
        aggregate.total_issues_tested += remaining
        aggregate.issues_found += remaining


class GEPipeline(Pipeline):
    """Pipeline for running GE expectations against the dataset"""

    TYPE = "data"

    def __init__(
        self,
        *,
        dataset: AbstractDataset,
        validator: Any = None,
        context: Any = None,
        suite_name: Optional[str] = None,
        results: Any = None,
        json_suite: Optional[List[JsonExpectation]] = None,
    ):
        step = GEStep(
            dataset=dataset,
            validator=validator,
            context=context,
            suite_name=suite_name,
            results=results,
            json_suite=json_suite,
        )
        super().__init__(steps=[step])
