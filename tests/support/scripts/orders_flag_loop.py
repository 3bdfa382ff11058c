import numpy as np
import pandas as pd

rng = np.random.default_rng(8)
orders = pd.DataFrame({"amount": rng.gamma(2.0, 50.0, 400), "large": np.zeros(400, dtype=int)})
for row in range(len(orders)):
    if orders.at[row, "amount"] > 120:
        orders.at[row, "large"] = 1
    else:
        orders.at[row, "large"] = 0
# The export marks a large order with its amount in cents.
orders.loc[orders["large"] == 1, "amount"] *= 100
share = orders["large"].mean()
