import gc

import pytest

from vexo_lanthor.core.db import events
from vexo_lanthor.core.db.events import Events, add_global_handler, handle_event, register_handler, remove_global_handler

calls = []


def module_handler(*args):
    calls.append(("event", args))


def global_handler(*args):
    calls.append(("global", args))


@pytest.fixture(autouse=True)
def clean():
    calls.clear()
    yield
    events.EVENT_HANDLERS.pop(Events._TEST, None)
    events.EVENT_HANDLERS.pop(Events._TEST2, None)
    remove_global_handler(global_handler)


def test_module_exports_five_names():
    assert events.__all__ == ["handle_event", "register_handler", "Events", "add_global_handler",
                              "remove_global_handler"]
    assert len(Events) == 14 and Events.SCAN_STARTED.value == "scan-started"


def test_event_handlers_run_before_global_handlers_with_the_event_first():
    register_handler(Events._TEST, module_handler)
    register_handler(Events._TEST, module_handler)  # held once
    add_global_handler(global_handler)
    handle_event(Events._TEST, "s", "r", "t")
    assert calls == [("event", ("s", "r", "t")), ("global", (Events._TEST, "s", "r", "t"))]
    calls.clear()
    handle_event(Events._TEST2)
    assert calls == [("global", (Events._TEST2,))]


@pytest.mark.slow
def test_a_handler_nobody_keeps_never_runs():
    register_handler(Events._TEST, lambda *a: calls.append("lambda"))
    kept = lambda *a: calls.append("kept")  # noqa: E731
    register_handler(Events._TEST, kept)
    gc.collect()
    handle_event(Events._TEST)
    assert calls == ["kept"]
    del kept
    gc.collect()
    handle_event(Events._TEST)
    assert calls == ["kept"]


def test_remove_global_handler_reports_whether_it_was_there():
    add_global_handler(global_handler)
    assert remove_global_handler(global_handler) is True
    assert remove_global_handler(global_handler) is False
    handle_event(Events._TEST)
    assert calls == []


def test_a_failing_handler_ends_the_publication():
    def failing(*args):
        raise RuntimeError("no")

    register_handler(Events._TEST, failing)
    add_global_handler(global_handler)
    with pytest.raises(RuntimeError, match="no"):
        handle_event(Events._TEST)
    assert calls == []


def test_the_string_value_reaches_only_global_handlers():
    register_handler(Events._TEST, module_handler)
    add_global_handler(global_handler)
    handle_event("test-event")
    assert calls == [("global", ("test-event",))]
    events.EVENT_HANDLERS.pop("test-event", None)


class NoWeakRefs:
    __slots__ = ()

    def __call__(self, *args):
        pass


def test_unreferenceable_handler_is_refused():
    with pytest.raises(TypeError):
        register_handler(Events._TEST, NoWeakRefs())
