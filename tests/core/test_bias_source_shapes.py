"""The bias-source scan on tables of every shape, by each of its paths.

The automatic path scores its segments with a forest of its own that takes numbers only: it is fitted on the
features it can take, and every other feature (text, no value at all, infinite values) is not applicable there
with one warning naming it and the step. The manual paths score with the snapshot's model, which takes the table
as it is. Every run completes and is stored.
"""

import re
import warnings
from dataclasses import dataclass

import numpy as np
import pandas as pd
import pytest

from support.analysis_store import sqlite_store
from support import messy_table as tables
from support.pipeline_fakes import FakeBiasDataset, masks_of, pipeline_over
from vexo_lanthor.core.applicability import NotApplicableWarning
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder
from vexo_lanthor.core.models import DefaultRandomForestClassifier, Model
from vexo_lanthor.core.pipelines.steps import FitSegmentStep
from vexo_lanthor.core.projects import Project
from vexo_lanthor.core.db.models import ScanStatus


def _above(level):
    return lambda values: pd.to_numeric(pd.Series(values), errors="coerce").to_numpy(dtype=float) > level


def _equals(text):
    return lambda values: values == text


@dataclass(frozen=True)
class Case:
    """A table, its bias parameters, and the feature (with its rule) the snapshot's model approves by."""

    make: object
    target: str
    params: BiasParams
    ruled: str
    rule: object


def _none_text_table():
    # The table has no protected attribute of its own: a text one is added beside the column of None cells.
    table = tables.none_text_table()
    return table.assign(sex=np.random.default_rng(3).choice(["male", "female"], len(table)).astype(object))


GENDER = BiasParams("gender", ["male"], ["female"], 1, 0)
CASES = {
    "messy": Case(tables.messy_table, tables.TARGET, GENDER, "income", _above(50)),
    "coded twin": Case(lambda: tables.coded_twin(tables.text_target_table(), "gender", "male", tables.TARGET, "yes"),
                       tables.TARGET, BiasParams("gender", [1], [0], 1, 0), "income", _above(50)),
    "all numbers": Case(tables.numeric_table, tables.TARGET, BiasParams("gender", [1], [0], 1, 0), "income",
                        _above(50)),
    "all text": Case(tables.text_table, tables.TARGET, GENDER, "purpose", _equals("business")),
    "all missing": Case(tables.all_missing_table, tables.TARGET, GENDER, "income", _above(50)),
    "None cells": Case(_none_text_table, "label", BiasParams("sex", ["male"], ["female"], 1, 0), "age", _above(50)),
    "quoted": Case(tables.quoted_text_table, "label", BiasParams("city", ["Lima"], ["Oslo", "Quito"], 1, 0), "age",
                   _above(50)),
    "near unique": Case(tables.near_unique_text_table, "label",
                        BiasParams("country", ["US"], ["PE", "NO", "EC", "FR"], 1, 0), "age", _above(50)),
    "participation": Case(tables.participation_table, "lfp", BiasParams("foreign", ["no"], ["yes"], "yes", "no"),
                          "nyc", lambda values: pd.to_numeric(pd.Series(values)).to_numpy() == 0),
}
# The options of the scan that take another path: the automatic segments, one group, other measures.
OTHER_MEASURES = dict(continuous_continuous_measure="spearmans", categorical_continuous_measure="epsilonSquare",
                      binary_continuous_measure="rankbiserial")
OPTIONS = {"clusters": {}, "one group": dict(nr_groups=1), "clusters, other measures": OTHER_MEASURES,
           "auto": dict(auto=True), "auto, other measures": dict(auto=True, **OTHER_MEASURES)}


class RuleModel:
    """The snapshot's model: approves where the case's rule holds of the ruled feature (found by name in a
    table, else by its position among the features), in the case's labels."""

    def __init__(self, case, feature_names):
        self.case, self.position = case, list(feature_names).index(case.ruled)

    def fit(self, x, y):
        return self

    def predict(self, x):
        values = x[self.case.ruled] if isinstance(x, pd.DataFrame) else np.asarray(x, dtype=object)[:, self.position]
        params = self.case.params
        return np.where(self.case.rule(np.asarray(values, dtype=object)), params.positive_outcome_label,
                        params.negative_outcome_label)


@pytest.fixture(scope="module")
def analysis_store(tmp_path_factory):
    with sqlite_store(tmp_path_factory.mktemp("shapes")):
        yield Project("table shapes")


@pytest.fixture(scope="module", params=list(CASES))
def snapshot(request, analysis_store):
    case = CASES[request.param]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dataset = BiasDatasetBuilder.dataset(case.make(), label=case.target, bias_params=case.params,
                                             train_valid_test_splits=(0.7, 0.3, 0.0), name=request.param)
        model = Model(RuleModel(case, dataset.feature_names))
        model.fit(dataset.features_training, dataset.target_training)
        return analysis_store.snapshots.create(name=request.param, dataset=dataset, model=model,
                                               bias_params=case.params)


def _unusable(frame):
    """The features a numbers-only model cannot take: not numbers, without any value, or holding an infinity."""
    found = set()
    for name in frame.columns:
        column = frame[name]
        if not pd.api.types.is_numeric_dtype(column.dtype):
            found.add(name)
            continue
        values = column.to_numpy(dtype=float, na_value=np.nan)
        if np.isnan(values).all() or np.isinf(values).any():
            found.add(name)
    return found


_FIT_WARNING = re.compile(r"Step 'FitSegmentStep' is not applicable to feature '(.*?)': ")


@pytest.mark.slow
@pytest.mark.parametrize("option", list(OPTIONS))
def test_every_path_of_the_bias_source_scan_completes_and_names_what_its_model_cannot_take(snapshot, option):
    options = OPTIONS[option]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        segments, issues, aggregates = snapshot.scan_bias_sources(minimum_segment_size=40, **options)
    stored = snapshot.get_all_scans()[-1]
    assert (stored.type, stored.status) == ("BIAS SOURCES", ScanStatus.COMPLETED)
    assert len(segments) and len(aggregates)
    assert (len(stored.segments), len(stored.issues), len(stored.aggregates)) == (len(segments), len(issues),
                                                                                 len(aggregates))
    texts = [str(warning.message) for warning in caught if issubclass(warning.category, NotApplicableWarning)]
    named = [match.group(1) for match in map(_FIT_WARNING.match, texts) if match]
    features = snapshot.dataset.features_training
    # The automatic path's forest leaves out, with one warning each, the features it cannot take; the snapshot's
    # model takes the table as it is.
    expected = sorted(_unusable(features)) if options.get("auto") else []
    assert sorted(named) == expected
    nothing_left = [text for text in texts if text.startswith("Step 'FitSegmentStep' is not applicable to this")]
    assert len(nothing_left) == (1 if expected and len(expected) == features.shape[1] else 0)


def _forest_run(train, target, protected, masks, params):
    pipeline = pipeline_over(FakeBiasDataset(train, target, protected), params, segment_masks=masks)
    FitSegmentStep(Model(DefaultRandomForestClassifier())).execute(pipeline.log, pipeline)
    return pipeline.store


def _results(store):
    keys = ("segment_data", "segment_fit_metrics", "segment_bias_metrics", "segment_bias_metrics_segment",
            "segment_bias_metrics_protected", "failed_fit_segment_labels")
    return {key: repr(store.get(key, None)) for key in keys}


def test_the_forest_fitted_by_the_step_takes_the_numbers_and_scores_as_on_them_alone():
    table = tables.all_missing_table()
    train = table.drop(columns=[tables.TARGET, "gender"])
    rows = np.arange(len(train))
    masks = masks_of(rows < 120, rows >= 60, train["purpose"].to_numpy() == "car")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        store = _forest_run(train, table[tables.TARGET], table["gender"], masks, GENDER)
    named = [match.group(1) for match in (_FIT_WARNING.match(str(w.message)) for w in caught) if match]
    left_out = _unusable(train)
    assert {"ref", "branch", "all_nan", "savings"} <= left_out and sorted(named) == sorted(left_out)
    assert len(store.segment_bias_metrics) == 3 and store.get("failed_fit_segment_labels", None) is None
    # The same forest over the usable columns alone, as plain floats, takes them as they are.
    numbers = train.drop(columns=sorted(left_out)).astype(float)
    with warnings.catch_warnings():
        warnings.simplefilter("error", NotApplicableWarning)
        alone = _forest_run(numbers, table[tables.TARGET], table["gender"], masks, GENDER)
    assert _results(store) == _results(alone)


def test_a_step_forest_that_can_take_no_feature_fits_no_segment_and_says_so_once():
    table = tables.text_table()
    train = table.drop(columns=[tables.TARGET, "gender"])
    masks = masks_of(np.arange(len(train)) < 120, np.ones(len(train), bool))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        store = _forest_run(train, table[tables.TARGET], table["gender"], masks, GENDER)
    texts = [str(w.message) for w in caught if issubclass(w.category, NotApplicableWarning)]
    assert sorted(m.group(1) for m in map(_FIT_WARNING.match, texts) if m) == sorted(train.columns)
    assert len([text for text in texts if "not applicable to this dataset" in text]) == 1
    assert store.failed_fit_segment_labels == [0, 1]
    assert store.segment_bias_metrics == {} and store.segment_data == {} and store.segment_fit_metrics == {}
