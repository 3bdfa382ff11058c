"""States whose values nothing can read any more let them go during the scan, on both scanners: a helper's
frame from an earlier call, a table rebound in a loop; what the script still holds, and the lineage of
every candidate, keep theirs."""

import math
import sys

import numpy as np
import pandas as pd
import pytest
import xxhash
from support import scripts
from support.code_scanner import shared_scanner
from support.column_kinds import kinds_table

from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory
from vexo_lanthor.engine.implementations.scanner import scan_results
from vexo_lanthor.engine.implementations.scanner.helpers import value_release
from vexo_lanthor.engine.implementations.scanner.helpers.value_release import content_digest
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.kernels.digest import column_hashes_reference

SCANNERS = ["monitoring", "profile hook"]


def scanned(scanner, code, scan_globals=None):
    # ``scan_globals``: the script's globals, read by the caller after the scan.
    scan_globals = {} if scan_globals is None else scan_globals
    scan_globals.update({"__name__": "__main__", "__file__": "release.py"})
    if scanner == "monitoring":
        return shared_scanner().scan_code(code, scan_globals=scan_globals)
    monitoring = shared_scanner()
    profiler = ProfilerScannerImplementation(skip_module_paths=monitoring.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(monitoring.user_code_cache))
    return profiler.scan(code, scan_globals=scan_globals)


def states_named(result, name):
    return [state for state in result.get_dataframes() if name in state.names]


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_helpers_frame_from_earlier_calls_lets_its_value_go(scanner):
    result = scanned(scanner, scripts.source_of("orders_daily_batches"))
    assert result.scan_errors is None
    batches = states_named(result, "batch")
    held = [state for state in batches if state.value_held]
    # Only the last call's table is held (and the first's, told apart by the loop variable's first
    # state); the earlier ones keep their shape and a digest.
    assert len(batches) > 30 and len(held) <= 2
    assert held[-1].value["amount"].equals(pd.Series(np.random.default_rng(59).gamma(2.0, 50.0, 600), name="amount"))
    for state in batches:
        if not state.value_held:
            assert state.release.kept and state.release.shape == (600, 2) and state.release.digest
            assert len(state.value) == 0 and list(state.features) == ["amount", "items"]
    assert all(state.value_held for state in result.candidate_test_states)


@pytest.mark.parametrize("scanner", SCANNERS)
def test_tables_the_script_still_holds_keep_their_values(scanner):
    code = ("import pandas as pd\n"
            "def part(day):\n"
            "    table = pd.DataFrame({'day': [day] * 3, 'amount': [1.0, 2.0, float(day)]})\n"
            "    return table\n"
            "parts = []\n"
            "for day in range(300):\n"
            "    parts.append(part(day))\n"
            "whole = pd.concat(parts)\n")
    result = scanned(scanner, code)
    tables = states_named(result, "table")
    # One state per table the script holds up to the bound, each holding its table; then one, marked as the
    # guard marks a state it cannot follow, stands for the rest, whose values no test takes as its own.
    bound = CodeScannerResult.statement_objects
    held = [state for state in tables if state.value_held]
    [standing] = [state for state in tables if not state.value_held]
    assert len(held) == bound and standing.release.changed_unseen and not standing.release.kept
    assert standing not in result.candidate_test_states
    assert any("stands for the rest" in warning for warning in result.warnings)
    [whole] = states_named(result, "whole")
    assert len(whole.value) == 900


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_table_rebound_in_a_loop_is_one_state_linked_past_its_earlier_runs(scanner):
    code = ("import numpy as np\n"
            "import pandas as pd\n"
            "frame = pd.DataFrame({'a': np.ones(2_000_000), 'b': np.zeros(2_000_000)})\n"
            "for step in range(12):\n"
            "    frame = frame.assign(a=frame['a'] + 1.0)\n"
            "total = frame['a'].sum()\n")
    result = scanned(scanner, code)
    first = [state for state in states_named(result, "frame") if state.line_no == 3]
    loop = [state for state in states_named(result, "frame") if state.line_no == 5]
    held = [state for state in loop if state.value_held]
    [last] = [state for state in held if float(state.value["a"].iloc[0]) == 13.0]
    assert first and first[0].value_held
    # The walk goes from the last run straight to the table the loop started from.
    assert first[0] in last.parent and not any(state.line_no == 5 for state in last.parent)
    # Held besides: only what the last run's expressions were made from (the profile hook records them).
    assert len(held) <= 3 and len(loop) == 12


@pytest.mark.parametrize("name", ["orders_daily_batches", "orders_flag_loop", "loan_pipeline",
                                  "diabetes_selection_loop"])
def test_letting_values_go_leaves_the_candidates_and_their_values_as_they_were(name, monkeypatch):
    code = scripts.source_of(name)
    released = scanned("monitoring", code)
    monkeypatch.setattr(CodeScannerResult, "release_unreachable", lambda self: 0)
    kept = scanned("monitoring", code)

    def described(result):
        return sorted((state.line_no, sorted(state.names), type(state).__name__,
                       content_digest(state.value) if isinstance(state.value, (pd.DataFrame, np.ndarray)) else None)
                      for state in result.candidate_test_states)

    assert described(released) == described(kept)


def test_a_value_is_let_go_only_when_no_name_holds_it():
    result = CodeScannerResult()
    from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory

    held = pd.DataFrame({"a": [1.0, 2.0]})
    states = []
    for value in (held, pd.DataFrame({"a": [3.0, 4.0]}), pd.DataFrame({"a": [5.0, 6.0]})):
        state = DataStateFactory.create_datastate(line_no=3, value=value)
        state.state_name = "a"
        state.names.add("a")
        result.add_result(state)
        states.append(state)
    assert result.release_unreachable() == 1
    assert [state.value_held for state in states] == [True, False, True]
    assert states[1].release.digest == content_digest(pd.DataFrame({"a": [3.0, 4.0]}))
    # A released state is keyed by its stand-in: a new object cannot be taken for it.
    assert result.get_states_by_object_id(id(states[1].value)) == [states[1]]


def test_a_scan_about_to_be_replaced_lets_every_table_go_and_keeps_its_states():
    result = scanned("monitoring", scripts.source_of("shop_prices_loc_in_cents"))
    states = result.values
    shapes = {id(state): state.value.shape for state in result.get_dataframes()}
    assert result.release_held_values() == len(shapes)
    assert result.values == states and not any(state.value_held for state in result.get_dataframes())
    assert all(state.release.shape == shapes[id(state)] for state in result.get_dataframes())
    assert [model.value for model in result.get_models()] and result.release_held_values() == 0


HELPER_STACK = ("main", "build,0123456789abcdef")


def stored(result, name, line, value, stack):
    """A data state of ``value`` stored in ``result`` as a scan stores it, named ``name`` (None: nameless)."""
    from vexo_lanthor.engine.entities.scanner.datastate_factory import DataStateFactory

    state = DataStateFactory.create_datastate(line_no=line, value=value, func_stack=stack)
    if name is not None:
        state.state_name = name
        state.names.add(name)
    result.add_result(state)
    return state


@pytest.mark.parametrize("during_the_run", [True, False])
def test_values_only_let_go_values_held_go_in_the_same_pass_during_the_run(during_the_run):
    result = CodeScannerResult()
    # The ninth state stored calls a pass, as states stored during a scan do.
    result._release_every = 9 if during_the_run else 10
    runs = []
    for run in range(3):
        array = np.full((4, 2), float(run))
        # The table is a view of the array: the array is the script's until the table goes.
        frame = pd.DataFrame(array)
        assert np.shares_memory(frame.to_numpy(), array)
        runs.append([stored(result, name, line, value, stack)
                     for name, line, value, stack in (("raw", 2, array, HELPER_STACK),
                                                      ("frame", 3, frame, HELPER_STACK),
                                                      ("part", 5, frame, ("main",)))])
    last_array, last_frame = runs[-1][0].value, runs[-1][1].value
    del array, frame
    if not during_the_run:
        # The pass at the end of a scan lets the table go from one of its states; its other state, then the
        # array it was a view of, go at later passes.
        assert result.release_unreachable() == 2
        assert [[state.value_held for state in states] for states in runs] == [[True, False, True]] * 2 + [[True] * 3]
        assert [result.release_unreachable(), result.release_unreachable()] == [2, 2]
    else:
        # Nothing was held when the pass came, nor is now.
        assert result.release_unreachable() == 0
    assert [[state.value_held for state in states] for states in runs] == [[False] * 3, [False] * 3, [True] * 3]
    for run, (raw, frame_state, part) in enumerate(runs[:2]):
        assert raw.release.digest == content_digest(np.full((4, 2), float(run)))
        assert frame_state.release.digest == part.release.digest == content_digest(pd.DataFrame(np.full((4, 2), float(run))))
        # One value let go in one go, one stand-in, keyed apart by the stacks.
        assert (frame_state.value is part.value) is during_the_run
    assert runs[-1][0].value is last_array and runs[-1][1].value is last_frame


@pytest.mark.parametrize("during_the_run", [True, False])
def test_a_nameless_step_keeps_no_digest_and_a_named_state_of_its_value_keeps_its_own(during_the_run):
    result = CodeScannerResult()
    # The sixth state stored calls a pass, as states stored during a scan do.
    result._release_every = 6 if during_the_run else 7
    runs = []
    for run in range(3):
        frame = pd.DataFrame(np.full((4, 2), float(run)))
        # A nameless step inside a helper (the scan drops it at its end), and the caller's name for its value.
        runs.append((stored(result, None, 2, frame, HELPER_STACK), stored(result, "part", 5, frame, ("main",))))
    del frame
    if not during_the_run:
        # At the end the first state of a value goes first, the other at the next pass.
        assert [result.release_unreachable(), result.release_unreachable()] == [2, 2]
    assert result.release_unreachable() == 0
    for run, (step, part) in enumerate(runs[:2]):
        assert not step.value_held and not part.value_held
        assert step.release.digest is None
        assert part.release.digest == content_digest(pd.DataFrame(np.full((4, 2), float(run))))
        assert (step.value is part.value) is during_the_run
    assert all(state.value_held for state in runs[-1])


def _digest_column_by_column(value):
    # The plain form of the digest: each column's buffers one after another, hashed by the numpy
    # reference of the column hash.
    digest = xxhash.xxh3_64()
    if isinstance(value, np.ndarray):
        digest.update(str(value.dtype).encode("ascii"))
        digest.update(repr(value.shape).encode("ascii"))
        flat = value.reshape(value.shape[0], math.prod(value.shape[1:])) if value.ndim >= 2 else value.reshape(1, -1).T
        columns = [flat[:, at] for at in range(flat.shape[1])] if value.ndim >= 2 else [flat[:, 0]]
        for column in columns:
            digest.update(column_hashes_reference(column[None, :]))
        return digest.hexdigest()
    frame = value.to_frame() if isinstance(value, pd.Series) else value
    digest.update(repr((list(frame.columns), frame.shape)).encode("utf-8"))
    arrays = [value_release._index_values(frame.index)] + [frame._get_column_array(at)
                                                            for at in range(frame.shape[1])]
    for array in arrays:
        # A column by its buffers, as the digest reads it (their choice is tested apart).
        buffers = value_release._number_buffers(array)
        if buffers is None:
            return None
        for text, buffer in buffers:
            digest.update(text)
            digest.update(column_hashes_reference(np.asarray(buffer)[None, :]))
    return digest.hexdigest()


def _digest_cases():
    rng = np.random.default_rng(11)
    mixed = pd.DataFrame(rng.normal(size=(50, 4)))
    mixed["count"] = np.arange(50)
    mixed["flag"] = mixed[0] > 0
    mixed[1] = 3
    return [
        pd.DataFrame(np.full((600, 10), 2.5)),
        pd.DataFrame(np.asfortranarray(rng.normal(size=(30, 4)))),
        mixed,
        mixed[[3, "count", 0, "flag", 2, 1]],
        mixed.T,
        pd.DataFrame({"a": [1, 2], "text": ["x", "y"]}),
        pd.DataFrame({"kind": pd.Categorical(["a", "b"])}),
        pd.DataFrame({"when": pd.date_range("2020-01-01", periods=3)}),
        pd.DataFrame({"n": pd.array([1, None], dtype="Int64"), "x": [0.5, 1.5], "y": [2.5, 3.5]}, index=[10, 20]),
        kinds_table().drop(columns=sorted(_NOT_DIGESTED)),
        pd.DataFrame(index=[1, 2]),
        pd.DataFrame(rng.normal(size=(0, 3))),
        pd.Series([1.0, 2.0], name="x"),
        rng.normal(size=(3, 4)),
        np.asfortranarray(rng.normal(size=(5, 3))),
        rng.integers(0, 9, size=(2, 3, 4)),
        rng.normal(size=(0, 3)),
        np.arange(20.0)[::-3],
    ]


@pytest.mark.parametrize("by_blocks", [True, False])
def test_a_tables_digest_read_block_by_block_is_its_digest_read_column_by_column(by_blocks, monkeypatch):
    if not by_blocks:
        monkeypatch.setattr(value_release, "_block_hashes", lambda frame: None)
    for value in _digest_cases():
        assert content_digest(value) == _digest_column_by_column(value)


# Kinds held as numbers keep a digest when let go; kinds holding objects keep none (the cost of hashing
# them one by one would be what the release saves).
_NOT_DIGESTED = {"home town", "amt", "day", "obj_num", "occ.job", "occ`job", "gone_text"}


def test_every_column_kind_held_as_numbers_keeps_a_digest_that_follows_its_content():
    table = kinds_table()
    for name in table.columns:
        column = table[[name]]
        digest = content_digest(column)
        if name in _NOT_DIGESTED:
            assert digest is None, name
            continue
        assert digest is not None, name
        # Equal contents, equal digests: a copy, the column as a Series of its own twice.
        assert content_digest(column.copy()) == digest, name
        assert content_digest(table[name]) == content_digest(table[name].copy()), name
        changed = column.copy()
        changed.iloc[0, 0], changed.iloc[1, 0] = column.iloc[1, 0], column.iloc[0, 0]
        if not changed.equals(column):
            assert content_digest(changed) != digest, name
    # A table holding a text column keeps none; its number columns alone keep theirs, and so does its
    # index of instants with a zone.
    assert content_digest(table) is None
    numbers = table.drop(columns=sorted(_NOT_DIGESTED))
    before = content_digest(numbers)
    assert before == content_digest(numbers.copy()) is not None
    assert content_digest(numbers.set_index("ts_tz")) is not None
    # Written in place (a missing mark set, an Arrow cell, an instant, a float column's block split off):
    # the table's digest is its copy's, and no longer the one before.
    numbers.loc[0, "n_int"] = pd.NA
    numbers.loc[1, "arrow_i"] = 5
    numbers.loc[2, "ts_tz"] = numbers.loc[3, "ts_tz"]
    numbers["f32"] = numbers["f32"] * 2
    assert content_digest(numbers) == content_digest(numbers.copy()) != before


@pytest.mark.parametrize("case", ["missing slots", "arrow chunks", "categories"])
def test_equal_contents_laid_out_apart_keep_one_digest(case):
    if case == "missing slots":
        # What a missing value's slot holds is not its content.
        first = pd.array([1, 2, 3], dtype="Int64")
        second = pd.arrays.IntegerArray(np.array([1, 99, 3]), np.array([False, True, False]))
        first[1] = pd.NA
    elif case == "arrow chunks":
        import pyarrow as pa

        first = pd.array([1, None, 3, 4], dtype="int64[pyarrow]")
        second = pd.arrays.ArrowExtensionArray(pa.chunked_array([[1, None], [3], [4]]))
    else:
        first = pd.Categorical(["a", "b", "a"], categories=["a", "b"])
        second = pd.Categorical(["a", "b", "a"], categories=["a", "b", "c"]).remove_unused_categories()
    assert pd.Series(first).equals(pd.Series(second))
    assert content_digest(pd.Series(first)) == content_digest(pd.Series(second)) is not None
    assert content_digest(pd.DataFrame({"x": first})) == content_digest(pd.DataFrame({"x": second}))


_BUILD_KINDS = ("import numpy as np\n"
                "import pandas as pd\n"
                "def build(day):\n"
                "    table = pd.DataFrame({'when': pd.date_range('2024-01-01', periods=40, freq='h', tz='UTC'),\n"
                "                          'took': pd.to_timedelta(np.arange(40) + day, unit='s'),\n"
                "                          'count': pd.array([day, None] * 20, dtype='Int64'),\n"
                "                          'size': pd.array([1.5, None] * 20, dtype='float64[pyarrow]')})\n"
                "    return table\n")


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_helpers_earlier_tables_of_dates_spans_and_nullable_columns_keep_their_digests(scanner):
    code = _BUILD_KINDS + ("total = 0\n"
                           "for day in range(300):\n"
                           "    part = build(day)\n"
                           "    total += int(part['count'].sum())\n")
    result = scanned(scanner, code)
    assert result.scan_errors is None
    tables = states_named(result, "table")
    let_go = [state for state in tables if not state.value_held]
    # The helper's states are bounded (`CodeScannerResult.statement_objects`), whatever the calls; the last
    # stands for the later calls, holding the last call's table.
    assert len(let_go) > 20 and len(tables) <= CodeScannerResult.statement_objects + 1
    for state in let_go:
        assert state.release.shape == (40, 4) and state.release.digest is not None
    # The digest is the table's: the helper's table of a day, built outside the scan, gives it.
    helper = {}
    exec(_BUILD_KINDS, helper)  # noqa: S102 - the test's own helper
    assert content_digest(helper["build"](7)) in {state.release.digest for state in let_go}


def _texts(rows, seed):
    return pd.DataFrame({f"t{column}": [f"customer-{seed}-{row}-{column}" for row in range(rows)] for column in range(4)})


@pytest.mark.parametrize("value", [
    _texts(3000, 1),
    pd.DataFrame({"town": ["Lima", "Oslo", "Quito"] * 1000, "amount": np.arange(3000.0)}),
    pd.Series(np.arange(500.0), index=[f"row label {row}" for row in range(500)]),
    np.array([f"cell {cell}" for cell in range(2000)], dtype=object),
    kinds_table(),
    _texts(3000, 2).set_index(pd.MultiIndex.from_arrays([np.arange(3000) // 10, np.arange(3000) % 10])),
], ids=["texts", "repeated labels", "text index", "object array", "kinds", "two-level index"])
def test_what_a_value_keeps_alive_is_estimated_with_the_objects_its_columns_point_to(value):
    # Deep memory counts every object once per cell; texts made one by one are one object each, a label
    # repeated is one object shared by its cells.
    deep = (value.memory_usage(index=True, deep=True) if isinstance(value, (pd.DataFrame, pd.Series))
            else value.nbytes + sum(map(sys.getsizeof, value)))
    deep = int(deep.sum()) if isinstance(deep, pd.Series) else int(deep)
    shared = isinstance(value, pd.DataFrame) and "town" in value
    estimate = value_release.held_bytes(value)
    assert estimate >= value_release.value_bytes(value)
    if shared:
        assert estimate < deep / 3
    else:
        assert 0.7 * deep <= estimate <= 1.3 * deep


def test_texts_a_filtered_copy_shares_with_its_table_count_about_once_in_all():
    table = _texts(3000, 3)
    half = table[table.index % 2 == 0]
    real = int(table.memory_usage(deep=True).sum()) + value_release.value_bytes(half)
    both = value_release.held_bytes(table) + value_release.held_bytes(half)
    assert 0.8 * real <= both <= 1.2 * real


def test_tables_of_texts_call_a_pass_by_what_their_texts_take(monkeypatch):
    # Their buffers are pointers only: counted by them alone, these tables would call no pass before the
    # count does, and a helper building them in a loop would hold every call's table until then.
    monkeypatch.setattr("vexo_lanthor.engine.implementations.scanner.scan_results._RELEASE_BYTES", 2 << 20)
    result = CodeScannerResult()
    result._release_every = 10_000
    states = [stored(result, "table", 3, _texts(3000, run), HELPER_STACK) for run in range(12)]
    assert sum(not state.value_held for state in states) >= 8
    assert all(state.release.digest is None for state in states if not state.value_held)


@pytest.mark.parametrize("scanner", SCANNERS)
def test_a_helpers_tables_of_texts_do_not_stay_alive_call_after_call(scanner, monkeypatch):
    monkeypatch.setattr("vexo_lanthor.engine.implementations.scanner.scan_results._RELEASE_BYTES", 2 << 20)
    # Counted through weak references, with no call the scanners see: the count holds no table.
    code = ("import weakref\n"
            "import pandas as pd\n"
            "def build(seed):\n"
            "    table = pd.DataFrame({f't{c}': [f'customer-{seed}-{r}-{c}' for r in range(2000)] for c in range(4)})\n"
            "    return table\n"
            "tables = []\n"
            "alive = 0\n"
            "for day in range(40):\n"
            "    part = build(day)\n"
            "    tables.append(weakref.ref(part))\n"
            "    count = 0\n"
            "    for table in tables:\n"
            "        if table() is not None:\n"
            "            count += 1\n"
            "    alive = max(alive, count)\n")
    scan_globals = {}
    result = scanned(scanner, code, scan_globals)
    assert result.scan_errors is None
    # About 0.6 MB of texts each: the passes the texts call keep a few alive, not one per call.
    assert scan_globals["alive"] <= 10


def _described(result):
    """Every state in store order, by what a reader sees of it, its links by place."""
    states = result.values
    place = {id(state): at for at, state in enumerate(states)}
    described = []
    for state in states:
        release = state.release
        value = state.value
        described.append((
            type(state).__name__, sorted(state.names), state.state_name, state.line_no,
            scan_results.user_function_stack(state.func_stack), state.value_held,
            None if release is None else (release.reason, release.shape, release.digest),
            content_digest(value) if isinstance(value, (pd.DataFrame, np.ndarray)) else None,
            sorted(place.get(id(parent), -1) for parent in state.parent)))
    return described, [place[id(state)] for state in result.candidate_test_states]


HELPER_LOOP = """\
import numpy as np
import pandas as pd
def build(seed):
    frame = pd.DataFrame(np.full((50, 3), float(seed)))
    scaled = frame * 2.0
    return scaled
rows = pd.DataFrame({"amount": np.arange(40.0), "flag": np.zeros(40, dtype=int)})
total = 0.0
for k in range(40):
    part = build(k)
    total += float(part.iloc[0, 0])
    if rows.at[k, "amount"] > 20:
        rows.at[k, "flag"] = 1
    else:
        rows.at[k, "flag"] = 0
"""


@pytest.mark.parametrize("scanner", SCANNERS)
@pytest.mark.parametrize("name", ["helper loop", "orders_daily_batches", "orders_flag_loop", "loan_pipeline",
                                  "diabetes_selection_loop", "shop_prices_rescale_helper"])
def test_passes_that_key_let_go_states_last_end_as_passes_that_keep_store_order(scanner, name, monkeypatch):
    # A pass at every table stored: the store is out of order at every step of the scripts.
    monkeypatch.setattr(scan_results, "_RELEASE_BYTES", 1)
    monkeypatch.setattr(scan_results, "_RELEASE_EVERY", 4)
    code = HELPER_LOOP if name == "helper loop" else scripts.source_of(name)
    passed = scanned(scanner, code)
    replace, links = CodeScannerResult._replace_values, CodeScannerResult._model_links
    monkeypatch.setattr(CodeScannerResult, "_replace_values",
                        lambda self, replacements, to_end=False, out_of_place=False, vacated=False: replace(
                            self, replacements, to_end, vacated=vacated))
    monkeypatch.setattr(CodeScannerResult, "_model_links", lambda self, states=None: links(self))
    in_order = scanned(scanner, code)
    assert passed.scan_errors is None and in_order.scan_errors is None
    assert _described(passed) == _described(in_order)
    if name in ("helper loop", "orders_daily_batches"):
        assert sum(not state.value_held for state in passed.values) > 20


def test_a_statement_whose_last_run_was_let_go_keeps_its_last_run_holding_a_value():
    result = CodeScannerResult()
    tables = [pd.DataFrame({"a": [float(k)] * 3}) for k in range(3)]
    # Three nameless steps of one line (one statement key); the script holds the first table for a while.
    states = [DataStateFactory.create_datastate(line_no=13, value=table) for table in tables]
    for state in states:
        result.add_result(state)
    held = tables[0]
    del tables
    assert result.release_unreachable() == 1 and not states[1].value_held
    # The last step is named afterwards: the let go one is now the last of the nameless steps' key.
    result.add_state_name(states[2], "x")
    states[2].state_name = "x"
    del held
    # It stands for nothing (no candidate holds a stand-in): the earlier step, holding its value, does.
    assert result.release_unreachable() == 0 and states[0].value_held
    assert [state for state in result.values if state.value_held] == [states[0], states[2]]


# ---------------------------------------------------------------- one digest for every layout

_RECORDS = np.array([(1.5, True, "abc", 7), (2.5, False, "de", -1), (-0.0, True, "", 0)],
                    dtype=[("x", "<f8"), ("flag", "?"), ("code", "<U3"), ("n", "<i2")])
_ALIGNED = np.zeros(3, dtype=np.dtype([("a", "?"), ("b", "<f8")], align=True))
_ALIGNED["b"] = [1.0, 2.0, 3.0]
# The same records with their padding bytes (after the one-byte field, up to the double's alignment) set.
_PADDED = bytearray(_ALIGNED.tobytes())
for _at in range(3):
    _PADDED[_at * _ALIGNED.itemsize + 1:_at * _ALIGNED.itemsize + 8] = b"\xff" * 7
_PADDED = np.frombuffer(bytes(_PADDED), dtype=_ALIGNED.dtype)
_WIDE = np.arange(24.0).reshape(4, 6)


def _layouts():
    """name -> (value, the same content laid out apart, the value with one cell or mark changed)."""
    def changed(value, change):
        value = value.copy()
        change(value)
        return value

    int_na = pd.Series([0, pd.NA], dtype="Int64")
    return {
        "a 17-byte record's number field": (_RECORDS["x"], _RECORDS["x"].copy(),
                                            changed(_RECORDS["x"], lambda v: v.__setitem__(2, 0.0))),
        "a record's boolean field": (_RECORDS["flag"], _RECORDS["flag"].copy(),
                                     changed(_RECORDS["flag"], lambda v: v.__setitem__(0, False))),
        "a record's <U3 field": (_RECORDS["code"], _RECORDS["code"].copy(),
                                 changed(_RECORDS["code"], lambda v: v.__setitem__(1, "dx"))),
        "a record's short integer field": (_RECORDS["n"], _RECORDS["n"].copy(),
                                           changed(_RECORDS["n"], lambda v: v.__setitem__(1, 1))),
        "the records whole": (_RECORDS, _RECORDS.copy(), changed(_RECORDS, lambda v: v.__setitem__(0, (1.5, False, "abc", 7)))),
        # The padding between an aligned record's fields is no content: garbage there changes nothing.
        "aligned records": (_ALIGNED, _PADDED,
                            changed(_ALIGNED, lambda v: v.__setitem__(1, (True, 2.0)))),
        "a strided column": (_WIDE[:, 3], _WIDE[:, 3].copy(), changed(_WIDE[:, 3], lambda v: v.__setitem__(0, 1.0))),
        "a reversed view": (_WIDE[::-1, ::-2], _WIDE[::-1, ::-2].copy(),
                            changed(_WIDE[::-1, ::-2], lambda v: v.__setitem__((0, 0), 0.5))),
        "a byte-offset view": (np.frombuffer(b"\x00" + np.arange(4.0).tobytes(), dtype="<f8", offset=1),
                               np.arange(4.0), np.array([0.0, 1.0, 2.0, 4.0])),
        "texts": (np.array(["abc", "x", ""]), np.array(["abc", "x", ""]), np.array(["abc", "y", ""])),
        "booleans": (np.array([True, False, True]), np.array([True, False, True]), np.array([True, True, True])),
        "Int64 with a missing mark": (int_na, int_na.copy(), pd.Series([0, 0], dtype="Int64")),
        "boolean with a missing mark": (pd.Series([True, None], dtype="boolean"), pd.Series([True, None], dtype="boolean"),
                                        pd.Series([True, False], dtype="boolean")),
        "Arrow integers with a null": (pd.Series([1, None], dtype="int64[pyarrow]"),
                                       pd.Series([1, None], dtype="int64[pyarrow]"),
                                       pd.Series([1, 0], dtype="int64[pyarrow]")),
        "a table of a record's fields": (pd.DataFrame({name: _RECORDS[name] for name in ("x", "flag", "n")}),
                                        pd.DataFrame({name: _RECORDS[name].copy() for name in ("x", "flag", "n")}),
                                        pd.DataFrame({"x": _RECORDS["x"], "flag": [True, True, True], "n": _RECORDS["n"]})),
    }


@pytest.mark.parametrize("objects", [False, True])
@pytest.mark.parametrize("layout", sorted(_layouts()))
def test_one_digest_is_right_for_every_layout(layout, objects):
    # A record's field read with its 17-byte step, or any view the kernel cannot read in place, is copied
    # for it, never refused; equal contents give one digest however laid out, and a changed value or
    # missing mark another.
    value, same, other = _layouts()[layout]
    digest = content_digest(value, objects=objects)
    assert digest is not None, layout
    assert content_digest(same, objects=objects) == digest, layout
    assert content_digest(other, objects=objects) != digest, layout


def test_the_digest_that_tells_a_change_counts_objects_and_index_names_too():
    table = pd.DataFrame({"city": ["a", "b"], "n": [1, 2]})
    assert content_digest(table) is None
    digest = content_digest(table, objects=True)
    assert digest == content_digest(table.copy(), objects=True)
    assert content_digest(table.assign(city=["a", "c"]), objects=True) != digest
    assert content_digest(table.rename_axis("row"), objects=True) != digest
    cells = pd.DataFrame({"params": [{"C": 1.0}, [1, 2]]})
    assert content_digest(cells, objects=True) == content_digest(cells.copy(), objects=True)
    stacked = table.set_index(["city", "n"])
    assert content_digest(stacked, objects=True) == content_digest(stacked.copy(), objects=True)


_TEXTS = ["a", "é", "€ ok", None, float("nan"), 2.5]


@pytest.mark.parametrize(("place", "cell"), [
    (place, cell) for place in range(len(_TEXTS))
    for cell in ("b", "e", "", None, float("nan"), pd.NA, -0.0, 1, np.str_("a"), np.str_("é"), np.float64(2.5),
                 ("a",))
])
def test_a_column_of_texts_digests_every_cell_by_its_value(place, cell):
    # Texts of every width, None, NaN, floats (numpy's too) and the missing mark are hashed natively, any
    # other cell by pandas (a tuple beside a float, which pandas cannot hash, by the object it is): either way equal
    # cells give one digest (texts made afresh, not the same objects), and one cell changed to another
    # value or kind gives another.
    def table(cells):
        return pd.DataFrame({"t": pd.Series(cells, dtype=object)})

    before = table(_TEXTS)
    digest = content_digest(before, objects=True)
    afresh = [("".join(list(value)) if isinstance(value, str) else value) for value in _TEXTS]
    assert content_digest(table(afresh), objects=True) == digest
    changed = list(_TEXTS)
    changed[place] = cell
    was = _TEXTS[place]
    # A subclass of str or float (numpy's) counts as the text or number it holds, as pandas hashes it.
    kinds = [kind for kind in (str, float) if isinstance(cell, kind) and isinstance(was, kind)]
    unchanged = (cell == was or (cell != cell and was != was)) if kinds else (
        type(cell) is type(was) and cell == was)
    after = content_digest(table(changed), objects=True)
    assert (after == digest) == unchanged
    assert content_digest(table(changed), objects=True) == after


_READ_FIELDS = """\
import numpy as np
def means(path):
    data = np.genfromtxt(path, delimiter=",", names=True, dtype=None, encoding="utf-8")
    out = {}
    for name in data.dtype.names:
        values = data[name]
        out[name] = float(values.mean()) if values.dtype.kind in "fb" else len(values)
    return out
result = means(PATH)
"""


@pytest.mark.parametrize("scanner", SCANNERS)
def test_the_fields_of_records_read_from_a_text_file_inside_a_helper_scan(scanner, tmp_path):
    # A boolean column makes each record 17 bytes and more: the helper's states of its fields are let go
    # when the call returns, and their digests once refused such a step, failing the scan.
    path = tmp_path / "cancer.csv"
    rng = np.random.default_rng(3)
    pd.DataFrame({"radius": rng.normal(size=40), "malignant": rng.random(40) > 0.5,
                  "code": rng.choice(["abc", "de"], 40)}).to_csv(path, index=False)
    scan_globals = {}
    result = scanned(scanner, _READ_FIELDS.replace("PATH", repr(str(path))), scan_globals)
    assert result.scan_errors is None
    assert scan_globals["result"]["code"] == 40 and 0 <= scan_globals["result"]["malignant"] <= 1
    assert states_named(result, "data") and states_named(result, "values")
