import _thread
import time

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
_thread.interrupt_main()
for _ in range(500):
    time.sleep(0.01)
after = frame.copy()
