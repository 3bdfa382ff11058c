"""The code-fix agent: its records, the texts it gives the model, its output check and its queries.

The code-fix run over root-cause results and the daemon's single-test handler build a `FullCodeContext`
per query and read the `code_fixes` of the answer; the vendor agents supply the model.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

from pydantic import BaseModel
from pydantic_ai import Agent, ModelRetry, ModelSettings, RunContext, format_as_xml
from pydantic_ai.agent import AgentRunResult
from pydantic_ai.models import Model

from vexo_lanthor.agent._checks import (
    TRY_AGAIN,
    invalid_code_when_retries_run_out,
    is_header,
    require_clean_splice,
    require_non_empty,
    require_parsable,
    require_same_assignments,
)
from vexo_lanthor.agent._framework import framework_agent, build_model
from vexo_lanthor.agent._texts import dataset_summary_lines, test_summary_lines
from vexo_lanthor.agent.prompts import Prompt, get_prompt
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vexo_lanthor.engine.utils.code_utils import CodeFixRegion, apply_multiline_code_fix

MAX_AGENT_RETRIES = 2


@dataclass
class FullCodeContext:
    """Everything one code-fix query knows about the script; the three maps share the dataset object ids."""

    original_code: str
    code_fix_regions: dict[int, CodeFixRegion]
    test_result_metadata: dict[int, dict[str, object]]
    dataset_metadata: dict[int, dict[str, Any]]
    code_scan_results: AbstractCodeScannerResult
    # The text of the file each region lies in where that is not `original_code` (a statement of a helper
    # module the script imports), by dataset object id: a fix is tried in its own file's text.
    region_sources: dict[int, str] = field(default_factory=dict)

    def source_of(self, object_id: int) -> str:
        """The text of the file the region of dataset `object_id` lies in."""
        return self.region_sources.get(object_id, self.original_code)


class SingleCodeFix(BaseModel):
    object_id: int
    code_fix: str
    code_fix_description: str


class CodeFixOutput(BaseModel):
    """A data class representing the output of a code fix operation.

    This class inherits from Pydantic's BaseModel to provide data validation and
    serialization.
    """

    code_fixes: list[SingleCodeFix]


class InvalidPythonCodeError(ValueError):
    """Exception raised when the Agent is unable to generate valid Python code."""


class _NoCodeFixError(Exception):
    """The answer holds no fix at all: no answer to the question, told by the query as the vendor's."""


def unknown_dataset_detail(object_ids: Iterable[int], regions: Mapping[int, Any]) -> str | None:
    """Why fixes naming `object_ids` cannot be placed, when one names a dataset the request did not hold
    (vendors mistype long ids): a fix for it would have no statement to replace. None when all are held."""
    unknown = sorted(set(object_ids) - set(regions))
    if not unknown:
        return None
    held = ", ".join(str(key) for key in sorted(regions)) or "none"
    named = ", ".join(str(key) for key in unknown)
    return f"a code fix names dataset {named}, which the request did not hold (it held {held})"


@contextmanager
def _vendor_named(agent: Any) -> Iterator[None]:
    """Turn an answer without fixes into the `VendorAnswerError` that names the agent's vendor."""
    from vexo_lanthor.agent.implementations._vendors import VendorAnswerError

    try:
        yield
    except _NoCodeFixError as error:
        raise VendorAnswerError(agent.get_provider_name(), str(error)) from error


class AbstractCodeFixAgent(ABC):
    """Asks a model for fixes of several regions of one script and accepts only fixes that fit the script.

    Subclasses supply the vendor's model (`get_model`) and its default name. The object keeps only the
    framework agent: the key, model name and settings live inside it, and every query carries its own
    context, so one object serves concurrent queries.
    """

    def __init__(
        self,
        api_key: str,
        model_name: str | None = None,
        system_prompt: str | None = None,
        max_query_retries: int = MAX_AGENT_RETRIES,
        temperature: float = 0.0,
    ) -> None:
        model = build_model(self, api_key=api_key, model_name=model_name, temperature=temperature)
        self.agent: Agent[FullCodeContext, CodeFixOutput] = framework_agent(
            model,
            system_prompt=system_prompt or get_prompt("system_prompt"),
            output_type=CodeFixOutput,
            deps_type=FullCodeContext,
            output_retries=max_query_retries,
        )
        self.agent.instructions(self.summarize_test_metadata)
        self.agent.instructions(self.summarize_dataset_metadata)
        self.agent.instructions(self.dataset_code_snippets)
        self.agent.output_validator(self.validate_output)

    def dataset_code_snippets(self, ctx: RunContext[FullCodeContext]) -> str:
        """Summarize the dataset code snippets associated with the test."""
        output_str = "".join(
            format_as_xml({"dataset_id": dataset_id, "code": region.code}, root_tag="code_snippet")
            for dataset_id, region in ctx.deps.code_fix_regions.items()
        )
        return (
            "The following are the code snippets identified as being the root cause of issues:\n"
            f"<code_snippets>{output_str}</code_snippets>"
        )

    def summarize_test_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        """Summarize the metadata associated with the test."""
        output_str = "".join(
            format_as_xml(
                {
                    "dataset_id": dataset_id,
                    "metadata": "\n".join(test_summary_lines(summary, dataset_id, with_terminal_features=True)),
                },
                root_tag="test_metadata",
            )
            for dataset_id, summary in ctx.deps.test_result_metadata.items()
        )
        return f"The following is the test metadata <dataset_test_metadata>{output_str}</dataset_test_metadata>"

    def summarize_dataset_metadata(self, ctx: RunContext[FullCodeContext]) -> str:
        """Summarize the metadata associated with the dataset."""
        output_str = "".join(
            format_as_xml(
                {"dataset_id": meta.get("object_id"), "metadata": "\n".join(dataset_summary_lines(meta))},
                root_tag="metadata",
            )
            for meta in ctx.deps.dataset_metadata.values()
        )
        return f"The following is the test metadata <dataset_metadata>{output_str}</dataset_metadata>"

    @staticmethod
    async def validate_output(ctx: RunContext[FullCodeContext], output: CodeFixOutput) -> CodeFixOutput:
        """Every fix parses alone and assigns every name its region's statement assigns, and the script with
        all fixes in place has no errors (warnings pass)."""
        regions = ctx.deps.code_fix_regions
        if not output.code_fixes and regions:
            raise _NoCodeFixError("it holds no code fix")
        unknown = unknown_dataset_detail((fix.object_id for fix in output.code_fixes), regions)
        if unknown is not None:
            # Retried as other malformed answers are; once the retries are spent, the vendor's error.
            if ctx.retry >= ctx.max_retries:
                raise _NoCodeFixError(unknown)
            raise ModelRetry(f"Wrong dataset id: {unknown}. Give each code fix the dataset_id of the code "
                             "snippet it replaces, exactly as written there, and try again.")
        for fix in output.code_fixes:
            region = regions.get(fix.object_id)
            require_parsable(fix.code_fix, syntax_tail=f". {TRY_AGAIN}",
                             header=region is not None and is_header(region.code))
            if fix.object_id in regions:
                require_same_assignments(regions[fix.object_id].code, fix.code_fix, tail=f". {TRY_AGAIN}")
        # A later fix for the same dataset replaces an earlier one.
        fixes = {fix.object_id: fix.code_fix for fix in output.code_fixes}
        for code_fix in fixes.values():
            require_non_empty(code_fix)
        # Each file's fixes are spliced into that file's text (the script's, or a helper module's), and
        # each file so fixed is checked.
        by_file: dict[int, tuple[str, dict[int, CodeFixRegion]]] = {}
        for object_id, region in regions.items():
            source = ctx.deps.source_of(object_id)
            by_file.setdefault(id(source), (source, {}))[1][object_id] = region
        for source, file_regions in by_file.values() or [(ctx.deps.original_code, {})]:
            # The splice's own errors (fix and region counts differ, a region off the text) end the run.
            spliced = apply_multiline_code_fix(
                full_original_code=source,
                code_fixes={object_id: code_fix for object_id, code_fix in fixes.items() if object_id in file_regions},
                code_fix_regions=file_regions,
            )
            require_clean_splice(spliced, head="The code fix(es) led to errors in the code: ", tail=f".{TRY_AGAIN}")
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The vendor's model for this key, model name and settings."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model name used when the constructor is given none."""

    def query(self, prompt: Prompt | str, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        """One code-fix query, blocking until the run ends.

        An answer without any fix raises the `VendorAnswerError` that names the vendor.
        """
        with _vendor_named(self), invalid_code_when_retries_run_out(InvalidPythonCodeError):
            return self.agent.run_sync(prompt, deps=code_context)

    async def query_async(self, prompt: Prompt | str, code_context: FullCodeContext) -> AgentRunResult[CodeFixOutput]:
        """One code-fix query on the caller's event loop (an answer without any fix: as `query`)."""
        with _vendor_named(self), invalid_code_when_retries_run_out(InvalidPythonCodeError):
            return await self.agent.run(prompt, deps=code_context)
