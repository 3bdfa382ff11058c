import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(14)
customers = pd.DataFrame({"tenure": rng.integers(1, 72, 600), "monthly": rng.normal(60.0, 15.0, 600)})
customers["churned"] = ((customers["tenure"] < 12) & (customers["monthly"] > 55)).astype(int)
X = customers[["tenure", "monthly"]]
y = customers["churned"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=2)
# Labels shuffled on their own: they no longer belong to their rows.
y_train = pd.Series(rng.permutation(y_train.to_numpy()), index=y_train.index, name="churned")
model = LogisticRegression().fit(X_train, y_train)
predicted = model.predict(X_test)
