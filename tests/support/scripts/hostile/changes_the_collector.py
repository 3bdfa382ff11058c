import gc

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
gc.disable()
gc.set_threshold(1, 1, 1)
gc.freeze()
