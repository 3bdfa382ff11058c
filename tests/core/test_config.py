import inspect
import json
import uuid

import pytest

from vexo_lanthor.core import config as cfg
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.config import (
    PipelineDetails,
    clear_config,
    get_config,
    get_function_config,
    get_pipeline_details,
    load_config,
    use_config_for_missing_args,
    use_config_section_for_missing_args,
    vexo_config,
    vexo_pipeline_details,
)

BIAS = {
    "protected": "gender",
    "privileged": "male",
    "unprivileged": "female",
    "positive_outcome_label": 1,
    "negative_outcome_label": 0,
}


@pytest.fixture(autouse=True)
def empty_records():
    records = (cfg._current_config, cfg._current_overriden_config, cfg._current_scan_names,
               cfg._current_pipeline_and_run_ids)
    for record in records:
        record.clear()
    yield
    for record in records:
        record.clear()


@pytest.fixture
def write(tmp_path):
    def write(content, name="config.json"):
        path = tmp_path / name
        path.write_text(content if isinstance(content, str) else json.dumps(content))
        return path

    return write


# --- configuration stack ------------------------------------------------------------------------


def test_nothing_loaded():
    assert get_config() is None
    assert clear_config() is None
    assert get_config() is None


def test_load_config_returns_the_active_object_itself(write):
    loaded = load_config(write({"s": {"a": 1}}))
    assert get_config() is loaded
    assert loaded == {"s": {"a": 1}}


def test_path_and_text_load_the_same_file(write):
    path = write({"s": {"a": 1}})
    assert load_config(path) == load_config(str(path))


@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "utf-16", "utf-32"])
def test_file_encodings_and_number_constants(tmp_path, encoding):
    path = tmp_path / "c.json"
    path.write_bytes('{"s": {"x": NaN, "y": -Infinity, "n": "é", "n": "last"}}'.encode(encoding))
    section = load_config(path)["s"]
    assert section["x"] != section["x"]
    assert section["y"] == float("-inf")
    assert section["n"] == "last"


def test_scoped_block_over_loaded_configuration(write):
    a = load_config(write({"a": {}}, "a.json"))
    with vexo_config(write({"b": {}}, "b.json")) as bound:
        assert bound is None
        assert get_config() == {"b": {}}
    assert get_config() is a


def test_nested_blocks(write):
    with vexo_config(write({"outer": {}}, "o.json")):
        with vexo_config(write({"inner": {}}, "i.json")):
            assert get_config() == {"inner": {}}
        assert get_config() == {"outer": {}}
    assert get_config() is None


def test_load_inside_block_stays_and_block_entry_goes(write):
    # The block removes its own entry, not whatever is on top.
    with vexo_config(write({"b": {}}, "b.json")):
        c = load_config(write({"c": {}}, "c.json"))
    assert cfg._current_config == [c]
    assert get_config() is c


def test_clear_inside_block_does_not_raise_at_block_end(write):
    with vexo_config(write({"b": {}}, "b.json")):
        clear_config()
        assert get_config() is None
    assert get_config() is None


def test_clear_inside_block_does_not_mask_the_block_error(write):
    with pytest.raises(KeyError, match="mine"):
        with vexo_config(write({"b": {}}, "b.json")):
            clear_config()
            raise KeyError("mine")


def test_block_error_passes_unchanged_and_stack_restored(write):
    a = load_config(write({"a": {}}, "a.json"))
    error = RuntimeError("boom")
    with pytest.raises(RuntimeError) as caught:
        with vexo_config(write({"b": {}}, "b.json")):
            raise error
    assert caught.value is error
    assert cfg._current_config == [a]


def test_block_on_missing_file_never_runs(tmp_path):
    ran = []
    manager = vexo_config(tmp_path / "missing.json")  # calling reads nothing
    with pytest.raises(FileNotFoundError):
        with manager:
            ran.append(1)
    assert ran == [] and get_config() is None


def test_invalid_json_leaves_stack_unchanged(write):
    with pytest.raises(ValueError):
        load_config(write("{not json"))
    assert get_config() is None


def test_clear_config_leaves_other_records(write):
    @use_config_for_missing_args
    def f(a=1):
        return a

    load_config(write({}))
    f()
    with vexo_pipeline_details("p") as details:
        clear_config()
        assert get_pipeline_details() is details
    assert "f" in cfg._current_overriden_config


# --- configuration-filled arguments -------------------------------------------------------------


def test_no_configuration_passes_callers_arguments_and_records_defaults():
    seen = {}

    @use_config_for_missing_args
    def scan(dataset, threshold=0.5, label=None, model=object()):
        seen.update(dataset=dataset, threshold=threshold)
        assert get_function_config() == {"scan": {"dataset": "d", "threshold": 0.5, "label": None}}

    scan("d")
    assert seen == {"dataset": "d", "threshold": 0.5}
    assert get_function_config() is None


def test_loaded_configuration_fills_missing_arguments_with_extras(write):
    load_config(write({"scan": {"threshold": 0.9, "unused": 1, "extras": {"depth": 3, "threshold": 0.1}}}))

    @use_config_for_missing_args
    def scan(dataset, threshold=0.5, **kwargs):
        return threshold, kwargs, get_function_config()

    threshold, kwargs, record = scan("d")
    assert threshold == 0.9
    assert kwargs == {"depth": 3}
    assert record == {"scan": {"dataset": "d", "threshold": 0.9, "extras": {"depth": 3}}}
    assert list(record["scan"]) == ["dataset", "threshold", "extras"]


def test_extras_fill_a_parameter_the_section_left_out(write):
    load_config(write({"scan": {"extras": {"label": "y"}}}))

    @use_config_for_missing_args
    def scan(label="x", **kwargs):
        return label

    assert scan() == "y"


def test_caller_wins_over_section(write):
    load_config(write({"scan": {"threshold": 0.9}}))

    @use_config_for_missing_args
    def scan(threshold=0.5):
        return threshold

    assert scan(0.1) == 0.1
    assert scan(threshold=0.2) == 0.2


def test_section_not_consulted_when_nothing_is_missing(write):
    load_config(write({"g": {"a": 5, "extras": {"z": 1}}}))

    @use_config_for_missing_args
    def g(a, b):
        return get_function_config()

    # None values stay in the record: no section was consulted.
    assert g(None, b=None) == {"g": {"a": None, "b": None}}


def test_none_default_left_out_when_a_section_was_consulted(write):
    load_config(write({"f": {"a": 1}}))

    @use_config_for_missing_args
    def f(a, b=None, c=2):
        return get_function_config()["f"]

    assert f() == {"a": 1, "c": 2}


def test_null_section_entry_is_a_supplied_value(write):
    load_config(write({"f": {"b": None}}))

    @use_config_for_missing_args
    def f(b="default"):
        return b, get_function_config()["f"]

    assert f() == (None, {"b": None})


def test_bias_params_entry_becomes_bias_params(write):
    load_config(write({"dataset": {"bias_params": BIAS}}))

    @use_config_for_missing_args
    def dataset(bias_params=None):
        return bias_params, get_function_config()["dataset"]

    params, record = dataset()
    assert params == BiasParams(**BIAS)
    assert record == {"bias_params": params}

    given = dict(BIAS)
    assert dataset(bias_params=given)[0] is given


def test_bias_params_with_wrong_members_fails_before_the_call(write):
    load_config(write({"dataset": {"bias_params": {"protected": "g"}}}))
    called = []

    @use_config_for_missing_args
    def dataset(bias_params=None):
        called.append(1)

    with pytest.raises(TypeError):
        dataset()
    assert called == [] and cfg._current_scan_names == [] and "dataset" not in cfg._current_overriden_config


def test_section_decorator_ignores_extras_and_uses_its_name(write):
    load_config(write({"dataset": {"label": "y", "extras": {"z": 1}}}))

    class Builder:
        @classmethod
        @use_config_section_for_missing_args("dataset")
        def datasets(cls, label=None, **kwargs):
            return cls, label, kwargs, get_function_config()

    owner, label, kwargs, record = Builder.datasets()
    assert owner is Builder and label == "y" and kwargs == {}
    assert record == {"dataset": {"label": "y"}}


def test_section_decorator_passes_whole_extras_to_a_parameter_so_named(write):
    load_config(write({"s": {"extras": {"z": 1}}}))

    @use_config_section_for_missing_args("s")
    def f(extras=None):
        return extras

    assert f() == {"z": 1}


def test_plain_decorator_parameter_named_extras_takes_mapping_whole(write):
    load_config(write({"f": {"extras": {"z": 1}}}))

    @use_config_for_missing_args
    def f(extras=None, **kwargs):
        return extras, kwargs

    assert f() == ({"z": 1}, {})


def test_configured_values_are_copies(write):
    loaded = load_config(write({"scan": {"features": ["a", "b"], "extras": {"opts": {"k": [1]}}}}))

    @use_config_for_missing_args
    def scan(features=None, **kwargs):
        features.append("c")
        kwargs["opts"]["k"].append(2)
        return features

    assert scan() == ["a", "b", "c"]
    assert scan() == ["a", "b", "c"]
    assert loaded == {"scan": {"features": ["a", "b"], "extras": {"opts": {"k": [1]}}}}


def test_values_that_cannot_be_json_are_passed_but_not_recorded():
    model = object()

    @use_config_for_missing_args
    def f(model, depth=2):
        return model, get_function_config()["f"]

    assert f(model) == (model, {"depth": 2})


def test_self_referencing_value_fails_before_the_call():
    loop = []
    loop.append(loop)

    @use_config_for_missing_args
    def f(x):
        raise AssertionError("not called")

    with pytest.raises(ValueError):
        f(loop)
    assert cfg._current_scan_names == []


def test_surplus_positionals_dropped_and_keyword_wins():
    @use_config_for_missing_args
    def f(a, b=0):
        return a, b

    assert f(1, 2, 3) == (1, 2)
    assert f(1, 2, b=5) == (1, 5)


def test_wrapper_keeps_identity_and_signature():
    @use_config_for_missing_args
    def scan_things(a: int, b: str = "x"):
        """Doc."""

    assert scan_things.__name__ == "scan_things" and scan_things.__doc__ == "Doc."
    assert list(inspect.signature(scan_things).parameters) == ["a", "b"]


def test_record_is_stored_object_and_stack_unwinds_on_error():
    @use_config_for_missing_args
    def f(a=1):
        get_function_config()["f"]["marker"] = True
        raise RuntimeError("x")

    with pytest.raises(RuntimeError):
        f()
    assert cfg._current_overriden_config["f"]["marker"] is True
    assert get_function_config() is None


def test_missing_required_argument_unwinds_name_stack():
    @use_config_for_missing_args
    def f(a):
        pass

    with pytest.raises(TypeError):
        f()
    assert cfg._current_scan_names == []
    assert cfg._current_overriden_config["f"] == {}


def test_nested_call_of_same_name_replaces_outer_record():
    @use_config_section_for_missing_args("scan_accuracy_metrics")
    def inner(threshold=0.3):
        return threshold

    @use_config_for_missing_args
    def scan_accuracy_metrics(label="y"):
        before = dict(get_function_config()["scan_accuracy_metrics"])
        inner()
        return before, get_function_config()["scan_accuracy_metrics"]

    before, after = scan_accuracy_metrics()
    assert before == {"label": "y"}
    assert after == {"threshold": 0.3}


def test_non_mapping_section_is_refused_clearly(write):
    load_config(write({"f": [1, 2]}))

    @use_config_for_missing_args
    def f(a=1):
        return a

    with pytest.raises(TypeError, match="Configuration section 'f' must be a JSON object"):
        f()


def test_non_mapping_configuration_supplies_nothing(write):
    load_config(write([1, 2]))

    @use_config_for_missing_args
    def f(a=1):
        return a

    assert f() == 1


def test_encoder_writes_dataclasses():
    text = json.dumps(BiasParams(**BIAS), cls=cfg.DataclassEnhancedJSONEncoder)
    assert json.loads(text) == BIAS
    with pytest.raises(TypeError):
        json.dumps(BiasParams, cls=cfg.DataclassEnhancedJSONEncoder)


# --- pipeline run details -----------------------------------------------------------------------


def test_pipeline_details_block():
    assert get_pipeline_details() is None
    with vexo_pipeline_details("p") as details:
        assert get_pipeline_details() is details
        assert details.name == "p"
        assert str(uuid.UUID(details.run_id)) == details.run_id and len(details.run_id) == 36
    assert get_pipeline_details() is None


@pytest.mark.parametrize("run_id", ["run-7", ""])
def test_explicit_run_id_kept(run_id):
    with vexo_pipeline_details("p", run_id) as details:
        assert details.run_id == run_id


def test_run_ids_differ_and_nesting_restores():
    with vexo_pipeline_details("p") as first:
        pass
    with vexo_pipeline_details("p") as outer:
        with vexo_pipeline_details("q") as inner:
            assert get_pipeline_details() is inner
        assert get_pipeline_details() is outer
    assert first.run_id != outer.run_id
    assert get_pipeline_details() is None


def test_pipeline_block_error_passes_and_restores():
    with pytest.raises(ZeroDivisionError):
        with vexo_pipeline_details("p"):
            1 / 0
    assert cfg._current_pipeline_and_run_ids == []


def test_pipeline_block_end_removes_its_own_entry_only():
    # Blocks of two threads or tasks can end out of order; each removes the
    # very record it pushed, also when an equal record lies beside it.
    blocks = [vexo_pipeline_details("p", "r"), vexo_pipeline_details("p", "r"), vexo_pipeline_details("q")]
    first, second, third = [block.__enter__() for block in blocks]
    assert first == second and first is not second
    blocks[1].__exit__(None, None, None)
    stack = cfg._current_pipeline_and_run_ids
    assert len(stack) == 2 and stack[0] is first and stack[1] is third
    stack.clear()
    blocks[2].__exit__(None, None, None)  # already gone: nothing removed, no error
    assert stack == []


def test_pipeline_details_record():
    a, b = PipelineDetails("p", "r"), PipelineDetails(name="p", run_id="r")
    assert a == b and hash(a) == hash(b)
    with pytest.raises(AttributeError):
        a.run_id = "other"


# --- data in a record ---------------------------------------------------------------------------


class NoCopy:
    """Refuses to be copied, as a Spark frame does off the driver."""

    def __deepcopy__(self, memo):
        raise RuntimeError("copied")


def test_record_describes_frames_and_datasets_and_copies_no_argument():
    import dataclasses

    import pandas as pd

    from vexo_lanthor.core.datasets.pandas.simple_pandas_dataset import SimplePandasDataset

    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "t": [0, 1, 0]})
    dataset = SimplePandasDataset(x_train=frame[["a"]], y_train=frame["t"], feature_names=["a"],
                                  continuous_features=["a"], categorical_features=[], target_name="t", name="d")

    @dataclasses.dataclass
    class Holder:
        dataset: object
        guard: object = None

    seen = {}

    @use_config_for_missing_args
    def scan(table, column, holder, params, model=None):
        seen.update(holder=holder, table=table)
        return get_function_config()["scan"]

    holder = Holder(dataset, guard=[NoCopy()])
    record = scan(frame, frame["a"], holder, BiasParams(**BIAS), model=NoCopy())
    # The function still gets the very objects; the record holds their descriptions.
    assert seen["holder"] is holder and seen["table"] is frame
    assert record["table"] == {"frame": None, "type": "DataFrame", "shape": [3, 2]}
    assert record["column"] == {"frame": "a", "type": "Series", "shape": [3]}
    # A dataclass holding a dataset is written field by field, never deep-copied; a value that
    # cannot be written (the guard's object) still leaves it out.
    assert "holder" not in record and "model" not in record
    assert record["params"] == BiasParams(**BIAS)
    plain = scan(frame, None, Holder(dataset), BiasParams(**BIAS))
    assert plain["holder"] == {"dataset": {"dataset": "d", "type": "SimplePandasDataset", "shape": [3, 1]},
                               "guard": None}
    from vexo_lanthor._sqlstore import json_serializer

    json_serializer(plain)  # the store writes the record as it is


def test_an_extra_keyword_is_recorded_as_json_holds_it():
    # A table given among a scan's extra keywords (a later period for a metric) is recorded by its description,
    # and a value JSON cannot hold is left out, as for a named argument: the record is stored as JSON.
    import pandas as pd

    seen = {}

    @use_config_for_missing_args
    def scan(limit=3, **kwargs):
        seen.update(get_function_config())
        return sorted(kwargs)

    later = pd.DataFrame({"score": [1.0, 2.0]})
    assert scan(pred_test=later, odd=object(), k=2) == ["k", "odd", "pred_test"]
    extras = seen["scan"]["extras"]
    assert extras == {"pred_test": {"frame": None, "type": "DataFrame", "shape": [2, 1]}, "k": 2}
    json.dumps(seen)
