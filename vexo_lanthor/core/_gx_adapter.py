"""The one module that imports Great Expectations (1.x), offering the context, batch, validator, suite and checkpoint calls that the expectations integration and its pipeline need.

Nothing is loaded when this module is imported: the library takes seconds to import, so it is
loaded at the first call that needs it.
"""

from __future__ import annotations

import math
import re
import warnings
from types import SimpleNamespace
from typing import Any, Optional

import numpy as np

from vexo_lanthor._ordering import plain
from vexo_lanthor.core.datasets.pandas.condition_language import quote_column, quote_text

# The prefix every expectation operation of a validator carries; suite entries may name
# nothing else (a validator also has operations that write files or drop expectations).
EXPECTATION_PREFIX = "expect_"
RESULT_FORMAT = "COMPLETE"

_NOT_LOADED = object()
_library: Any = _NOT_LOADED


def load() -> Optional[SimpleNamespace]:
    """The library's entry points (`gx`, the three context classes), or None when it cannot be imported.

    Decided once per process: a later installation is not picked up.
    """
    global _library
    if _library is _NOT_LOADED:
        try:
            import great_expectations as gx
            from great_expectations.data_context import EphemeralDataContext
            from great_expectations.data_context.types.base import (
                DataContextConfig,
                InMemoryStoreBackendDefaults,
                ProgressBarsConfig,
            )
        except ImportError:
            _library = None
        else:
            _library = SimpleNamespace(
                gx=gx,
                DataContextConfig=DataContextConfig,
                InMemoryStoreBackendDefaults=InMemoryStoreBackendDefaults,
                ProgressBarsConfig=ProgressBarsConfig,
                EphemeralDataContext=EphemeralDataContext,
            )
    return _library


def _require() -> SimpleNamespace:
    library = load()
    if library is None:
        raise ImportError("Great Expectations module must be installed to use this functionality")
    return library


def ensure_current_context() -> None:
    """Make sure the library has a process-wide current context.

    Great Expectations 1.x reads stored suites through that context even when the suite
    belongs to another one. When none is set, an empty in-memory one is installed; a
    context the caller made current is never replaced, and the contexts made here for
    datasets never become current.
    """
    library = _require()
    from great_expectations.data_context.data_context.context_factory import project_manager
    from great_expectations.exceptions import DataContextRequiredError

    try:
        project_manager.get_current_project()
    except DataContextRequiredError:
        library.gx.get_context(mode="ephemeral")


# ---------------------------------------------------------------------- contexts and batches


def new_in_memory_context() -> Any:
    """A new `EphemeralDataContext` whose stores all live in memory; no analytics, no progress bars."""
    library = _require()
    ensure_current_context()
    project_config = library.DataContextConfig(
        store_backend_defaults=library.InMemoryStoreBackendDefaults(),
        analytics_enabled=False,
        progress_bars=library.ProgressBarsConfig(globally=False),
    )
    return library.EphemeralDataContext(project_config=project_config)


def datasource_names(context: Any) -> list:
    return list(context.data_sources.all())


def add_pandas_datasource(context: Any, name: str) -> None:
    context.data_sources.add_pandas(name=name)


def get_datasource(context: Any, name: str) -> Any:
    return context.data_sources.all()[name]


def asset_names(datasource: Any) -> list:
    return list(datasource.get_asset_names())


def add_dataframe_asset(datasource: Any, name: str) -> None:
    # A 1.x asset holds no frame of its own: every batch request carries one.
    datasource.add_dataframe_asset(name=name)


def get_asset(datasource: Any, name: str) -> Any:
    return datasource.get_asset(name)


def build_batch_request(asset: Any, frame: Any) -> Any:
    """A batch request over ``frame``, passed by reference; a frame with labels that are not text (a
    table read without a header) is passed as a view whose labels are their text, which is how the
    library and the suites name columns."""
    if not all(isinstance(label, str) for label in frame.columns):
        frame = frame.set_axis(list(text_labels(frame.columns)), axis=1)
    return asset.build_batch_request(options={"dataframe": frame})


def text_labels(labels: Any) -> dict:
    """Each column label under its text, in column order.

    Two labels of one text (``2`` and ``"2"``) are refused, naming them: the library
    could not tell their columns apart.
    """
    found: dict = {}
    for label in labels:
        text = str(plain(label))
        if text in found:
            raise ValueError(
                f"The expectations scan cannot take column labels {_shown(found[text])} and {_shown(label)}: "
                f"Great Expectations names columns by text and both read as '{text}'"
            )
        found[text] = label
    return found


def _shown(label: Any) -> str:
    return repr(plain(label))


# Arguments of an expectation that name one column, and those that name several.
_COLUMN_ARGUMENTS = ("column", "column_A", "column_B")
_COLUMNS_ARGUMENTS = ("column_list", "column_set")


def _integer_label(value: Any) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _label_text(value: Any) -> Any:
    """An integer label as its text (``2`` -> ``"2"``), as the batch names its column; anything else as it is."""
    return str(int(value)) if _integer_label(value) else value


def _column_texts(kwargs: dict) -> dict:
    """``kwargs`` with the integer column labels it names as text, or ``kwargs`` itself."""
    changed: dict = {}
    for name in _COLUMN_ARGUMENTS:
        if _integer_label(kwargs.get(name)):
            changed[name] = _label_text(kwargs[name])
    for name in _COLUMNS_ARGUMENTS:
        values = kwargs.get(name)
        if isinstance(values, (list, tuple, set)) and any(_integer_label(value) for value in values):
            texts = [_label_text(value) for value in values]
            changed[name] = set(texts) if isinstance(values, set) else texts
    return {**kwargs, **changed} if changed else kwargs


# ---------------------------------------------------------------------- suites and validators


def add_or_update_expectation_suite(context: Any, name: str) -> None:
    """Store a new, empty suite under ``name`` in ``context``, replacing one of that name."""
    library = _require()
    ensure_current_context()
    context.suites.add_or_update(library.gx.ExpectationSuite(name=name))


def get_validator(context: Any, batch_request: Any, expectation_suite_name: str) -> Any:
    ensure_current_context()
    return context.get_validator(batch_request=batch_request, expectation_suite_name=expectation_suite_name)


def has_expectation(validator: Any, expectation_name: Any) -> bool:
    """Whether ``validator`` offers the expectation ``expectation_name``; only expectation names count.

    The validator answers an unknown expectation name with the library's own error rather than
    an attribute error.
    """
    if not isinstance(expectation_name, str) or not expectation_name.startswith(EXPECTATION_PREFIX):
        return False
    _require()
    from great_expectations.exceptions import ExpectationNotFoundError

    try:
        getattr(validator, expectation_name)
    except (AttributeError, ExpectationNotFoundError):
        return False
    return True


def apply_expectation(validator: Any, expectation_name: str, kwargs: dict) -> None:
    """Add one expectation to ``validator`` by name, with ``kwargs`` as its keyword arguments.

    Only expectation names are looked up. A text row condition in the form the dataset
    profiles write (``"sex" = "F"``) is handed to the library as the pandas query it
    means, and a column named by a label that is not text (``2``) by its text, as the
    batch names it; ``kwargs`` itself is not changed.
    """
    if not isinstance(expectation_name, str) or not expectation_name.startswith(EXPECTATION_PREFIX):
        raise AttributeError(
            f"{expectation_name!r} is not an expectation: suite entries must name an operation "
            f"starting with {EXPECTATION_PREFIX!r}"
        )
    operation = getattr(validator, expectation_name)
    kwargs = _column_texts(kwargs)
    condition = kwargs.get("row_condition")
    if isinstance(condition, str) and "condition_parser" not in kwargs:
        rewritten = profile_condition_as_query(condition)
        if rewritten != condition:
            kwargs = {**kwargs, "row_condition": rewritten}
    with warnings.catch_warnings():
        # Text row conditions are the form suites carry; 1.x warns about every one.
        warnings.filterwarnings(
            "ignore", message="Passing a string to the row_condition parameter", category=DeprecationWarning
        )
        operation(**kwargs)


def save_expectation_suite(validator: Any) -> None:
    """Store the validator's suite, failed expectations included, in its own context.

    The 1.x validator's own save refuses a suite name its context already holds.
    """
    ensure_current_context()
    suite = validator.get_expectation_suite(discard_failed_expectations=False)
    validator.data_context.suites.add_or_update(suite)


def data_context(validator: Any) -> Any:
    return validator.data_context


# ---------------------------------------------------------------------- profile row conditions

# The row condition a grouped data profile writes: the column in double quotes, " = ",
# then the group's value: text in double quotes, or the value's plain text form.
_PROFILE_CONDITION = re.compile(r'"(?P<column>.*?)" = (?P<value>.+)', re.DOTALL)
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_MISSING_WORDS = frozenset({"nan", "None", "NaT", "<NA>"})
_BOOLEAN_WORDS = frozenset({"True", "False"})


def profile_condition_as_query(condition: str) -> str:
    """The pandas query that a profile's row condition means; any other text is returned unchanged.

    ``"sex" = "F"`` becomes ``\\`sex\\` == 'F'``, ``"age" = 3`` becomes ``\\`age\\` == 3``, and a
    group of missing values (``"age" = nan``) becomes ``\\`age\\`.isna()``.
    """
    match = _PROFILE_CONDITION.fullmatch(condition)
    if match is None:
        return condition
    column, value = match.group("column"), match.group("value")
    if len(value) >= 2 and value.startswith('"') and value.endswith('"'):
        return f"{quote_column(column)} == {quote_text(value[1:-1])}"
    if value in _MISSING_WORDS:
        return f"{quote_column(column)}.isna()"
    if value in _BOOLEAN_WORDS or (_NUMBER.fullmatch(value) and math.isfinite(float(value))):
        return f"{quote_column(column)} == {value}"
    return condition


# ---------------------------------------------------------------------- temporary checkpoints


class TemporaryCheckpoint:
    """A checkpoint registered in a context with its batch definition and validation definition.

    `run` validates the batch that the request's parameters select (the request's own frame);
    `delete_checkpoint` removes all three registrations again.
    """

    def __init__(self, context: Any, name: str, asset: Any, checkpoint: Any, batch_parameters: dict):
        self.context = context
        self.name = name
        self.asset = asset
        self.checkpoint = checkpoint
        self.batch_parameters = batch_parameters

    def run(self) -> Any:
        return self.checkpoint.run(batch_parameters=self.batch_parameters)


def add_or_update_checkpoint(
    context: Any,
    name: str,
    expectation_suite_name: str,
    *,
    validator: Any = None,
    batch_request: Any = None,
) -> TemporaryCheckpoint:
    """Register a checkpoint ``name`` that validates the suite on the batch of a validator or request.

    A checkpoint, validation definition or batch definition of the same name that is
    still registered is replaced. When a registration fails, those made before it are
    removed again.
    """
    library = _require()
    ensure_current_context()
    if validator is not None:
        batch_request = validator.active_batch.batch_request
    asset = get_asset(get_datasource(context, batch_request.datasource_name), batch_request.data_asset_name)
    suite = context.suites.get(expectation_suite_name)
    _remove_registrations(context, asset, name)
    try:
        batch_definition = asset.add_batch_definition_whole_dataframe(name)
        validation = context.validation_definitions.add_or_update(
            library.gx.ValidationDefinition(name=name, data=batch_definition, suite=suite)
        )
        checkpoint = context.checkpoints.add_or_update(
            library.gx.Checkpoint(name=name, validation_definitions=[validation], result_format=RESULT_FORMAT)
        )
    except BaseException:
        _remove_registrations(context, asset, name)
        raise
    return TemporaryCheckpoint(context, name, asset, checkpoint, dict(batch_request.options))


def delete_checkpoint(temporary: TemporaryCheckpoint) -> None:
    _remove_registrations(temporary.context, temporary.asset, temporary.name)


def checkpoint_names(context: Any) -> list:
    return [checkpoint.name for checkpoint in context.checkpoints.all()]


def _remove_registrations(context: Any, asset: Any, name: str) -> None:
    if name in checkpoint_names(context):
        context.checkpoints.delete(name)
    if any(definition.name == name for definition in context.validation_definitions.all()):
        context.validation_definitions.delete(name)
    if any(definition.name == name for definition in asset.batch_definitions):
        asset.delete_batch_definition(name)


# ---------------------------------------------------------------------- run results


def list_validation_results(run_results: Any) -> list:
    """The validation results of a 1.x `CheckpointResult`, in run order."""
    return list(run_results.run_results.values())


def expectation_type(expectation_config: Any) -> str:
    return expectation_config.type


def evaluation_error(expectation_result: Any) -> Optional[str]:
    """The library's exception text when it could not evaluate the expectation, else None.

    The text sits either directly in the result's exception information or, when a metric
    failed, in one entry per metric.
    """
    info = getattr(expectation_result, "exception_info", None)
    if not isinstance(info, dict):
        return None
    entries = [info] if "raised_exception" in info else [v for v in info.values() if isinstance(v, dict)]
    for entry in entries:
        if entry.get("raised_exception"):
            return str(entry.get("exception_message"))
    return None
