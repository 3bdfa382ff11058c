import os

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
os.close(1)
os.close(2)
