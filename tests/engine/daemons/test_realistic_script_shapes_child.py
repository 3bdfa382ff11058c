"""Script shapes data scientists write, through a daemon child's scan, test and root-cause requests: a loop
that refits sends the editor a list that grows with the script, model tests on a model that predicted on
new rows and on one handed to `permutation_importance` run, and a fault planted after the split is rooted
at its line."""

import shutil

import pytest
from support import scripts

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1200)]

NAMES = ("diabetes_selection_loop", "wine_predict_new_rows", "cancer_permutation_importance", "shop_prices_in_cents")


@pytest.fixture(scope="module")
def scripts_daemon(daemon, tmp_path_factory):
    work = tmp_path_factory.mktemp("script-shapes")
    for name in NAMES:
        shutil.copy(scripts.path_of(name), work / f"{name}.py")
    return daemon, work


def scanned(child, work, name):
    path = str(work / f"{name}.py")
    return path, child.ask(scan_request(path, workspace=work), "recommendations", 600, filename=path)["result"]


def ran_test(child, path, record, **extra):
    return child.ask({"action": "test", "test_id": record["test_id"], "path": path, "line_no": record["line_no"],
                      "test_config": record["content"], **extra}, "test_result", 600)["result"]


def line_of(name, prefix):
    lines = scripts.source_of(name).split("\n")
    return next(number for number, text in enumerate(lines, start=1) if text.startswith(prefix))


def test_a_loop_that_refits_sends_one_recommendation_per_test_and_line(scripts_daemon):
    child, work = scripts_daemon
    _path, records = scanned(child, work, "diabetes_selection_loop")
    loop_line = line_of("diabetes_selection_loop", "    X_transform = ")
    at_loop = [record["alias"] for record in records if record["line_no"] == loop_line]
    assert at_loop and len(at_loop) == len(set(at_loop))
    # Every statement of the loop's body has one recommendation per test, whatever the number of runs.
    body = range(line_of("diabetes_selection_loop", "while n_features"), loop_line + 2)
    in_body = [(record["alias"], record["line_no"]) for record in records if record["line_no"] in body]
    assert len(in_body) == len(set(in_body))
    # 17 runs of the loop once gave 34 recommendations, a number that grew with every run; the script's
    # own bindings outside the loop (the split of the loaded table, the importances) add a few.
    assert len(records) < 30


@pytest.mark.parametrize("name, flags", [("wine_predict_new_rows", None), ("cancer_permutation_importance", False)])
def test_model_tests_run_on_the_users_validation_pairs(scripts_daemon, name, flags):
    child, work = scripts_daemon
    path, records = scanned(child, work, name)
    model_tests = [record for record in records if record["alias"] in ("accuracy_metrics", "feature_drift")]
    assert model_tests
    for record in model_tests:
        result = ran_test(child, path, record)
        assert result["test_ran"] is True, (record["alias"], result)
        if flags is False and record["alias"] == "accuracy_metrics":
            assert not result["result"]["issues"]


def test_prices_made_cents_after_the_split_are_rooted_at_the_line_that_multiplies(scripts_daemon):
    child, work = scripts_daemon
    path, records = scanned(child, work, "shop_prices_in_cents")
    line = line_of("shop_prices_in_cents", "X_test = ")
    [record] = [r for r in records if r["line_no"] == line and r["alias"] == "z_score"]
    result = ran_test(child, path, record)
    assert result["result"]["issues"] and result["rca_config"]
    reply = child.ask({"action": "rca", "test_id": record["test_id"], "path": path, "test_config": record["content"],
                       "rca_config": result["rca_config"]}, "rca_result", 600)
    assert reply["result"]["state"] == "completed"
    assert (f'for feature "price" is at Dataset with variable names "X_test" (created on line {line})'
            in reply["result"]["interpretation"])
