"""Members drawn from the modules a process has loaded, patched one at a time by scripts: the lister lists
every class and function a swept module binds or reaches (a class's own functions, a class's bases), the
patch script keeps a member's fingerprint and patches it, and the next script finds the fingerprint as kept.

The patches change identities only, never behaviour (a method wrapped in one that calls it, a function's
code, defaults or keyword defaults replaced by equal copies, a new attribute on a class), so that a daemon
whose sweep missed one still serves: the check of the next script is what fails.

A member is a path of steps from a module: ``["module", name]`` first, then ``["attr", name]`` (a binding of
a module or a class's own entry) or ``["base", index]`` (a class's direct base).
"""

from __future__ import annotations

import json
import random
import textwrap

LISTER = '''
import json
import sys
import types

OWN = ("vexo_lanthor", "astroid", "__main__", "__mp_main__", "importlib", "_frozen_importlib",
       "_frozen_importlib_external")


def changeable(value):
    return isinstance(value, type) and not value.__flags__ & (1 << 8)


members = set()
for name, module in list(sys.modules.items()):
    if type(module) is not types.ModuleType or name.partition(".")[0] in OWN or name in OWN:
        continue
    for binding, value in list(vars(module).items()):
        if binding.startswith("__"):
            continue
        path = [["module", name], ["attr", binding]]
        if type(value) is types.FunctionType and getattr(value, "__module__", None) == name:
            members.add(json.dumps(path))
        elif changeable(value) and getattr(value, "__module__", None) == name:
            members.add(json.dumps(path))
            for index, base in enumerate(value.__bases__):
                if changeable(base) and base is not object:
                    members.add(json.dumps(path + [["base", index]]))
            for attribute, held in list(vars(value).items()):
                if type(held) is types.FunctionType and not attribute.startswith("__"):
                    members.add(json.dumps(path + [["attr", attribute]]))
with open(LISTED, "w", encoding="utf-8") as listed:
    json.dump(sorted(members), listed)
'''

# Reads a member and its fingerprint (the identities of what the sweep must put back), checks the member
# patched before (if any) against the fingerprint kept of it, then keeps and patches the next one (if any).
PATCHER = '''
import json
import sys
import types

CHECK, PATCH, KEPT, INDEX = {check!r}, {patch!r}, {kept!r}, {index!r}


def member(path):
    value = sys.modules[path[0][1]]
    for step, key in path[1:]:
        value = vars(value)[key] if step == "attr" else value.__bases__[key]
    return value


def fingerprint(value):
    if type(value) is types.FunctionType:
        return [id(value.__code__), id(value.__defaults__), id(value.__kwdefaults__)]
    return sorted([key, id(held)] for key, held in vars(value).items())


if CHECK is not None:
    with open(KEPT, encoding="utf-8") as kept_file:
        kept = json.load(kept_file)
    now = fingerprint(member(CHECK))
    assert now == kept, f"{{CHECK}} was not put back: {{[entry for entry in now if entry not in kept]}}"

if PATCH is not None:
    value = member(PATCH)
    with open(KEPT, "w", encoding="utf-8") as kept_file:
        json.dump(fingerprint(value), kept_file)
    if type(value) is types.FunctionType:
        kind = INDEX % 3
        if kind == 1 and value.__defaults__ is not None:
            value.__defaults__ = tuple(list(value.__defaults__))
        elif kind == 2 and value.__kwdefaults__ is not None:
            value.__kwdefaults__ = dict(value.__kwdefaults__)
        else:
            value.__code__ = value.__code__.replace()
    else:
        methods = sorted(key for key, held in vars(value).items()
                         if type(held) is types.FunctionType and not key.startswith("__"))
        if INDEX % 2 and methods:
            original = vars(value)[methods[0]]

            def wrapped(*args, _original=original, **kwargs):
                return _original(*args, **kwargs)

            setattr(value, methods[0], wrapped)
        else:
            value.vexo_sweep_added = INDEX
'''


def _in_a_function(source: str) -> str:
    """`source` run inside a function: the script leaves no values of its own for the scan to record."""
    return f"def _run():\n{textwrap.indent(source, '    ')}\n\n_run()\ndel _run\n"


def lister(listed: str) -> str:
    """The script that writes the listed members, as JSON, to the file ``listed``."""
    return _in_a_function(f"LISTED = {listed!r}\n" + LISTER)


def sample(listed: list[str], count: int) -> list[list[list]]:
    """`count` members of the listed ones, drawn the same way from the same list; a class's bases and
    functions are among what is drawn from."""
    chosen = random.Random(2027).sample(listed, min(count, len(listed)))
    return [json.loads(entry) for entry in chosen]


def patcher(check: list | None, patch: list | None, kept: str, index: int) -> str:
    """The script that checks ``check`` against its kept fingerprint and patches ``patch``."""
    return _in_a_function(PATCHER.format(check=check, patch=patch, kept=kept, index=index))
