"""`DataPipeline`, the baseline of all bias work: fit the model, measure it overall, per group and as the
group difference, record the run's KPIs and bin the continuous features, all into its store.
"""

from __future__ import annotations

from typing import Any, List, Optional, Union

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.bias_dataset import BiasDataset
from vexo_lanthor.core.metrics.accuracy import true_pos_rate
from vexo_lanthor.core.models import BaseModel, DefaultRandomForestClassifier
from vexo_lanthor.core.pipelines._identify_support import warn_if_fitted
from vexo_lanthor.core.pipelines._in_memory import refuse_rows_not_in_memory
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import BinningStep, CalculateMetricsStep, DataPipelineKPIsStep, FitModelStep
from vexo_lanthor.core.store import Store

__all__ = ["DataPipeline", "PROTECTED_REMOVED_WARNING"]

PROTECTED_REMOVED_WARNING = (
    "Vexo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"
)


class DataPipeline(Pipeline):
    """The Data Pipeline"""

    TYPE = "data"
    READS_ROWS_IN_MEMORY = True

    def __init__(
        self,
        dataset: Optional[BiasDataset] = None,
        encoder: Any = None,
        bias_params: Optional[BiasParams] = None,
        model: Optional[BaseModel] = None,
        metrics: Optional[list] = None,
        store: Optional[Store] = None,
        steps: Optional[List[Union[Step, Pipeline]]] = None,
        refit: bool = False,
        **kwargs: Any,
    ):
        if not dataset:
            raise ValueError("A DataPipeline object needs a Dataset object to read data from")
        if not bias_params:
            raise ValueError("A DataPipeline object needs bias parameters passed in the bias_params variable")
        # Refused where it enters, before the store holds it: every bias pipeline built over this one reads it.
        refuse_rows_not_in_memory(self, dataset)
        self.model = model if model is not None else DefaultRandomForestClassifier()
        self.metrics = metrics if metrics else [true_pos_rate]
        if not store:
            store = Store()
        self.refit = refit
        self.encoder = encoder
        store.bias_params = bias_params
        store.encoder = encoder
        store.dataset = dataset
        # The caller's argument, not the default classifier: readers of the store learn whether a model was given.
        store.model = model
        store.set_default("repaired_datasets", [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "kpis"):
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, **kwargs)
        self.add_tag("data pipeline")
        warn_if_fitted(self)
        if bias_params.protected not in dataset.feature_names:
            self.log.warning(PROTECTED_REMOVED_WARNING)

    def init_steps(self) -> None:
        if self.steps:
            return
        # Read now, through the store chain: a dataset replaced after construction is the one measured.
        dataset = self.store.dataset
        self.steps = [
            FitModelStep(dataset.features_training, dataset.target_training, refit=self.refit),
            CalculateMetricsStep(x=dataset.features_validation, pred=None, label=dataset.target_validation,
                                 protected=dataset.protected_validation, bias_params=self.store.bias_params,
                                 metrics=self.metrics),
            DataPipelineKPIsStep(),
            BinningStep(),
        ]

    def get_model(self) -> Optional[BaseModel]:
        """Get the model from the pipeline"""
        return self.model

    def get_dataset(self):
        return self.store.dataset

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted if self.model else None

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture if self.model else None

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def auto_debias(self):
        """The default place to generate the default debias pipeline."""
