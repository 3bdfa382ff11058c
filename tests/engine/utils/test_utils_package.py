import subprocess
import sys
from pathlib import Path

import vexo_lanthor
import vexo_lanthor.engine.utils as utils
from vexo_lanthor.engine.utils import cache_utils, code_utils, semver_pydantic

NAMES = ["VexoSemanticVersion", "create_lineage_graph_from_nodes", "LRUCache", "apply_code_fix", "verify_code"]


def test_public_names():
    assert utils.__all__ == NAMES
    assert utils.LRUCache is cache_utils.LRUCache
    assert utils.apply_code_fix is code_utils.apply_code_fix and utils.verify_code is code_utils.verify_code
    assert utils.VexoSemanticVersion is semver_pydantic.VexoSemanticVersion


def test_lineage_graph_is_reachable_from_the_package():
    from vexo_lanthor.engine.utils import lineage_utils

    assert utils.create_lineage_graph_from_nodes is lineage_utils.create_lineage_graph_from_nodes


def test_star_import_and_unknown_names():
    namespace = {}
    exec("from vexo_lanthor.engine.utils import *", namespace)
    assert sorted(name for name in namespace if not name.startswith("__")) == sorted(NAMES)
    try:
        utils.no_such_name
    except AttributeError as error:
        assert "no_such_name" in str(error)
    else:
        raise AssertionError("missing name resolved")


def test_package_loads_without_the_state_model():
    # The cache and the code-fix helpers must not pull in the scanner's state model (or pydot).
    code = (
        "import sys, vexo_lanthor.engine.utils\n"
        "assert 'vexo_lanthor.engine.entities.scanner' not in sys.modules\n"
        "assert 'pydot' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=Path(vexo_lanthor.__file__).parent.parent)
