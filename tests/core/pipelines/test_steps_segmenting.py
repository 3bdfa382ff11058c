"""The segmenting steps: group labels (k-means, user labels, feature levels) and tree segments."""

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from support.pipeline_fakes import FakeBiasDataset, binary_params, pipeline_over
from vexo_lanthor.core.pipelines import steps
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.steps import GetGroupLabelStep, GetTreeSegmentLabelStep, generate_cluster_labels
from vexo_lanthor.core.store import Store


def four_rows():
    train = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "c": [0, 1, 0, 1]})
    return FakeBiasDataset(train, [1, 0, 1, 0], ["m", "f", "m", "f"], categorical=["c"])


def test_user_labels_continue_after_existing_labels():
    pipe = pipeline_over(four_rows(), all_segment_labels=[4], segment_masks={4: np.ones(4, bool)},
                         segment_business_rules={4: "old"})
    existing = pipe.store.all_segment_labels
    GetGroupLabelStep(cluster_labels=["A", "B", "A", "C"], group_def=["unsupervised"]).execute(pipe.log, pipe)
    store = pipe.store
    assert store.all_segment_labels == [4, 5, 6, 7] and store.all_segment_labels is existing
    assert store.segment_business_rules == {4: "old", 5: "user_provided segment A", 6: "user_provided segment B",
                                            7: "user_provided segment C"}
    assert store.segment_masks[5].tolist() == [True, False, True, False]
    assert store.segmentation_function == "user_provided"
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels"]


def test_user_labels_of_the_wrong_length_are_refused_before_any_segment_write():
    pipe = pipeline_over(four_rows())
    with pytest.raises(ValueError, match="3 entries.*training split has 4 rows"):
        GetGroupLabelStep(cluster_labels=["A", "B", "A"], group_def=["unsupervised"]).execute(pipe.log, pipe)
    for key in ("segmentation_function", "segment_masks", "all_segment_labels"):
        assert pipe.store.get(key, None) is None


def test_kmeans_then_feature_levels_share_one_numbering():
    rng = np.random.default_rng(0)
    centres = np.repeat(np.arange(10) * 100.0, 4)
    train = pd.DataFrame({"x": centres + rng.normal(size=40), "c": np.tile([0, 1], 20)})
    pipe = pipeline_over(FakeBiasDataset(train, [0] * 40, ["m"] * 40, categorical=["c"]))
    pipe.random_seed = 4
    GetGroupLabelStep(group_def=["unsupervised", "feature_level"]).execute(pipe.log, pipe)
    store = pipe.store
    assert store.all_segment_labels == list(range(12))
    assert [store.segment_business_rules[k] for k in range(10)] == [f"kmeans segment {k}" for k in range(10)]
    # The matrix is floating point, so the raw levels print as floats.
    assert store.segment_business_rules[10] == "`c` == 0.0" and store.segment_business_rules[11] == "`c` == 1.0"
    assert sum(store.segment_masks[k].sum() for k in range(10)) == 40
    assert store.segmentation_function == "kmeans"
    assert store.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                          "IdentifyBiasSources - groups by feature levels"]


def test_feature_levels_are_decoded_with_the_features_encoder():
    encoder = LabelEncoder().fit(["no", "yes"])
    pipe = pipeline_over(four_rows(), encoder={"c": encoder})
    GetGroupLabelStep(group_def=["feature_level"]).execute(pipe.log, pipe)
    assert pipe.store.segment_business_rules == {0: '`c` == "no"', 1: '`c` == "yes"'}
    assert pipe.store.get("segmentation_function", None) is None


def test_validation_rows_are_used_without_training_rows():
    valid = pd.DataFrame({"x": [1.0, 2.0, 3.0], "c": [5, 5, 5]})
    dataset = FakeBiasDataset(valid.iloc[:0], [], [], valid=valid, target_valid=[1, 0, 1],
                              protected_valid=["m", "f", "m"], categorical=["c"])
    pipe = pipeline_over(dataset)
    GetGroupLabelStep(group_def="feature_level").execute(pipe.log, pipe)
    assert pipe.store.segment_masks[0].tolist() == [True, True, True]


def test_group_def_none_is_a_type_error():
    pipe = pipeline_over(four_rows())
    with pytest.raises(TypeError):
        GetGroupLabelStep(group_def=None).execute(pipe.log, pipe)
    assert pipe.store.get("segment_masks", None) is None and pipe.store.get("tags", None) is None


def test_a_group_def_that_makes_no_group_gives_no_segment_with_one_warning():
    pipe = pipeline_over(four_rows())
    with pytest.warns(UserWarning, match=r"^No segments: the group definition \['something_else'\] gives no group"):
        GetGroupLabelStep(group_def=["something_else"]).execute(pipe.log, pipe)
    assert pipe.store.segment_masks == {} and pipe.store.segment_business_rules == {}
    assert pipe.store.all_segment_labels == [] and pipe.store.get("tags", None) is None


def test_kmeans_needs_the_pipelines_random_seed():
    pipe = pipeline_over(four_rows())
    with pytest.raises(AttributeError):
        GetGroupLabelStep(nr_groups=2, group_def=["unsupervised"]).execute(pipe.log, pipe)
    assert pipe.store.get("segmentation_function", None) is None


def test_generate_cluster_labels_defaults_to_ten_clusters_with_a_seed():
    data = np.arange(40, dtype=float).reshape(20, 2)
    labels = generate_cluster_labels(data)
    assert len(np.unique(labels)) == 10 and labels.shape == (20,)
    assert (generate_cluster_labels(data, seed=5, nr_groups=3) == generate_cluster_labels(data, 5, nr_groups=3)).all()
    assert len(np.unique(generate_cluster_labels(data, nr_groups=None))) == 10


class FakeTree:
    """Reports prepared segments; records the arguments each tree was built with."""

    built = []
    reports = {}

    def __init__(self, x, y, **kwargs):
        self.kind = type(self).__name__
        self.feature = kwargs.get("score_feature")
        self.kwargs = kwargs
        self.x, self.y = x.copy(), y
        FakeTree.built.append(self)
        self.score_measure = kwargs.get("cont_cont_measure")

    def get_segments(self):
        return dict(FakeTree.reports.get((self.kind, self.feature), {}))


class FakeProxy(FakeTree):
    pass


class FakeCorrelation(FakeTree):
    pass


class FakeSkew(FakeTree):
    pass


@pytest.fixture
def fake_trees(monkeypatch):
    FakeTree.built, FakeTree.reports = [], {}
    monkeypatch.setattr(steps, "ProxyIssueDecisionTree", FakeProxy)
    monkeypatch.setattr(steps, "CorrelationIssueDecisionTree", FakeCorrelation)
    monkeypatch.setattr(steps, "SkewIssueDecisionTree", FakeSkew)
    return FakeTree


def tree_dataset(with_protected_column):
    train = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "c": [0, 1, 0, 1]})
    if with_protected_column:
        train["sex"] = [9, 9, 9, 9]
    return FakeBiasDataset(train, [1, 0, 1, 0], [1, 0, 0, 1], categorical=["c"])


@pytest.mark.parametrize("with_protected_column", [True, False])
def test_tree_step_builds_trees_per_feature_and_publishes_their_segments(fake_trees, with_protected_column, caplog):
    a, b, c = [True, False, True, False], [False, True, False, True], [True, True, False, False]
    fake_trees.reports = {("FakeProxy", "x"): {"x > 1": a, "all": c}, ("FakeCorrelation", "x"): {"x > 1": b},
                          ("FakeCorrelation", "c"): {"c == 1": c}, ("FakeSkew", None): {"all": a, "new": b}}
    pipe = pipeline_over(tree_dataset(with_protected_column), binary_params(1, 0), encoder=None,
                         all_segment_labels=[3], segment_masks={3: "old"}, segment_business_rules={3: "old"})
    with caplog.at_level("INFO"):
        GetTreeSegmentLabelStep(group_threshold=2, max_tree_depth=3).execute(pipe.log, pipe)
    store = pipe.store
    assert [(t.kind, t.feature) for t in fake_trees.built] == [("FakeProxy", "x"), ("FakeCorrelation", "x"),
                                                               ("FakeProxy", "c"), ("FakeCorrelation", "c"),
                                                               ("FakeSkew", None)]
    table = fake_trees.built[0].x
    assert list(table.columns)[-1] == "sex" and table["sex"].tolist() == [1, 0, 0, 1]
    proxy, correlation, skew = fake_trees.built[0], fake_trees.built[1], fake_trees.built[-1]
    assert proxy.kwargs["max_depth"] == 3 and proxy.kwargs["min_samples"] == 2 and proxy.kwargs["threshold"] == 0.5
    assert correlation.kwargs["positive_class"] == [1] and correlation.kwargs["negative_class"] == 0
    assert "max_depth" not in skew.kwargs and "cont_cont_measure" not in skew.kwargs
    # Names in first-report order; a name reported again takes the later mask.
    assert store.segment_business_rules == {0: "x > 1", 1: "all", 2: "c == 1", 3: "new"}
    assert list(store.segment_masks[0]) == b and list(store.segment_masks[1]) == a
    assert store.all_segment_labels == [3, 0, 1, 2, 3]
    assert store.segmentation_function == "tree_segmentation"
    assert set(store.measure_dict) == {"proxy", "correlation"} and set(store.measure_dict["proxy"]) == {"x", "c"}
    assert store.tags == ["IdentifyBiasSources - group by tree segmentation"]
    assert "Checking proxy for feature x" in caplog.messages and "Calculated proxy using pearsons" in caplog.messages


def test_tree_step_without_segments_makes_one_all_segment(fake_trees):
    pipe = pipeline_over(tree_dataset(False), binary_params(1, 0), encoder=None)
    GetTreeSegmentLabelStep().execute(pipe.log, pipe)
    assert pipe.store.segment_business_rules == {0: "All"}
    assert pipe.store.segment_masks[0] == [True] * 4 and pipe.store.all_segment_labels == [0]


def test_tree_step_without_an_encoder_entry_reads_the_categories_as_they_are(fake_trees):
    # A plain pipeline of steps has no encoder in its store: the same segments as with none given.
    fake_trees.reports = {("FakeCorrelation", "c"): {"c == 1": [True, True, False, False]}}
    pipe = pipeline_over(tree_dataset(False), binary_params(1, 0))
    GetTreeSegmentLabelStep().execute(pipe.log, pipe)
    given = pipeline_over(tree_dataset(False), binary_params(1, 0), encoder=None)
    GetTreeSegmentLabelStep().execute(given.log, given)
    assert pipe.store.segment_business_rules == given.store.segment_business_rules == {0: "c == 1"}
    assert fake_trees.built[0].kwargs["encoders"] is None
    assert pipe.store.tags == ["IdentifyBiasSources - group by tree segmentation"]


def test_kmeans_in_a_pipeline_without_a_seed_says_which_setting_to_give():
    rng = np.random.default_rng(1)
    train = pd.DataFrame({"x": rng.normal(size=40), "c": np.tile([0, 1], 20)})
    pipe = pipeline_over(FakeBiasDataset(train, [0] * 40, ["m"] * 40, categorical=["c"]))
    step = GetGroupLabelStep(group_def=["unsupervised"], nr_groups=3)
    with pytest.raises(AttributeError) as raised:
        step.execute(pipe.log, pipe)
    assert str(raised.value) == (
        "Step 'GetGroupLabelStep' draws random numbers with its pipeline's random_seed, and the pipeline 'Test' "
        "has none: set one (pipeline.random_seed = 4, the identify pipelines' default) before running it, or run "
        "the step in an identify pipeline.")
    pipe.random_seed = 4
    step.execute(pipe.log, pipe)
    assert len(pipe.store.segment_masks) == 3


@pytest.mark.parametrize("nr_groups, rows", [(20, 17), (None, 9), (18, 17)])
def test_more_kmeans_groups_than_rows_names_nr_groups_and_the_rows(nr_groups, rows):
    train = pd.DataFrame({"x": np.arange(rows, dtype=float), "c": np.arange(rows) % 2})
    pipe = pipeline_over(FakeBiasDataset(train, [0] * rows, ["m"] * rows, categorical=["c"]))
    pipe.random_seed = 4
    with pytest.raises(ValueError) as raised:
        GetGroupLabelStep(group_def=["unsupervised"], nr_groups=nr_groups).execute(pipe.log, pipe)
    groups = 10 if nr_groups is None else nr_groups
    assert str(raised.value) == (f"Clustering 'kmeans' cannot form {groups} groups (nr_groups) from the {rows} rows "
                                 f"of the training split: give nr_groups at most {rows}, or a larger table.")
    GetGroupLabelStep(group_def=["unsupervised"], nr_groups=rows).execute(pipe.log, pipe)
    assert len(pipe.store.segment_masks) == rows


def test_segment_labels_from_a_parent_store_are_extended_in_place():
    parent = Store()
    parent.all_segment_labels = [0]
    parent.segment_masks = {0: np.ones(4, bool)}
    parent.segment_business_rules = {0: "all"}
    pipe = Pipeline(name="Child", inherit_store=parent, steps=[GetGroupLabelStep(group_def=["feature_level"])])
    pipe.store.dataset = four_rows()
    pipe.run()
    assert pipe.state is PipelineState.COMPLETE
    assert parent.all_segment_labels == [0, 1, 2]
    assert set(pipe.store.segment_masks) == {0, 1, 2} and set(parent.segment_masks) == {0}


def test_kmeans_clusters_over_the_features_of_finite_numbers_and_one_group_needs_none():
    from vexo_lanthor.core.applicability import NotApplicableWarning

    rng = np.random.default_rng(2)
    numbers = pd.DataFrame({"x": np.r_[rng.normal(0, 0.1, 20), rng.normal(5, 0.1, 20)], "y": rng.normal(size=40)})
    messy = numbers.assign(city=rng.choice(["rome", "oslo"], 40), gaps=pd.array([None] + [1] * 39, dtype="Int64"))
    dataset = FakeBiasDataset(messy, [0, 1] * 20, ["m", "f"] * 20, categorical=["city", "gaps"])
    pipe = pipeline_over(dataset)
    pipe.random_seed = 4
    with pytest.warns(NotApplicableWarning) as caught:
        GetGroupLabelStep(nr_groups=2, group_def=["unsupervised"]).execute(pipe.log, pipe)
    assert sorted(str(w.message) for w in caught) == [
        "Clustering 'kmeans' is not applicable to feature 'city': it holds values that are not numbers",
        "Clustering 'kmeans' is not applicable to feature 'gaps': it holds missing or infinite values"]
    expected = generate_cluster_labels(numbers.to_numpy(), seed=4, nr_groups=2)
    assert [mask.tolist() for mask in pipe.store.segment_masks.values()] == [
        (expected == value).tolist() for value in np.unique(expected)]

    one = pipeline_over(FakeBiasDataset(messy[["city"]], [0, 1] * 20, ["m", "f"] * 20, categorical=["city"]))
    one.random_seed = 4
    GetGroupLabelStep(nr_groups=1, group_def=["unsupervised"]).execute(one.log, one)
    assert [mask.all() for mask in one.store.segment_masks.values()] == [True]
