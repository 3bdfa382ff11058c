"""Great Expectations integration: one validator per live pandas dataset, JSON expectation suites, normalised checkpoint results and expectations derived from feature profiles.

The library itself is reached only through `_gx_adapter` and loaded at first use, so importing
this module stays cheap and works without it.
"""

from __future__ import annotations

import datetime
import decimal
import logging
import math
import warnings
import weakref
from collections.abc import Mapping, Sequence
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

import numpy as np
import pandas as pd

from vexo_lanthor._ordering import plain
from vexo_lanthor.core import _gx_adapter
from vexo_lanthor.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from vexo_lanthor.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
from vexo_lanthor.core.datasets.utils import LostDigitsWarning

logger = logging.getLogger(__name__)

NO_GE_MODULE = object()

DATASET_NAME = "VEXO Dataset"
DATA_ASSET_NAME = "dataset"
EXPECTATION_SUITE_NAME = "vexo-expectations"

# One validator per live dataset; the map keeps no validator alive.
_VALIDATORS_BY_DATASET: "weakref.WeakValueDictionary[Any, Any]" = weakref.WeakValueDictionary()

# A suite entry: expectation name -> keyword arguments, or a single value meaning "column".
JsonExpectation = Dict[str, Union[Dict[str, Any], Any]]

_LIBRARY_NAMES = ("DataContextConfig", "InMemoryStoreBackendDefaults", "EphemeralDataContext")


def __getattr__(name: str) -> Any:
    # `gx` and the context classes resolve at first use: importing the library takes seconds.
    if name == "gx":
        library = _gx_adapter.load()
        value = NO_GE_MODULE if library is None else library.gx
        globals()["gx"] = value
        return value
    if name in _LIBRARY_NAMES:
        library = _gx_adapter.load()
        if library is not None:
            return getattr(library, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _ge_module() -> Any:
    return globals()["gx"] if "gx" in globals() else __getattr__("gx")


def get_validator(dataset: BasePandasDatasetMixin, context: Any = None) -> Any:
    """The Great Expectations validator of ``dataset``, bound to the suite `EXPECTATION_SUITE_NAME`.

    While some caller holds it, every request for the dataset returns that validator,
    whatever ``context`` is given; otherwise a new one is built in ``context`` or, when that
    is absent, in a new in-memory context.
    """
    if _ge_module() is NO_GE_MODULE:
        raise ImportError("Great Expectations module must be installed to use this functionality")
    if not isinstance(dataset, BasePandasDatasetMixin):
        raise TypeError("We can only operate on VEXO Pandas datasets")
    validator = _VALIDATORS_BY_DATASET.get(dataset)
    if validator is not None:
        return validator
    if not context:
        context = _gx_adapter.new_in_memory_context()
    batch_request = _get_batch_request(dataset, context)
    _gx_adapter.add_or_update_expectation_suite(context, EXPECTATION_SUITE_NAME)
    # 1.x takes the data source and asset from the batch request; the request decides the data.
    validator = _gx_adapter.get_validator(context, batch_request, EXPECTATION_SUITE_NAME)
    validator.interactive_evaluation = False
    _VALIDATORS_BY_DATASET[dataset] = validator
    return validator


def get_context(dataset: BasePandasDatasetMixin) -> Any:
    """Return the associated context for an expectation validator"""
    return _gx_adapter.data_context(get_validator(dataset))


def _get_batch_request(dataset: BasePandasDatasetMixin, context: Any) -> Any:
    """A batch request over a new frame of ``dataset``'s rows, registered in ``context``.

    A context holds one pandas data source and one data frame asset, both named
    `DATASET_NAME`, however many datasets pass through it.
    """
    if DATASET_NAME not in _gx_adapter.datasource_names(context):
        _gx_adapter.add_pandas_datasource(context, DATASET_NAME)
    datasource = _gx_adapter.get_datasource(context, DATASET_NAME)
    if DATASET_NAME not in _gx_adapter.asset_names(datasource):
        _gx_adapter.add_dataframe_asset(datasource, DATASET_NAME)
    data_asset = _gx_adapter.get_asset(datasource, DATASET_NAME)
    return _gx_adapter.build_batch_request(data_asset, _spans_as_seconds(dataset.to_dataframe()))


def _spans_as_seconds(frame: Any) -> Any:
    """The rows with each time span column as its seconds (NaN where missing), the number a data profile
    holds a span as: the checks' library can neither hold a span bound nor order a span against a number."""
    spans = [position for position, dtype in enumerate(frame.dtypes) if getattr(dtype, "kind", None) == "m"]
    if not spans:
        return frame
    frame = frame.copy()
    for position in spans:
        frame.isetitem(position, frame.iloc[:, position].dt.total_seconds())
    return frame


_ENTRY_SHAPE = ("a mapping of expectation name to its arguments (or to a column name), such as "
               "{'expect_column_values_to_not_be_null': 'income'}")


def check_json_suite(json_suite: Any) -> None:
    """Refuse a suite of the wrong shape with a ``ValueError`` naming the entry's position and what was expected.

    A suite is a list of entries, each a mapping of expectation names (text) to their
    arguments: a mapping of keyword arguments, or a single value meaning "column".
    """
    if isinstance(json_suite, (str, bytes, Mapping)) or not isinstance(json_suite, Sequence):
        raise ValueError(f"The expectation suite is a {type(json_suite).__name__}: expected a list of entries, "
                         f"each {_ENTRY_SHAPE}.")
    for position, entry in enumerate(json_suite):
        if not isinstance(entry, Mapping):
            raise ValueError(f"Entry {position} of the expectation suite is {entry!r} "
                             f"({type(entry).__name__}): expected {_ENTRY_SHAPE}.")
        for name in entry:
            if not isinstance(name, str):
                raise ValueError(f"Entry {position} of the expectation suite names the expectation {name!r} "
                                 f"({type(name).__name__}): expected the expectation's name as text.")


def add_json_suite_to_validator(validator: Any, json_suite: List[JsonExpectation]) -> None:
    """Apply a JSON representation of an expecation suite to a validator

    The whole suite is checked first (`check_json_suite`): a malformed entry adds nothing.
    """
    check_json_suite(json_suite)
    for json_expectation in json_suite:
        for expectation_name, args in json_expectation.items():
            if not isinstance(args, dict):
                args = {"column": args}
            if _without_range(args):
                # The profile of a feature (or group) without values has NaN extremes; the library
                # refuses a range without bounds, which would end the whole scan.
                logger.warning("Expectation %s on column %r (row condition %s) has no range to check: its "
                               "minimum and maximum are NaN", expectation_name, args.get("column"),
                               args.get("row_condition"))
                continue
            _gx_adapter.apply_expectation(validator, expectation_name, args)


def _is_nan(value: Any) -> bool:
    return isinstance(value, float) and math.isnan(value)


def _without_range(args: Dict[str, Any]) -> bool:
    return _is_nan(args.get("min_value")) and _is_nan(args.get("max_value"))


# ---------------------------------------------------------------------- results


class ExpectationResult(NamedTuple):
    """Normalised expectation result"""

    success: bool
    name: str
    column: Optional[str]
    count: Optional[int]
    failed: Optional[int]
    threshold: Tuple[Any, Any]
    # What a check that judges the column whole saw (its mean, its distinct count, the values outside
    # its set); None for a check that counts rows.
    observed: Any = None
    # The library's text when it could not evaluate the expectation at all.
    error: Optional[str] = None


def get_expectation_results(run_results: Any) -> List[ExpectationResult]:
    """One `ExpectationResult` per expectation of the run's first validation result, in run order.

    An expectation the library could not evaluate (a column the data lacks, say) reports
    no counts; a warning names it so that a misspelt suite does not pass unnoticed.
    """
    validation_results = _gx_adapter.list_validation_results(run_results)
    if not validation_results:
        return []
    results = []
    for expectation_result in validation_results[0].results:
        config = expectation_result.expectation_config
        kwargs = config.kwargs
        if "column" in kwargs:
            column = kwargs["column"]
        elif "column_list" in kwargs:
            column = ", ".join(kwargs["column_list"])
        else:
            column = None
        name = _gx_adapter.expectation_type(config)
        problem = _gx_adapter.evaluation_error(expectation_result)
        if problem is not None:
            logger.warning("Expectation %s on column %r could not be evaluated: %s", name, column, problem)
        outcome = expectation_result.result
        results.append(
            ExpectationResult(
                success=expectation_result.success,
                name=name,
                column=column,
                count=outcome.get("element_count"),
                failed=outcome.get("unexpected_count"),
                threshold=get_min_max_threshold(kwargs),
                observed=None if "element_count" in outcome else observed_value(outcome),
                error=problem,
            )
        )
    return results


# The lists a set check names its offending values in: values outside the set, values of the set not seen.
_OBSERVED_LISTS = (("unexpected_list", "unexpected"), ("partial_unexpected_list", "unexpected"),
                   ("partial_missing_list", "missing"))


def observed_value(outcome: Mapping[str, Any]) -> Any:
    """What a check that judges a column whole observed: the library's observed value (numpy scalars as
    Python values), or, for a set check that gives none, its values outside the set and those of the
    set it did not find, by name (``{"unexpected": ["c"]}``); None when the result shows neither."""
    observed = outcome.get("observed_value")
    if observed is not None:
        return _plain_nested(observed)
    found: Dict[str, Any] = {}
    for key, label in _OBSERVED_LISTS:
        values = outcome.get(key)
        if values and label not in found:
            found[label] = _plain_nested(list(values))
    return found or None


def _plain_nested(value: Any) -> Any:
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return [_plain_nested(item) for item in value.tolist()]
    if isinstance(value, (list, tuple)):
        return type(value)(_plain_nested(item) for item in value)
    if isinstance(value, dict):
        return {key: _plain_nested(item) for key, item in value.items()}
    return value


def get_min_max_threshold(kwargs: Dict[str, Any]) -> Tuple[Any, Any]:
    """Get min/max values for threshold of expectation if any (an instant as its nanoseconds since the
    epoch, the number a data profile holds it as)."""
    minimum: Any = math.nan
    maximum: Any = math.nan
    for key, value in kwargs.items():
        if key.startswith("min_"):
            minimum = _profile_number(value)
        elif key.startswith("max_"):
            maximum = _profile_number(value)
    return minimum, maximum


def _profile_number(value: Any) -> Any:
    if isinstance(value, datetime.datetime):  # the checks' library hands a Timestamp back as a datetime
        value = pd.Timestamp(value)
        return (value if value.tz is not None else value.tz_localize("UTC")).value
    return value


def bound_of_kind(value: Any, dtype: Any, upper: bool) -> Any:
    """A continuous profile's bound (`value`, a number) as a value of the column's kind ``dtype``: an instant
    for instants (the profile holds nanoseconds since the epoch, UTC for a zoned column); a number for any
    other kind, held as the checks' library holds every number bound, a float (`float_bound`). A bound a
    float holds only roughly is widened by that float's own spacing, so the column's own extreme stays
    inside it."""
    if getattr(dtype, "kind", None) != "M":
        # A span is checked as its seconds (see `_spans_as_seconds`), as its profile holds it.
        return float_bound(value, upper)
    if _is_nan(value) or not isinstance(value, (int, float, np.integer, np.floating)):
        return value
    number = value
    rough = isinstance(number, (float, np.floating)) and abs(number) > 2**53
    slack = float(np.spacing(float(number))) if rough else 0.0
    nanoseconds = int(math.ceil(number + slack)) if upper else int(math.floor(number - slack))
    zone = getattr(dtype, "tz", None)
    instant = pd.Timestamp(nanoseconds, unit="ns", tz="UTC")
    return instant.tz_convert(zone) if zone is not None else instant.tz_localize(None)


def float_bound(value: Any, upper: bool) -> Any:
    """A number bound as the float the checks' library turns it into, rounded outward where float64 does not
    hold it (an integer past 2**53, a decimal of many digits): the largest float not above a lower bound, the
    smallest not below an upper one, so that the values it was taken from stay inside it (rounded to the
    nearest float, the maximum 2**63 - 1 of a column becomes 2**63, which every value of the column lies
    below, and all of them fail). A float, a bound float64 holds exactly and anything that is no number are
    returned as they are."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer, decimal.Decimal)):
        return value
    value = int(value) if isinstance(value, np.integer) else value
    if isinstance(value, decimal.Decimal) and not value.is_finite():
        return value
    number = float(value)
    # Python compares an integer or a decimal with a float exactly.
    if upper and number < value:
        return math.nextafter(number, math.inf)
    if not upper and number > value:
        return math.nextafter(number, -math.inf)
    return value


def bounds_in_kinds(expectations: List[JsonExpectation], kinds: Mapping[Any, Any],
                    operation: str = "the data-change checks (scan_data_changes)") -> List[JsonExpectation]:
    """``expectations`` with the range bounds of each column in its kind (``kinds``: label to dtype; see
    `bound_of_kind`): an instant's as instants (a profile holds them as numbers, which such a column never
    compares with), every other number as the float that keeps the profile's extremes inside it.  One warning
    per column of integers whose bound float64 does not hold, naming the column, the check and ``operation``:
    values within a float's spacing past the extremes are inside the range."""
    out = []
    rounded: Dict[Any, None] = {}
    for expectation in expectations:
        arguments = expectation.get("expect_column_values_to_be_between") if isinstance(expectation, dict) else None
        dtype = kinds.get(arguments.get("column")) if isinstance(arguments, dict) else None
        if isinstance(arguments, dict):
            bounds = (arguments.get("min_value"), arguments.get("max_value"))
            low, high = (bound_of_kind(bound, dtype, upper=upper) for bound, upper in zip(bounds, (False, True)))
            if any(_rounded_integer(bound, held) for bound, held in zip(bounds, (low, high))):
                rounded.setdefault(arguments.get("column"), None)
            arguments = dict(arguments, min_value=low, max_value=high)
            expectation = dict(expectation, expect_column_values_to_be_between=arguments)
        out.append(expectation)
    for label in rounded:
        warnings.warn(f"Column '{plain(label)}' holds integers float64 cannot hold: the range check "
                      f"expect_column_values_to_be_between of {operation} bounds them by the floats just outside "
                      f"their extremes", LostDigitsWarning, stacklevel=3)
    return out


def _rounded_integer(bound: Any, held: Any) -> bool:
    return isinstance(bound, (int, np.integer)) and not isinstance(bound, (bool, np.bool_)) \
        and isinstance(held, float) and held != bound


def expectations_from_data_profile(record: FeatureDataProfile, margin: float = 0.1) -> List[JsonExpectation]:
    """Create one or more expectations from a data feature profile

    :param record: the profile of one feature (optionally of one group of rows).
    :param margin: (0.0 - 1.0) Percentage allowable margin of error (0 = no error allowed, 1 = complete error!)
    """
    expectations: List[JsonExpectation] = []
    if record.type == FeatureType.Continuous:
        # The margin does not widen the range: it lets that share of the rows fall outside it.
        expectations.append(
            {
                "expect_column_values_to_be_between": {
                    "column": record.feature,
                    "min_value": record.minimum,
                    "max_value": record.maximum,
                    "mostly": 1 - margin,
                    "row_condition": record.condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    else:
        distinct = record.distinct_values
        error = abs(distinct * margin)
        expectations.append(
            {
                "expect_column_unique_value_count_to_be_between": {
                    "column": record.feature,
                    "min_value": max(0, distinct - error),
                    "max_value": max(distinct, distinct + error),
                    "row_condition": record.condition,
                    "result_format": "COMPLETE",
                }
            }
        )
    missing_share = record.missing_values_percentage if record.missing_values_percentage else margin
    mostly = 1 - missing_share
    if record.missing_values and record.missing_values_percentage:
        # The present share as the check computes it (present over rows): one minus the missing share may round
        # a step above it (1 - 47/400 is 0.8825000000000001), and the same rows would fail their own check.
        rows = round(record.missing_values / record.missing_values_percentage)
        mostly = min(mostly, (rows - record.missing_values) / rows)
    expectations.append(
        {"expect_column_values_to_not_be_null": {"column": record.feature, "mostly": mostly}}
    )
    return expectations


def expectation_of_categories(feature: Any, categories: Sequence[Any], margin: float = 0.1) -> JsonExpectation:
    """The check that a categorical feature keeps to the ``categories`` another dataset held: all but the
    share ``margin`` of its present values lie in that set (a missing value is not a category).

    A distinct-count range alone lets a column keep its count while half its rows take a new category.
    """
    return {
        "expect_column_values_to_be_in_set": {
            "column": feature,
            "value_set": list(categories),
            "mostly": 1 - margin,
            "result_format": "COMPLETE",
        }
    }
