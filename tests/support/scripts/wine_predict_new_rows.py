import pandas as pd
from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

wine = load_wine(as_frame=True)
X = wine.data[["alcohol", "malic_acid", "color_intensity"]]
y = wine.target
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=20, random_state=0)
model = LogisticRegression(max_iter=2000).fit(X_train, y_train)
train_predictions = model.predict(X_train)
new_rows = pd.DataFrame({"alcohol": [13.0, 12.2, 14.1], "malic_acid": [1.8, 2.5, 1.6],
                         "color_intensity": [5.0, 3.1, 6.2]})
new_predictions = model.predict(new_rows)
accuracy = model.score(X_test, y_test)
