"""CodeReportOutput module."""

from pydantic import BaseModel, Field


class CodeReportOutput(BaseModel):
    """A Pydantic model class representing the output for code assessment reports.

    This class defines the schema for comprehensive code review reports with various
    sections covering different aspects of the code analysis.

    Attributes:
        summary: Overall summary of the code assessment.
        immediate_fixes: List of urgent issues that need immediate attention.
        lineage_review: Analysis of lineage.
        code_quality_and_maintain: Evaluation of code quality and maintainability
            aspects.
        model_and_analysis: Assessment of models.
        efficiency: Analysis of code performance and optimization opportunities.
    """

    summary: str = Field(description="Summary")
    immediate_fixes: str = Field(description="Immediate Fixes")
    lineage_review: str = Field(description="Analysis of Lineage")
    code_quality_and_maintain: str = Field(description="Code Quality and Maintainability")
    model_and_analysis: str = Field(description="Assessment of Models")
    efficiency: str = Field(description="Analysis of Performance and Optimization Opportunities")
