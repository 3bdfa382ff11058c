"""A script that imports a heavy library for the first time in the process (a fresh daemon child, a user's
first scan) records its bindings after the import as any other script does: every value of a recorded
kind bound at a line has its state there, with the states of what the line read as its parents.

Such an import runs text the library makes for itself (a named tuple's `__new__`, a generated `__init__`,
a module made from a string) under the same file name as the script's text ("<string>"): only the
script's own code is the script's. Each cell runs in a fresh interpreter, so that the import really is the
first, and the child checks that the library was not loaded before its scan."""

import importlib.util
import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from support.code_scanner import monitoring_scan, shared_scanner, trace_hook_scan

from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

# The libraries, as the script imports them, and the modules that must not be loaded before its scan.
LIBRARIES = {
    "scikit-learn pieces": ("from sklearn.linear_model import LogisticRegression\n"
                            "from sklearn.pipeline import make_pipeline\n"
                            "from sklearn.preprocessing import StandardScaler\n", "sklearn"),
    "scipy.stats": ("from scipy import stats\n", "scipy.stats"),
    "statsmodels": ("import statsmodels.api as sm\n", "statsmodels"),
    "pandas' styler": ("import pandas.io.formats.style\n", "pandas.io.formats.style"),
}

# The bindings after the import: a library function's result, a slice, a mask, a fancy index, a method's
# result and a tuple split; (name, its line's text, the names whose states are its parents).
BINDINGS = [
    ("src", "src = np.linspace(0.0, 1.0, 60).reshape(20, 3)", ()),
    ("part", "part = src[:12]", ("src",)),
    ("mask", "mask = part[:, 0] > 0.2", ("part",)),
    ("picked", "picked = part[[1, 3, 5]]", ("part",)),
    ("copied", "copied = part.copy()", ("part",)),
    ("head", "head, tail = src[:5], src[5:]", ("src",)),
    ("tail", None, ("src",)),
]

PLACES = ("module level", "in a function")


# Text the script has made and runs before and after its bindings, as a library's import and its calls do:
# a named tuple's `__new__`, a data class's generated methods, a function made from a string in a namespace
# of its own. (What it makes first, what runs the made text again after the bindings.)
MAKERS = {
    "a named tuple": ("from collections import namedtuple\nPair = namedtuple('Pair', 'left right')\n"
                      "pair = Pair(1, 2)\n", "again = Pair(3, 4)\n"),
    "a data class": ("from dataclasses import dataclass, field\n@dataclass\nclass Box:\n    size: int = 0\n"
                     "    sides: list = field(default_factory=list)\nbox = Box(3)\n", "again = Box(4) == box\n"),
    # Its generated methods' text runs longer than the script.
    "a wide data class": ("from dataclasses import make_dataclass\n"
                          "Wide = make_dataclass('Wide', [(f'f{k}', int, k) for k in range(30)])\nwide = Wide()\n",
                          "again = Wide(f3=1) == wide\n"),
    "a function made from text": ("namespace = {}\nexec('def made(a, b=2):\\n    return a + b\\n', namespace)\n"
                                  "made = namespace['made'](1)\n", "again = namespace['made'](3)\n"),
}


def script(library, place):
    """The script's text and each binding's line, after the import of ``library`` (or what a maker makes)."""
    head, tail = (LIBRARIES[library][0], "") if library in LIBRARIES else MAKERS[library]
    head = "import numpy as np\n" + head
    body = [text for _name, text, _parents in BINDINGS if text is not None]
    if place == "module level":
        text = head + "\n".join(body) + "\n" + tail
        first = head.count("\n") + 1
    else:
        text = head + "def build():\n" + "".join(f"    {line}\n" for line in body) + (
            "    return src, part, mask, picked, copied, head, tail\n") + "out = build()\n" + tail
        first = head.count("\n") + 2
    lines, line = {}, first - 1
    for name, text_of, _parents in BINDINGS:
        if text_of is not None:
            line += 1
        lines[name] = line
    return text, lines


# Runs in the child: the scan, then each state's (kind, line, name, parents' (line, name)) as JSON.
CHILD = textwrap.dedent("""
    import json, os, sys, tempfile
    scanner_kind, text, library = json.loads(sys.stdin.read())
    from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
    from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
    from vexo_lanthor.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation
    shared = DebuggerCodeScanner()
    os.chdir(tempfile.mkdtemp())
    loaded_before = library in sys.modules
    scan_globals = {"__name__": "__main__", "__file__": os.path.abspath("first_import.py")}
    if scanner_kind == "monitoring":
        result = shared.scan_code(text, scan_globals=scan_globals)
    else:
        if scanner_kind == "tracer":
            scanner = TracerScannerImplementation(skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                                                  user_code_cache=dict(shared.user_code_cache))
        else:
            scanner = ProfilerScannerImplementation(skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                                                    user_code_cache=dict(shared.user_code_cache))
            scanner.native_profile_steps = scanner.quick_statement_steps = scanner_kind == "profile hook, native"
        result = scanner.scan(text, scan_globals=scan_globals)
    states = [[type(state).__name__, state.line_no, state.state_name,
               [[parent.line_no, parent.state_name] for parent in state.parent]]
              for state in result.values]
    print(json.dumps({"loaded_before": loaded_before, "errors": result.scan_errors, "states": states}))
""")

SCANNERS = ("monitoring", "profile hook, native", "profile hook, Python", "tracer")
ROOT = Path(__file__).resolve().parents[4]


def scan_in_a_fresh_process(scanner_kind, text, library):
    done = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([scanner_kind, text, library]),
                          capture_output=True, text=True, timeout=600, cwd=ROOT)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def scan_in_this_process(scanner_kind, text, folder):
    """The scan's outcome in the form the child prints, of a scan in the test process."""
    scan_globals = {"__name__": "__main__", "__file__": str(folder / "made_text.py")}
    if scanner_kind == "monitoring":
        result = monitoring_scan(text, scan_globals)
    elif scanner_kind == "tracer":
        result = trace_hook_scan(text, scan_globals)
    else:
        shared = shared_scanner()
        scanner = ProfilerScannerImplementation(skip_module_paths=shared.MODULE_PATHS_TO_SKIP,
                                                user_code_cache=dict(shared.user_code_cache))
        scanner.native_profile_steps = scanner.quick_statement_steps = scanner_kind == "profile hook, native"
        result = scanner.scan(text, scan_globals=scan_globals)
    states = [[type(state).__name__, state.line_no, state.state_name,
               [[parent.line_no, parent.state_name] for parent in state.parent]] for state in result.values]
    return {"loaded_before": False, "errors": result.scan_errors, "states": states}


def check_bindings(outcome, lines):
    assert not outcome["loaded_before"], "the library was loaded before the scan: its import is not the first"
    assert outcome["errors"] is None
    states = [(line, name, parents) for kind, line, name, parents in outcome["states"] if kind == "NumpyArrayState"]
    for name, _text, parent_names in BINDINGS:
        at_line = [parents for line, state_name, parents in states if line == lines[name] and state_name == name]
        assert at_line, f"{name!r} has no state at its line {lines[name]}: {states}"
        for parent in parent_names:
            assert [lines[parent], parent] in at_line[0], (
                f"{name!r} at line {lines[name]} has not {parent!r}'s state among its parents: {at_line[0]}")


def _installed(library):
    return importlib.util.find_spec(LIBRARIES[library][1].split(".")[0]) is not None


# A cell of each scanner, at module level (where the profile hook lost its bindings): the quick sample. The
# whole product is slow (each cell imports its library afresh under a scanner, 3-5 s).
QUICK = [("scipy.stats", "module level", "profile hook, native"),
         ("scikit-learn pieces", "module level", "profile hook, Python"),
         ("pandas' styler", "module level", "monitoring"),
         ("scipy.stats", "in a function", "tracer")]


@pytest.mark.parametrize(("library", "place", "scanner_kind"), QUICK)
def test_bindings_after_a_first_import_have_their_states(library, place, scanner_kind):
    text, lines = script(library, place)
    check_bindings(scan_in_a_fresh_process(scanner_kind, text, LIBRARIES[library][1]), lines)


@pytest.mark.slow
@pytest.mark.parametrize("scanner_kind", SCANNERS)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("library", LIBRARIES)
def test_every_binding_after_a_first_import_has_its_state(library, place, scanner_kind):
    if not _installed(library):
        pytest.skip(f"{LIBRARIES[library][1]} is not installed")
    text, lines = script(library, place)
    check_bindings(scan_in_a_fresh_process(scanner_kind, text, LIBRARIES[library][1]), lines)


@pytest.mark.parametrize("scanner_kind", SCANNERS)
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("maker", MAKERS)
def test_bindings_after_text_the_script_made_run_have_their_states(tmp_path, monkeypatch, maker, place,
                                                                   scanner_kind):
    monkeypatch.chdir(tmp_path)
    text, lines = script(maker, place)
    check_bindings(scan_in_this_process(scanner_kind, text, tmp_path), lines)
