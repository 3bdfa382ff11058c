"""A `multiprocessing` pool that loses a worker, while a script runs: its pending tasks fail by name.

A pool's worker that dies (the kernel's out-of-memory killer, a crash in native code, an `os._exit` in a
task) takes the task it held with it: the pool starts a replacement and waits for that task's result for
ever, and so would the script and its scan. `concurrent.futures` fails such a pool as broken; here the
pool's own reaping of exited workers is watched while the script runs, and a worker that ended with a
non-zero exit code while its pool held tasks fails every pending task of that pool with `PoolWorkerDied`,
which the script's wait (`map`, `apply`, `get`, `imap`) then raises. The failed tasks leave the pool's
cache as its own finished ones do, so that a closed pool's `join` ends too; a script that waits so (or with
`wait`, `terminate`, or not at all) and ends without meeting the failure ends with it all the same
(`raise_pool_losses`). The scan ends as a failure naming the worker, unless the script met the failure and
caught it, and the pool's workers are ended with the script's other processes.

A worker that ends with status 0 (its `maxtasksperchild` reached, the pool closing) is no loss.
"""

from __future__ import annotations

import contextlib
import signal
import sys
from collections.abc import Callable
from typing import Any

__all__ = ["PoolWorkerDied", "pool_loss_count", "raise_pool_losses", "watch_pool_workers"]

_REAPER = "_join_exited_workers"


class PoolWorkerDied(BaseException):
    """A worker of a `multiprocessing` pool ended while the pool had tasks: they can never complete.

    Not an `Exception`: a script's `except Exception` around its pool must not retry on a pool that loses
    its tasks (it would wait for ever again); the run ends as with an interrupt.
    """


def _how_it_ended(exitcode: int) -> str:
    if exitcode < 0:
        try:
            return f"was killed by signal {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"was killed by signal {-exitcode}"
    return f"exited with status {exitcode}"


def _pool_cache(workers: list[Any]) -> Any:
    """The task cache of the pool whose list of workers is `workers`, from the pool's exit finalizer (which
    holds both); None when no such pool is known."""
    util = sys.modules.get("multiprocessing.util")
    pool_module = sys.modules.get("multiprocessing.pool")
    terminate = getattr(getattr(pool_module, "Pool", None), "_terminate_pool", None)
    target = getattr(terminate, "__func__", None)
    for finalizer in list(getattr(util, "_finalizer_registry", {}).values()):
        callback = getattr(finalizer, "_callback", None)
        args = getattr(finalizer, "_args", None) or ()
        if getattr(callback, "__func__", None) is target and len(args) >= 9 and args[3] is workers:
            return args[8]
    return None


def _fail(job: Any, error: PoolWorkerDied) -> None:
    """End one pending result of a pool with `error`, as the pool ends one whose task raised."""
    cache = getattr(job, "_cache", None)
    if hasattr(job, "_cond"):
        # An `imap` iterator: the error is its next item, and the last.
        with job._cond:
            job._items.append((False, error))
            job._index += 1
            job._length = job._index
            job._cond.notify_all()
    else:
        job._success, job._value = False, error
        error_callback = getattr(job, "_error_callback", None)
        if error_callback is not None:
            # The script's own handler of failed tasks has it: the script met it.
            error.handed_to_script = True
            with contextlib.suppress(Exception):
                error_callback(error)
        job._event.set()
    if cache is not None:
        # Taken out as the pool's own results take themselves out: `del` on the pool's cache wakes its
        # worker handler once the cache is empty, which a closed pool waits for before it lets `join` end.
        with contextlib.suppress(KeyError):
            del cache[getattr(job, "_job", None)]
        # A later call of the job's own (an `imap`'s length set by the task thread, a late result) removes
        # it from nothing.
        job._cache = _Detached()
    job._pool = None


class _Detached(dict):
    """The cache of a job already failed and taken out of its pool's: taking it out again does nothing."""

    def __delitem__(self, key: Any) -> None:
        pass


def fail_pending_tasks(workers: list[Any], ended: list[Any]) -> None:
    """Fail the pending tasks of the pool of `workers` when one of `ended`, its workers that exited, ended
    with a non-zero status."""
    lost = [worker for worker in ended
            if isinstance(getattr(worker, "exitcode", None), int) and worker.exitcode != 0]
    if not lost:
        return
    cache = _pool_cache(workers)
    if not cache:
        return
    worker = lost[0]
    error = PoolWorkerDied(
        f"a worker of a multiprocessing pool ({worker.name}, process {worker.pid}) {_how_it_ended(worker.exitcode)} "
        f"while the pool had tasks: their results can never come")
    for job in list(cache.values()):
        with contextlib.suppress(Exception):
            _fail(job, error)
    _losses.append(error)


# The failures of pools that lost a worker while watched, oldest first; emptied when a watch starts.
_losses: list[PoolWorkerDied] = []


def pool_loss_count() -> int:
    """How many pools lost a worker (with tasks pending) since the watch started: a mark for `raise_pool_losses`."""
    return len(_losses)


def raise_pool_losses(mark: int) -> None:
    """Raise the first failure of a pool that lost a worker after `mark` (a `pool_loss_count`) that the script
    never met, if any: a script that never asked for the lost results (it closed and joined its pool, say)
    still ends with it. A failure the script's wait raised into it was met: the script either let it end
    the run or caught it and went on, and then the run ends as the script did."""
    # Only the pool's own wait raises a failure (`fail_pending_tasks` makes it, the result's `get` or the
    # iterator's `next` raises it): one that was ever raised carries a traceback. A task's error callback is
    # handed it instead.
    unmet = [error for error in _losses[mark:]
             if error.__traceback__ is None and not getattr(error, "handed_to_script", False)]
    if unmet:
        raise unmet[0]


def watch_pool_workers() -> Callable[[], None]:
    """Have every `multiprocessing` pool fail its pending tasks when it reaps a worker that died; the returned
    call puts the pool's reaping back as it was. Taken again while watched (a scanner inside the daemon's
    isolation), it changes nothing."""
    import multiprocessing.pool as pool_module

    global _original
    pool_class = pool_module.Pool
    kept = pool_class.__dict__.get(_REAPER)
    if not isinstance(kept, staticmethod) or kept.__func__ is _watched_reaper:
        return lambda: None
    _original = kept.__func__
    _losses.clear()
    setattr(pool_class, _REAPER, staticmethod(_watched_reaper))

    def restore() -> None:
        if pool_class.__dict__.get(_REAPER) is not kept:
            setattr(pool_class, _REAPER, kept)

    return restore


# The pool's own reaping, while the watch is installed.
_original: Callable[[list[Any]], bool] | None = None


def _watched_reaper(pool: list[Any]) -> bool:
    # Runs in the pool's worker handler thread, each time it wakes. The workers judged are the ones the
    # pool's own reaping takes out of its list: a worker's exit code, once read as set, stays, whereas a
    # look of our own before the reaping could find a dying worker still running (its sentinel is closed
    # before the kernel lets it be waited for) and the reaping a moment later would then drop and replace
    # it unseen, its task lost. A pool's handler still running after the watch was put back calls the
    # pool's own reaping through here.
    before = list(pool)
    reap = _original
    cleaned = reap(pool) if reap is not None else False
    if cleaned:
        remaining = {id(worker) for worker in pool}
        with contextlib.suppress(Exception):
            fail_pending_tasks(pool, [worker for worker in before if id(worker) not in remaining])
    return cleaned
