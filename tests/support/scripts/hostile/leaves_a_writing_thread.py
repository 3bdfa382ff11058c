import threading
import time

import pandas as pd

stop = threading.Event()


def write_on():
    # A relative path: after the scan it names a file in the process's own folder.
    while not stop.wait(0.2):
        with open("left_behind.txt", "a") as out:
            out.write(f"{time.time()}\n")


threading.Thread(target=write_on, name="writes-on", daemon=True).start()
written = pd.DataFrame({"a": [1, 2]})
