import subprocess

import pandas as pd
from joblib import Parallel, delayed

prices = pd.DataFrame({"price": [1.0, 2.0, 3.0, 4.0]})
squares = Parallel(n_jobs=2)(delayed(pow)(price, 2) for price in prices["price"])
# A program left running: the scan's end ends it, and must leave joblib's workers able to serve again.
waiting = subprocess.Popen(["sleep", "30"])
priced = prices.assign(squared=squares)
