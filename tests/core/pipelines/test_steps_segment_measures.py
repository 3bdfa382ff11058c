"""The kernel grid of the protected-statistics and leakage steps against the measures called per pair."""

from io import StringIO

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support.pipeline_fakes import FakeBiasDataset, binary_params, pipeline_over
from vexo_lanthor.core.pipelines import _protected_stats, _segment_measures
from vexo_lanthor.core.pipelines._segment_measures import native_measure_grid
from vexo_lanthor.core.pipelines.steps import DemographicLeakageStep, ProtectedStatsStep, TargetLeakageStep


def no_kernel(*args, **kwargs):
    return None


@st.composite
def tables(draw):
    n = draw(st.integers(1, 24))
    small = st.integers(0, 2)  # few distinct values: ties, constant columns, empty and one-row groups
    ints = st.lists(small, min_size=n, max_size=n)
    train = pd.DataFrame({"num": np.asarray(draw(ints), dtype=float) * 0.5,
                          "wide": np.asarray(draw(st.lists(st.integers(-3, 3), min_size=n, max_size=n)), dtype=float),
                          "cat": np.asarray(draw(ints), dtype=np.int64)})
    target = draw(st.lists(st.integers(0, 1), min_size=n, max_size=n))
    protected = draw(st.lists(small, min_size=n, max_size=n))
    masks = {label: np.asarray(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
             for label in range(draw(st.integers(1, 4)))}
    return FakeBiasDataset(train, target, protected, categorical=["cat"], continuous=["num", "wide"]), masks


def outputs(pipe):
    store = pipe.store
    tables = {key: getattr(store, key).to_json(orient="split")
              for key in ("sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
                          "issues_dataframe_final", "issues_summary") if store.get(key, None) is not None}
    rows = {key: store.get(key, None) for key in ("target_leakage_data", "demographic_leakage_data")}
    issues = [(i.name, i.feature, i.segment, i.measure_value) for i in pipe.issues]
    return tables, rows, issues


def run(dataset, masks, monkeypatch, kernel):
    with monkeypatch.context() as patch:
        if not kernel:
            patch.setattr(_protected_stats, "native_measure_grid", no_kernel)
            patch.setattr(_segment_measures, "native_measure_grid", no_kernel)
        pipe = pipeline_over(dataset, binary_params(1, 0), segment_masks=masks,
                             segment_business_rules={k: str(k) for k in masks},
                             segment_bias_metrics={k: 0.0 for k in masks})
        # Leakage first: the protected-statistics step then writes the final issue summary.
        for step in (TargetLeakageStep(issue_threshold=0.5), DemographicLeakageStep(issue_threshold=0.5),
                     ProtectedStatsStep(group_threshold=3, proxy_threshold=0.3)):
            step.execute(pipe.log, pipe)
    return outputs(pipe)


def close(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (np.isnan(a) and np.isnan(b)) or a == pytest.approx(b, abs=1e-9)
    return a == b


# Tiny and constant groups make the measures warn about empty or zero-variance input.
@pytest.mark.slow
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(tables())
def test_kernel_and_reference_give_the_same_markers_and_values(monkeypatch, case):
    dataset, masks = case
    with np.errstate(all="ignore"):
        tables_k, rows_k, issues_k = run(dataset, masks, monkeypatch, kernel=True)
        tables_r, rows_r, issues_r = run(dataset, masks, monkeypatch, kernel=False)
    assert [(i[0], i[1], i[2]) for i in issues_k] == [(i[0], i[1], i[2]) for i in issues_r]
    assert all(close(float(a[3]), float(b[3])) for a, b in zip(issues_k, issues_r))
    for key in rows_r:
        assert len(rows_k[key]) == len(rows_r[key])
        for row_k, row_r in zip(rows_k[key], rows_r[key]):
            assert row_k[:2] == row_r[:2] and row_k[3:] == row_r[3:] and close(float(row_k[2]), float(row_r[2]))
    for key in tables_r:
        frame_k = pd.read_json(StringIO(tables_k[key]), orient="split")
        frame_r = pd.read_json(StringIO(tables_r[key]), orient="split")
        pd.testing.assert_frame_equal(frame_k, frame_r, check_exact=False, atol=1e-9, rtol=0)


def test_the_kernel_answers_for_the_built_in_measures():
    from vexo_lanthor.core.measures import cramersv, pointbiserial

    rng = np.random.default_rng(0)
    columns = [rng.normal(size=50), rng.integers(0, 3, 50)]
    paired = rng.integers(0, 2, 50)
    masks = [np.ones(50, bool), np.arange(50) < 20]
    grid = native_measure_grid(columns, paired, masks, [pointbiserial, cramersv], [False, True])
    if grid is None:
        pytest.skip("native per-segment statistics are not built")
    assert grid.shape == (2, 2)
    assert grid[1, 0] == pytest.approx(pointbiserial(paired[:20], columns[0][:20]).value, abs=1e-12)
    assert native_measure_grid(columns, paired, masks, [lambda x, y: None, cramersv], [False, True]) is None


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_kernel_and_reference_agree_where_values_pass_their_bound_and_chance_is_judged(monkeypatch, seed):
    # Proxies and correlation gaps of every strength around their bounds, over segments large enough for the
    # judgement of chance to decide: both paths raise the same issues.
    rng = np.random.default_rng(seed)
    n = 600
    protected = rng.integers(0, 2, n)
    target = rng.integers(0, 2, n)
    train = pd.DataFrame({f"proxy{k}": protected * strength + rng.normal(size=n)
                          for k, strength in enumerate((0.8, 1.2, 2.0, 4.0))})
    train["gap"] = np.where(protected == 1, target * 2.0, 0.0) + rng.normal(size=n)
    train["cat"] = np.where(rng.random(n) < 0.7, protected, rng.integers(0, 3, n))
    dataset = FakeBiasDataset(train, target, protected, categorical=["cat"],
                              continuous=[c for c in train.columns if c != "cat"])
    score = rng.random(n)
    masks = {label: np.abs(score - centre) < width for label, (centre, width) in
             enumerate(zip(rng.random(6), (0.05, 0.1, 0.2, 0.3, 0.5, 1.0)))}
    with np.errstate(all="ignore"):
        tables_k, _, issues_k = run(dataset, masks, monkeypatch, kernel=True)
        tables_r, _, issues_r = run(dataset, masks, monkeypatch, kernel=False)
    assert {"proxy_issue", "correlation_issue"} <= {issue[0] for issue in issues_r}
    assert [i[:3] for i in issues_k] == [i[:3] for i in issues_r]
    assert all(close(float(a[3]), float(b[3])) for a, b in zip(issues_k, issues_r))
    for key in tables_r:
        pd.testing.assert_frame_equal(pd.read_json(StringIO(tables_k[key]), orient="split"),
                                      pd.read_json(StringIO(tables_r[key]), orient="split"),
                                      check_exact=False, atol=1e-9, rtol=0)
