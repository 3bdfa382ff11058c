"""The batch test and root-cause runs over one scan."""

import logging
from types import SimpleNamespace

from vexo_lanthor.engine.daemons import runner_utils


class Spot:
    def __init__(self, line_no, names=("x",)):
        self.line_no, self.names = line_no, set(names)


class Runner:
    """Runs a test by returning its name; the tests named "bad" raise."""

    def __init__(self):
        self.ran = []

    def run(self, test):
        self.ran.append(test.name)
        if test.name == "bad":
            raise ValueError("cannot run")
        return f"result of {test.name}"


def recommended(*names):
    return [SimpleNamespace(name=name) for name in names]


def test_runs_the_first_tests_of_each_state_and_logs_the_ones_that_fail(caplog):
    many, mixed, broken = Spot(1), Spot(2, ("df",)), Spot(3)
    answers = {many: recommended(*(f"t{k}" for k in range(20))), mixed: recommended("bad", "a", "b"), broken: recommended("bad")}
    scan = SimpleNamespace(debug_candidate_test_states=[many, mixed, broken])
    runner = Runner()
    with caplog.at_level(logging.WARNING, logger=runner_utils.__name__):
        results = runner_utils.run_tests(scan, SimpleNamespace(recommend=answers.__getitem__), runner, rca_repo="rca")
    assert list(results) == [many, mixed]
    assert results[many] == [f"result of t{k}" for k in range(15)]
    assert results[mixed] == ["result of a", "result of b"]
    assert "Unhandled exception while running bad on variable with names ['df']: cannot run" in caplog.text
    assert runner_utils.run_tests(scan, SimpleNamespace(recommend=answers.__getitem__), runner, "rca", 0) == {}


def test_root_causes_of_qualifying_results_ordered_by_line(monkeypatch):
    from vexo_lanthor.engine.entities.rca_config import VexoTestContext
    from vexo_lanthor.engine.implementations.rca import VexoLineageRCARunner

    monkeypatch.setattr(VexoTestContext, "from_test", staticmethod(lambda test_config, scan_results: test_config))
    ran = []
    monkeypatch.setattr(VexoLineageRCARunner, "run", classmethod(
        lambda cls, rca_config, test_context, code_scanner_result: ran.append(test_context) or f"rca {test_context}"))

    def result(test, issues=1, config="cfg"):
        return SimpleNamespace(rca_config=config, number_of_issues=lambda: issues, test=test)

    late, first, second = Spot(30), Spot(12), Spot(12)
    earlier, later = result("t1"), result("t2")
    found = runner_utils.run_rca_on_test_results({
        late: [result("t3"), result("none", config=None), result("empty", issues=0), result(None)],
        first: [earlier, later],
        second: [result("t4")],
    }, "scan")
    assert list(found) == [first, second, late]
    assert found[first] == (later, "rca t2") and ran == ["t3", "t1", "t2", "t4"]
