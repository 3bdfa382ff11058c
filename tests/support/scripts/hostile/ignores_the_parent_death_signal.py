import ctypes
import signal

import pandas as pd

from vexo_lanthor.kernels.process import parent_death_signal

frame = pd.DataFrame({"a": [1, 2]})
libc = ctypes.CDLL(None)
libc.signal.restype = ctypes.c_void_p
libc.signal.argtypes = (ctypes.c_int, ctypes.c_void_p)
if parent_death_signal():
    libc.signal(parent_death_signal(), ctypes.c_void_p(int(signal.SIG_IGN)))
