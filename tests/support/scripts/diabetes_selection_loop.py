import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.feature_selection import SelectFromModel
from sklearn.linear_model import Lasso

diabetes = load_diabetes()
X, y = diabetes.data, diabetes.target
lasso = Lasso(alpha=0.05).fit(X, y)
importance = np.abs(lasso.coef_)
threshold = np.sort(importance)[-5] + 0.01
sfm = SelectFromModel(lasso, threshold=threshold).fit(X, y)
n_features = sfm.transform(X).shape[1]
# Raise the threshold until only two features are kept, refitting the selection each time.
while n_features > 2:
    threshold += 20.0
    sfm = SelectFromModel(lasso, threshold=threshold).fit(X, y)
    X_transform = sfm.transform(X)
    n_features = X_transform.shape[1]
kept = np.array(diabetes.feature_names)[sfm.get_support()]
