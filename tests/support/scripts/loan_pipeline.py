import os
import tempfile

import numpy as np
import pandas as pd
from sklearn.compose import ColumnTransformer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import OneHotEncoder, StandardScaler

rng = np.random.default_rng(7)
folder = tempfile.mkdtemp(prefix="loans-")
applicants_path = os.path.join(folder, "applicants.csv")
pd.DataFrame({
    "applicant_id": np.arange(300),
    "income": rng.normal(50_000, 12_000, 300).round(2),
    "region": rng.choice(["north", "south", "west"], 300),
}).to_csv(applicants_path, index=False)
applicants = pd.read_csv(applicants_path)
loans = pd.DataFrame({
    "applicant_id": np.arange(300),
    "amount": rng.normal(12_000, 3_000, 300).round(2),
    "term": rng.choice([12, 24, 36], 300),
})
loans["defaulted"] = (loans["amount"] / applicants["income"] + rng.normal(0, 0.05, 300) > 0.25).astype(int)
book = applicants.merge(loans, on="applicant_id", how="inner")
features = book.drop(columns=["applicant_id", "defaulted"])
target = book["defaulted"]
X_train, X_test, y_train, y_test = train_test_split(features, target, test_size=0.3, random_state=0)
prep = ColumnTransformer([
    ("numbers", StandardScaler(), ["income", "amount", "term"]),
    ("regions", OneHotEncoder(handle_unknown="ignore"), ["region"]),
])
model = Pipeline([("prep", prep), ("clf", LogisticRegression(max_iter=500))]).fit(X_train, y_train)
predictions = model.predict(X_test)
