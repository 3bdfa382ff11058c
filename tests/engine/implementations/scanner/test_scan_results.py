"""CodeScannerResult: storing and merging states, lookups, end-of-scan clean-ups, candidates and lineage paths."""

import threading

import numpy as np
import pandas as pd
import pytest

from vexo_lanthor.engine.entities.scanner import DataframeState, ModelState, UnstructuredState
from vexo_lanthor.engine.entities.scanner.datastate_objects import NumpyArrayState
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult


class Classifier:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def frame(rows=2, columns=("a",)):
    return pd.DataFrame({column: range(rows) for column in columns})


def data(value=None, stack=("main",), names=(), line=1):
    return DataframeState(value=frame() if value is None else value, func_stack=stack, names=set(names), line_no=line)


def store_of(*states):
    store = CodeScannerResult()
    for state in states:
        store.add_result(state)
    return store


def link(child, *parents):
    for parent in parents:
        child.parent.add(parent)
        parent.children.add(child)


# --------------------------------------------------------------------------
# Store


def test_new_store_is_empty_and_every_lookup_gives_none():
    store = CodeScannerResult()
    assert store.scan_errors is None and store.values == [] and store.list_states() == []
    assert store.imports == ""
    assert store.get_state_by_object_id(1) is None
    assert store.get_best_state_by_id_and_func_stack(1, ("main",)) is None
    assert store.get_parent_or_existing_state(object(), ("main",)) is None
    assert store.get_states_by_object_id(1) == []


def test_a_repeated_key_merges_names_into_the_first_state_which_keeps_its_place():
    value = frame()
    first, second = data(value, names={"a"}, line=1), data(value, names={"b"}, line=9)
    other = data(names={"c"})
    store = store_of(first, other, second)
    assert store.values == [first, other]
    stored = store.get_state_by_id_and_func_stack(id(value), ("main",))
    assert stored is first and first.names == {"a", "b"} and first.line_no == 1
    assert sorted(store.list_states()) == ["a", "b", "c"]


def test_one_object_under_two_stacks_gives_two_entries_and_the_first_is_found_by_id():
    value = frame()
    outer, inner = data(value, ("main",)), data(value, ("main", "f,1"))
    store = store_of(inner, outer)
    assert store.get_state_by_object_id(id(value)) is inner
    assert store.get_states_by_object_id(id(value)) == [inner, outer]


def test_clear_keeps_scan_error_and_imports_and_accepts_new_states():
    store = store_of(data(names={"x"}))
    store.scan_errors = {"type": "ValueError", "message": "m", "filename": None, "line_number": None, "traceback": None}
    store.imports = "import pandas as pd"
    store.clear()
    assert store.values == [] and store.list_states() == [] and store.get_states_by_object_id(1) == []
    assert store.scan_errors["type"] == "ValueError" and store.imports == "import pandas as pd"
    state = data()
    store.add_result(state)
    assert store.get_state_by_object_id(state.object_id) is state


@pytest.mark.parametrize(
    "query, expected",
    [
        (("main", "f,1", "g,2"), "enclosing"),
        (("main", "f,12"), "module"),
        (("main",), "module"),
        (("other",), "root"),
    ],
)
def test_parent_or_existing_state_compares_whole_elements(query, expected):
    value = frame()
    states = {
        "root": data(value, ()),
        "module": data(value, ("main",)),
        "enclosing": data(value, ("main", "f,1")),
        "deeper": data(value, ("main", "f,1", "g,2", "h,3")),
    }
    store = store_of(*states.values())
    assert store.get_parent_or_existing_state(value=value, func_stack=query) is states[expected]


def test_parent_or_existing_state_never_returns_a_deeper_state():
    value = frame()
    store = store_of(data(value, ("main", "f,1")))
    assert store.get_parent_or_existing_state(value=value, func_stack=("main",)) is None


def test_get_or_add_state_refuses_unsupported_types_with_the_exact_message():
    # Rows of different lengths: no array a model could read.
    with pytest.raises(ValueError) as raised:
        CodeScannerResult().get_or_add_state_from_dataframe([[1, 2], [3]], 5)
    assert str(raised.value) == "Dataset on line number: 5 is of unsupported data type: <class 'list'>"
    with pytest.raises(ValueError) as raised:
        CodeScannerResult().get_or_add_state_from_dataframe({1, 2}, 5)
    assert str(raised.value) == "Dataset on line number: 5 is of unsupported data type: <class 'set'>"


@pytest.mark.parametrize("values", [[1.0, 2.5, 3.0], [[1, 2], [3, 4], [5, 6]], ("a", "b", "a"), [True, False]])
def test_a_list_handed_to_a_model_is_the_array_numpy_reads_once_per_list(values):
    store = CodeScannerResult()
    state = store.get_or_add_state_from_dataframe(values, 4)
    assert np.array_equal(state.value, np.asarray(values)) and state.line_no == 4
    # The same list again is the same state; an equal list of its own is another.
    assert store.get_or_add_state_from_dataframe(values, 9) is state
    assert store.get_or_add_state_from_dataframe(list(values), 9) is not state


def test_get_or_add_state_reuses_a_stored_state_and_stores_a_new_one_under_the_empty_stack():
    stored_value, new_value = frame(), np.arange(4)
    stored = data(stored_value, ("main", "f,1"))
    store = store_of(stored)
    assert store.get_or_add_state_from_dataframe(stored_value, 3) is stored
    made = store.get_or_add_state_from_dataframe(new_value, 7)
    assert made.func_stack == () and made.names == set() and made.line_no == 7
    assert store.values == [stored, made]


def test_get_or_add_state_does_not_reuse_the_state_of_a_table_without_rows():
    empty = pd.DataFrame({"a": []})
    store = CodeScannerResult()
    first = store.get_or_add_state_from_dataframe(empty, 1)
    second = store.get_or_add_state_from_dataframe(empty, 2)
    assert second is not first and store.values == [first]


def test_lists_by_kind_and_names():
    model = ModelState(value=Classifier(), line_no=1, names={"clf"})
    note = UnstructuredState(value=object(), line_no=2, names={"note"})
    table = data(names={"df", "train"})
    store = store_of(data(names={"df"}), table, data(), model, note)
    assert sorted(store.list_states()) == ["clf", "df", "note", "train"]
    assert sorted(store.list_dataframes()) == ["df", "train"]
    assert store.list_models() == ["clf"] and store.list_agents() == []
    assert store.get_models() == [model] and store.get_unstructured_states() == [note]
    assert len(store.get_dataframes()) == 3


def test_full_lineage_graph_leaves_models_out_and_refuses_other_formats():
    model = ModelState(value=Classifier(), line_no=1, names={"clf"})
    store = store_of(data(names={"df"}), model)
    dot = store.create_full_lineage_graph()
    assert "full-lineage" in dot and dot.count("node_") == 1
    assert '"objects"' in store.create_full_lineage_graph("json")
    with pytest.raises(ValueError):
        store.create_full_lineage_graph("svg")


def test_additions_from_many_threads_keep_one_state_per_key():
    value = frame()
    store = CodeScannerResult()

    def add(index):
        store.add_result(data(value, names={f"n{index}"}))

    threads = [threading.Thread(target=add, args=(index,)) for index in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(store.values) == 1 and store.values[0].names == {f"n{index}" for index in range(16)}


# --------------------------------------------------------------------------
# Lookups


@pytest.fixture
def lookup_example():
    """Object 1: A main, B main/load,11, C main/load,11/clean,22; object 2: D main/load,11, E main/report,33."""
    one, two = frame(), frame()
    states = {
        "A": data(one, ("main",)),
        "B": data(one, ("main", "load,11")),
        "C": data(one, ("main", "load,11", "clean,22")),
        "D": data(two, ("main", "load,11")),
        "E": data(two, ("main", "report,33")),
    }
    return store_of(*states.values()), states, one, two


@pytest.mark.parametrize(
    "obj, query, expected",
    [
        ("one", ("main", "load,11", "clean,22"), "C"),
        ("one", ("main", "load,11", "fit,44"), "B"),
        ("one", ("main", "load,110"), "B"),
        ("two", ("main", "fit,44"), "D"),
    ],
)
def test_best_state_rule(lookup_example, obj, query, expected):
    store, states, one, two = lookup_example
    object_id = id(one if obj == "one" else two)
    assert store.get_best_state_by_id_and_func_stack(object_id, query) is states[expected]


def test_best_state_of_an_unknown_object_is_none(lookup_example):
    store, *_ = lookup_example
    assert store.get_best_state_by_id_and_func_stack(id(object()), ("main",)) is None


def test_best_state_fallback_is_the_shallowest_then_first_and_depth_counts_elements():
    value = frame()
    long_two = data(value, ("main", "x" * 50 + ",1"))
    short_three = data(value, ("main", "a,1", "b,2"))
    store = store_of(short_three, long_two)
    assert store.get_best_state_by_id_and_func_stack(id(value), ("other",)) is long_two


def test_kind_filtered_best_state_passes_over_another_kind_under_the_exact_key():
    value = frame()
    note = UnstructuredState(value=value, func_stack=("main", "f,1"), line_no=1)
    table = data(value, ("main",))
    store = store_of(note, table)
    assert store.get_best_state_by_id_and_func_stack(id(value), ("main", "f,1")) is note
    assert store.get_dataframe_by_id_and_func_stack(id(value), ("main", "f,1")) is table
    assert store.get_agent_by_id_and_func_stack(id(value), ("main",)) is None


def test_by_name_takes_the_earliest_state_and_a_line_when_given():
    first, later = data(names={"df"}, line=3), data(names={"df"}, line=8)
    partial = data(names={"df_train"}, line=9)
    store = store_of(first, later, partial)
    assert store.get_dataframe_state("df") is first
    assert store.get_dataframe_state("df", 0) is first
    assert store.get_dataframe_state("df", 8) is later
    assert store.get_dataframe_state("df", 9) is None
    assert store.get_model_state("df") is None


def test_by_object_id_takes_the_first_of_the_kind_whatever_the_stack():
    model_value = Classifier()
    note = UnstructuredState(value=model_value, line_no=1, func_stack=("main",))
    model = ModelState(value=model_value, line_no=2, func_stack=("main", "f,1"))
    store = store_of(note, model)
    assert store.get_model_state_by_object_id(id(model_value)) is model
    assert store.get_dataframe_state_by_object_id(id(model_value)) is None


def test_last_state_from_func_name_is_a_character_prefix_of_an_element():
    first = data(stack=("main", "load,1"))
    longer = data(stack=("main", "loader,2"))
    plain = data(stack=())
    store = store_of(first, longer, plain)
    assert store.get_last_state_from_func_name("load") is longer
    assert store.get_last_state_from_func_name("") is longer
    assert store.get_last_state_from_func_name("clean") is None


def test_validation_labels_prefer_a_named_candidate_and_name_a_lone_nameless_one():
    features = data(frame(3, ("a", "b")))
    model = ModelState(value=Classifier(), line_no=1, validation_dataset=[features])
    nameless = data(pd.Series([1, 2, 3]))
    named = data(pd.Series([4, 5, 6]), names={"y_val"})
    two_columns = data(frame(3, ("a", "b")))
    store = store_of(two_columns, nameless, named)
    assert store.get_validation_dfstate(model) is named and nameless.names == set()
    alone = store_of(two_columns, nameless)
    assert alone.get_validation_dfstate(model) is nameless and nameless.names == {"validation_labels"}
    assert alone.get_validation_dfstate(ModelState(value=Classifier(), line_no=1)) is None


def test_validation_labels_are_never_the_models_predictions_and_a_held_pair_keeps_its_labels():
    features = data(frame(3, ("a", "b")), names={"rows"})
    model = ModelState(value=Classifier(), line_no=1, validation_dataset=[features], validation_labels=[None])
    # One column, as many rows, made by the same statement: the model's own predictions.
    predictions = data(pd.Series([0, 1, 0]), names={"predicted"})
    link(predictions, model, features)
    store = store_of(features, model, predictions)
    assert store.get_validation_dfstate(model, features) is None
    labels = data(pd.Series([1, 1, 0]), names={"y_rows"}, line=7)
    model.validation_labels = [labels]
    assert store.get_validation_dfstate(model) is labels


# --------------------------------------------------------------------------
# End-of-scan clean-ups


def test_remove_nameless_states_unlinks_them_from_their_parents_only():
    parent = data(names={"raw"})
    nameless = data()
    child = data(names={"out"})
    link(nameless, parent)
    link(child, nameless)
    model = ModelState(value=Classifier(), line_no=1)
    store = store_of(parent, nameless, child, model)
    store.remove_nameless_states()
    assert store.values == [parent, child, model]
    assert nameless not in parent.children and nameless.parent == {parent} and nameless in child.parent
    assert store.get_states_by_object_id(nameless.object_id) == []
    store.remove_nameless_states()
    assert store.values == [parent, child, model]


class StoredPredict:
    def __init__(self):
        self.fit = lambda x, y: self
        self.predict = lambda x: x


def test_remove_invalid_modelstates_keeps_models_with_a_bound_predict():
    fitted = ModelState(value=Classifier(), line_no=1)
    as_class = ModelState(value=Classifier, line_no=2)
    attribute = ModelState(value=StoredPredict(), line_no=3)
    table, note = data(), UnstructuredState(value=object(), line_no=4)
    store = store_of(fitted, as_class, table, attribute, note)
    before = store._all_objects
    store.remove_invalid_modelstates()
    assert store.values == [fitted, table, note] and store._all_objects is not before
    assert store.get_states_by_object_id(id(Classifier)) == []


def iteration(name, line, stack=("main", "for x in xs:,#4")):
    state = data(stack=stack, names={name}, line=line)
    state.state_name = name
    return state


def test_clean_up_loop_vars_keeps_the_first_iteration_and_relinks_later_children():
    first, second, third = iteration("part", 5), iteration("part", 5), iteration("part", 5)
    derived = iteration("total", 9)
    link(derived, third)
    namesake = iteration("part", 12)
    same_line = iteration("other", 5)
    store = store_of(first, second, third, derived, namesake, same_line)
    store.clean_up_loop_vars({("part", 5)})
    assert store.values == [derived, namesake, same_line, first]
    assert derived.parent == {first}
    assert first.children == set()
    assert store.get_states_by_object_id(third.object_id) == []


def test_clean_up_loop_vars_orders_kept_states_by_line_then_name_and_empty_input_changes_nothing():
    a1, a2 = iteration("a", 7), iteration("a", 7)
    b1 = iteration("b", 3)
    rest = data(names={"r"})
    store = store_of(a1, rest, b1, a2)
    store.clean_up_loop_vars(set())
    assert store.values == [a1, rest, b1, a2]
    store.clean_up_loop_vars({("a", 7), ("b", 3), ("never", 1)})
    assert store.values == [rest, b1, a1]


# --------------------------------------------------------------------------
# Candidates and lineage paths


def test_candidates_of_a_chain_without_models():
    raw, clean, features = data(names={"raw"}), data(names={"clean"}), data(names={"features"})
    link(clean, raw)
    link(features, clean)
    store = store_of(raw, clean, features)
    assert store.candidate_test_states == [raw, features]
    assert store.debug_candidate_test_states == [features]
    assert store.candidate_test_states is not store.candidate_test_states


def test_candidates_with_a_fitted_and_validated_model():
    raw, clean, x, y = (data(names={n}) for n in ("raw", "clean", "X", "y"))
    x_train, x_val, y_train, y_val = (data(names={n}) for n in ("X_train", "X_val", "y_train", "y_val"))
    link(clean, raw)
    link(x, clean)
    link(y, clean)
    for child in (x_train, x_val):
        link(child, x)
    for child in (y_train, y_val):
        link(child, y)
    model = ModelState(
        value=Classifier(), line_no=1, names={"clf"}, training_dataset=x_train, training_labels=y_train,
        validation_dataset=[x_val], validation_labels=[y_val],
    )
    store = store_of(raw, clean, x, y, x_train, x_val, y_train, y_val, model)
    assert store.training_validation_common_ancestors == {x, y}
    assert store.candidate_test_states == [raw, x, y, x_train, x_val, y_train, y_val, model]
    assert store.debug_candidate_test_states == [x, y, x_train, x_val, y_train, y_val, model]


def test_shortest_path_follows_parent_links_only():
    a, m, d = data(names={"a"}), data(names={"m"}), data(names={"d"})
    link(m, a)
    link(d, m)
    store = store_of(a, m, d)
    assert store.get_shortest_path(parent_node=a, child_node=d) == [d, m, a]
    assert store.get_shortest_path(parent_node=d, child_node=a) == []
    stranger = data()
    assert store.get_shortest_path(parent_node=stranger, child_node=stranger) == [stranger]
    assert CodeScannerResult().get_shortest_path(parent_node=a, child_node=d) == []


def test_shortest_path_takes_the_shorter_of_two_chains_and_skips_models():
    top, left, right1, right2, start = (data(names={n}) for n in ("top", "l", "r1", "r2", "start"))
    link(left, top)
    link(right2, top)
    link(right1, right2)
    link(start, left, right1)
    store = store_of(top, left, right1, right2, start)
    assert store.get_shortest_path(parent_node=top, child_node=start) == [start, left, top]
    through_model = ModelState(value=Classifier(), line_no=1)
    lone_top, lone_start = data(), data()
    link(through_model, lone_top)
    link(lone_start, through_model)
    store.add_result(through_model)
    store.add_result(lone_top)
    store.add_result(lone_start)
    assert store.get_shortest_path(parent_node=lone_top, child_node=lone_start) == []


def test_a_statement_run_in_a_loop_is_one_candidate_its_last_value():
    runs = [data(frame(3), names={"X_transform"}, line=17) for _ in range(4)]
    for state in runs:
        state.state_name = "X_transform"
    # Another function stack is another statement's run: its own candidate.
    elsewhere = data(frame(3), stack=("main", "refit,20"), names={"X_transform"}, line=17)
    elsewhere.state_name = "X_transform"
    axes = NumpyArrayState(value=np.array([object(), object()], dtype=object), func_stack=("main",),
                           names={"axes"}, line_no=18)
    store = store_of(*runs, elsewhere, axes)
    assert store.candidate_test_states == [runs[-1], elsewhere]


def index_entries(store):
    """What the store's stack index holds, with store order as ranks (its counters are not compared)."""
    index = store._stack_index
    ranks = sorted(index._order, key=index._order.get)
    return (dict(index._depths), {key: dict(value) for key, value in index._below.items()},
            {key: {group: dict(members) for group, members in value.items()} for key, value in index._groups.items()},
            {key: id(state) for key, state in index._shallowest.items()}, ranks, index.regular)


@pytest.mark.parametrize("stack", [(), ("main",), ("main", "for i in range(9):,#3"), ("main", "load,11", "clean,22")])
def test_a_lone_state_taking_a_new_object_last_is_indexed_as_a_rebuilt_store_indexes_it(stack):
    total = UnstructuredState(value=10**6, func_stack=stack, names={"s"}, line_no=2)
    other = data(stack=stack, names=("df",))
    parent = UnstructuredState(value=10**7, func_stack=stack, names={"base"}, line_no=1)
    link(total, parent)
    store = store_of(parent, total, other)
    for step in range(3):
        store.hold_value(total, 10**6 + step + 1, last_run=True)
    rebuilt = CodeScannerResult()
    for state in store.values:
        rebuilt.add_result(state)
    assert [id(state) for state in store.values] == [id(parent), id(other), id(total)]
    assert total.value == 10**6 + 3 and total in parent.children
    assert index_entries(store) == index_entries(rebuilt)
    assert set(store.known_object_ids()) == set(rebuilt.known_object_ids())
    assert store.get_best_state_by_id_and_func_stack(id(total.value), stack) is total
