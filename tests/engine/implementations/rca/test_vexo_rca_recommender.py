"""`VexoRCARecommender`: which runs get an RCA configuration, and the run's parameters in a copy of it."""

import json
import uuid

import pandas as pd
import pytest
from support.rca_scan import scan_pipeline

from vexo_lanthor.engine.entities.results import EntityTestResult
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender
from vexo_lanthor.engine.implementations.runners import VexoV1ContextAwareRunner
from vexo_lanthor.engine.implementations.test_recommenders import UnivariateTestRecommender
from vexo_lanthor.engine.rca import RCAConfigTestPool
from vexo_lanthor.engine.test_pool import ConfigTestPool

POOL = json.dumps([{
    "test_name": "x",
    "test_version": "1.0.0",
    "rca_config": {
        "tests": {"nodes": {"N": ["X", "Y"]}, "config": {"N": {"X": {"P": 1, "R": [0]}, "Y": {"P": 2}}},
                  "config_overrides": {"N": {"X": {"P": "Q", "R": "S"}}}},
        "rca": {"graph": [["N", "T"]], "default_entrypoint": "N"},
    },
}, {
    "test_name": "plain",
    "test_version": "1.0.0",
    "rca_config": {"tests": {"nodes": {"N": ["X"]}, "config": {"N": {"X": {"P": 1}}}},
                   "rca": {"graph": [["N", "T"]], "default_entrypoint": "N"}},
}])
ISSUE = pd.DataFrame({"feature": ["a"], "name": ["outlier"]})


def run(name="x", params=None, result=(None, ISSUE, None)):
    return EntityTestResult(uuid.uuid4(), name, {} if params is None else params, None, result=result)


@pytest.fixture
def recommender():
    return VexoRCARecommender(RCAConfigTestPool(POOL))


def test_constructor():
    pool = RCAConfigTestPool("[]")
    assert VexoRCARecommender(pool).rca_config_pool is pool
    assert "z_score" in VexoRCARecommender().rca_config_pool


@pytest.mark.parametrize(
    "result",
    [
        run(result=None),
        run(result=(None, None, None)),
        run(result=(None, [{"feature": "a"}], None)),
        run(result=(ISSUE, pd.DataFrame(columns=["feature"]), ISSUE)),
        run(name="unknown"),
        run(name="X"),
    ],
    ids=["no result", "issues None", "issues a list", "no issue rows", "unknown test", "name is no alias lookup"],
)
def test_runs_without_a_configuration(recommender, result):
    assert recommender.recommend(result) is None


def test_overrides_go_into_a_copy(recommender):
    pool_config = recommender.rca_config_pool["x"].rca_config
    before = pool_config.model_dump()
    value = [5]
    first = recommender.recommend(run(params={"Q": value, "S": "s", "other": 9}))
    assert first.tests.config["N"] == {"X": {"P": [5], "R": "s"}, "Y": {"P": 2}}
    value.append(6)
    assert first.tests.config["N"]["X"]["P"] == [5]  # the run's value is copied
    assert pool_config.model_dump() == before and recommender.rca_config_pool["x"].rca_config is pool_config
    second = recommender.recommend(run(params={"Q": 7}))
    assert second is not first and second.tests.config["N"]["X"] == {"P": 7, "R": [0]}
    assert first.tests.config["N"]["X"]["P"] == [5]
    # Without the run parameter, the pool file's value.
    assert recommender.recommend(run(params={})).tests.config["N"]["X"] == {"P": 1, "R": [0]}
    assert recommender.recommend(run("plain", {"Q": 3})).model_dump() == recommender.rca_config_pool["plain"].rca_config.model_dump()


def test_a_real_run_gets_the_z_score_configuration():
    scan = scan_pipeline()
    model = scan.get_models()[0]
    [test] = [t for t in UnivariateTestRecommender(ConfigTestPool()).recommend(model.training_dataset)
              if t.alias == "z_score"]
    test.parameters["threshold"] = 2.5
    result = VexoV1ContextAwareRunner(scan, rca_recommender=VexoRCARecommender()).run(test)
    assert result.number_of_issues() == 1 and result.get_results_features() == {"x"}
    assert result.rca_config.tests.config["A"]["z_score"]["threshold"] == 2.5
    assert VexoRCARecommender().rca_config_pool["z_score"].rca_config.tests.config["A"]["z_score"]["threshold"] == 3.0
    # A run without issues gets none.
    test.parameters["threshold"] = 1e6
    assert VexoV1ContextAwareRunner(scan, rca_recommender=VexoRCARecommender()).run(test).rca_config is None
