"""The per-scan memo of types found not captured answers as the instance test itself would, whatever order
instances come in: an instance's own attributes can make it a classifier, a class may name its
instances' class itself, and a class may gain the classifier's methods (or new bases) after its first
instance was answered."""

import abc
import collections
import itertools
from typing import NamedTuple

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner.base_state_objects import ClassifierProtocol
from vexo_lanthor.engine.implementations.scanner.capture_steps import is_captured_type
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import node_text

TYPES = (pd.DataFrame, np.ndarray, ClassifierProtocol)


class Helper:
    """A library's helper object: attributes of its own, no model methods."""

    def __init__(self, **own):
        self.rows = 3
        self.__dict__.update(own)


class ModelLike:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


class Pretender:
    """Names its class per instance: the instance test asks ``__class__`` when the type itself fails."""

    def __init__(self, frame_like):
        self.frame_like = frame_like

    @property
    def __class__(self):
        return pd.DataFrame if self.frame_like else Pretender


def _fit(x, y):
    return None


Row = collections.namedtuple("Row", ["Index", "a", "b"])


class ModelFields(NamedTuple):
    """A named tuple whose fields are the classifier's methods' names: an instance is a classifier."""

    fit: object
    predict: object


INSTANCES = {
    "helper": lambda: Helper(),
    "helper with both methods of its own": lambda: Helper(fit=_fit, predict=len),
    "helper with fit only": lambda: Helper(fit=_fit),
    "helper with predict None": lambda: Helper(fit=_fit, predict=None),
    "model": lambda: ModelLike(),
    "model whose predict is None": lambda: _with(ModelLike(), predict=None),
    "pretending to be a table": lambda: Pretender(True),
    "not pretending": lambda: Pretender(False),
    "a named tuple": lambda: Row(0, 1.0, "x"),
    "a named tuple with the model's fields": lambda: ModelFields(_fit, len),
}


def _with(value, **own):
    value.__dict__.update(own)
    return value


@pytest.mark.parametrize("order", list(itertools.permutations(
    ["helper", "helper with both methods of its own", "helper with predict None", "model",
     "model whose predict is None"])) + [
    ("not pretending", "pretending to be a table", "not pretending"),
    ("helper", "helper", "helper with fit only", "helper with both methods of its own", "helper"),
    ("a named tuple", "a named tuple with the model's fields", "a named tuple", "a named tuple with the model's fields"),
])
def test_the_memo_answers_as_the_instance_test(order):
    uncaptured: set[type] = set()
    unless_own: dict = {}
    for name in order:
        value = INSTANCES[name]()
        assert is_captured_type(value, TYPES, uncaptured, unless_own) is isinstance(value, TYPES), name


def test_a_type_is_remembered_with_the_attributes_the_classifier_test_reads():
    uncaptured: set[type] = set()
    unless_own: dict = {}
    assert not is_captured_type(Helper(), TYPES, uncaptured, unless_own)
    assert unless_own[Helper].names == ("fit", "predict")
    assert not is_captured_type(Pretender(False), TYPES, uncaptured, unless_own)
    assert Pretender not in unless_own
    assert not is_captured_type(3, TYPES, uncaptured, unless_own)
    assert int in uncaptured
    # A named tuple reads its attributes as any object does.
    assert not is_captured_type(Row(0, 1.0, "x"), TYPES, uncaptured, unless_own)
    assert unless_own[Row].names == ("fit", "predict")


class _Slotted:
    __slots__ = ("rows",)


class _Base:
    pass


def _gain_methods(kind):
    kind.fit = lambda self, x, y: self
    kind.predict = lambda self, x: x


def _gain_method_on_base(kind):
    kind.__mro__[1].fit = lambda self, x, y: self
    kind.__mro__[1].predict = lambda self, x: x


def _gain_model_base(kind):
    # A model class made over the old base keeps the instances' layout.
    model = type("Model", kind.__bases__, {"__slots__": (), "fit": ModelLike.fit, "predict": ModelLike.predict})
    kind.__bases__ = (model,)


@pytest.mark.parametrize("change", [_gain_methods, _gain_method_on_base, _gain_model_base])
@pytest.mark.parametrize("layout", ["a dict", "slots", "a named tuple"])
def test_a_class_that_gains_the_classifier_methods_is_answered_afresh(change, layout):
    # Fresh classes per case: the change stays in it.
    slotted = layout != "a dict"
    parent = {"a dict": _Base, "slots": _Slotted, "a named tuple": collections.namedtuple("Pair", "x y")}[layout]
    base = type("Base", (parent,), {"__slots__": ()} if slotted else {})
    kind = type("Changing", (base,), {"__slots__": ()} if slotted else {})
    made = (lambda: kind(1, 2)) if layout == "a named tuple" else kind
    uncaptured: set[type] = set()
    unless_own: dict = {}
    assert not is_captured_type(made(), TYPES, uncaptured, unless_own)
    assert not is_captured_type(made(), TYPES, uncaptured, unless_own)
    change(kind)
    value = made()
    assert isinstance(value, TYPES)
    assert is_captured_type(value, TYPES, uncaptured, unless_own)


def test_a_class_registered_with_a_captured_abstract_class_afterwards_is_answered_afresh():
    class Table(abc.ABC):
        pass

    types = (Table, ClassifierProtocol)
    kind = type("Changing", (_Base,), {})
    uncaptured: set[type] = set()
    unless_own: dict = {}
    assert not is_captured_type(kind(), types, uncaptured, unless_own)
    assert kind in unless_own
    Table.register(kind)
    value = kind()
    assert isinstance(value, types)
    assert is_captured_type(value, types, uncaptured, unless_own)


def test_a_class_that_comes_to_name_another_class_is_answered_afresh():
    kind = type("Changing", (_Base,), {})
    uncaptured: set[type] = set()
    unless_own: dict = {}
    assert not is_captured_type(kind(), TYPES, uncaptured, unless_own)
    kind.__getattribute__ = lambda self, name: pd.DataFrame if name == "__class__" else object.__getattribute__(
        self, name)
    value = kind()
    assert isinstance(value, TYPES)
    assert is_captured_type(value, TYPES, uncaptured, unless_own)


def test_a_node_text_is_the_node_as_a_string():
    import astroid

    module = astroid.parse("frame = pd.DataFrame({'a': [1, 2]}).assign(b=lambda f: f.a * 2)\nx = (1 +\n 2)\n")
    for node in module.nodes_of_class(astroid.nodes.NodeNG):
        assert node_text(node) == node.as_string()
        assert node_text(node) == node.as_string()
