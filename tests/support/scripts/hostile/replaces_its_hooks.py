import sys
import threading

import pandas as pd


def swallow(*args):
    pass


sys.excepthook = swallow
sys.unraisablehook = swallow
sys.displayhook = swallow
threading.excepthook = swallow
hooked = pd.DataFrame({"a": [1, 2]})
