"""`DetailedComparisonLogic`: the moment significance test, the metric evaluations and the decisions."""

import numpy as np
import pandas as pd
import pytest
from scipy.stats import bartlett, kurtosis, norm, skew, ttest_ind
from support.rca_scan import scan_pipeline
from support.scan_results import frame_state

from vexo_lanthor.engine.rca.data_diff import detailed_comparison_logic
from vexo_lanthor.engine.rca.data_diff.chain_differential import ChainDifferential
from vexo_lanthor.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic
from vexo_lanthor.engine.rca.data_diff.helpers_differential import get_model_chains

COLUMNS = ["feature"] + [f"{m}_{part}" for m in ("mean", "var", "skew", "kurt")
                         for part in ("child", "parent", "diff", "p_value", "significant")]
logic = DetailedComparisonLogic({})


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(3)
    child = pd.DataFrame({"b": rng.normal(1.0, 2.0, 60), "a": rng.integers(0, 9, 60), "target": rng.normal(size=60),
                          "text": ["x"] * 60, "only_child": rng.normal(size=60)})
    parent = pd.DataFrame({"a": rng.integers(0, 5, 80), "b": rng.normal(0.0, 1.0, 80), "target": rng.normal(size=80),
                           "text": ["y"] * 80, "only_parent": rng.normal(size=80)})
    return child, parent


def test_moment_significance_table(frames):
    child, parent = frames
    table = logic.diff_moments_significance(child, parent)
    assert list(table.columns) == COLUMNS and list(table["feature"]) == ["a", "b"] and list(table.index) == [0, 1]
    row = table.iloc[0]
    # Integer samples go to the tests as float64 (scipy's Bartlett test fails on integers).
    c, p = child["a"].astype("float64"), parent["a"].astype("float64")
    assert row["mean_p_value"] == pytest.approx(ttest_ind(c, p, equal_var=False).pvalue)
    assert row["var_p_value"] == pytest.approx(bartlett(c, p).pvalue)
    assert row["var_diff"] == pytest.approx(c.var() - p.var())
    skew_diff = skew(c, bias=False) - skew(p, bias=False)
    assert row["skew_diff"] == pytest.approx(skew_diff)
    assert row["skew_p_value"] == pytest.approx(2 * norm.sf(abs(skew_diff) / np.sqrt(6 / 60 + 6 / 80)))
    kurt_diff = kurtosis(c, bias=False) - kurtosis(p, bias=False)
    assert row["kurt_p_value"] == pytest.approx(2 * norm.sf(abs(kurt_diff) / np.sqrt(24 / 60 + 24 / 80)))
    flags = table[[column for column in COLUMNS if column.endswith("_significant")]]
    assert set(flags.to_numpy().ravel()) <= {0, 1} and all(dtype.kind == "i" for dtype in flags.dtypes)
    assert table.loc[1, "mean_significant"] == 1  # means 1 and 0, spread 2 and 1
    assert list(logic.diff_moments_significance(child, parent, exclude_col=None)["feature"]) == ["a", "b", "target"]
    assert list(logic.diff_moments_significance(child, parent, exclude_col="")["feature"]) == ["a", "b", "target"]


def test_moment_significance_is_strict_at_alpha(frames):
    child, parent = frames
    p_value = logic.diff_moments_significance(child, parent).loc[0, "mean_p_value"]
    assert logic.diff_moments_significance(child, parent, alpha=p_value).loc[0, "mean_significant"] == 0
    assert logic.diff_moments_significance(child, parent, alpha=np.nextafter(p_value, 1)).loc[0, "mean_significant"] == 1


def test_moment_significance_edges():
    one = pd.DataFrame({"x": [1.0] + [np.nan] * 9, "y": [np.nan] * 8 + [1.0, 2.0]})
    many = pd.DataFrame({"x": np.arange(50.0), "y": np.arange(50.0) % 7})
    table = logic.diff_moments_significance(one, many)
    assert table.loc[0, "feature"] == "x" and table.iloc[0, 1:].isna().sum() == 16
    assert table.loc[0, ["mean_significant", "var_significant", "skew_significant", "kurt_significant"]].tolist() == [0] * 4
    assert table.loc[1, "feature"] == "y" and not np.isnan(table.loc[1, "mean_p_value"])  # eight missing: n = 2
    # A constant side has no skewness or kurtosis: those are NaN and unflagged, the mean and variance stand.
    constant = logic.diff_moments_significance(pd.DataFrame({"x": [2.0, 2.0, 2.0, 2.0, 2.0]}), many).iloc[0]
    assert constant[["skew_diff", "skew_p_value", "kurt_diff", "kurt_p_value"]].isna().all()
    assert constant["skew_significant"] == constant["kurt_significant"] == 0
    assert constant["mean_significant"] == 1 and constant["var_diff"] < 0
    for child, parent in [(None, many), (many, pd.DataFrame({"x": ["a", "b"]})), (many[["x"]], many[["y"]])]:
        empty = logic.diff_moments_significance(child, parent)
        assert empty.empty and list(empty.columns) == []
    # Something that is no table becomes one.
    assert list(logic.diff_moments_significance({"x": [1.0, 2.0, 4.0]}, many)["feature"]) == ["x"]
    # A nullable integer column with a missing value is tested on its present values.
    nullable = pd.DataFrame({"x": pd.array([1, 2, None, 4, 8], dtype="Int64")})
    floats = pd.DataFrame({"x": [1.0, 2.0, 4.0, 8.0]})
    pd.testing.assert_frame_equal(logic.diff_moments_significance(nullable, many[["x"]]),
                                  logic.diff_moments_significance(floats, many[["x"]]))


@pytest.mark.parametrize(
    "table, triggered, indexes",
    [
        (pd.DataFrame(), False, []),
        (pd.DataFrame({"mean_significant": [0, 0], "var_significant": [1, 0], "skew_significant": [0, 0],
                       "kurt_significant": [0, 1]}), True, [1]),
        (pd.DataFrame({"mean_significant": [1, 0], "var_significant": [0, 1], "skew_significant": [0, 0],
                       "kurt_significant": [0, 0]}), True, [0]),
        (pd.DataFrame({"mean_significant": [0], "var_significant": [1], "skew_significant": [0],
                       "kurt_significant": [0]}), False, []),
    ],
    ids=["empty", "kurtosis only", "mean only", "variance alone is no change"],
)
def test_evaluate_moments(table, triggered, indexes):
    found, details = logic.evaluate_moments(table)
    assert found is triggered and [d["index"] for d in details] == indexes
    if details:
        assert list(details[0]) == ["index", *table.columns]


def test_evaluate_moments_details_carry_every_column(frames):
    child, parent = frames
    table = logic.diff_moments_significance(child, parent)
    _, details = logic.evaluate_moments(table)
    assert details and list(details[0]) == ["index", *COLUMNS]
    with pytest.raises(KeyError):
        logic.evaluate_moments(table.drop(columns=["skew_significant"]))


def test_evaluate_mi_cv_and_target_corr():
    diffs = pd.Series([0.06, -0.2, 0.05, np.nan], index=["a", "b", "c", "d"])
    assert logic.evaluate_mi(diffs, 0.05) == (True, [{"feature": "a", "mi_diff": 0.06}, {"feature": "b", "mi_diff": -0.2}])
    assert logic.evaluate_mi(pd.Series(dtype=float), 0.05) == (False, [])
    cv = pd.DataFrame({"feature": ["a", "b"], "p_value": [0.01, 0.5], "significant_10": [1, 0]})
    assert logic.evaluate_cv(cv) == (True, [{"feature": "a", "p_value": 0.01, "significant_10": 1}])
    assert logic.evaluate_cv(cv.drop(columns=["significant_10"])) == (False, [])
    corr = pd.DataFrame({"p_value": [0.05, np.nan, 0.01], "n_child": [10, 11, 12]}, index=["a", "b", "c"])
    assert logic.evaluate_target_corr(corr, 0.05) == (True, [{"p_value": 0.01, "n_child": 12}])
    assert logic.evaluate_target_corr(corr.drop(columns=["p_value"]), 0.05) == (False, [])


def correlation_difference(size, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.uniform(-0.3, 0.3, (size, size))
    values[rng.random((size, size)) < 0.1] = np.nan
    labels = [f"f{i}" for i in range(size)]
    return pd.DataFrame(values, index=labels, columns=labels)


def test_evaluate_corr_reads_the_upper_triangle():
    table = pd.DataFrame([[9.0, 0.2, -0.3], [-0.5, 9.0, 0.1], [0.7, 0.8, np.nan]], index=list("xyz"), columns=list("xyz"))
    assert logic.evaluate_corr(table, 0.1) == (
        True, [{"feature_pair": ("x", "y"), "corr_diff": 0.2}, {"feature_pair": ("x", "z"), "corr_diff": -0.3}])
    table.loc["x", "y"] = np.nan
    assert logic.evaluate_corr(table, 0.3)[1] == []  # NaN skipped, strict bound
    assert logic.evaluate_corr(pd.DataFrame(), 0.1) == (False, [])


def test_evaluate_corr_equals_the_label_loop():
    table = correlation_difference(100)
    reference = detailed_comparison_logic._upper_triangle_by_labels(table, 0.2)
    assert logic.evaluate_corr(table, 0.2) == (True, reference) and len(reference) > 100
    # Repeated labels: read by labels, as the loop does.
    repeated = pd.DataFrame([[1.0, 0.5], [0.5, 1.0]], index=["a", "b"], columns=["a", "a"])
    with pytest.raises(ValueError):
        logic.evaluate_corr(repeated, 0.1)


def step_states():
    child = frame_state(pd.DataFrame({"a": np.arange(40.0), "target": np.arange(40.0)}), "child", line_no=3)
    parent = frame_state(pd.DataFrame({"a": np.arange(40.0) * 3 + 10, "target": np.zeros(40)}), "parent", line_no=2)
    child.state_name, parent.state_name = "child", None
    return child, parent


def test_decisions_worked_example():
    child, parent = step_states()
    results = {"training_dataset_chain": {
        0: {"child_state": child, "parent_state": parent, "diffs": {"corr_det": 0.3, "corr_avg": 0.05}},
        1: {"child_state": parent, "info": "No parent above index 1"},
    }}
    assert DetailedComparisonLogic(results).make_decisions() == {"training_dataset_chain": {
        0: {"decisions": {
            "corr_det": {"triggered": True, "message": "Significant difference in correlation determinant",
                         "triggered_features": [{"corr_det": 0.3}],
                         "child_metadata": {"uuid": str(child.state_id), "line_no": 3, "state_name": "child"},
                         "parent_metadata": {"uuid": str(parent.state_id), "line_no": 2, "state_name": None}},
            "corr_avg": {"triggered": False, "message": "OK", "triggered_features": [], "child_metadata": {},
                         "parent_metadata": {}},
        }},
        1: {"info": "No parent above index 1"},
    }}


@pytest.mark.parametrize(
    "key, raw, triggered, message",
    [
        ("corr_det", 0.1, False, "OK"),
        ("corr_det", -0.2, True, "Significant difference in correlation determinant"),
        ("corr_avg", np.float32(0.5), True, "Significant average difference in correlation"),
        ("corr_det", np.nan, False, "OK"),
        ("corr_det", 1, False, "Metric corr_det not evaluated"),
        ("mi", pd.DataFrame({"a": [1.0]}), False, "Metric mi not evaluated"),
        ("corr", pd.Series([1.0]), False, "Metric corr not evaluated"),
        ("wobble", "Unknown metric 'wobble'", False, "Metric wobble not evaluated"),
        ("mi", pd.Series([0.2], index=["a"]), True, "Significant difference in MI"),
        ("cv", pd.DataFrame({"feature": ["a"], "significant_10": [1]}), True, "Significant difference in CV"),
        ("target_corr", pd.DataFrame({"p_value": [0.01]}), True, "Significant change in target-feature correlation"),
        ("moments", pd.DataFrame(), True, "Significant difference in moments"),
    ],
)
def test_metric_decisions(key, raw, triggered, message):
    child, parent = step_states()
    decision = DetailedComparisonLogic({"c": {0: {"child_state": child, "parent_state": parent,
                                                  "diffs": {key: raw}}}}).make_decisions()["c"][0]["decisions"][key]
    assert (decision["triggered"], decision["message"]) == (triggered, message)
    assert bool(decision["triggered_features"]) == triggered == bool(decision["child_metadata"])
    if key == "moments":
        # Tested on the states' data without "target"; variance alone would not count.
        assert [d["feature"] for d in decision["triggered_features"]] == ["a"]


def test_decisions_of_odd_steps():
    child, _ = step_states()
    results = {"empty": {}, "c": {0: {"child_state": child}, 1: {"diffs": {}, "info": "x"},
                                  2: {"diffs": {"moments": pd.DataFrame(), "corr_det": 0.9}}}}
    decisions = DetailedComparisonLogic(results).make_decisions()
    assert decisions["empty"] == {} and decisions["c"][0] == {"decisions": {}} and decisions["c"][1] == {"info": "x"}
    # No states: the moments compare empty tables, and a triggered metric has empty metadata.
    assert decisions["c"][2]["decisions"]["moments"]["message"] == "OK"
    assert decisions["c"][2]["decisions"]["corr_det"]["child_metadata"] == {}
    assert DetailedComparisonLogic({}).make_decisions() == {}
    with pytest.raises(TypeError):
        DetailedComparisonLogic({"c": {0: None}}).make_decisions()


def test_thresholds_of_two_calls_are_independent():
    logic_object = DetailedComparisonLogic({"c": {0: {"diffs": {"corr_det": 0.3}}}})
    first = logic_object.make_decisions()
    second = logic_object.make_decisions(corr_threshold=0.5)
    assert first["c"][0]["decisions"]["corr_det"]["triggered"] and not second["c"][0]["decisions"]["corr_det"]["triggered"]
    assert first["c"][0]["decisions"]["corr_det"]["triggered_features"] == [{"corr_det": 0.3}]


def test_decisions_on_the_chains_of_a_real_scan():
    model, *chains = get_model_chains(scan_pipeline())
    assert [[s.state_name for s in chain] for chain in chains] == [
        ["test", "features", "cleaned", "raw"], ["test_labels", "labels", "cleaned", "raw"],
        ["train", "features", "cleaned", "raw"], ["train_labels", "labels", "cleaned", "raw"]]
    compared = ChainDifferential(*chains, model=model).run_full_chain_analysis(
        metrics=["moments", "corr_det", "cv", "target_corr", "wobble"])
    decisions = DetailedComparisonLogic(compared).make_decisions()
    assert list(decisions) == list(compared)
    for chain_name, steps in decisions.items():
        assert list(steps) == [0, 1, 2, 3] and steps[3] == {"info": "No parent above index 3"}
        for step in (0, 1, 2):
            found = steps[step]["decisions"]
            assert list(found) == ["moments", "corr_det", "cv", "target_corr", "wobble"]
            assert found["wobble"]["message"] == "Metric wobble not evaluated"
        # cleaned is raw without missing rows (it has none): nothing changed.
        assert not any(decision["triggered"] for decision in steps[2]["decisions"].values())
    # The training rows hold the outlier of x: a higher kurtosis than all rows.
    moments = decisions["training_dataset_chain"][0]["decisions"]["moments"]
    assert moments["triggered"] and [d["feature"] for d in moments["triggered_features"]] == ["x"]
    assert moments["child_metadata"]["state_name"] == "train" and moments["parent_metadata"]["line_no"] == 4
