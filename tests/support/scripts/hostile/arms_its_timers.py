import signal

import pandas as pd

# The virtual and profiling timers count processor time: left armed, SIGVTALRM and SIGPROF would end the
# process scans later (their default action), the real-time one SIGALRM.
signal.setitimer(signal.ITIMER_VIRTUAL, 3.0)
signal.signal(signal.SIGPROF, lambda number, frame: None)
signal.setitimer(signal.ITIMER_PROF, 5.0, 5.0)
signal.setitimer(signal.ITIMER_REAL, 600.0)
timed = pd.DataFrame({"a": [1, 2]})
