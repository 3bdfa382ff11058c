import logging

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
logging.disable(logging.CRITICAL)
