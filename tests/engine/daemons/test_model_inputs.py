"""Model tests of a classifier and a regressor fitted on each pairing of tables, arrays and lists data
scientists hand to `fit` (tests/support/scripts `orders_model_inputs`, `MODEL_INPUTS`), on both scanners,
through the functions the daemon's handlers call: every model test the scan recommends runs, and a plain
array's labels are never taken for the first column of a plain feature matrix."""

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from support import scripts
from support.code_scanner import SCANNERS, RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.entities.scanner.base_state_objects import ModelState
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner

PAIRINGS = list(scripts.MODEL_INPUTS)


def scan(text, scanner, file_name="orders_model_inputs.py"):
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": file_name})
    assert result.scan_errors is None, scanner
    return result


def model_tests(result):
    models = {state.object_id: state for state in result.values if isinstance(state, ModelState)}
    records = utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result)
    return models, [record for record in records if record["content"]["parameters"].get("model") in models]


@pytest.mark.slow
@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("pairing", PAIRINGS)
def test_every_model_test_runs_on_each_pairing_of_inputs(fresh_engine_store, pairing, scanner):
    result = scan(scripts.model_inputs_variant(pairing), scanner)
    models, records = model_tests(result)
    by_model = {}
    for record in records:
        model = models[record["content"]["parameters"]["model"]]
        by_model.setdefault(type(model.value).__name__, set()).add(record["alias"])
    assert by_model == {"LogisticRegression": {"accuracy_metrics", "feature_drift"},
                        "LinearRegression": {"feature_drift"}}, pairing
    for record in records:
        outcome = utils.run_test(result, None, record["line_no"], record["content"], RecordingTelemetry())
        assert outcome["test_ran"] is True, (pairing, record["alias"])


ARRAYS_FIT = ("import numpy as np\n"
              "import pandas as pd\n"
              "from sklearn.linear_model import LinearRegression\n"
              "rng = np.random.default_rng(1)\n"
              "X = {features}\n"
              "y = {labels}\n"
              "model = LinearRegression().fit(X, y)\n")


@pytest.mark.parametrize("features, labels, columns", [
    # A plain array's one column and the matrix's first column are both "column 1" of their arrays.
    ("rng.normal(size=(80, 2))", "X[:, 0] * 2.0 + rng.normal(size=80)",
     ["ndarray_DataStateType.GENERIC_col1", "ndarray_DataStateType.GENERIC_col2", "target"]),
    # An unnamed series is "0", as is the first column of a frame made from an array.
    ("pd.DataFrame(rng.normal(size=(80, 2)))", "pd.Series(X[0].to_numpy() * 2.0 + rng.normal(size=80))", ["0", "1", "target"]),
    # A feature the user named "target" keeps its name; the labels take the next free one.
    ("pd.DataFrame(rng.normal(size=(80, 2)), columns=['0', 'target'])",
     "pd.Series(X['0'].to_numpy() * 2.0)", ["0", "target", "target_1"]),
])
def test_labels_without_names_of_their_own_stand_apart_from_the_features(features, labels, columns):
    result = scan(ARRAYS_FIT.format(features=features, labels=labels), "monitoring", "arrays_fit.py")
    [model] = result.get_models()
    assert isinstance(model.value, LinearRegression)
    parameters = {"dataset": model.training_dataset.object_id, "dataset_label": model.training_labels.object_id,
                  "model": model.object_id}
    dataset = VexoV1ContextAwareRunner._construct_v1_dataset(result, "dataset", "dataset_label", parameters, None)
    # The features keep the names the walk matches them by in the states before; the target its own.
    assert list(dataset.features_validation.columns) == columns[:-1]
    assert dataset._target_name == columns[-1]
    assert np.allclose(dataset._y_valid.to_numpy(), np.ravel(model.training_labels.value))
