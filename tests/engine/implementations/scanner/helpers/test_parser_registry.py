"""ParserRegistry: one AstParser per source file of the running frames, made on first use."""

import sys
import threading

import pytest

from vexo_lanthor.engine.implementations.scanner import ast_parser
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils, parser_registry
from vexo_lanthor.engine.implementations.scanner.helpers.frame_utils import FrameConstants, FrameUtils
from vexo_lanthor.engine.implementations.scanner.helpers.parser_registry import ParserRegistry


@pytest.fixture(autouse=True)
def quick_defaults(monkeypatch, user_dirs):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: frozenset({"builtins.int"}))


def frame_of(filename, globals_=None):
    """A live frame whose code carries ``filename``."""
    namespace = dict(globals_ or {}, sys=sys)
    exec(compile("frame = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["frame"]


def test_script_frames_find_the_parser_stored_under_the_string_marker(monkeypatch):
    registry = ParserRegistry()
    parser = AstParser("x = 1\n")
    registry[FrameConstants.STRING_MARKER] = parser
    monkeypatch.setattr(FrameUtils, "get_code_source", lambda _name: pytest.fail("no file is read"))
    assert registry.get_or_create(frame_of("<string>")) is parser
    assert registry.get(frame_of("<string>")) is parser
    assert registry["<string>"] is parser


def test_get_or_create_reads_a_file_once(tmp_path, monkeypatch):
    source = tmp_path / "module.py"
    source.write_text("value = 1\n")
    reads = []
    real = FrameUtils.get_code_source
    monkeypatch.setattr(parser_registry.FrameUtils, "get_code_source", lambda name: reads.append(name) or real(name))
    registry = ParserRegistry()
    frame = frame_of(str(source))
    assert registry.get(frame) is None
    first = registry.get_or_create(frame)
    assert registry.get_or_create(frame_of(str(source))) is first
    assert reads == [str(source)]
    assert first.line_mappings.get(1) is first.base_module.body[0]


def test_a_missing_file_gives_an_empty_parser_that_is_kept(tmp_path):
    registry = ParserRegistry()
    missing = tmp_path / "later.py"
    frame = frame_of(str(missing))
    parser = registry.get_or_create(frame)
    assert dict(parser.line_mappings) == {}
    missing.write_text("value = 1\n")
    assert registry.get_or_create(frame) is parser


def test_set_get_clear_and_missing_keys(tmp_path):
    registry = ParserRegistry()
    frame = frame_of(str(tmp_path / "a.py"))
    parser = AstParser("y = 2\n")
    registry.set(frame, parser)
    assert registry.get(frame) is parser
    assert registry[str(tmp_path / "a.py")] is parser
    registry.clear()
    assert registry.get(frame) is None
    with pytest.raises(KeyError):
        registry["never stored"]


def test_a_failing_parse_stores_nothing_and_frees_the_lock(tmp_path, monkeypatch):
    bad = tmp_path / "bad.py"
    bad.write_text("def broken(:\n")
    registry = ParserRegistry()
    frame = frame_of(str(bad))
    with pytest.raises(Exception):
        registry.get_or_create(frame)
    assert registry.get(frame) is None
    bad.write_text("fixed = 1\n")
    assert registry.get_or_create(frame).line_mappings.get(1) is not None


def test_concurrent_first_uses_make_one_parser(tmp_path, monkeypatch):
    source = tmp_path / "shared.py"
    source.write_text("value = 1\n")
    made = []
    real_init = AstParser.__init__

    def counting_init(self, *args, **kwargs):
        made.append(1)
        real_init(self, *args, **kwargs)

    monkeypatch.setattr(ast_parser.AstParser, "__init__", counting_init)
    registry = ParserRegistry()
    frame = frame_of(str(source))
    results = []
    threads = [threading.Thread(target=lambda: results.append(registry.get_or_create(frame))) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(made) == 1 and len({id(p) for p in results}) == 1


def test_frame_file_names(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert FrameUtils.get_filename_from_frame(frame_of("<string>")) == "<string>"
    assert FrameUtils.get_filename_from_frame(frame_of("<string>", {"__spec__": None})) == "<string>"

    class Spec:
        origin = "pkg/script.py"

    named = FrameUtils.get_filename_from_frame(frame_of("<string>", {"__spec__": Spec()}))
    assert named == str(tmp_path / "pkg" / "script.py")
    assert FrameUtils.get_filename_from_frame(frame_of("sub/../mod.py")) == str(tmp_path / "mod.py")
    assert FrameUtils.canonic("<stdin>") == "<stdin>"
