import sys

import pandas as pd

frame = pd.DataFrame({"a": [1, 2]})
calls = []
monitoring = sys.monitoring
monitoring.use_tool_id(4, "script-profiler")
monitoring.register_callback(4, monitoring.events.CALL, lambda code, offset, called, arg: calls.append(offset))
monitoring.set_events(4, monitoring.events.CALL)
