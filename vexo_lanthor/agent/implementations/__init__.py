"""Vendor implementations of the LLM agents; the package itself offers the code-fix agent provider."""

from vexo_lanthor.agent.implementations.pydantic_agent import PydanticCodeFixAgentProvider

__all__ = ["PydanticCodeFixAgentProvider"]
