"""Lower layers of the package load nothing of the layers above them.

Every import statement of every module counts, at any depth (inside functions and under TYPE_CHECKING
too), and so does every call of `import_module` with a module name written in the module: `kernels`
imports only the native core, `core` no `engine`, `agent`, `spark` or `_tour` module, `engine` and `agent`
no `_tour` module, `spark` no `engine` or `agent` module, and nothing but `__main__` imports `_tour`. No
modules import each other around a circle, except the few listed with their reasons.

The native tree screen serves the trees (each tree class says how it is screened), so it imports none of
them; the metric pipelines test thresholds with a leaf module, so loading one loads no snapshot scan and no
store; the SQL store's common part takes its ids from a leaf module, not from the model wrappers.
"""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import vexo_lanthor

PACKAGE_DIR = Path(vexo_lanthor.__file__).parent


def loaded_by(modules: list[str]) -> list[str]:
    """The package's modules loaded by importing ``modules`` in a fresh interpreter."""
    code = ("import importlib, sys\nfor name in sys.argv[1:]:\n    importlib.import_module(name)\n"
            "print('\\n'.join(sorted(n for n in sys.modules if n.startswith('vexo_lanthor'))))")
    result = subprocess.run([sys.executable, "-c", code, *modules], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_the_tree_screen_imports_no_tree_module():
    algorithms = PACKAGE_DIR / "core" / "algorithms"
    imported = GRAPH["vexo_lanthor.core.algorithms._issue_screen"]
    trees = {f"vexo_lanthor.core.algorithms.{path.stem}" for path in algorithms.glob("*.py")
             if path.stem not in ("__init__", "_issue_screen", "_node_values")}
    assert not imported & trees


def test_every_tree_the_screen_serves_says_how_it_is_screened():
    from vexo_lanthor.core.algorithms.decisiontree import (CorrelationIssueDecisionTree, ProxyIssueDecisionTree,
                                                           SkewIssueDecisionTree, VexoBaseIssueDecisionTree)
    from vexo_lanthor.core.algorithms.eda_decisiontree import VexoBaseEDADecisionTree, VexoEDADecisionTree

    class CustomSkew(SkewIssueDecisionTree):
        pass

    families = {tree: getattr(tree, "screen_family", None) for tree in (
        VexoBaseIssueDecisionTree, ProxyIssueDecisionTree, CorrelationIssueDecisionTree, SkewIssueDecisionTree,
        CustomSkew, VexoBaseEDADecisionTree, VexoEDADecisionTree)}
    assert families == {VexoBaseIssueDecisionTree: "issue", ProxyIssueDecisionTree: "proxy",
                        CorrelationIssueDecisionTree: "correlation", SkewIssueDecisionTree: "skew",
                        CustomSkew: "skew", VexoBaseEDADecisionTree: None, VexoEDADecisionTree: "eda"}


@pytest.mark.slow
@pytest.mark.parametrize("pipelines", [
    ["vexo_lanthor.core.pipelines.identify_metric_issues_pipeline"],
    sorted(f"vexo_lanthor.core.pipelines.{path.stem}" for path in (PACKAGE_DIR / "core" / "pipelines").glob("*.py")),
], ids=["one metric pipeline", "every pipeline module"])
def test_pipelines_load_no_snapshot_module_and_no_store(pipelines):
    loaded = loaded_by(pipelines)
    assert set(pipelines) <= set(loaded)
    assert not [name for name in loaded if name.startswith(("vexo_lanthor.core.snapshots", "vexo_lanthor.core.db"))
                or name == "vexo_lanthor._sqlstore"]


def test_the_threshold_helpers_keep_their_old_import_path():
    from vexo_lanthor.core import threshold_intervals
    from vexo_lanthor.core.snapshots.snapshot_scans import threshold_testing

    for name in ("chosen_interval", "cut_issues", "issue_names", "metric_filter_list", "outside_issue_name",
                 "tested_bounds"):
        assert getattr(threshold_testing, name) is getattr(threshold_intervals, name)


def test_the_sql_store_loads_nothing_of_the_analysis_library():
    loaded = loaded_by(["vexo_lanthor._sqlstore"])
    assert not [name for name in loaded if name.startswith("vexo_lanthor.core")]


# ---------------------------------------------------------------------------------------------- layers

PACKAGE = "vexo_lanthor"
NATIVE = "vexo_lanthor._native"


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE_DIR.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


MODULES = {module_name(path): path for path in sorted(PACKAGE_DIR.rglob("*.py"))}


def module_texts(tree: ast.Module) -> dict[str, str]:
    """The names the module binds once, at its top level, to a text (``FIREWALL_MODULE = "vexo_lanthor..."``)."""
    bound: dict[str, list[object]] = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            value = node.value.value if isinstance(node.value, ast.Constant) else None
            bound.setdefault(node.targets[0].id, []).append(value)
    return {name: values[0] for name, values in bound.items() if len(values) == 1 and isinstance(values[0], str)}


def literal_import_module(node: ast.AST, texts: dict[str, str]) -> str | None:
    """The module of a call ``import_module(...)`` (or ``importlib.import_module(...)``) whose argument is a
    text, or a name the module binds to one (`module_texts`); else None."""
    if not isinstance(node, ast.Call) or not node.args:
        return None
    function = node.func
    called = function.id if isinstance(function, ast.Name) else getattr(function, "attr", None)
    if called != "import_module":
        return None
    first = node.args[0]
    if isinstance(first, ast.Constant) and isinstance(first.value, str):
        return first.value
    return texts.get(first.id) if isinstance(first, ast.Name) else None


def imported_package_modules(source: str, name: str, is_package: bool, known: set[str]) -> set[str]:
    """The modules of the package that the import statements of ``source`` (module ``name``) name, at any
    depth: ``from a import b`` gives ``a.b`` when that is a module (the native core counts as one), else
    ``a``; relative imports resolved; a call of ``import_module`` with a literal module name (or a name the
    module binds to one) counts as an import of it; modules outside the package left out."""
    package = name if is_package else name.rpartition(".")[0]
    found = set()
    tree = ast.parse(source)
    texts = module_texts(tree)
    for node in ast.walk(tree):
        if (module := literal_import_module(node, texts)) is not None:
            found.add(module)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                base = f"{parent}.{base}" if base else parent
            for alias in node.names:
                member = f"{base}.{alias.name}"
                found.add(member if member in known else base)
    return {module for module in found if module in known and module != name}


def import_graph() -> dict[str, set[str]]:
    known = set(MODULES) | {NATIVE}
    graph = {name: imported_package_modules(path.read_text(encoding="utf-8"), name, path.name == "__init__.py",
                                            known)
             for name, path in MODULES.items()}
    graph[NATIVE] = set()
    return graph


GRAPH = import_graph()


def within(module: str, *packages: str) -> bool:
    return any(module == f"{PACKAGE}.{p}" or module.startswith(f"{PACKAGE}.{p}.") for p in packages)


# layer -> (the modules it holds, the test of an imported module it must not import)
LAYERS = {
    "kernels": (lambda m: within(m, "kernels"), lambda d: d != NATIVE and not within(d, "kernels")),
    "core": (lambda m: within(m, "core"), lambda d: within(d, "engine", "agent", "spark", "_tour")),
    "engine": (lambda m: within(m, "engine"), lambda d: within(d, "_tour")),
    "agent": (lambda m: within(m, "agent"), lambda d: within(d, "_tour")),
    "spark": (lambda m: within(m, "spark"), lambda d: within(d, "engine", "agent", "_tour")),
    "all but the main job": (lambda m: not within(m, "_tour") and m != f"{PACKAGE}.__main__",
                             lambda d: within(d, "_tour")),
}


def upward_imports(graph: dict[str, set[str]], layer: str) -> list[str]:
    holds, forbidden = LAYERS[layer]
    return sorted(f"{module} -> {imported}" for module, imports in graph.items() if holds(module)
                  for imported in imports if forbidden(imported))


@pytest.mark.parametrize("layer", LAYERS)
def test_no_layer_imports_a_layer_above_it(layer):
    assert any(LAYERS[layer][0](module) for module in GRAPH), f"no module of {layer}"
    assert upward_imports(GRAPH, layer) == []


def circles(graph: dict[str, set[str]]) -> list[frozenset[str]]:
    """The groups of modules that import each other around a circle (strongly connected, two or more)."""
    order, low, on_stack, stack, found = {}, {}, set(), [], []
    for start in sorted(graph):
        if start in order:
            continue
        # Tarjan's search, with an explicit stack of (module, the imports still to visit).
        work = [(start, iter(sorted(graph[start])))]
        order[start] = low[start] = len(order)
        stack.append(start)
        on_stack.add(start)
        while work:
            module, pending = work[-1]
            nxt = next(pending, None)
            if nxt is not None:
                if nxt not in order:
                    order[nxt] = low[nxt] = len(order)
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(graph[nxt]))))
                elif nxt in on_stack:
                    low[module] = min(low[module], order[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[module])
            if low[module] == order[module]:
                group = set()
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.add(member)
                    if member == module:
                        break
                if len(group) > 1:
                    found.append(frozenset(group))
    return found


def _modules(*names: str) -> frozenset[str]:
    return frozenset(f"{PACKAGE}.{name}" for name in names)


# The circles the package's own module layout makes; a new one fails until it is cut or listed here.
KNOWN_CIRCLES = {
    _modules("core.db.models", "core.db.models.project", "core.db.models.user", "core.db.models.session",
             "core.db.migrate"):
        "the store models: the package `core.db.models` gathers the record classes, the first session of a "
        "process migrates the store, and the migration keeps its bookkeeping in model records",
    _modules("core.store", "core.pipelines.pipeline"):
        "store and pipeline: a pipeline keeps its results in a `Store`, whose methods take pipelines (named "
        "for type hints only)",
    _modules("core.projects", "core.snapshots.snapshots", "core.snapshots.embeddings_snapshots",
             "core.snapshots.recommender_snapshots", "core.snapshots.timeseries_snapshot"):
        "projects and snapshots: a project hands out the snapshot managers, and a snapshot belongs to its "
        "project (named for type hints only)",
    _modules("engine.implementations.scanner.code_scanner", "engine.implementations.scanner.sys_monitoring_scanner",
             "engine.implementations.scanner.tracer_scanner", "engine.implementations.scanner.capture_steps",
             "engine.implementations.scanner.model_handlers", "engine.implementations.scanner.scan_results",
             "engine.utils.lineage_utils", "engine.utils.dot_to_json"):
        "the scanner and its lineage export: the scan results build their lineage graph with "
        "`engine.utils.lineage_utils`, which writes it as JSON with `dot_to_json`, and `dot_to_json` run as a "
        "program scans a script with the code scanner",
}


def test_no_modules_import_each_other_but_the_known_circles():
    found = {circle: sorted(circle) for circle in circles(GRAPH)}
    new = [members for circle, members in found.items() if circle not in KNOWN_CIRCLES]
    gone = [KNOWN_CIRCLES[circle] for circle in KNOWN_CIRCLES if circle not in found]
    assert new == [], "modules that import each other around a circle"
    assert gone == [], "listed circles that are no longer there (take them off the list)"


@pytest.mark.parametrize("source, found", [
    ("import numpy\nfrom vexo_lanthor import _native", {NATIVE}),
    ("def f():\n    from vexo_lanthor.core.measures import measures", {"vexo_lanthor.core.measures.measures"}),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from vexo_lanthor.spark._columns import column",
     {"vexo_lanthor.spark._columns"}),
    ("import vexo_lanthor.engine.db", {"vexo_lanthor.engine.db"}),
    ("from ..agent import providers", {"vexo_lanthor.agent.providers"}),
    ("from .sweep import quantile_grid", {"vexo_lanthor.kernels.sweep"}),
    ("from vexo_lanthor.kernels.counts import count_codes", {"vexo_lanthor.kernels.counts"}),
    ("import importlib\ndef f():\n    return importlib.import_module('vexo_lanthor.core.config')",
     {"vexo_lanthor.core.config"}),
    ("from importlib import import_module\nimport_module(\"vexo_lanthor.kernels.counts\").count_codes",
     {"vexo_lanthor.kernels.counts"}),
    ("import importlib\nNAME = 'vexo_lanthor.core.config'\ndef f():\n    return importlib.import_module(NAME)",
     {"vexo_lanthor.core.config"}),
    ("import importlib\nimportlib.import_module(NAME)\nimportlib.import_module('numpy')\n"
     "TWICE = 'vexo_lanthor.core.config'\nTWICE = 'vexo_lanthor.kernels.counts'\nimportlib.import_module(TWICE)",
     set()),
])
def test_the_import_reader_finds_every_form_of_import(source, found):
    assert imported_package_modules(source, "vexo_lanthor.kernels.text", False, set(MODULES) | {NATIVE}) == found


def test_an_upward_import_and_a_circle_are_found():
    graph = {
        "vexo_lanthor.kernels.sweep": {NATIVE, "vexo_lanthor.kernels.counts"},
        "vexo_lanthor.kernels.counts": {NATIVE, "vexo_lanthor.core.config"},
        "vexo_lanthor.core.config": {"vexo_lanthor.core.datasets.abstract_dataset"},
        "vexo_lanthor.core.datasets.abstract_dataset": {"vexo_lanthor.core.config", "vexo_lanthor.spark._columns"},
        "vexo_lanthor.spark._columns": {"vexo_lanthor.core.config", "vexo_lanthor._tour.spark"},
        "vexo_lanthor._tour.spark": {"vexo_lanthor.spark._columns"},
        "vexo_lanthor.__main__": {"vexo_lanthor._tour.spark"},
        NATIVE: set(),
    }
    assert upward_imports(graph, "kernels") == ["vexo_lanthor.kernels.counts -> vexo_lanthor.core.config"]
    assert upward_imports(graph, "core") == [
        "vexo_lanthor.core.datasets.abstract_dataset -> vexo_lanthor.spark._columns"]
    assert upward_imports(graph, "all but the main job") == ["vexo_lanthor.spark._columns -> vexo_lanthor._tour.spark"]
    assert sorted(sorted(circle) for circle in circles(graph)) == [
        ["vexo_lanthor._tour.spark", "vexo_lanthor.core.config", "vexo_lanthor.core.datasets.abstract_dataset",
         "vexo_lanthor.spark._columns"]]
