import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(7)
orders = pd.DataFrame({"basket": rng.gamma(2.0, 20.0, 600), "items": rng.integers(1, 12, 600).astype(float),
                       "visits": rng.poisson(4.0, 600).astype(float)})
orders["spend"] = 1.5 * orders["basket"] + 3.0 * orders["items"] + rng.normal(0.0, 5.0, 600)
orders["returned"] = (orders["items"] + rng.normal(0.0, 2.0, 600) > 7).astype(int)
features = orders[["basket", "items", "visits"]]
X, returned, spend = features.to_numpy(), orders["returned"].to_numpy(), orders["spend"].to_numpy()
X_train, X_test, returned_train, returned_test, spend_train, spend_test = train_test_split(
    X, returned, spend, test_size=0.3, random_state=0)
classifier = LogisticRegression(max_iter=1000).fit(X_train, returned_train)
regressor = LinearRegression().fit(X_train, spend_train)
print(classifier.score(X_test, returned_test), regressor.score(X_test, spend_test))
