"""An example pipeline on the bundled credit sample: load, clean in a function, split, fit a random forest, predict.

Package data, not a module of the package: the main job scans this text with the code scanner.
"""

import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

from vexo_lanthor.core.utils import load_sample


def clean(frame):
    complete = frame.dropna()
    encoded = pd.get_dummies(complete, dtype=float)
    return encoded


credit = load_sample("credit")
prepared = clean(credit)
features = prepared.drop(columns=["approved"])
target = prepared["approved"]
X_train, X_test, y_train, y_test = train_test_split(features, target, test_size=0.3, random_state=42)
model = RandomForestClassifier(n_estimators=50, random_state=42)
model.fit(X_train, y_train)
predictions = model.predict(X_test)
