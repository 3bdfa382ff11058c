from vexo_lanthor.agent.providers.providers import CodeAssessmentProvider

__all__ = ["CodeAssessmentProvider"]
