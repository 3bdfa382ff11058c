import ctypes
import multiprocessing

import pandas as pd


def doubled(value):
    if value == 3:
        # The worker dies as the out-of-memory killer would end it: its task never comes back.
        ctypes.string_at(0)
    return value * 2


readings = pd.DataFrame({"value": range(8)})
with multiprocessing.get_context("fork").Pool(2) as pool:
    doubles = pool.map(doubled, readings["value"])
