"""The monitoring tracer's self-contained return capture, called from live frames of this small file."""

import sys

import pandas as pd
import pytest
from astroid import nodes
from support.code_scanner import shared_scanner

from vexo_lanthor.engine.entities.scanner import FunctionMapping
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameUtils
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation


def hand_back(tracer, mapping, value):
    tracer._capture_from_return(sys._getframe(), value, mapping)
    return value


@pytest.mark.slow
def test_a_tuple_assignment_gives_each_returned_value_its_own_single_assignment():
    scanner = shared_scanner()
    # This file plays the user's code even when the checkout sits under /tmp,
    # which is never user code: a cached decision wins over the path rules.
    tracer = MonitoringScannerImplementation(
        skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
        user_code_cache={**scanner.user_code_cache, FrameUtils.canonic(__file__): True},
    )
    tracer._prepare_scan("")
    left, right = pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [2]})
    mapping = FunctionMapping()
    first, second = hand_back(tracer, mapping, left), hand_back(tracer, mapping, right)
    assert first is left and second is right
    received = {
        id(state.value): state.node.as_string()
        for state in tracer.scan_results.values
        if isinstance(state.node, nodes.Assign)
    }
    assert received == {
        id(left): "first = hand_back(tracer, mapping, left)",
        id(right): "second = hand_back(tracer, mapping, right)",
    }
    # The returning function is user code: each value is also recorded inside it, at its own statement.
    inside = [state for state in tracer.scan_results.values if len(state.func_stack) > 1]
    assert {id(state.value) for state in inside} == {id(left), id(right)}
