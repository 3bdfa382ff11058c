"""A module for implementing code fix agents that use AI models to fix Python code.

`AbstractSingleRegionFixAgent` asks for a fix of one region of one script per query. Nothing in the
package calls it; a caller derives a concrete agent that supplies the vendor's model.
"""

from __future__ import annotations

from abc import ABCMeta, abstractmethod
from dataclasses import dataclass

from pydantic import BaseModel
from pydantic_ai import Agent, ModelSettings, RunContext
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.models import Model

from vexo_lanthor.agent._checks import (
    TRY_AGAIN,
    invalid_code_when_retries_run_out,
    require_clean_splice,
    require_non_empty,
    require_parsable,
)
from vexo_lanthor.agent._framework import framework_agent, build_model
from vexo_lanthor.agent._texts import dataset_summary_lines, test_summary_lines
from vexo_lanthor.agent.prompts import Prompt, get_prompt
from vexo_lanthor.engine.utils import apply_code_fix


@dataclass
class SingleRegionCodeContext:
    original_code: str
    start_line: int
    start_column: int
    end_line: int
    end_column: int
    test_result_metadata: dict
    dataset_metadata: dict


class SingleRegionFixOutput(BaseModel):
    """A data class representing the output of a code fix operation.

    This class inherits from Pydantic's BaseModel to provide data validation and
    serialization.

    Attributes:
        fixed_code: The corrected version of the code after applying fixes
        fix_description: A description explaining what fixes were applied to the code
    """

    fixed_code: str
    fix_description: str


class InvalidPythonCodeError(ValueError):
    """Exception raised when the Agent is unable to generate valid Python code."""


class AbstractSingleRegionFixAgent(metaclass=ABCMeta):
    """Abstract Base class for code fix agents."""

    def __init__(
        self,
        api_key: str,
        model_name: str | None = None,
        system_prompt: str | None = None,
        max_query_retries: int = 2,
        temperature: float = 0.0,
    ) -> None:
        model = build_model(self, api_key=api_key, model_name=model_name, temperature=temperature)
        self.agent: Agent[SingleRegionCodeContext, SingleRegionFixOutput] = framework_agent(
            model,
            system_prompt=system_prompt or get_prompt("system_prompt"),
            output_type=SingleRegionFixOutput,
            deps_type=SingleRegionCodeContext,
            output_retries=max_query_retries,
        )
        self.agent.instructions(self.summarize_test_metadata)
        self.agent.instructions(self.summarize_dataset_metadata)
        self.agent.output_validator(self.validate_output)

    def summarize_test_metadata(self, ctx: RunContext[SingleRegionCodeContext]) -> str:
        """What the failed test checked and found."""
        metadata = ctx.deps.test_result_metadata
        return "\n".join(
            test_summary_lines(metadata, metadata.get("dataset_object_id"), with_terminal_features=False)
        )

    def summarize_dataset_metadata(self, ctx: RunContext[SingleRegionCodeContext]) -> str:
        """What the dataset that the region produces holds."""
        return "\n".join(dataset_summary_lines(ctx.deps.dataset_metadata))

    @staticmethod
    async def validate_output(
        ctx: RunContext[SingleRegionCodeContext], output: SingleRegionFixOutput
    ) -> SingleRegionFixOutput:
        """Procedural validation that code fix output is valid."""
        require_parsable(output.fixed_code, syntax_tail=f". {TRY_AGAIN}")
        require_non_empty(output.fixed_code)
        deps = ctx.deps
        spliced = apply_code_fix(
            deps.original_code, output.fixed_code, deps.start_line, deps.start_column, deps.end_line, deps.end_column
        )
        require_clean_splice(spliced, head="The code fix led to errors in the code: ", tail=f".{TRY_AGAIN}")
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The vendor's model for this key and model name, using `settings`."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model name used when the constructor is given none."""

    @abstractmethod
    def get_provider_name(self) -> str:
        """The vendor's name, such as "google", "openai" or "anthropic"."""

    def query(self, prompt: Prompt | str, code_context: SingleRegionCodeContext) -> AgentRunResult[SingleRegionFixOutput]:
        """One fix of the context's region, blocking until the run ends."""
        with invalid_code_when_retries_run_out(InvalidPythonCodeError):
            return self.agent.run_sync(prompt, deps=code_context)
