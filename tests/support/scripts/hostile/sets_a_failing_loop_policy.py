import asyncio

import pandas as pd


class NoLoops(asyncio.DefaultEventLoopPolicy):
    def new_event_loop(self):
        raise RuntimeError("this policy makes no loops")


asyncio.set_event_loop_policy(NoLoops())
policed = pd.DataFrame({"a": [1, 2]})
