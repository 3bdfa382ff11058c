"""Kernel wrappers take arrays and return arrays: none of them imports the library, the engine,
the agents or the Spark code above it (not even inside a function)."""

import ast
from pathlib import Path

import pytest

import vexo_lanthor.kernels

KERNELS = Path(vexo_lanthor.kernels.__file__).parent
FORBIDDEN = ("vexo_lanthor.core", "vexo_lanthor.engine", "vexo_lanthor.agent", "vexo_lanthor.spark")


def imported_modules(source: str, package: str) -> list[str]:
    """Every module an import statement of ``source`` names, relative imports resolved against ``package``."""
    found = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found.extend(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                module = ".".join(base + ([node.module] if node.module else []))
            else:
                module = node.module or ""
            found.append(module)
            # "from vexo_lanthor import core" names the package through its member.
            found.extend(f"{module}.{alias.name}" for alias in node.names)
    return found


def forbidden_imports(source: str, package: str = "vexo_lanthor.kernels") -> list[str]:
    return sorted({m for m in imported_modules(source, package)
                   if any(m == f or m.startswith(f + ".") for f in FORBIDDEN)})


@pytest.mark.parametrize("path", sorted(KERNELS.glob("*.py")), ids=lambda p: p.name)
def test_kernel_wrappers_import_nothing_above_them(path):
    assert forbidden_imports(path.read_text()) == [], f"{path.name} imports code above the kernels"


@pytest.mark.parametrize("source, found", [
    ("import numpy as np\nfrom vexo_lanthor import _native", []),
    ("def f():\n    from vexo_lanthor.core.measures import measures",
     ["vexo_lanthor.core.measures", "vexo_lanthor.core.measures.measures"]),
    ("import vexo_lanthor.engine.db", ["vexo_lanthor.engine.db"]),
    ("from vexo_lanthor import spark", ["vexo_lanthor.spark"]),
    ("from ..agent import chat", ["vexo_lanthor.agent", "vexo_lanthor.agent.chat"]),
    ("from . import sweep", []),
])
def test_the_walk_finds_every_form_of_import(source, found):
    assert forbidden_imports(source) == found
