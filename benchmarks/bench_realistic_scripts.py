"""Scan and recommendation time of two script shapes whose cost grew with what the script computed, not with
what it says: a feature-selection loop that refits some three thousand times, and permutation importances on
correlated features (the model called on many column-shuffled copies of the validation data).

Run from the repository root: ``.venv/bin/python benchmarks/bench_realistic_scripts.py``.
Prints, per script: the number of states, the scan time, the number of recommendations and their time.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from support import scripts  # noqa: E402
from support.code_scanner import shared_scanner  # noqa: E402

from vexo_lanthor.engine.daemons import utils  # noqa: E402

# The selection loop of the test scripts with the gallery's finer threshold step: 3,300 refits instead of 17.
SELECTION_LOOP = scripts.source_of("diabetes_selection_loop").replace("threshold += 20.0", "threshold += 0.1")

MULTICOLLINEAR = """import numpy as np
from scipy.cluster import hierarchy
from scipy.spatial.distance import squareform
from scipy.stats import spearmanr
from sklearn.datasets import load_breast_cancer
from sklearn.ensemble import RandomForestClassifier
from sklearn.inspection import permutation_importance
from sklearn.model_selection import train_test_split

X, y = load_breast_cancer(return_X_y=True, as_frame=True)
X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=42)
clf = RandomForestClassifier(n_estimators=100, random_state=42)
clf.fit(X_train, y_train)
print(f"Baseline accuracy on test data: {clf.score(X_test, y_test):.2}")
train_result = permutation_importance(clf, X_train, y_train, n_repeats=10, random_state=42, n_jobs=1)
test_result = permutation_importance(clf, X_test, y_test, n_repeats=10, random_state=42, n_jobs=1)
corr = spearmanr(X).correlation
corr = (corr + corr.T) / 2
np.fill_diagonal(corr, 1)
distance_matrix = 1 - np.abs(corr)
dist_linkage = hierarchy.ward(squareform(distance_matrix))
cluster_ids = hierarchy.fcluster(dist_linkage, 1, criterion="distance")
selected_features = [int(np.flatnonzero(cluster_ids == cluster)[0]) for cluster in np.unique(cluster_ids)]
selected_names = X.columns[selected_features]
X_train_sel = X_train[selected_names]
X_test_sel = X_test[selected_names]
clf_sel = RandomForestClassifier(n_estimators=100, random_state=42)
clf_sel.fit(X_train_sel, y_train)
print(f"Baseline accuracy on test data with features removed: {clf_sel.score(X_test_sel, y_test):.2}")
selected_result = permutation_importance(clf_sel, X_test_sel, y_test, n_repeats=10, random_state=42, n_jobs=1)
"""


def measure(label: str, source: str) -> None:
    start = time.perf_counter()
    scan = shared_scanner().scan_code(source, scan_globals={"__file__": f"{label}.py"})
    scanned = time.perf_counter() - start
    start = time.perf_counter()
    records = utils.generate_recommendations(utils.default_test_recommender_repo_factory(), scan)
    recommended = time.perf_counter() - start
    print(f"{label}: {len(scan.values)} states, scan {scanned:.1f} s, {len(records)} recommendations in "
          f"{recommended:.2f} s, scan errors: {scan.scan_errors}")


if __name__ == "__main__":
    shared_scanner()
    # One small scan first, so that the one-time imports and syntax-tree inference are not counted.
    shared_scanner().scan_code(scripts.source_of("iris_species"), scan_globals={"__file__": "warm.py"})
    measure("selection_loop", SELECTION_LOOP)
    measure("multicollinear", MULTICOLLINEAR)
