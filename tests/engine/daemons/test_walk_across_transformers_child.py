"""A sample of `TRANSFORMER_SHAPES` through a daemon child's scan, test, root-cause and single-fix requests,
its model a loopback stand-in of OpenAI's chat completions: across a scaler or an imputer the walk names the
change written into the table and the fix is offered for it; where the columns cannot be matched, the walk
says where it stopped and the fix request offers nothing."""

import re

import pytest
from support import scripts
from support.loopback_llm import FirstFixOf, daemon_child_on, serve_llm_loopback

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]
ROOT_LINE = re.compile(r'for feature ".*?" is at .*?\(created on line (\d+)\)')


@pytest.fixture(scope="module")
def child_on_loopback(tmp_path_factory):
    folder = tmp_path_factory.mktemp("transformer-daemon")
    work = folder / "work"
    work.mkdir()
    model = FirstFixOf()
    with serve_llm_loopback() as loopback:
        loopback.chat = model
        child = daemon_child_on(loopback, folder / "daemon")
        try:
            child.start()
            yield child, model, work
            child.exit()
        finally:
            child.close()


@pytest.mark.parametrize("shape", ["standard scaler", "imputer", "principal components"])
def test_the_walk_and_the_fix_across_a_transformer(child_on_loopback, shape):
    child, model, work = child_on_loopback
    keeps, _made, _form = scripts.TRANSFORMER_SHAPES[shape]
    text, fault, score = scripts.transformer_variant(shape)
    lines = text.split("\n")
    child.drain()
    path = work / f"people_{shape.replace(' ', '_')}.py"
    path.write_text(text, encoding="utf-8")
    records = child.ask(scan_request(str(path), workspace=work), "recommendations", 600, filename=str(path))["result"]
    at_score = [r for r in records if r["line_no"] == score and r["alias"] == "z_score"]
    assert at_score
    walked = []
    for record in at_score:
        outcome = child.ask({"action": "test", "test_id": record["test_id"], "path": str(path),
                             "line_no": record["line_no"], "test_config": record["content"]}, "test_result", 600)
        outcome = outcome["result"]
        if not (outcome["result"]["issues"] and outcome["rca_config"]):
            continue
        request = {"test_id": record["test_id"], "path": str(path), "test_config": record["content"],
                   "rca_config": outcome["rca_config"]}
        rca = child.ask({"action": "rca", **request}, "rca_result", 600)["result"]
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
