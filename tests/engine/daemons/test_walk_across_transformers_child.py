"""A sample of `TRANSFORMER_SHAPES` and `TRANSFORMER_TABLE` through a daemon child's scan, test, root-cause
and single-fix requests, its model a loopback stand-in of OpenAI's chat completions: across a scaler, an
imputer or a ufunc transformer handed a frame (which hands back a frame of the same names) the walk names
the change written into the table and the fix is offered for it; where the columns cannot be matched, the
walk says where it stopped and the fix request offers nothing."""

import pytest
from support import scripts
from support.daemon_walks import ROOT_LINE, fixing_daemon, root_cause_walks, scanned

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    with fixing_daemon(tmp_path_factory.mktemp("transformer-daemon")) as found:
        yield found


@pytest.mark.parametrize("shape", ["standard scaler", "imputer", "principal components", "ufunc on frame",
                                   "principal components giving frames on frame",
                                   "scaler giving array, reversed columns, tied values",
                                   "scaler giving frame, reordered columns, distinct values",
                                   "falling function giving frame, all columns, tied values"])
def test_the_walk_and_the_fix_across_a_transformer(child_on_loopback, shape):
    child, model, work = child_on_loopback
    keeps = {**scripts.TRANSFORMER_SHAPES, **scripts.TRANSFORMER_TABLE, **scripts.CROSSING_TABLE}[shape][0]
    text, fault, score = scripts.transformer_variant(shape)
    lines = text.split("\n")
    path, records = scanned(child, work, f"people_{shape.replace(' ', '_')}", text)
    at_score = [r for r in records if r["line_no"] == score and r["alias"] == "z_score"]
    assert at_score
    walked = []
    for request, rca in root_cause_walks(child, path, at_score):
        assert rca["state"] == "completed"
        roots = rca["interpretation"].split(" \n\n", 1)[1]
        # The statement that made the array is never named as a feature's root.
        assert str(score) not in ROOT_LINE.findall(roots), roots
        walked.append((request, roots))
    assert walked
    request, roots = walked[0]
    model.statement, model.offered = lines[fault - 1], []
    if keeps:
        assert ('for feature "age" is at Dataset with variable names "X_test" '
                f"(created on line {fault})") in roots
        reply = child.ask({"action": "run_vaz", **request}, "vaz_result", 600)["result"]
        assert model.offered == [lines[fault - 1]]
        assert reply["originalStartLine"] == fault
    else:
        assert f'The walk stopped at Dataset with variable names "" (created on line {score})' in roots
        assert "Root cause of issue" not in roots
        failure = child.ask({"action": "run_vaz", **request}, "vaz_failure", 600)["result"]
        assert "The walk stopped at" in failure["result"] and not model.offered
