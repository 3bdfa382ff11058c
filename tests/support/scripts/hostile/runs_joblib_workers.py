import pandas as pd
from joblib import Parallel, delayed

prices = pd.DataFrame({"price": [1.0, 2.0, 3.0, 4.0]})
# joblib keeps its workers (and their resource tracker) for the next `Parallel`, in a plain run until exit.
squares = Parallel(n_jobs=2)(delayed(pow)(price, 2) for price in prices["price"])
priced = prices.assign(squared=squares)
