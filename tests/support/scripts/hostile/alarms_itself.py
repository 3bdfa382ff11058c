import signal
import time

import pandas as pd


class TookTooLong(Exception):
    pass


def too_long(number, frame):
    raise TookTooLong(f"signal {number}")


stopped = []
signal.signal(signal.SIGTERM, lambda number, frame: stopped.append(number))
previous = signal.signal(signal.SIGALRM, too_long)
signal.setitimer(signal.ITIMER_REAL, 0.2)
readings = pd.DataFrame({"value": [1.0, 2.0]})
try:
    # Bounded: a scanner's hook running when the signal comes may take the handler's exception for its own.
    for _ in range(300):
        time.sleep(0.01)
    timed_out = readings.assign(note="no alarm")
except TookTooLong as error:
    timed_out = readings.assign(note=str(error))
noted = timed_out.copy()
