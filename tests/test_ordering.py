"""Sets and gathered values are written in one order everywhere: the total key (type name, then repr)."""

import numpy as np
import pytest

from vexo_lanthor._ordering import display_sorted, set_text

# No natural order: mixed types.  By type name, then repr ("10" before "2").
MIXED = {"b", 2, 1.5, "a", 10}
MIXED_TEXT = "{1.5, 10, 2, 'a', 'b'}"


def _chat_names(values):
    from vexo_lanthor.engine.daemons.request_handlers.chat_handler import env

    return env.from_string("{{ values | names }}").render(values=values)


def _state_names(values):
    from vexo_lanthor.agent.agent_utils import _names_text

    return _names_text(values)


def _category_set(values):
    from vexo_lanthor.core.snapshots.snapshot_scans.missing_unknown_feature_scan import _set_text

    return _set_text(values)


def _engine_set(values):
    from vexo_lanthor.engine.utils._ordering import set_text as engine_set_text

    return engine_set_text(values)


@pytest.mark.parametrize("write", [set_text, _engine_set, _chat_names, _state_names, _category_set],
                         ids=["package", "engine", "chat summary", "agent messages", "category scans"])
def test_every_writer_of_a_mixed_set_uses_the_total_key(write):
    assert write(MIXED) == MIXED_TEXT
    assert write(set()) == "set()"


def test_numpy_scalars_and_nan_are_written_as_their_python_values():
    assert set_text({np.int64(3), np.float64("nan"), np.str_("x")}) == "{nan, 3, 'x'}"
    assert display_sorted([np.int64(2), None, "a"]) == [None, 2, "a"]  # NoneType, int, str
    assert [type(value) for value in display_sorted([np.int64(2)])] == [int]


def test_the_metrics_warning_lists_unexpected_values_in_the_total_order():
    from vexo_lanthor.core.metrics.metrics import _warn_if_positive_label_absent

    with pytest.warns(UserWarning, match=r"none of the prediction and label values \(True, 10, 2\)"):
        _warn_if_positive_label_absent(np.array([10, 2, True], dtype=object), np.array([2, 10, 2], dtype=object),
                                       "yes")
