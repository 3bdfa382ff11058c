import multiprocessing
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

import pandas as pd


@dataclass
class Summary:
    region: str
    visits: int


def summary(region):
    return Summary(region, len(region) * 3)


if __name__ == "__main__":
    with ProcessPoolExecutor(max_workers=2, mp_context=multiprocessing.get_context("spawn")) as executor:
        summaries = list(executor.map(summary, ["north", "south"]))
    visits = pd.DataFrame({"region": [s.region for s in summaries], "visits": [s.visits for s in summaries]})
