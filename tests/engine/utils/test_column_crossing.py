"""The crossing from an unlabelled array's columns to those of the table it was made from: found where the
statement kept the columns in order, whatever the transformer, and refused otherwise."""

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import FunctionTransformer, MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler

from vexo_lanthor.engine.entities.scanner.datastate_objects import DataframeState, NumpyArrayState
from vexo_lanthor.engine.utils.column_crossing import column_crossing

rng = np.random.default_rng(7)
TABLE = pd.DataFrame({"age": rng.uniform(18, 90, 50).round(), "income": rng.normal(50.0, 9.0, 50),
                      "visits": rng.poisson(2.0, 50).astype(float)})
WITH_GAPS = TABLE.mask(rng.random(TABLE.shape) < 0.1)

# (how the array is made from the table, the table, whether it keeps the columns in order)
MADE = {
    "standard scaler": (lambda t: StandardScaler().fit_transform(t), TABLE, True),
    "min-max scaler": (lambda t: MinMaxScaler().fit_transform(t), TABLE, True),
    "robust scaler": (lambda t: RobustScaler().fit_transform(t), TABLE, True),
    "max-abs scaler": (lambda t: MaxAbsScaler().fit_transform(t), TABLE, True),
    "imputer": (lambda t: SimpleImputer().fit_transform(t), WITH_GAPS, True),
    "ufunc": (lambda t: FunctionTransformer(np.log1p).fit_transform(t.to_numpy()), TABLE, True),
    "falling ufunc": (lambda t: np.negative(t.to_numpy()), TABLE, True),
    "to_numpy": (lambda t: t.to_numpy(), TABLE, True),
    "values with gaps": (lambda t: t.values, WITH_GAPS, True),
    "reversed columns": (lambda t: t.to_numpy()[:, ::-1], TABLE, False),
    "mixed columns": (lambda t: t.to_numpy() @ rng.normal(size=(3, 3)), TABLE, False),
    "rows shuffled": (lambda t: t.to_numpy()[rng.permutation(len(t))], TABLE, False),
    "one column dropped": (lambda t: t.to_numpy()[:, :2], TABLE, False),
    "square of a signed column": (lambda t: np.square(t.to_numpy() - 50.0), TABLE, False),
}


@pytest.mark.parametrize("shape", list(MADE))
def test_a_crossing_is_found_exactly_where_the_columns_keep_their_order(shape):
    make, table, keeps = MADE[shape]
    parent = DataframeState(line_no=3, value=table.copy(), names={"X_test"})
    child = NumpyArrayState(line_no=5, value=np.asarray(make(table.copy()), dtype=float), names=set())
    crossing = column_crossing(child, parent)
    assert (crossing is not None) is keeps
    if keeps:
        assert list(crossing.columns.values()) == list(table.columns)
        # The child's values read back as the parent's values of the same rows.
        made = child.value[:, 0]
        row = int(np.flatnonzero(~np.isnan(table["age"].to_numpy()))[0])
        assert crossing.parent_values(list(crossing.columns)[0], [made[row]]) == [table["age"].iloc[row]]


def test_no_crossing_where_names_already_match_or_values_went():
    parent = DataframeState(line_no=3, value=TABLE.copy(), names={"X_test"})
    same = DataframeState(line_no=4, value=TABLE * 2.0, names={"X_test"})
    assert column_crossing(same, parent) is None
    child = NumpyArrayState(line_no=5, value=TABLE.to_numpy(), names=set())
    child.release = object()
    assert column_crossing(child, parent) is None
