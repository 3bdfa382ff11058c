"""A small scanned pipeline with an outlier in column "x" of its raw table, for the RCA tests.

raw <- cleaned <- features <- train / test (the model's data), cleaned <- labels <- train_labels /
test_labels; the model is fitted on train and predicts test.
"""

import pandas as pd
from sklearn.tree import DecisionTreeClassifier

from support.code_scanner import shared_scanner

SCRIPT = """
raw = pd.DataFrame(source)
cleaned = raw.dropna()
features = cleaned.drop(columns=["y"])
labels = cleaned["y"]
train, test = features[:40], features[40:]
train_labels, test_labels = labels[:40], labels[40:]
model = Tree(max_depth=2, random_state=0).fit(train, train_labels)
predictions = model.predict(test)
"""


def scan_pipeline():
    x = [float(k % 7) for k in range(60)]
    x[5] = 90.0
    # Plain lists the script makes its table of: the table's first state is the script's own line.
    source = {"x": x, "z": [float(k % 5) for k in range(60)], "y": [k % 2 for k in range(60)]}
    return shared_scanner().scan_code(SCRIPT, scan_globals={"source": source, "pd": pd, "Tree": DecisionTreeClassifier})
