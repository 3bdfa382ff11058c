"""The trace-hook tracer: the same captures as the monitoring tracer, its hooks put back, late threads ignored."""

import sys
import textwrap
import threading

import pytest
from support.code_scanner import lineage_shape, shared_scanner

from vexo_lanthor.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation

PIPELINE = """
import pandas as pd
def clean(frame):
    kept = frame.dropna()
    return kept
raw = pd.DataFrame({'a': [1.0, None, 3.0], 'b': list('xyz')})
cleaned = clean(raw)
joined = pd.concat([cleaned, cleaned])
done = True
"""


@pytest.fixture
def tracer():
    scanner = shared_scanner()
    return TracerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=scanner.user_code_cache)


def fresh_globals(**extra):
    return {"__file__": "s.py", "__name__": "__main__", **extra}


def test_it_captures_what_the_monitoring_tracer_captures(tracer):
    monitored = shared_scanner().tracer_scanner.scan(PIPELINE, scan_globals=fresh_globals())
    traced = tracer.scan(PIPELINE, scan_globals=fresh_globals())
    assert traced.scan_errors is None
    assert sorted(traced.list_dataframes()) == sorted(monitored.list_dataframes())
    assert lineage_shape(traced.create_full_lineage_graph("json")) == lineage_shape(
        monitored.create_full_lineage_graph("json")
    )


def test_an_error_keeps_earlier_states_and_the_previous_trace_functions_come_back(tracer):
    def previous(frame, event, arg):
        return None

    def previous_for_threads(frame, event, arg):
        return None

    source = "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\nraise ValueError('third')\n"
    old_trace, old_thread_trace = sys.gettrace(), threading.gettrace()
    sys.settrace(previous)
    threading.settrace(previous_for_threads)
    try:
        result = tracer.scan(source, scan_globals=fresh_globals())
        assert sys.gettrace() is previous
        assert threading.gettrace() is previous_for_threads
    finally:
        sys.settrace(old_trace)
        threading.settrace(old_thread_trace)
    assert (result.scan_errors["type"], result.scan_errors["line_number"]) == ("ValueError", 3)
    assert result.list_dataframes() == ["df"]


def test_an_exit_request_propagates_after_the_hooks_are_removed(tracer):
    old_trace = sys.gettrace()
    with pytest.raises(SystemExit):
        tracer.scan("import sys\nsys.exit(3)\n", scan_globals=fresh_globals())
    assert sys.gettrace() is old_trace


def test_a_faulty_handler_is_absorbed(tracer):
    source = textwrap.dedent(
        """
        import pandas as pd
        class Model:
            def fit(self, x, y):
                return self
            def predict(self, X=None, x=None):
                return [0] * len(x)
        model = Model()
        predictions = model.predict(X=None, x=pd.DataFrame({'a': [1]}))
        finished = True
        """
    )
    scan_globals = fresh_globals()
    result = tracer.scan(source, scan_globals=scan_globals)
    assert result.scan_errors is None and scan_globals["finished"] is True


def test_a_thread_that_outlives_its_scan_reaches_no_result(tracer):
    release = threading.Event()
    source = textwrap.dedent(
        """
        import threading
        import pandas as pd
        def late():
            release.wait(10)
            made = pd.DataFrame({'late': [1]})
            return made
        worker = threading.Thread(target=late)
        worker.start()
        """
    )
    scan_globals = fresh_globals(release=release)
    result = tracer.scan(source, scan_globals=scan_globals)
    count = len(result.values)
    release.set()
    scan_globals["worker"].join(10)
    assert len(result.values) == count
