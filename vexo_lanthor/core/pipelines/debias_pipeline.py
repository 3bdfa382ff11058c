"""`DebiasPipeline`, which identifies bias sources and repairs a data pipeline's dataset over a store chained to
it, then refits, re-measures and compares the model; and `EvaluateSourcesBiasStep`, which repeats the
identification on the first repaired dataset of a finished debias run.
"""

from __future__ import annotations

from typing import Any, List, Optional, Union

import numpy as np
import pandas as pd

from vexo_lanthor.core.metrics.accuracy import true_pos_rate
from vexo_lanthor.core.pipelines._identify_support import warn_if_fitted
from vexo_lanthor.core.pipelines.data_pipeline import DataPipeline
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.step import Step
from vexo_lanthor.core.pipelines.steps import (
    CalculateMetricsStep,
    CalculatePipelineChangeStatsStep,
    CalculateRepairedMetricsStep,
    DebiasPipelineKPIsStep,
    FitModelStep,
    FitRepairedModelStep,
)
from vexo_lanthor.core.store import Store

__all__ = ["DebiasPipeline", "EvaluateSourcesBiasStep", "THRESHOLD_DEFINITIONS", "segment_training_rows"]

# The thresholds the identification steps report, each with what it means, in the order the table shows them.
THRESHOLD_DEFINITIONS = (
    ("index_threshold", "%, used in profiler method: if a group indexes for a feature above this threshold relative "
                        "to the average, then it is highlighted as such"),
    ("limited_features_threshold", "ratio, used in IdentifyBiasSources pipeline: if the true positive rate for "
                                   "unprivileged class is lower than that for the privileged class by more than this "
                                   "threshold, then issue detected"),
    ("group_threshold", "integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
                        "threshold, then any findings for this group are inconclusive"),
    ("low_priv_sample_threshold", "ratio, used in IdentifyBiasSources pipeline: if the % volume of privileged class "
                                  "in this group is outside this threshold then issue found"),
    ("low_unpriv_sample_threshold", "ratio, used in IdentifyBiasSources pipeline: if the % volume of unprivileged "
                                    "class in this group is outside this threshold then issue found"),
    ("priv_skew_threshold", "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive unprivileged out "
                            "of total unprivileged vs. its privileged equivalent is outside this threshold of "
                            "difference then issue found"),
    ("unpriv_skew_threshold", "ratio, Used in IdentifyBiasSources pipeline: if the % volume positive privileged out "
                              "of total privileged vs. its unprivileged equivalent is outside this threshold of "
                              "difference then issue found"),
    ("correlation_threshold", "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and "
                              "target for unprivileged group vs. privileged group outside this threshold then issue "
                              "identified, see docs"),
    ("proxy_threshold", "ratio, Used in IdentifyBiasSources pipeline: if correlation between feature and demographic "
                        "outside this threshold then feature possible proxy for demographic, see docs"),
)
_REPORTING_STEPS = ("ProfilerStep", "ProtectedStatsStep")
_NOT_A_SEGMENT = " not in the segments definedby the identify method"

# The keys a repeated identification leaves in the evaluating pipeline's store, in copy order.
_EVALUATION_KEYS = (
    "segment_masks", "all_segment_labels", "repaired_datasets", "profiler_dataframe_clean",
    "profiler_dataframe_top5", "sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
    "issues_dataframe_final", "issues_summary", "computed_metrics", "diff_metrics", "protected_metrics",
)


def _sort_key(value: Any) -> tuple:
    # Values of one threshold are numbers in practice; the type name keeps mixed values sortable.
    return (type(value).__name__, value if isinstance(value, (int, float, np.number, str)) else repr(value))


def segment_training_rows(store, name) -> tuple:
    """The training features, target and protected values of segment ``name`` of the identification in ``store``.

    The segment's mask holds one truth value per training row.
    """
    if name not in store.all_segment_labels:
        raise ValueError(str(name) + _NOT_A_SEGMENT)
    try:
        mask = store.segment_masks[name]
        dataset = store.dataset
        features, target, protected = dataset.features_training, dataset.target_training, dataset.protected_training
    except AttributeError:
        raise AttributeError("There is no mask available for the segment") from None
    rows = np.asarray(mask, dtype=bool)
    if rows.ndim != 1 or len(rows) != len(features):
        raise ValueError(f"The mask of segment {name} has {rows.size} entries but the training split has "
                         f"{len(features)} rows")
    return features[rows], target[rows], protected[rows]


def identify_segment_labels(store):
    try:
        return store.all_segment_labels
    except AttributeError:
        raise AttributeError("there is no mask available for the segment") from None


class DebiasPipeline(Pipeline):
    """The DebiasPipeline calculates metrics on the Repaired datasets"""

    TYPE = "debias"
    READS_ROWS_IN_MEMORY = True

    def __init__(
        self,
        data_pipeline: Optional[DataPipeline] = None,
        metrics: Optional[list] = None,
        store: Optional[Store] = None,
        steps: Optional[List[Union[Pipeline, Step]]] = None,
        identify_pipeline: Optional[Pipeline] = None,
        repair_pipeline: Optional[Pipeline] = None,
        random_seed: int = 4,
        refit: bool = False,
        **kwargs: Any,
    ):
        self.metrics = metrics if metrics else [true_pos_rate]
        if not data_pipeline:
            raise ValueError("The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated")
        # The data pipeline's very model: every fit made here changes the baseline's model too.
        self.model = data_pipeline.get_model()
        self.random_seed = random_seed
        self.data_pipeline = data_pipeline
        self.identify_pipeline = identify_pipeline
        self.repair_pipeline = repair_pipeline
        if not store:
            store = Store(parent_store=data_pipeline.store)
        if identify_pipeline and repair_pipeline:
            steps = [identify_pipeline, repair_pipeline, FitRepairedModelStep(), CalculateRepairedMetricsStep(),
                     CalculatePipelineChangeStatsStep(baseline_pipeline=data_pipeline), DebiasPipelineKPIsStep()]
        elif identify_pipeline:
            # Read once, now: the steps keep these tables.
            dataset, bias_params = store.dataset, store.bias_params
            steps = [identify_pipeline,
                     FitModelStep(dataset.features_training, dataset.target_training, refit=refit),
                     CalculateMetricsStep(x=dataset.features_validation, pred=None, label=dataset.target_validation,
                                          protected=dataset.protected_validation, bias_params=bias_params,
                                          metrics=self.metrics),
                     DebiasPipelineKPIsStep()]
        elif repair_pipeline:
            steps = [repair_pipeline, FitRepairedModelStep(), CalculateRepairedMetricsStep(),
                     CalculatePipelineChangeStatsStep(baseline_pipeline=data_pipeline)]
        store.set_default("repaired_datasets", [])
        store.set_default("thresholds", [])
        for key in ("computed_metrics", "protected_metrics", "diff_metrics", "compared_pred_metrics"):
            store.set_default(key, {})
        super().__init__(steps=steps, store=store, parent_pipeline=data_pipeline, **kwargs)
        for child in (self.identify_pipeline, self.repair_pipeline):
            if isinstance(child, Pipeline) and not child.parent_id:
                child.parent_id = self.id
        self.add_tag("debias pipeline")
        warn_if_fitted(self)

    def init_steps(self) -> None:
        """The steps are fixed by the constructor."""

    def get_debias_params_by_key(self, key):
        """used to return bias params artefacts logged by Name"""

    def get_debias_params_all(self):
        """used to return all bias params artefacts in project"""
        return self.store.bias_params

    def get_dataset(self):
        return self.store.dataset

    def get_repaired_dataset(self):
        return self.store.repaired_datasets[0]

    def get_model_architecture(self):
        """Return the model's architecture"""
        return self.model.model_architecture

    def get_model_fit(self):
        """Return the model's fit"""
        return self.model.model_fitted

    def get_model(self):
        """Get the model from the pipeline"""
        return self.model

    def auto_debias(self):
        """The default place to generate the default debias pipeline."""

    def get_thresholds(self) -> pd.DataFrame:
        """Returns a user friendly dataframe"""
        thresholds = self.store.thresholds
        pairs = set()
        # Definitions are long texts: show them whole when the table is printed.
        pd.set_option("display.max_colwidth", 200)
        known = dict(THRESHOLD_DEFINITIONS)
        for step_name, threshold_name, value in thresholds:
            if step_name in _REPORTING_STEPS and threshold_name in known:
                pairs.add((threshold_name, value))
        definitions = pd.DataFrame(list(THRESHOLD_DEFINITIONS), columns=["threshold", "definition"])
        order = {name: position for position, (name, _) in enumerate(THRESHOLD_DEFINITIONS)}
        rows = sorted(pairs, key=lambda pair: (order[pair[0]], _sort_key(pair[1])))
        table = pd.DataFrame(rows, columns=["threshold", "value"])
        if not rows:
            table = table.astype(object)
        return table.merge(definitions, how="left", left_on="threshold", right_on="threshold")

    def get_thresholds_json(self) -> str:
        return self.get_thresholds().to_json(orient="split")

    def get_profiler(self):
        return self.store.profiler_dataframe_clean

    def get_profiler_top5(self):
        return self.store.profiler_dataframe_top5

    def get_issues_summary(self):
        return self.store.issues_summary

    def get_issues_list(self):
        return self.store.issues_dataframe_final

    def get_sampling_summary(self):
        return self.store.sampling_dataframe_clean

    def get_proxy_summary(self):
        return self.store.proxy_dataframe_clean

    def get_corr_summary(self):
        return self.store.corr_dataframe_clean

    def get_kpis(self):
        return self.store.kpis

    def get_identify_segment_all_labels(self):
        return identify_segment_labels(self.store)

    def get_identify_segment_by_label(self, name) -> tuple:
        return segment_training_rows(self.store, name)


class EvaluateSourcesBiasStep(Step):
    """Apply an identify method on a repaired dataset"""

    def execute(self, log, pipeline) -> None:
        debias_pipeline, baseline = pipeline.debias_pipeline, pipeline.data_pipeline
        repaired = debias_pipeline.store.repaired_datasets[0]
        bias_params = baseline.store.bias_params
        data_pipeline = DataPipeline(dataset=repaired, bias_params=bias_params, model=baseline.model,
                                     metrics=baseline.metrics, encoder=baseline.encoder, record_to_db=False)
        data_pipeline.run()
        evaluated = DebiasPipeline(data_pipeline=data_pipeline, metrics=debias_pipeline.metrics,
                                   identify_pipeline=pipeline.identify_pipeline, record_to_db=False)
        try:
            encoder = debias_pipeline.store.encoder
        except AttributeError:
            pass
        else:
            evaluated.store.encoder = encoder
        evaluated.run()
        store = pipeline.store
        # The evaluated data beside the identification made on it, so the segment getters select from it.
        store.dataset = repaired
        store.bias_params = bias_params
        for key in _EVALUATION_KEYS:
            setattr(store, key, getattr(evaluated.store, key))
        for key in ("computed_metrics", "diff_metrics", "protected_metrics"):
            results = getattr(store, key)
            results[pipeline.name] = results[evaluated.name]
            del results[evaluated.name]
