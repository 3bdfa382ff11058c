"""The crossing from an unlabelled array's columns to those of the table it was made from: found where the
statement kept the columns in order, whatever the transformer, and refused otherwise."""

import gc
import weakref

import numpy as np
import pandas as pd
import pytest
from sklearn.decomposition import PCA
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import FunctionTransformer, MaxAbsScaler, MinMaxScaler, RobustScaler, StandardScaler

from vexo_lanthor.engine.entities.scanner.datastate_objects import DataframeState, NumpyArrayState
from vexo_lanthor.engine.utils import column_crossing as column_crossing_module
from vexo_lanthor.engine.utils.column_crossing import column_crossing, columns_in_place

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


# A state the scan saw made by a column-keeping call, whatever its kind and names: (the child's value, the
# parent's value). Each crosses by position; the same pair not known to come from such a call crosses only
# where the child's names are made up and its values keep the order.
FROM_KNOWN_CALLS = {
    "frame keeping its names": (lambda t: np.log1p(t), TABLE),
    "scaler giving a frame": (lambda t: StandardScaler().set_output(transform="pandas").fit_transform(t), TABLE),
    "array from an array": (lambda t: StandardScaler().fit_transform(t.to_numpy()), TABLE.to_numpy()),
    "squares of an array": (lambda t: np.square(t.to_numpy() - 50.0), TABLE),
}


def _state_of(value, line, names):
    kind = DataframeState if isinstance(value, pd.DataFrame) else NumpyArrayState
    return kind(line_no=line, value=value, names=names)


@pytest.mark.parametrize("known", [True, False])
@pytest.mark.parametrize("shape", list(FROM_KNOWN_CALLS))
def test_a_state_made_by_a_column_keeping_call_crosses_by_position(shape, known):
    make, table = FROM_KNOWN_CALLS[shape]
    source = table.copy()
    parent = _state_of(source, 3, {"X_test"})
    child = _state_of(make(TABLE.copy()), 5, {"scaled"})
    if known:
        child.columns_kept_from = parent
    crossing = column_crossing(child, parent)
    if not known:
        # Names of its own that match, made-up names on both sides, or values out of order: not crossed.
        assert crossing is None
        return
    assert crossing is not None
    assert list(crossing.columns) == list(child.features)
    assert list(crossing.columns.values()) == list(parent.features)
    first = list(child.features)[0]
    made = child.dataframe[first].to_numpy()
    assert crossing.parent_values(first, [made[4]]) == [parent.dataframe.iloc[4, 0]]


def test_a_crossing_follows_the_known_calls_through_a_nameless_state_between():
    parent = DataframeState(line_no=3, value=TABLE.copy(), names={"X_test"})
    between = NumpyArrayState(line_no=5, value=TABLE.to_numpy(), names=set())
    child = NumpyArrayState(line_no=5, value=StandardScaler().fit_transform(between.value), names=set())
    between.columns_kept_from, child.columns_kept_from = parent, between
    assert list(column_crossing(child, parent).columns.values()) == list(TABLE.columns)
    # A table with the same names that is no step of the chain is matched by name, not crossed to.
    logged = DataframeState(line_no=6, value=np.log1p(TABLE), names={"logged"})
    logged.columns_kept_from = between
    other = DataframeState(line_no=4, value=TABLE * 3.0, names={"X_other"})
    assert column_crossing(logged, other) is None
    assert column_crossing(logged, parent) is not None


def _same_crossing(found, judged):
    if found is None or judged is None:
        return found is judged
    return found.columns == judged.columns and all(
        np.array_equal(made, judged._values[name][0], equal_nan=True)
        and np.array_equal(source, judged._values[name][1], equal_nan=True)
        for name, (made, source) in found._values.items())


@pytest.mark.parametrize("shape", list(MADE))
def test_a_judged_crossing_kept_for_later_asks_is_the_crossing_judged_afresh(shape):
    make, table, _keeps = MADE[shape]
    parent = DataframeState(line_no=3, value=table.copy(), names={"X_test"})
    child = NumpyArrayState(line_no=5, value=np.asarray(make(table.copy()), dtype=float), names=set())
    first, again = column_crossing(child, parent), column_crossing(child, parent)
    assert again is first
    assert _same_crossing(first, column_crossing_module._judge(child, parent))
    # A state that takes another value is judged again, not answered from the kept crossing.
    child.value = np.asarray(make(table.copy()), dtype=float)[::-1].copy()
    assert _same_crossing(column_crossing(child, parent), column_crossing_module._judge(child, parent))


def test_the_kept_crossings_go_with_their_states_and_stay_within_their_bytes(monkeypatch):
    judged = column_crossing_module._JudgedCrossings(most_entries=64, most_bytes=3 * 2 * 8 * 2000 * 2)
    monkeypatch.setattr(column_crossing_module, "_JUDGED", judged)
    big = pd.DataFrame(rng.normal(size=(2000, 3)), columns=["a", "b", "c"])
    pairs = []
    for step in range(5):
        parent = DataframeState(line_no=3, value=big + step, names={"X"})
        child = NumpyArrayState(line_no=5, value=(big + step).to_numpy() * 2.0, names=set())
        crossing = column_crossing(child, parent)
        assert _same_crossing(crossing, column_crossing_module._judge(child, parent))
        assert 0 < judged.bytes_held <= judged.most_bytes
        pairs.append((parent, child, weakref.ref(crossing)))
    # Two pairs' columns fit: the least recently asked went first.
    assert len(judged) == 2
    assert all(ref() is None for _parent, _child, ref in pairs[:3])
    # A crossing larger than the whole budget is answered and not kept.
    wide = pd.DataFrame(rng.normal(size=(20000, 3)), columns=["a", "b", "c"])
    parent, child = DataframeState(line_no=3, value=wide, names={"X"}), NumpyArrayState(
        line_no=5, value=wide.to_numpy() * 2.0, names=set())
    assert column_crossing(child, parent) is not None and judged.bytes_held <= judged.most_bytes
    # Once the states of a scan are gone, so are their crossings and the columns they held.
    kept = [ref for _parent, _child, ref in pairs[3:]]
    del pairs, parent, child, crossing
    gc.collect()
    assert len(judged) == 0 and judged.bytes_held == 0
    assert all(ref() is None for ref in kept)


# A frame naming columns of its own, none of the table's (a transformer's `set_output("pandas")`): linked to
# the table only by a crossing read from the values, whatever the names. (the frame, whether it crosses)
OWN_NAMES = {
    "principal components": (lambda t: PCA().set_output(transform="pandas").fit_transform(t), False),
    "falling, tied values": (lambda t: (-t).rename(columns=lambda name: f"minus_{name}"), True),
    "reversed columns renamed": (lambda t: t.iloc[:, ::-1].set_axis(["c0", "c1", "c2"], axis=1), False),
    "a column dropped": (lambda t: t.iloc[:, :2].set_axis(["c0", "c1"], axis=1), False),
}


@pytest.mark.parametrize("shape", list(OWN_NAMES))
def test_a_frame_of_names_of_its_own_crosses_only_where_its_columns_keep_their_order(shape):
    make, keeps = OWN_NAMES[shape]
    assert TABLE["visits"].duplicated().any()
    parent = DataframeState(line_no=3, value=TABLE.copy(), names={"X_test"})
    child = DataframeState(line_no=5, value=make(TABLE.copy()), names=set())
    crossing = column_crossing(child, parent)
    assert (crossing is not None) is keeps
    if keeps:
        assert list(crossing.columns.values()) == list(TABLE.columns)


GRID = np.arange(60.0).reshape(20, 3)
FORTRAN = np.asfortranarray(GRID)
# (the view, its base, whether each of its columns is the base's column at the same position)
VIEWS = {
    "rows": (GRID[4:], GRID, True), "every other row": (GRID[::2], GRID, True),
    "rows of a Fortran array": (FORTRAN[3:], FORTRAN, True), "reversed columns": (GRID[:, ::-1], GRID, False),
    "first two columns": (GRID[:, :2], GRID, False), "last two columns": (GRID[:, 1:], GRID, False),
    "last two of a Fortran array": (FORTRAN[:, 1:], FORTRAN, False), "one column": (GRID[:, 1], GRID, False),
    "transposed": (GRID.T, GRID, False), "every other column": (GRID[:, ::2], GRID, False),
}


@pytest.mark.parametrize("shape", list(VIEWS))
def test_a_view_keeps_its_columns_in_place_exactly_where_they_are_the_base_s(shape):
    view, base, expected = VIEWS[shape]
    assert columns_in_place(view, base) is expected
    # The plain answer, read from the values (every value of the grid is distinct).
    plain = (view.ndim == base.ndim == 2 and view.shape[1] == base.shape[1]
             and all(np.isin(view[:, k], base[:, k]).all() for k in range(view.shape[1])))
    assert plain is expected
