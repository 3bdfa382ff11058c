"""Abstract documentation agent module.

`AbstractDocumentationAgent` writes a technical and a business documentation of a scanned script with two
sub-agents that share one model; the chat assistant awaits one section at a time, and
`generate_documentation` writes both at once. The vendor agents supply the model.
"""

from __future__ import annotations

import asyncio
import json
import textwrap
from abc import ABCMeta, abstractmethod
from dataclasses import dataclass

from pydantic import BaseModel
from pydantic_ai import Agent, ModelSettings, RunContext
from pydantic_ai.models import Model

from vexo_lanthor.agent._framework import build_model
from vexo_lanthor.agent.prompts import get_prompt
from vexo_lanthor.engine.entities.scanner import AbstractDataState, ModelState
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

MAX_AGENT_RETRIES = 2

TECHNICAL_FOCUS = ["Data transformations", "Job schedules"]
BUSINESS_FOCUS = [
    "High level summary of the pipeline."
    "This should be few sentences summarizing what the code is aiming to do."
    "Try to include the a few words on the inputs used and the outputs produced in business terms.",
    "Plain-English explanations of code functionality",
    "Business logic and rules",
]
SYNC_IN_LOOP_MESSAGE = (
    "generate_documentation_sync cannot be called from an async context. "
    "Use 'await generate_documentation()' instead."
)


@dataclass
class DocumentationDeps:
    """Dependencies required for documentation generation.

    `code` is the source to document and `scan_results` what scanning that source recorded.
    """

    code: str
    scan_results: AbstractCodeScannerResult


class DocumentationBuilderOutput(BaseModel):
    """Output model for individual documentation section builders.

    The sub-agents use it to return focused documentation for one aspect (technical or business) of the code.

    Attributes:
        documentation: The generated documentation text for a specific section.
    """

    documentation: str


class DocumentationOutput(BaseModel):
    """Output model for complete code documentation.

    Attributes:
        technical: Documentation of data transformations, table structures, dependencies, schedules and
            model details.
        business: Plain-English explanations, input and output formats and business logic.
    """

    technical: str
    business: str


def extract_text(res: DocumentationBuilderOutput | BaseException) -> str:
    """Extract the generated documentation text.

    A failed section reads "Error generating section: <error class>: <error text>".
    """
    if isinstance(res, Exception):
        return f"Error generating section: {type(res).__name__}: {res}"
    return res.documentation


def selected_states(scan_results: AbstractCodeScannerResult) -> list:
    """The states worth documenting, in the scan's order: models, and data states at either end of the lineage.

    A data state with neither parents nor children is listed once.
    """
    return [
        state for state in scan_results.values
        if isinstance(state, ModelState)
        or (isinstance(state, AbstractDataState) and (not state.children or not state.parent))
    ]


def metadata_text(scan_results: AbstractCodeScannerResult) -> str:
    """The selected states' metadata as indented JSON under the heading "Metadata from code scan:"."""
    metadata = json.dumps([state.metadata_json() for state in selected_states(scan_results)], indent=2)
    indent = " " * 12
    # A JSON list ends with "]" at the start of a line, so the dedent only strips the trailing blanks.
    return textwrap.dedent(f"\n{indent}Metadata from code scan:\n{indent}{metadata}\n{indent}")


def section_prompt(focus_list: list[str]) -> str:
    """The user prompt of one section: its focus areas as a bullet list, sent without dedenting."""
    bullets = textwrap.indent("\n".join(f"- {focus}" for focus in focus_list), " " * 4)
    indent = " " * 8
    return (
        f"\n{indent}Focus on reviewing:\n{indent}{bullets}\n\n"
        f"{indent}Generate documentation for the above focus areas.\n\n"
        f"{indent}Remember to keep all comments on the areas stated above.\n{indent}"
    )


class AbstractDocumentationAgent(metaclass=ABCMeta):
    """Abstract base class for multi-perspective code documentation agents.

    Two perspectives, each written by its own sub-agent over one shared model:
    - technical: Data structures, transformations, and dependencies;
    - business: Plain-English functionality and business rules.

    Subclasses must implement `get_model()` and `get_default_model_name()`.
    """

    def __init__(
        self,
        api_key: str,
        model_name: str | None = None,
        system_prompt: str | None = None,
        max_query_retries: int = MAX_AGENT_RETRIES,
        temperature: float = 0.0,
    ) -> None:
        """Build both sub-agents.

        Args:
            api_key: The API key of the AI model (handed to `get_model` only).
            model_name: The model name; None or empty gives `get_default_model_name()`.
            system_prompt: A custom system prompt for documenting code; None or empty gives the stored one.
            max_query_retries: The most times the AI may retry when it does not follow the instruction.
            temperature: Values closer to 0.0 give more deterministic output.
        """
        model = build_model(self, api_key=api_key, model_name=model_name, temperature=temperature)
        instructions = system_prompt or get_prompt("documentation_system_prompt")
        self.business_agent = self._sub_agent(model, instructions, max_query_retries)
        self.technical_agent = self._sub_agent(model, instructions, max_query_retries)

    def _sub_agent(
        self, model: Model, instructions: str, max_query_retries: int
    ) -> Agent[DocumentationDeps, DocumentationBuilderOutput]:
        agent = Agent(
            model,
            instructions=instructions,
            output_type=DocumentationBuilderOutput,
            deps_type=DocumentationDeps,
            retries={"output": max_query_retries},
        )
        agent.instructions(self.add_code)
        agent.instructions(self.add_metadata)
        return agent

    async def technical_query_tool(self, deps: DocumentationDeps) -> DocumentationBuilderOutput:
        """Generate technical documentation."""
        return await self._section_query_tool(agent=self.technical_agent, deps=deps, focus_list=TECHNICAL_FOCUS)

    async def business_query_tool(self, deps: DocumentationDeps) -> DocumentationBuilderOutput:
        """Generate business-focused documentation."""
        return await self._section_query_tool(agent=self.business_agent, deps=deps, focus_list=BUSINESS_FOCUS)

    def add_code(self, ctx: RunContext[DocumentationDeps]) -> str:
        """Return a string containing the code from the given context."""
        return f"The user's code is \n {ctx.deps.code}."

    def add_metadata(self, ctx: RunContext[DocumentationDeps]) -> str:
        """Return a string containing the metadata from the given context.

        It covers the models, the source data states (data that comes from an external source) and the
        terminal data states (data that is the final result of a sequence of transformations).
        """
        return metadata_text(ctx.deps.scan_results)

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """Get a model based on the provided API key, model name, and settings."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """Get the default model name for the agent."""

    def generate_documentation_sync(self, deps: DocumentationDeps) -> DocumentationOutput:
        """Execute a documentation generation query synchronously.

        Runs both section agents in parallel on an event loop of its own; refused inside a running loop.
        """
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return asyncio.run(self.generate_documentation(deps))
        raise RuntimeError(SYNC_IN_LOOP_MESSAGE)

    async def generate_documentation(self, deps: DocumentationDeps) -> DocumentationOutput:
        """Write both sections concurrently; a section that fails reads as its error line."""
        technical = asyncio.create_task(self.technical_query_tool(deps=deps))
        business = asyncio.create_task(self.business_query_tool(deps=deps))
        technical_result, business_result = await asyncio.gather(technical, business, return_exceptions=True)
        return DocumentationOutput(technical=extract_text(technical_result), business=extract_text(business_result))

    async def _section_query_tool(
        self,
        agent: Agent[DocumentationDeps, DocumentationBuilderOutput],
        focus_list: list[str],
        deps: DocumentationDeps,
    ) -> DocumentationBuilderOutput:
        from vexo_lanthor.agent.implementations._vendors import answers_named

        with answers_named(agent.model):
            result = await agent.run(user_prompt=section_prompt(focus_list), deps=deps)
        return result.output
