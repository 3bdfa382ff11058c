"""The bias root-cause scan grows each metric's tree over work shared by the scan: its trees, segments and
issues are those of each metric searched alone, in a scan of its own, also after the predictions are written in
place between two scans."""

import warnings

import numpy as np
import pandas as pd
import pytest

import vexo_lanthor.core.metrics.bias.metrics as bias_metrics
from support.bound_alone import judge_at_the_bound
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets import BiasDatasetBuilder
from vexo_lanthor.core.metrics.bias import BIAS_METRICS_REGISTRY
from vexo_lanthor.core.pipelines import _rca_support as rca
from vexo_lanthor.core.pipelines.identify_metric_issues_rca_pipeline import IdentifyBiasMetricIssuesRCA

PARAMS = BiasParams("gender", ["m"], ["f"], 1, 0)
NAMES = [metric.__name__ for metric in BIAS_METRICS_REGISTRY]


def _dataset(rows: int = 1500) -> object:
    rng = np.random.default_rng(7)
    table = pd.DataFrame({
        "amount": rng.normal(10, 3, rows),
        "visits": rng.integers(0, 40, rows),
        "region": rng.choice(["north", "south", "east"], rows),
        "gender": rng.choice(["m", "f"], rows),
        "label": rng.integers(0, 2, rows),
    })
    # Women of the south with large amounts are denied: every metric has a segment to find.
    planted = (table["region"] == "south") & (table["amount"] > 10) & (table["gender"] == "f")
    prediction = np.where(rng.random(rows) < 0.8, table["label"], 1 - table["label"])
    table["prediction"] = np.where(planted, 0, prediction)
    return BiasDatasetBuilder.dataset(table, label="label", prediction="prediction", bias_params=PARAMS, name="b")


def _bits(value):
    return float(value).hex() if isinstance(value, (float, np.floating)) else repr(value)


def _scan(dataset, monkeypatch, metric_filter=None, **options):
    """Every recorded tree (issue name -> its segments, scores to the bit) and the pipeline's segments and issues
    as each metric sees them."""
    trees = {}
    record = rca.RCARun.record

    def kept(self, grown, issue_name, *args, **kwargs):
        critical, every = grown
        trees[issue_name] = ([
            (rule, _bits(s.score), s.number_of_samples, s.total_number_of_samples, s.raw_business_rule,
             s.parent_business_rule, np.asarray(s.business_rule_or_mask).tobytes()) for rule, s in every.items()
        ], sorted(critical))
        return record(self, grown, issue_name, *args, **kwargs)

    with monkeypatch.context() as patch, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        patch.setattr(rca.RCARun, "record", kept)
        pipeline = IdentifyBiasMetricIssuesRCA(dataset=dataset, bias_params=PARAMS, metric_filter=metric_filter,
                                               **options)
        pipeline.run()
    # The pipeline keeps one segment per rule (the first tree's) with every metric's tag: a metric's segments are
    # the rules it found, and an issue names its segment by the run's label, read here as its rule.
    segments, rules = {}, {}
    for segment in pipeline.get_segments():
        rules[segment.name] = segment.business_rule
        for tag in segment.tags:
            segments.setdefault(tag, set()).add((segment.business_rule, segment.number_of_samples))
    issues = {}
    for issue in pipeline.get_issues_output():
        issues.setdefault(issue.name, []).append((rules[issue.segment], _bits(issue.metric_value), issue.threshold,
                                                  issue.metric.__name__))
    return trees, segments, issues


OPTIONS = {
    "default": {"ignore_lower_threshold": True, "ignore_upper_threshold": False},
    "both sides, issues found": {"ignore_lower_threshold": False, "ignore_upper_threshold": False,
                                 "threshold_lookup": {name: (-0.05, 0.05) for name in NAMES}},
    "twins at two thresholds": {"ignore_lower_threshold": False, "ignore_upper_threshold": False,
                                "threshold_lookup": {"equal_odds_tpr": (-0.05, 0.05),
                                                     "equal_opportunity": (-0.1, 0.1)}},
}


@pytest.mark.slow
@pytest.mark.parametrize("written", [False, True], ids=["as built", "predictions written in place"])
@pytest.mark.parametrize("options", list(OPTIONS))
def test_the_scan_of_every_metric_records_each_metrics_tree_as_its_scan_alone(options, written, monkeypatch):
    # The issues of small segments compared: judged at the bound alone, the narrow band finds some.
    judge_at_the_bound(monkeypatch)
    dataset = _dataset()
    settings = OPTIONS[options]
    if written:
        # A scan before the write: nothing it built may serve the scans after it.
        _scan(dataset, monkeypatch, **settings)
        predictions = np.asarray(dataset.prediction_validation)
        predictions[: len(predictions) // 2] = 1 - predictions[: len(predictions) // 2]
    together = _scan(dataset, monkeypatch, **settings)
    trees, segments, issues = together
    assert {name.split("_RCA_")[0] for name in trees} == set(NAMES)
    for name in NAMES:
        alone_trees, alone_segments, alone_issues = _scan(dataset, monkeypatch, metric_filter=[name], **settings)
        assert alone_trees == {key: tree for key, tree in trees.items() if key.startswith(name + "_RCA_")}, name
        assert alone_segments.get(name) == segments.get(name), name
        assert alone_issues == {key: found for key, found in issues.items() if key.startswith(name + "_RCA_")}, name
    if options == "both sides, issues found":
        assert issues, "the thresholds find issues to compare"


@pytest.mark.slow
def test_a_handler_of_one_twin_gives_it_a_tree_of_its_own(monkeypatch):
    dataset = _dataset(800)

    def constant(**kwargs):
        return 0.25

    twins = ["equal_odds_tpr", "equal_opportunity"]
    before, _, _ = _scan(dataset, monkeypatch, metric_filter=twins, **OPTIONS["default"])
    monkeypatch.setitem(bias_metrics._family.handlers["equal_opportunity"], np.ndarray, constant)
    after, _, _ = _scan(dataset, monkeypatch, metric_filter=twins, **OPTIONS["default"])
    assert after["equal_odds_tpr_RCA_above_threshold"] == before["equal_odds_tpr_RCA_above_threshold"]
    assert after["equal_opportunity_RCA_above_threshold"] != before["equal_opportunity_RCA_above_threshold"]
