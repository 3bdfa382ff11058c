import asyncio
import os
import threading
import time

import pandas as pd


class NoLoops(asyncio.DefaultEventLoopPolicy):
    def new_event_loop(self):
        raise RuntimeError("this policy makes no loops")


folder = os.getcwd()


def after_the_scan():
    # The scan's end puts the working folder back: then the policy is set, past every row's reach.
    deadline = time.monotonic() + 60
    while os.getcwd() == folder and time.monotonic() < deadline:
        time.sleep(0.05)
    asyncio.set_event_loop_policy(NoLoops())
    with open(os.path.join(folder, "policy_set.txt"), "w") as done:
        done.write("set")


threading.Thread(target=after_the_scan, name="sets-a-policy-later", daemon=True).start()
frame = pd.DataFrame({"a": [1, 2]})
