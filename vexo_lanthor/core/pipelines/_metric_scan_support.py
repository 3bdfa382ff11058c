"""What the accuracy and bias metric scan pipelines and their calculation steps share:
the construction after the argument checks, the step list and the predictions of a step without any.
"""

from __future__ import annotations

import uuid
from typing import Any, Callable

from vexo_lanthor.core.calculation_handlers import get_calculation_handler
from vexo_lanthor.core.pipelines.steps import FitModelStep
from vexo_lanthor.core.store import Store

__all__ = [
    "BOTH_IGNORED",
    "construct_scan_pipeline",
    "missing_dataset_error",
    "predict_rows",
    "scan_pipeline_steps",
]

BOTH_IGNORED = "Both the upper and lower threshold cannot be ignored."
FITTED_MODEL_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)


def missing_dataset_error(pipeline) -> ValueError:
    return ValueError(f"A {type(pipeline).__name__} object needs a Dataset object to read data from.")


def construct_scan_pipeline(pipeline, base_init: Callable, *, tag: str, protected_warning: str, dataset, model,
                            refit, bias_params, threshold_lower, threshold_upper, ignore_lower_threshold,
                            ignore_upper_threshold, metric_filter, threshold_lookup, **kwargs: Any) -> None:
    """Everything a scan pipeline's constructor does after its own two argument checks."""
    if bias_params is None:
        # Checked before the store exists: the protected-column check below needs the record.
        raise ValueError(f"A {type(pipeline).__name__} object needs bias parameters passed in the bias_params "
                         "variable")
    pipeline.model = model
    pipeline.metric_filter = metric_filter
    store = Store()
    pipeline.threshold_lookup = threshold_lookup
    store.dataset = dataset
    store.bias_params = bias_params
    pipeline.refit = refit
    pipeline.threshold_interval = (threshold_lower, threshold_upper)
    pipeline.ignore_lower_threshold = ignore_lower_threshold
    pipeline.ignore_upper_threshold = ignore_upper_threshold
    store.model = model
    # `model` is set first: the base constructor only sets it to None when it is missing.
    base_init(pipeline, store=store, **kwargs)
    pipeline.add_tag(tag)
    if model is not None and model.model_fitted:
        pipeline.log.warning(FITTED_MODEL_WARNING)
    if bias_params.protected not in dataset.feature_names:
        pipeline.log.warning(protected_warning)


def scan_pipeline_steps(pipeline, calculation_class: type, test_class: type, registry: list,
                        with_protected: bool) -> list:
    """[FitModelStep when the model must predict,] the calculation step, the test step."""
    dataset = pipeline.store.dataset
    features, predictions, target, exclude = dataset.get_metric_calculation_params()
    protected = {"protected": dataset.get_protected_metric_calculation_params()} if with_protected else {}
    steps: list = []
    # A dataset's own predictions are what gets measured: the model is then neither fitted nor used.
    if pipeline.model is not None and predictions is None:
        steps.append(FitModelStep(dataset.features_training, dataset.target_training, refit=pipeline.refit))
    steps.append(calculation_class(x=features, metric_filter=pipeline.metric_filter, pred=predictions, label=target,
                                   **protected, exclude_features=exclude, bias_params=pipeline.store.bias_params))
    steps.append(test_class(threshold_interval=pipeline.threshold_interval,
                            threshold_lookup=pipeline.threshold_lookup,
                            ignore_lower_threshold=pipeline.ignore_lower_threshold,
                            ignore_upper_threshold=pipeline.ignore_upper_threshold, metrics_list=registry))
    return steps


def predict_rows(step, pipeline) -> None:
    """Give a calculation step predictions for its rows: a "predictions" handler's column, else ``predict``.

    The results replace the step's ``x`` and ``pred``, so a later run of the
    same step predicts nothing.
    """
    handler = get_calculation_handler("predictions", type(step.x))
    if handler is not None:
        # A fresh column name, so it cannot collide with a column of the table.
        step.pred = f"predictions_{uuid.uuid4()}"
        step.x, step.pred = handler(pipeline.model, step.x, prediction_label=step.pred, target_label=step.label,
                                    exclude_labels=step.exclude_features)
    else:
        step.pred = pipeline.model.predict(step.x)
