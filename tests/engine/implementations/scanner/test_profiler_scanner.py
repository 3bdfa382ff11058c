"""The profile-hook tracer: scans, the hook put back, call-site hashes, the user-code rule, faults absorbed, lineage."""

import json
import logging
import subprocess
import sys
import textwrap
from pathlib import Path
from types import SimpleNamespace

import pytest
import xxhash
from support.code_scanner import ALTERNATING_WRITES_IN_A_HELPER, canonical_lineage, shared_scanner

from vexo_lanthor.engine.entities.scanner import ModelState
from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation


@pytest.fixture
def profiler():
    scanner = shared_scanner()
    return ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                         user_code_cache=dict(scanner.user_code_cache))


@pytest.fixture
def earlier_hook():
    def earlier(frame, event, arg):
        return None

    before = sys.getprofile()
    sys.setprofile(earlier)
    try:
        yield earlier
    finally:
        sys.setprofile(before)


def states_by_name(result):
    return {state.state_name: state for state in result.values}


def test_a_scan_links_a_derived_table_to_its_source_and_puts_the_earlier_hook_back(profiler, earlier_hook):
    script = "import pandas as pd\ndf = pd.DataFrame({'a': [1, None]})\ndf2 = df.dropna()\n"
    result = profiler.scan(script, scan_globals={})
    assert sys.getprofile() is earlier_hook
    states = states_by_name(result)
    assert states["df2"].parent == {states["df"]}
    assert states["df2"].parent_func_mapping.function_name == "df.dropna"
    assert result.imports == "import pandas as pd"


@pytest.mark.parametrize("error", [ValueError("boom"), SystemExit(3)], ids=["ValueError", "SystemExit"])
def test_the_scripts_exception_leaves_scan_and_the_earlier_hook_is_back(profiler, earlier_hook, error):
    script = f"import pandas as pd\ndf = pd.DataFrame({{'a': [1]}})\nraise {error!r}\n"
    with pytest.raises(type(error)) as raised:
        profiler.scan(script, scan_globals={})
    assert raised.value.args == error.args
    assert sys.getprofile() is earlier_hook
    assert profiler.scan_results.scan_errors is None


@pytest.mark.slow
def test_without_globals_the_script_runs_in_the_hosts_main_module():
    child = textwrap.dedent("""
        import sys
        import __main__
        from vexo_lanthor.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
        scanner = ProfilerScannerImplementation(skip_module_paths=set(), user_code_cache={})
        scanner.scan("defined_by_the_script = 41 + 1\\n")
        try:
            scanner.scan("raise SystemExit(3)\\n")
        except SystemExit as stop:
            print(__main__.defined_by_the_script, stop.code, sys.getprofile())
    """)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["42", "3", "None"]


def test_a_returned_tuple_is_walked_last_member_first_with_one_mapping(profiler, monkeypatch):
    script = textwrap.dedent("""
        import pandas as pd
        def make():
            one, two, three = pd.DataFrame({'a': [1]}), pd.DataFrame({'b': [2]}), pd.DataFrame({'c': [3]})
            return one, [two, three]
        out = make()
    """)
    seen = []
    original = ProfilerScannerImplementation._capture_from_return

    def recording(self, frame, value, mapping):
        if frame.f_code.co_name == "make":
            seen.append((id(value), mapping))
        return original(self, frame, value, mapping)

    monkeypatch.setattr(ProfilerScannerImplementation, "_capture_from_return", recording)
    scan_globals = {}
    profiler.scan(script, scan_globals=scan_globals)
    df1, (df2, df3) = scan_globals["out"]
    assert [value for value, _ in seen] == [id(df3), id(df2), id(df1)]
    assert len({id(mapping) for _, mapping in seen}) == 1


def test_a_container_holding_itself_ends_the_walk(profiler, monkeypatch):
    script = "import pandas as pd\ndef loop():\n    box = [pd.DataFrame({'a': [1]})]\n    box.append(box)\n    return box\nkept = loop()\n"
    scan_globals = {}
    # The frame in the box has no name: kept past the scan's end here to see what the walk recorded.
    monkeypatch.setattr(profiler, "remove_nameless_states", lambda: None)
    result = profiler.scan(script, scan_globals=scan_globals)
    box = scan_globals["kept"]
    assert box[1] is box
    # The frame inside is still found by the walk of the returned box (at the caller's line 6, beside its own
    # line 3), and recorded once per line however often the walk meets the box again.
    lines = [state.line_no for state in result.get_dataframes() if state.value is box[0]]
    assert sorted(lines) == [3, 6]


def finished_frame():
    return sys._getframe()


def test_the_call_site_hash(profiler):
    frame = finished_frame()
    expected = xxhash.xxh64(str((__file__, frame.f_lineno, "finished_frame", frame.f_lasti)).encode()).hexdigest()
    assert profiler._create_hash_from_frame(frame) == expected


def frame_of(filename, **scan_globals):
    namespace = dict(scan_globals)
    exec(compile("import sys\nframe = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["frame"]


def test_file_names_and_the_user_code_rule(profiler):
    # Under the temporary folder a file is the user's as anywhere else.
    assert profiler.is_user_code(frame_of("/tmpdata/x.py")) and profiler.is_user_code(frame_of("/tmp/x.py"))
    assert profiler.user_code_cache["/tmpdata/x.py"] is True
    library = next(iter(sorted(profiler.skip_module_paths))) + "/lib_module.py"
    assert not profiler.is_user_code(frame_of(library))
    assert profiler.is_user_code(frame_of("/home/user/project/x.py"))
    assert profiler.user_code_cache["/home/user/project/x.py"] is True
    # Code run from a string in a module's namespace is that module's file; a spec without an origin names none.
    with_origin = frame_of("<string>", __spec__=SimpleNamespace(origin="pkg/mod.py"))
    assert profiler._get_filename_from_frame(with_origin) == str(Path.cwd() / "pkg/mod.py")
    assert profiler._get_filename_from_frame(frame_of("<string>", __spec__=SimpleNamespace(origin=None))) == "<string>"
    assert profiler.canonic("rel/name.py") == profiler.fncache["rel/name.py"] == str(Path.cwd() / "rel/name.py")
    assert ProfilerScannerImplementation().is_user_code(frame_of("/tmpdata/x.py"))


class FitWithoutLabels:
    def fit(self, X):
        return sys._getframe()

    def predict(self, X):
        return [0] * len(X)


def test_a_failing_model_handler_is_logged_and_the_script_goes_on(profiler, caplog):
    script = textwrap.dedent("""
        import pandas as pd
        def build():
            return FitWithoutLabels()
        model = build()
        fitted = model.fit(pd.DataFrame({'a': [1]}))
        finished = True
    """)
    scan_globals = {"FitWithoutLabels": FitWithoutLabels}
    with caplog.at_level(logging.WARNING):
        result = profiler.scan(script, scan_globals=scan_globals)
    assert scan_globals["finished"] is True
    assert any("Scanner fault" in record.getMessage() and "KeyError" in record.getMessage() for record in caplog.records)
    model_state = result.get_model_state_by_object_id(id(scan_globals["model"]))
    assert isinstance(model_state, ModelState) and model_state.state_name == "model"
    # Called directly, the handler raises what it meets.
    with pytest.raises(KeyError):
        profiler._handle_model_fit(scan_globals["fitted"])


def test_fit_and_predict_attach_training_and_validation_data(profiler):
    script = textwrap.dedent("""
        import pandas as pd
        from sklearn.tree import DecisionTreeClassifier
        features = pd.DataFrame({'a': [1.0, 2.0, 3.0, 4.0]})
        labels = pd.Series([0, 0, 1, 1])
        model = DecisionTreeClassifier(max_depth=1)
        model.fit(features, labels)
        predicted = model.predict(features)
    """)
    result = profiler.scan(script, scan_globals={})
    [model] = result.get_models()
    states = states_by_name(result)
    assert model.training_dataset is states["features"] and model.training_labels is states["labels"]
    assert model.validation_dataset == [states["features"]]
    # The predictions come from the model and the table it predicts on.
    assert states["predicted"].parent == {model, states["features"]}
    # Predicting on its training features pairs them with its training labels.
    assert model.validation_labels == [states["labels"]]


@pytest.mark.slow
def test_the_example_pipeline_has_the_monitoring_scanners_lineage():
    # Canonical rules: call-site hashes are cut from cluster labels (the two scanners hash
    # call sites differently) and loop clusters are folded (this scanner keeps no loop entries).
    from importlib.resources import files

    script = (files("vexo_lanthor.data") / "examples" / "credit_pipeline.py").read_text(encoding="utf-8")
    scanner = shared_scanner()
    monitored = scanner.scan_code(script, scan_globals={"__file__": "credit_pipeline.py"})
    profiler = ProfilerScannerImplementation(skip_module_paths=scanner.MODULE_PATHS_TO_SKIP,
                                             user_code_cache=dict(scanner.user_code_cache))
    profiled = profiler.scan(script, scan_globals={"__name__": "__main__", "__file__": "credit_pipeline.py"})
    profiler.remove_nameless_states()
    expected = canonical_lineage(monitored.create_full_lineage_graph("json"))
    assert canonical_lineage(profiled.create_full_lineage_graph("json")) == expected
    assert len(json.loads(expected)["nodes"]) > 20


def test_calls_and_returns_between_library_frames_are_passed_over_without_changing_the_scan(profiler, monkeypatch):
    def recorded(result):
        return sorted((type(state).__name__, state.line_no, state.state_name, sorted(state.names),
                       sorted((parent.line_no, parent.state_name or "") for parent in state.parent))
                      for state in result.values)

    passed_over = recorded(profiler.scan(ALTERNATING_WRITES_IN_A_HELPER, scan_globals={"__name__": "__main__"}))
    # Every event taken through all the steps, as before any frame's verdict is known.
    monkeypatch.setattr(ProfilerScannerImplementation, "_known_library", lambda self, frame: False)
    assert recorded(profiler.scan(ALTERNATING_WRITES_IN_A_HELPER, scan_globals={"__name__": "__main__"})) == passed_over
    assert {"rows", "marked", "out", "summary"} <= {name for _kind, _line, _name, names, _parents in passed_over
                                                     for name in names}
