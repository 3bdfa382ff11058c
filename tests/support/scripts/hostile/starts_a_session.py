import os

import pandas as pd

# Leaves its session: that cannot be put back, and the process must serve on all the same.
os.setsid()
detached = pd.DataFrame({"a": [1, 2]})
