"""Category differences of two DataFrame columns: a set of every row against pandas' hash-based distinct values.

Run from the repository root: ``.venv/bin/python benchmarks/bench_data_issues.py``.
The reference builds a set from every value the column yields (one Python object per row);
`categorical_feature_missing` takes the distinct values with ``pd.unique`` first. Prints the
times and the ratio reference / ours for text, integer and float columns; never fails on a time.
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
from harness import checkout_when_built  # noqa: E402

checkout_when_built(ROOT)
sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from harness import compare  # noqa: E402

from vexo_lanthor.core.pipelines.data_issues_pipeline.utils import categorical_feature_missing  # noqa: E402

SIZES = (100_000, 1_000_000)
DISTINCT = 200


def reference(base: pd.DataFrame, comparison: pd.DataFrame, afeature: str) -> list:
    return sorted(set(base[afeature]) - set(comparison[afeature]))


def frames(kind: str):
    def make(rows: int):
        rng = np.random.default_rng(3)
        codes = rng.integers(0, DISTINCT, rows)
        if kind == "text":
            values = np.array([f"category {i}" for i in range(DISTINCT)], dtype=object)[codes]
        elif kind == "int":
            values = codes
        else:
            values = codes / 7.0
        base = pd.DataFrame({"c": values})
        # The comparison lacks a tenth of the categories.
        comparison = pd.DataFrame({"c": base["c"][codes % 10 != 0].to_numpy()})
        assert reference(base, comparison, "c") == categorical_feature_missing(base, comparison, "c")
        return base, comparison, "c"

    return make


def main() -> None:
    for kind in ("text", "int", "float"):
        compare(f"categorical_feature_missing, {kind} column, {DISTINCT} categories",
                SIZES, frames(kind), reference, categorical_feature_missing)


if __name__ == "__main__":
    main()
