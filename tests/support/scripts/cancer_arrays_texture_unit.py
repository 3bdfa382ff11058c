from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

X, y = load_breast_cancer(return_X_y=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
# The first rows of the test set were exported with their texture in another unit.
X_test[:8, 1] = X_test[:8, 1] * 1000
forest = RandomForestClassifier(n_estimators=40, random_state=0).fit(X_train, y_train)
accuracy = forest.score(X_test, y_test)
