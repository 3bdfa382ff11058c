"""The code fix for a write into a part of a split array (`test_writes_into_split_parts`) is never asked for
a line that only used the part: the model's ``fit`` or ``score`` line, or the line that took it out."""

import asyncio
import sys
from pathlib import Path

import pytest
from support.agents import agent_answering_first
from support.code_scanner import SCANNERS, scan_with

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "implementations" / "scanner"))
from test_split_bindings import failing_z_scores  # noqa: E402
from test_writes_into_split_parts import script  # noqa: E402


SAMPLE = [("np.split", "bound out of the list", "augmented subscript"),
          ("np.array_split", "a loop over the parts", "np.add.at"),
          ("np.split of a frame's values", "bound out of the list", ".fill"),
          ("train_test_split", "a loop over zip with the labels", "augmented subscript")]


CELLS = [(scanner, *cell) for scanner in SCANNERS for cell in SAMPLE]


@pytest.mark.slow
@pytest.mark.parametrize(("scanner", "split", "binding", "write"), CELLS, ids=["-".join(cell) for cell in CELLS])
def test_the_code_fix_is_never_asked_for_a_line_that_used_a_written_part(
        offline_llm, fresh_engine_store, monkeypatch, publisher, tmp_path, scanner, split, binding, write):
    from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider
    from vexo_lanthor.engine.daemons.request_handlers import handlers

    text, planted, uses = script(split, binding, write)
    lines = text.splitlines()
    agent, offered = agent_answering_first(lines[planted - 1])
    monkeypatch.setenv("VEXO_LLM_ENABLED", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", agent)
    path = tmp_path / "split_parts.py"
    path.write_text(text, encoding="utf-8")
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": str(path)})
    assert result.scan_errors is None, result.scan_errors
    asked = 0
    for record, outcome in failing_z_scores(result):
        request = {"action": "run_vaz", "test_id": record["test_id"], "path": str(path),
                   "test_config": record["content"], "rca_config": outcome["rca_config"]}
        asyncio.run(handlers.handle_run_vaz(request, {str(path): result}, publisher, {str(path): str(tmp_path)}))
        asked += 1
    assert asked
    assert not {lines[number - 1].strip() for number in uses} & {code.strip() for code in offered}, offered
