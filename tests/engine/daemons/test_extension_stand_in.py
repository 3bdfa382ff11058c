"""The extension's side of the daemon as the main job and the tests use it: no leaked files, the user's Spark
interpreter kept."""

import os
import sys

import pytest

from vexo_lanthor.engine.daemons import _extension_stand_in
from vexo_lanthor.engine.daemons._extension_stand_in import DaemonChild
from vexo_lanthor.engine.daemons.full import daemon


def test_every_start_attempt_closes_the_output_files_of_the_one_before(tmp_path, monkeypatch):
    """A child that ends saying its port was taken is started again on a new port, three times at most."""
    opened = []
    launch = DaemonChild.launch

    def recording(self, port):
        launch(self, port)
        opened.append((self._out, self._err))

    monkeypatch.setattr(DaemonChild, "launch", recording)
    monkeypatch.setattr(DaemonChild, "command", lambda self, port: [
        sys.executable, "-c", f"print('ZMQ Error Address already in use raised while trying to bind to port {port}')"])
    child = DaemonChild(tmp_path)
    try:
        with pytest.raises(AssertionError, match="the daemon did not start"):
            child.start()
    finally:
        child.close()
    assert len(opened) == 3
    assert all(handle.closed for pair in opened for handle in pair)


@pytest.mark.parametrize("chosen", [None, "/opt/their/python3"])
def test_the_daemon_keeps_the_users_spark_interpreter(monkeypatch, chosen):
    for name in ("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON"):
        if chosen is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, chosen)
    daemon.use_this_python_for_spark()
    assert os.environ["PYSPARK_PYTHON"] == os.environ["PYSPARK_DRIVER_PYTHON"] == (chosen or sys.executable)


def test_the_child_gets_the_callers_spark_interpreter(tmp_path, monkeypatch):
    monkeypatch.setenv("PYSPARK_PYTHON", "/opt/their/python3")
    assert _extension_stand_in.child_env(tmp_path)["PYSPARK_PYTHON"] == "/opt/their/python3"


def test_the_child_imports_the_package_by_the_path_this_process_took(tmp_path, monkeypatch):
    """Through a linked folder (a linked virtual environment), the child's import path keeps the link: with it
    resolved the child would load its libraries from outside the library folders its scanner skips."""
    real = tmp_path / "real"
    (real / "vexo_lanthor").mkdir(parents=True)
    (real / "vexo_lanthor" / "__init__.py").write_text("")
    linked = tmp_path / "linked"
    linked.symlink_to(real, target_is_directory=True)
    monkeypatch.setattr(_extension_stand_in.vexo_lanthor, "__file__", str(linked / "vexo_lanthor" / "__init__.py"))
    assert _extension_stand_in.child_env(tmp_path / "child")["PYTHONPATH"].split(os.pathsep)[0] == str(linked)
