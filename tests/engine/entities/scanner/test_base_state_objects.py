import uuid

import pytest
from pydantic import ValidationError

from vexo_lanthor.engine.entities.scanner.base_state_objects import (
    ClassifierProtocol,
    DataStateType,
    FunctionMapping,
    ModelState,
    PyTorchNNProtocol,
    State,
    UnstructuredState,
)


def state(name=None, value=None, stack=("main",)):
    return UnstructuredState(
        line_no=1, value=object() if value is None else value, names={name} if name else set(), func_stack=stack
    )


def link(child, *parents):
    for parent in parents:
        child.parent.add(parent)
        parent.children.add(child)


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def test_identity_is_value_and_function_stack():
    value = [1, 2]
    a = UnstructuredState(line_no=1, value=value, func_stack=("main",), names={"a"})
    b = UnstructuredState(line_no=9, value=value, func_stack=("main",))
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != UnstructuredState(line_no=1, value=value, func_stack=("main", "f,1"))
    assert a != UnstructuredState(line_no=1, value=[1, 2], func_stack=("main",))
    for other in (value, "a", None):
        assert (a == other) is False


def test_new_record_defaults():
    a, b = state(), state()
    assert isinstance(a.state_id, uuid.UUID) and a.state_id != b.state_id
    assert a.names == set() and a.state_name is None and a.parent_func_mapping is None
    assert UnstructuredState(line_no=1, value=1).func_stack == ()
    assert a.parent is not b.parent and a.children is not b.children and a.parent is not a.children
    assert bool(a) is True


def test_construction_validates_and_keeps_objects():
    with pytest.raises(ValidationError, match="line_no"):
        UnstructuredState(value=1)
    with pytest.raises(ValidationError, match="value"):
        UnstructuredState(line_no=1)
    with pytest.raises(ValidationError, match="line_no"):
        UnstructuredState(line_no="three", value=1)
    mapping = FunctionMapping()
    value = {"x": 1}
    s = UnstructuredState(line_no=1, value=value, parent_func_mapping=mapping, unknown_field=3)
    assert s.value is value and s.parent_func_mapping is mapping
    mapping.function_arguments.add(s.state_id)
    assert s.parent_func_mapping.function_arguments == {s.state_id}


def test_model_state_needs_a_classifier():
    ModelState(line_no=1, value=Classifier())
    with pytest.raises(ValidationError):
        ModelState(line_no=1, value=object())


def test_dump_text_form_and_summary():
    value = [1, 2, 3]
    s = UnstructuredState(line_no=4, value=value, names={"xs"}, state_name="xs", func_stack=("main",))
    s.node = None
    link(s, state("p"))
    dump = s.model_dump()
    assert list(dump) == [
        "state_id", "names", "state_name", "line_no", "value", "parent_func_mapping", "func_stack", "library_used"
    ]
    assert dump["value"] == value
    text = repr(s)
    assert text.startswith("UnstructuredState(") and "parent=" not in text and "children=" not in text
    assert "node=" not in text
    summary = s.metadata_json()
    assert list(summary) == list(dump)
    assert summary["value"] == {"type": "list", "length": 3}
    assert {k: v for k, v in summary.items() if k != "value"} == {k: v for k, v in dump.items() if k != "value"}


def test_summary_of_values_without_length():
    class Client:
        pass

    class Broken:
        def __len__(self):
            raise RuntimeError("no")

    assert state(value=Client()).metadata_json()["value"]["length"] is None
    assert state(value=Broken()).metadata_json()["value"]["length"] is None
    assert state(value=Client()).metadata_json()["value"]["type"].endswith("Client")


def test_model_copy_shares_unlisted_fields():
    s = state("a")
    copy = s.model_copy(update={"state_id": uuid.uuid4(), "func_stack": ("main", "f,1")})
    assert copy.children is s.children and copy.value is s.value and copy != s


def test_function_mapping():
    mapping = FunctionMapping()
    assert mapping.function_name == "Anonymous"
    assert mapping.metadata_json() == {
        "function_name": "Anonymous", "function_id": str(mapping.function_id), "dataset_function_arguments": []
    }
    argument = uuid.uuid4()
    mapping.function_arguments.add(argument)
    assert mapping.metadata_json()["dataset_function_arguments"] == [str(argument)]


def test_data_state_type_is_text_with_enum_text_form():
    assert DataStateType.LABELS == "labels" and isinstance(DataStateType.DATASET, str)
    assert str(DataStateType.LABELS) == "DataStateType.LABELS"
    assert f"x_{DataStateType.GENERIC}" == "x_DataStateType.GENERIC"


def test_protocols_look_without_attribute_hooks():
    class NoneFit(Classifier):
        fit = None

    class Hooked:
        def __getattr__(self, name):
            return lambda *args: None

    assert isinstance(Classifier(), ClassifierProtocol)
    assert not isinstance(NoneFit(), ClassifierProtocol)
    assert not isinstance(Hooked(), ClassifierProtocol)

    class Net:
        def forward(self, x):
            return x

        def parameters(self):
            return []

        def __call__(self, x):
            return x

    assert isinstance(Net(), PyTorchNNProtocol) and not isinstance(Classifier(), PyTorchNNProtocol)


# Nameless-parent removal


def test_chain_of_nameless_parents():
    s, q, p, a = state("s"), state(), state(), state("a")
    link(s, q)
    link(q, p)
    link(p, a)
    assert State._remove_nameless_parent_states(s) == {a}
    assert s.parent == {a} and q.parent == {a} and p.parent == {a}
    assert q.children == set() and p.children == set()
    assert a.children == {p}


def test_nameless_parent_without_parents_disappears():
    s, q = state("s"), state()
    link(s, q)
    s.remove_nameless_parent_states()
    assert s.parent == set() and q.children == set()


def test_two_nameless_parents_sharing_a_named_one():
    s, q1, q2, a = state("s"), state(), state(), state("a")
    link(s, q1, q2)
    link(q1, a)
    link(q2, a)
    assert State._remove_nameless_parent_states(s) == {a} and s.parent == {a}


def test_named_parents_are_kept():
    s, a, b = state("s"), state("a"), state("b")
    link(s, a, b)
    result = State._remove_nameless_parent_states(s)
    assert result == {a, b} and s.parent == {a, b} and result is not s.parent


def test_diamond_through_a_nameless_state_is_walked_once():
    s, p1, p2, q, a, b = state("s"), state(), state(), state(), state("a"), state("b")
    link(s, p1, p2)
    link(p1, q)
    link(p2, q, b)
    link(q, a)
    assert State._remove_nameless_parent_states(s) == {a, b}
    assert p1.parent == {a} and p2.parent == {a, b} and q.parent == {a}
    assert q.children == set()


def test_nameless_parent_reached_again_from_another_child_yields_its_named_parents():
    s1, s2, q, a = state("s1"), state("s2"), state(), state("a")
    link(s1, q)
    link(s2, q)
    link(q, a)
    s1.remove_nameless_parent_states()
    s2.remove_nameless_parent_states()
    assert s1.parent == {a} and s2.parent == {a} and q.children == set()


def test_one_way_link_does_not_fail():
    s, q, other, a = state("s"), state(), state("other"), state("a")
    s.parent.add(q)
    q.children.add(other)
    link(q, a)
    assert State._remove_nameless_parent_states(s) == {a}
    assert q.children == {other}


def test_cycle_of_nameless_states_ends_and_shares_named_ancestors():
    s, p, q, a, b = state("s"), state(), state(), state("a"), state("b")
    link(s, p)
    link(p, q, a)
    link(q, p, b)
    assert State._remove_nameless_parent_states(s) == {a, b}
    assert p.parent == {a, b} and q.parent == {a, b}
    for each in (s, p, q):
        assert each not in each.parent


def test_cycle_back_to_the_named_state_never_makes_it_its_own_parent():
    s, p, a = state("s"), state(), state("a")
    link(s, p)
    link(p, s, a)
    assert State._remove_nameless_parent_states(s) == {a}
    assert s not in s.parent and p.parent == {s, a}


def test_nameless_state_on_its_own_cycle():
    s, p, a = state(), state(), state("a")
    link(s, p)
    link(p, s, a)
    assert State._remove_nameless_parent_states(s) == {a}
    assert s.parent == {a} and p.parent == {a}


def test_long_nameless_chain_needs_no_recursion():
    top = state("top")
    chain = [state() for _ in range(5000)]
    link(chain[-1], top)
    for child, parent in zip(chain, chain[1:]):
        link(child, parent)
    s = state("s")
    link(s, chain[0])
    assert State._remove_nameless_parent_states(s) == {top}
