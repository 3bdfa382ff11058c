from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd


def smoothed(frame):
    """The sensor's readings as a rolling mean, worked out in a worker process."""
    return frame.assign(reading=frame["reading"].rolling(5, min_periods=1).mean())


if __name__ == "__main__":
    rng = np.random.default_rng(11)
    readings = pd.DataFrame({"sensor": np.repeat(["a", "b", "c"], 200),
                             "reading": rng.normal(20.0, 2.0, size=600)})
    groups = [group for _, group in readings.groupby("sensor")]
    with ProcessPoolExecutor(max_workers=2) as executor:
        smoothed_groups = list(executor.map(smoothed, groups))
    cleaned = pd.concat(smoothed_groups).sort_index()
    spread = cleaned.groupby("sensor")["reading"].std()
