"""Every module of the package imports first, alone, as the first module of the package a process loads.

Importing modules one after another in one process hides import cycles: the first import pulls in the
cycle's other members in a working order.  Here each module is imported by a child forked from one parent
that has loaded the third-party libraries the package uses and no module of the package: as far as the
package goes, each child is a fresh interpreter (tests/support/import_each.py).
"""

import ast
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import vexo_lanthor

pytestmark = pytest.mark.timeout(900)

PACKAGE_DIR = Path(vexo_lanthor.__file__).parent
IMPORT_EACH = Path(__file__).parent / "support" / "import_each.py"
# The bundled example script runs its job when imported.  (The main job's module runs nothing on import:
# its sections are in vexo_lanthor._tour.)
SKIP = {"vexo_lanthor.data.examples.credit_pipeline"}


def module_names(root: Path) -> list[str]:
    names = []
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        name = ".".join(parts)
        if name not in SKIP and "__pycache__" not in parts:
            names.append(name)
    return names


def third_party_imports(root: Path) -> list[str]:
    """Every module outside the package that an absolute import in one of its modules names (for
    ``from a.b import c`` both ``a.b`` and ``a.b.c``, which may be a module)."""
    found = set()
    for path in root.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                found.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                found.add(node.module)
                found.update(f"{node.module}.{alias.name}" for alias in node.names if alias.name != "*")
    ours = (root.name, "__future__", "__main__")
    return sorted(name for name in found if name.split(".")[0] not in ours)


def with_import_path(folder: Path) -> dict:
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))}


def import_each(root: Path, modules: list[str], timeout: float = 120.0) -> list[dict]:
    """Failures of importing each module first in a child of one prepared parent (started fresh here)."""
    result = subprocess.run(
        [sys.executable, str(IMPORT_EACH), "--package", root.name, "--preload", ",".join(third_party_imports(root)),
         "--timeout", str(timeout)],
        input="\n".join(modules), cwd=root.parent, env=with_import_path(root.parent), capture_output=True,
        text=True, timeout=timeout + 600)
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def test_every_module_imports_first():
    failures = import_each(PACKAGE_DIR, module_names(PACKAGE_DIR))
    assert not failures, "\n".join(f"{f['module']}: {' | '.join(f['error'])}" for f in failures)


def test_the_package_root_imports_in_a_fresh_interpreter():
    result = subprocess.run([sys.executable, "-c", "import vexo_lanthor"], cwd=PACKAGE_DIR.parent,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


def test_a_planted_cycle_and_a_hang_are_caught(tmp_path):
    """A cycle that works when entered from one side, a module that never finishes importing."""
    package = tmp_path / "planted"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "first.py").write_text("VALUE = 1\n\nfrom planted.second import helper  # noqa: E402\n")
    (package / "second.py").write_text("from planted.first import VALUE\n\n\ndef helper():\n    return VALUE\n")
    (package / "stuck.py").write_text("import time\n\ntime.sleep(600)\n")
    (package / "fine.py").write_text("import json\n")
    failures = {f["module"]: f["error"] for f in import_each(package, module_names(package), timeout=2.0)}
    # Entered from "first", the cycle works; entered from "second", "first" asks "second" for a name it has
    # not made yet.
    assert set(failures) == {"planted.second", "planted.stuck"}
    assert "ImportError" in failures["planted.second"][-1]
    assert failures["planted.stuck"] == ["no result after 2 s"]


def test_a_library_that_loads_the_package_is_refused(tmp_path):
    """The parent must not hold a module of the package: a preloaded library that imports it stops the run."""
    package = tmp_path / "planted"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (tmp_path / "eager_library.py").write_text("import planted\n")
    result = subprocess.run([sys.executable, str(IMPORT_EACH), "--package", "planted", "--preload", "eager_library"],
                            input="planted\n", cwd=tmp_path, env=with_import_path(tmp_path), capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 3
    assert "planted" in result.stderr
