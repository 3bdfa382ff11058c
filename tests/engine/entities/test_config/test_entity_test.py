"""The catalogue test record: validation, identity, serialised forms, binding, ranking and built-in lookup."""

import copy
import json

import pandas as pd
import pytest
from pydantic import ValidationError
from support.scan_results import ScanResultStandIn, frame_state, model_state

import vexo_lanthor.engine.entities.test_config as test_config_package
from vexo_lanthor.engine.entities.test_config import Category, EntityTest, TestFeatureType
from vexo_lanthor.engine.entities.test_config.entity_test import TestCondition
from vexo_lanthor.engine.implementations.vexo_tests.vexo_test_mappings import VEXO_TEST_MAPPING

REQUIRED = {
    "name": "z_score",
    "category": "univariate",
    "parameters": {"dataset": 1, "threshold": 3.0},
    "number_of_datasets_required": 1,
    "number_of_models_required": 0,
    "description": "Outliers by z-score",
    "feature_type": ["numerical"],
    "version": "2.0.0",
    "active": True,
}


def entity(**changes):
    return EntityTest.model_validate({**REQUIRED, **changes})


def test_package_exports_three_names():
    assert sorted(test_config_package.__all__) == ["Category", "EntityTest", "TestFeatureType"]


def test_required_keys_alone_give_the_defaults():
    first, second = entity(), entity()
    assert first.alias == "z_score"
    assert first.metadata == {} and first.metadata is not second.metadata
    assert first.requires_dataset_features is False and first.condition is None and first.vaz_eligible is True
    assert first.category is Category.UNIVARIATE and first.feature_type == [TestFeatureType.NUMERICAL]
    assert first._rank is None and first._has_train_validation_dataset is None


def test_missing_and_wrong_fields_are_listed_together():
    data = {**REQUIRED, "category": "GENERAL", "version": "two", "alias": None}
    del data["active"]
    with pytest.raises(ValidationError) as raised:
        EntityTest.model_validate(data)
    assert {error["loc"][0] for error in raised.value.errors()} == {"category", "version", "alias", "active"}


def test_condition_defaults_and_null():
    condition = entity(
        condition={"number_of_datasets_required": 1, "number_of_models_required": 0,
                   "minimum_number_of_dataset_features": 2}
    ).condition
    assert condition == TestCondition(number_of_datasets_required=1, number_of_models_required=0,
                                      minimum_number_of_dataset_features=2)
    assert condition.minimum_number_of_dataset_id_features == 0 and condition.requires_parents is False
    assert entity(condition=None).condition is None


def test_dict_and_json_forms():
    record = entity(unknown_key=5, condition={"number_of_datasets_required": 1, "number_of_models_required": 0,
                                              "minimum_number_of_dataset_features": 2})
    as_dict = record.to_dict()
    assert len(as_dict) == 13 and "version" not in as_dict
    assert as_dict["category"] is Category.UNIVARIATE
    assert as_dict["condition"] == {"number_of_datasets_required": 1, "number_of_models_required": 0,
                                    "minimum_number_of_dataset_features": 2,
                                    "minimum_number_of_dataset_id_features": 0, "requires_parents": False}
    text = record.to_json()
    assert " " not in text.replace("Outliers by z-score", "")
    parsed = json.loads(text)
    assert list(parsed) == list(EntityTest.model_fields)
    assert parsed["version"] == "2.0.0" and parsed["category"] == "univariate"
    assert EntityTest.model_validate_json(text) == record


@pytest.mark.parametrize(
    ("first", "second", "equal"),
    [
        ({}, {"name": "other", "alias": "z_score", "description": "other"}, True),
        ({}, {"parameters": {"dataset": 2, "threshold": 3.0}}, False),
        ({}, {"version": "2.0.1"}, False),
        # The alias and version are compared as a pair, never as one joined text.
        ({"alias": "a1", "version": "2.0.0"}, {"alias": "a", "version": "12.0.0"}, False),
    ],
)
def test_equality(first, second, equal):
    assert (entity(**first) == entity(**second)) is equal


def test_a_mapping_is_never_equal():
    assert entity() != {**REQUIRED, "alias": "z_score"}


def test_hash_follows_every_serialised_field():
    assert hash(entity()) == hash(entity())
    assert len({entity(), entity()}) == 1
    assert hash(entity(description="changed")) != hash(entity())


def test_copies_carry_the_cached_values():
    record = entity()
    record._rank, record._has_train_validation_dataset = 3, True
    for duplicate in (copy.copy(record), copy.deepcopy(record), record.model_copy()):
        assert duplicate._rank == 3 and duplicate._has_train_validation_dataset is True


def test_update_parameters_keeps_binding_records():
    first, second = frame_state(pd.DataFrame({"a": [1]}), "df", line_no=4), frame_state(pd.DataFrame(), "y")
    record = entity(metadata={"kept": 1})
    record.update_parameters(first, "dataset")
    record.update_parameters(second, "dataset")
    record.update_parameters(first, "comparison_dataset")
    assert record.parameters["dataset"] == second.object_id
    assert record.metadata["kept"] == 1
    assert record.metadata["parameters"]["comparison_dataset"] == {
        "names": ["df"], "line_no": 4, "state_id": str(first.state_id)}
    assert record.metadata["parameters"]["dataset"]["state_id"] == str(second.state_id)
    record.metadata["parameters"] = "not a mapping"
    with pytest.raises(TypeError):
        record.update_parameters(first, "dataset")


def test_create_entity_binds_a_copy():
    state = frame_state(pd.DataFrame({"a": [1]}), "df", line_no=7)
    template = entity(metadata={"old": True})
    bound = template.create_entity(state, ["a"])
    assert bound.parameters == {"dataset": state.object_id, "threshold": 3.0, "features": ["a"]}
    assert bound.metadata == {"parameters": {"dataset": {"names": ["df"], "line_no": 7,
                                                         "state_id": str(state.state_id)}}}
    assert template.parameters == REQUIRED["parameters"] and template.metadata == {"old": True}
    unbound = entity(parameters={"rule_logic": "a > 1"})
    duplicate = unbound.create_entity(state, ["a"])
    assert duplicate == unbound and duplicate is not unbound and duplicate.parameters is not unbound.parameters


def test_details():
    assert entity(parameters={"dataset": 42}).get_test_details() == {
        "test_name": "z_score", "description": "Outliers by z-score", "dataset_object_id": "42",
        "comparison_dataset_object_id": None, "model_object_id": None}


@pytest.fixture
def scan():
    training, labels = frame_state(pd.DataFrame({"a": [1, 2]}), "x"), frame_state(pd.DataFrame({"y": [0, 1]}), "y")
    validation, validation_labels = frame_state(pd.DataFrame({"a": [3]}), "xv"), frame_state(pd.DataFrame({"y": [1]}), "yv")
    model = model_state("clf", training_dataset=training, training_labels=labels,
                        validation_dataset=[validation], validation_labels=[validation_labels])
    return ScanResultStandIn(training, labels, validation, validation_labels, model)


def general(**changes):
    return entity(category="general", **changes)


@pytest.mark.parametrize(
    ("make", "rank"),
    [
        (lambda s: entity(category="model", number_of_models_required=0, parameters={}), 1),
        (lambda s: general(number_of_models_required=1, parameters={}), 2),
        (lambda s: general(parameters={"dataset": s.states[3].object_id}), 3),
        (lambda s: general(parameters={"dataset": s.states[0].object_id}), 3),
        # Without a required dataset the bindings are not looked at.
        (lambda s: general(number_of_datasets_required=0, parameters={"dataset": s.states[0].object_id}), 4),
        (lambda s: entity(parameters={"dataset": s.states[0].object_id}), 4),
        (lambda s: general(parameters={"dataset": str(s.states[0].object_id)}), 4),
        (lambda s: general(parameters={"dataset": None}), 4),
    ],
)
def test_rank(scan, make, rank):
    assert make(scan).get_test_rank(scan) == rank


def test_rank_of_a_scan_without_models_and_the_cache(scan):
    record = general(parameters={"dataset": scan.states[0].object_id})
    assert record.get_test_rank(ScanResultStandIn()) == 4
    assert record._has_train_validation_dataset is False
    queries = scan.model_queries
    assert record.get_test_rank(scan) == 4 and record.has_train_validation_dataset(scan) is False
    assert scan.model_queries == queries


def test_a_none_parameter_matches_missing_training_data():
    empty = frame_state(pd.DataFrame({"a": []}))
    record = general(parameters={"dataset": None})
    assert record.get_test_rank(ScanResultStandIn(model_state(training_dataset=empty))) == 3


def test_failing_scan_caches_nothing():
    class Broken:
        def get_models(self):
            raise RuntimeError("store closed")

    record = general(parameters={"dataset": 1})
    with pytest.raises(RuntimeError):
        record.get_test_rank(Broken())
    assert record._rank is None and record._has_train_validation_dataset is None


def test_builtin_lookup():
    assert entity().test is VEXO_TEST_MAPPING["z_score"]
    assert entity(alias="pandas_logic_test").test is VEXO_TEST_MAPPING["pandas_logic_test"]
    assert entity(alias="no_such_test").test is None
