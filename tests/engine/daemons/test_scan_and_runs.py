"""Scanning a file, the ranked recommendations, and the test and root-cause runs the handlers make."""

import json
import re
import uuid
from types import SimpleNamespace

import pytest
from support.code_scanner import RecordingTelemetry, small_pipeline_scan
from support.rca_scan import scan_pipeline

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.implementations.db import SQLiteStorageTestLogs
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender
from vexo_lanthor.engine.implementations.test_recommenders import UnivariateTestRecommender
from vexo_lanthor.engine.test_pool import ConfigTestPool

TEST_ID = re.compile(r"(.+)__([0-9a-f-]{36})")


class RecordingScanner:
    def __init__(self):
        self.calls = []

    def scan_code(self, **kwargs):
        self.calls.append(kwargs)
        return "result"


@pytest.mark.parametrize("relative", [True, False])
def test_scan_file_runs_the_source_with_its_file_name(tmp_path, monkeypatch, relative):
    (tmp_path / "job.py").write_text("x = 1\n", encoding="utf-8")
    monkeypatch.chdir(tmp_path)
    path = "job.py" if relative else str(tmp_path / "job.py")
    scanner = RecordingScanner()
    assert utils.scan_file(scanner, path) == "result"
    assert scanner.calls == [{"code_str": "x = 1\n", "scan_globals": {"__file__": path}}]


class RankedTest:
    """A recommended test with a fixed rank."""

    def __init__(self, alias, rank):
        self.alias, self.description, self.rank = alias, f"about {alias}", rank

    def to_dict(self):
        return {"name": self.alias, "parameters": {}}

    def get_test_rank(self, scan_result):
        return self.rank


def test_records_sorted_by_rank_ties_in_generation_order():
    node = SimpleNamespace(as_string=lambda: "x = load()")
    states = [SimpleNamespace(line_no=3, node=node), SimpleNamespace(line_no=5, node=None),
              SimpleNamespace(line_no=7, node=node)]
    answers = {3: [RankedTest("a", 4), RankedTest("b", 1)], 5: [RankedTest("c", 4), RankedTest("d", 1)], 7: []}
    repository = SimpleNamespace(recommend=lambda state: answers[state.line_no])
    records = utils.generate_recommendations(repository, SimpleNamespace(candidate_test_states=states))
    assert [(r["alias"], r["rank"]) for r in records] == [("b", 1), ("d", 1), ("a", 4), ("c", 4)]
    assert list(records[0]) == ["vexo_api", "alias", "description", "code_line", "line_no", "test_id", "content",
                                "rank", "file"]
    assert records[0]["vexo_api"] == "vexo.b" and records[0]["description"] == "about b"
    assert [r["code_line"] for r in records] == ["Line 3: x = load()", "Line 5: ", "Line 3: x = load()", "Line 5: "]
    assert utils.generate_recommendations(repository, SimpleNamespace(candidate_test_states=[])) == []


def test_recommendations_of_a_real_scan():
    scan = small_pipeline_scan()
    repository = utils.default_test_recommender_repo_factory()
    records = utils.generate_recommendations(repository, scan)
    again = utils.generate_recommendations(repository, scan)
    assert records and [r["rank"] for r in records] == sorted(r["rank"] for r in records)
    for record in records:
        alias, drawn = TEST_ID.fullmatch(record["test_id"]).groups()
        assert alias == record["content"]["alias"] and record["vexo_api"] == f"vexo.{alias}"
        assert uuid.UUID(drawn).version == 4
        assert "version" not in record["content"]
    assert "Line 4: features = frame[['a']]" in {r["code_line"] for r in records}
    assert [{**r, "test_id": None} for r in records] == [{**r, "test_id": None} for r in again]
    assert {r["test_id"] for r in records}.isdisjoint(r["test_id"] for r in again)


@pytest.fixture(scope="module")
def rca_scan():
    return scan_pipeline()


def z_score_config(scan, threshold=2.5):
    model = scan.get_models()[0]
    [test] = [t for t in UnivariateTestRecommender(ConfigTestPool()).recommend(model.training_dataset)
              if t.alias == "z_score"]
    test.parameters["threshold"] = threshold
    return json.loads(test.model_copy().model_dump_json(exclude={"version"}))


def test_run_test_stores_one_log_and_sets_the_version(fresh_engine_store, rca_scan):
    config = {**z_score_config(rca_scan), "version": "1.0.0"}
    telemetry = RecordingTelemetry()
    result = utils.run_test(scan_results=rca_scan, rca_recommender=VexoRCARecommender(), line_number=6,
                            test_config=config, telemetry=telemetry)
    assert config["version"] == "2.0.0"
    assert list(result) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
                            "result", "pipeline", "project", "rca_config"]
    assert result["test_name"] == "z_score" and result["test_ran"] is True
    assert len(result["result"]["issues"]) == 1 and result["rca_config"] is not None
    assert [row.test_name for row in SQLiteStorageTestLogs().get()] == ["z_score"]
    assert [event for event, _label in telemetry.events] == ["test"]


def test_run_test_refuses_an_invalid_configuration_before_any_run(fresh_engine_store, rca_scan):
    config = {"name": "z_score"}
    with pytest.raises(Exception, match="validation error"):
        utils.run_test(scan_results=rca_scan, rca_recommender=None, line_number=1, test_config=config,
                       telemetry=RecordingTelemetry())
    assert config == {"name": "z_score", "version": "2.0.0"} and SQLiteStorageTestLogs().get() == []


def test_run_rca_and_its_formatted_results(fresh_engine_store, rca_scan):
    config = z_score_config(rca_scan)
    rca_config = VexoRCARecommender().rca_config_pool["z_score"].rca_config.model_dump(mode="json")
    results = utils.run_rca(scan_results=rca_scan, test_config=config, rca_config=rca_config)
    assert config["version"] == "2.0.0" and results.results
    formatted, interpretation = utils.format_rca_results(results)
    assert list(formatted) == ["result"]
    assert list(formatted["result"]) == [f"{node} - {context}" for node, context in results.results]
    assert all(isinstance(value, dict) and "issues" in value["result"] for value in formatted["result"].values())
    assert interpretation == results.interpret()
    # The analysis's own runs are not logged.
    assert SQLiteStorageTestLogs().get() == []


def test_run_rca_reports_the_rca_configuration_first(rca_scan):
    config = {"name": "z_score"}
    with pytest.raises(Exception, match="RCAConfig"):
        utils.run_rca(scan_results=rca_scan, test_config=config, rca_config={"not": "valid"})
    assert config["version"] == "2.0.0"


def test_format_keeps_the_later_of_equal_keys():
    class Result:
        def __init__(self, n):
            self.n = n

        def to_json(self):
            return json.dumps({"n": self.n})

    # Two distinct contexts whose text is the same: the later entry stays.
    results = SimpleNamespace(results={("A", "ctx"): Result(1), ("B", "ctx"): Result(2), ("A", Same()): Result(3)},
                              interpret=lambda: "why")
    assert utils.format_rca_results(results) == ({"result": {"A - ctx": {"n": 3}, "B - ctx": {"n": 2}}}, "why")
    assert utils.format_rca_results(SimpleNamespace(results={}, interpret=lambda: "none")) == ({"result": {}}, "none")


class Same:
    def __str__(self):
        return "ctx"


def test_candidate_tests_per_state_limit():
    states = ["s1", "s2"]
    answers = {"s1": [f"s1-{k}" for k in range(20)], "s2": ["s2-0", "s2-1"]}
    repository = SimpleNamespace(recommend=lambda state: answers[state])
    ran = []
    runner = SimpleNamespace(run=lambda test: ran.append(test) or f"result {test}")
    scan = SimpleNamespace(candidate_test_states=states)
    results = utils.run_candidate_tests(scan, repository, runner, rca_repo="rca")
    assert results == [f"result s1-{k}" for k in range(15)] + ["result s2-0", "result s2-1"]
    ran.clear()
    assert utils.run_candidate_tests(scan, repository, runner, rca_repo="rca", max_tests=0) == [] and ran == []
    assert utils.run_candidate_tests(SimpleNamespace(candidate_test_states=[]), repository, runner, "rca") == []


def test_publish_logs(fresh_engine_store, rca_scan, publisher):
    utils.publish_logs({}, publisher)
    assert publisher.sent == [{"type": "test_logs", "result": []}]
    utils.run_test(scan_results=rca_scan, rca_recommender=None, line_number=6, test_config=z_score_config(rca_scan),
                   telemetry=None)
    utils.publish_logs({"test_name": "z_score"}, publisher)
    [row] = publisher.sent[-1]["result"]
    assert list(row) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "result", "project",
                         "pipeline"]
    utils.publish_logs({"test_name": "other"}, publisher)
    assert publisher.sent[-1]["result"] == []
    with pytest.raises(TypeError, match="get\\(\\) got unexpected keyword argument 'colour'"):
        utils.publish_logs({"colour": "red"}, publisher)
