import pickle
from types import SimpleNamespace

import pytest

from vexo_lanthor.core.store import NO_PICKLE_ITEMS, Store


def test_new_store():
    store = Store()
    with pytest.raises(AttributeError) as caught:
        store.anything
    assert caught.value.args == ("anything",)
    assert isinstance(caught.value.__context__, KeyError)
    assert store.get("anything", 7) == 7
    with pytest.raises(AttributeError):
        del store.anything
    assert store._pipeline_name is None


def test_write_read_delete_by_reference():
    store = Store()
    data = [1, 2, 3]
    store.data = data
    assert store.data is data
    del store.data
    with pytest.raises(AttributeError):
        store.data
    with pytest.raises(AttributeError) as caught:
        del store.data
    assert caught.value.args == ("data",)


def test_child_reads_through_and_writes_only_itself():
    parent = Store()
    parent.x = 1
    child = Store(parent)
    assert child.x == 1
    child.x = 2
    assert (child.x, parent.x) == (2, 1)
    del child.x
    assert child.x == 1
    with pytest.raises(AttributeError):
        del child.x
    assert parent.x == 1


def test_three_level_chain():
    root = Store()
    root.only_root = "r"
    leaf = Store(Store(root))
    assert leaf.only_root == "r"
    with pytest.raises(AttributeError) as caught:
        leaf.nowhere
    assert str(caught.value) == "nowhere"


def test_set_default_respects_the_chain():
    parent = Store()
    parent.metrics = {}
    child = Store(parent)
    child.set_default("metrics", {"unused": 1})
    child.metrics["acc"] = 0.9
    assert parent.metrics == {"acc": 0.9}
    assert "metrics" not in child._db

    child.set_default("fresh", 1)
    child.set_default("fresh", 2)
    assert child._db["fresh"] == 1 and "fresh" not in parent._db


def test_pipeline_name_association():
    parent = Store()
    parent.set_pipeline(SimpleNamespace(name="BiasPipeline"))
    parent.biaspipeline = "hidden"
    assert parent.biaspipeline is parent
    assert parent._db["biaspipeline"] == "hidden"
    with pytest.raises(AttributeError):
        parent.BiasPipeline
    assert Store(parent).biaspipeline is parent


def test_set_pipeline_without_name_keeps_association():
    store = Store()
    store.set_pipeline(SimpleNamespace(name="p"))
    with pytest.raises(AttributeError):
        store.set_pipeline(object())
    assert store._pipeline_name == "p"


def test_direct_pipeline_name_write_and_delete():
    store = Store()
    store._pipeline_name = "MyName"
    assert store.MyName is store
    with pytest.raises(AttributeError):
        del store._pipeline_name
    assert store._pipeline_name == "MyName"


def test_internal_names_only_become_data():
    parent = Store()
    store = Store(parent)
    store._db = "x"
    store._parent_store = None
    store.get = "shadow"
    assert store._db == {"_db": "x", "_parent_store": None, "get": "shadow"}
    assert store._parent_store is parent
    assert store.get("missing", 3) == 3


def test_non_text_name_is_a_type_error():
    store = Store()
    with pytest.raises(TypeError):
        store.get(5, None)
    with pytest.raises(TypeError):
        store.set_default(5, None)


def test_pickle_drops_model_dataset_and_repaired_datasets():
    parent = Store()
    parent.model = "parent model"
    parent.kept = "p"
    store = Store(parent)
    store.set_pipeline(SimpleNamespace(name="P"))
    for name in NO_PICKLE_ITEMS:
        setattr(store, name, object())
    store.a, store.b = 1, [2]

    restored = pickle.loads(pickle.dumps(store))
    assert restored._db == {"a": 1, "b": [2]}
    assert restored.p is restored
    assert restored.kept == "p"
    assert restored.get("model", None) is None
    assert "model" in store._db  # the original is untouched


def test_state_shape():
    store = Store()
    store.a = 1
    state = store.__getstate__()
    assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
    assert state["_db"] == store._db and state["_db"] is not store._db


def test_setstate_fills_missing_fields():
    store = Store.__new__(Store)
    store.__setstate__({"_db": {"a": 1}})
    assert store.a == 1 and store._parent_store is None and store._pipeline_name is None
