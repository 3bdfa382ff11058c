import functools
import gc
import weakref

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


class Recorder:
    def __call__(self, *args):
        calls.append("object")

    def on_event(self, *args):
        calls.append("method")


class NoWeakRefs:
    __slots__ = ()

    def __call__(self, *args):
        calls.append("no weak references")

    def on_event(self, *args):
        calls.append("method without weak references")


def _closure():
    def handler(*args):
        calls.append("closure")
    return handler


# Handlers made on the fly, which nothing but the registry owns.
MADE_ON_THE_FLY = {
    "lambda": (lambda: lambda *a: calls.append("lambda"), "lambda"),
    "closure": (_closure, "closure"),
    "partial": (lambda: functools.partial(calls.append, "partial"), "partial"),
    "callable object": (Recorder, "object"),
    "object without weak references": (NoWeakRefs, "no weak references"),
    "its method": (lambda: NoWeakRefs().on_event, "method without weak references"),
}


@pytest.mark.parametrize("made", MADE_ON_THE_FLY)
def test_a_handler_nobody_else_keeps_runs_at_every_publication(made):
    make, call = MADE_ON_THE_FLY[made]
    register_handler(Events._TEST, make())
    gc.collect()
    handle_event(Events._TEST)
    handle_event(Events._TEST)
    assert calls == [call, call]


def test_a_method_runs_while_its_object_lives_and_never_keeps_it_alive():
    recorder = Recorder()
    register_handler(Events._TEST, recorder.on_event)
    register_handler(Events._TEST, recorder.on_event)  # held once
    gc.collect()
    handle_event(Events._TEST)
    assert calls == ["method"]
    gone = weakref.ref(recorder)
    del recorder
    gc.collect()
    assert gone() is None
    handle_event(Events._TEST)
    assert calls == ["method"] and not events.EVENT_HANDLERS[Events._TEST]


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
