import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import pandas as pd
from sklearn.datasets import load_iris
from sklearn.model_selection import GridSearchCV
from sklearn.tree import DecisionTreeClassifier

X, y = load_iris(return_X_y=True, as_frame=True)
search = GridSearchCV(DecisionTreeClassifier(random_state=0),
                      {"max_depth": [2, 3], "min_samples_leaf": [1, 5]}, cv=3).fit(X, y)
results = pd.DataFrame(search.cv_results_)
fig, axes = plt.subplots(1, 2, figsize=(8, 3))
axes[0].plot(results["mean_test_score"])
plt.close(fig)
