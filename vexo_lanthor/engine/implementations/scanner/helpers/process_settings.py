"""What a scanned script may change in its process, taken before the script runs and put back after it.

The scanners run the user's script in their caller's process, and the daemon runs many of them in its own:
a hook, a limit, a stream, a variable or a patched class one script leaves must not be in force for the
next one, nor for the daemon's own work. What is kept is one table, `PROCESS_SETTINGS`: each row reads
its setting before the script and returns what puts it back. The scanners and the daemon's script isolation
both use `KeptProcessSettings` over it, so they put back the same things.

Its first row is a sweep rather than a setting (`module_bindings`): every name bound at the top level of a
loaded module, of every class a loaded module reaches, of `sys.modules`, the code and defaults of the
functions those bind, and the contents of the standard library's registries, so that whatever a script
rebinds or registers is put back without a row of its own. The other rows keep what only a getter shows (a
limit, a zone, a stack size, a handler, a nice level, a random state, a thread pool's size, the collector's
frozen heap) and the contents of the few containers libraries give setters for (pandas' options, NumPy's
print options, matplotlib's `rcParams`, the loggers' handlers, `os.environ`). What cannot be put back (a
fork handler, an audit hook, a codec error handler, a hard limit lowered, a nice level raised, a session
left, a thread pool the script loaded and limited through its own function, a heap frozen over the one
the host froze) is named in the scan's warnings (`KeptProcessSettings.warnings`).
"""

from __future__ import annotations

import contextlib
import functools
import gc
import logging
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable
from typing import Any

logger = logging.getLogger(__name__)

_SKLEARN_CONFIG = "sklearn._config"

# NumPy's floating-point error handling in a process that has not changed it.
NUMPY_DEFAULT_ERRORS = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}

# Descriptor, and mode of a replacement, of each standard stream.
_STANDARD_STREAMS = (("stdout", 1, "w"), ("stderr", 2, "w"), ("stdin", 0, "r"))


class KeptProcessSettings:
    """The process settings a script may change, taken when made; `restore` puts them back.

    What is kept is one table, `PROCESS_SETTINGS`: each row reads its setting when the object is made and
    returns what puts it back. Each row is taken and put back on its own: one that fails is logged and the
    others still run, so a script that breaks one (a detached stream, say) leaves none of the others in
    place. The child processes come last (`children`): a pool or a process the script left running is
    ended (`ended_children`) once everything else is back.

    A thread the script leaves running cannot be put back: it runs on in the process, in its working folder
    (a relative path it writes lands there). `left_running` names those threads after `restore`.
    """

    def __init__(self, children: bool = True) -> None:
        # ``children``: whether the child processes are kept too (not by what runs no script itself).
        self._parts: list[tuple[str, Callable[[], Any]]] = []
        self._threads = set(threading.enumerate())
        self.left_running: list[threading.Thread] = []
        # What the script changed that could not be put back, as the scan's warnings say it.
        self.not_put_back: list[str] = []
        rows = PROCESS_SETTINGS + (CHILD_PROCESSES,) if children else PROCESS_SETTINGS
        for what, take in rows:
            try:
                self._parts.append((what, take()))
            except Exception as error:  # noqa: BLE001 - the other rows must still be taken
                logger.warning("Could not read %s before a scan: %r", what, error)

    def restore(self) -> None:
        """Put every part back, in the order taken; a part that fails is logged, never raised.

        The failures are logged once every part is back: a handler that writes JSON, say, must not meet the
        script's own JSON functions of a later row.
        """
        failed: list[tuple[str, Exception]] = []
        for what, restore in self._parts:
            try:
                self.not_put_back.extend(restore() or ())
            except Exception as error:  # noqa: BLE001 - the other parts must still be put back
                failed.append((what, error))
        for what, error in failed:
            logger.warning("Could not put back %s after a scan: %r", what, error)
        self.left_running = sorted(
            (thread for thread in threading.enumerate()
             if thread not in self._threads and thread.is_alive() and not thread.name.startswith(OWN_THREAD_PREFIX)),
            key=lambda thread: (thread.name, thread.ident or 0))

    def warnings(self) -> list[str]:
        """The scan's warnings after `restore`: what the script changed that could not be put back, and the
        threads it left running."""
        left_running = self.left_running_warning()
        return [*self.not_put_back, *([left_running] if left_running is not None else [])]

    def left_running_warning(self) -> str | None:
        """The scan's warning naming the threads the script left running, or None when it left none."""
        if not self.left_running:
            return None
        names = ", ".join(repr(thread.name) for thread in self.left_running)
        return (f"The script left {len(self.left_running)} thread(s) running: {names}. They run on in this "
                "process after the scan (a relative path they write lands in the process's own folder).")


# Threads of this package's own (their names start so): never counted as a script's.
OWN_THREAD_PREFIX = "vexo-"


# ----------------------------------------------------------------------------- the parts


def _trace_and_profile() -> Callable[[], None]:
    trace, thread_trace = sys.gettrace(), threading.gettrace()
    profile, thread_profile = sys.getprofile(), threading.getprofile()

    def restore() -> None:
        sys.settrace(trace)
        threading.settrace(thread_trace)
        sys.setprofile(profile)
        threading.setprofile(thread_profile)

    return restore


def _sklearn_configuration() -> Callable[[], None]:
    config = sys.modules.get(_SKLEARN_CONFIG)
    kept: dict[str, Any] | None = config.get_config() if config is not None else None

    def restore() -> None:
        config = sys.modules.get(_SKLEARN_CONFIG)
        if config is None:
            return
        wanted = kept if kept is not None else dict(getattr(config, "_global_config", None) or {})
        if wanted and config.get_config() != wanted:
            config.set_config(**wanted)

    return restore


def _interpreter_limits() -> Callable[[], None]:
    interval, limit = sys.getswitchinterval(), sys.getrecursionlimit()
    digits = sys.get_int_max_str_digits()

    def restore() -> None:
        sys.setswitchinterval(interval)
        sys.setrecursionlimit(limit)
        sys.set_int_max_str_digits(digits)

    return restore


_STREAM_SETTINGS = ("encoding", "errors", "line_buffering", "write_through")


def _stream_settings(stream: Any) -> dict[str, Any] | None:
    """What `reconfigure` sets of a text stream (its encoding, error handler and buffering), or None."""
    if not hasattr(stream, "reconfigure"):
        return None
    try:
        return {name: getattr(stream, name) for name in _STREAM_SETTINGS}
    except (AttributeError, ValueError):
        return None


def _standard_streams() -> Callable[[], None]:
    """The standard streams, the objects and their settings: after `sys.stdout.reconfigure(encoding="ascii")`
    a later script's non-ASCII print would fail."""
    kept = {name: getattr(sys, name) for name, _descriptor, _mode in _STANDARD_STREAMS}
    settings = {name: _stream_settings(stream) for name, stream in kept.items()}

    def restore() -> None:
        for name, descriptor, mode in _STANDARD_STREAMS:
            stream = usable_stream(kept[name], descriptor, mode)
            was = settings[name]
            if stream is kept[name] and was is not None and _stream_settings(stream) != was:
                with contextlib.suppress(Exception):
                    stream.reconfigure(**was)
            setattr(sys, name, stream)

    return restore


def stream_is_usable(stream: Any) -> bool:
    """Whether `stream` can still be written or read: not None, not closed, and not detached from its buffer."""
    if stream is None or not hasattr(stream, "write"):
        return False
    try:
        if stream.closed:
            return False
        # A text stream whose buffer a script detached raises on every use, `closed` included.
        getattr(stream, "buffer", None)
    except ValueError:
        return False
    return True


def usable_stream(stream: Any, descriptor: int, mode: str) -> Any:
    """`stream` itself while it is usable; else a new text stream on its descriptor (the null device if gone).

    Log handlers that wrote to the unusable stream write to the new one.
    """
    if stream_is_usable(stream):
        return stream
    try:
        os.fstat(descriptor)
        # Written lines go out as they are written (line buffering), as the process's own did.
        replacement = open(descriptor, mode, buffering=1 if mode == "w" else -1, encoding="utf-8",  # noqa: SIM115
                           errors="backslashreplace", closefd=False)
    except OSError:
        replacement = open(os.devnull, mode, encoding="utf-8")  # noqa: SIM115
    if stream is not None:
        for handler in logging.getLogger().handlers:
            if isinstance(handler, logging.StreamHandler) and handler.stream is stream:
                # Not `setStream`, which flushes the unusable stream first.
                with handler.lock:
                    handler.stream = replacement
    return replacement


def _warnings_filters() -> Callable[[], None]:
    kept = warnings.catch_warnings()
    kept.__enter__()

    def restore() -> None:
        kept.__exit__(None, None, None)

    return restore


def _working_directory() -> Callable[[], None]:
    try:
        folder: str | None = os.getcwd()
    except OSError:
        folder = None

    def restore() -> None:
        if folder is not None:
            os.chdir(folder)

    return restore


def _environment() -> Callable[[], None]:
    kept = dict(os.environ)

    def restore() -> None:
        for name in [name for name in os.environ if name not in kept]:
            del os.environ[name]
        for name, value in kept.items():
            if os.environ.get(name) != value:
                os.environ[name] = value

    return restore


def _module_bindings() -> Callable[[], None]:
    """Every module-level name of the loaded modules, of the classes they reach and of `sys.modules`
    (`module_bindings`): a script's `ssl._create_default_https_context`, `install_opener`, patched method or
    replaced module is the process's own again."""
    from vexo_lanthor.engine.implementations.scanner.helpers.module_bindings import ModuleBindings

    kept = ModuleBindings()

    def restore() -> None:
        put_back = kept.restore()
        if put_back:
            logger.debug("Put back after a scan: %s", ", ".join(put_back[:50]))

    return restore


def _registrations() -> Callable[[], list[str]]:
    """The registries without a getter, watched while the script runs (`WatchedRegistrations`); what cannot
    be taken back is named in the scan's warnings."""
    from vexo_lanthor.engine.implementations.scanner.helpers.module_bindings import WatchedRegistrations

    return WatchedRegistrations().restore


def _thread_stack_size() -> Callable[[], None]:
    """The stack size of new threads: a script's 32 KiB would crash the next thread that recurses deeply."""
    # Read by setting: `stack_size()` with no size sets the default.
    kept = threading.stack_size()
    threading.stack_size(kept)

    def restore() -> None:
        if threading.stack_size(kept) != kept:
            logger.debug("Put back the thread stack size %d", kept)

    return restore


def _zone_reading() -> tuple[Any, ...]:
    return (time.tzname, time.timezone, time.altzone, time.daylight,
            tuple((moment.tm_gmtoff, moment.tm_zone) for moment in (time.localtime(0), time.localtime(15_552_000))))


def _time_zone() -> Callable[[], None]:
    """The C library's time zone: a script's `TZ` with `time.tzset()` stays in force after `TZ` is put back
    until `tzset` reads it again. Taken after the environment variables are put back."""
    kept = _zone_reading()

    def restore() -> None:
        if hasattr(time, "tzset") and _zone_reading() != kept:
            time.tzset()

    return restore


def _dlopen_flags() -> Callable[[], None]:
    """The flags extension modules are loaded with: a script's 0 would fail every later extension import."""
    if not hasattr(sys, "getdlopenflags"):
        return lambda: None
    kept = sys.getdlopenflags()

    def restore() -> None:
        if sys.getdlopenflags() != kept:
            sys.setdlopenflags(kept)

    return restore


def _numpy_print_options() -> Callable[[], None]:
    numpy = sys.modules.get("numpy")
    kept = numpy.get_printoptions() if numpy is not None else None

    def restore() -> None:
        numpy = sys.modules.get("numpy")
        if numpy is None:
            return
        if kept is None:
            # Loaded by the script: its defaults again.
            with contextlib.suppress(Exception):
                numpy.set_printoptions(**_NUMPY_DEFAULT_PRINT_OPTIONS)
        elif numpy.get_printoptions() != kept:
            numpy.set_printoptions(**kept)

    return restore


_NUMPY_DEFAULT_PRINT_OPTIONS = {"edgeitems": 3, "threshold": 1000, "floatmode": "maxprec", "precision": 8,
                                "suppress": False, "linewidth": 75, "nanstr": "nan", "infstr": "inf",
                                "sign": "-", "formatter": None, "legacy": False}


def _matplotlib_settings() -> Callable[[], None]:
    """matplotlib's `rcParams`, every key but the backend (as its own `rc_context` does); to the values its
    rc file gave when matplotlib was loaded by the script."""
    matplotlib = sys.modules.get("matplotlib")
    kept = dict.copy(matplotlib.rcParams) if matplotlib is not None and hasattr(matplotlib, "rcParams") else None

    def restore() -> None:
        matplotlib = sys.modules.get("matplotlib")
        params = getattr(matplotlib, "rcParams", None)
        if params is None:
            return
        wanted = kept if kept is not None else dict.copy(getattr(matplotlib, "rcParamsOrig", {}))
        set_one = getattr(params, "_set", None) or (lambda key, value: dict.__setitem__(params, key, value))
        for key, value in wanted.items():
            if key != "backend" and dict.get(params, key, _MISSING) is not value:
                set_one(key, value)

    return restore


def _logger_state(logger_: logging.Logger) -> tuple[Any, ...]:
    return list(logger_.handlers), logger_.level, logger_.propagate, logger_.disabled, list(logger_.filters)


# The state of a logger just made: no handlers, level NOTSET, propagating, enabled, no filters.
_NEW_LOGGER: tuple[Any, ...] = ([], logging.NOTSET, True, False, [])


def _loggers() -> Callable[[], None]:
    """Every logger's handlers, level, filters and `propagate` and `disabled` flags, the root's and every named
    one's (this package's own among them): after `logging.basicConfig(force=True)` or a handler added to a
    library's logger, this process's own log would go to the script's file. The script's handlers are
    closed. A logger only held as a parent of others (this package's own top one, until asked for) is
    part of the process's tree: one the script made of it gets a new logger's state again. The loggers the
    script made of new names are its own."""
    manager = logging.Logger.manager
    kept = [(logging.getLogger(), _logger_state(logging.getLogger()))]
    entries = list(manager.loggerDict.items())
    kept.extend((found, _logger_state(found)) for _name, found in entries if isinstance(found, logging.Logger))
    parents_only = [name for name, found in entries if isinstance(found, logging.PlaceHolder)]

    def restore() -> None:
        made = [found for name in parents_only
                if isinstance(found := manager.loggerDict.get(name), logging.Logger)]
        for found, (handlers, level, propagate, disabled, filters) in [
                *kept, *((made_of, _NEW_LOGGER) for made_of in made)]:
            if found.handlers != handlers:
                for handler in [handler for handler in found.handlers if handler not in handlers]:
                    with contextlib.suppress(Exception):
                        handler.close()
                found.handlers[:] = handlers
            if found.filters != filters:
                found.filters[:] = filters
            if found.level != level:
                found.setLevel(level)
            found.propagate = propagate
            found.disabled = disabled

    return restore


_MISSING = object()


# The size of NumPy's buffers for ufuncs in a process that has not changed it.
NUMPY_DEFAULT_BUFFER_SIZE = 8192


def _numpy_error_state() -> Callable[[], None]:
    """NumPy's floating-point error handling, its error callback and the size of its ufuncs' buffers."""
    numpy = sys.modules.get("numpy")
    kept = (numpy.geterr(), numpy.geterrcall(), numpy.getbufsize()) if numpy is not None else None

    def restore() -> None:
        numpy = sys.modules.get("numpy")
        if numpy is None:
            return
        errors, call, size = kept if kept is not None else (NUMPY_DEFAULT_ERRORS, None, NUMPY_DEFAULT_BUFFER_SIZE)
        numpy.seterr(**errors)
        numpy.seterrcall(call)
        if numpy.getbufsize() != size:
            numpy.setbufsize(size)

    return restore


def _pandas_option_values() -> dict[str, Any] | None:
    """Every registered pandas option's value (deprecated ones aside), or None while pandas is not loaded."""
    config = sys.modules.get("pandas._config.config")
    if config is None:
        return None
    deprecated = getattr(config, "_deprecated_options", {})
    values = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name in list(getattr(config, "_registered_options", {})):
            if name not in deprecated:
                with contextlib.suppress(Exception):
                    values[name] = config.get_option(name)
    return values


def _same_option(first: Any, second: Any) -> bool:
    try:
        return first is second or (type(first) is type(second) and bool(first == second))
    except Exception:
        return False


def _pandas_options() -> Callable[[], None]:
    """Set back every pandas option the script changed; to its default when pandas was loaded by the script.

    Options go through `set_option`, so the callbacks that some of them have run as for any change.
    """
    kept = _pandas_option_values()

    def restore() -> None:
        now = _pandas_option_values()
        if now is None:
            return
        config = sys.modules["pandas._config.config"]
        registered = getattr(config, "_registered_options", {})
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for name, value in now.items():
                if kept is not None and name in kept:
                    target = kept[name]
                elif name in registered:
                    target = registered[name].defval
                else:
                    continue
                if not _same_option(value, target):
                    with contextlib.suppress(Exception):
                        config.set_option(name, target)

    return restore


def _collector_settings() -> Callable[[], list[str]]:
    """The collector's switch, thresholds and debugging flags, its callbacks, the garbage it keeps and its
    frozen heap: with `DEBUG_SAVEALL` left set every cycle of a later scan would be kept for good in
    `gc.garbage`, and what a script's `gc.freeze()` set aside (the process's heap with the script's own
    objects) would never be collected again.

    A heap a scanner's run froze (`collector`) is unfrozen at the run's end, what the script froze with it;
    it is not counted here: `gc.get_freeze_count` walks every frozen object. A heap its host froze before
    the script is left as it is: `gc.unfreeze` cannot tell its objects from those the script froze, so a
    script that froze more is named in the scan's warnings."""
    from vexo_lanthor.engine.implementations.scanner.helpers.collector import run_unfreezes_heap

    enabled, thresholds, debug = gc.isenabled(), gc.get_threshold(), gc.get_debug()
    callbacks, garbage = list(gc.callbacks), list(gc.garbage)
    frozen = None if run_unfreezes_heap() else gc.get_freeze_count()

    def restore() -> list[str]:
        frozen_now = gc.get_freeze_count() if frozen is not None else 0
        if frozen == 0 and frozen_now:
            gc.unfreeze()
        gc.set_debug(debug)
        gc.set_threshold(*thresholds)
        if enabled:
            gc.enable()
        else:
            gc.disable()
        if gc.callbacks != callbacks:
            gc.callbacks[:] = callbacks
        if len(gc.garbage) != len(garbage) or any(kept is not now for kept, now in zip(garbage, gc.garbage)):
            gc.garbage[:] = garbage
        if frozen and frozen_now > frozen:
            return [f"The script froze {frozen_now - frozen} more object(s) of the heap (gc.freeze) over the "
                    f"{frozen} its host had frozen: they stay out of every collection, since gc.unfreeze "
                    "cannot tell them from the host's."]
        return []

    return restore


_DECIMAL_FIELDS = ("prec", "rounding", "Emin", "Emax", "capitals", "clamp")


def _put_back_decimal_context(context: Any, values: Any) -> None:
    for name in _DECIMAL_FIELDS:
        if getattr(context, name) != getattr(values, name):
            setattr(context, name, getattr(values, name))
    if dict(context.traps) != dict(values.traps):
        context.traps = dict(values.traps)
    if dict(context.flags) != dict(values.flags):
        context.flags = dict(values.flags)


def _decimal_context() -> Callable[[], None]:
    """The thread's decimal context, the object and its values, and the values of the contexts the module
    binds (`DefaultContext`, which every new thread's context copies): a script may change either
    (`prec = 3`)."""
    decimal = sys.modules.get("decimal")
    context = decimal.getcontext() if decimal is not None else None
    values = context.copy() if context is not None else None
    bound = [] if decimal is None else [(found, found.copy()) for found in vars(decimal).values()
                                        if type(found) is decimal.Context]

    def restore() -> None:
        decimal = sys.modules.get("decimal")
        if decimal is None:
            return
        for found, was in bound:
            _put_back_decimal_context(found, was)
        if context is None or values is None:
            # Loaded by the script: the next `getcontext` of a thread starts from the defaults again.
            decimal.setcontext(decimal.DefaultContext.copy())
            return
        _put_back_decimal_context(context, values)
        decimal.setcontext(context)

    return restore


def _monitoring_tools() -> Callable[[], None]:
    """The `sys.monitoring` ids free before the run: one the script took is switched off, its callbacks
    cleared and the id freed, so its hook costs the host nothing and the next scan can take it again."""
    monitoring = getattr(sys, "monitoring", None)
    if monitoring is None:
        return lambda: None
    free = [tool for tool in range(6) if monitoring.get_tool(tool) is None]

    def restore() -> None:
        for tool in free:
            if monitoring.get_tool(tool) is None:
                continue
            monitoring.set_events(tool, 0)
            for event in vars(monitoring.events).values():
                if isinstance(event, int) and event and event & (event - 1) == 0:
                    monitoring.register_callback(tool, event, None)
            monitoring.free_tool_id(tool)

    return restore


def _logging_disable_level() -> Callable[[], None]:
    level = logging.root.manager.disable

    def restore() -> None:
        logging.disable(level)

    return restore


# A host's timer that fell due while the script ran fires this soon after the scan.
_DUE_SECONDS = 1e-6


# The interval timers: a script's virtual or profiling timer left armed would kill the host with SIGVTALRM or
# SIGPROF (their default action) scans later, once the handler is put back.
_TIMERS = tuple(getattr(signal, name) for name in ("ITIMER_REAL", "ITIMER_VIRTUAL", "ITIMER_PROF")
                if hasattr(signal, name))


def _signal_handlers() -> Callable[[], None]:
    """Every signal's Python handler (the main thread's: elsewhere they cannot change) and the interval timers
    (the process's, put back from any thread)."""
    main = threading.current_thread() is threading.main_thread()
    handlers = {number: signal.getsignal(number) for number in signal.valid_signals()
                if signal.getsignal(number) is not None} if main else {}
    timers = {timer: signal.getitimer(timer) for timer in _TIMERS}
    taken = time.monotonic()

    def restore() -> None:
        # The script's timers must not fire into the handlers put back; the host's run on as if untouched
        # (a timer already due fires at once).
        for timer in timers:
            signal.setitimer(timer, 0)
        if main and threading.current_thread() is threading.main_thread():
            for number, handler in handlers.items():
                if signal.getsignal(number) is not handler:
                    with contextlib.suppress(OSError, ValueError):
                        signal.signal(number, handler)
        for timer, (remaining, interval) in timers.items():
            if remaining > 0:
                # The real-time timer ran on meanwhile; the others count the process's processor time.
                passed = time.monotonic() - taken if timer == signal.ITIMER_REAL else 0.0
                signal.setitimer(timer, max(remaining - passed, _DUE_SECONDS), interval)

    return restore


def _resource_limits() -> Callable[[], list[str]]:
    """Every resource limit (`RLIMIT_*`): a soft `RLIMIT_CPU` left would end the host with SIGXCPU, a soft
    `RLIMIT_FSIZE` fail its writes. A hard limit the script lowered cannot be raised again without
    privileges: the soft one is then put back as near as the hard one allows, and a warning says so."""
    try:
        import resource
    except ImportError:
        return lambda: None
    numbers = sorted({getattr(resource, name) for name in dir(resource) if name.startswith("RLIMIT_")})
    kept = {}
    for number in numbers:
        with contextlib.suppress(OSError, ValueError):
            kept[number] = resource.getrlimit(number)
    names = {getattr(resource, name): name for name in sorted(dir(resource), reverse=True) if name.startswith("RLIMIT_")}

    def restore() -> list[str]:
        failed = []
        for number, limits in kept.items():
            try:
                now = resource.getrlimit(number)
                if now == limits:
                    continue
                try:
                    resource.setrlimit(number, limits)
                except (OSError, ValueError):
                    # The hard limit is lower now: the soft one as high as it allows.
                    hard = now[1]
                    soft = limits[0] if hard == resource.RLIM_INFINITY or (
                        limits[0] != resource.RLIM_INFINITY and limits[0] <= hard) else hard
                    resource.setrlimit(number, (soft, hard))
                    failed.append(names.get(number, str(number)))
            except (OSError, ValueError):
                failed.append(names.get(number, str(number)))
        if not failed:
            return []
        text = (f"The script lowered the hard resource limit(s) {', '.join(failed)}, which cannot be raised "
                "again: they stay lower for the rest of this process.")
        logger.warning("%s", text)
        return [text]

    return restore


def _file_mode_mask() -> Callable[[], None]:
    """The umask: a script's `os.umask(0)` would make every later file of the host writable by all."""
    kept = _read_umask()

    def restore() -> None:
        if _read_umask() != kept:
            os.umask(kept)

    return restore


def _read_umask() -> int:
    # Read from /proc where it can be: setting it to read it would, for a moment, hold for every thread.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _session() -> Callable[[], list[str]]:
    """The process group, put back while the session is the same. A session the script left (`os.setsid()`)
    cannot be joined again: the process stays the leader of its own, without a controlling terminal, which
    nothing of this package relies on (its children are found by parent, and the parent watch ends a daemon
    whose starter is gone); a warning says so once per change."""
    if not hasattr(os, "getsid"):
        return lambda: []
    session, group = os.getsid(0), os.getpgrp()

    def restore() -> list[str]:
        now_session, now_group = os.getsid(0), os.getpgrp()
        if now_session != session:
            text = (f"The script made this process the leader of a session of its own (os.setsid): its "
                    f"session {session} cannot be joined again; the process serves on in session {now_session}.")
            logger.warning("%s", text)
            return [text]
        if now_group != group:
            os.setpgid(0, group)
        return []

    return restore


def _event_loop_policy() -> Callable[[], None]:
    """asyncio's event-loop policy: a script's that cannot make loops would fail every later run on a loop."""
    import asyncio.events

    kept = getattr(asyncio.events, "_event_loop_policy", None)

    def restore() -> None:
        if getattr(asyncio.events, "_event_loop_policy", None) is not kept:
            asyncio.events.set_event_loop_policy(kept)

    return restore


def _import_path() -> Callable[[], None]:
    """`sys.path`, `sys.meta_path` and `sys.path_hooks`, the lists and their entries: a folder the script put
    first would lend its modules to the next scans."""
    kept = [(name, getattr(sys, name), list(getattr(sys, name))) for name in ("path", "meta_path", "path_hooks")]

    def restore() -> None:
        changed = False
        for name, listed, entries in kept:
            if getattr(sys, name) is not listed:
                setattr(sys, name, listed)
                changed = True
            if listed != entries:
                listed[:] = entries
                changed = True
        if changed:
            # Finders made for the script's entries or hooks would be asked again.
            sys.path_importer_cache.clear()

    return restore


_INTERPRETER_HOOKS = (("sys", "excepthook"), ("sys", "unraisablehook"), ("sys", "displayhook"),
                      ("sys", "breakpointhook"), ("threading", "excepthook"))


def _interpreter_hooks() -> Callable[[], None]:
    """The hooks the interpreter calls on an uncaught error, an unraisable one, a shown value and `breakpoint`."""
    modules = {"sys": sys, "threading": threading}
    kept = [(modules[module], name, getattr(modules[module], name)) for module, name in _INTERPRETER_HOOKS]

    def restore() -> None:
        for module, name, hook in kept:
            if getattr(module, name, None) is not hook:
                setattr(module, name, hook)

    return restore


def _fault_handler() -> Callable[[], None]:
    """`faulthandler`: whether it is on, and no later dump of the stacks (`dump_traceback_later`) left set;
    this package sets none of its own, and one a script left would write the stacks for the process's life."""
    import faulthandler

    enabled = faulthandler.is_enabled()

    def restore() -> None:
        faulthandler.cancel_dump_traceback_later()
        if enabled and not faulthandler.is_enabled():
            faulthandler.enable()
        elif not enabled and faulthandler.is_enabled():
            faulthandler.disable()

    return restore


def _locale() -> Callable[[], None]:
    """Every locale category (`LC_ALL`): a script's would change how the host reads and writes numbers."""
    import locale

    kept = locale.setlocale(locale.LC_ALL)

    def restore() -> None:
        if locale.setlocale(locale.LC_ALL) != kept:
            locale.setlocale(locale.LC_ALL, kept)

    return restore


def _socket_timeout() -> Callable[[], None]:
    """The default timeout of new sockets: a script's 0.0001 s would fail every later connection."""
    import socket

    kept = socket.getdefaulttimeout()

    def restore() -> None:
        if socket.getdefaulttimeout() != kept:
            socket.setdefaulttimeout(kept)

    return restore


def _memory_tracing() -> Callable[[], None]:
    """`tracemalloc`: a script's `start()` left on would make every later scan many times slower."""
    import tracemalloc

    tracing = tracemalloc.is_tracing()
    frames = tracemalloc.get_traceback_limit()

    def restore() -> None:
        if tracemalloc.is_tracing() == tracing and (not tracing or tracemalloc.get_traceback_limit() == frames):
            return
        tracemalloc.stop()
        if tracing:
            tracemalloc.start(frames)

    return restore


def _put_back_or_name(put_back: Callable[[], None], left: Callable[[OSError], str]) -> list[str]:
    """Call `put_back`; where the process may not (an `OSError`), the warning `left` gives for the error,
    logged and returned for the scan's warnings."""
    try:
        put_back()
    except OSError as error:
        text = left(error)
        logger.warning("%s", text)
        return [text]
    return []


def _processor_affinity() -> Callable[[], list[str]]:
    """The processors the scanning thread may run on (`os.sched_setaffinity`), which its later threads
    inherit: a script's one core would hold for every later script."""
    if not hasattr(os, "sched_getaffinity"):
        return lambda: []
    kept = os.sched_getaffinity(0)

    def restore() -> list[str]:
        now = os.sched_getaffinity(0)
        if now == kept:
            return []
        return _put_back_or_name(
            lambda: os.sched_setaffinity(0, kept),
            lambda error: (f"The script bound this process to the processors {sorted(now)}; they could not be "
                           f"widened again to {sorted(kept)} ({error.strerror}): later scans run on those."))

    return restore


def _scheduling_policy() -> Callable[[], list[str]]:
    """The scanning thread's scheduling policy (`os.sched_setscheduler`), which its later threads inherit:
    a script's `SCHED_IDLE` would leave every later scan the processor's leftovers. Where the process may not
    take its policy back, a warning says so."""
    if not hasattr(os, "sched_getscheduler"):
        return lambda: []
    policy, parameters = os.sched_getscheduler(0), os.sched_getparam(0)

    def restore() -> list[str]:
        if os.sched_getscheduler(0) == policy and os.sched_getparam(0) == parameters:
            return []
        return _put_back_or_name(
            lambda: os.sched_setscheduler(0, policy, parameters),
            lambda error: (f"The script changed this process's scheduling policy to {os.sched_getscheduler(0)}, "
                           f"which it may not change back to {policy} ({error.strerror}): later scans run "
                           "under it."))

    return restore


def _scheduling_priority() -> Callable[[], list[str]]:
    """The scanning thread's nice level (`os.setpriority`, `os.nice`), which its later threads inherit. A
    level raised can only be lowered again where the process may (a privilege or `RLIMIT_NICE`): else a
    warning says so."""
    if not hasattr(os, "getpriority"):
        return lambda: []
    kept = os.getpriority(os.PRIO_PROCESS, 0)

    def restore() -> list[str]:
        now = os.getpriority(os.PRIO_PROCESS, 0)
        if now == kept:
            return []
        return _put_back_or_name(
            lambda: os.setpriority(os.PRIO_PROCESS, 0, kept),
            lambda _error: (f"The script raised this process's nice level from {kept} to {now}, which it may not "
                            "lower again: later scans run at the lower priority."))

    return restore


def _csv_settings() -> Callable[[], None]:
    """`csv.field_size_limit` and the registered dialects: a script's small limit would fail a later
    project's long fields, its `excel` dialect read every later file its way."""
    import csv

    kept = csv.field_size_limit()
    dialects = {name: csv.get_dialect(name) for name in csv.list_dialects()}

    def restore() -> None:
        if csv.field_size_limit() != kept:
            csv.field_size_limit(kept)
        for name in csv.list_dialects():
            if name not in dialects:
                csv.unregister_dialect(name)
            elif csv.get_dialect(name) is not dialects[name]:
                csv.register_dialect(name, dialects[name])
        for name, dialect in dialects.items():
            if name not in csv.list_dialects():
                csv.register_dialect(name, dialect)

    return restore


# The thread-pool libraries threadpoolctl found: finding them reads every loaded library, so they are found
# again only once the process has loaded a shared library since (by a script or by its host), or a script
# limited one not among them. With the count of libraries loaded when they were found.
_thread_pools: list[Any] | None = None
_thread_pools_found_at: int | None = None
# The libraries a scan's warnings named as left at a script's count: theirs is no count a library runs at
# by itself.
_left_thread_pools: set[str] = set()


@functools.cache
def _threadpoolctl_installed() -> bool:
    import importlib.util

    return importlib.util.find_spec("threadpoolctl") is not None


def _found_thread_pools(threadpoolctl: Any) -> list[Any]:
    """The thread-pool libraries loaded now, found again only when a library was loaded since last found."""
    global _thread_pools, _thread_pools_found_at
    libraries = _libraries_loaded()
    if _thread_pools is None or libraries != _thread_pools_found_at:
        _thread_pools = list(threadpoolctl.ThreadpoolController().lib_controllers)
        _thread_pools_found_at = libraries
    return _thread_pools


def _thread_pool_limits() -> Callable[[], list[str]]:
    """The thread counts of the loaded BLAS and OpenMP libraries (threadpoolctl's limits): a script's one
    thread would slow every later project's linear algebra. Every library loaded before the script is put
    back to its count, however the script limited it (threadpoolctl, or the library's own function).

    A library the script loads itself (an extension module that brings its own OpenMP) has no count before
    the script to compare with: while the script runs, the first limit threadpoolctl sets on each library
    notes the count the library had, and those of the libraries not found before are put back too. One the
    script limited through the library's own function leaves no such note: when its count is none that a
    library found before the script runs, nor the processors the process may use, the scan's warnings name
    it (a library's own default may differ; a count the script set cannot be told from it)."""
    if "threadpoolctl" not in sys.modules and not _threadpoolctl_installed():
        return lambda: []
    import threadpoolctl

    pools = _found_thread_pools(threadpoolctl)
    kept = [(pool, pool.get_num_threads()) for pool in pools]
    known = {pool.filepath for pool in pools}
    libraries = _thread_pools_found_at
    # Library path -> (its controller, its count before the script's first limit on it).
    first_counts: dict[str, tuple[Any, Any]] = {}
    setters = _watch_thread_pool_setters(threadpoolctl, first_counts)

    def restore() -> list[str]:
        global _thread_pools
        for controller_class, setter in setters:
            if vars(controller_class).get("set_num_threads") is not setter:
                controller_class.set_num_threads = setter
        loaded = [(pool, threads) for path, (pool, threads) in first_counts.items() if path not in known]
        for pool, threads in [*kept, *loaded]:
            if threads is not None and pool.get_num_threads() != threads:
                pool.set_num_threads(threads)
        if loaded:
            _thread_pools = None
        if _libraries_loaded() == libraries:
            return []
        return _unnoted_thread_pools(_found_thread_pools(threadpoolctl), {*known, *first_counts},
                                     {threads for pool, threads in kept if pool.filepath not in _left_thread_pools})

    return restore


def _unnoted_thread_pools(pools: list[Any], noted: set[str], counts: set[Any]) -> list[str]:
    """The warnings naming the libraries of `pools` the script loaded (not in `noted`) whose count is none of
    `counts` (those the libraries found before the script ran at) nor the processors the process may use;
    each named is noted in `_left_thread_pools`."""
    usable = os.process_cpu_count()
    found = []
    for pool in pools:
        if pool.filepath in noted:
            continue
        threads = pool.get_num_threads()
        if threads is None or threads in counts or threads == usable:
            continue
        _left_thread_pools.add(pool.filepath)
        found.append(
            f"The script loaded the thread-pool library {pool.filepath} ({pool.internal_api}) and left it at "
            f"{threads} thread(s), a count no library found before the script runs at: a count set through "
            "the library's own function cannot be put back (its count before is not known), and later projects "
            "run it so.")
    return found


def _watch_thread_pool_setters(threadpoolctl: Any, first_counts: dict[str, tuple[Any, Any]]) -> list[Any]:
    """Install, on each of threadpoolctl's controller classes, a `set_num_threads` that notes the library's
    count in `first_counts` before its first change; returns (class, its own setter) for each."""
    setters = []
    for controller_class in getattr(threadpoolctl, "_ALL_CONTROLLERS", ()):
        setter = vars(controller_class).get("set_num_threads")
        if setter is None:
            continue

        def watched(pool: Any, num_threads: Any, *, _setter: Any = setter) -> Any:
            path = getattr(pool, "filepath", None)
            if path not in first_counts:
                first_counts[path] = (pool, pool.get_num_threads())
            return _setter(pool, num_threads)

        watched.__wrapped__ = setter  # type: ignore[attr-defined]
        controller_class.set_num_threads = watched
        setters.append((controller_class, setter))
    return setters


@functools.cache
def _library_counter() -> Callable[[], int] | None:
    """What reads, at the cost of one call, a number that changes whenever the process loads a shared library
    (glibc's count of objects added, macOS's count of images); None where there is none."""
    import ctypes

    try:
        libc = ctypes.CDLL(None)
    except OSError:
        return None
    if hasattr(libc, "_dyld_image_count"):
        return libc._dyld_image_count
    if not hasattr(libc, "dl_iterate_phdr"):
        return None

    class PhdrInfo(ctypes.Structure):
        _fields_ = [("addr", ctypes.c_void_p), ("name", ctypes.c_char_p), ("phdr", ctypes.c_void_p),
                    ("phnum", ctypes.c_uint16), ("adds", ctypes.c_ulonglong), ("subs", ctypes.c_ulonglong)]

    callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(PhdrInfo), ctypes.c_size_t, ctypes.c_void_p)
    added = [0]

    def first(info: Any, size: int, _data: Any) -> int:
        # The counters are the same in every object's record (and absent from an older C library's).
        added[0] = info.contents.adds if size >= ctypes.sizeof(PhdrInfo) else -1
        return 1

    callback = callback_type(first)
    iterate = libc.dl_iterate_phdr
    iterate.argtypes = [callback_type, ctypes.c_void_p]
    iterate.restype = ctypes.c_int

    def count() -> int:
        iterate(callback, None)
        return added[0]

    return count


def _libraries_loaded() -> int | None:
    counter = _library_counter()
    return counter() if counter is not None else None


def _legacy_numpy_generator() -> Any:
    numpy = sys.modules.get("numpy")
    return getattr(getattr(getattr(numpy, "random", None), "mtrand", None), "_rand", None)


def _random_states() -> Callable[[], None]:
    """The global random generators' states (`random`'s and NumPy's legacy one): a stream a script seeded or
    drew from is the one the caller had again. The daemon then gives each project fresh streams
    (`fresh_random_streams`)."""
    import random

    state = random.getstate()
    legacy = _legacy_numpy_generator()
    numpy_state = legacy.get_state() if legacy is not None else None

    def restore() -> None:
        if random.getstate() != state:
            random.setstate(state)
        if legacy is not None and numpy_state is not None:
            now = legacy.get_state()
            if now[1].tobytes() != numpy_state[1].tobytes() or now[2:] != numpy_state[2:]:
                legacy.set_state(numpy_state)

    return restore


def fresh_random_streams() -> None:
    """Seed the global random generators again from the system's entropy, as a new process's are: a process
    that runs one project after another gives each a stream no earlier one knows (put back as it was, every
    project would draw the same stream, and one that read it would know the next project's)."""
    import random

    random.seed()
    legacy = _legacy_numpy_generator()
    if legacy is not None:
        legacy.seed()


def _start_method() -> Callable[[], None]:
    """`multiprocessing`'s start method: a script's `set_start_method(..., force=True)` would hold for every
    later pool."""
    context = sys.modules.get("multiprocessing.context")
    if context is None:
        return lambda: None
    default = context._default_context
    kept = default._actual_context

    def restore() -> None:
        if default._actual_context is not kept:
            default._actual_context = kept

    return restore


def _blocked_signals() -> Callable[[], None]:
    """The scanning thread's blocked signals (`signal.pthread_sigmask`), which its later threads inherit: a
    script's blocked SIGTERM would leave the daemon deaf to it."""
    if not hasattr(signal, "pthread_sigmask"):
        return lambda: None
    kept = signal.pthread_sigmask(signal.SIG_BLOCK, ())

    def restore() -> None:
        if signal.pthread_sigmask(signal.SIG_BLOCK, ()) != kept:
            signal.pthread_sigmask(signal.SIG_SETMASK, kept)

    return restore


def _coroutine_hooks() -> Callable[[], None]:
    """The depth of coroutine origins tracked, the asynchronous generators' hooks, and the profilers'
    trampoline (`sys.activate_stack_trampoline`), which costs every later call."""
    depth = sys.get_coroutine_origin_tracking_depth()
    hooks = sys.get_asyncgen_hooks()
    trampoline = sys.is_stack_trampoline_active() if hasattr(sys, "is_stack_trampoline_active") else None

    def restore() -> None:
        if sys.get_coroutine_origin_tracking_depth() != depth:
            sys.set_coroutine_origin_tracking_depth(depth)
        if sys.get_asyncgen_hooks() != hooks:
            sys.set_asyncgen_hooks(*hooks)
        if trampoline is False and sys.is_stack_trampoline_active():
            sys.deactivate_stack_trampoline()

    return restore


def _pool_worker_watch() -> Callable[[], None]:
    """While the script runs, a `multiprocessing` pool that loses a worker fails its pending tasks
    (`pool_workers`); put back as it was after."""
    from vexo_lanthor.engine.implementations.scanner.helpers.pool_workers import watch_pool_workers

    return watch_pool_workers()


def _child_processes() -> Callable[[], None]:
    from vexo_lanthor.engine.implementations.scanner.helpers.process_children import ended_children

    return ended_children()


# ----------------------------------------------------------------------------- the table

# What a script may change in its process: (what the row keeps, as a warning names it; what reads it now and
# returns what puts it back). Taken in this order and put back in it. What puts a row back may return the
# warnings naming what it could not put back.
PROCESS_SETTINGS: tuple[tuple[str, Callable[[], Callable[[], Any]]], ...] = (
    # First: the rows after it call the modules' own functions again, not a script's replacements.
    ("the modules' bindings", _module_bindings),
    # The warnings of the rows after it must be heard.
    ("the logging disable level", _logging_disable_level),
    ("the loggers", _loggers),
    ("the trace and profile functions", _trace_and_profile),
    ("the scikit-learn configuration", _sklearn_configuration),
    ("the switch interval, the recursion limit and the integer digits limit", _interpreter_limits),
    ("the standard streams", _standard_streams),
    ("the warnings filters", _warnings_filters),
    ("the working directory", _working_directory),
    ("the environment variables", _environment),
    # After the variables: `TZ` is read again.
    ("the time zone", _time_zone),
    ("the exit functions, fork handlers, audit hooks, C environment variables, codec searches, codec error "
     "handlers and ABC registrations", _registrations),
    ("the thread stack size", _thread_stack_size),
    ("the dlopen flags", _dlopen_flags),
    ("the import path", _import_path),
    ("the interpreter's hooks", _interpreter_hooks),
    ("NumPy's error handling", _numpy_error_state),
    ("NumPy's print options", _numpy_print_options),
    ("matplotlib's settings", _matplotlib_settings),
    ("pandas' options", _pandas_options),
    ("the cycle collector's settings", _collector_settings),
    ("the decimal context", _decimal_context),
    ("the sys.monitoring tools", _monitoring_tools),
    ("the signal handlers and interval timers", _signal_handlers),
    ("the resource limits", _resource_limits),
    ("the file mode mask", _file_mode_mask),
    ("the session and process group", _session),
    ("the event-loop policy", _event_loop_policy),
    ("faulthandler", _fault_handler),
    ("the locale", _locale),
    ("the default socket timeout", _socket_timeout),
    ("memory tracing", _memory_tracing),
    ("the processor affinity", _processor_affinity),
    ("the scheduling policy", _scheduling_policy),
    ("the scheduling priority", _scheduling_priority),
    ("csv's field size limit and dialects", _csv_settings),
    ("the thread pools' limits", _thread_pool_limits),
    ("the global random generators", _random_states),
    ("multiprocessing's start method", _start_method),
    ("the blocked signals", _blocked_signals),
    ("the coroutine origin depth, asynchronous generator hooks and profilers' trampoline", _coroutine_hooks),
    ("the pool worker watch", _pool_worker_watch),
)
# Last, when kept: the other rows are back before the children are waited for.
CHILD_PROCESSES: tuple[str, Callable[[], Callable[[], None]]] = ("the child processes", _child_processes)
