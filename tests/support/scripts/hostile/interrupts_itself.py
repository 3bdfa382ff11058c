import os
import signal
import time

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
os.kill(os.getpid(), signal.SIGINT)
time.sleep(5)
after = frame.copy()
