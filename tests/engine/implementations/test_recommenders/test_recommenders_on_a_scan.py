"""The daemon's recommenders on scanned pipelines: who recommends what for a data state, and (slow) every
recommendation for the bundled example pipeline runs."""

from importlib.resources import files

import numpy as np
import pandas as pd
import pytest
from support.code_scanner import shared_scanner

import vexo_lanthor.engine.implementations.test_recommenders as package
from vexo_lanthor.engine.entities.scanner.base_state_objects import visit_key
from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
from vexo_lanthor.engine.test_pool import ConfigTestPool

# The source table comes in through the globals: the scanner has no library module to parse.
SCRIPT = """
frame = source.copy()
prepared = frame.dropna()
features = prepared.drop(columns=["label"])
"""


def daemon_repository():
    """As the daemon builds it: the package's recommenders less the repository, one fresh catalogue."""
    classes = [getattr(package, name) for name in package.__all__ if name != "RecommenderRepository"]
    return RecommenderRepository(classes, ConfigTestPool())


@pytest.fixture(scope="module")
def scan():
    rng = np.random.default_rng(1)
    source = pd.DataFrame({"amount": rng.normal(size=120), "count": rng.integers(0, 50, 120).astype(float),
                           "city": ["north", "south", "east"] * 40, "label": [0, 1] * 60})
    return shared_scanner().scan_code(SCRIPT, scan_globals={"source": source})


def test_a_data_state_gets_each_data_recommender_s_tests_in_the_daemon_s_order(scan):
    [features] = [state for state in scan.get_dataframes() if "features" in state.names]
    categories = [test.category.value for test in daemon_repository().recommend(features)]
    order = ["distribution_differences", "general", "mixed_datatypes", "univariate", "categorical_data"]
    assert [category for category in order if category in categories] == order
    assert categories == sorted(categories, key=order.index)
    [distribution, *_] = [test for test in daemon_repository().recommend(features)
                          if test.category.value == "distribution_differences"]
    [frame] = [state for state in scan.get_dataframes() if "frame" in state.names]
    assert distribution.parameters["comparison_dataset"] == frame.object_id
    assert distribution.parameters["features"] == ["amount", "count"]


@pytest.mark.slow
def test_every_recommendation_for_the_example_pipeline_runs(fresh_engine_store):
    script = files("vexo_lanthor.data") / "examples" / "credit_pipeline.py"
    result = shared_scanner().scan_code(script.read_text(encoding="utf-8"), scan_globals={"__file__": str(script)})
    repository, runner, logs = daemon_repository(), VexoV1ContextAwareRunner(result), SQLiteStorageTestLogs()
    runs, categories = [], set()
    for state in sorted(result.candidate_test_states, key=visit_key):
        for test in repository.recommend(state):
            runs.append(runner.run(test, logs_storage=logs))
            assert runs[-1].test_ran, (sorted(state.names), test.alias, runs[-1].result)
            categories.add(test.category.value)
    assert categories == {"distribution_differences", "general", "mixed_datatypes", "univariate", "categorical_data",
                          "model"}
    assert len(logs.get(run_id_in=[run.run_id.bytes for run in runs])) == len(runs)
