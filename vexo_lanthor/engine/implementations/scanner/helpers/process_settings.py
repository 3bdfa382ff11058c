"""What a scanned script may change in its process, taken before the script runs and put back after it.

The scanners run the user's script in their caller's process, and the daemon runs many of them in its own:
a hook, a limit, a stream, a variable or a patched class one script leaves must not be in force for the
next one, nor for the daemon's own work. The scanners and the daemon's script isolation both use
`KeptProcessSettings`, so they put back the same things.
"""

from __future__ import annotations

import contextlib
import gc
import logging
import os
import signal
import sys
import threading
import time
import warnings
from collections.abc import Callable
from types import ModuleType
from typing import Any

logger = logging.getLogger(__name__)

_SKLEARN_CONFIG = "sklearn._config"

# Modules and classes whose attributes are put back, by module name then attribute path ("" for the module
# itself). The JSON encoder and decoder, and the sockets and poller the daemon serves with: a script that
# replaces one of their functions or methods leaves no reply, request or poll changed.
KEPT_NAMESPACES: tuple[tuple[str, str], ...] = (
    ("json", ""),
    ("json.encoder", ""),
    ("json.decoder", ""),
    ("json.scanner", ""),
    ("json", "JSONEncoder"),
    ("json", "JSONDecoder"),
    ("zmq.sugar.socket", "Socket"),
    ("zmq.sugar.poll", ""),
    ("zmq.sugar.poll", "Poller"),
    # A patched `Thread.start` or `join` would hang the scans after it, a patched `open` fail them.
    ("threading", ""),
    ("threading", "Thread"),
    ("builtins", ""),
)

# NumPy's floating-point error handling in a process that has not changed it.
NUMPY_DEFAULT_ERRORS = {"divide": "warn", "over": "warn", "under": "ignore", "invalid": "warn"}

# Descriptor, and mode of a replacement, of each standard stream.
_STANDARD_STREAMS = (("stdout", 1, "w"), ("stderr", 2, "w"), ("stdin", 0, "r"))


class KeptProcessSettings:
    """The process settings a script may change, taken when made; `restore` puts them back.

    Kept: the thread's and the threading module's trace and profile functions, scikit-learn's
    configuration (as the library starts when the script loaded it), the thread switch interval and the
    recursion limit, the standard streams, the warnings filters and `warnings.showwarning`, the working
    directory, the environment variables, the attributes of the JSON modules and classes and of the
    ZeroMQ socket and poller (`KEPT_NAMESPACES`, those loaded), NumPy's floating-point error handling (its
    defaults when the script loaded NumPy) and pandas' options (their defaults when the script loaded
    pandas), the cycle collector's switch and thresholds, `decimal`'s context, the `sys.monitoring` tool ids
    (one the script took is cleared and freed), the logging module's disable level, the signal handlers and
    the real-time interval timer (put back from the main thread only: elsewhere they cannot change) and the
    child processes (a pool or a process the script left running is ended: `ended_children`).

    Each part is put back on its own: one that fails is logged and the others still run, so a script that
    breaks one (a detached stream, say) leaves none of the others in place.
    """

    def __init__(self, children: bool = True) -> None:
        # ``children``: whether the child processes are kept too (not by what runs no script itself).
        self._parts: list[tuple[str, Callable[[], None]]] = []
        # First: the warnings of the parts after it must be heard.
        self._keep("the logging disable level", _logging_disable_level())
        self._keep("the trace and profile functions", _trace_and_profile())
        self._keep("the scikit-learn configuration", _sklearn_configuration())
        self._keep("the switch interval and the recursion limit", _interpreter_limits())
        self._keep("the standard streams", _standard_streams())
        self._keep("the warnings filters", _warnings_filters())
        self._keep("the working directory", _working_directory())
        self._keep("the environment variables", _environment())
        self._keep("the JSON and ZeroMQ functions", _namespaces())
        self._keep("NumPy's error handling", _numpy_error_state())
        self._keep("pandas' options", _pandas_options())
        self._keep("the cycle collector's settings", _collector_settings())
        self._keep("the decimal context", _decimal_context())
        self._keep("the sys.monitoring tools", _monitoring_tools())
        self._keep("the signal handlers", _signal_handlers())
        if children:
            # Last: the other parts are back before the children are waited for.
            self._keep("the child processes", _child_processes())

    def _keep(self, what: str, restore: Callable[[], None]) -> None:
        self._parts.append((what, restore))

    def restore(self) -> None:
        """Put every part back, in the order taken; a part that fails is logged, never raised."""
        for what, restore in self._parts:
            try:
                restore()
            except Exception as error:  # noqa: BLE001 - the other parts must still be put back
                logger.warning("Could not put back %s after a scan: %r", what, error)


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

    def restore() -> None:
        sys.setswitchinterval(interval)
        sys.setrecursionlimit(limit)

    return restore


def _standard_streams() -> Callable[[], None]:
    kept = {name: getattr(sys, name) for name, _descriptor, _mode in _STANDARD_STREAMS}

    def restore() -> None:
        for name, descriptor, mode in _STANDARD_STREAMS:
            setattr(sys, name, usable_stream(kept[name], descriptor, mode))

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


def _namespace(module_name: str, path: str) -> Any:
    """The module `module_name` (if loaded), or the object at `path` inside it; None when either is absent."""
    found: Any = sys.modules.get(module_name)
    for part in filter(None, path.split(".")):
        found = getattr(found, part, None)
    return found


def _namespaces() -> Callable[[], None]:
    kept: list[tuple[ModuleType | type, dict[str, Any]]] = []
    for module_name, path in KEPT_NAMESPACES:
        namespace = _namespace(module_name, path)
        if namespace is not None:
            kept.append((namespace, dict(vars(namespace))))

    def restore() -> None:
        for namespace, attributes in kept:
            current = vars(namespace)
            if isinstance(namespace, type):
                # One the script added would hide what the class inherits (a method of an extension base).
                for name in [name for name in current if name not in attributes]:
                    delattr(namespace, name)
            # A module keeps the names the script added: a submodule it imported is an attribute of its package.
            for name, value in attributes.items():
                if current.get(name, _MISSING) is not value:
                    setattr(namespace, name, value)

    return restore


_MISSING = object()


def _numpy_error_state() -> Callable[[], None]:
    numpy = sys.modules.get("numpy")
    kept = (numpy.geterr(), numpy.geterrcall()) if numpy is not None else None

    def restore() -> None:
        numpy = sys.modules.get("numpy")
        if numpy is None:
            return
        errors, call = kept if kept is not None else (NUMPY_DEFAULT_ERRORS, None)
        numpy.seterr(**errors)
        numpy.seterrcall(call)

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


def _collector_settings() -> Callable[[], None]:
    enabled, thresholds = gc.isenabled(), gc.get_threshold()

    def restore() -> None:
        gc.set_threshold(*thresholds)
        if enabled:
            gc.enable()
        else:
            gc.disable()

    return restore


_DECIMAL_FIELDS = ("prec", "rounding", "Emin", "Emax", "capitals", "clamp")


def _decimal_context() -> Callable[[], None]:
    """The thread's decimal context, the object and its values: a script may change either (`prec = 3`)."""
    decimal = sys.modules.get("decimal")
    context = decimal.getcontext() if decimal is not None else None
    values = context.copy() if context is not None else None

    def restore() -> None:
        decimal = sys.modules.get("decimal")
        if decimal is None:
            return
        if context is None or values is None:
            # Loaded by the script: the next `getcontext` of a thread starts from the defaults again.
            decimal.setcontext(decimal.DefaultContext.copy())
            return
        for name in _DECIMAL_FIELDS:
            setattr(context, name, getattr(values, name))
        context.traps = dict(values.traps)
        context.flags = dict(values.flags)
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


def _signal_handlers() -> Callable[[], None]:
    """Every signal's Python handler and the real-time timer, as the main thread had them."""
    if threading.current_thread() is not threading.main_thread():
        return lambda: None
    handlers = {number: signal.getsignal(number) for number in signal.valid_signals()
                if signal.getsignal(number) is not None}
    (remaining, interval), taken = signal.getitimer(signal.ITIMER_REAL), time.monotonic()

    def restore() -> None:
        if threading.current_thread() is not threading.main_thread():
            return
        # The script's timer must not fire into the handlers put back; the host's runs on as if untouched
        # (a timer already due fires at once).
        signal.setitimer(signal.ITIMER_REAL, 0)
        for number, handler in handlers.items():
            if signal.getsignal(number) is not handler:
                with contextlib.suppress(OSError, ValueError):
                    signal.signal(number, handler)
        if remaining > 0:
            signal.setitimer(signal.ITIMER_REAL, max(remaining - (time.monotonic() - taken), _DUE_SECONDS),
                             interval)

    return restore


def _child_processes() -> Callable[[], None]:
    from vexo_lanthor.engine.implementations.scanner.helpers.process_children import ended_children

    return ended_children()
