"""The shipped test catalogue: a contract with the recommenders, the runner and the RCA configurations.

Every template names a snapshot scan or a built-in test, passes only arguments its implementation
takes, and runs through the test runner when bound the way its recommender binds it.
"""

import copy
import inspect
import uuid
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier
from support.scan_results import ScanResultStandIn, frame_state

from vexo_lanthor.core.measures import DRIFT_MEASURES
from vexo_lanthor.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from vexo_lanthor.core.metrics.categorical_data.metrics import CATEGORICAL_DATA_METRICS_REGISTRY
from vexo_lanthor.core.metrics.distribution_change import DISTRIBUTION_CHANGE_METRICS_REGISTRY
from vexo_lanthor.core.metrics.mixed_datatypes import MIXED_DATATYPES_METRICS_REGISTRY
from vexo_lanthor.core.snapshots.snapshots import SCAN_OPERATIONS, Snapshot
from vexo_lanthor.engine.entities.scanner import ModelState
from vexo_lanthor.engine.entities.test_config import Category, TestFeatureType
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.implementations.runners.vexo_test_runner import BUILT_IN_CATEGORIES, DATA_PARAMETERS
from vexo_lanthor.engine.implementations.test_recommenders import ModelTestRecommender, UnivariateTestRecommender
from vexo_lanthor.engine.implementations.vexo_tests.vexo_test_mappings import VEXO_TEST_MAPPING
from vexo_lanthor.engine.test_pool import ConfigTestPool

CATALOGUE = ConfigTestPool().list_all_configs
IDS = [template.alias for template in CATALOGUE]
REGISTRIES = {
    "scan_accuracy_metrics": ACCURACY_METRICS_REGISTRY,
    "scan_distribution_change": DISTRIBUTION_CHANGE_METRICS_REGISTRY,
    "scan_categorical_data_metrics": CATEGORICAL_DATA_METRICS_REGISTRY,
    "scan_mixed_datatypes": MIXED_DATATYPES_METRICS_REGISTRY,
}
# The mixed-datatype metrics the mixed-datatype recommender looks for, one template each.
MIXED_METRICS = ["check_mixed_numbers_characters", "check_unique_integers", "check_valid_uuid",
                 "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding",
                 "check_unique_emails"]


def writes_features(template):
    """Whether a recommender of the template's category hands the test a "features" list."""
    if template.category in (Category.MIXED_DATATYPES, Category.DISTRIBUTION_DIFFERENCES):
        return True
    condition = template.condition
    return template.category == Category.GENERAL and condition is not None and (
        condition.minimum_number_of_dataset_id_features > 0)


def implementation(template):
    if template.category in BUILT_IN_CATEGORIES:
        return VEXO_TEST_MAPPING[template.alias].__call__
    return getattr(Snapshot, template.name)


def test_every_alias_is_unique_and_the_rca_configurations_find_theirs():
    assert [alias for alias, count in Counter(IDS).items() if count > 1] == []
    assert {"z_score", "pandas_logic_test"} <= set(IDS)


def test_every_category_a_recommender_reads_has_its_templates():
    by_category = {category: [t for t in CATALOGUE if t.category == category] for category in Category}
    general = by_category[Category.GENERAL]
    assert any(t.condition and t.condition.minimum_number_of_dataset_id_features > 0 for t in general)
    assert all(t.number_of_datasets_required == 1 and t.number_of_models_required == 0 for t in general)
    for category in (Category.DISTRIBUTION_DIFFERENCES, Category.CATEGORICAL_DATA, Category.DATA_PATTERNS):
        assert by_category[category]
    assert [t.alias for t in by_category[Category.UNIVARIATE]] == ["z_score"]
    mixed = by_category[Category.MIXED_DATATYPES]
    assert any(TestFeatureType.DATETIME in t.feature_type for t in mixed)
    for metric in MIXED_METRICS:
        assert [t.alias for t in mixed if metric in t.parameters["metric_filter"]] == [metric]
    assert sorted(t.number_of_datasets_required for t in by_category[Category.MODEL]) == [1, 2]
    assert all(t.number_of_models_required == 1 for t in by_category[Category.MODEL])


@pytest.mark.parametrize("template", CATALOGUE, ids=IDS)
def test_a_template_names_a_scan_or_a_built_in_and_only_arguments_it_takes(template):
    if template.category in BUILT_IN_CATEGORIES:
        assert template.alias in VEXO_TEST_MAPPING
    else:
        assert template.name in SCAN_OPERATIONS
    parameters = inspect.signature(implementation(template)).parameters
    takes_more = any(p.kind is p.VAR_KEYWORD for p in parameters.values())
    arguments = set(template.parameters) - set(DATA_PARAMETERS)
    if writes_features(template):
        arguments.add("features")
    for name in arguments:
        # "label" also names the label column; it reaches only a scan that takes further keywords.
        assert (takes_more if name == "label" else name in parameters), name


@pytest.mark.parametrize("template", CATALOGUE, ids=IDS)
def test_the_slots_a_recommender_binds_are_in_the_template(template):
    slots = {"dataset"}
    if template.number_of_datasets_required > 1:
        slots.add("comparison_dataset")
    if template.number_of_models_required:
        slots |= {"model", "dataset_label"} | ({"comparison_dataset_label"}
                                               if template.number_of_datasets_required > 1 else set())
    assert slots <= set(template.parameters)
    assert all(template.parameters[slot] is None for slot in slots)


@pytest.mark.parametrize("template", CATALOGUE, ids=IDS)
def test_named_metrics_and_measures_are_registered(template):
    registered = {m.__name__ for m in REGISTRIES.get(template.name, [])}
    named = set(template.parameters.get("metric_filter", []))
    if template.name != "scan_drift_metrics":
        named |= set(template.parameters.get("thresholds", {}))
    assert named <= registered
    drift = set(template.parameters.get("drift_measures", []))
    if template.name == "scan_drift_metrics":
        drift |= set(template.parameters.get("thresholds", {}))
    assert drift <= {m.__name__ for m in DRIFT_MEASURES}


@pytest.fixture(scope="module")
def scanned():
    """States of a small pipeline: a table, an earlier version of it, and a fitted model's data."""
    rng = np.random.default_rng(3)
    rows = 80
    table = pd.DataFrame({
        "uid": [str(uuid.UUID(int=int(k))) for k in rng.integers(1, 2**62, rows)],
        "account": np.arange(rows),
        "a": rng.normal(size=rows),
        "b": rng.integers(0, 5, rows),
        "city": rng.choice(["ROME", "OSLO", "LIMA"], rows),
        "when": rng.choice(["2024-01-05", "2024-02-11"], rows),
        "email": [f"user{k}@example.com" for k in range(rows)],
        "code": rng.integers(10, 99, rows).astype(str),
    })
    earlier = table.assign(a=table["a"] * 2, city=rng.choice(["ROME", "OSLO", "LIMA", "PARIS"], rows))
    features = table[["a", "b"]]
    labels = pd.Series((table["a"] > 0).astype(int), name="label")
    fitted = DecisionTreeClassifier(max_depth=2, random_state=0).fit(features[:60], labels[:60])
    states = {name: frame_state(frame, name) for name, frame in [
        ("table", table), ("earlier", earlier), ("X_train", features[:60]), ("y_train", labels[:60]),
        ("X_test", features[60:]), ("y_test", labels[60:])]}
    states["model"] = ModelState(line_no=9, value=fitted, names={"model"}, training_dataset=states["X_train"],
                                 training_labels=states["y_train"], validation_dataset=[states["X_test"]],
                                 validation_labels=[states["y_test"]])
    return states


def bound(template, states):
    """The template bound as its category's recommender binds it."""
    pool = ConfigTestPool()
    pool._lookup_dict = ConfigTestPool._create_lookup_dict([template])
    if template.category == Category.MODEL:
        return ModelTestRecommender(pool).recommend(states["model"])
    if template.category == Category.UNIVARIATE:
        return UnivariateTestRecommender(pool).recommend(states["table"])
    test = copy.deepcopy(template)
    test.update_parameters(state=states["table"], parameter_name="dataset")
    if "comparison_dataset" in test.parameters:
        test.update_parameters(state=states["earlier"], parameter_name="comparison_dataset")
    if writes_features(template):
        by_category = {Category.DISTRIBUTION_DIFFERENCES: ["a", "b"], Category.GENERAL: ["uid"]}
        test.parameters["features"] = by_category.get(template.category, ["uid", "city", "when", "email", "code"])
    return [test]


@pytest.mark.slow
@pytest.mark.parametrize("template", CATALOGUE, ids=IDS)
def test_every_template_runs_through_the_runner(scanned, template):
    runner = VexoV1ContextAwareRunner(ScanResultStandIn(*scanned.values()))
    tests = bound(template, scanned)
    assert tests
    for test in tests:
        run = runner.run(test)
        assert run.test_ran, test.alias
        assert isinstance(run.result[1], pd.DataFrame)
