"""The scan's set-up and tear-down shortcuts against their plain paths: the capture-target list parsed once
per text (`ast_parser.memo_capture_targets`), and the user's modules noted without reading every entry of
`sys.modules` when the scan imported nothing."""

from __future__ import annotations

import itertools
import sys
import types

import pytest

from vexo_lanthor.engine.implementations.scanner import ast_parser as ast_parser_module
from vexo_lanthor.engine.implementations.scanner import capture_steps
from vexo_lanthor.engine.implementations.scanner.ast_parser import AstParser
from vexo_lanthor.engine.implementations.scanner.helpers import astroid_utils

DEFAULTS = frozenset({"pandas.core.frame.DataFrame", "pydantic_ai.agent.Agent"})

# Texts of the capture-target list: readable (a set, a list, a mapping, empty) and unreadable.
TEXTS = {
    "a set": "!!set\nbuiltins.int: null\n",
    "a list": "- builtins.int\n- builtins.str\n",
    "a mapping": "builtins.float: yes\n",
    "empty": "",
    "nothing listed": "[]\n",
    "unclosed": "key: [unclosed\n",
    "numbers": "- 1\n- 2\n",
}


def _targets(path, text, registered):
    """What a parser made after the list holds `text` takes for its targets (or the error it raises), and
    what the list holds after it."""
    path.write_text(text)
    try:
        parser = AstParser("x = 1\n")
    except Exception as error:  # noqa: BLE001 - the error is the answer compared
        return ("raised", str(error), type(error.__cause__).__name__), path.read_text()
    answer = set(parser.types_to_capture)
    # A parser's own changes to its targets reach no later parser.
    parser.register_type(registered)
    parser.remove_type("builtins.int")
    return answer, path.read_text()


@pytest.mark.parametrize(("first", "second"), list(itertools.product(TEXTS, TEXTS)))
def test_the_capture_targets_read_again_are_the_plain_reading_s(user_dirs, monkeypatch, first, second):
    monkeypatch.setattr(astroid_utils, "_default_qnames", lambda: DEFAULTS)
    path = user_dirs[0] / "capture_targets.yml"
    path.parent.mkdir(parents=True)
    answers = {}
    for memo in (False, True):
        monkeypatch.setattr(ast_parser_module, "memo_capture_targets", memo)
        monkeypatch.setattr(ast_parser_module, "_last_capture_targets", None)
        answers[memo] = [_targets(path, TEXTS[name], f"added.by.{index}")
                         for index, name in enumerate((first, second, first, first))]
    assert answers[True] == answers[False]


def _module(name, path):
    module = types.ModuleType(name)
    module.__file__ = path
    return module


# What a scan imports: nothing, a user's module, a library's, or one the scan replaced.
IMPORTS = {
    "nothing": {},
    "a user's module": {"vexo_memo_user": "/project/vexo_memo_user.py"},
    "a library's module": {"vexo_memo_library": "/library/vexo_memo_library.py"},
    "both": {"vexo_memo_user": "/project/vexo_memo_user.py", "vexo_memo_library": "/library/vexo_memo_library.py"},
}


@pytest.mark.parametrize("imported", list(IMPORTS))
@pytest.mark.parametrize("earlier", [False, True], ids=["first scan", "after an earlier scan's"])
def test_the_user_modules_noted_are_the_plain_reading_s(monkeypatch, imported, earlier):
    def is_user_module(name, module):
        return str(getattr(module, "__file__", "")).startswith("/project/")

    noted = {}
    for shortcut in (False, True):
        monkeypatch.setattr(capture_steps, "_SCANNED_USER_MODULES", {})
        if earlier:
            capture_steps._SCANNED_USER_MODULES["vexo_memo_earlier"] = _module("vexo_memo_earlier", "/project/e.py")
        before = set(sys.modules)
        if not shortcut:
            # The plain path: every entry read, as when the scan imported something.
            before = before - {next(iter(sys.modules))}
        for name, path in IMPORTS[imported].items():
            monkeypatch.setitem(sys.modules, name, _module(name, path))
        capture_steps.remember_user_modules(before, is_user_module)
        noted[shortcut] = {name: module.__file__ for name, module in capture_steps._SCANNED_USER_MODULES.items()}
        for name in IMPORTS[imported]:
            monkeypatch.delitem(sys.modules, name)
    assert noted[True] == noted[False]
    expected = {**({"vexo_memo_earlier": "/project/e.py"} if earlier else {}),
                **{name: path for name, path in IMPORTS[imported].items() if path.startswith("/project/")}}
    assert noted[True] == expected
