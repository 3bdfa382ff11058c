"""Abstract code fix agent module.

The reconciliation agent merges the several fixes proposed for one code region into one fix that fits
the script; the reconciliation run hands it one `CodeReconciliationContext` per region, and the vendor
agents supply the model.
"""

from __future__ import annotations

import asyncio
import logging
from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

from pydantic import BaseModel, Field
from pydantic_ai import Agent, ModelSettings, RunContext, format_as_xml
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
from vexo_lanthor.agent._texts import MAX_CATEGORIES_IN_PREVIEW, category_preview, text
from vexo_lanthor.agent.code_fix_base_agent import InvalidPythonCodeError, SingleCodeFix
from vexo_lanthor.agent.prompts.utils import PromptLoader
from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult
from vexo_lanthor.engine.utils.code_utils import CodeFixRegion, apply_code_fix

__all__ = [
    "MAX_AGENT_RETRIES",
    "MAX_CATEGORIES_IN_PREVIEW",
    "AbstractCodeFixReconciliationAgent",
    "CodeReconciliationContext",
    "ReconciledSingleCodeFix",
]

MAX_AGENT_RETRIES = 2
AGENT_KEY = "reconciliation_agent"

logger = logging.getLogger("Code Reconciliation Agent")


@dataclass
class CodeReconciliationContext:
    """One region, the fixes proposed for it, and what the model is told about its dataset."""

    original_code: str
    code_fix_region: CodeFixRegion
    single_code_fixes: list[SingleCodeFix]
    dataset_metadata: dict
    code_scan_results: AbstractCodeScannerResult


class ReconciledSingleCodeFix(BaseModel):
    object_id: int = Field(description="Dataset's object id")
    code_fix: str = Field(description="Code fix")
    code_fix_description: str = Field(description="Description of what the code fix does.")
    reconciliation_description: str = Field(description="Description of how the different fixes were reconciled.")


class AbstractCodeFixReconciliationAgent(ABC):
    """Asks a model for one fix of a region that merges the fixes proposed for it.

    The object keeps its template loader and the framework agent; every run carries its own context,
    so one object serves concurrent runs.
    """

    def __init__(
        self,
        api_key: str,
        prompt_template_filename: str = "reconciliation_prompts.yml",
        model_name: str | None = None,
        system_prompt: str | None = None,
        max_query_retries: int = MAX_AGENT_RETRIES,
        temperature: float = 0.0,
    ) -> None:
        if temperature < 0.0:
            temperature = 0.0
            logger.debug("Cannot have negative model `temperature` values. Setting to 0.0.")
        if max_query_retries < 1:
            logger.debug("Cannot have less than 1 query retries. Setting to 1.")
            max_query_retries = 1
        model = build_model(self, api_key=api_key, model_name=model_name, temperature=temperature)
        # Loaded even with a given system prompt: every run renders the user template.
        self.prompt_loader = PromptLoader(prompt_template_filename)
        if system_prompt is None:
            system_prompt = self.prompt_loader.render(agent_key=AGENT_KEY, template_type="system")
        self.agent: Agent[CodeReconciliationContext, ReconciledSingleCodeFix] = framework_agent(
            model,
            system_prompt=system_prompt,
            output_type=ReconciledSingleCodeFix,
            deps_type=CodeReconciliationContext,
            output_retries=max_query_retries,
        )
        self.agent.instructions(self.code_fixes_instructions)
        self.agent.instructions(self.summarize_dataset_metadata)
        self.agent.output_validator(self.validate_output)

    def code_fixes_instructions(self, ctx: RunContext[CodeReconciliationContext]) -> str:
        """The proposed fixes of the region, in the order they were collected."""
        fixes = [{"code": fix.code_fix, "description": fix.code_fix_description} for fix in ctx.deps.single_code_fixes]
        output_str = format_as_xml(fixes, item_tag="Code Fix", root_tag="Code Fixes")
        return "The following are the proposed individual code fixes: \n" + output_str

    def summarize_dataset_metadata(self, ctx: RunContext[CodeReconciliationContext]) -> str:
        """The dataset that the region produces: identity, size, names, origin and its columns."""
        meta = ctx.deps.dataset_metadata
        obj_id = meta.get("object_id", "Unknown")
        story = [f"The dataset with ID **{text(meta.get('id', 'Unknown'))}** (object ID {text(obj_id)}) was used."]
        table = meta.get("table", {})
        rows, cols = table.get("number_of_rows"), table.get("number_of_columns")
        if rows is not None and cols is not None:
            story.append(f"It contains **{text(rows)} rows** and **{text(cols)} columns**.")
        if vars_list := meta.get("variable_names"):
            story.append(f"Associated variable names: {', '.join(vars_list)}.")
        parent_function = meta.get("parent_function", {})
        if parent_function and parent_function.get("function_name"):
            story.append(
                f"Originates from function **{text(parent_function['function_name'])}** "
                f"(ID: {text(parent_function.get('function_id', 'N/A'))})."
            )
        if columns := meta.get("columns", {}):
            story.append("\n### Column-by-column summary")
            for col_name, info in columns.items():
                story.extend(_column_lines(col_name, info))
        output_str = format_as_xml({"dataset_id": obj_id, "metadata": "\n".join(story)}, root_tag="metadata")
        return f"The following is the test metadata: \n<dataset_metadata>{output_str}</dataset_metadata>"

    @staticmethod
    async def validate_output(
        ctx: RunContext[CodeReconciliationContext], output: ReconciledSingleCodeFix
    ) -> ReconciledSingleCodeFix:
        """The merged fix parses alone and leaves the script free of errors once spliced into its region."""
        region = ctx.deps.code_fix_region
        require_parsable(output.code_fix, syntax_tail=".", explain_other_errors=True, header=is_header(region.code))
        require_non_empty(output.code_fix)
        require_same_assignments(region.code, output.code_fix, tail=f". {TRY_AGAIN}")
        spliced = apply_code_fix(
            full_original_code=ctx.deps.original_code,
            code_fix=output.code_fix,
            start_line=region.start_line,
            start_column=region.start_column,
            end_line=region.end_line,
            end_column=region.end_column,
        )
        require_clean_splice(spliced, head="The code fix(es) led to errors in the code: ", tail=f". {TRY_AGAIN}")
        return output

    @abstractmethod
    def get_model(self, api_key: str, model_name: str, settings: ModelSettings) -> Model:
        """The vendor's model for this key, model name and settings."""

    @abstractmethod
    def get_default_model_name(self) -> str:
        """The model name used when the constructor is given none."""

    def run_sync(self, code_context: CodeReconciliationContext) -> AgentRunResult[ReconciledSingleCodeFix]:
        """`run` on an event loop of its own; refused inside a running loop."""
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            return asyncio.run(self.run(code_context=code_context))
        raise RuntimeError("Cannot use run_sync from within an async context")

    async def run(self, code_context: CodeReconciliationContext) -> AgentRunResult[ReconciledSingleCodeFix]:
        """One reconciliation: the model's merged fix for the context's region, checked."""
        imports = code_context.code_scan_results.imports
        if imports:
            imports_description = f"These are the packages imported in my script: {imports}"
        else:
            imports_description = "This script imports no packages."
        user_prompt = self.prompt_loader.render(
            agent_key=AGENT_KEY, template_type="user", imports_description=imports_description
        )
        with invalid_code_when_retries_run_out(InvalidPythonCodeError):
            return await self.agent.run(user_prompt=user_prompt, deps=code_context)


def _column_lines(col_name: Any, info: dict) -> list[str]:
    lines = [f"- **{text(col_name)}** (dtype: `{text(info.get('dtype', 'unknown'))}`):"]
    if info.get("is_id_feature"):
        lines.append("  - Identifier feature (unique per row).")
    if (nulls := info.get("number_of_nulls")) is not None:
        lines.append(f"  - Missing values: {text(nulls)}")
    if (uniques := info.get("number_of_unique")) is not None:
        lines.append(f"  - Unique values: {text(uniques)}")
    c_min, c_max = info.get("min"), info.get("max")
    if c_min is not None and c_max is not None:
        stats_str = f"  - Range: [{text(c_min)} to {text(c_max)}]"
        mean, std = info.get("mean"), info.get("std")
        if mean is not None and std is not None:
            stats_str += f" | Mean: {mean:.3f} | Std: {std:.3f}"
        lines.append(stats_str)
    if cats := info.get("category_counts"):
        lines.append(f"  - Categories ({len(cats)} total). Samples: {category_preview(cats)}")
    return lines
