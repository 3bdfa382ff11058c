import resource

import pandas as pd

used = resource.getrusage(resource.RUSAGE_SELF)
cpu = int(used.ru_utime + used.ru_stime) + 3600
for limit, soft in ((resource.RLIMIT_CPU, cpu), (resource.RLIMIT_FSIZE, 1_000_000),
                    (resource.RLIMIT_NOFILE, 512), (resource.RLIMIT_AS, 1 << 42)):
    _soft, hard = resource.getrlimit(limit)
    if hard == resource.RLIM_INFINITY or soft <= hard:
        resource.setrlimit(limit, (soft, hard))
limited = pd.DataFrame({"a": [1, 2]})
