"""Statement reading, name inference, loops and tuple-return splitting over astroid trees."""

import logging

import astroid
import pytest
from astroid import nodes

from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import (
    NodeInfo,
    find_all_enclosing_loop_astroid,
    find_enclosing_loop_astroid,
    format_func_name,
    get_name_origin,
    get_node_info,
    get_outermost_node,
    get_loop_iterated_variables,
    get_scope_info,
    is_list_comprehension,
    is_tuple_return,
    parse_node_info,
    split_tuple_return,
)


def statement(source, line=None):
    """The first statement of ``source``, or the statement starting on ``line``."""
    module = astroid.parse(source)
    if line is None:
        return module.body[0]
    return next(n for n in module.nodes_of_class(nodes.NodeNG) if n.is_statement and n.lineno == line)


# --------------------------------------------------------------------------
# parse_node_info


@pytest.mark.parametrize(
    ("source", "reads", "assigns"),
    [
        ("clean = df.dropna().reset_index(drop=True)", {"df": {"df.dropna"}}, ["clean"]),
        (
            "train, test = train_test_split(data, labels, test_size=size)",
            {
                "train_test_split": {"train_test_split"},
                "data": {"train_test_split"},
                "labels": {"train_test_split"},
                "size": {"size"},
            },
            ["train", "test"],
        ),
        ("result = df[df.age > limit]", {"df": {"df[df.age > limit]", "df.age"}, "limit": {"limit"}}, ["result"]),
        ("out = f(g(x))", {"f": {"f"}, "g": {"f"}, "x": {"f"}}, ["out"]),
        ("total = a + b", {"a": {"a"}, "b": {"b"}}, ["total"]),
        ("df.fillna(0, inplace=True)", {"df": {"df.fillna"}}, ["anon_return"]),
        ("a = b = 1", {}, ["a", "b"]),
        ("a, *rest = items", {"items": {"items"}}, ["a", ""]),
        ("(a, b), c = items", {"items": {"items"}}, ["", "c"]),
        ("[a, b] = items", {"items": {"items"}}, [""]),
        ("df[key] = value", {"value": {"value"}}, [""]),
        ("self.frame = value", {"value": {"value"}}, ["frame"]),
        ("size: int = compute(n)", {"compute": {"compute"}, "n": {"compute"}}, ["size"]),
        ("size: int", {}, ["size"]),
        ("if ready:\n    x = load(path)", {"ready": {"if ready:\n    x = load"}, "x": {"if ready:\n    x = load"}, "load": {"if ready:\n    x = load"}, "path": {"if ready:\n    x = load"}}, ["anon_return"]),
    ],
)
def test_parse_node_info_of_statements(source, reads, assigns):
    node = statement(source)
    assert parse_node_info(node) == (reads, assigns)
    # Asked again (the statement runs again), from what was kept: the same answer, whatever a caller
    # did with the one it was given.
    first_reads, first_assigns = parse_node_info(node)
    for operations in first_reads.values():
        operations.add("changed")
    first_reads["changed"] = set()
    first_assigns.append("changed")
    assert parse_node_info(node) == (reads, assigns)


def test_read_names_come_in_walk_order():
    reads, _ = parse_node_info(statement("train, test = train_test_split(data, labels, test_size=size)"))
    assert list(reads) == ["train_test_split", "data", "labels", "size"]


@pytest.mark.parametrize(
    ("source", "reads"),
    [
        ("def f():\n    return model.predict(features)", {"model": {"model.predict"}, "features": {"model.predict"}}),
        ("def f():\n    return", {}),
        ("def f():\n    return a, b", {"a": {""}, "b": {""}}),
    ],
)
def test_parse_node_info_of_returns(source, reads):
    assert parse_node_info(statement(source, line=2)) == (reads, ["anon_return"])


@pytest.mark.parametrize(
    ("call", "reads", "assigns"),
    [
        ("df.fillna(0, inplace=True)", {"df": {"df.fillna"}}, ["df"]),
        ("self.df.dropna(inplace=True)", {"self": {"self.df.dropna"}}, ["self"]),
        ("'a,b'.split(',')", {}, []),
    ],
)
def test_parse_node_info_of_a_call_passed_directly(call, reads, assigns):
    assert parse_node_info(statement(call).value) == (reads, assigns)


@pytest.mark.parametrize(
    ("expression", "formatted"),
    [("df.dropna().reset_index()", "df.dropna"), ("frame", "frame"), ("df[mask]", "df[mask]"), ("(a, b)", "")],
)
def test_format_func_name(expression, formatted):
    assert format_func_name(astroid.extract_node(expression)) == formatted


# --------------------------------------------------------------------------
# Origins and inference

SOURCE_WITH_BRANCHES = """\
import pandas as pd
if flag:
    frame = pd.DataFrame({"a": [1]})
else:
    frame = "text"
for item in items:
    frame = item
print(frame)
print(never_bound)
"""


def test_get_outermost_node_stops_below_scope_and_branches():
    module = astroid.parse(SOURCE_WITH_BRANCHES)
    if_node, for_node = module.body[1], module.body[2]
    call = next(if_node.body[0].nodes_of_class(nodes.Call))
    assert get_outermost_node(call) is if_node.body[0]
    assert get_outermost_node(if_node.test) is if_node.test
    assert get_outermost_node(for_node.target) is for_node.target
    assert get_outermost_node(module) is module
    assert get_outermost_node(module.body[0]) is module.body[0]


def test_get_name_origin_is_the_last_reaching_binding():
    module = astroid.parse(SOURCE_WITH_BRANCHES)
    read = module.body[3].value.args[0]
    assert get_name_origin(read) is module.body[2].body[0]
    unbound = module.body[4].value.args[0]
    assert get_name_origin(unbound) is None


@pytest.mark.slow
def test_get_node_info_describes_every_inferred_value():
    module = astroid.parse(SOURCE_WITH_BRANCHES)
    binding = module.body[1].body[0].targets[0]
    [info] = get_node_info(binding)
    assert info == NodeInfo(
        local_name="frame",
        pytype="pandas.core.frame.DataFrame",
        qname="pandas.core.frame.DataFrame",
        node=module.body[1].body[0],
    )
    text_binding = module.body[1].orelse[0].targets[0]
    assert [i.pytype for i in get_node_info(text_binding)] == ["builtins.str"]


def test_get_node_info_of_an_uninferable_value():
    function = astroid.parse("def f(frame):\n    value = frame.method()\n").body[0]
    [info] = get_node_info(function.body[0].targets[0])
    assert (info.pytype, info.qname, info.node) == (None, None, function.body[0])


def test_get_node_info_logs_and_gives_nothing_when_inference_fails(caplog):
    module = astroid.parse("print(never_bound)\n")
    name = module.body[0].value.args[0]
    with caplog.at_level(logging.DEBUG, logger="vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils"):
        assert get_node_info(name) == []
    assert [r.getMessage() for r in caplog.records] == [f"Inference failed for node {name!r}"]


@pytest.mark.parametrize("failures", [1, 3])
def test_get_node_info_reads_again_a_module_another_thread_changed(monkeypatch, failures):
    # Astroid reads a compiled module's live attributes after caching its node: a dictionary among them
    # that another thread changes meanwhile fails the read, which leaves a half-built module in the cache.
    from astroid.manager import AstroidManager

    cache = AstroidManager().astroid_cache
    binding = astroid.parse("value = 1\n").body[0].targets[0]
    real = type(binding).inferred
    calls = []

    def racing(node):
        calls.append(node)
        if len(calls) <= failures:
            cache["_half_built_by_a_race"] = object()
            raise RuntimeError("dictionary changed size during iteration")
        return real(node)

    monkeypatch.setattr(type(binding), "inferred", racing)
    try:
        infos = get_node_info(binding)
        assert "_half_built_by_a_race" not in cache  # read again whole, not from the half-built node
    finally:
        cache.pop("_half_built_by_a_race", None)
    if failures < 3:
        assert [info.pytype for info in infos] == ["builtins.int"]
    else:
        assert infos == []  # every try met a change: the node is not inferred, the scan goes on
    assert len(calls) == min(failures + 1, 3)


def test_get_node_info_raises_other_runtime_errors(monkeypatch):
    binding = astroid.parse("value = 1\n").body[0].targets[0]

    def broken(node):
        raise RuntimeError("something else")

    monkeypatch.setattr(type(binding), "inferred", broken)
    with pytest.raises(RuntimeError, match="something else"):
        get_node_info(binding)


def test_node_info_is_frozen_and_compares_by_value():
    node = astroid.extract_node("x = 1")
    first = NodeInfo(local_name="x", pytype="builtins.int", qname="", node=node)
    second = NodeInfo(local_name="x", pytype="builtins.int", qname="", node=node)
    assert first == second and len({first, second}) == 1
    with pytest.raises(Exception):
        first.local_name = "y"


def test_get_scope_info_tables():
    module = astroid.parse("a = load()\nb = a.dropna()\n")
    scope_lookup, outer_node_lookup = get_scope_info(module)
    first, second = module.body
    assert scope_lookup[("a", first.targets[0], first)] is first
    read_a = second.value.func.expr
    assert scope_lookup[("a", read_a, first)] is second
    # load is bound nowhere in the module, so it is not listed among the names.
    assert {n.name for n in outer_node_lookup[first]} == {"a"}
    assert {n.name for n in outer_node_lookup[second]} == {"a", "b"}


# --------------------------------------------------------------------------
# Loops

# Line numbers as in the worked example: the loops start on line 20.
LOOPS = "\n" * 19 + """\
for i, (a, *rest) in pairs:
    total = 0
    while total < 3:
        for row in rows:
            total += 1
else:
    for k in keys:
        done = k
for frame in frames:
    def clean(x):
        return x.dropna()
"""


def _at(module, line):
    return next(n for n in module.nodes_of_class(nodes.NodeNG) if n.is_statement and n.lineno == line)


def test_loop_iterated_variables_and_enclosing_loops():
    module = astroid.parse(LOOPS)
    outer = _at(module, 20)
    assert get_loop_iterated_variables(outer) == {("i", 20), ("a", 20), ("rest", 20), ("row", 23)}
    assert get_loop_iterated_variables(_at(module, 22)) == {("row", 23)}
    assert find_enclosing_loop_astroid(_at(module, 24)) is _at(module, 23)
    assert find_all_enclosing_loop_astroid(_at(module, 24)) == [_at(module, 23), _at(module, 22), outer]
    assert find_enclosing_loop_astroid(_at(module, 27)) is _at(module, 26)
    assert find_all_enclosing_loop_astroid(_at(module, 27)) == [_at(module, 26), outer]
    assert find_enclosing_loop_astroid(outer) is outer


def test_function_definitions_end_only_the_list_of_loops():
    module = astroid.parse(LOOPS)
    body = _at(module, 30)
    assert find_enclosing_loop_astroid(body) is _at(module, 28)
    assert find_all_enclosing_loop_astroid(body) == []
    assert find_all_enclosing_loop_astroid(_at(module, 29)) == []
    assert find_all_enclosing_loop_astroid(None) == []
    assert find_enclosing_loop_astroid(astroid.parse("def helper():\n    pass").body[0].body[0]) is None


@pytest.mark.parametrize(
    ("source", "pairs"),
    [
        ("for obj.attr in values:\n    pass", set()),
        ("for table[key] in values:\n    pass", set()),
        ("for (a,\n     b) in values:\n    pass", {("a", 1), ("b", 2)}),
        ("while x:\n    pass", set()),
        ("for a in [b for b in c]:\n    pass", {("a", 1)}),
    ],
)
def test_loop_header_names(source, pairs):
    assert get_loop_iterated_variables(statement(source)) == pairs


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("x = [f(a) for a in b]", True),
        ("x = (f(a) for a in b)", True),
        ("x = {a for a in b}", True),
        ("x = {a: 1 for a in b}", True),
        ("x = lambda v: v", True),
        ("y: list = [a for a in b]", True),
        ("a = b = [x for x in y]", True),
        ("x += [a for a in b]", False),
        ("x = sorted(a for a in b)", False),
        ("[a for a in b]", False),
        ("y: list", False),
    ],
)
def test_is_list_comprehension(source, expected):
    assert is_list_comprehension(statement(source)) is expected


def test_is_list_comprehension_of_none():
    assert is_list_comprehension(None) is False


# --------------------------------------------------------------------------
# Tuple returns


def _fields(assign):
    return (assign.as_string(), assign.lineno, assign.col_offset, assign.end_lineno, assign.end_col_offset)


def test_split_tuple_return_gives_one_assignment_per_target():
    node = statement("x, y = foo(a), bar(b)")
    assert is_tuple_return(node)
    first, second = split_tuple_return(node)
    assert _fields(first) == ("x = foo(a)", 1, 0, 1, 13)
    assert _fields(second) == ("y = bar(b)", 1, 3, 1, 21)
    # The split shares the original children and is not part of the tree.
    assert first.targets[0] is node.targets[0].elts[0] and first.value is node.value.elts[0]
    assert first.targets[0].parent is node.targets[0] and first.parent is node.parent
    assert first not in list(node.parent.get_children())


@pytest.mark.parametrize(
    ("source", "split"),
    [
        ("(a, b), c = (f(), g()), h()", ["a = f()", "b = g()", "c = h()"]),
        ("(a, b), c = f(), h()", ["(a, b) = f()", "c = h()"]),
        ("a, b = c, d = f(), g()", ["a = f()", "b = g()"]),
        ("a, *b = f(), g()", ["a = f()", "*b = g()"]),
        ("a, b = *xs, y", ["a = *xs", "b = y"]),
        ("self.x, table[k] = f(), g()", ["self.x = f()", "table[k] = g()"]),
        ("() = ()", []),
    ],
)
def test_split_tuple_return_cases(source, split):
    node = statement(source)
    assert is_tuple_return(node)
    assert [a.as_string() for a in split_tuple_return(node)] == split


@pytest.mark.parametrize(
    "source",
    ["a, *b = f(), g(), h()", "[a, b] = f(), g()", "a, b = [f(), g()]", "a, b = pair", "x = f(), g()"],
)
def test_not_tuple_returns(source):
    node = statement(source)
    assert not is_tuple_return(node)
    if source != "a, *b = f(), g(), h()":
        assert list(split_tuple_return(node)) == []


@pytest.mark.parametrize("source", ["for a, b in pairs:\n    pass", "x += 1, 2", "x: tuple = 1, 2"])
def test_other_statements_are_never_tuple_returns(source):
    assert not is_tuple_return(statement(source))


def test_split_over_several_lines_ends_where_each_value_ends():
    node = statement("x, y = (\n    foo(a),\n    bar(\n        b),\n)")
    assert [(a.end_lineno, a.end_col_offset) for a in split_tuple_return(node)] == [(2, 10), (4, 10)]

