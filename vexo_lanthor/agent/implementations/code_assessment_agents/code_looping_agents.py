"""The code-assessment agent: it reviews a script batch by batch and carries one report from batch to batch.

`AbstractBaseCodeLoopingAgent` runs over any pydantic-ai model; the Google, OpenAI and Anthropic classes
build their vendor's model from a key. The daemon's assessment handler calls `query`, the chat assistant
awaits `query_async`; both read the final `CodeReportOutput` from the result's `output`.
"""

from __future__ import annotations

from abc import ABCMeta
from collections.abc import Iterator
from typing import Any, ClassVar

from pydantic_ai import Agent
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.models import Model

from vexo_lanthor.agent.implementations._vendors import answers_named, vendor_model
from vexo_lanthor.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from vexo_lanthor.agent.implementations.code_assessment_agents.utils import batch_code
from vexo_lanthor.agent.prompts import get_prompt
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

_INDENT = " " * 12


def _batches(code: str, batch_size: int) -> Iterator[tuple[str, int, int]]:
    """(batch text, first line, last line) of each batch; the surplus line number of `batch_code` is dropped."""
    batches, line_numbers = batch_code(code=code, batch_size=batch_size)
    for batch, first in zip(batches, line_numbers):
        yield batch, first, first + batch.count("\n")


def _metadata(scan_results: AbstractCodeScannerResult, first: int, last: int) -> list[dict[str, Any]]:
    """The metadata of every state recorded on the lines first to last of the assessed script, in the scan's
    order; a state made in a helper module the script imports counts lines of that module, not these."""
    script = getattr(scan_results, "script_file", None)
    return [state.metadata_json() for state in scan_results.values
            if first <= state.line_no <= last and getattr(state, "file", None) in (None, script)]


def _prompt(report: AgentRunResult[CodeReportOutput] | None, batch: str, first: int, last: int,
            metadata: list[dict[str, Any]]) -> str:
    # The whole previous run result, not only its output, is the report the model builds on.
    return (
        f"\n{_INDENT}Current Report: {report}"
        f"\n\n{_INDENT}Batch Line Numbers: {first} to {last}"
        f"\n\n{_INDENT}Code Snippet:\n{_INDENT}{batch}"
        f"\n\n{_INDENT}Scan Results Metadata:\n{_INDENT}{metadata}"
        f"\n{_INDENT}"
    )


class AbstractBaseCodeLoopingAgent(metaclass=ABCMeta):
    """Assesses a script in batches of about `batch_size` lines, one model request per batch, in order.

    Each request carries the report so far, the batch's line range, its code and the scan metadata of the
    states recorded on its lines; the answer to the last batch is the result. Nothing of a query is kept
    on the object, so queries running side by side keep their reports apart.
    """

    _system_prompt: ClassVar[str] = get_prompt("assessment_system_prompt")

    def __init__(self, model: Model, custom_system_prompt: str | None = None, max_query_retries: int = 1) -> None:
        system_prompt = self._system_prompt if custom_system_prompt is None else custom_system_prompt
        self.agent: Agent[None, CodeReportOutput] = Agent(
            model, system_prompt=system_prompt, output_type=CodeReportOutput, retries=max_query_retries
        )
        self.max_query_retries = max_query_retries

    def query(self, code: str, scan_results: AbstractCodeScannerResult,
              batch_size: int = 50) -> AgentRunResult[CodeReportOutput] | None:
        """Assess `code` batch by batch, blocking until the last batch is answered."""
        report = None
        for batch, first, last in _batches(code, batch_size):
            with answers_named(self.agent.model):
                report = self.agent.run_sync(_prompt(report, batch, first, last,
                                                     _metadata(scan_results, first, last)))
        return report

    async def query_async(self, code: str, scan_results: AbstractCodeScannerResult,
                          batch_size: int = 50) -> AgentRunResult[CodeReportOutput] | None:
        """`query` on the caller's event loop: one batch awaited at a time."""
        report = None
        for batch, first, last in _batches(code, batch_size):
            with answers_named(self.agent.model):
                report = await self.agent.run(_prompt(report, batch, first, last,
                                                      _metadata(scan_results, first, last)))
        return report


def _vendor_agent(agent: AbstractBaseCodeLoopingAgent, vendor: str, api_key: str, model_name: str,
                  custom_system_prompt: str | None, max_query_retries: int) -> None:
    # The key goes to the vendor's provider only.
    model = vendor_model(vendor, api_key=api_key, model_name=model_name)
    AbstractBaseCodeLoopingAgent.__init__(agent, model=model, custom_system_prompt=custom_system_prompt,
                                          max_query_retries=max_query_retries)


class GoogleCodeLoopingAgent(AbstractBaseCodeLoopingAgent):
    """The code-assessment agent on Google's Gemini models."""

    def __init__(self, api_key: str, model_name: str = "gemini-2.5-pro", custom_system_prompt: str | None = None,
                 max_query_retries: int = 1) -> None:
        _vendor_agent(self, "google", api_key, model_name, custom_system_prompt, max_query_retries)


class OpenAICodeLoopingAgent(AbstractBaseCodeLoopingAgent):
    """The code-assessment agent on OpenAI's chat models."""

    def __init__(self, api_key: str, model_name: str = "gpt-4o", custom_system_prompt: str | None = None,
                 max_query_retries: int = 1) -> None:
        _vendor_agent(self, "openai", api_key, model_name, custom_system_prompt, max_query_retries)


class AnthropicCodeLoopingAgent(AbstractBaseCodeLoopingAgent):
    """The code-assessment agent on Anthropic's Claude models."""

    def __init__(self, api_key: str, model_name: str = "claude-sonnet-4-5", custom_system_prompt: str | None = None,
                 max_query_retries: int = 1) -> None:
        _vendor_agent(self, "anthropic", api_key, model_name, custom_system_prompt, max_query_retries)
