import threading

import numpy as np
import pandas as pd


def reading(sensor, step):
    frame = pd.DataFrame({"sensor": [sensor] * 4, "value": np.arange(4, dtype=float) + step})
    return frame


def collect(sensor, results):
    parts = []
    for step in range(2000):
        part = reading(sensor, step)
        parts.append(part)
    results[sensor] = pd.concat(parts[-5:])


results = {}
threads = [threading.Thread(target=collect, args=(sensor, results)) for sensor in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
combined = pd.concat([results[sensor] for sensor in range(4)])
