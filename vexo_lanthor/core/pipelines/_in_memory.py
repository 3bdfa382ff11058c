"""The pipelines whose steps read a dataset's rows in memory refuse a dataset held by another back end.

The bias, leakage, repair and protected-attribute pipelines fit and predict the user's model on the dataset's
tables, cluster and resample its rows, write inferred values into them and rebuild the results as pandas
datasets: none of it has a Spark counterpart, and a Spark frame handed to a model or to numpy fails deep inside
a step with an error that names neither the pipeline nor the cause. Such a dataset is refused up front, by the
pipeline's name and the back end's, before any step runs.
"""

from __future__ import annotations

from typing import Any

from vexo_lanthor.core.datasets.backend import DataBackend

__all__ = ["ROWS_IN_MEMORY_REASON", "refuse_rows_not_in_memory"]

ROWS_IN_MEMORY_REASON = (
    "its steps fit and predict the model on the dataset's tables and segment, resample or rewrite its rows in "
    "memory as pandas datasets; build the dataset from pandas frames (a Spark frame's toPandas()) to run it")


def refuse_rows_not_in_memory(pipeline: Any, dataset: Any) -> None:
    """Raise NotImplementedError naming the pipeline's class and the dataset's back end unless the dataset is
    held in pandas (a missing dataset, or one without a back end, is left to the steps to name)."""
    backend = getattr(dataset, "data_backend", None)
    if backend is None or backend == DataBackend.PANDAS:
        return
    raise NotImplementedError(f"{type(pipeline).__name__} not implemented for {backend} backend: "
                              f"{ROWS_IN_MEMORY_REASON}")
