import logging

import pandas as pd

logging.disable(logging.CRITICAL)
frame = pd.DataFrame({"a": [1, 2]})
