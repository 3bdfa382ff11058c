"""Building the pydantic-ai agent that each of our agent classes wraps, over its vendor's model."""

from typing import Any

from pydantic_ai import Agent, ModelSettings
from pydantic_ai.models import Model


def build_model(owner: Any, *, api_key: str, model_name: str | None, temperature: float) -> Model:
    """The owner's model for the key, the name (empty or None: the owner's default) and the temperature.

    The key goes to the owner's `get_model` only.
    """
    return owner.get_model(
        api_key=api_key,
        model_name=model_name or owner.get_default_model_name(),
        settings=ModelSettings(temperature=temperature),
    )


def framework_agent(
    model: Model, *, system_prompt: str, output_type: type, deps_type: type, output_retries: int
) -> Agent[Any, Any]:
    # n output retries give the model n + 1 answers in one run.
    return Agent(
        model,
        system_prompt=system_prompt,
        output_type=output_type,
        retries={"output": output_retries},
        deps_type=deps_type,
    )
