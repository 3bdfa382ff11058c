import multiprocessing
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import pandas as pd


def squared(value):
    return value * value


prices = pd.DataFrame({"price": [1.0, 2.0, 3.0]})
# Neither closed nor shut down, and a program left running: a plain run's exit would end the first two.
pool = multiprocessing.get_context("fork").Pool(processes=2)
squares = pool.map(squared, prices["price"])
executor = ProcessPoolExecutor(max_workers=1, mp_context=multiprocessing.get_context("fork"))
cubes = executor.submit(pow, 3.0, 3).result()
sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
priced = prices.assign(squared=squares)
