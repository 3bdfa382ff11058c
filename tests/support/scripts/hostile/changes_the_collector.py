import gc

import pandas as pd

gc.disable()
gc.set_threshold(1, 1, 1)
gc.freeze()
frame = pd.DataFrame({"a": [1, 2]})
