import numpy as np
import pandas as pd

rng = np.random.default_rng(0)
raw = pd.DataFrame({"amount": rng.normal(size=100)})
raw.loc[95, "amount"] = 40.0
raw["site"] = rng.choice(["north", "south", "east"], size=100)
raw["reading"] = raw["amount"] * 3 + rng.normal(size=100)
per_site = raw.groupby("site") \
    .agg(mean_reading=("reading", "mean"))
doubled = (raw
           .assign(double=raw["reading"] * 2)
           .query("double > -20"))
X = doubled.drop(columns=["site"]).assign(n=doubled["site"].str.len())
y = doubled["site"]
train_rows = 70; X_train = X.iloc[:train_rows]
X_test, y_test = X.iloc[train_rows:], y.iloc[train_rows:]
y_train = y.iloc[:train_rows]
