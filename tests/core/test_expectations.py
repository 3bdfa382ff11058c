"""Validators per dataset, JSON suites, result normalisation and profile-derived expectations, on the real Great Expectations."""

import gc
import logging
import math
import subprocess
import sys
import weakref
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core import _gx_adapter, expectations
from vexo_lanthor.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from vexo_lanthor.core.datasets.pandas import SimplePandasDataset
from vexo_lanthor.core.expectations import (
    DATASET_NAME,
    EXPECTATION_SUITE_NAME,
    ExpectationResult,
    add_json_suite_to_validator,
    expectations_from_data_profile,
    get_context,
    get_expectation_results,
    get_min_max_threshold,
    get_validator,
)


def make_dataset(n=20, offset=0):
    frame = pd.DataFrame({"age": np.arange(n, dtype=float) + offset, "sex": ["F", "M"] * (n // 2)})
    return SimplePandasDataset(x_train=frame, y_train=pd.Series(np.arange(n) % 2, name="target"), feature_names=["age", "sex"],
                               categorical_features=["sex"], continuous_features=["age"])


def suite_types(validator):
    return [e.type for e in validator.get_expectation_suite(discard_failed_expectations=False).expectation_configurations]


@pytest.fixture(scope="module")
def gx():
    library = _gx_adapter.load()
    assert library is not None
    return library.gx


def run_child(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


# ---------------------------------------------------------------------- loading


@pytest.mark.slow
def test_importing_the_integration_loads_no_great_expectations():
    result = run_child(
        "import sys\n"
        "import vexo_lanthor.core.expectations, vexo_lanthor.core.pipelines.ge_pipeline\n"
        "print('great_expectations' in sys.modules)"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def test_without_the_library_only_building_a_validator_fails():
    result = run_child(
        "import sys\n"
        "sys.modules['great_expectations'] = None\n"
        "from vexo_lanthor.core import expectations as ex\n"
        "assert ex.gx is ex.NO_GE_MODULE\n"
        "try:\n"
        "    ex.get_validator(object())\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "Great Expectations module must be installed to use this functionality"


def test_gx_resolves_to_the_library(gx):
    assert expectations.gx is gx


# ---------------------------------------------------------------------- validators


@pytest.mark.parametrize("not_a_dataset", [pd.DataFrame(), None, object()])
def test_only_pandas_datasets_get_a_validator(not_a_dataset):
    with pytest.raises(TypeError, match="^We can only operate on VEXO Pandas datasets$"):
        get_validator(not_a_dataset)


def test_a_held_validator_is_returned_with_its_expectations_whatever_the_context():
    dataset = make_dataset()
    validator = get_validator(dataset)
    assert validator.interactive_evaluation is False
    add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "age"}])
    other_context = _gx_adapter.new_in_memory_context()
    again = get_validator(dataset, other_context)
    assert again is validator
    assert suite_types(again) == ["expect_column_values_to_not_be_null"]
    assert get_context(dataset) is validator.data_context
    assert _gx_adapter.datasource_names(other_context) == []


def test_the_map_keeps_no_validator_alive():
    dataset = make_dataset()
    validator = get_validator(dataset)
    add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": "age"}])
    first, first_context = weakref.ref(validator), weakref.ref(validator.data_context)
    del validator
    gc.collect()
    assert first() is None and first_context() is None
    assert dataset not in expectations._VALIDATORS_BY_DATASET
    fresh = get_validator(dataset)
    assert suite_types(fresh) == []


@pytest.mark.parametrize("context", [None, False, 0, ""])
def test_an_absent_context_means_a_new_in_memory_one(context):
    validator = get_validator(make_dataset(), context)
    assert type(validator.data_context).__name__ == "EphemeralDataContext"
    assert _gx_adapter.datasource_names(validator.data_context) == [DATASET_NAME]


def test_two_datasets_share_one_source_and_asset_of_a_callers_context():
    context = _gx_adapter.new_in_memory_context()
    first, second = make_dataset(10), make_dataset(10, offset=100)
    v1, v2 = get_validator(first, context), get_validator(second, context)
    assert _gx_adapter.datasource_names(context) == [DATASET_NAME]
    assert _gx_adapter.asset_names(_gx_adapter.get_datasource(context, DATASET_NAME)) == [DATASET_NAME]
    pd.testing.assert_frame_equal(v1.active_batch.data.dataframe, first.to_dataframe())
    pd.testing.assert_frame_equal(v2.active_batch.data.dataframe, second.to_dataframe())


def test_contexts_made_here_never_become_current_and_a_callers_current_one_stays(gx):
    from great_expectations.data_context.data_context.context_factory import project_manager

    held = project_manager._ProjectManager__project
    try:
        project_manager.set_project(None)
        validator = get_validator(make_dataset())
        installed = project_manager.get_current_project()
        assert installed is not validator.data_context
        callers = gx.get_context(mode="ephemeral")
        get_validator(make_dataset())
        assert project_manager.get_current_project() is callers
    finally:
        project_manager.set_project(held)


# ---------------------------------------------------------------------- JSON suites


class RecordingValidator:
    """Records the expectations applied to it by name."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("expect_"):
            return lambda **kwargs: self.calls.append((name, kwargs))
        raise AttributeError(name)


@pytest.mark.parametrize(
    "suite, calls",
    [
        ([], []),
        ([{}, {}], []),
        ([{"expect_column_values_to_not_be_null": "age"}], [("expect_column_values_to_not_be_null", {"column": "age"})]),
        ([{"expect_a": ["a", "b"]}], [("expect_a", {"column": ["a", "b"]})]),
        ([{"expect_a": None}], [("expect_a", {"column": None})]),
        ([{"expect_a": {"column": "x", "mostly": 0.5}, "expect_b": 3}],
         [("expect_a", {"column": "x", "mostly": 0.5}), ("expect_b", {"column": "3"})]),
    ],
)
def test_suite_entries_apply_in_order_with_the_column_shorthand(suite, calls):
    validator = RecordingValidator()
    add_json_suite_to_validator(validator, suite)
    assert validator.calls == calls


def test_an_unknown_expectation_stops_the_suite_and_keeps_what_was_applied():
    from great_expectations.exceptions import ExpectationNotFoundError

    validator = get_validator(make_dataset())
    suite = [{"expect_column_values_to_not_be_null": "age"}, {"expect_no_such_thing": "age"},
             {"expect_column_values_to_not_be_null": "sex"}]
    with pytest.raises(ExpectationNotFoundError):
        add_json_suite_to_validator(validator, suite)
    assert suite_types(validator) == ["expect_column_values_to_not_be_null"]


@pytest.mark.parametrize("name", ["save_expectation_suite", "remove_expectation", "head", "Expect_column_values_to_not_be_null"])
def test_only_expectation_names_are_applied(name, tmp_path):
    validator = RecordingValidator()
    validator.save_expectation_suite = lambda **kwargs: (tmp_path / "written").write_text("x")
    suite = [{"expect_a": "age"}, {name: {"filepath": str(tmp_path / "suite.json")}}, {"expect_b": "age"}]
    with pytest.raises(AttributeError, match="is not an expectation"):
        add_json_suite_to_validator(validator, suite)
    assert validator.calls == [("expect_a", {"column": "age"})]
    assert list(tmp_path.iterdir()) == []


def test_gx_argument_errors_pass_unchanged():
    validator = get_validator(make_dataset())
    with pytest.raises(Exception) as raised:
        add_json_suite_to_validator(validator, [{"expect_column_values_to_not_be_null": {"column": "age", "mostly": 1.5}}])
    assert "mostly" in str(raised.value)


@pytest.mark.parametrize(
    "condition, query",
    [
        ('"sex" = "F"', "`sex` == 'F'"),
        ('"age group" = "it\'s"', "`age group` == \"it's\""),
        ('"age" = 3', "`age` == 3"),
        ('"score" = -1.5e-05', "`score` == -1.5e-05"),
        ('"flag" = True', "`flag` == True"),
        ('"age" = nan', "`age`.isna()"),
        ('"sex" = None', "`sex`.isna()"),
        ('"when" = NaT', "`when`.isna()"),
        # Not the profile form: handed on as written.
        ("`age` > 3", "`age` > 3"),
        ('"age" = inf', '"age" = inf'),
        ('"day" = 2020-01-01 00:00:00', '"day" = 2020-01-01 00:00:00'),
    ],
)
def test_profile_row_conditions_become_pandas_queries(condition, query):
    assert _gx_adapter.profile_condition_as_query(condition) == query


def test_a_rewritten_condition_leaves_the_suite_entry_unchanged():
    validator = get_validator(make_dataset())
    arguments = {"column": "age", "min_value": 0, "max_value": 5, "row_condition": '"sex" = "F"'}
    add_json_suite_to_validator(validator, [{"expect_column_values_to_be_between": arguments}])
    assert arguments["row_condition"] == '"sex" = "F"'
    stored = validator.get_expectation_suite(discard_failed_expectations=False).expectation_configurations[0]
    assert stored.kwargs["row_condition"]["pass_through_filter"] == "`sex` == 'F'"


# ---------------------------------------------------------------------- results


def expectation_result(kind, kwargs, success=False, result=None, exception_info=None):
    return SimpleNamespace(
        success=success,
        expectation_config=SimpleNamespace(type=kind, kwargs=kwargs),
        result=result if result is not None else {},
        exception_info=exception_info or {"raised_exception": False, "exception_message": None},
    )


def run_result(*validation_results):
    return SimpleNamespace(run_results={i: SimpleNamespace(results=list(r)) for i, r in enumerate(validation_results)})


def test_no_validation_results_give_an_empty_list():
    assert get_expectation_results(run_result()) == []


def test_only_the_first_validation_result_is_read_and_each_expectation_normalised():
    first = [
        expectation_result("expect_between", {"column": "age", "column_list": ["x"], "min_value": 0, "max_value": 120},
                           result={"element_count": 100, "unexpected_count": 3}),
        expectation_result("expect_compound", {"column_list": ["a", "b"]}, success=True,
                           result={"element_count": 10, "unexpected_count": 0}),
        expectation_result("expect_table_rows", {"min_value": None}),
    ]
    second = [expectation_result("expect_other", {"column": "z"})]
    results = get_expectation_results(run_result(first, second))
    assert results[0] == ExpectationResult(False, "expect_between", "age", 100, 3, (0, 120))
    assert results[1] == ExpectationResult(True, "expect_compound", "a, b", 10, 0, results[1].threshold)
    assert all(math.isnan(bound) for bound in results[1].threshold)
    assert results[2][:5] == (False, "expect_table_rows", None, None, None)
    assert results[2].threshold[0] is None and math.isnan(results[2].threshold[1])
    assert len(results) == 3


def test_an_expectation_that_could_not_be_evaluated_is_named_in_one_warning(caplog):
    failure = {"metric-id": {"raised_exception": True, "exception_message": 'The column "nope" does not exist.'}}
    results = [expectation_result("expect_not_null", {"column": "nope"}, exception_info=failure),
               expectation_result("expect_not_null", {"column": "age"})]
    with caplog.at_level(logging.WARNING, logger="vexo_lanthor.core.expectations"):
        get_expectation_results(run_result(results))
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert "expect_not_null" in warnings[0] and "'nope'" in warnings[0] and "does not exist" in warnings[0]


@pytest.mark.parametrize(
    "kwargs, threshold",
    [
        ({"min_value": 1, "max_value": 5, "mostly": 0.9}, (1, 5)),
        ({"max_value": 5, "max_other": 7}, (math.nan, 7)),
        ({"min_value": None}, (None, math.nan)),
        ({"column": "a", "Min_value": 1}, (math.nan, math.nan)),
    ],
)
def test_threshold_pairs_come_from_min_and_max_keywords(kwargs, threshold):
    found = get_min_max_threshold(kwargs)
    assert len(found) == len(threshold) == 2
    for got, expected in zip(found, threshold):
        assert (got is None and expected is None) or got == expected or (math.isnan(got) and math.isnan(expected))


# ---------------------------------------------------------------------- profile expectations


def test_a_categorical_profile_gives_a_distinct_count_range_and_the_missing_share():
    record = FeatureDataProfile(feature="c", type=FeatureType.Categorical, distinct_values=20,
                                missing_values_percentage=0.05)
    assert expectations_from_data_profile(record, 0.1) == [
        {"expect_column_unique_value_count_to_be_between": {"column": "c", "min_value": 18.0, "max_value": 22.0,
                                                            "row_condition": None, "result_format": "COMPLETE"}},
        {"expect_column_values_to_not_be_null": {"column": "c", "mostly": 0.95}},
    ]


def test_a_continuous_profile_gives_its_exact_range_with_the_margin_as_mostly():
    record = FeatureDataProfile(feature="age", minimum=18, maximum=90, condition='"sex" = "F"')
    between, not_null = expectations_from_data_profile(record)
    assert list(between) == ["expect_column_values_to_be_between"]
    assert list(between["expect_column_values_to_be_between"].items()) == [
        ("column", "age"), ("min_value", 18), ("max_value", 90), ("mostly", 0.9),
        ("row_condition", '"sex" = "F"'), ("result_format", "COMPLETE")]
    assert not_null == {"expect_column_values_to_not_be_null": {"column": "age", "mostly": 0.9}}


@pytest.mark.parametrize(
    "distinct, margin, kind, bounds, mostly",
    [
        (15, 0.1, FeatureType.Categorical, (13.5, 16.5), 0.9),
        (0, 0.1, FeatureType.ID, (0, 0), 0.9),
        (10, 0.0, None, (10, 10), 1),
        (10, 1.0, FeatureType.Date, (0, 20), 0),
        (10, -0.5, FeatureType.Categorical, (5, 15), 1.5),
    ],
)
def test_distinct_count_bounds_follow_the_margin(distinct, margin, kind, bounds, mostly):
    record = FeatureDataProfile(feature="f", type=kind, distinct_values=distinct)
    counted, not_null = expectations_from_data_profile(record, margin)
    arguments = counted["expect_column_unique_value_count_to_be_between"]
    assert (arguments["min_value"], arguments["max_value"]) == bounds
    assert not_null["expect_column_values_to_not_be_null"]["mostly"] == mostly


def test_a_continuous_profile_without_values_keeps_nan_bounds():
    between, _ = expectations_from_data_profile(FeatureDataProfile(feature="f"), 0.0)
    arguments = between["expect_column_values_to_be_between"]
    assert math.isnan(arguments["min_value"]) and math.isnan(arguments["max_value"]) and arguments["mostly"] == 1
