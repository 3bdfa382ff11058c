"""Sessions of the main job and the benchmarks: the master setting and its refusals (no JVM is started here)."""

import pytest

from vexo_lanthor.spark import _session


@pytest.mark.parametrize("value, master", [(None, "local[2]"), ("", "local[2]"), (" local[4] ", "local[4]"),
                                           ("spark://head:7077", "spark://head:7077")])
def test_master_setting(monkeypatch, value, master):
    if value is None:
        monkeypatch.delenv("VEXO_SPARK_MASTER", raising=False)
    else:
        monkeypatch.setenv("VEXO_SPARK_MASTER", value)
    assert _session.spark_master() == master


@pytest.mark.parametrize("call", [
    lambda: _session.spark_master(),
    lambda: _session.build_session("sc://localhost:15002", "refused"),
])
def test_spark_connect_is_refused(monkeypatch, call):
    monkeypatch.setenv("VEXO_SPARK_MASTER", "sc://localhost:15002")
    with pytest.raises(ValueError, match="^Spark Connect is not supported: the Spark datasets need a classic session.$"):
        call()


@pytest.mark.parametrize("master, cores", [("local", 1), ("local[3]", 3), ("local[2,4]", 2), ("local[*]", 6),
                                           ("local-cluster[2,1,1024]", None), ("yarn", None)])
def test_local_worker_threads(master, cores, monkeypatch):
    monkeypatch.setattr(_session.os, "process_cpu_count", lambda: 6)
    assert _session._local_cores(master) == cores


def test_java_is_found_on_the_path_or_under_java_home(monkeypatch, tmp_path):
    monkeypatch.setattr(_session.shutil, "which", lambda name: None)
    monkeypatch.setenv("JAVA_HOME", str(tmp_path))
    assert "no Java runtime" in _session.java_missing()
    java = tmp_path / "bin" / "java"
    java.parent.mkdir()
    java.write_text("#!/bin/sh\n")
    java.chmod(0o755)
    assert _session.java_missing() is None


def test_sessions_start_python_workers_on_this_interpreter(monkeypatch):
    import sys
    from types import SimpleNamespace

    import pyspark.sql

    class Builder:
        def __getattr__(self, name):  # master, appName, config: each hands the builder back
            return lambda *args: self

        def getOrCreate(self):
            return SimpleNamespace(sparkContext=SimpleNamespace(setLogLevel=lambda level: None))

    monkeypatch.setattr(pyspark.sql, "SparkSession", SimpleNamespace(builder=Builder()))
    monkeypatch.delenv("PYSPARK_PYTHON", raising=False)
    monkeypatch.setenv("SPARK_LOCAL_IP", "127.0.0.1")
    _session.build_session("local[2]", "no JVM")
    # The context reads the workers' interpreter from the environment, not from the session's settings.
    assert _session.os.environ["PYSPARK_PYTHON"] == sys.executable
