"""A daemon child run by the interpreter of an environment made in the project's own folder (``python -m venv
.``): the project's helper modules are the user's code, so a helper edited between two scans is read again."""

import os
import site
import subprocess
import venv

import pytest

from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild, scan_request

pytestmark = [pytest.mark.slow, pytest.mark.timeout(900)]

HELPER = "import pandas as pd\n\n\ndef load():\n    table = pd.DataFrame({{'a': range({rows})}})\n    return table\n"
MAIN = ("import helpers\nframe = helpers.load()\n"
        "with open('rows.txt', 'w') as handle:\n    handle.write(str(len(frame)))\n")


class ProjectDaemon(DaemonChild):
    """A daemon child started by another interpreter, as the extension starts it with the project's own."""

    def __init__(self, folder, python):
        super().__init__(folder)
        self.python = str(python)

    def command(self, publish_port):
        return [self.python, *super().command(publish_port)[1:]]


def test_a_helper_of_a_project_that_is_its_own_environment_is_read_again(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    venv.EnvBuilder(with_pip=False).create(project)
    python = project / "bin" / "python"
    packages = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                              capture_output=True, text=True, check=True, timeout=60).stdout.strip()
    os.makedirs(packages, exist_ok=True)
    # The environment sees this run's installed packages, as one with them installed would.
    with open(os.path.join(packages, "run_packages.pth"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(site.getsitepackages()) + "\n")
    (project / "main.py").write_text(MAIN, encoding="utf-8")
    child = ProjectDaemon(tmp_path / "daemon", python)
    try:
        child.start()
        for rows in (100, 300):
            (project / "helpers.py").write_text(HELPER.format(rows=rows), encoding="utf-8")
            lineage = child.ask(scan_request(project / "main.py", project), "df_lineage", 600,
                                filename=str(project / "main.py"))
            assert lineage["scan_error"] is None, lineage["scan_error"]
            child.reply("recommendations", 600, filename=str(project / "main.py"))
            assert (project / "rows.txt").read_text() == str(rows)
        assert child.exit() == 0
    finally:
        child.close()
