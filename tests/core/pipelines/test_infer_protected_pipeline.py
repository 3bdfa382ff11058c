"""Protected-attribute inference: the step, its vectorised decision against the per-subject rule, the dataset
refresh after the in-place writes, and the infer-protected data pipeline.
"""

import logging
import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import fakes_repair
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.bias_pandas_dataset import BiasPandasDataset
from vexo_lanthor.core.metrics.accuracy import true_pos_rate
from vexo_lanthor.core.models import Model
from vexo_lanthor.core.pipelines.infer_protected_pipeline import (
    InferProtectedDataPipeline,
    ProtectedInferenceStep,
    infer_row_classes,
    infer_row_classes_reference,
)
from vexo_lanthor.core.pipelines.pipeline import Pipeline, PipelineState
from vexo_lanthor.core.pipelines.steps import CalculateMetricsStep, FitModelStep
from vexo_lanthor.core.store import Store

LOG = logging.getLogger("vexo_lanthor.tests.infer")
OLD = BiasParams(protected="sex", privileged=["m"], unprivileged=["f"], positive_outcome_label=1,
                 negative_outcome_label=0)
LOOKUP = {"a": (0.9, 0.1), "b": (0.2, 0.8)}


def split(ids, linked, seed=0):
    rng = np.random.default_rng(seed)
    n = len(ids)
    return pd.DataFrame({"id": ids, "f": linked, "x": rng.normal(size=n), "sex": ["?"] * n,
                         "approved": rng.integers(0, 2, n)})


def dataset(train=None, valid=None, test=None):
    train = split(["s1", "s2", "s3", "s1"], ["a", "a", "b", "b"]) if train is None else train
    valid = split(["s1", "s4"], ["b", "a"], 1) if valid is None else valid
    test = split(["s3"], ["b"], 2) if test is None else test
    return fakes_repair.bias_dataset(train, valid, test=test, protected="sex", continuous=["x"],
                                     target_categorical=True)


def run_step(data, step, encoder=None, params=OLD):
    store = Store()
    store.dataset, store.encoder, store.bias_params = data, encoder, params
    pipeline = Pipeline(steps=[], store=store)
    step.execute(LOG, pipeline)
    return pipeline


def protected(data):
    return [list(data.protected_training), list(data.protected_validation), list(data.protected_testing)]


def test_a_subject_is_decided_from_all_its_rows_across_splits(caplog):
    data = dataset()
    columns = (data.protected_training, data.protected_validation, data.protected_testing)
    with caplog.at_level(logging.INFO):
        pipeline = run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"))
    # s1 has the values a, b, b: 0.5*0.9*0.2*0.2 < 0.5*0.1*0.8*0.8.
    assert protected(data) == [[1, 0, 1, 1], [1, 0], [1]]
    assert all(a is b for a, b in zip(columns, (data.protected_training, data.protected_validation,
                                                 data.protected_testing)))
    assert [c.writeable for c in columns] == [False, False, False]
    assert pipeline.store.bias_params == BiasParams("sex_inf", 0, 1, 1, 0)
    assert caplog.records[0].getMessage() == 'Infering protected feature "sex_inf" using feature "f"'


@pytest.mark.parametrize("dtype", ["string", "string[pyarrow]", "category", "boolean"])
def test_a_protected_column_of_any_dtype_takes_the_inferred_classes(dtype):
    # A text protected attribute holding NA, as users have it: the inferred classes replace its values in place.
    values = {"boolean": [True, None, False, True]}.get(dtype, ["m", None, "f", "m"])

    def typed(frame, rows):
        return frame.assign(sex=pd.Series(values[:rows], dtype=dtype))

    data = dataset(train=typed(split(["s1", "s2", "s3", "s1"], ["a", "a", "b", "b"]), 4),
                   valid=typed(split(["s1", "s4"], ["b", "a"], 1), 2), test=typed(split(["s3"], ["b"], 2), 1))
    columns = (data.protected_training, data.protected_validation, data.protected_testing)
    run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"))
    assert protected(data) == [[1, 0, 1, 1], [1, 0], [1]]
    assert all(a is b for a, b in zip(columns, (data.protected_training, data.protected_validation,
                                                 data.protected_testing)))
    assert list(data.protected) == [1, 0, 1, 1, 1, 0, 1]


def test_a_missing_likelihood_changes_nothing(caplog):
    data = dataset(valid=split(["s1", "s4"], ["b", "zzz"], 1))
    before, checksum = protected(data), data.overall_checksum
    with pytest.raises(KeyError, match="zzz"):
        run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"))
    assert protected(data) == before and data.overall_checksum == checksum
    assert not any(getattr(column, "writeable", False) for column in (data.protected_training,
                                                                       data.protected_testing))


@pytest.mark.parametrize("key", [None, ""])
def test_without_a_key_every_row_is_its_own_subject(key):
    data = dataset()
    run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, key, privileged_class=1))
    assert protected(data) == [[0, 0, 1, 1], [1, 0], [1]]


def test_encoded_values_are_decoded_before_the_lookup():
    class Encoder:
        def inverse_transform(self, codes):
            return [["a", "b"][code] for code in codes]

    train = split([1, 2], [0.0, 1.0])
    data = dataset(train, split([3], [1.0], 1), split([4], [0.0], 2))
    run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"), encoder={"f": Encoder()})
    assert protected(data) == [[0, 1], [1], [0]]
    raw = dataset(train, split([3], [1.0], 1), split([4], [0.0], 2))
    run_step(raw, ProtectedInferenceStep("sex_inf", "f", {0.0: (0.1, 0.9), 1.0: (0.9, 0.1)}, "id"),
             encoder={"other": Encoder()})
    assert protected(raw) == [[1, 0], [0], [1]]


def test_missing_keys_are_no_subject_and_priors_decide_ties():
    data = dataset(split(["s1", None, np.nan], ["a", "a", "zzz"]), split(["s2"], ["c"], 1), split(["s3"], ["c"], 2))
    run_step(data, ProtectedInferenceStep("sex_inf", "f", {**LOOKUP, "c": (0.5, 0.5)}, "id", class0_prior=0.0,
                                          class1_prior=0.0))
    # Both priors 0: -inf on both sides is a tie, class 0; rows without a key keep their placeholder.
    assert protected(data) == [[0, "?", "?"], [0], [0]]


def test_protected_columns_of_another_length_are_refused():
    data = dataset()
    data._protected_valid = pd.Series([], dtype="int64")
    with pytest.raises(ValueError, match="validation split have 0 entries, but the split has 2 rows"):
        run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"))
    assert list(data.protected_training) == ["?"] * 4


@pytest.mark.parametrize("privileged, unprivileged", [(0, 1), (1, 0), (7, 0)])
def test_privileged_class_sets_the_new_bias_parameters(privileged, unprivileged):
    step = ProtectedInferenceStep("sex_inf", "f", LOOKUP, privileged_class=privileged)
    assert step.unprivileged_class == unprivileged
    params = run_step(dataset(), step).store.bias_params
    assert (params.privileged, params.unprivileged) == (privileged, unprivileged)


def test_the_dataset_reflects_the_written_values():
    data = dataset()
    history = list(data.history)
    run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"))
    frame = data.to_dataframe()
    assert list(frame["sex"]) == [1, 0, 1, 1, 1, 0, 1] and list(data.protected) == list(frame["sex"])
    assert list(data._all_validation["sex"]) == [1, 0]
    rebuilt = BiasPandasDataset(
        x_train=data.features_training, y_train=data.target_training, protected_train=data.protected_training,
        x_valid=data.features_validation, y_valid=data.target_validation, protected_valid=data.protected_validation,
        x_test=data.features_testing, y_test=data.target_testing, protected_test=data.protected_testing,
        col=data.col, target_name="approved", protected_name="sex")
    assert data.checksum == rebuilt.checksum and data.overall_checksum == rebuilt.overall_checksum
    assert data.history == history


def test_a_failing_write_locks_the_columns_again(monkeypatch):
    data = dataset()
    write = pd.core.indexing._iLocIndexer.__setitem__

    def refuse_the_validation_column(indexer, key, value):
        if indexer.obj is data._protected_valid:
            raise TypeError("the validation column refuses the write")
        write(indexer, key, value)

    monkeypatch.setattr(pd.core.indexing._iLocIndexer, "__setitem__", refuse_the_validation_column)
    with pytest.raises(TypeError, match="refuses the write"):
        run_step(data, ProtectedInferenceStep("sex_inf", "f", LOOKUP, "id"))
    columns = (data._protected_train, data._protected_valid, data._protected_test)
    assert [column.writeable for column in columns] == [False, False, False]


def test_an_algorithmic_dataset_refreshes_its_tables_but_has_no_protected_checksums():
    frame = split(["s1", "s2"], ["a", "b"])
    data = fakes_repair.bias_dataset(frame, protected="sex", continuous=["x"], is_algorithmic=True)
    checksum, overall = dict(data.checksum), data.overall_checksum
    data.protected_training.iloc[:] = [1, 0]
    data.recompute_protected_state()
    assert list(data.protected) == [1, 0] and list(data._all_training["sex"]) == [1, 0]
    assert (data.checksum, data.overall_checksum) == (checksum, overall)


# ---------------------------------------------------------------- vectorised decision vs the rule

values = st.sampled_from(["a", "b", "c", "d"])
likelihood = st.sampled_from([0.0, 0.1, 0.25, 0.5, 0.5, 0.9, 1.0])


@settings(max_examples=150, deadline=None)
@given(rows=st.lists(st.tuples(st.one_of(st.integers(0, 6), st.just(math.nan)), values), max_size=40),
       table=st.fixed_dictionaries({v: st.tuples(likelihood, likelihood) for v in "abcd"}),
       priors=st.tuples(st.sampled_from([0.0, 0.3, 0.5, 0.7]), st.sampled_from([0.0, 0.3, 0.5, 0.7])),
       encoded=st.booleans())
def test_vectorised_decision_equals_the_per_subject_rule(rows, table, priors, encoded):
    keys = pd.Series([key for key, _ in rows], dtype=float)
    linked = [value for _, value in rows]
    decode = None
    if encoded:
        letters = "abcd"
        linked = ["abcd".index(v) * 1.0 for v in linked]
        decode = lambda value: letters[int(value)]  # noqa: E731
    linked = pd.Series(linked, dtype=object if not encoded else float)
    expected = infer_row_classes_reference(keys, linked, table, decode, *priors)
    assert np.array_equal(infer_row_classes(keys, linked, table, decode, *priors), expected)


def test_near_ties_are_decided_by_the_rule():
    # ln 0.09 + ln 0.68 and ln 0.93 + ln(0.09 * 0.68 / 0.93) are equal but for rounding, which depends on the
    # order of the additions: summed per subject at once they decide otherwise than value by value.
    table = {"p": (0.09, 0.93), "q": (0.68, 0.09 * 0.68 / 0.93)}
    keys, linked = pd.Series([1, 1]), pd.Series(["p", "q"])
    expected = infer_row_classes_reference(keys, linked, table, None, 0.3, 0.3)
    assert list(expected) == [1, 1]
    assert np.array_equal(infer_row_classes(keys, linked, table, None, 0.3, 0.3), expected)


# ---------------------------------------------------------------- the pipeline


def test_pipeline_argument_checks():
    data = dataset()
    with pytest.raises(ValueError, match=r"^infer_feature must be specified\.$"):
        InferProtectedDataPipeline(data, bias_params=OLD, feature_prob_lookup=LOOKUP)
    with pytest.raises(ValueError, match=r"^linked_feature must be specified\.$"):
        InferProtectedDataPipeline(data, bias_params=OLD, infer_feature="s", feature_prob_lookup=LOOKUP)
    with pytest.raises(ValueError, match=r"^feature_prob_lookup \(linked likelihoods\) must be specified\.$"):
        InferProtectedDataPipeline(data, bias_params=OLD, infer_feature="s", linked_feature="f",
                                   feature_prob_lookup={})
    with pytest.raises(ValueError, match="needs a Dataset object"):
        InferProtectedDataPipeline(infer_feature="s", linked_feature="f", feature_prob_lookup=LOOKUP)


class FirstFeatureCut:
    def fit(self, x, y):
        self.cut = float(np.median(np.asarray(x, dtype=float)[:, 0]))
        return self

    def predict(self, x):
        return (np.asarray(x, dtype=float)[:, 0] > self.cut).astype(int)


def test_pipeline_runs_the_inference_first_and_measures_the_inferred_groups():
    rng = np.random.default_rng(0)

    def rows(n, seed):
        linked = rng.choice(["a", "b"], n)
        frame = split(list(range(seed * 100, seed * 100 + n)), linked, seed)
        frame["f"] = (linked == "b").astype(int)
        frame["approved"] = (frame["x"] > 0).astype(int)
        return frame

    data = dataset(rows(40, 0), rows(30, 1), rows(5, 2))
    pipeline = InferProtectedDataPipeline(data, None, OLD, Model(FirstFeatureCut()), [true_pos_rate],
                                          infer_feature="group", linked_feature="f",
                                          feature_prob_lookup={0: (0.9, 0.1), 1: (0.1, 0.9)}, privileged_class=1)
    assert (pipeline.store.infer_feature, pipeline.store.data_key_column, pipeline.privileged_class) == \
        ("group", None, 1)
    pipeline.run()
    assert pipeline.state is PipelineState.COMPLETE
    inference, fit, metrics = pipeline.steps[:3]
    assert isinstance(inference, ProtectedInferenceStep) and isinstance(fit, FitModelStep)
    assert isinstance(metrics, CalculateMetricsStep)
    assert pipeline.store.bias_params == BiasParams("group", 1, 0, 1, 0)
    assert list(data.protected_validation) == list(data.feature_validation("f"))
    # The metric step measured the inferred groups with the new bias parameters: both groups have values.
    (groups,) = pipeline.store.protected_metrics[pipeline.name]
    _, privileged_value, _, unprivileged_value = groups["true_pos_rate"]
    assert not math.isnan(privileged_value) and not math.isnan(unprivileged_value)
    steps = list(pipeline.steps)
    pipeline.run()
    assert pipeline.steps == steps
    given_steps = [FitModelStep(None, None)]
    assert InferProtectedDataPipeline(data, bias_params=OLD, steps=given_steps, infer_feature="g",
                                      linked_feature="f", feature_prob_lookup=LOOKUP).steps is given_steps
