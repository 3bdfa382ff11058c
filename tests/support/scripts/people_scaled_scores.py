import numpy as np
import pandas as pd
from sklearn.decomposition import PCA
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import FunctionTransformer, MinMaxScaler, RobustScaler, StandardScaler

rng = np.random.default_rng(5)
n = 600
people = pd.DataFrame({"age": rng.uniform(18, 70, n).round(), "priors_count": rng.uniform(0, 9, n).round(),
                       "juv_fel_count": rng.uniform(0, 3, n).round()})
people["two_year_recid"] = (rng.random(n) < 0.4).astype(int)
cols = ["age", "priors_count", "juv_fel_count"]
train, test = train_test_split(people, test_size=0.3, random_state=0)
X_train, y_train = train[cols].astype(float), train["two_year_recid"]
X_test, y_test = test[cols].astype(float), test["two_year_recid"]
X_test.eval("age = age + (age > 65) * 1000", inplace=True)
scaler = StandardScaler().fit(X_train)
clf = LogisticRegression().fit(scaler.transform(X_train), y_train)
print(clf.score(scaler.transform(X_test), y_test))
