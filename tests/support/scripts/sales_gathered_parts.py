from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd

rng = np.random.default_rng(3)
sales = pd.DataFrame({"price": rng.normal(50, 5, 400).round(2), "units": rng.integers(1, 9, 400).astype(float)})
early, late = sales.iloc[:200].copy(), sales.iloc[200:].copy()
late.loc[late.index[:6], "price"] *= 1000


def cleaned(frame):
    return frame[frame["units"] > 1]


parts = [cleaned(frame) for frame in (early, late)]
whole = pd.concat(parts)
print(whole["price"].mean())
