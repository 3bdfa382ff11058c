import multiprocessing
from dataclasses import dataclass

import pandas as pd


@dataclass
class Row:
    store: str
    total: float


def store_total(store):
    """One store's total, sent back from a process started afresh as an object of this script's class."""
    return Row(store, float(sum(range(len(store) * 10))))


if __name__ == "__main__":
    with multiprocessing.get_context("spawn").Pool(processes=2) as pool:
        rows = pool.map(store_total, ["north", "south", "east"])
    totals = pd.DataFrame({"store": [row.store for row in rows], "total": [row.total for row in rows]})
