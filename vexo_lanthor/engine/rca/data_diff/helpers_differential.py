"""The four lineage chains of a scanned model, and the reports over the chain comparison's results.

`get_model_chains` feeds `ChainDifferential`; `print_moments_significance` logs moment significance
tables, and `extract_cv_significance` and `extract_target_corr_info` gather the coefficient-of-variation
and target-correlation tests of every chain step into one table each.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Optional

import numpy as np
import pandas as pd

from vexo_lanthor.engine.entities.scanner.base_state_objects import AbstractDataState, ModelState, visit_key

if TYPE_CHECKING:
    from vexo_lanthor.engine.interfaces.scanner.scan_results import AbstractCodeScannerResult

logger = logging.getLogger(__name__)

TARGET_CORR_FIELDS = ("child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent")


def gather_parent_chain(final_state: Optional[AbstractDataState]) -> list[AbstractDataState]:
    """`final_state` followed by its first parent, that one's first parent, and so on.

    A state's first parent is the one of smallest (line number, state id); the chain ends at a state
    without parents, at one whose first parent is no data state, and before a state that recurs.
    """
    chain: list[AbstractDataState] = []
    seen: set[AbstractDataState] = set()
    current = final_state
    while current is not None and current not in seen:
        chain.append(current)
        seen.add(current)
        if not current.parent:
            break
        first_parent = min(current.parent, key=visit_key)
        current = first_parent if isinstance(first_parent, AbstractDataState) else None
    return chain


def get_model_chains(
    res: AbstractCodeScannerResult,
) -> tuple[
    Optional[ModelState],
    list[AbstractDataState],
    list[AbstractDataState],
    list[AbstractDataState],
    list[AbstractDataState],
]:
    """The scan's last model and its validation data, validation labels, training data and training
    labels chains; the model is looked up again by its smallest name.

    A scan without a model, or a last model without a name, raises `IndexError`.
    """
    last_model = res.get_models()[-1]
    name = sorted(last_model.names)[0]
    model = res.get_model_state(name)
    if model is None:
        return None, [], [], [], []
    validation_dataset, validation_labels = model.first_validation_pair()
    return (
        model,
        gather_parent_chain(validation_dataset),
        gather_parent_chain(validation_labels),
        gather_parent_chain(model.training_dataset),
        gather_parent_chain(model.training_labels),
    )


def print_moments_significance(significance_dict: Mapping[str, Mapping[int, pd.DataFrame]]) -> None:
    """Log each chain step's moment significance table, or that the step has none."""
    logger.info("\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ===")
    for chain_name, steps in significance_dict.items():
        for step, table in steps.items():
            if table.empty:
                logger.info("Chain: %s, Step: %s -> No data or no parent above this step", chain_name, step)
                continue
            logger.info("\nChain: %s, Step: %s", chain_name, step)
            logger.info("\n%s", table)


def _step_tables(raw_results: Mapping[str, Mapping[int, Any]], metric: str):
    """(chain, step, table) for every step whose differences hold a non-empty table under `metric`."""
    for chain_name, steps in raw_results.items():
        for step, entry in steps.items():
            table = entry.get("diffs", {}).get(metric)
            if isinstance(table, pd.DataFrame) and not table.empty:
                yield chain_name, step, table


def extract_cv_significance(raw_results: Mapping[str, Mapping[int, Any]]) -> pd.DataFrame:
    """One row per chain, step and compared column of the coefficient-of-variation tests."""
    records = []
    for chain_name, step, table in _step_tables(raw_results, "cv"):
        for row in table.to_dict(orient="records"):
            records.append(
                {
                    "chain": chain_name,
                    "step": step,
                    "feature": row.get("feature", "?"),
                    "p_value": row.get("p_value", np.nan),
                    "significant_10": row.get("significant_10", 0),
                }
            )
    return pd.DataFrame(records)


def extract_target_corr_info(raw_results: Mapping[str, Mapping[int, Any]]) -> pd.DataFrame:
    """One row per chain, step and feature of the target-correlation tests; the feature is the row label."""
    records = []
    for chain_name, step, table in _step_tables(raw_results, "target_corr"):
        for feature, row in zip(table.index, table.to_dict(orient="records")):
            record = {"chain": chain_name, "step": step, "feature": feature}
            record.update({field: row.get(field, np.nan) for field in TARGET_CORR_FIELDS})
            records.append(record)
    return pd.DataFrame(records)
