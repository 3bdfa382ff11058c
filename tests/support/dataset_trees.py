"""Small pandas datasets and a scripted threshold tree for the dataset-backed segment tree tests."""

import pandas as pd

from vexo_lanthor.core.algorithms.abstract_dataset_decision_tree import VexoBaseDecisionTreeDataset
from vexo_lanthor.core.datasets.abstract_dataset import DatasetSegment
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset


def simple_dataset(valid, target=None, train=None, train_target=None, categorical=(), predictions=None,
                   name="t"):
    """A simple pandas dataset whose validation split is ``valid``; features not listed categorical are continuous."""
    valid = pd.DataFrame(valid)
    names = list(valid.columns)
    target = pd.Series(target if target is not None else [0] * len(valid), name=name)
    kwargs = {}
    if train is not None:
        train = pd.DataFrame(train)
        kwargs = dict(x_train=train, y_train=pd.Series(
            train_target if train_target is not None else [0] * len(train), name=name))
    if predictions is not None:
        kwargs.update(prediction_valid=pd.Series(predictions, name="p"), prediction_name="p")
    return SimplePandasDataset(
        x_valid=valid, y_valid=target, feature_names=names, categorical_features=list(categorical),
        continuous_features=[n for n in names if n not in categorical], target_name=name, **kwargs)


def bias_dataset(valid, target, protected, categorical=(), name="t", protected_name="g"):
    """A bias pandas dataset whose validation split is ``valid``, with its protected values."""
    valid = pd.DataFrame(valid)
    names = list(valid.columns)
    col = {"features_col": names, "cat_col": list(categorical),
           "cont_col": [n for n in names if n not in categorical]}
    return BiasPandasDataset(x_valid=valid, y_valid=pd.Series(target, name=name),
                             protected_valid=pd.Series(protected, name=protected_name), col=col, target_name=name,
                             protected_name=protected_name)


class Scripted(VexoBaseDecisionTreeDataset):
    """A threshold tree whose condition scores are given per condition text (default 0.0); records what it scores."""

    def __init__(self, x, condition_scores=None, root_score=0.5, **kwargs):
        super().__init__(x, **kwargs)
        self.condition_scores = condition_scores or {}
        self.root_score = root_score
        self.scored = []

    def calculate_score(self, anode):
        return self.root_score

    def score_condition(self, condition):
        return self.condition_scores.get(condition, 0.0)

    def score_split(self, anode, split_value, split_feature, split_symbol):
        self.scored.append((split_feature, split_value))
        return self._scored_split(anode, split_value, split_feature, split_symbol, self.dataset_segment,
                                  self.score_condition, log_filters=False)


def validation_tree(x, **kwargs):
    return Scripted(x, dataset_segment=DatasetSegment.VALIDATION, **kwargs)


# Column names the condition language must quote: a backquote, a trailing backslash, a newline,
# both quotes, a dot and a blank.
AWKWARD_NAMES = ("self`LR", "tail\\", "new\nline", "q'u\"o", "d.o.t", "s p a c e")


def awkward_rows(rows: int = 240, seed: int = 6) -> pd.DataFrame:
    """Rows whose features carry `AWKWARD_NAMES` (two texts, four numbers), a 0/1 target "t" and
    predictions "p" that miss where the first number is large or the first text is "b"."""
    import numpy as np

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        AWKWARD_NAMES[0]: rng.normal(size=rows), AWKWARD_NAMES[1]: rng.choice(["a", "b", "c"], rows),
        AWKWARD_NAMES[2]: rng.integers(0, 9, rows).astype(float), AWKWARD_NAMES[3]: rng.choice(["x", "y"], rows),
        AWKWARD_NAMES[4]: rng.random(rows), AWKWARD_NAMES[5]: rng.normal(size=rows)})
    frame["t"] = rng.integers(0, 2, rows)
    wrong = rng.random(rows) < np.where((frame[AWKWARD_NAMES[0]] > 0.5) | (frame[AWKWARD_NAMES[1]] == "b"),
                                        0.5, 0.05)
    frame["p"] = np.where(wrong, 1 - frame["t"], frame["t"])
    return frame


AWKWARD_KINDS = dict(feature_names=list(AWKWARD_NAMES), categorical_features=[AWKWARD_NAMES[1], AWKWARD_NAMES[3]],
                     continuous_features=[AWKWARD_NAMES[i] for i in (0, 2, 4, 5)], target_name="t")


def rules_read_back(tree, dataset, segment) -> None:
    """Every segment of a grown dataset tree: its raw and its simplified rule name it by its quoted
    names and select exactly its rows; no two segments share a simplified rule."""
    from vexo_lanthor.core.datasets.pandas.condition_language import parse_condition

    raw = tree.get_all_segments(simplify=False, include_segments_below_min=True)
    simplified = tree.get_all_segments(simplify=True, include_segments_below_min=True)
    assert len(raw) > 5 and len(simplified) == len(raw)
    named = {clause.column for rule in raw if rule != "all" for clause in parse_condition(rule)}
    assert named >= {AWKWARD_NAMES[0], AWKWARD_NAMES[1]}
    for rules in (raw, simplified):
        for rule, summary in rules.items():
            if rule != "all":
                assert dataset.filter_count(rule, segment) == summary.number_of_samples, rule


def awkward_tree_reads_back(kind, dataset_of) -> None:
    """A metric or a drift tree grown over `dataset_of(awkward_rows())` (the drift tree against a second
    draw of the rows) writes rules that read back (`rules_read_back`); `dataset_of` makes the back end's
    dataset of a frame."""
    from vexo_lanthor.core.algorithms import VexoDriftDecisionTreeDataset, VexoMetricDecisionTreeDataset
    from vexo_lanthor.core.measures.drift_measures import psi

    base = dataset_of(awkward_rows())
    if kind == "metric":
        tree = VexoMetricDecisionTreeDataset(x=base, model=None, maximize=False, threshold=0.9, min_samples=10,
                                             find_most_granular=True)
        segment = DatasetSegment.VALIDATION
    else:
        tree = VexoDriftDecisionTreeDataset(base_dataset=base, comparison_dataset=dataset_of(awkward_rows(seed=9)),
                                            score_feature=AWKWARD_NAMES[5], measure=psi, threshold=0.0,
                                            min_samples=20, find_most_granular=True)
        segment = DatasetSegment.ALL
    tree.build_decision_tree()
    rules_read_back(tree, base, segment)


def tree_shape(tree) -> list:
    """A grown dataset tree's nodes: conditions, sizes, links, rules and scores (by repr: bit for bit, and
    NaN equal to NaN)."""
    return [(node.x_mask, node.y_mask, node.number_of_samples, node.depth, node.parent_index,
             tuple(node.child_indices), node.segment_name, repr(node.score)) for node in tree.nodes]


def grown_both_ways(make_tree):
    """The tree grown by rows and by condition texts; asserts they are the same (nodes, raw and simplified
    segments) and returns the first."""
    import warnings

    shapes, trees = [], []
    for by_rows in (True, False):
        tree = make_tree()
        tree._score_by_rows = by_rows
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            tree.build_decision_tree()
        shapes.append(tree_shape(tree))
        trees.append(tree)
    assert shapes[0] == shapes[1]
    for simplify in (True, False):
        segments = [{rule: (summary.number_of_samples, repr(summary.score), summary.parent_business_rule)
                     for rule, summary in tree.get_all_segments(simplify=simplify,
                                                                include_segments_below_min=True).items()}
                    for tree in trees]
        assert segments[0] == segments[1]
        assert trees[0].get_segments(simplify=simplify).keys() == trees[1].get_segments(simplify=simplify).keys()
    assert "_held_node_rows" not in trees[0].__dict__ and "_child_rows" not in trees[0].__dict__
    return trees[0]


def accuracy_segments_read_back(dataset, threshold: float, min_samples: int, max_depth: int) -> dict:
    """The segments (those below the minimum size too) of the accuracy tree grown over ``dataset`` without a
    model, each of whose rules reads back, through the dataset, to the rows the tree counted."""
    from vexo_lanthor.core.algorithms.metric_dataset_decision_tree import VexoMetricDecisionTree
    from vexo_lanthor.core.metrics.accuracy import accuracy

    tree = VexoMetricDecisionTree(x=dataset, model=None, metric=accuracy, maximize=False, threshold=threshold,
                                  min_samples=min_samples, max_depth=max_depth, find_most_granular=True)
    tree.build_decision_tree()
    segments = tree.get_all_segments(False, include_segments_below_min=True)
    read = {rule: dataset.filter_count(rule, DatasetSegment.VALIDATION) for rule in segments if rule != "all"}
    assert read == {rule: segments[rule].number_of_samples for rule in read}
    return segments
