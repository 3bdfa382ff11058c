"""The named system prompts of the LLM agents, read from the package data file "system_prompt.yml"."""

from importlib.resources import files

import yaml

PROMPT_PACKAGE = "vexo_lanthor.data.agent"
PROMPT_FILE = "system_prompt.yml"


def get_prompt(prompt_name: str) -> str:
    """The prompt stored under `prompt_name`, read afresh from the file at every call.

    Every failure (file missing or malformed, a root that is not a mapping, a name that is absent or
    null) raises ``Exception("Unable to open config")`` with the error met as its context.
    """
    try:
        with files(PROMPT_PACKAGE).joinpath(PROMPT_FILE).open("r", encoding="utf-8") as handle:
            prompts = yaml.safe_load(handle)
        if not isinstance(prompts, dict):
            raise TypeError(f"{PROMPT_FILE} must hold a mapping of prompt names to texts")
        prompt = prompts.get(prompt_name)
        if prompt is None:
            raise Exception(f"Prompt '{prompt_name}' not found in config")
        return prompt
    except Exception:
        # Raised while the first error is handled: that error stays attached as the context.
        raise Exception("Unable to open config")  # noqa: B904
