"""The bias EDA pipeline and its step: defaults, the table handed to the tree, seeding and the summary."""

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from vexo_lanthor.core.datasets.pandas.condition_language import query_eval
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset
from vexo_lanthor.core.pipelines import eda_pipeline
from vexo_lanthor.core.pipelines.eda_pipeline import BiasEDAPipeline, GetEDASegmentsStep, hellinger_distance
from vexo_lanthor.core.pipelines.pipeline import PipelineState
from vexo_lanthor.core.store import Store

COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


def credit_like(n=600, seed=0, target_categorical=True):
    rng = np.random.default_rng(seed)
    gender = rng.choice(["male", "female"], n)
    age = rng.choice(["young", "middle", "old"], n)
    code = rng.choice(["1", "2", "3"], n)
    income = rng.normal(50, 10, n).round(1)
    # Approvals depend on gender: the female segment's target distribution differs.
    approved = (rng.random(n) < np.where(gender == "female", 0.2, 0.7)).astype(int)
    frame = pd.DataFrame({"gender": gender, "age_group": age, "code": code, "income": income})
    target = pd.Series(approved if target_categorical else approved + rng.normal(0, 0.1, n), name="approved")
    return SimplePandasDataset(x_train=frame.iloc[: n // 2], y_train=target.iloc[: n // 2],
                               x_valid=frame.iloc[n // 2:], y_valid=target.iloc[n // 2:], target_name="approved",
                               feature_names=list(frame.columns), categorical_features=["gender", "age_group", "code"],
                               continuous_features=["income"], target_categorical=target_categorical)


@pytest.mark.parametrize("dataset", [None, 0, ""])
def test_missing_dataset_is_refused(dataset):
    with pytest.raises(ValueError, match=r"^A BiasEDAPipeline object needs a Dataset\.$"):
        BiasEDAPipeline(dataset=dataset)


def test_defaults_follow_the_target_kind():
    categorical = BiasEDAPipeline(dataset=credit_like())
    assert categorical.distance_metric is hellinger_distance
    assert list(categorical.sensitive_features) == ["gender", "age_group", "code", "income"]
    assert categorical.store.tags == ["Bias EDA pipeline"] and categorical.name.startswith("EdaPipeline")
    assert BiasEDAPipeline(dataset=credit_like(target_categorical=False)).distance_metric is ks_2samp
    chosen = BiasEDAPipeline(dataset=credit_like(), distance_metric=ks_2samp)
    assert chosen.distance_metric is ks_2samp
    assert GetEDASegmentsStep().distance_metric is ks_2samp


def test_sensitive_features_are_copied_and_the_given_store_used():
    features = ["gender"]
    store = Store()
    pipeline = BiasEDAPipeline(dataset=credit_like(), store=store, sensitive_features=features)
    features.append("income")
    assert pipeline.sensitive_features == ["gender"]
    assert pipeline.store is store and store.dataset is not None


def test_equal_seeds_give_equal_summaries():
    summaries = []
    for _ in range(2):
        pipeline = BiasEDAPipeline(dataset=credit_like(), sensitive_features=["gender", "age_group"],
                                   min_samples=50, random_seed=5)
        pipeline.run()
        summaries.append(pipeline.get_EDA_summary())
    first, second = summaries
    assert list(first.columns) == COLUMNS
    assert not first.empty and first["segment"].str.contains('"female"').any()
    pd.testing.assert_frame_equal(first.drop(columns="segment_mask"), second.drop(columns="segment_mask"))
    assert all(np.array_equal(a, b) for a, b in zip(first["segment_mask"], second["segment_mask"]))
    assert first["pvalue"].lt(0.05).all()


def test_equal_seeds_give_equal_p_values_while_the_first_pipeline_lives():
    rng = np.random.default_rng(11)
    frame = pd.DataFrame({"a": rng.integers(0, 3, 400), "b": rng.integers(0, 2, 400)})
    noise = pd.Series(rng.integers(0, 3, 400))  # independent of the features: p-values spread over (0, 1)
    dataset = SimplePandasDataset(x_train=frame, y_train=noise, target_name="t", feature_names=["a", "b"],
                                  categorical_features=["a", "b"], continuous_features=[])
    pipelines, summaries = [], []
    for _ in range(2):
        pipeline = BiasEDAPipeline(dataset=dataset, min_samples=20, significance_threshold=0.99, random_seed=2)
        pipeline.run()  # right after its construction; the earlier pipeline is kept alive
        pipelines.append(pipeline)
        summaries.append(pipeline.get_EDA_summary().drop(columns="segment_mask"))
    assert summaries[0]["pvalue"].between(0.01, 0.98).any()
    pd.testing.assert_frame_equal(summaries[0], summaries[1])


def test_summary_is_a_copy_and_rerun_replaces_it():
    pipeline = BiasEDAPipeline(dataset=credit_like(), sensitive_features=["gender"], min_samples=50)
    with pytest.raises(AttributeError):
        pipeline.get_EDA_summary()
    pipeline.run()
    one, two = pipeline.get_EDA_summary(), pipeline.get_EDA_summary()
    one.loc[0, "sample_size"] = -1
    assert two.loc[0, "sample_size"] != -1 and pipeline.store.eda_summary.loc[0, "sample_size"] != -1
    assert pipeline.state is PipelineState.COMPLETE and len(pipeline.steps) == 1


def test_no_significant_segment_gives_empty_table_with_columns():
    pipeline = BiasEDAPipeline(dataset=credit_like(), sensitive_features=["code"], min_samples=50,
                               distance_metric=lambda a, b: (0.0, 1.0))
    pipeline.run()
    summary = pipeline.get_EDA_summary()
    assert summary.empty and list(summary.columns) == COLUMNS


def test_table_handed_to_tree(monkeypatch):
    seen = {}

    class Recorder:
        def __init__(self, **kwargs):
            seen.update(kwargs)

        def get_demographic_summary(self, merge):
            seen["merge"] = merge
            return pd.DataFrame(columns=COLUMNS)

    monkeypatch.setattr(eda_pipeline, "VexoEDADecisionTree", Recorder)
    dataset = credit_like(n=40)
    pipeline = BiasEDAPipeline(dataset=dataset, sensitive_features=["income", "code", "gender"],
                               simplify_segments=False, min_samples=7, significance_threshold=0.01)
    pipeline.run()
    table = seen["x"]
    assert list(table.columns) == ["income", "code", "gender"] and len(table) == 40
    # Digit strings reach the tree as numbers; text stays text.
    assert table["code"].dtype.kind in "iu" and table["gender"].dtype == object
    assert seen["categorical"] == ["code", "gender"] and seen["continuous"] == ["income"]
    assert (seen["threshold"], seen["min_samples"], seen["merge"]) == (0.01, 7, False)
    assert seen["distance_metric"] is hellinger_distance
    assert list(seen["y"]) == list(dataset.target)


def test_unknown_feature_fails_the_run():
    pipeline = BiasEDAPipeline(dataset=credit_like(), sensitive_features=["nope"])
    with pytest.raises(ValueError):
        pipeline.run()
    assert pipeline.state is PipelineState.FAILED
    assert not hasattr(pipeline.store, "eda_summary")


@pytest.mark.parametrize("target", ["yes/no", "0/1 with a missing value"])
def test_hellinger_from_counts_finds_what_the_distance_itself_finds_and_draws_alike(target, monkeypatch):
    from vexo_lanthor.core.algorithms import _issue_screen

    rng = np.random.default_rng(4)
    n = 160
    frame = pd.DataFrame({"age": rng.integers(20, 60, n) / 10.0, "kids": rng.integers(0, 3, n),
                          "city": rng.choice(["lima", "oslo", "rome"], n)})
    outcome = rng.random(n) < np.where(frame["kids"] == 2, 0.8, 0.3)
    y = pd.Series(np.where(outcome, "yes", "no") if target == "yes/no" else outcome.astype(float), name="y")
    if target != "yes/no":
        y[5] = np.nan
    dataset = SimplePandasDataset(x_train=frame, y_train=y, target_name="y", feature_names=list(frame.columns),
                                  categorical_features=["kids", "city"], continuous_features=["age"],
                                  target_categorical=True)
    found = []
    for counted in (True, False):
        if not counted:
            monkeypatch.setattr(_issue_screen, "_COUNTED_DISTANCES", {})
        pipeline = BiasEDAPipeline(dataset=dataset, min_samples=5, random_seed=3)
        pipeline.run()
        summary = pipeline.get_EDA_summary()
        found.append((summary.drop(columns="segment_mask"), [m.tolist() for m in summary["segment_mask"]],
                      np.random.random()))
    assert len(found[0][0]) > 1
    pd.testing.assert_frame_equal(found[0][0], found[1][0])
    assert found[0][1:] == found[1][1:]


def _mixed_missing_text_table(rows=240):
    """Text whose missing cells are None on some rows and NaN on others (a node then lists both), beside
    a text column with None cells only, small integer ratings and a continuous column with NaN."""
    rng = np.random.default_rng(21)
    mixed = rng.choice(["a", "b", "c"], rows).astype(object)
    mixed[::5], mixed[2::7] = None, np.nan
    home = rng.choice(["own", "rent"], rows).astype(object)
    home[1::6] = None
    score = rng.normal(0, 1, rows).round(2)
    score[::9] = np.nan
    label = (rng.random(rows) < np.where(home == "own", 0.7, 0.3)).astype(int)
    return pd.DataFrame({"rating": rng.integers(1, 5, rows), "mixed": mixed, "home": home, "score": score,
                         "label": label})


def _tables():
    from support import messy_table as messy

    yield "messy", messy.messy_table(), messy.TARGET
    yield "text target", messy.text_target_table(), messy.TARGET
    for make in (messy.none_text_table, messy.quoted_text_table, messy.nullable_text_table, messy.mixed_object_table,
                 messy.overflow_table, messy.near_unique_text_table, messy.headerless_table):
        table = make()
        yield make.__name__, table, table.columns[-1]
    yield "all text", messy.text_table(), messy.TARGET
    yield "all numeric", messy.numeric_table(), messy.TARGET
    yield "None and NaN", _mixed_missing_text_table(), "label"


@pytest.mark.parametrize("min_samples", [1, 6])
@pytest.mark.parametrize("name, table, target", list(_tables()), ids=lambda v: v if isinstance(v, str) else "")
def test_the_whole_node_search_grows_the_column_search_s_tree_and_draws_alike(name, table, target, min_samples,
                                                                              monkeypatch):
    from vexo_lanthor.core.algorithms import eda_decisiontree
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    x, y = table.drop(columns=[target]), table[target]
    categorical = [c for c in x.columns if not pd.api.types.is_numeric_dtype(x[c]) or x[c].nunique() <= 4]
    continuous = [c for c in x.columns if c not in categorical]
    grown = []
    for whole_node in (True, False):
        if not whole_node:
            monkeypatch.setattr(eda_decisiontree, "_counted_node_search", lambda tree: None)
        np.random.seed(8)
        # A split on the missing cells' category leaves an empty child (None text cells, a nullable
        # column's NA): it is grown and scored as no segment, never a division by zero.
        tree = VexoEDADecisionTree(x=x, y=y, categorical=categorical, continuous=continuous,
                                   min_samples=min_samples, distance_metric=hellinger_distance)
        nodes, stack = [], [tree]
        while stack:
            node = stack.pop()
            nodes.append((node.segment_name, node.number_of_samples, node.score, node.significance))
            if node.segment_name:
                assert int(query_eval(table, node.segment_name).sum()) == node.number_of_samples, node.segment_name
            stack.extend(reversed(node.children))
        summary = tree.get_demographic_summary()
        grown.append((nodes, summary.drop(columns="segment_mask"), [m.tolist() for m in summary["segment_mask"]],
                      np.random.random()))
    assert len(grown[0][0]) > 3
    assert grown[0][0] == grown[1][0]
    pd.testing.assert_frame_equal(grown[0][1], grown[1][1])
    assert grown[0][2:] == grown[1][2:]


def _grown_tree(table, target, min_samples):
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoEDADecisionTree

    x, y = table.drop(columns=[target]), table[target]
    categorical = [c for c in x.columns if not pd.api.types.is_numeric_dtype(x[c]) or x[c].nunique() <= 6]
    continuous = [c for c in x.columns if c not in categorical]
    return VexoEDADecisionTree(x=x, y=y, categorical=categorical, continuous=continuous, min_samples=min_samples,
                               distance_metric=hellinger_distance)


def _two_member_tables():
    from support import messy_table as messy

    rng = np.random.default_rng(12)
    n = 900
    frame = pd.DataFrame({"visits": rng.poisson(3, n), "plan": rng.choice([0.0, 2.3, 3.2, 4.6], n),
                          "flag": rng.integers(0, 2, n), "region": rng.choice(["n", "s", "e", "w"], n)})
    frame["healthy"] = (rng.random(n) < np.where(frame["region"] == "n", 0.6, 0.35)).astype(int)
    yield "no signal but one", frame, "healthy", 1
    yield "text target", messy.text_target_table(), messy.TARGET, 3
    yield "None and NaN", _mixed_missing_text_table(), "label", 1


@pytest.mark.parametrize("name, table, target, min_samples", list(_two_member_tables()),
                         ids=lambda v: v if isinstance(v, str) else "")
def test_tests_worked_out_together_equal_the_tests_one_by_one(name, table, target, min_samples, monkeypatch):
    # The nodes' p-values worked out at once where read, and the summary's nested pairs of a segment tested in
    # one batch, give what the tests run one at a time in the tree's order give, and draw alike.
    from vexo_lanthor.core.algorithms import _issue_screen

    found = []
    for together in (True, False):
        if not together:
            monkeypatch.setattr(_issue_screen, "deferred_counted", lambda tree, rows: None)
            monkeypatch.setattr(_issue_screen, "counted_significances", lambda *arguments: None)
        np.random.seed(4)
        tree = _grown_tree(table, target, min_samples)
        grown_draw = np.random.random()
        nodes, stack = [], [tree]
        while stack:
            node = stack.pop()
            nodes.append((node.segment_name, node.number_of_samples, node.score, node.significance,
                          type(node.significance)))
            stack.extend(reversed(node.children))
        np.random.seed(5)
        summary = tree.get_demographic_summary()
        found.append((nodes, grown_draw, summary.drop(columns="segment_mask"), np.random.random()))
        unmerged = tree.get_demographic_summary(merge_subsegments=False)
    assert len(found[0][0]) > 20
    assert found[0][:2] == found[1][:2]
    pd.testing.assert_frame_equal(found[0][2], found[1][2])
    assert found[0][3] == found[1][3]
    # Nested segments were tested and some merged.
    assert len(unmerged) > len(found[0][2]) > 0
