import os
import sys
import threading
import time

import pandas as pd
import zmq


def later():
    time.sleep(1)
    sys.stdout = None
    sys.stderr = None
    os.environ["OPENAI_API_KEY"] = "sk-from-a-thread"
    os.environ["VEXO_LLM_ENABLED"] = "1"
    zmq.Poller.poll = lambda self, timeout=None: []


threading.Thread(target=later, daemon=True).start()
frame = pd.DataFrame({"a": [1, 2]})
