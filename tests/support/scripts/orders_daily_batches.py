import numpy as np
import pandas as pd


def daily_batch(day):
    rng = np.random.default_rng(day)
    batch = pd.DataFrame({"amount": rng.gamma(2.0, 50.0, 600), "items": rng.integers(1, 9, 600)})
    return batch


totals = []
for day in range(60):
    orders = daily_batch(day)
    totals.append(float(orders["amount"].sum()))
summary = pd.DataFrame({"total": totals})
summary = summary.assign(share=summary["total"] / summary["total"].sum())
