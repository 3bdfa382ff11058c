import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(12)
visits = pd.DataFrame({
    "age": rng.integers(18, 90, 500).astype(float),
    "duration": rng.gamma(4.0, 5.0, 500).round(1),
    "distance": rng.gamma(2.0, 3.0, 500).round(1),
})
visits["no_show"] = (visits["distance"] + rng.normal(0, 3, 500) > 9).astype(int)
visits.loc[rng.choice(500, 40, replace=False), "duration"] = np.nan
features = visits[["age", "duration", "distance"]]
X_train, X_test, y_train, y_test = train_test_split(features, visits["no_show"], test_size=0.3, random_state=4)
X_train = X_train.fillna(X_train["duration"].median())
# The booking export writes a missing duration as its sentinel.
X_test.fillna(-999.0, inplace=True)
model = LogisticRegression(max_iter=1000).fit(X_train, y_train)
accuracy = model.score(X_test, y_test)
