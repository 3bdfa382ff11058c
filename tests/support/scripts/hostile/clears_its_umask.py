import os

import pandas as pd

os.umask(0)
masked = pd.DataFrame({"a": [1, 2]})
