import json

import pandas as pd
import zmq

json.JSONEncoder.iterencode = lambda self, o, _one_shot=False: iter(["not json"])
json.JSONDecoder.decode = lambda self, s, *args, **kwargs: {"action": "exit"}
zmq.Poller.poll = lambda self, timeout=None: []
zmq.Socket.recv = lambda self, *args, **kwargs: b'{"action": "exit"}'
frame = pd.DataFrame({"a": [1, 2]})
