import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split


def rescale(df, factor):
    df.loc[df.index[:6], "price"] *= factor


rng = np.random.default_rng(21)
sales = pd.DataFrame({"price": rng.normal(20.0, 2.0, 400), "ads": rng.normal(5.0, 1.0, 400)})
sales["units"] = 300 - 6 * sales["price"] + 12 * sales["ads"] + rng.normal(0, 5, 400)
X = sales[["price", "ads"]]
y = sales["units"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=1)
X_train = X_train.copy()
X_test = X_test.copy()
# One store's training prices arrive in cents; the test split is left as it is.
rescale(X_train, 1000)
rescale(X_test, 1)
model = LinearRegression().fit(X_train, y_train)
r2 = model.score(X_test, y_test)
