from vexo_lanthor.core.pipelines.pipeline_steps.leakage_steps import (
    DemographicCustomMetricLeakageStep,
    TargetCustomMetricLeakageStep,
)

__all__ = ["TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"]
