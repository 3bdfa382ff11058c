import pandas as pd


class StopPipeline(BaseException):
    """Ends the run early, past every `except Exception`."""


frame = pd.DataFrame({"a": [1, 2]})
if len(frame) < 10:
    raise StopPipeline("too few rows to go on")
