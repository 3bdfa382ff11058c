import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.preprocessing import StandardScaler


class ScaledLogistic(ClassifierMixin, BaseEstimator):
    """A logistic regression on standardised features, as a team wraps it for reuse."""

    def __init__(self, max_iter=1000):
        self.max_iter = max_iter

    def fit(self, X, y):
        self.scaler_ = StandardScaler().fit(X)
        scaled = self.scaler_.transform(X)
        self.model_ = LogisticRegression(max_iter=self.max_iter).fit(scaled, y)
        self.classes_ = self.model_.classes_
        return self

    def predict_proba(self, X):
        scaled = self.scaler_.transform(X)
        return self.model_.predict_proba(scaled)

    def predict(self, X):
        return self.classes_[np.argmax(self.predict_proba(X), axis=1)]


cancer = load_breast_cancer(as_frame=True)
features = cancer.data[["mean radius", "mean texture", "mean smoothness"]]
labels = cancer.target
mean_auc = cross_val_score(ScaledLogistic(), features, labels, cv=10, scoring="roc_auc").mean()
