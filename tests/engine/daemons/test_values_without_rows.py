"""A value no test can take (an array on no axis: ``np.array(0.5)``, a squeezed cell, an ``np.nditer`` target)
is never a test candidate nor the comparison of one, and a state whose value a recommender cannot read never
stops the tests of its file's other states: a generated table of 0-d forms x how the script uses them, on both
scanners, through the functions the daemon's handlers call."""

from __future__ import annotations

import numpy as np
import pytest
from support.code_scanner import SCANNERS, RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, State
from vexo_lanthor.engine.implementations.test_recommenders import RecommenderRepository
from vexo_lanthor.engine.interfaces.test_recommenders import BaseTestRecommender
from vexo_lanthor.engine.test_pool import ConfigTestPool

# How a value on no axis is made, bound to ``t`` (``X`` is the 50 x 3 table of the script).
ZERO_D = {
    "np.array of a number": "t = np.array(0.5)",
    "np.asarray of a builtin's result": "scores = [0.2, 0.7, 0.4]\nt = np.asarray(max(scores))",
    "np.squeeze of a cell": "t = np.squeeze(X[:1, :1])",
    "an index with an ellipsis": "t = X[0, 0, ...]",
    "np.zeros of no shape": "t = np.zeros(())",
    "a text": 't = np.array("limit")',
    "an instant": 't = np.array(np.datetime64("2024-01-02"))',
    "an object": "t = np.array(None, dtype=object)",
    "an np.nditer target": "for t in np.nditer(X[:3, 0]):\n    pass",
    "a 0-d copy": "t = np.array(0.5).copy()",
}
# What the script does with it; ``Y`` a table the 0-d value is a parent of, where it is used.
USES = {
    "kept": "Y = X * 2",
    "a parent of a table": "Y = X * (t if t.dtype.kind in 'fiu' else 1)",
    # An ``np.nditer`` target is read-only: its copy is written.
    "a copy written in place": "u = t.copy()\nu[...] = t\nY = X + (u if u.dtype.kind in 'fiu' else 0)",
    "in a helper": "def scaled(v):\n    return X * (v if v.dtype.kind in 'fiu' else 1)\nY = scaled(t)",
}
HEADER = "import numpy as np\nX = np.linspace(1.0, 2.0, 150).reshape(50, 3)\n"
CELLS = [(form, use) for form in ZERO_D for use in USES]


def script(form: str, use: str) -> str:
    return HEADER + ZERO_D[form] + "\n" + USES[use] + "\n"


def scan(text: str, scanner: str):
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "zero_d.py"})
    assert result.scan_errors is None, (text, result.scan_errors)
    return result


def names_of(states) -> set[str]:
    return {str(name) for state in states for name in state.names}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize(("form", "use"), CELLS, ids=[f"{form}-{use}" for form, use in CELLS])
def test_a_value_on_no_axis_never_stops_its_files_tests(fresh_engine_store, scanner, form, use):
    text = script(form, use)
    result = scan(text, scanner)
    candidates = result.candidate_test_states
    assert not [state for state in candidates
                if isinstance(state, AbstractDataState) and np.ndim(state.value) == 0], text
    assert {"X", "Y"} <= names_of(candidates), (text, names_of(candidates))
    records = utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result)
    assert {"X", "Y"} <= {name for record in records for name in record["code_line"].split(":", 1)[1].split()
                          if name in ("X", "Y")}, text
    assert not [warning for warning in result.warnings if "No test is recommended" in warning], result.warnings
    # Every test recommended runs, those comparing Y with its data parents included.
    for record in records:
        outcome = utils.run_test(result, None, record["line_no"], record["content"], RecordingTelemetry())
        assert outcome["test_ran"] is True, (text, record["alias"], outcome)


class _Unreadable(BaseTestRecommender):
    """A recommender that cannot read the values of the states named ``broken``."""

    input_state_type = State

    def recommend(self, state, target_state=None):
        if "broken" in state.names:
            raise ValueError("Must pass 2-d input. shape=()")
        return []


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_state_a_recommender_cannot_read_is_named_and_the_others_keep_their_tests(fresh_engine_store, scanner):
    text = HEADER + "broken = X[:5] * 3\nY = X + 1\n"
    result = scan(text, scanner)
    plain = utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result)
    repository = utils.default_test_recommender_repo_factory()
    repository.recommender_instances += RecommenderRepository([_Unreadable], ConfigTestPool()).recommender_instances
    records = utils.generate_recommendations(repository, result)
    # The broken state loses its tests, every other state keeps all of its own.
    assert {record["line_no"] for record in records} == {record["line_no"] for record in plain} - {3}
    assert len(records) == len([record for record in plain if record["line_no"] != 3])
    assert [warning for warning in result.warnings if "No test is recommended" in warning] == [
        "No test is recommended for broken at line 3: its value cannot be read "
        "(ValueError: Must pass 2-d input. shape=())"]
    # The batch runs take the same rule.
    ran = utils.run_candidate_tests(result, test_recommender_repository=repository, max_tests=2)
    assert ran and all(outcome.test_ran for outcome in ran)
