"""The tabular dataset model: dataset contracts, data profiles and dataset utilities.

Importing this package loads no dataset implementation (pandas and Spark
datasets live in their own subpackages) and no heavy dependency.
"""

from vexo_lanthor.core.datasets.utils import (
    detect_mixed_types,
    ensure_mutual_exclusion,
    guess_cont_cat_col,
    split_dataset,
)

__all__ = [
    "detect_mixed_types",
    "ensure_mutual_exclusion",
    "guess_cont_cat_col",
    "split_dataset",
]
