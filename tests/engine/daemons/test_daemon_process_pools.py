"""A daemon child driven over ZeroMQ scans scripts with process pools: a `Pool.map`, a `ProcessPoolExecutor`
and a spawn context's pool give their lineage with the parent's objects; a notebook that starts spawned
processes (which could not import it) is refused by name; the daemon answers the next request either way."""

import json
import shutil

import pytest
from support import scripts

from vexo_lanthor.engine.daemons._extension_stand_in import scan_request

NOTEBOOK_CELLS = [
    "import multiprocessing\nimport pandas as pd\n",
    "def doubled(value):\n    return value * 2\n",
    "prices = pd.DataFrame({'price': [1.0, 2.5, 4.0]})\n"
    "with multiprocessing.get_context('spawn').Pool(2) as pool:\n"
    "    doubled_prices = pool.map(doubled, prices['price'])\n",
]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pools")
    for name in ("stores_pool_map", "sensors_process_pool", "visits_spawn_pool"):
        shutil.copy(scripts.path_of(name), folder / f"{name}.py")
    cells = [{"cell_type": "code", "metadata": {}, "execution_count": None, "outputs": [], "source": source}
             for source in NOTEBOOK_CELLS]
    (folder / "prices.ipynb").write_text(json.dumps({"cells": cells, "metadata": {}, "nbformat": 4,
                                                     "nbformat_minor": 5}), encoding="utf-8")
    return folder


def labels_of(reply):
    return {record.get("label") for record in json.loads(reply["result"])["objects"]}


@pytest.mark.slow
@pytest.mark.parametrize("name, recorded", [
    ("stores_pool_map", {"sales", "totals"}),
    ("sensors_process_pool", {"readings", "cleaned", "spread"}),
    ("visits_spawn_pool", {"visits", "by_week"}),
])
def test_a_pool_script_scans_with_its_objects(daemon, work, name, recorded):
    path = str(work / f"{name}.py")
    lineage = daemon.ask(scan_request(path, workspace=work), "df_lineage", 300, filename=path)
    assert lineage["scan_error"] is None
    assert recorded <= labels_of(lineage)
    assert daemon.reply("recommendations", 300, filename=path)["result"]
    daemon.ping()


@pytest.mark.slow
def test_a_notebook_starting_spawned_processes_is_refused_by_name_and_the_daemon_goes_on(daemon, work):
    path = str(work / "prices.ipynb")
    lineage = daemon.ask(scan_request(path, workspace=work), "df_lineage", 300, filename=path)
    error = lineage["scan_error"]
    assert error["type"] == "ScriptProcessError" and "'spawn' or 'forkserver'" in error["message"]
    assert "prices" in labels_of(lineage)
    daemon.reply("recommendations", 300, filename=path)
    daemon.ping()
    # The daemon still scans a pool script after it.
    again = str(work / "stores_pool_map.py")
    assert daemon.ask(scan_request(again, workspace=work), "df_lineage", 300, filename=again)["scan_error"] is None
