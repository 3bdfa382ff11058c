"""Prompt texts of the LLM agents: the stored system prompts and the code-fix user prompt."""

from vexo_lanthor.agent.prompts.prompt import Prompt
from vexo_lanthor.agent.prompts.prompt_store import get_prompt
from vexo_lanthor.agent.prompts.pydantic_prompt import PydanticPrompt

__all__ = ["Prompt", "PydanticPrompt", "get_prompt"]
