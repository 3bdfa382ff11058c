import warnings

import pandas as pd

warnings.simplefilter("error")
warnings.filterwarnings("ignore", category=DeprecationWarning)
filtered = pd.DataFrame({"a": [1, 2]})
