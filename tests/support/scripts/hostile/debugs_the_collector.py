import gc

import pandas as pd

gc.set_debug(gc.DEBUG_SAVEALL)
gc.callbacks.append(lambda phase, info: None)


class Node:
    def __init__(self):
        self.me = self


for _ in range(1000):
    Node()
gc.collect()
collected = pd.DataFrame({"a": [1, 2]})
