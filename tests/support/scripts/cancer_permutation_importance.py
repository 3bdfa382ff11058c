from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.inspection import permutation_importance
from sklearn.model_selection import train_test_split

cancer = load_breast_cancer(as_frame=True)
X = cancer.data[["mean radius", "mean texture", "mean smoothness", "worst concave points"]]
y = cancer.target
X_train, X_test, y_train, y_test = train_test_split(X, y, stratify=y, random_state=42)
forest = RandomForestClassifier(n_estimators=20, random_state=42).fit(X_train, y_train)
print(f"Accuracy on test data: {forest.score(X_test, y_test):.2f}")
importances = permutation_importance(forest, X_test, y_test, n_repeats=2, random_state=42)
ranked = importances.importances_mean.argsort()[::-1]
