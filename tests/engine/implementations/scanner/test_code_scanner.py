"""The code scanner end to end under real `sys.monitoring`: preparation, slot handling, captures and faults."""

import importlib
import logging
import subprocess
import sys
import textwrap
import threading

import pandas as pd
import pytest
from support.code_scanner import ALTERNATING_WRITES, RecordingTelemetry, lineage_shape, shared_scanner
from support.monitoring_harness import user_modules

from vexo_lanthor.engine.entities.scanner import AbstractDataState, DataStateType, ModelState
from vexo_lanthor.engine.implementations import scanner as scanner_package
from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner, capture_steps
from vexo_lanthor.engine.implementations.scanner.scan_results import CodeScannerResult
from vexo_lanthor.engine.implementations.scanner.sys_monitoring_scanner import MonitoringScannerImplementation

monitoring = sys.monitoring
TOOL = monitoring.DEBUGGER_ID
EVENTS = monitoring.events


@pytest.fixture
def scanner():
    scanner = shared_scanner()
    scanner.telemetry = None
    return scanner


def scan(scanner, source, **namespace):
    scan_globals = {"__file__": "s.py", **namespace}
    return scanner.scan_code(textwrap.dedent(source), scan_globals=scan_globals), scan_globals


def by_name(result, name):
    return next(state for state in result.values if name in state.names)


def test_package_exports_exactly_the_three_public_names():
    assert scanner_package.__all__ == ["AstParser", "CodeScannerResult", "DebuggerCodeScanner"]


def test_a_pandas_script_yields_named_states_linked_by_lineage(scanner):
    result, scan_globals = scan(scanner, "import pandas as pd\ndf = pd.DataFrame({'a':[1,2]})\ndf2 = df[df.a > 1]\n")
    assert result.scan_errors is None
    assert result.imports == "import pandas as pd"
    assert {"df", "df2"} <= set(result.list_dataframes())
    assert result.get_dataframe_state("df") in result.get_dataframe_state("df2").parent
    assert scan_globals["__name__"] == "__main__"
    assert isinstance(result, CodeScannerResult)


def test_an_error_of_the_script_becomes_the_scan_error_and_the_slot_is_left_clean(scanner):
    result, scan_globals = scan(scanner, "def f():\n    return 1\nx = f()\nraise ValueError('boom')")
    error = result.scan_errors
    assert (error["type"], error["message"], error["filename"], error["line_number"]) == (
        "ValueError",
        "boom",
        "<string>",
        4,
    )
    assert monitoring.get_tool(TOOL) is None
    monitoring.use_tool_id(TOOL, "other")
    try:
        assert monitoring.get_events(TOOL) == 0
        assert monitoring.get_local_events(TOOL, scan_globals["f"].__code__) == 0
        for event in (EVENTS.PY_START, EVENTS.LINE, EVENTS.PY_RETURN, EVENTS.PY_YIELD):
            assert monitoring.register_callback(TOOL, event, None) is None
    finally:
        monitoring.free_tool_id(TOOL)


def test_a_held_slot_stops_the_scan_before_anything_runs():
    telemetry = RecordingTelemetry()
    scanner = shared_scanner()
    scanner.telemetry = telemetry

    def holder_callback(code, offset):
        return None

    monitoring.use_tool_id(TOOL, "other")
    try:
        monitoring.register_callback(TOOL, EVENTS.PY_START, holder_callback)
        scan_globals = {"__file__": "s.py"}
        with pytest.raises(ValueError):
            scanner.scan_code("ran = True\n", scan_globals=scan_globals)
        assert "ran" not in scan_globals
        assert monitoring.get_tool(TOOL) == "other"
        assert monitoring.register_callback(TOOL, EVENTS.PY_START, None) is holder_callback
        assert telemetry.events == []
    finally:
        monitoring.free_tool_id(TOOL)
        scanner.telemetry = None


@pytest.mark.slow
def test_an_exit_request_propagates_and_frees_the_slot():
    # A child interpreter: the exit request must leave the scan, not the test run.
    program = textwrap.dedent(
        """
        import sys
        from vexo_lanthor.engine.implementations.scanner import DebuggerCodeScanner
        scanner = DebuggerCodeScanner()
        try:
            scanner.scan_code("import sys\\nsys.exit(3)\\n", scan_globals={"__file__": "s.py"})
        except SystemExit as exit_request:
            print("exit", exit_request.code, sys.monitoring.get_tool(sys.monitoring.DEBUGGER_ID))
        """
    )
    completed = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip().splitlines()[-1] == "exit 3 None"


def test_a_text_that_does_not_parse_raises_before_anything_runs(scanner):
    scan_globals = {"__file__": "s.py"}
    with pytest.raises(Exception) as raised:
        scanner.scan_code("ran = True\ndef (:\n", scan_globals=scan_globals)
    assert "ran" not in scan_globals
    assert "syntax" in type(raised.value).__name__.lower() or isinstance(raised.value, SyntaxError)


@pytest.mark.parametrize(
    ("source", "prepared"),
    [
        ("%matplotlib inline\nx = 1", "#%matplotlib inline\nx = 1 \npass"),
        ("  %not_magic\n", "  %not_magic\n \npass"),
        ("%%time\ny = 2", "#%%time\ny = 2 \npass"),
        ("!ls\n", "!ls\n \npass"),
        ("", " \npass"),
    ],
)
def test_magic_lines_become_comments_and_a_pass_line_ends_the_text(scanner, monkeypatch, source, prepared):
    seen = []
    monkeypatch.setattr(scanner.tracer_scanner, "scan", lambda cmd, **namespaces: seen.append(cmd))
    scanner.scan_code(source)
    assert seen == [prepared]


def test_a_notebook_magic_runs_as_a_comment_and_one_scan_event_is_recorded(scanner):
    telemetry = RecordingTelemetry()
    scanner.telemetry = telemetry
    try:
        result, scan_globals = scan(scanner, "%matplotlib inline\nx = 1")
        failed, _ = scan(scanner, "raise KeyError('k')")
    finally:
        scanner.telemetry = None
    assert result.scan_errors is None and scan_globals["x"] == 1
    assert failed.scan_errors["type"] == "KeyError"
    assert telemetry.events == [("scan", ""), ("scan", "")]


@pytest.mark.parametrize(("namespace", "main_block_ran"), [(None, True), ({"__name__": "lib"}, False)])
def test_the_text_runs_as_main_unless_the_globals_name_it(scanner, namespace, main_block_ran):
    source = "ran = False\nif __name__ == '__main__':\n    ran = True\n"
    scan_globals = None if namespace is None else {"__file__": "s.py", **namespace}
    result = scanner.scan_code(source, scan_globals=scan_globals)
    assert result.scan_errors is None
    if scan_globals is not None:
        assert scan_globals["ran"] is main_block_ran
        assert scan_globals["__name__"] == "lib"
    else:
        assert main_block_ran


def test_two_scans_give_two_results_and_the_first_stays_unchanged(scanner):
    first, _ = scan(scanner, "import pandas as pd\nfirst = pd.DataFrame({'a': [1]})\n")
    names_before = sorted(first.list_dataframes())
    second, _ = scan(scanner, "import pandas as pd\nsecond = pd.DataFrame({'b': [2]})\n")
    assert first is not second
    assert sorted(first.list_dataframes()) == names_before == ["first"]
    assert second.list_dataframes() == ["second"]


def test_library_sources_and_pseudo_files_are_marked_as_library_code(scanner):
    frame_module = pd.core.frame.__file__
    assert scanner.user_code_cache[frame_module] is False
    assert scanner.user_code_cache["<frozen abc>"] is False
    registry = scanner.tracer_scanner.user_code_registry
    assert registry.is_user_code_file(frame_module) is False
    assert registry.is_user_code_file(capture_steps.__file__) is False


def test_a_tuple_of_two_frames_is_captured_second_first_and_named_at_the_next_line(scanner):
    result, _ = scan(
        scanner,
        """
        import pandas as pd
        def two():
            return pd.DataFrame({'a': [1]}), pd.DataFrame({'b': [2]})
        a, b = two()
        done = 1
        """,
    )
    at_line = [state for state in result.values if state.func_stack == ("main",) and state.line_no == 5]
    assert [state.state_name for state in at_line] == ["b", "a"]


def test_returned_containers_are_walked_safely(scanner, monkeypatch):
    # The members of a returned container hold no name of their own, so the
    # clean-ups would drop them: the raw captures are looked at.
    monkeypatch.setattr(scanner.tracer_scanner, "_finish_scan", lambda: None)
    result, scan_globals = scan(
        scanner,
        """
        import pandas as pd
        def as_dict():
            return {"x": pd.DataFrame({'a': [1]})}
        def as_generator():
            return (value for value in [1, 2, 3])
        def self_containing():
            frames = [pd.DataFrame({'c': [3]})]
            frames.append(frames)
            return frames
        def nested():
            return [[pd.DataFrame({'d': [4]})], ()]
        d = as_dict()
        g = as_generator()
        items = list(g)
        loop = self_containing()
        deep = nested()
        """,
    )
    assert result.scan_errors is None
    assert scan_globals["items"] == [1, 2, 3]
    main_ids = {state.object_id for state in result.values if state.func_stack == ("main",)}
    assert id(scan_globals["d"]["x"]) not in main_ids
    assert id(scan_globals["loop"][0]) in main_ids
    assert id(scan_globals["deep"][0][0]) in main_ids


def test_a_user_module_function_gets_its_own_stack_from_its_first_call(scanner):
    with user_modules(helpers="def shout(frame):\n    louder = frame.copy()\n    return louder\n"):
        # Imported before the scan, as by an earlier scan of the daemon: no parser of it exists yet.
        importlib.import_module("helpers")
        result, _ = scan(
            scanner,
            """
            import pandas as pd
            import helpers
            df = pd.DataFrame({'a': [1]})
            out = helpers.shout(df)
            """,
        )
    assert result.scan_errors is None
    df_state = result.get_dataframe_state("df")
    assert df_state.names == {"df"}
    parameter = result.get_dataframe_state("frame")
    assert parameter.func_stack[0] == "main" and parameter.func_stack[1].startswith("shout,")
    assert df_state in parameter.parent


def test_a_random_forest_is_linked_to_its_training_and_validation_data(scanner):
    result, _ = scan(
        scanner,
        """
        import pandas as pd
        from sklearn.ensemble import RandomForestClassifier
        from sklearn.model_selection import train_test_split
        data = pd.DataFrame({'a': range(40), 'b': [i % 3 for i in range(40)], 'y': [i % 2 for i in range(40)]})
        X = data[['a', 'b']]
        y = data['y']
        X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
        model = RandomForestClassifier(n_estimators=3, random_state=0)
        model.fit(X_train, y_train)
        predictions = model.predict(X_test)
        """,
    )
    assert result.scan_errors is None
    model = result.get_model_state("model")
    assert isinstance(model, ModelState)
    assert model.training_dataset.names == {"X_train"}
    assert model.training_labels.names == {"y_train"}
    assert [state.names for state in model.validation_dataset] == [{"X_test"}]
    assert [state.names for state in model.validation_labels] == [{"y_test"}]
    assert model.training_dataset.datastate_type is DataStateType.DATASET
    assert model.training_labels.datastate_type is DataStateType.LABELS
    candidates = {name for state in result.candidate_test_states for name in state.names}
    assert {"model", "X_train", "y_train", "X_test", "y_test"} <= candidates


def test_a_faulty_predict_call_is_absorbed_and_the_script_completes(scanner):
    result, scan_globals = scan(
        scanner,
        """
        import pandas as pd
        class Model:
            def fit(self, x, y):
                return self
            def predict(self, X=None, x=None):
                return [0] * len(x)
        model = Model()
        df = pd.DataFrame({'a': [1, 2]})
        predictions = model.predict(X=None, x=df)
        def load():
            return pd.DataFrame({'b': [3]})
        loaded: pd.DataFrame = load()
        finished = True
        """,
    )
    assert result.scan_errors is None
    assert scan_globals["finished"] is True
    assert scan_globals["predictions"] == [0, 0]


def test_scanner_faults_are_logged_at_a_limited_rate(scanner, monkeypatch, caplog):
    def broken_capture(**_keywords):
        raise RuntimeError("capture broke")

    monkeypatch.setattr(capture_steps, "capture_from_return", broken_capture)
    lines = "\n".join(f"df{index} = pd.DataFrame({{'a': [{index}]}})" for index in range(12))
    with caplog.at_level(logging.WARNING, logger=capture_steps.__name__):
        result, scan_globals = scan(scanner, "import pandas as pd\n" + lines + "\nfinished = True\n")
    assert result.scan_errors is None and scan_globals["finished"] is True
    faults = [record for record in caplog.records if "capture broke" in record.getMessage()]
    assert len(faults) == capture_steps.FAULT_LOG_LIMIT
    assert any("further scanner faults" in record.getMessage() for record in caplog.records)


@pytest.mark.slow
def test_an_agent_is_captured(scanner):
    pytest.importorskip("pydantic_ai")
    result, _ = scan(
        scanner,
        """
        from pydantic_ai import Agent
        from pydantic_ai.models.test import TestModel
        agent = Agent(TestModel(), system_prompt="Be brief.")
        """,
    )
    assert result.scan_errors is None
    assert result.list_agents() == ["agent"]


PIPELINE = """
import pandas as pd
def clean(frame):
    kept = frame.dropna()
    return kept
def batches(frame):
    for start in range(0, 4, 2):
        yield frame.iloc[start:start + 2]
raw = pd.DataFrame({'a': [1.0, None, 3.0, 4.0, 5.0], 'b': list('vwxyz')})
cleaned = clean(raw)
parts = []
for part in batches(cleaned):
    parts.append(part)
joined = pd.concat(parts)
summary = joined.describe()
done = True
"""


@pytest.mark.slow
@pytest.mark.parametrize("fast_path", ["disable_library_starts", "lines_for_user_returns_only", "cache_code_verdicts",
                                       "plan_line_captures"])
def test_the_lineage_is_the_same_with_and_without_each_fast_path(scanner, fast_path):
    tracer = MonitoringScannerImplementation(
        skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=scanner.user_code_cache
    )
    fast = tracer.scan(PIPELINE, scan_globals={"__file__": "s.py", "__name__": "__main__"})
    setattr(tracer, fast_path, False)
    slow = tracer.scan(PIPELINE, scan_globals={"__file__": "s.py", "__name__": "__main__"})
    assert fast.scan_errors is None and slow.scan_errors is None
    assert lineage_shape(fast.create_full_lineage_graph("json")) == lineage_shape(slow.create_full_lineage_graph("json"))
    assert sorted(fast.list_dataframes()) == sorted(slow.list_dataframes())
    assert {"raw", "cleaned", "joined", "summary"} <= set(fast.list_dataframes())


LOOP_SCRIPTS = {
    "running totals": """
import pandas as pd
s = 0
for i in range(300):
    s = s + i
t = 0
for j in range(300):
    t += j
df = pd.DataFrame({'a': [s, t]})
""",
    "alternating writes": ALTERNATING_WRITES,
    "a helper's loop, a lambda and a comprehension line": """
import pandas as pd
def tally(frame, times):
    count = 0
    for step in range(times):
        count = count + len(frame)
        frame = frame.assign(n=count)
    return frame, count
base = pd.DataFrame({'a': [1, 2, 3]})
out, seen = tally(base, 4)
scaled = [v * 2 for v in out['a']]; pick = (lambda f: f.head(1))(out)
again = tally(pick, 2)
""",
}


def recorded(result):
    """Every state of a scan as the captures left it: kind, line, names, value and its parents' lines."""
    def value_of(state):
        value = state.value
        return repr(value.to_dict()) if isinstance(value, (pd.DataFrame, pd.Series)) else repr(value)

    return sorted(
        (type(state).__name__, state.line_no, state.state_name, sorted(state.names), value_of(state),
         state.value_held, sorted((parent.line_no, parent.state_name or "") for parent in state.parent))
        for state in result.values
    )


@pytest.mark.parametrize("script", LOOP_SCRIPTS)
def test_the_line_captures_record_the_same_with_and_without_the_line_plans(scanner, script):
    tracer = MonitoringScannerImplementation(
        skip_module_paths=scanner.MODULE_PATHS_TO_SKIP, user_code_cache=scanner.user_code_cache
    )
    planned = tracer.scan(LOOP_SCRIPTS[script], scan_globals={"__file__": "s.py", "__name__": "__main__"})
    tracer.plan_line_captures = False
    tracer.cache_code_verdicts = False
    plain = tracer.scan(LOOP_SCRIPTS[script], scan_globals={"__file__": "s.py", "__name__": "__main__"})
    assert planned.scan_errors is None and plain.scan_errors is None
    assert recorded(planned) == recorded(plain)


def test_disabled_library_starts_do_not_outlive_the_scan(scanner):
    first, _ = scan(scanner, PIPELINE)
    second, _ = scan(scanner, PIPELINE)
    assert lineage_shape(first.create_full_lineage_graph("json")) == lineage_shape(
        second.create_full_lineage_graph("json")
    )


def test_only_data_states_of_the_run_remain_after_the_clean_ups(scanner):
    result, _ = scan(scanner, "import pandas as pd\nraw = pd.DataFrame({'a': [1, 2]})\nout = raw.head(1).copy()\n")
    out = result.get_dataframe_state("out")
    # The nameless intermediate value is bypassed: the named source is the parent.
    assert result.get_dataframe_state("raw") in out.parent
    assert all(state.names for state in result.values if isinstance(state, AbstractDataState))


def test_the_self_contained_return_capture_is_never_used_by_a_scan(scanner, monkeypatch):
    calls = []
    monkeypatch.setattr(MonitoringScannerImplementation, "_capture_from_return", lambda *args: calls.append(args))
    result, _ = scan(scanner, "import pandas as pd\ndf = pd.DataFrame({'a': [1]})\n")
    assert result.list_dataframes() == ["df"] and calls == []


def test_run_executes_a_given_code_object_whatever_its_file_name(scanner):
    scan_globals = {"__name__": "__main__"}
    scanner.tracer_scanner.run(compile("ran = __name__\n", "elsewhere.py", "exec"), scan_globals=scan_globals)
    assert scan_globals["ran"] == "__main__"
    assert monitoring.get_tool(TOOL) is None


def test_a_thread_still_running_after_the_scan_leaves_no_event_on(scanner):
    stop = threading.Event()
    result, scan_globals = scan(
        scanner,
        """
        import threading
        import pandas as pd
        def spin():
            while not stop.wait(0.001):
                frame = pd.DataFrame({'a': [1]})
        worker = threading.Thread(target=spin)
        worker.start()
        """,
        stop=stop,
    )
    try:
        assert result.scan_errors is None
        monitoring.use_tool_id(TOOL, "other")
        try:
            assert monitoring.get_events(TOOL) == 0
            assert monitoring.get_local_events(TOOL, scan_globals["spin"].__code__) == 0
        finally:
            monitoring.free_tool_id(TOOL)
    finally:
        stop.set()
        scan_globals["worker"].join(10)


def test_a_thread_an_earlier_scan_started_adds_nothing_to_the_next_scan(scanner):
    stop = threading.Event()
    beats: list[int] = []
    _first, first_globals = scan(
        scanner,
        """
        import threading
        import pandas as pd
        def spin():
            while not stop.wait(0.001):
                spun = pd.DataFrame({'a': [1]})
                beats.append(1)
        worker = threading.Thread(target=spin)
        worker.start()
        """,
        stop=stop,
        beats=beats,
    )
    try:
        # The second scan waits until the first scan's thread has made frames during it.
        second, _ = scan(
            scanner,
            """
            import threading
            import time
            import pandas as pd
            start = len(beats)
            deadline = time.monotonic() + 20
            while len(beats) < start + 5 and time.monotonic() < deadline:
                time.sleep(0.001)
            def make():
                made = pd.DataFrame({'c': [3]})
                return made
            helper = threading.Thread(target=make)
            helper.start()
            helper.join()
            mine = pd.DataFrame({'b': [2]})
            """,
            beats=beats,
        )
    finally:
        stop.set()
        first_globals["worker"].join(10)
    assert second.scan_errors is None
    assert sorted(second.list_dataframes()) == ["made", "mine"]
    assert not any(element.startswith("spin,") for state in second.values for element in state.func_stack)


@pytest.mark.slow
@pytest.mark.parametrize(
    ("modules", "source"),
    [
        ({"tables.py": "def load(pd):\n    return pd.DataFrame({'{column}': [1]})\n"}, "import tables\nloaded = tables.load(pd)\n"),
        (
            {"shop/__init__.py": "", "shop/tables.py": "def load(pd):\n    return pd.DataFrame({'{column}': [1]})\n"},
            "from shop import tables\nloaded = tables.load(pd)\n",
        ),
    ],
    ids=["module", "package member"],
)
@pytest.mark.parametrize("new_scanner", [False, True], ids=["one scanner", "a scanner per scan"])
def test_a_user_module_edited_between_scans_is_imported_afresh(scanner, modules, source, new_scanner):
    with user_modules() as folder:
        columns = []
        # Texts of different lengths: a cached compiled copy is told apart by size and time.
        for column in ("old", "renamed"):
            for relative, text in modules.items():
                (folder / relative).parent.mkdir(exist_ok=True)
                (folder / relative).write_text(text.replace("{column}", column), encoding="utf-8")
            if new_scanner:
                scanner = DebuggerCodeScanner()
                scanner.telemetry = None
            result, scan_globals = scan(scanner, "import pandas as pd\n" + source + "columns = list(loaded.columns)\n")
            assert result.scan_errors is None
            columns.append(scan_globals["columns"])
        for name in ("tables", "shop", "shop.tables"):
            sys.modules.pop(name, None)
    assert columns == [["old"], ["renamed"]]
    # Libraries and the scanner's own package are never imported afresh.
    assert sys.modules["pandas"] is pd
    assert sys.modules[capture_steps.__name__] is capture_steps


def test_a_module_imported_before_any_scan_is_left_alone(scanner):
    with user_modules(kept="VALUE = 1\n"):
        kept = importlib.import_module("kept")
        scan(scanner, "import kept\nfirst = kept.VALUE\n")
        scan(scanner, "import kept\nsecond = kept.VALUE\n")
        assert sys.modules["kept"] is kept


@pytest.mark.parametrize("claimed_by_script", [False, True])
def test_a_script_that_frees_the_slot_keeps_its_result_and_the_error_is_the_scans(scanner, claimed_by_script):
    claim = "sys.monitoring.use_tool_id(sys.monitoring.DEBUGGER_ID, 'script')\n" if claimed_by_script else ""
    try:
        result, _ = scan(
            scanner,
            "import sys\nimport pandas as pd\nbefore = pd.DataFrame({'a': [1]})\n"
            "sys.monitoring.free_tool_id(sys.monitoring.DEBUGGER_ID)\n" + claim + "done = True\n",
        )
        message = "tool 0 is in use by 'script'" if claimed_by_script else "tool 0 is not in use"
        assert (result.scan_errors["type"], result.scan_errors["message"]) == ("ValueError", message)
        assert "before" in result.list_dataframes()
        # A slot the script claimed is freed with the others it took: the next scan can take it.
        assert monitoring.get_tool(TOOL) is None
        monitoring.use_tool_id(TOOL, "other")
        for event in (EVENTS.PY_START, EVENTS.LINE, EVENTS.PY_RETURN, EVENTS.PY_YIELD, EVENTS.PY_UNWIND):
            assert monitoring.register_callback(TOOL, event, None) is None
        assert monitoring.get_events(TOOL) == 0
    finally:
        if monitoring.get_tool(TOOL) is not None:
            monitoring.free_tool_id(TOOL)
    # The scanner works as before on the next scan.
    again, _ = scan(scanner, "import pandas as pd\nafter = pd.DataFrame({'b': [2]})\n")
    assert again.scan_errors is None and again.list_dataframes() == ["after"]


@pytest.mark.parametrize(
    ("fit_call", "features_label", "labels_label"),
    [
        ('clf.fit(df[cols], df["y"])', "df[cols]", 'df["y"]'),
        ("clf.fit(y=df.y, X=df[['a', 'b']])", "df[['a', 'b']]", "df.y"),
    ],
)
def test_a_model_fitted_on_expressions_links_labelled_states_of_the_result(scanner, fit_call, features_label, labels_label):
    result, _ = scan(
        scanner,
        f"""
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        df = pd.DataFrame({{'a': range(20), 'b': [i % 3 for i in range(20)], 'y': [i % 2 for i in range(20)]}})
        cols = ['a', 'b']
        clf = LogisticRegression()
        {fit_call}
        predictions = clf.predict(df[cols].head(5))
        """,
    )
    assert result.scan_errors is None
    model = result.get_model_state("clf")
    features, labels = model.training_dataset, model.training_labels
    [validation] = model.validation_dataset
    assert (features.state_name, labels.state_name, validation.state_name) == (
        features_label,
        labels_label,
        "df[cols].head(5)",
    )
    assert features.names == labels.names == validation.names == set()
    stored = result.values
    for state in (features, labels, validation):
        assert any(state is kept for kept in stored)
        assert model not in state.parent and state not in model.children
        assert result.get_dataframe_state("df") in state.parent
    metadata = model.metadata_json()["training_dataset"]
    assert {metadata["features"], metadata["labels"]} <= {str(state.state_id) for state in stored}
    objects, _edges = lineage_shape(result.create_full_lineage_graph("json"))
    assert {features_label, labels_label} <= {label for label, _shape, _members in objects}


def test_an_annotated_assignment_is_captured_like_a_plain_one(scanner):
    shapes = []
    for assignment in ("loaded = load()", "loaded: pd.DataFrame = load()"):
        result, _ = scan(
            scanner,
            f"""
            import pandas as pd
            def load():
                return pd.DataFrame({{'a': [1]}})
            {assignment}
            done = True
            """,
        )
        loaded = result.get_dataframe_state("loaded")
        assert loaded is not None and loaded.line_no == 5
        shapes.append(lineage_shape(result.create_full_lineage_graph("json")))
    assert shapes[0] == shapes[1]
