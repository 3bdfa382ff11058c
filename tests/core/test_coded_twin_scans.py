"""A table whose protected attribute and target hold text finds what its 1/0 twin finds.

Each case is a table with a text protected attribute of two groups and a text yes/no target, and its twin
with both coded 1 (privileged, positive) and 0 (`support.messy_table.coded_twin`). Every leakage scan, the
bias-source scan and the leakage pipelines must give both the same tests and the same issues: the same
measure per feature, the same values and the same verdicts.
"""

import math
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from support import messy_table as tables
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder
from vexo_lanthor.core.datasets.utils import coded_target_categorical
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.projects import Project


@dataclass(frozen=True)
class Case:
    """A table with a text protected attribute and target; the model approves where ``rule`` holds of the
    values of the feature ``ruled``."""

    make: object
    protected: str
    privileged: str
    unprivileged: str
    target: str
    ruled: str
    rule: object

    def tables(self):
        """(table, bias parameters, coded) for the text table and for its 1/0 twin."""
        text = self.make()
        twin = tables.coded_twin(text, self.protected, self.privileged, self.target, "yes")
        return [(text, BiasParams(self.protected, [self.privileged], [self.unprivileged], "yes", "no"), False),
                (twin, BiasParams(self.protected, [1], [0], 1, 0), True)]


def _above_50(values):
    return pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=float) > 50.0


def _business(values):
    return values == "business"


def _no_young_children(values):
    return pd.to_numeric(pd.Series(values)).to_numpy() == 0


def _messy_text_table():
    """`text_table` (features all text) with the messy table's yes/no target."""
    return tables.text_table().assign(**{tables.TARGET: tables.text_target_table()[tables.TARGET]})


CASES = {
    "messy": Case(tables.text_target_table, "gender", "male", "female", tables.TARGET, "income", _above_50),
    "all text": Case(_messy_text_table, "gender", "male", "female", tables.TARGET, "purpose", _business),
    "participation": Case(tables.participation_table, "foreign", "no", "yes", "lfp", "nyc", _no_young_children),
    # Above 2000 rows a 0/1 target is built categorical: the twin's measures then are those of a class target.
    "participation 2400": Case(lambda: tables.participation_table(2400), "foreign", "no", "yes", "lfp", "nyc",
                               _no_young_children),
}


class RuleModel:
    """A trained model's stand-in: approves where the case's rule holds, "yes"/"no" or 1/0 as the target is.

    The ruled feature is found by name in a table, else by its position among the dataset's features.
    """

    def __init__(self, case, feature_names, coded):
        self.case, self.position, self.coded = case, list(feature_names).index(case.ruled), coded

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x[self.case.ruled] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, self.position]
        approved = self.case.rule(np.asarray(values, dtype=object))
        return approved.astype(int) if self.coded else np.where(approved, "yes", "no").astype(object)


def _dataset(case, table, params, name):
    return BiasDatasetBuilder.dataset(table, label=case.target, bias_params=params,
                                      train_valid_test_splits=(0.7, 0.3, 0.0), name=name)


def _shifted(case, table):
    """The table with its first numeric feature scaled (or, without one, its first feature rolled)."""
    features = [name for name in table.columns if name not in (case.target, case.protected)]
    numeric = [name for name in features if pd.api.types.is_numeric_dtype(table[name])]
    if numeric:
        return table.assign(**{numeric[0]: table[numeric[0]] * 1.3})
    return table.assign(**{features[0]: np.roll(table[features[0]].to_numpy(), 7)})


@pytest.fixture(scope="module")
def analysis_store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("twin")):
        yield Project("text and coded twin")


@pytest.fixture(scope="module", params=list(CASES))
def pair(request, analysis_store):
    """The case's text table and its twin, each as (dataset, bias parameters, snapshot)."""
    case = CASES[request.param]
    made = []
    for table, params, coded in case.tables():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            base = _dataset(case, table, params, "base")
            comparison = _dataset(case, _shifted(case, table), params, "comparison")
            model = Model(RuleModel(case, base.feature_names, coded))
            model.fit(base.features_training, base.target_training)
            snapshot = analysis_store.snapshots.create(name=request.param, dataset=base,
                                                       comparison_dataset=comparison, model=model, bias_params=params)
        made.append((base, params, snapshot))
    return request.param, made


def _name(value):
    return getattr(value, "__name__", None) or (None if value is None else str(value))


def _number(value):
    value = float(value)
    return "nan" if math.isnan(value) else round(value, 9)


def _findings(segments, issues, aggregates):
    """Every test and issue of a result as comparable rows.

    Issues: (name, feature, measure, value, segment). Tests: per aggregate (name, measure, metric, tested,
    found). Segments: (name, rows) where a segment has a mask of its own.
    """
    found = {("issue", issue.name, _name(issue.feature), _name(issue.measure), _number(issue.measure_value),
              _number(issue.metric_value), str(issue.segment)) for issue in issues}
    found |= {("tests", aggregate.name, _name(aggregate.measure), _name(aggregate.metric),
               aggregate.total_issues_tested, aggregate.issues_found) for aggregate in aggregates}
    found |= {("segment", str(segment.name), int(np.count_nonzero(segment.mask)))
              for segment in segments if len(np.atleast_1d(segment.mask))}
    return found


def _frames(result):
    segments, issues, aggregates = result
    return (list(segments.itertuples()) if len(segments) else [], list(issues.itertuples()) if len(issues) else [],
            list(aggregates.itertuples()) if len(aggregates) else [])


def _scan(name, **options):
    def run(dataset, params, snapshot):
        return _findings(*_frames(getattr(snapshot, name)(**options)))
    return run


def _pipeline(name, data_key, **options):
    def run(dataset, params, snapshot):
        from vexo_lanthor.core.pipelines import identify_pipeline

        pipeline = getattr(identify_pipeline, name)(**options)
        pipeline.store.dataset, pipeline.store.bias_params = dataset, params
        pipeline.run()
        found = _findings(pipeline.get_segments(), pipeline.get_issues_output(), pipeline.get_aggregate_issues())
        for key in data_key:
            # Every tested (segment, feature) pair: its value and verdict, issue or not.
            found |= {("row", key, str(row[0]), row[1], _number(row[2]), row[3], row[4])
                      for row in getattr(pipeline.store, key)}
        return found
    return run


# Segments by clusters and by feature levels (a table of numbers has no levels, one of text no clusters).
GROUPS = dict(group_def=["unsupervised", "feature_level"], nr_groups=3, group_threshold=20)
# A leakage threshold of 0 makes every defined value an issue: the issues then list every test's value.
SCANS = {
    "scan_target_leakage": _scan("scan_target_leakage", leakage_threshold=0.0),
    "scan_target_leakage default": _scan("scan_target_leakage"),
    "scan_demographic_leakage": _scan("scan_demographic_leakage", leakage_threshold=0.0),
    "scan_leakage": _scan("scan_leakage", leakage_threshold=0.0),
    "scan_target_leakage_comparison": _scan("scan_target_leakage_comparison", leakage_threshold=0.0,
                                            minimum_segment_size=40),
    "scan_bias_sources": _scan("scan_bias_sources", minimum_segment_size=40),
    "IdentifyLeakagePipeline": _pipeline("IdentifyLeakagePipeline",
                                         ["target_leakage_data", "demographic_leakage_data"], **GROUPS,
                                         issue_threshold=0.3),
    "IdentifyTargetLeakagePipeline": _pipeline("IdentifyTargetLeakagePipeline", ["target_leakage_data"], **GROUPS,
                                               leak_threshold=0.3),
    "IdentifyDemographicLeakagePipeline": _pipeline("IdentifyDemographicLeakagePipeline",
                                                    ["demographic_leakage_data"], **GROUPS, leak_threshold=0.3),
}
# The correlation of the correlation leakage scan and pipeline takes no text: a table whose features are all
# text gives them nothing to test, on both sides.
NOTHING_TO_TEST = {("all text", "scan_leakage"), ("all text", "IdentifyLeakagePipeline")}


@pytest.mark.parametrize("scan", list(SCANS))
def test_a_text_table_and_its_coded_twin_give_the_same_tests_and_issues(pair, scan):
    case, pair = pair
    found = []
    for dataset, params, snapshot in pair:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            found.append(SCANS[scan](dataset, params, snapshot))
    text, twin = found
    assert any(row[0] == "tests" and row[4] for row in twin) is ((case, scan) not in NOTHING_TO_TEST)
    assert sorted(text - twin, key=repr) == [] and sorted(twin - text, key=repr) == []


@pytest.mark.parametrize("rows", [200, 1999, 2001, 5000])
def test_a_text_target_is_measured_by_the_kind_its_coded_twin_is_built_with(rows):
    categorical = True  # a two-valued target is a class at every length, its 0/1 twin too
    rng = np.random.default_rng(5)
    text = pd.DataFrame({"x": rng.normal(size=rows), "y": rng.choice(["yes", "no"], rows).astype(object)})
    twin = text.assign(y=(text["y"] == "yes").astype(int))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        built = [BiasDatasetBuilder.dataset(table.assign(p=rng.integers(0, 2, rows)), label="y",
                                            bias_params=BiasParams("p", [1], [0], label, other),
                                            train_valid_test_splits=(0.7, 0.3, 0.0))
                 for table, label, other in ((text, "yes", "no"), (twin, 1, 0))]
    text_dataset, twin_dataset = built
    assert text_dataset.target_categorical and twin_dataset.target_categorical is categorical
    assert coded_target_categorical(text_dataset, BiasParams("p", [1], [0], "yes", "no")) is categorical
    assert coded_target_categorical(twin_dataset, BiasParams("p", [1], [0], 1, 0)) is categorical
    # Without a positive label to code it the text target keeps its own kind.
    assert coded_target_categorical(text_dataset, None) is True
