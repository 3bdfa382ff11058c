"""The per-scan memo of types found not captured answers as the instance test itself would, whatever order
instances come in: an instance's own attributes can make it a classifier, and a class may name its
instances' class itself."""

import itertools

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


INSTANCES = {
    "helper": lambda: Helper(),
    "helper with both methods of its own": lambda: Helper(fit=_fit, predict=len),
    "helper with fit only": lambda: Helper(fit=_fit),
    "helper with predict None": lambda: Helper(fit=_fit, predict=None),
    "model": lambda: ModelLike(),
    "model whose predict is None": lambda: _with(ModelLike(), predict=None),
    "pretending to be a table": lambda: Pretender(True),
    "not pretending": lambda: Pretender(False),
}


def _with(value, **own):
    value.__dict__.update(own)
    return value


@pytest.mark.parametrize("order", list(itertools.permutations(
    ["helper", "helper with both methods of its own", "helper with predict None", "model",
     "model whose predict is None"])) + [
    ("not pretending", "pretending to be a table", "not pretending"),
    ("helper", "helper", "helper with fit only", "helper with both methods of its own", "helper"),
])
def test_the_memo_answers_as_the_instance_test(order):
    uncaptured: set[type] = set()
    unless_own: dict[type, tuple[str, ...]] = {}
    for name in order:
        value = INSTANCES[name]()
        assert is_captured_type(value, TYPES, uncaptured, unless_own) is isinstance(value, TYPES), name


def test_a_type_is_remembered_with_the_attributes_the_classifier_test_reads():
    uncaptured: set[type] = set()
    unless_own: dict[type, tuple[str, ...]] = {}
    assert not is_captured_type(Helper(), TYPES, uncaptured, unless_own)
    assert unless_own == {Helper: ("fit", "predict")}
    assert not is_captured_type(Pretender(False), TYPES, uncaptured, unless_own)
    assert Pretender not in unless_own


def test_a_node_text_is_the_node_as_a_string():
    import astroid

    module = astroid.parse("frame = pd.DataFrame({'a': [1, 2]}).assign(b=lambda f: f.a * 2)\nx = (1 +\n 2)\n")
    for node in module.nodes_of_class(astroid.nodes.NodeNG):
        assert node_text(node) == node.as_string()
        assert node_text(node) == node.as_string()
