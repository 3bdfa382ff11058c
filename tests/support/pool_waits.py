"""Scripts whose process pool loses a worker (a task ends its process with `os._exit(5)`), one for every way
a script waits on a pool and every start method: each must end its scan as a failure naming the worker."""

import re

METHODS = ("fork", "spawn", "forkserver")

# How the script waits: the lines under its `if __name__ == "__main__":`, indented four spaces.
WAITS = {
    "close-join": """\
pool = context.Pool(2)
results = [pool.apply_async(task, (value,)) for value in range(8)]
pool.close()
pool.join()
""",
    "with-close-join": """\
with context.Pool(2) as pool:
    results = [pool.apply_async(task, (value,)) for value in range(8)]
    pool.close()
    pool.join()
""",
    "with-alone": """\
with context.Pool(2) as pool:
    results = [pool.apply_async(task, (value,)) for value in range(8)]
    for result in results:
        result.wait()
""",
    "terminate": """\
pool = context.Pool(2)
results = [pool.apply_async(task, (value,)) for value in range(8)]
results[3].wait()
pool.terminate()
pool.join()
""",
    "map-async-wait": """\
with context.Pool(2) as pool:
    pending = pool.map_async(task, range(8))
    pending.wait()
""",
    "starmap": """\
with context.Pool(2) as pool:
    doubled = pool.starmap(task, [(value, value) for value in range(8)])
""",
    "imap-unordered": """\
with context.Pool(2) as pool:
    doubled = list(pool.imap_unordered(task, range(8)))
""",
}

TEMPLATE = """\
import multiprocessing
import os


def task(value, other=0):
    if value == 3:
        os._exit(5)
    return value * 2 + other


if __name__ == "__main__":
    context = multiprocessing.get_context({method!r})
{wait}"""

FAILURE = re.compile(r"PoolWorkerDied: a worker of a multiprocessing pool \((Fork|Spawn|ForkServer)PoolWorker-\d+, "
                     r"process \d+\) exited with status 5 while the pool had tasks")


def source_of(method: str, wait: str) -> str:
    body = "".join(f"    {line}\n" if line else "\n" for line in WAITS[wait].splitlines())
    return TEMPLATE.format(method=method, wait=body)
