import socket

import pandas as pd

socket.setdefaulttimeout(0.0001)
timed_out = pd.DataFrame({"a": [1, 2]})
