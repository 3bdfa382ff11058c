"""Spark sessions for the main job, the benchmarks and the test suite.

The library itself never makes a session: the Spark datasets use the session that is
active in the caller's thread, which on a cluster the user builds. The sessions made here
run classic (not Spark Connect) Spark with ANSI arithmetic, Arrow transfers and UTC times;
a local master keeps its driver on the loopback interface and its UI off.
"""

from __future__ import annotations

import os
import re
import shutil
import sys
from typing import TYPE_CHECKING, Optional

from vexo_lanthor.settings import get_setting

if TYPE_CHECKING:
    from pyspark.sql import SparkSession

MASTER_SETTING = "VEXO_SPARK_MASTER"
DEFAULT_MASTER = "local[2]"
CONNECT_REFUSED = "Spark Connect is not supported: the Spark datasets need a classic session."

_LOCAL_CORES = re.compile(r"local(?:\[(\d+|\*)(?:,\s*\d+)?\])?")


def spark_master() -> str:
    """The master URL of the job's sessions: ``VEXO_SPARK_MASTER``, by default ``local[2]``.

    A Spark Connect URL (``sc://...``) is refused with a ValueError: the datasets read
    partition counts and persist frames, which only a classic session offers.
    """
    master = get_setting(MASTER_SETTING, DEFAULT_MASTER).strip()
    if master.lower().startswith("sc://"):
        raise ValueError(CONNECT_REFUSED)
    return master


def java_missing() -> Optional[str]:
    """Why no Spark driver can start on this machine, or None when a Java runtime is found."""
    java_home = os.environ.get("JAVA_HOME", "").strip()
    if java_home and os.access(os.path.join(java_home, "bin", "java"), os.X_OK):
        return None
    if shutil.which("java"):
        return None
    return "no Java runtime (java on the PATH or under JAVA_HOME)"


def _local_cores(master: str) -> Optional[int]:
    """Worker threads of a ``local`` master (``local`` alone is one), None for any other master."""
    found = _LOCAL_CORES.fullmatch(master.strip())
    if not found:
        return None
    threads = found.group(1)
    if threads is None:
        return 1
    if threads == "*":
        return os.process_cpu_count() or 1
    return max(1, int(threads))


def build_session(master: str, app_name: str, shuffle_partitions: Optional[int] = None,
                  driver_memory: Optional[str] = None) -> "SparkSession":
    """A session with the settings every session of the project uses (or the running one, reconfigured).

    ``shuffle_partitions`` defaults to the number of worker threads of a local master;
    on other masters Spark's own default stands. ``driver_memory`` (such as "4g") takes
    effect only when this call starts the JVM.
    """
    from pyspark.sql import SparkSession

    if master.lower().startswith("sc://"):
        raise ValueError(CONNECT_REFUSED)
    # The context reads the workers' interpreter from the environment only (the setting
    # below reaches the JVM, not the Python side): without it a Python UDF would start
    # the first python3 on the PATH, of another minor version.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    builder = (
        SparkSession.builder.master(master)
        .appName(app_name)
        .config("spark.sql.ansi.enabled", "true")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        # Python workers run this interpreter, not the first python3 on the PATH.
        .config("spark.pyspark.python", os.environ.get("PYSPARK_PYTHON", sys.executable))
    )
    cores = _local_cores(master)
    if cores is not None:
        # A local driver serves only this process: nothing listens beyond the loopback.
        os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
        builder = builder.config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
        if shuffle_partitions is None:
            shuffle_partitions = cores
    if shuffle_partitions is not None:
        builder = builder.config("spark.sql.shuffle.partitions", str(shuffle_partitions))
    if driver_memory is not None:
        builder = builder.config("spark.driver.memory", driver_memory)
    session = builder.getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    return session


def get_session(app_name: str = "vexo_lanthor", driver_memory: Optional[str] = None) -> "SparkSession":
    """The session of the main job and the benchmarks, on the master ``spark_master`` names."""
    return build_session(spark_master(), app_name, driver_memory=driver_memory)
