import locale

import pandas as pd

locale.setlocale(locale.LC_ALL, "C")
localised = pd.DataFrame({"a": [1, 2]})
