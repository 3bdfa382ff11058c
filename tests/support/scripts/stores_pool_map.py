import multiprocessing

import numpy as np
import pandas as pd


def store_summary(frame):
    """Per-store figures of one chunk of the sales, worked out in a worker process."""
    return frame.groupby("store")["amount"].agg(["sum", "count"])


if __name__ == "__main__":
    rng = np.random.default_rng(7)
    sales = pd.DataFrame({"store": rng.choice(["north", "south", "east"], size=600),
                          "amount": rng.gamma(2.0, 30.0, size=600)})
    chunks = [sales.iloc[start::4] for start in range(4)]
    with multiprocessing.Pool(processes=2) as pool:
        summaries = pool.map(store_summary, chunks)
    totals = pd.concat(summaries).groupby(level=0).sum()
    totals["mean"] = totals["sum"] / totals["count"]
