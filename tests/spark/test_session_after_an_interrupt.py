"""A test interrupted inside a Spark call (pytest-timeout raises its failure wherever the test is, most often
while py4j waits for the JVM's answer) spoils only itself: the run's session answers the next calls rightly,
with the answer the JVM sends late to the interrupted call read by no one."""

import signal
import threading
import time

import pandas as pd
import pytest
from support.spark import after_interrupted_calls

# A bound that only stands for "never": each wait ends as soon as what it waits for has happened.
NEVER_SECONDS = 240


class Interrupted(BaseException):
    """Raised as pytest-timeout raises its failure: no `Exception`, from a signal handler."""


def _active_jobs(spark):
    return list(spark.sparkContext.statusTracker().getActiveJobsIds())


@pytest.mark.parametrize("after", ["late answer", "cancelled"])
def test_a_spark_call_interrupted_mid_answer_spoils_no_later_call(spark, tmp_path, after):
    started, release = tmp_path / "started", tmp_path / "release"

    def held(row):
        # In the Spark worker: the job runs until the test lets it end.
        import os
        import time

        open(started, "w").close()
        deadline = time.monotonic() + NEVER_SECONDS
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.02)
        return row

    def interrupt_once_running():
        deadline = time.monotonic() + NEVER_SECONDS
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        # The job runs: the test's thread has sent its call and waits for the answer.
        signal.pthread_kill(main, signal.SIGUSR1)

    def raise_interrupted(signum, frame):
        raise Interrupted

    main = threading.main_thread().ident
    previous = signal.signal(signal.SIGUSR1, raise_interrupted)
    interrupter = threading.Thread(target=interrupt_once_running, daemon=True)
    try:
        interrupter.start()
        with pytest.raises(Interrupted):
            spark.sparkContext.parallelize([1, 2, 3], 1).map(held).collect()
    finally:
        signal.signal(signal.SIGUSR1, previous)
        interrupter.join()
    assert started.exists()

    if after == "late answer":
        # The job ends and the JVM answers the interrupted call: that answer must reach no later call.
        release.touch()
        deadline = time.monotonic() + NEVER_SECONDS
        while _active_jobs(spark) and time.monotonic() < deadline:
            time.sleep(0.05)
    else:
        # What the run does after an interrupted test: the job it left is cancelled.
        assert after_interrupted_calls()
        assert not after_interrupted_calls()
        deadline = time.monotonic() + NEVER_SECONDS
        while _active_jobs(spark) and time.monotonic() < deadline:
            time.sleep(0.05)
        release.touch()
    assert _active_jobs(spark) == []

    assert spark.range(7).count() == 7
    frame = spark.createDataFrame(pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}))
    assert [tuple(row) for row in frame.orderBy("a").collect()] == [(1, "x"), (2, "y"), (3, "z")]
    assert spark.conf.get("spark.sql.session.timeZone") == "UTC"
    assert spark.sparkContext.parallelize([4, 5], 2).map(lambda value: value * 2).collect() == [8, 10]
