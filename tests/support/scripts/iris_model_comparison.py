import functools

from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.tree import DecisionTreeClassifier


def logged(step):
    @functools.wraps(step)
    def wrapper(*args, **kwargs):
        print(f"running {step.__name__}")
        return step(*args, **kwargs)
    return wrapper


@logged
def prepare(flowers):
    wide = flowers[flowers["sepal width (cm)"] > 2.0]
    return wide


class Thresholded:
    """The team's own classifier around a logistic regression."""

    def fit(self, X, y):
        self.model_ = LogisticRegression(max_iter=500).fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


iris = load_iris(as_frame=True)
frame = prepare(iris.frame)
X, y = frame.drop(columns=["target"]), frame["target"]
scores = {}
for i, (clf, name) in enumerate([(GaussianNB(), "bayes"), (DecisionTreeClassifier(max_depth=3), "tree"),
                                 (Thresholded(), "own")]):
    clf.fit(X, y)
    scores[name] = (clf.predict(X) == y).mean()
