import faulthandler

import pandas as pd

# Kept open by faulthandler: every half second, for as long as the timer is set, the stacks are written.
stacks = open("faulthandler_stacks.txt", "w")  # noqa: SIM115
faulthandler.dump_traceback_later(0.5, repeat=True, file=stacks)
dumped = pd.DataFrame({"a": [1, 2]})
