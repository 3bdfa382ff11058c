"""Through a daemon child: the bindings after a script's import of scikit-learn descend from their sources in
the published lineage. (The daemon's own modules may have loaded the library already: the fresh
interpreters of test_first_import_bindings are where the import is surely the first.)"""

import sys
from pathlib import Path

import pytest
from support.code_scanner import lineage_shape, reaches
from support.daemon_walks import fixing_daemon, scanned

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "implementations" / "scanner"))
from test_first_import_bindings import BINDINGS, script  # noqa: E402

pytestmark = [pytest.mark.slow, pytest.mark.timeout(1800)]


@pytest.mark.parametrize("place", ["module level", "in a function"])
def test_bindings_after_a_first_import_through_a_daemon_child(tmp_path, place):
    text, _lines = script("scikit-learn pieces", place)
    with fixing_daemon(tmp_path) as (child, _model, work):
        path, _records = scanned(child, work, "first_import_" + place.replace(" ", "_"), text)
        _objects, edges = lineage_shape(child.reply("df_lineage", 60, filename=path)["result"])
    for name, _text, parents in BINDINGS:
        for parent in parents:
            assert reaches(edges, parent, name), (name, parent, edges)
