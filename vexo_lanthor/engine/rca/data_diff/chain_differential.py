"""`ChainDifferential` and `SingleChainDifferential`: every data state of a lineage chain compared with
its parent.

A chain runs from the most derived state (position 0) back through its ancestors; the state at
position i + 1 is the parent of the one at i. Lazy states (Spark, lazy Polars) are left out. For each
pair the raw moments and mutual information of both frames are kept, with the differences the caller
names, as a nested dictionary of the raw results.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

from vexo_lanthor.engine.rca.data_diff.data_differential import DataDifferential

if TYPE_CHECKING:
    import pandas as pd

    from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState

CHAIN_NAMES = ("validation_dataset_chain", "validation_labs_chain", "training_dataset_chain", "training_labs_chain")
DEFAULT_TARGET = "target"

# Metric name, the operation of `DataDifferential` that compares a child frame with its parent frame,
# and the keyword that receives the target column; names are matched in this order. Operations are
# looked up on the class when called.
METRICS: tuple[tuple[str, str, str], ...] = (
    ("moments", "diff_moments", "exclude_col"),
    ("mi", "diff_mi", "label_col"),
    ("corr", "diff_corr_matrix", "exclude_col"),
    ("corr_det", "diff_corr_det", "exclude_col"),
    ("corr_avg", "diff_corr_avg_distance", "exclude_col"),
    ("cv", "diff_cv", "exclude_col"),
    ("target_corr", "diff_target_corr_fisher", "target"),
)


def _non_lazy(chain: list[AbstractDataState]) -> list[AbstractDataState]:
    return [state for state in chain if not state.is_lazy]


def _raw_metrics(df: pd.DataFrame, target_col: str) -> dict[str, Any]:
    return {
        "moments": DataDifferential.calc_moments(df, exclude_col=target_col),
        "mi": DataDifferential.calc_mi(df, label_col=target_col),
    }


def _pair_result(
    child_df: pd.DataFrame,
    parent_df: pd.DataFrame,
    metrics: list[str],
    target_col: str,
    child_raw: Optional[dict[str, Any]] = None,
) -> dict[str, Any]:
    """Raw metrics of both frames (the child's taken as given when known) and the requested differences."""
    raw_child = child_raw if child_raw is not None else _raw_metrics(child_df, target_col)
    raw_parent = _raw_metrics(parent_df, target_col)
    diffs: dict[str, Any] = {}
    for name in metrics:
        for metric_name, operation_name, keyword in METRICS:
            if name == metric_name:
                operation = getattr(DataDifferential, operation_name)
                diffs[name] = operation(child_df, parent_df, **{keyword: target_col})
                break
        else:
            diffs[name] = f"Unknown metric '{name}'"
    return {"raw_child_metrics": raw_child, "raw_parent_metrics": raw_parent, "diffs": diffs}


class _ChainWalk:
    """One walk along one chain, comparing each state with the next one.

    Each state's table is built once and its raw metrics computed once per walk: building a table
    converts or copies the state's whole value, and the mutual information of a large table takes
    minutes. A parent's table and raw metrics are kept for the next step, where that state is the
    child, and then let go.
    """

    def __init__(self, chain: list[AbstractDataState], metrics: list[str], target_col: str) -> None:
        self._chain, self._metrics, self._target_col = chain, metrics, target_col
        self._kept: Optional[tuple[int, pd.DataFrame, dict[str, Any]]] = None

    def compare(self, step: int) -> dict[str, Any]:
        if self._kept is not None and self._kept[0] == step:
            _, child_df, child_raw = self._kept
        else:
            child_df, child_raw = self._chain[step].dataframe, None
        parent_df = self._chain[step + 1].dataframe
        pair = _pair_result(child_df, parent_df, self._metrics, self._target_col, child_raw)
        self._kept = (step + 1, parent_df, pair["raw_parent_metrics"])
        return {"child_state": self._chain[step], "parent_state": self._chain[step + 1], **pair}


def _target_column(exclude_col: Optional[str], target_name: str) -> str:
    return exclude_col if exclude_col else target_name


class SingleChainDifferential:
    @staticmethod
    def _compute_for_parent_child(
        child_df: pd.DataFrame,
        parent_df: pd.DataFrame,
        metrics: list[str],
        exclude_col: Optional[str] = None,
        target_name: str = DEFAULT_TARGET,
    ) -> dict[str, Any]:
        """Raw metrics of both frames and the requested differences, child minus parent.

        The target column is `exclude_col` when given and not empty, else `target_name`. A name outside
        the metric table maps to the text "Unknown metric '<name>'".
        """
        return _pair_result(child_df, parent_df, metrics, _target_column(exclude_col, target_name))

    @staticmethod
    def run_full_chain_analysis(
        chain: list[AbstractDataState],
        metrics: Optional[list[str]] = None,
        exclude_col: Optional[str] = None,
        target_name: Optional[str] = None,
    ) -> dict[int, Any]:
        """Step i compares the chain's i-th non-lazy state with the next one; the last state has no entry."""
        if metrics is None:
            metrics = ["moments"]
        if target_name is None:
            target_name = DEFAULT_TARGET
        non_lazy_chain = _non_lazy(chain)
        walk = _ChainWalk(non_lazy_chain, metrics, _target_column(exclude_col, target_name))
        return {step: walk.compare(step) for step in range(len(non_lazy_chain) - 1)}


class ChainDifferential:
    """The four lineage chains of one model (validation data and labels, training data and labels)."""

    def __init__(
        self,
        validation_dataset_chain: list[AbstractDataState],
        validation_labs_chain: list[AbstractDataState],
        training_dataset_chain: list[AbstractDataState],
        training_labs_chain: list[AbstractDataState],
        model: Optional[ModelState] = None,
    ) -> None:
        self.validation_dataset_chain = _non_lazy(validation_dataset_chain)
        self.validation_labs_chain = _non_lazy(validation_labs_chain)
        self.training_dataset_chain = _non_lazy(training_dataset_chain)
        self.training_labs_chain = _non_lazy(training_labs_chain)
        self.model = model
        # The label column of the model's training labels; labels without any column fail here.
        if model is not None and model.training_labels is not None:
            self.target_name = next(iter(model.training_labels.features))
        else:
            self.target_name = DEFAULT_TARGET

    def run_full_chain_analysis(
        self, metrics: Optional[list[str]] = None, exclude_col: Optional[str] = None
    ) -> dict[str, dict[int, Any]]:
        """Every chain's steps, compared step by step across the chains (step 0 of each chain in order,
        then step 1, ...); the last state of a chain gets an "info" entry instead of a comparison."""
        if metrics is None:
            metrics = ["moments"]
        chains = {name: getattr(self, name) for name in CHAIN_NAMES}
        target_col = _target_column(exclude_col, self.target_name)
        walks = {name: _ChainWalk(chain, metrics, target_col) for name, chain in chains.items()}
        results: dict[str, dict[int, Any]] = {name: {} for name in CHAIN_NAMES}
        max_depth = max(len(chain) for chain in chains.values())
        for step in range(max_depth):
            for name, chain in chains.items():
                if len(chain) < step + 1:
                    continue
                child = chain[step]
                if step == len(chain) - 1:
                    results[name][step] = {"child_state": child, "info": f"No parent above index {step}"}
                    continue
                results[name][step] = walks[name].compare(step)
        return results
