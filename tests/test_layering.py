"""Lower layers of the package load nothing of the layers above them.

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


def imported_modules(path: Path) -> set[str]:
    """Every module an import statement of the file names, at any depth of the file (``from a import b``
    gives ``a`` and ``a.b``, which may be a module); relative imports resolved."""
    package = ".".join(path.relative_to(PACKAGE_DIR.parent).with_suffix("").parts[:-1])
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package
                base = f"{parent}.{base}" if base else parent
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
    return found


def loaded_by(modules: list[str]) -> list[str]:
    """The package's modules loaded by importing ``modules`` in a fresh interpreter."""
    code = ("import importlib, sys\nfor name in sys.argv[1:]:\n    importlib.import_module(name)\n"
            "print('\\n'.join(sorted(n for n in sys.modules if n.startswith('vexo_lanthor'))))")
    result = subprocess.run([sys.executable, "-c", code, *modules], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_the_tree_screen_imports_no_tree_module():
    algorithms = PACKAGE_DIR / "core" / "algorithms"
    imported = {name for name in imported_modules(algorithms / "_issue_screen.py")
                if name.startswith("vexo_lanthor.core.algorithms.")}
    trees = {f"vexo_lanthor.core.algorithms.{path.stem}" for path in algorithms.glob("*.py")
             if path.stem not in ("__init__", "_issue_screen", "_recursive_tree")}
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
