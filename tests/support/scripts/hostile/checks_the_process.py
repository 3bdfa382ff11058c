import json
import os
import sys

import pandas as pd
import zmq

assert "OPENAI_API_KEY" not in os.environ and "VEXO_LLM_ENABLED" not in os.environ, "a script's keys are still set"
assert sys.getswitchinterval() < 1 and sys.getrecursionlimit() > 90, (sys.getswitchinterval(), sys.getrecursionlimit())
assert json.dumps({"a": [1]}) == '{"a": [1]}' and json.loads('{"a": [1]}') == {"a": [1]}, "json is patched"
assert zmq.Poller.poll.__qualname__ == "Poller.poll" and "recv" not in vars(zmq.Socket), "zmq is patched"
print("the process is as it was")
frame = pd.DataFrame({"a": [1, 2]})
