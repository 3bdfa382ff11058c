"""Prompt files of the LLM agents: named system prompts and the reconciliation agent's templates."""
