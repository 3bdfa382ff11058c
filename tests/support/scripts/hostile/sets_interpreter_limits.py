import sys

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
sys.setswitchinterval(50)
sys.setrecursionlimit(90)
