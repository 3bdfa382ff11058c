import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split


class Batch:
    """One store's export, as the import job hands it on."""

    def __init__(self, frame, store):
        self.frame = frame
        self.store = store


rng = np.random.default_rng(21)
sales = pd.DataFrame({"price": rng.normal(20.0, 2.0, 400), "ads": rng.normal(5.0, 1.0, 400)})
# A few genuine luxury items: natural outliers of the source data.
sales.loc[[3, 57, 130, 201, 288, 350], "price"] = [41.0, 44.0, 39.0, 46.0, 42.0, 40.0]
sales["units"] = 300 - 6 * sales["price"] + 12 * sales["ads"] + rng.normal(0, 5, 400)
X = sales[["price", "ads"]]
y = sales["units"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=1)
batch = Batch(X_test, store="north")
# The prices of one store arrive in cents.
in_cents = X_test.index % 20 == 0
batch.frame.loc[in_cents, "price"] *= 1000
model = LinearRegression().fit(X_train, y_train)
predicted = model.predict(batch.frame)
r2 = model.score(X_test, y_test)
