"""Both scanners give one script the same data states (names, lines, kinds), the same candidates and the
same recommended tests, for changes in place written after a tuple split: `eval`, `fillna` and `clip` in
place, a write through `.values` or `.to_numpy()` with a call between, a `.loc` block; and a planted change
is flagged by the test of the changed table's named state on both."""

import ast

import pytest
from support.code_scanner import SCANNERS, RecordingTelemetry, scan_with

from vexo_lanthor.engine.daemons import utils
from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState
from vexo_lanthor.engine.implementations.rca import VexoRCARecommender

pytestmark = pytest.mark.slow

HEAD = """import numpy as np
import pandas as pd
from sklearn.ensemble import HistGradientBoostingClassifier
from sklearn.model_selection import train_test_split
rng = np.random.default_rng(5)
n = 600
people = pd.DataFrame({"age": rng.uniform(18, 70, n).round(), "priors_count": rng.uniform(0, 9, n).round(),
                       "juv_fel_count": rng.uniform(0, 3, n).round()})
people.loc[people.index % 50 == 7, "age"] = np.nan
people["two_year_recid"] = (rng.random(n) < 0.4).astype(int)
cols = ["age", "priors_count", "juv_fel_count"]
{split}
"""
SPLITS = {
    "tuple of two pairs": ('train, test = train_test_split(people, test_size=0.3, random_state=0)\n'
                           'X_train, y_train = train[cols].astype(float), train["two_year_recid"]\n'
                           'X_test, y_test = test[cols].astype(float), test["two_year_recid"]'),
    "four at once": ('X_train, X_test, y_train, y_test = train_test_split(\n'
                     '    people[cols].astype(float), people["two_year_recid"], test_size=0.3, random_state=0)'),
}
# The change written into the test split (its last line makes it), and whether it plants outlying ages.
CHANGES = {
    "eval": ('X_test.eval("age = age + (age > 65) * 1000", inplace=True)', True),
    "fillna": ('X_test.fillna({"age": 5000.0}, inplace=True)', True),
    "clip": ("X_test.clip(lower=0.0, upper=60.0, inplace=True)", False),
    "values with a call between": ("vals = X_test.values\nprint(vals.shape)\nvals[:6, 0] *= 1000", True),
    "to_numpy with a call between": ('ages = X_test["age"].to_numpy()\nprint(len(ages))\nages[:6] += 1000', True),
    "loc block": ('X_test.loc[X_test.index[:6], "age"] *= 1000', True),
    "view of a view with no call between": ("vals = X_test.to_numpy()\nsub = vals[:, :]\nsub[:6, 0] *= 1000", True),
    "through getattr": ('box = type("Box", (), {})()\nbox.frame = X_test\n'
                        'getattr(box, "frame").loc[X_test.index[:6], "age"] *= 1000', True),
}
TAIL = """clf = HistGradientBoostingClassifier(max_iter=20).fit(X_train, y_train)
print(clf.score(X_test, y_test))
"""


def script(split, change):
    text = HEAD.replace("{split}", SPLITS[split]) + CHANGES[change][0] + "\n" + TAIL
    return text, HEAD.replace("{split}", SPLITS[split]).count("\n") + CHANGES[change][0].count("\n") + 1


def picture(result, text):
    """What a user sees of a scan: its states, its candidates and its recommended tests. Values that hold no
    data (a generator, a count) are among them: the profile hook takes them at its next event. Only states
    named by the script's own variables are compared: the monitoring scanner also gives a state holding
    ``True`` the names of a library's locals holding it."""
    own = {node.id for node in ast.walk(ast.parse(text)) if isinstance(node, ast.Name)}

    def named(states):
        return [state for state in states if isinstance(state, AbstractDataState) or state.names <= own]

    states = {(state.line_no, frozenset(state.names), type(state).__name__) for state in named(result.values)}
    candidates = {(state.line_no, frozenset(state.names)) for state in named(result.candidate_test_states)}
    by_id = {state.object_id: state for state in result.get_dataframes()}
    tests = {(record["line_no"], record["alias"],
              frozenset(by_id[record["content"]["parameters"]["dataset"]].names)
              if record["content"]["parameters"].get("dataset") in by_id else None)
             for record in utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result)}
    return states, candidates, tests


@pytest.mark.parametrize("split", list(SPLITS))
@pytest.mark.parametrize("change", list(CHANGES))
def test_both_scanners_give_the_same_states_candidates_and_tests(fresh_engine_store, split, change):
    text, line = script(split, change)
    results = {scanner: scan_with(scanner, text, {"__name__": "__main__", "__file__": "people.py"})
               for scanner in SCANNERS}
    assert all(result.scan_errors is None for result in results.values())
    pictures = {scanner: picture(result, text) for scanner, result in results.items()}
    monitoring, profile = pictures["monitoring"], pictures["profile hook"]
    for seen, expected in zip(profile, monitoring):
        assert seen == expected, (sorted(seen - expected, key=str), sorted(expected - seen, key=str))
    states, candidates, _tests = monitoring
    # The split's first pair is named and at its own line; no nameless table is a candidate.
    assert all(names for _line, names in candidates)
    assert any(names == {"X_train"} for _line, names, _kind in states)
    changed = (line, frozenset({"X_test"}))
    assert changed in candidates
    if not CHANGES[change][1]:
        return
    for scanner, result in results.items():
        [state] = [s for s in result.get_dataframes() if s.line_no == line and s.names == {"X_test"}]
        [record] = [r for r in utils.generate_recommendations(utils.default_test_recommender_repo_factory(), result)
                    if r["alias"] == "z_score" and r["content"]["parameters"]["dataset"] == state.object_id]
        outcome = utils.run_test(result, VexoRCARecommender(), line, record["content"], RecordingTelemetry())
        flagged = [value for issue in outcome["result"]["issues"] if issue.get("feature") == "age"
                   for value in issue.get("value") or []]
        assert flagged and min(flagged) > 1000, (scanner, flagged)
