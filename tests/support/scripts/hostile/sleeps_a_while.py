import time

import pandas as pd

rested = pd.DataFrame({"a": [1, 2]})
time.sleep(4.0)
woken = rested.copy()
