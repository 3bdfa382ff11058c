import builtins
import threading

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
threading.Thread.start = lambda self: None
threading.Thread.join = lambda self, timeout=None: None


def refused(*args, **kwargs):
    raise PermissionError("no files today")


builtins.open = refused
