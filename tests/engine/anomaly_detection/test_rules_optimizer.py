"""The rule-mining parameter optimizer: history, signed model files, bounds and the two-phase search."""

import logging
import os
import pickle
from pathlib import Path

import joblib
import numpy as np
import pandas as pd
import pytest
from cryptography.fernet import Fernet

from support.rules import synthetic_history
from vexo_lanthor.core.utils import write_files_whole
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine import rules_optimizer
from vexo_lanthor.engine.anomaly_detection.detectors.rules_engine.rules_optimizer import RulesEngineParamOptimizer

LOGGER = rules_optimizer.__name__
TIME_FILE = "random_forest_execution_time_model.pkl"
EXPECTATIONS_FILE = "random_forest_num_expectations_model.pkl"
RELEVANT = ["lam", "mu", "k", "c_r", "c_a", "max_iters", "execution_time", "num_expectations",
            "num_features", "num_samples"]


@pytest.fixture
def history_csv(tmp_path):
    path = tmp_path / "history.csv"
    synthetic_history().to_csv(path, index=False)
    return str(path)


@pytest.fixture
def model_dir(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    return str(folder)


@pytest.fixture(scope="module")
def fitted(tmp_path_factory):
    """One optimizer fitted on the synthetic history (training is the slow part)."""
    folder = tmp_path_factory.mktemp("fitted")
    path = folder / "history.csv"
    synthetic_history().to_csv(path, index=False)
    optimizer = RulesEngineParamOptimizer(data_path=str(path), model_output_dir=str(folder))
    optimizer.fit_all_models()
    return optimizer


def saved_copy(fitted, model_dir):
    """Save ``fitted``'s regressors into ``model_dir`` through an optimizer using that folder."""
    saver = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    saver.rf_time_model, saver.rf_expectations_model = fitted.rf_time_model, fitted.rf_expectations_model
    saver.save_models()
    return saver


class Marker:
    """Creates a file when unpickled: what a foreign model file could do."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return Path.touch, (Path(self.path),)


# ---------------------------------------------------------------- construction


def test_defaults_in_an_empty_working_directory(tmp_path, monkeypatch, caplog):
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = RulesEngineParamOptimizer()
    temp = optimizer.temp_model_dir.name
    assert optimizer.model_output_dir == temp and os.path.isdir(temp)
    assert not (tmp_path / "models_output").exists()
    assert caplog.messages == [
        "[WARN] Provided data_path='experiment_results_ES_MpL.csv' not found. Starting with empty data.",
        f"[INFO] Time model file {os.path.join(temp, TIME_FILE)} not found. A new model will be trained.",
        f"[INFO] Expectations model file {os.path.join(temp, EXPECTATIONS_FILE)} not found. "
        "A new model will be trained.",
    ]
    assert optimizer.data.empty
    assert optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert optimizer.time_model_results == {} and optimizer.expectations_model_results == {}
    assert list(optimizer.param_bounds.items()) == [
        ("lam", (25, 75)), ("mu", (15, 45)), ("k", (5, 15)), ("c_r", (0.425, 1.275)),
        ("c_a", (0.6, 1.7999999999999998)), ("max_iters", (1, 20))]
    assert optimizer.param_bounds["c_a"][1] != 1.8
    other = RulesEngineParamOptimizer(data_path="")
    other.param_bounds["lam"] = (1, 2)
    assert optimizer.param_bounds["lam"] == (25, 75)
    del optimizer
    assert not os.path.exists(temp)


def test_model_directory_choice(tmp_path, monkeypatch, model_dir):
    existing = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    assert existing.model_output_dir == model_dir and not hasattr(existing, "temp_model_dir")
    a_file = tmp_path / "file"
    a_file.write_text("x")
    assert RulesEngineParamOptimizer(data_path="", model_output_dir=str(a_file)).model_output_dir != str(a_file)
    monkeypatch.chdir(tmp_path)
    here = RulesEngineParamOptimizer(data_path="", model_output_dir="")
    assert here.model_output_dir == "" and not hasattr(here, "temp_model_dir")


def test_drop_lists(model_dir):
    own = ["k"]
    optimizer = RulesEngineParamOptimizer(data_path="", columns_to_drop_time=own, columns_to_drop_expectations=[],
                                          model_output_dir=model_dir)
    assert optimizer.columns_to_drop_time is own
    assert optimizer.columns_to_drop_expectations == []


def test_history_is_restricted_to_relevant_columns_in_file_order(history_csv, model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = RulesEngineParamOptimizer(data_path=history_csv, model_output_dir=model_dir)
    file_columns = list(pd.read_csv(history_csv).columns)
    assert list(optimizer.data.columns) == [c for c in file_columns if c in RELEVANT]
    assert len(optimizer.data) == 50
    assert caplog.messages[:2] == [
        f"[INFO] Historical data loaded from {history_csv}, shape=(50, 11)",
        "[INFO] Restricting data to relevant columns: {" + ", ".join(repr(c) for c in sorted(RELEVANT)) + "}",
    ]


@pytest.mark.parametrize("content, columns, logged", [
    ("lam,other\n", ["lam", "other"], None),                       # header only: nothing restricted
    ("other,more\n1,2\n", [], "[INFO] Restricting data to relevant columns: set()"),
])
def test_history_edge_files(tmp_path, model_dir, caplog, content, columns, logged):
    caplog.set_level(logging.INFO, LOGGER)
    path = tmp_path / "h.csv"
    path.write_text(content)
    optimizer = RulesEngineParamOptimizer(data_path=str(path), model_output_dir=model_dir)
    assert list(optimizer.data.columns) == columns and optimizer.data.empty
    restricting = [m for m in caplog.messages if m.startswith("[INFO] Restricting")]
    assert restricting == ([logged] if logged else [])


def test_unreadable_history_raises(tmp_path, model_dir):
    path = tmp_path / "empty.csv"
    path.write_text("")
    with pytest.raises(pd.errors.EmptyDataError):
        RulesEngineParamOptimizer(data_path=str(path), model_output_dir=model_dir)


def test_model_path_that_is_a_directory(model_dir, caplog):
    os.mkdir(os.path.join(model_dir, TIME_FILE))
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    assert optimizer.rf_time_model is None
    [error] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert error.getMessage().startswith(f"[ERROR] Failed to load time model from {os.path.join(model_dir, TIME_FILE)}: ")
    assert "Is a directory" in error.getMessage()


# ---------------------------------------------------------------- training


@pytest.mark.slow
def test_fit_results_and_log_lines(fitted, history_csv, model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    for results in (fitted.time_model_results, fitted.expectations_model_results):
        assert list(results) == ["cv_r2_mean", "cv_r2_std", "oob_r2", "feature_importances"]
        table = results["feature_importances"]
        assert list(table.columns) == ["Feature", "Importance"]
        assert sorted(table.Feature) == sorted(["lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples",
                                                "num_features"])
        assert table.Importance.is_monotonic_decreasing
    again = RulesEngineParamOptimizer(data_path=history_csv, model_output_dir=model_dir)
    again.fit_time_model()
    assert again.time_model_results["oob_r2"] == fitted.time_model_results["oob_r2"]
    assert again.time_model_results["cv_r2_mean"] == fitted.time_model_results["cv_r2_mean"]
    r = again.time_model_results
    assert caplog.messages[-1] == f"[INFO] Time Regressor => OOB R^2={r['oob_r2']:.4f}, CV R^2 mean={r['cv_r2_mean']:.4f}"


def test_drop_list_applies_to_its_own_regressor_only(history_csv, model_dir):
    optimizer = RulesEngineParamOptimizer(data_path=history_csv, columns_to_drop_time=["num_features", "nope"],
                                          model_output_dir=model_dir)
    optimizer.fit_all_models()
    assert "num_features" not in list(optimizer.rf_time_model.feature_names_in_)
    assert "num_features" in list(optimizer.rf_expectations_model.feature_names_in_)


def test_training_skips_a_present_regressor_and_refuses_an_empty_history(model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    optimizer.rf_time_model = present = object()
    optimizer.fit_time_model()
    assert optimizer.rf_time_model is present
    assert caplog.messages[-1] == "[INFO] Time regressor already fitted; skipping re-training."
    with pytest.raises(ValueError, match=r"^\[ERROR\] No historical data to train time regressor\.$"):
        optimizer.fit_time_model(overwrite=True)
    with pytest.raises(ValueError, match=r"^\[ERROR\] No historical data to train expectations regressor\.$"):
        optimizer.fit_all_models()
    assert optimizer.rf_time_model is present and optimizer.rf_expectations_model is None


# ---------------------------------------------------------------- signed model files


def test_saved_models_are_found_by_a_new_optimizer(fitted, model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    saved_copy(fitted, model_dir)
    for name in (TIME_FILE, EXPECTATIONS_FILE):
        assert os.path.isfile(os.path.join(model_dir, name + ".sig"))
        # The model file itself is joblib's plain format.
        assert type(joblib.load(os.path.join(model_dir, name))).__name__ == "RandomForestRegressor"
    assert f"[INFO] Time regressor saved to {os.path.join(model_dir, TIME_FILE)}" in caplog.messages
    fresh = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    assert type(fresh.rf_time_model).__name__ == "RandomForestRegressor"
    assert type(fresh.rf_expectations_model).__name__ == "RandomForestRegressor"
    assert f"[INFO] Loaded expectations model from {os.path.join(model_dir, EXPECTATIONS_FILE)}" in caplog.messages
    assert fresh.time_model_results == {}
    fresh.rf_time_model = None
    fresh.load_models()
    assert fresh.rf_time_model is not None
    assert caplog.messages[-1] == "[INFO] Time & expectations regressors loaded from disk."


def test_save_with_one_regressor(model_dir, caplog):
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    optimizer.rf_time_model = {"stand-in": 1}
    optimizer.save_models()
    assert sorted(os.listdir(model_dir)) == [TIME_FILE, TIME_FILE + ".sig"]
    assert "[WARN] No expectations regressor in memory to save." in caplog.messages


@pytest.mark.parametrize("signature", [None, b"0" * 64, "other key"])
def test_foreign_pickle_is_never_unpickled(model_dir, tmp_path, caplog, monkeypatch, signature):
    marker = tmp_path / "marker"
    path = os.path.join(model_dir, TIME_FILE)
    joblib.dump(Marker(marker), path)
    if signature == "other key":
        monkeypatch.setenv("VEXO_MODEL_SIGNING_KEY", Fernet.generate_key().decode())
        saver = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
        saver.rf_time_model = Marker(marker)
        saver.save_models()
        monkeypatch.delenv("VEXO_MODEL_SIGNING_KEY")
    elif signature is not None:
        Path(path + ".sig").write_bytes(signature)
    joblib.dump({"stand-in": 2}, os.path.join(model_dir, EXPECTATIONS_FILE))

    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    assert optimizer.rf_time_model is None and optimizer.rf_expectations_model is None
    assert any(m.startswith(f"[ERROR] Failed to load time model from {path}: ") for m in caplog.messages)
    with pytest.raises(ValueError, match=TIME_FILE):
        optimizer.load_models()
    assert not marker.exists()


def test_load_models_needs_both_files_and_changes_nothing_on_failure(fitted, model_dir):
    saved_copy(fitted, model_dir)
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    before = optimizer.rf_time_model, optimizer.rf_expectations_model
    os.remove(os.path.join(model_dir, EXPECTATIONS_FILE))
    with pytest.raises(FileNotFoundError, match=r"^\[ERROR\] Could not find model PKLs\.$"):
        optimizer.load_models()
    # A present but unsigned expectations file: the time model is not replaced either.
    joblib.dump({"stand-in": 3}, os.path.join(model_dir, EXPECTATIONS_FILE))
    optimizer.rf_time_model = sentinel = object()
    with pytest.raises(ValueError, match=EXPECTATIONS_FILE):
        optimizer.load_models()
    assert optimizer.rf_time_model is sentinel and optimizer.rf_expectations_model is before[1]


def test_failed_save_leaves_the_old_files(fitted, model_dir):
    saved_copy(fitted, model_dir)
    before = {name: Path(model_dir, name).read_bytes() for name in os.listdir(model_dir)}
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    optimizer.rf_time_model = lambda: None  # cannot be pickled
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        optimizer.save_models()
    assert {name: Path(model_dir, name).read_bytes() for name in os.listdir(model_dir)} == before


def test_two_files_replace_their_targets_only_when_both_are_written(tmp_path):
    first = tmp_path / "model.pkl"
    first.write_bytes(b"old")
    with pytest.raises(FileNotFoundError):
        write_files_whole((first, lambda h: h.write(b"new")),
                          (tmp_path / "missing" / "model.pkl.sig", lambda h: h.write(b"sig")))
    assert first.read_bytes() == b"old"
    assert sorted(os.listdir(tmp_path)) == ["model.pkl"]


def test_save_into_a_missing_directory_fails(fitted, model_dir):
    optimizer = saved_copy(fitted, model_dir)
    optimizer.model_output_dir = os.path.join(model_dir, "gone")
    with pytest.raises(FileNotFoundError):
        optimizer.save_models()


# ---------------------------------------------------------------- bounds


def test_bounds_from_the_history(tmp_path, model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    path = tmp_path / "h.csv"
    pd.DataFrame({"lam": [20, 50, 80], "mu": [1.5, np.nan, 2.5], "execution_time": [1, 2, 3]}).to_csv(path,
                                                                                                   index=False)
    optimizer = RulesEngineParamOptimizer(data_path=str(path), model_output_dir=model_dir)
    optimizer.derive_param_bounds_from_csv()
    assert optimizer.param_bounds == {"lam": (20, 80), "mu": (1.5, 2.5)}
    assert caplog.messages[-1] == "[INFO] Derived param bounds: {'lam': (20, 80), 'mu': (1.5, 2.5)}"
    empty = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    empty.derive_param_bounds_from_csv()
    assert empty.param_bounds == {} and caplog.messages[-1] == "[INFO] Derived param bounds: {}"


# ---------------------------------------------------------------- search


class Regressor:
    """A fitted-regressor stand-in: predicts ``rule(table)`` on the features it was 'trained' on."""

    def __init__(self, rule, names=("lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features")):
        self.rule = rule
        self.feature_names_in_ = np.array(names, dtype=object)
        self.seen = []

    def predict(self, table):
        assert list(table.columns) == list(self.feature_names_in_)
        self.seen.append(table)
        return np.asarray(self.rule(table), dtype=float)


def searcher(model_dir, time_rule, expectations_rule=lambda t: t.num_features * 2):
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    optimizer.rf_time_model = Regressor(time_rule)
    optimizer.rf_expectations_model = Regressor(expectations_rule)
    return optimizer


TABLE = pd.DataFrame(np.zeros((40, 5)))


def test_missing_regressor_is_reported_before_empty_data(model_dir):
    optimizer = RulesEngineParamOptimizer(data_path="", model_output_dir=model_dir)
    optimizer.rf_time_model = Regressor(lambda t: t.lam)
    with pytest.raises(RuntimeError, match=r"^\[ERROR\] Regressors not fitted or loaded\. Call fit_all_models"):
        optimizer.recommend_parameters(data=pd.DataFrame())
    with pytest.raises(RuntimeError, match=r"^\[ERROR\] Regressors not fitted or loaded\.$"):
        optimizer._pareto_optimization(pd.DataFrame({"lam": [1]}))
    optimizer.rf_expectations_model = Regressor(lambda t: t.lam)
    with pytest.raises(ValueError, match=r"^\[ERROR\] Provided data is empty => cannot propose hyperparams\.$"):
        optimizer.recommend_parameters(data=pd.DataFrame())


def test_phase_a_result(model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = searcher(model_dir, lambda t: t.lam / 100)
    best = optimizer.recommend_parameters(data=TABLE)
    assert list(best) == ["lam", "mu", "k", "c_r", "c_a", "max_iters", "num_samples", "num_features",
                          "_predicted_time", "_predicted_expectations", "frac_rows", "frac_columns"]
    assert type(best["lam"]) is int and type(best["mu"]) is int
    assert best["lam"] == 25 and 15 <= best["mu"] <= 45
    assert type(best["max_iters"]) is float and 1 <= best["max_iters"] < 20
    assert best["num_samples"] == 40.0 and best["num_features"] == 5.0
    assert best["frac_rows"] == 1.0 and best["frac_columns"] == 1.0
    assert best["_predicted_expectations"] == 10.0
    assert caplog.messages[-1] == "[PHASE A] => Found a param set <3 => returning."
    assert optimizer.recommend_parameters(data=pd.DataFrame(np.ones((40, 5)))) == best
    # The process-wide generator is left freshly seeded.
    assert np.random.random() == np.random.RandomState(42).random()


def test_exactly_three_is_not_feasible_and_ties_go_to_the_earliest(model_dir):
    def times(table):
        values = np.full(len(table), 3.0)
        if len(table) == 500:   # Phase A
            values[[7, 9]] = 2.999
        return values

    optimizer = searcher(model_dir, times)
    grid = optimizer._build_param_grid(TABLE, row_fracs=[1.0], col_fracs=[1.0], n_candidates=500)
    best = optimizer.recommend_parameters(data=TABLE)
    assert best["_predicted_time"] == 2.999
    assert best["lam"] == grid.lam[7] and best["k"] == grid.k[7]


def test_phase_b_picks_the_fastest_fraction_pair(model_dir, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    # Time follows the sampled rows only: 0.1 of the rows is fastest, and the
    # ten column fractions tie, so the largest one (earliest pair) wins.
    optimizer = searcher(model_dir, lambda t: t.num_samples / 40 * 10)
    best = optimizer.recommend_parameters(data=TABLE)
    assert best["frac_rows"] == 0.1 and best["frac_columns"] == 1.0
    assert best["num_samples"] == pytest.approx(4.0) and best["_predicted_time"] == pytest.approx(1.0)
    assert caplog.messages[caplog.messages.index("[PHASE A] => no combos <3 => going to Phase B: virtual second-order")
                           + 1:] == [
        "[PHASE B] => Generating up to 2000 combos total (20 combos per fraction pair).",
        "[PHASE B] => built param grid with shape=(2000, 8) for fraction-based approach.",
        "[INFO] Pareto => returning 2000 combos (unfiltered).",
        "[PHASE B] => Found fraction-based solution <3 => returning.",
    ]
    grid = optimizer.rf_time_model.seen[-1]
    params = ["lam", "mu", "k", "c_r", "c_a", "max_iters"]
    first_pair, last_pair = grid.iloc[:20][params].reset_index(drop=True), grid.iloc[-20:][params].reset_index(drop=True)
    pd.testing.assert_frame_equal(first_pair, last_pair)


@pytest.mark.parametrize("total, rows", [(2050, 2000), (50, 100), (0, 100), (-5, 100)])
def test_phase_b_budget(model_dir, caplog, total, rows):
    caplog.set_level(logging.INFO, LOGGER)
    optimizer = searcher(model_dir, lambda t: np.full(len(t), 9.0))
    assert optimizer.recommend_parameters(data=TABLE, total_candidates_phaseB=total) == {}
    assert f"[PHASE B] => built param grid with shape=({rows}, 8) for fraction-based approach." in caplog.messages
    assert caplog.messages[-1] == "[PHASE B] => no combos <300.0 => returning empty."
    assert caplog.records[-1].levelno == logging.WARNING


def test_feature_list_from_the_results_when_the_regressor_has_no_names(model_dir):
    optimizer = searcher(model_dir, lambda t: t.iloc[:, 0] * 0 + 1.0)
    del optimizer.rf_time_model.feature_names_in_
    optimizer.time_model_results = {"feature_importances": pd.DataFrame({"Feature": ["mu", "ghost", "lam"]})}

    seen = []
    optimizer.rf_time_model.predict = lambda table: seen.append(table) or np.ones(len(table))
    all_, pareto = optimizer._pareto_optimization(optimizer._build_param_grid_for_pair(TABLE, 1.0, 1.0, 4))
    assert list(seen[0].columns) == ["mu", "ghost", "lam"] and (seen[0].ghost == 0).all()
    assert list(all_.columns)[-2:] == ["_predicted_time", "_predicted_expectations"]
    assert all_ is not pareto and all_.equals(pareto)


def test_recommendation_with_real_forests(fitted):
    data = pd.DataFrame(np.zeros((3000, 13)))
    first = fitted.recommend_parameters(data=data)
    assert first == fitted.recommend_parameters(data=data)
    if first:
        assert first["_predicted_time"] < 3.0
        assert 0.1 <= first["frac_rows"] <= 1.0
