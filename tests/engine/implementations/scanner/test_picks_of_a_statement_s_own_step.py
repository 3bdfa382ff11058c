"""A value a statement picks from a value the same statement made (`scaler.transform(X).iloc[:, ::-1]`)
descends from that value, on both scanners: where the made value's columns stand for the table's by
position only (a transformer's frame keeps the table's names over values it mapped), the pick's names link
none of the table's columns, and only a crossing read from the values may; where the made value is linked
to the table by its names (`table * 2.0`, `table.copy()`), so is the pick.

Generated: what the statement makes first x how it then picks from it x where the statement runs."""

import pytest
from support.code_scanner import SCANNERS, scan_with

from vexo_lanthor.engine.utils.column_crossing import UNLINKED, parent_names

HEAD = """import numpy as np
import pandas as pd
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import StandardScaler
table = pd.DataFrame({"age": [30.0, 41.0, 52.0, 65.0, 23.0], "visits": [1.0, 4.0, 2.0, 3.0, 5.0],
                      "income": [3.5, 1.25, 2.0, 8.0, 4.5]})
gaps = table.mask(table > 60.0)
"""
TABLE_LINE, GAPS_LINE = 5, 7

# (what the statement makes, the table it reads and its line, whether the made value's columns stand for
# the table's by position only)
STEPS = {
    "scaler giving a frame": ('StandardScaler().set_output(transform="pandas").fit(table).transform(table)',
                              "table", True),
    "imputer giving a frame": ('SimpleImputer().set_output(transform="pandas").fit(gaps).transform(gaps)',
                               "gaps", True),
    "ufunc of a frame": ("np.log1p(table)", "table", True),
    "arithmetic": ("(table * 2.0)", "table", False),
    "a copy": ("table.copy()", "table", False),
}
# (how the statement picks from it, whether every row and column stays in its place)
PICKS = {
    "reversed by position": (".iloc[:, ::-1]", False),
    "two of three by position": (".iloc[:, :2]", False),
    "reordered by name": ('[["income", "age", "visits"]]', False),
    "by label": ('.loc[:, ["visits", "age"]]', False),
    "one column": ('["age"]', False),
    "first rows": (".head(3)", False),
    "every column by position": (".iloc[:, :]", True),
    "a copy": (".copy()", True),
}
PLACES = {
    "module level": "out = {}\n",
    "a function reading a global": "def made():\n    return {}\nout = made()\n",
}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("pick", list(PICKS))
@pytest.mark.parametrize("step", list(STEPS))
def test_a_pick_of_the_statement_s_own_step_links_the_table_as_the_step_does(scanner, place, pick, step):
    made, source_name, by_position = STEPS[step]
    picked, in_place = PICKS[pick]
    text = HEAD + PLACES[place].format(made + picked)
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "picks.py"})
    assert result.scan_errors is None
    [out] = [state for state in result.get_dataframes() if "out" in state.names]
    # The picking statement's state: `out`'s own, or inside the function, the state of what it returned.
    [picked] = [state for state in (out, *out.parent) if state.value is out.value
                and any(source_name in parent.names for parent in state.parent)]
    [source] = [parent for parent in picked.parent if source_name in parent.names]
    assert source.line_no == (TABLE_LINE if source_name == "table" else GAPS_LINE)
    linked = parent_names(picked, source, list(picked.features))
    if not by_position:
        # Names link the two, as they link the step to the table.
        assert linked == list(picked.features)
    elif in_place:
        # A crossing read from the values: each column is the table's at its position, mapped in order.
        assert linked == list(source.features)
    else:
        assert linked == [UNLINKED] * len(linked)
