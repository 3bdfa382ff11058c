"""`PromptLoader`: Jinja2 prompt templates of the LLM agents, read from a YAML file of the package data.

The reconciliation agent builds one loader and renders its "system" and "user" templates from it.
"""

from importlib.resources import files
from typing import Any, TypedDict

import yaml
from jinja2 import Environment

PROMPT_PACKAGE = "vexo_lanthor.data.agent"


class AgentPrompts(TypedDict):
    """One agent's templates (documents the file's shape; the loader does not check the fields)."""

    system: str
    """The system prompt that sets the behaviour and context for the agent."""
    user: str
    """The user prompt that holds the request or query put to the agent."""


PromptStorage = dict[str, AgentPrompts]


class PromptLoader:
    """Templates of one YAML file, keyed by agent and template type, rendered with autoescaping on."""

    def __init__(self, filename: str) -> None:
        with files(PROMPT_PACKAGE).joinpath(filename).open("r", encoding="utf-8") as handle:
            data = yaml.safe_load(handle)
            self.env = Environment(autoescape=True)
            self._validate_structure(data)
            self.prompts: PromptStorage = data

    def render(self, agent_key: str, template_type: str, **kwargs: Any) -> str:
        """The template `template_type` of `agent_key`, compiled afresh and rendered with `kwargs`."""
        agent_prompts = self.prompts.get(agent_key)
        if not agent_prompts:
            raise ValueError(f"Agent key '{agent_key}' not found.")
        template = agent_prompts.get(template_type)
        if not template:
            raise ValueError(f"Template type '{template_type}' not found for agent '{agent_key}'.")
        return self.env.from_string(str(template)).render(**kwargs)

    def _validate_structure(self, data: Any) -> None:
        """A mapping of agent keys to mappings; nothing below the second level is checked."""
        if not isinstance(data, dict):
            raise TypeError("YAML root must be a dictionary")
        for agent_key, agent_prompts in data.items():
            if not isinstance(agent_prompts, dict):
                raise TypeError(f"Agent '{agent_key}' must be a dictionary")
