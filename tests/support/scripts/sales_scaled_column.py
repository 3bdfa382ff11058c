import numpy as np
import pandas as pd
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(13)
sales = pd.DataFrame({"price": rng.normal(20.0, 4.0, 500), "ads": rng.normal(5.0, 1.0, 500)})
sales["units"] = 300 - 6 * sales["price"] + 12 * sales["ads"] + rng.normal(0, 5, 500)
X = sales[["price", "ads"]]
y = sales["units"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=1)
# The test prices arrive in cents.
X_test = X_test.assign(price=X_test["price"] * 1000)
model = LinearRegression().fit(X_train, y_train)
predicted = model.predict(X_test)
