import numpy as np
from sklearn.compose import ColumnTransformer
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

rng = np.random.default_rng(3)
patients = load_breast_cancer(as_frame=True).frame.rename(columns={"target": "label"})
patients = patients[["mean radius", "mean texture", "worst concave points", "label"]]
train, test = train_test_split(patients, test_size=0.25, random_state=0)
# The training labels were shuffled by a faulty join upstream.
train = train.assign(label=rng.permutation(train["label"].to_numpy()))
pipeline = Pipeline([
    ("features", ColumnTransformer([("numbers", StandardScaler(), ["mean radius", "mean texture",
                                                                   "worst concave points"])])),
    ("classifier", LogisticRegression()),
])
model = pipeline.fit(train, train["label"])
predicted = model.predict(test)
accuracy = model.score(test, test["label"])
