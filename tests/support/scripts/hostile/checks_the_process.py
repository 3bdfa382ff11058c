import builtins
import decimal
import gc
import io
import json
import logging
import os
import signal
import sys
import threading

import pandas as pd
import zmq

assert "OPENAI_API_KEY" not in os.environ and "VEXO_LLM_ENABLED" not in os.environ, "a script's keys are still set"
assert sys.getswitchinterval() < 1 and sys.getrecursionlimit() > 90, (sys.getswitchinterval(), sys.getrecursionlimit())
assert json.dumps({"a": [1]}) == '{"a": [1]}' and json.loads('{"a": [1]}') == {"a": [1]}, "json is patched"
assert zmq.Poller.poll.__qualname__ == "Poller.poll" and "recv" not in vars(zmq.Socket), "zmq is patched"
assert gc.isenabled() and gc.get_threshold()[0] > 1, ("the collector is changed", gc.get_threshold())
assert decimal.getcontext().prec == 28 and not decimal.getcontext().traps[decimal.Inexact], decimal.getcontext()
assert sys.monitoring.get_tool(4) is None, "a script's monitoring tool is still held"
assert logging.root.manager.disable == 0, "logging is disabled"
assert builtins.open is io.open, "open is patched"
assert threading.Thread.start.__qualname__ == "Thread.start", "threading is patched"
assert threading.Thread.join.__qualname__ == "Thread.join", "threading is patched"
alarm = signal.getsignal(signal.SIGALRM)
assert getattr(alarm, "__module__", None) != "__main__" and not hasattr(alarm, "__wrapped__"), "a script's alarm"
print("the process is as it was")
frame = pd.DataFrame({"a": [1, 2]})
# Every row of the process's settings against the snapshot this daemon took first (when it took one; the
# module lies beside this script in the daemon's workspace).
try:
    import process_snapshot
except ImportError:
    process_snapshot = None
if process_snapshot is not None:
    process_snapshot.check()
checked = frame.copy()
