"""Both scanners record which state a returned value keeps the columns of, in order one for one, where the
call that returned it is known to keep them (a table's `.to_numpy()` and `.values`, a one-input ufunc of a
table, the `transform` of a scaler, an imputer or a `FunctionTransformer` of a ufunc), whatever it is given
and hands back; and nothing where the call mixes, reorders or widens the columns."""

import pytest
from support.code_scanner import SCANNERS, scan_with

HEAD = """import numpy as np
import pandas as pd
from sklearn.decomposition import PCA
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import FunctionTransformer, OneHotEncoder, StandardScaler
table = pd.DataFrame({"age": [30.0, 41.0, None, 65.0], "visits": [1.0, 4.0, 2.0, 3.0]})
"""
SOURCE_LINE = 6

# (the statement, whether `out` keeps the columns of `table`)
CALLS = {
    "to_numpy": ("out = table.to_numpy()", True),
    "values": ("out = table.values", True),
    "ufunc of a frame": ("out = np.log1p(table)", True),
    "scaler of a frame": ("out = StandardScaler().fit(table).transform(table)", True),
    "scaler's fit_transform": ("out = StandardScaler().fit_transform(table)", True),
    "scaler giving a frame": ('out = StandardScaler().set_output(transform="pandas").fit_transform(table)', True),
    "imputer": ("out = SimpleImputer().fit_transform(table)", True),
    "ufunc transformer of a frame": ("out = FunctionTransformer(np.log1p).fit_transform(table)", True),
    "principal components": ("out = PCA().fit_transform(table.fillna(0))", False),
    "reversing transformer": ("out = FunctionTransformer(np.fliplr).fit_transform(table)", False),
    "one-hot encoder": ("out = OneHotEncoder().fit_transform(table[['visits']]).toarray()", False),
    "two-input ufunc": ("out = np.add(table, table)", False),
    "arithmetic": ("out = table * 2", False),
    "a column of a frame": ('out = table.assign(age=table["age"] * 1000)', False),
}


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("call", list(CALLS))
def test_a_returned_value_records_the_table_whose_columns_it_keeps(scanner, call):
    statement, keeps = CALLS[call]
    result = scan_with(scanner, HEAD + statement + "\n", {"__name__": "__main__", "__file__": "kept.py"})
    assert result.scan_errors is None
    [out] = [state for state in result.values if "out" in state.names]
    source = out.columns_kept_from
    while source is not None and not source.names:
        # A nameless step between (the array a transformer was given) leads on to the table.
        source = source.columns_kept_from
    if keeps:
        assert source is not None and source.names == {"table"} and source.line_no == SOURCE_LINE
        assert any("table" in parent.names for parent in out.parent)
    else:
        assert source is None


@pytest.mark.parametrize("scanner", SCANNERS)
def test_an_array_made_from_an_array_keeps_the_columns_of_the_array_and_through_it_the_table(scanner):
    text = HEAD + "values = table.to_numpy()\nout = StandardScaler().fit_transform(values)\n"
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "kept.py"})
    [out] = [state for state in result.values if "out" in state.names]
    [values] = [state for state in result.values if "values" in state.names]
    assert out.columns_kept_from is values
    assert values.columns_kept_from.names == {"table"}


@pytest.mark.parametrize("scanner", SCANNERS)
def test_the_record_leads_past_a_nameless_step_the_scan_drops(scanner):
    # The array the scaler is handed inside the statement is no state of the scan's end: the record leads
    # to the table itself, and holds no dropped state (nor its value) alive.
    text = HEAD + "out = StandardScaler().fit_transform(table.to_numpy())\n"
    result = scan_with(scanner, text, {"__name__": "__main__", "__file__": "kept.py"})
    [out] = [state for state in result.values if "out" in state.names]
    assert out.columns_kept_from is not None and out.columns_kept_from.names == {"table"}
    assert any(state is out.columns_kept_from for state in result.values)
