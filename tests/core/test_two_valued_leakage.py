"""A two-valued feature that is the target is leakage whatever holds it: text, categories, booleans, numbers,
Arrow, with gaps. Each leakage path measures it as its 0/1 coding, as its twin of booleans is measured, and
the same column shuffled is no leakage."""

import warnings

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.core.datasets import SimpleDatasetBuilder
from vexo_lanthor.core.pipelines.pipeline import Pipeline
from vexo_lanthor.core.pipelines.pipeline_steps.leakage_steps import TargetCustomMetricLeakageStep
from vexo_lanthor.core.pipelines.steps import TargetLeakageStep
from vexo_lanthor.core.projects import Project

ROWS = 240
TARGET = np.random.default_rng(11).integers(0, 2, ROWS)


def _gapped(values):
    values = np.array(values, dtype=object)
    values[::17] = None
    return values


# Each form a yes/no column takes as a user's table holds it, made from the 0/1 codes.
FORMS = {
    "text": lambda codes: np.where(codes == 1, "yes", "no").astype(object),
    "category": lambda codes: pd.Categorical(np.where(codes == 1, "yes", "no")),
    "string dtype": lambda codes: pd.array(np.where(codes == 1, "yes", "no"), dtype="string"),
    "Arrow text": lambda codes: pd.array(list(np.where(codes == 1, "yes", "no")), dtype="string[pyarrow]"),
    "text with gaps": lambda codes: _gapped(np.where(codes == 1, "yes", "no")),
    "booleans": lambda codes: codes.astype(bool),
    "nullable booleans with gaps": lambda codes: pd.array(_gapped(codes.astype(bool)), dtype="boolean"),
    "Arrow booleans": lambda codes: pd.array(list(codes.astype(bool)), dtype="bool[pyarrow]"),
    "two numbers": lambda codes: codes * 4 + 3,
    "text of digits": lambda codes: np.where(codes == 1, "1", "2").astype(object),
}


def _table(form, codes):
    rng = np.random.default_rng(5)
    return pd.DataFrame({"noise": rng.normal(size=ROWS), "colour": rng.choice(["r", "g", "b"], ROWS),
                         "answer": FORMS[form](codes), "outcome": TARGET})


def _dataset(frame, name):
    return SimpleDatasetBuilder.dataset(frame, label="outcome", train_valid_test_splits=(0.7, 0.3, 0.0), name=name)


def _features(issues: pd.DataFrame) -> set:
    # A table of no issues has no columns.
    return set(issues["feature"]) if len(issues) else set()


def _scan(frame):
    made = Project("two-valued").snapshots.create(name="leak", dataset=_dataset(frame, "leak"), model=None)
    return _features(made.scan_target_leakage()[1])


def _comparison(frame):
    # The comparison scan names the features that leak in the base and not in the comparison.
    clean = frame.assign(answer=frame["answer"].sample(frac=1.0, random_state=3).to_numpy())
    made = Project("two-valued").snapshots.create(name="leak vs clean", dataset=_dataset(frame, "leak"),
                                                  comparison_dataset=_dataset(clean, "clean"), model=None)
    return _features(made.scan_target_leakage_comparison()[1])


def _step(make):
    def run(frame):
        pipeline = Pipeline(name="two-valued")
        pipeline.store.dataset = _dataset(frame, "leak")
        pipeline.store.segment_masks = {"all": np.ones(len(pipeline.store.dataset.features_training), dtype=bool)}
        make().execute(pipeline.log, pipeline)
        return {issue.feature for issue in pipeline.issues}
    return run


PATHS = {
    "scan_target_leakage": _scan,
    "scan_target_leakage_comparison": _comparison,
    "correlation step": _step(lambda: TargetLeakageStep(group_threshold=10)),
    "custom-measure step": _step(lambda: TargetCustomMetricLeakageStep(group_threshold=10)),
}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("path", list(PATHS))
def test_a_two_valued_column_equal_to_the_target_leaks_in_every_form(path, form):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = PATHS[path](_table(form, TARGET))
    assert "answer" in found
    assert not [str(w.message) for w in caught if "'answer'" in str(w.message) and "not applicable" in str(w.message)]


@pytest.mark.parametrize("form", ["text", "category", "text with gaps", "booleans"])
@pytest.mark.parametrize("path", ["scan_target_leakage", "correlation step", "custom-measure step"])
def test_the_same_column_drawn_apart_from_the_target_does_not_leak(path, form):
    apart = np.random.default_rng(12).integers(0, 2, ROWS)
    assert PATHS[path](_table(form, apart)) == set()
