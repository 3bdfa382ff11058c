import pandas as pd
from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression


def fit_and_report(model, features, labels):
    model.fit(features, labels)
    report = pd.DataFrame(
        {"feature": list(features.columns), "weight": model.coef_[0]},
    ).assign(note="""fitted on
the wine table""")
    return report


wine = load_wine(as_frame=True)
X = wine.data[["alcohol", "malic_acid", "color_intensity"]]
y = (wine.target == 0).astype(int)
weights = fit_and_report(LogisticRegression(max_iter=2000), X, y)
