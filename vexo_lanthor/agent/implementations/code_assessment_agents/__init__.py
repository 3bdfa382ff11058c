from vexo_lanthor.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)

__all__ = ["AbstractBaseCodeLoopingAgent", "GoogleCodeLoopingAgent", "OpenAICodeLoopingAgent"]
