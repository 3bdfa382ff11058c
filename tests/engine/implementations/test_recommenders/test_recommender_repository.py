"""`BaseTestRecommender` and `RecommenderRepository`: who is asked, in which order, with what."""

import importlib
import logging
import subprocess
import sys

import pandas as pd
import pytest
from support.catalogue import pool_of
from support.scan_results import frame_state, model_state

from vexo_lanthor.engine.entities.scanner import AbstractDataState, ModelState, State
from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender

REPOSITORY_LOGGER = "vexo_lanthor.engine.implementations.test_recommenders.recommender_repository"
INTERFACE_LOGGER = "vexo_lanthor.engine.interfaces.test_recommenders.base_test_recommender"


def recorder(kind, answer, calls, label="r"):
    """A recommender class serving `kind` that answers `answer` and notes (label, state, target) per call."""

    class Recorder(BaseTestRecommender):
        input_state_type = kind

        def recommend(self, state, target_state=None):
            calls.append((label, state, target_state))
            return list(answer)

    return Recorder


def test_package_surfaces():
    packages = {
        "vexo_lanthor.engine.interfaces.test_recommenders": ["BaseTestRecommender"],
        "vexo_lanthor.engine.implementations.test_recommenders": [
            "DistributionChangesTestRecommender", "GenericDatasetTestRecommender", "MixedDatatypesTestRecommender",
            "ModelTestRecommender", "RecommenderRepository", "UnivariateTestRecommender",
            "CategoricalDataTestRecommender"],
    }
    for package, names in packages.items():
        assert importlib.import_module(package).__all__ == names


@pytest.mark.slow
def test_importing_the_package_leaves_the_anomaly_detection_recommender_out():
    # A fresh interpreter: this one may have imported the module for its own tests.
    check = ("import sys, vexo_lanthor.engine.implementations.test_recommenders as p; "
             "print(p.__name__ + '.anomaly_detection_test_recommender' in sys.modules)")
    assert subprocess.run([sys.executable, "-c", check], capture_output=True, text=True, check=True).stdout == "False\n"


def test_only_recommenders_serving_the_state_are_asked_in_order_and_their_lists_joined():
    calls = []
    data_first = recorder(AbstractDataState, ["d1", "d2"], calls, "data")
    models = recorder(ModelState, ["m"], calls, "model")
    everything = recorder(State, [], calls, "any")
    data_again = recorder(AbstractDataState, ["d1"], calls, "data again")
    repository = RecommenderRepository([data_first, models, everything, data_again], pool_of())
    data, target = frame_state(pd.DataFrame({"a": [1]}), "data"), frame_state(pd.DataFrame({"b": [1]}), "t")
    # Nothing merged or de-duplicated; an empty answer does not stop the walk.
    assert repository.recommend(data, target_state=target) == ["d1", "d2", "d1"]
    assert calls == [("data", data, target), ("any", data, target), ("data again", data, target)]
    calls.clear()
    model = model_state("m")
    assert repository.recommend(model) == ["m"]
    assert calls == [("model", model, None), ("any", model, None)]
    assert RecommenderRepository([], pool_of()).recommend(data) == []


def test_instances_share_the_pool_and_the_repository_logger():
    pool, calls = pool_of(), []
    logging.getLogger(REPOSITORY_LOGGER).setLevel(logging.DEBUG)
    kind = recorder(State, [], calls)
    first = RecommenderRepository([kind, kind], pool)
    second = RecommenderRepository([kind], pool)
    assert len(first.recommender_instances) == 2
    assert first.recommender_instances[0] is not first.recommender_instances[1]
    for instance in first.recommender_instances + second.recommender_instances:
        assert instance.test_pool_config is pool
        assert instance.logger is logging.getLogger(REPOSITORY_LOGGER)
    assert logging.getLogger(REPOSITORY_LOGGER).level == logging.INFO
    assert vars(first) == {"recommender_instances": first.recommender_instances}


@pytest.mark.parametrize("given", [None, "", "own"])
def test_a_recommender_built_directly_keeps_a_given_logger_or_uses_the_interface_one(given):
    own = logging.getLogger("tests.own-recommender-logger")
    own.setLevel(logging.DEBUG)
    kind = recorder(State, [], [])
    built = kind(pool_of(), own if given == "own" else given)
    if given == "own":
        assert built.logger is own and own.level == logging.DEBUG
    else:
        assert built.logger is logging.getLogger(INTERFACE_LOGGER)
        assert built.logger.level == logging.INFO


def test_a_failing_recommender_or_class_stops_the_repository():
    class Unfinished(BaseTestRecommender):
        input_state_type = State

    with pytest.raises(TypeError):
        RecommenderRepository([Unfinished], pool_of())

    class Kindless(BaseTestRecommender):
        def recommend(self, state, target_state=None):
            return ["never"]

    class Failing(BaseTestRecommender):
        input_state_type = State

        def recommend(self, state, target_state=None):
            raise RuntimeError("broken recommender")

    state = frame_state(pd.DataFrame({"a": [1]}))
    with pytest.raises(AttributeError):
        RecommenderRepository([Kindless], pool_of()).recommend(state)
    calls = []
    with pytest.raises(RuntimeError, match="broken recommender"):
        RecommenderRepository([recorder(State, ["x"], calls), Failing, recorder(State, ["y"], calls)],
                              pool_of()).recommend(state)
    assert len(calls) == 1

