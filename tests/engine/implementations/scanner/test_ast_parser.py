"""AstParser: statement and scope index, capture-target inference, user functions, capture-target list."""

import logging
import os
import stat
import time
import uuid

import astroid
import pytest
from astroid import nodes

from vexo_lanthor.engine.implementations.scanner import ast_parser as ast_parser_module
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils
from vexo_lanthor.engine.implementations.scanner.helpers.astroid_utils import NodeInfo

FRAME = "pandas.core.frame.DataFrame"
DEFAULTS = frozenset({FRAME, "pydantic_ai.agent.Agent"})
REAL_DEFAULT_QNAMES = astroid_utils._default_qnames


@pytest.fixture(autouse=True)
def fake_defaults(monkeypatch, user_dirs):
    """Fresh per-user folders and a fixed default list (the real one parses pandas' sources)."""
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: DEFAULTS)
    return user_dirs


def isolated(source, *types):
    return AstParser(source, run_isolated=True, registered_types=list(types) or None)


def kinds(mapping):
    return {line: type(node).__name__ for line, node in sorted(mapping.items())}


def targets(parser, scope):
    return {(name, info.node.lineno if info.node is not None else None) for name, info in parser.locals_to_capture[scope]}


# --------------------------------------------------------------------------
# Statement and scope index

INDEX_SOURCE = """\
a = 1; b = 2
def one(x): return x
def two(x):
    return x
@decorator
@other(
    1)
def three(x):
    y: int = x
    while y:
        pass
    return y
if a:
    a += 1
class Thing:
    attr = 1
    def method(self):
        return [v for v in self.values]
f = lambda v: v; g = lambda w: w
try:
    pass
except Exception:
    pass
"""


def test_statement_index():
    parser = isolated(INDEX_SOURCE, FRAME)
    module = parser.base_module
    assert parser.line_mappings.get(1) is module.body[0]
    assert kinds(parser.line_mappings) == {
        1: "Assign",
        2: "Return",
        3: "FunctionDef",
        4: "Return",
        # astroid's lineno of a decorated function is its first decorator: the
        # line the interpreter reports when the function starts.
        5: "FunctionDef",
        8: "FunctionDef",
        9: "AnnAssign",
        # A loop's header and the lines of its body no statement of their own maps, as an ``if``'s.
        10: "While",
        11: "While",
        12: "Return",
        13: "If",
        # An augmented assignment is a statement of its own (it may change a value in place).
        14: "AugAssign",
        16: "Assign",
        17: "FunctionDef",
        18: "Return",
        19: "Assign",
    }
    assert parser.line_mappings.get(19) is module.body[7]


def test_indexing_an_unmapped_line_records_it_but_get_does_not():
    parser = isolated(INDEX_SOURCE, FRAME)
    assert parser.line_mappings.get(20) is None and 20 not in parser.line_mappings
    assert parser.line_mappings[20] is None and 20 in parser.line_mappings


def test_scope_index():
    parser = isolated(INDEX_SOURCE, FRAME)
    module = parser.base_module
    one, two, three, thing = module.body[2], module.body[3], module.body[4], module.body[6]
    method = thing.body[1]
    comprehension = next(method.nodes_of_class(nodes.ListComp))
    first_lambda = module.body[7].value
    expected = {line: module for line in range(1, 24)}
    # Decorator lines (5 to 7) run in the module: the function's scope starts at its def line.
    expected.update({2: one, 3: two, 4: two})
    expected.update({line: three for line in range(8, 13)})
    expected.update({15: thing, 16: thing, 17: method, 18: comprehension, 19: first_lambda})
    assert {line: parser.scope_mappings[line] for line in range(1, 24)} == expected


def test_get_imports_lists_the_last_import_first():
    source = "import os\nfrom pathlib import (\n    Path,\n    PurePath)\n\n\n\n\n\ndef f():\n    import json\n"
    assert isolated(source, FRAME).get_imports() == "import json\nfrom pathlib import Path, PurePath\nimport os"
    assert isolated("x = 1\n", FRAME).get_imports() == ""


def test_source_that_does_not_parse_raises_astroids_error():
    with pytest.raises(astroid.AstroidSyntaxError):
        isolated("def broken(:\n", FRAME)


# --------------------------------------------------------------------------
# Capture-target inference

CHAIN = """\
import pandas as tablelib
raw = tablelib.DataFrame({"a": [1]})
clean = raw.dropna()
count = 3
print(clean, count)
def split(frame):
    return frame, frame
left, right = split(clean)
other = 5
"""


@pytest.mark.slow
def test_targets_spread_along_what_each_statement_reads():
    parser = isolated(CHAIN, FRAME)
    module = parser.base_module
    assert targets(parser, module) == {("raw", 2), ("clean", 3), ("count", 4), ("left", 8), ("right", 8)}
    by_line = parser.scope_line_object_mappings(module)
    assert sorted(by_line) == [2, 3, 4, 8]
    [raw] = by_line[2]
    assert (raw.local_name, raw.pytype, raw.qname) == ("raw", FRAME, FRAME)
    # Names bound by an import or a definition never become targets.
    assert not {name for name, _ in parser.locals_to_capture[module]} & {"tablelib", "split", "print"}


def test_seed_by_pytype_when_the_qname_differs():
    parser = isolated("count = 3\n", "builtins.int")
    assert targets(parser, parser.base_module) == {("count", 1)}
    assert targets(isolated("count = 3\n", "builtins.float"), parser.base_module) == set()


def test_target_object_mappings_are_ordered_by_the_end_line_of_each_block():
    source = "import pandas as pd\nif go:\n    frame = pd.DataFrame()\n    more = frame.copy()\nlast = more\n"
    parser = isolated(source, FRAME)
    mapping = parser.target_object_mappings["<string>"]
    assert list(mapping) == sorted(mapping)
    assert {info.local_name for info in mapping[3]} == {"frame"}
    assert set(parser.target_object_mappings) == {"<string>"}


def test_source_without_bindings():
    parser = isolated("print(1)\n", FRAME)
    assert dict(parser.locals_info) == {}
    assert parser.target_object_mappings == {"<string>": {}}


def test_scope_line_object_mappings_leaves_out_targets_without_a_line_and_adds_no_entry():
    parser = isolated("x = 1\n", "builtins.int")
    module = parser.base_module
    parser.locals_to_capture[module].add(("ghost", NodeInfo(local_name="ghost", pytype=None, qname=None, node=None)))
    assert {i.local_name for infos in parser.scope_line_object_mappings(module).values() for i in infos} == {"x"}
    function_scope = astroid.extract_node("def f():\n    pass")
    assert parser.scope_line_object_mappings(function_scope) == {}
    assert parser.scope_line_object_mappings(None) == {}
    assert function_scope not in parser.locals_to_capture


class _InterleavingNode(nodes.Pass):
    """A statement whose line number, read the first time, first runs ``on_read``.

    It stands for the moment another thread running user code gets its turn
    while a reader walks the targets.
    """

    def __init__(self, on_read):
        super().__init__(lineno=1, col_offset=0, parent=None, end_lineno=1, end_col_offset=4)
        self.__dict__["_on_read"] = on_read

    @property
    def lineno(self):
        on_read = self.__dict__.pop("_on_read", None)
        if on_read is not None:
            on_read()
        return 1

    @lineno.setter
    def lineno(self, _value):
        pass


@pytest.mark.parametrize("reader", ["scope_line_object_mappings", "_populate_target_object_mappings"])
def test_targets_added_by_another_thread_while_a_reader_walks_them(reader):
    parser = isolated("x = 1\ny = 2\n", "builtins.int")
    module = parser.base_module

    def another_thread_enters_a_function():
        late = NodeInfo(local_name="late", pytype=None, qname=None, node=module.body[1])
        parser.locals_to_capture[module].add(("late", late))
        parser.locals_to_capture[astroid.extract_node("def entered():\n    pass")].add(("arg", late))

    hooked = NodeInfo(local_name="hooked", pytype=None, qname=None, node=_InterleavingNode(another_thread_enters_a_function))
    parser.locals_to_capture[module].add(("hooked", hooked))
    if reader == "scope_line_object_mappings":
        assert {i.local_name for i in parser.scope_line_object_mappings(module)[1]} >= {"x", "hooked"}
    else:
        parser._populate_target_object_mappings()
        # What arrived meanwhile is indexed by the next run, not lost.
        parser._populate_target_object_mappings()
        assert "late" in {i.local_name for i in parser.target_object_mappings["<string>"][2]}


def test_a_new_parser_lets_go_of_inference_results_of_earlier_trees():
    # astroid memoises inference by node for the life of the process; a daemon
    # that scans again and again would otherwise keep every earlier tree alive.
    from astroid.context import _INFERENCE_CACHE

    def held(module):
        return any(key[0].root() is module for key in list(_INFERENCE_CACHE))

    first = isolated(CHAIN, FRAME)
    assert held(first.base_module)
    second = isolated("x = 1\n", FRAME)
    assert not held(first.base_module)
    assert targets(second, second.base_module) == set()


KEPT_TREE = """\
import pandas as tablelib
class Box:
    pass
raw = tablelib.DataFrame({"a": [1]})
left, right = raw, Box
kind = Box.mro
count = len(left)
"""


def test_a_new_parser_lets_the_earlier_tree_go_whatever_the_scan_cached():
    # Caches by node whose values hold nodes of the key's own tree (the statements ahead, a scope's
    # sorted targets, split assignments), and astroid's bounded caches of lookups, metaclass attributes
    # and brain inferences, each kept every earlier scan's tree alive in a daemon that scans again.
    import gc
    import weakref

    from vexo_lanthor.engine.implementations.scanner.helpers import capture_utils, in_place

    first = isolated(KEPT_TREE, FRAME)
    module = first.base_module
    for statement in module.body:
        in_place.statements_ahead(statement)
    for name in module.nodes_of_class(nodes.Name):
        name.lookup(name.name)
    names = [info.local_name for info in capture_utils._sorted_scope_targets(first, module)]
    assert "raw" in names
    assert len(capture_utils._tuple_split(module.body[3])) == 2
    assert module.body[4].value.inferred()
    alive = weakref.ref(module)
    del first, module, statement, name
    second = isolated(KEPT_TREE, FRAME)
    gc.collect()
    assert alive() is None
    # The caches answer for the new tree as they would have for the earlier one.
    assert [info.local_name for info in capture_utils._sorted_scope_targets(second, second.base_module)] == names
    assert [len(in_place.statements_ahead(statement)) for statement in second.base_module.body] == [0, 0, 3, 2, 1, 0]


@pytest.mark.parametrize("edited_long_ago", [False, True])
def test_a_user_module_edited_between_parsers_is_read_again(tmp_path, monkeypatch, edited_long_ago):
    name = f"user_helpers_{uuid.uuid4().hex}"
    module = tmp_path / f"{name}.py"
    monkeypatch.syspath_prepend(str(tmp_path))
    script = f"from {name} import load\nframe = load()\n"

    def write(text, age_seconds):
        module.write_text(text)
        if edited_long_ago:
            stamp = time.time_ns() - age_seconds * 1_000_000_000
            os.utime(module, ns=(stamp, stamp))

    cache = astroid.MANAGER.astroid_cache
    try:
        write("def load():\n    return 1\n", 3600)
        first = isolated(script, "builtins.int")
        assert targets(first, first.base_module) == {("frame", 2)}
        if edited_long_ago:
            read = cache[name]
            isolated(script, "builtins.int")
            assert cache[name] is read  # an unchanged file is not read again
        write("def load():\n    return 'text'\n", 1800)
        second = isolated(script, "builtins.int")
        assert targets(second, second.base_module) == set()
        third = isolated(script, "builtins.str")
        assert targets(third, third.base_module) == {("frame", 2)}
    finally:
        cache.pop(name, None)


# --------------------------------------------------------------------------
# User functions

USER_FUNCTIONS = """\
import pandas as pd
df = pd.DataFrame({"a": [1]})
def clean(frame, limit=3):
    out = frame.dropna()
    return out
result = clean(df)
report = clean(7)
class Tools:
    def clean(self, frame):
        kept = frame
        return kept
def outer():
    def inner(x):
        return x
    return inner
"""


def _function(parser, name):
    return next(f for f in parser.base_module.nodes_of_class(nodes.FunctionDef) if f.name == name)


def test_call_with_a_captured_argument_makes_parameters_targets():
    parser = isolated(USER_FUNCTIONS, FRAME)
    clean = _function(parser, "clean")
    parser.parse_user_function(clean, parser.line_mappings.get(6))
    assert {name for name, _ in parser.locals_to_capture[clean]} == {"frame", "limit", "out"}
    ended = {info.local_name for infos in parser.target_object_mappings["<string>"].values() for info in infos}
    assert "out" in ended


def test_call_without_a_captured_argument_adds_no_parameter():
    parser = isolated(USER_FUNCTIONS, FRAME)
    clean = _function(parser, "clean")
    parser.parse_user_function(clean.body[0], parser.line_mappings.get(7))
    assert parser.locals_to_capture[clean] == set()


@pytest.mark.parametrize("call", ["tools.clean(df)", "clean(a) + clean(df)", "clean(df.head())", "self.clean(df)"])
def test_calls_that_qualify(call):
    parser = isolated(USER_FUNCTIONS + f"tools = Tools()\nself = tools\nfinal = {call}\n", FRAME)
    method = _function(parser, "clean")
    parser.parse_user_function(method, parser.line_mappings.get(18))
    assert {"frame", "limit"} <= {name for name, _ in parser.locals_to_capture[method]}


@pytest.mark.parametrize("call", ["handlers[0](df)", "list(map(clean, [df]))"])
def test_calls_that_do_not_qualify(call):
    parser = isolated(USER_FUNCTIONS + f"handlers = [clean]\nfinal = {call}\n", FRAME)
    clean = _function(parser, "clean")
    parser.parse_user_function(clean, parser.line_mappings.get(17))
    assert parser.locals_to_capture[clean] == set()


def test_current_node_outside_a_function_changes_nothing():
    parser = isolated(USER_FUNCTIONS, FRAME)
    before = {scope: set(pairs) for scope, pairs in parser.locals_to_capture.items()}
    parser.parse_user_function(parser.line_mappings.get(6), parser.line_mappings.get(6))
    class_node = next(c for c in parser.base_module.body if isinstance(c, nodes.ClassDef))
    parser.parse_user_function(class_node, parser.line_mappings.get(6))
    assert {scope: set(pairs) for scope, pairs in parser.locals_to_capture.items()} == before


def test_repeated_calls_derive_targets_once_and_end_in_the_same_state(monkeypatch):
    parser = isolated(USER_FUNCTIONS, FRAME)
    clean = _function(parser, "clean")
    entry = parser.line_mappings.get(6)
    parser.parse_user_function(clean, entry)
    state = ({s: set(p) for s, p in parser.locals_to_capture.items()}, dict(parser.target_object_mappings["<string>"]))
    runs = []
    monkeypatch.setattr(parser, "_populate_nodes_to_capture", lambda scope: runs.append(scope))
    monkeypatch.setattr(parser, "_populate_target_object_mappings", lambda: runs.append("mapping"))
    for _ in range(1000):
        parser.parse_user_function(clean, entry)
    assert runs == []
    assert ({s: set(p) for s, p in parser.locals_to_capture.items()}, dict(parser.target_object_mappings["<string>"])) == state


def test_get_func_name():
    parser = isolated(USER_FUNCTIONS, FRAME)
    names = {line: parser.get_func_name(line) for line in range(1, 16)}
    assert names == {
        1: "main", 2: "main", 3: "clean", 4: "clean", 5: "clean", 6: "main", 7: "main", 8: "main",
        9: "clean", 10: "clean", 11: "clean", 12: "outer", 13: "inner", 14: "inner", 15: "outer",
    }
    assert parser.get_func_name(999) == "main"


# --------------------------------------------------------------------------
# Capture-target list


def config_file(user_dirs):
    return user_dirs[0] / "capture_targets.yml"


def test_fresh_folder_gets_the_default_list(user_dirs):
    parser = AstParser("x = 1\n")
    path = config_file(user_dirs)
    assert parser.types_to_capture == set(DEFAULTS)
    assert path.read_text() == "!!set\npandas.core.frame.DataFrame: null\npydantic_ai.agent.Agent: null\n"
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    written = path.stat()
    assert AstParser("y = 2\n").types_to_capture == set(DEFAULTS)
    assert (path.stat().st_ino, path.stat().st_mtime_ns) == (written.st_ino, written.st_mtime_ns)


@pytest.mark.parametrize(
    ("content", "expected", "rewritten"),
    [
        ("!!set {}\n", set(DEFAULTS), True),
        ("", set(DEFAULTS), True),
        ("null\n", set(DEFAULTS), True),
        ("[]\n", set(DEFAULTS), True),
        ("!!set\nbuiltins.int: null\n", {"builtins.int"}, False),
        ("- builtins.int\n- builtins.str\n", {"builtins.int", "builtins.str"}, False),
        ("builtins.int: yes\n", {"builtins.int"}, False),
    ],
)
def test_the_list_file_decides(user_dirs, content, expected, rewritten):
    path = config_file(user_dirs)
    path.parent.mkdir(parents=True)
    path.write_text(content)
    parser = AstParser("count = 3\n")
    assert parser.types_to_capture == expected
    assert (path.read_text() != content) is rewritten


def test_names_given_with_an_empty_file_stay_and_nothing_is_written(user_dirs):
    path = config_file(user_dirs)
    path.parent.mkdir(parents=True)
    path.touch()
    parser = AstParser("count = 3\n", registered_types=["builtins.int"])
    assert parser.types_to_capture == {"builtins.int"}
    assert path.read_text() == ""
    assert {name for name, _ in parser.locals_to_capture[parser.base_module]} == {"count"}


@pytest.mark.parametrize(
    "content",
    ["key: [unclosed\n", "just.a.name\n", "42\n", "- 1\n- 2\n", "- [a, b]\n", "{1: null}\n"],
)
def test_a_list_that_cannot_be_read(user_dirs, content):
    path = config_file(user_dirs)
    path.parent.mkdir(parents=True)
    path.write_text(content)
    with pytest.raises(Exception, match="^Unable to read config file$") as raised:
        AstParser("x = 1\n")
    assert raised.value.__cause__ is not None
    assert path.read_text() == content


def test_data_folder_taken_by_a_file(user_dirs):
    data = user_dirs[0]
    data.parent.mkdir(parents=True)
    data.write_text("not a folder")
    with pytest.raises(Exception, match="^Unable to read config file$") as raised:
        AstParser("x = 1\n")
    assert str(raised.value.__cause__) == (
        "Unable to create config file automatically. Please try creating a capture_targets.yml file "
        f"at location: {data}"
    )


def test_save_config_failure_names_the_file(user_dirs, monkeypatch):
    parser = AstParser("x = 1\n")

    def refuse(*_args, **_kwargs):
        raise PermissionError("read-only")

    monkeypatch.setattr(ast_parser_module.settings, "write_private_file", refuse)
    with pytest.raises(Exception, match="^Unable to write config to ") as raised:
        parser.save_config()
    assert str(raised.value) == f"Unable to write config to {config_file(user_dirs)}"


def test_isolated_parsers_never_touch_the_file(user_dirs):
    assert isolated("x = 1\n", "builtins.int").types_to_capture == {"builtins.int"}
    assert isolated("x = 1\n").types_to_capture == set(DEFAULTS)
    assert not user_dirs[0].exists()


def test_register_and_remove_change_only_the_parsers_own_set(user_dirs):
    parser = AstParser("x = 1\n")
    text = config_file(user_dirs).read_text()
    parser.register_type("builtins.int")
    parser.register_type("builtins.int")
    parser.remove_type("not.there")
    parser.remove_type(FRAME)
    assert parser.types_to_capture == {"builtins.int", "pydantic_ai.agent.Agent"}
    assert config_file(user_dirs).read_text() == text
    assert AstParser("y = 1\n").types_to_capture == set(DEFAULTS)


# --------------------------------------------------------------------------
# Default capture targets


class TopLevel:
    class Nested:
        pass


def test_get_qname_from_object():
    assert astroid_utils.get_qname_from_object(TopLevel) == f"{__name__}.TopLevel"
    assert astroid_utils.get_qname_from_object(TopLevel()) == f"{__name__}.TopLevel"
    with pytest.raises(TypeError):
        astroid_utils.get_qname_from_object(int)


def test_default_qnames_skip_types_that_cannot_be_resolved(monkeypatch, caplog):
    from vexo_lanthor.engine.entities.scanner import AgentStateFactory, DataStateFactory

    monkeypatch.setattr(AgentStateFactory, "registered_types", classmethod(lambda cls: []))
    monkeypatch.setattr(DataStateFactory, "registered_types", classmethod(lambda cls: [int, TopLevel]))
    real = REAL_DEFAULT_QNAMES.__wrapped__
    with caplog.at_level(logging.WARNING):
        assert real() == {f"{__name__}.TopLevel", "pydantic_ai.agent.Agent"}
    assert "int" in caplog.text
    monkeypatch.setattr(DataStateFactory, "registered_types", classmethod(lambda cls: []))
    assert real() == {"pydantic_ai.agent.Agent"}


def test_real_default_qnames_are_worked_out_once(monkeypatch):
    monkeypatch.setattr(astroid_utils, "_default_qnames", REAL_DEFAULT_QNAMES)
    REAL_DEFAULT_QNAMES.cache_clear()
    first = astroid_utils.get_default_qnames()
    assert {FRAME, "pandas.core.series.Series", "pydantic_ai.agent.Agent"} <= first
    first.add("mutated")
    assert "mutated" not in astroid_utils.get_default_qnames()


@pytest.fixture
def fresh_cache(monkeypatch, tmp_path):
    """A fresh per-user cache folder, and the qualified-name inference recorded instead of run."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    inferred = []

    def fake_inference(value_type):
        inferred.append(f"{value_type.__module__}.{value_type.__qualname__}")
        return inferred[-1]

    monkeypatch.setattr(astroid_utils, "get_qname_from_object", fake_inference)
    return tmp_path / "cache" / "vexo_lanthor" / astroid_utils.DEFAULTS_FILE, inferred


def test_the_packaged_defaults_cover_the_installed_libraries(fresh_cache):
    cache_file, inferred = fresh_cache
    defaults = REAL_DEFAULT_QNAMES.__wrapped__()
    assert inferred == [], "stale packaged capture targets: run scripts/make_capture_target_defaults.py"
    assert {FRAME, "pandas.core.series.Series", "pydantic_ai.agent.Agent"} <= defaults
    assert not cache_file.exists()


def test_a_packaged_entry_is_what_astroid_infers():
    pyspark_frame = pytest.importorskip("pyspark.sql").DataFrame
    entries = astroid_utils._read_defaults(astroid_utils._shipped_defaults_path())
    entry = entries[f"{pyspark_frame.__module__}.{pyspark_frame.__qualname__}"]
    assert entry == {
        "library": astroid_utils.library_version(pyspark_frame.__module__),
        "qname": astroid_utils.get_qname_from_object(pyspark_frame),
    }


def test_other_library_versions_are_inferred_once_and_kept_per_user(monkeypatch, tmp_path, fresh_cache):
    cache_file, inferred = fresh_cache
    monkeypatch.setattr(astroid_utils, "_shipped_defaults_path", lambda: tmp_path / "none.json")
    first = REAL_DEFAULT_QNAMES.__wrapped__()
    assert FRAME in inferred and FRAME in first
    assert stat.S_IMODE(os.stat(cache_file).st_mode) == 0o600
    # A fresh data folder, the same cache: nothing is inferred again.
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "other-data"))
    inferred.clear()
    assert REAL_DEFAULT_QNAMES.__wrapped__() == first and inferred == []
    # Another pandas version: only the pandas types are inferred again.
    real_version = astroid_utils.library_version
    monkeypatch.setattr(
        astroid_utils,
        "library_version",
        lambda module: "pandas 0.0" if module.startswith("pandas") else real_version(module),
    )
    assert REAL_DEFAULT_QNAMES.__wrapped__() == first
    assert sorted(inferred) == [FRAME, "pandas.core.series.Series"]
