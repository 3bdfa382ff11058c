"""A method reached through an object that delegates to it (a wrapper's ``__getattr__``) gives a result whose
parent is the object the method was bound to, as when the script calls it by name, on both scanners."""

import pytest
from support.code_scanner import SCANNERS, scan_with

WRAPPED = """import pandas as pd
class Box:
    def __init__(self, frame):
        self.frame = frame
    def __getattr__(self, name):
        return getattr(self.frame, name)
src = pd.DataFrame({"a": [3.0, 1.0, 2.0], "b": [1, 2, 3]})
box = Box(src)
CALL
"""
CALLS = ['ordered = box.sort_values("a")', 'ordered = box.head(2)', 'ordered = box.fillna(0)']


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("call", CALLS)
def test_a_delegated_method_result_comes_from_the_wrapped_table(scanner, call):
    result = scan_with(scanner, WRAPPED.replace("CALL", call), {"__name__": "__main__", "__file__": "box.py"})
    assert result.scan_errors is None
    [ordered] = [state for state in result.values if "ordered" in state.names]
    direct = scan_with(scanner, WRAPPED.replace("CALL", call.replace("box.", "src.")),
                       {"__name__": "__main__", "__file__": "box.py"})
    [plain] = [state for state in direct.values if "ordered" in state.names]
    # As without the wrapper: the table the method was bound to is a parent.
    assert {"src"} in [parent.names for parent in plain.parent]
    assert any("src" in parent.names and parent.line_no == 7 for parent in ordered.parent), \
        [(parent.line_no, parent.names) for parent in ordered.parent]
