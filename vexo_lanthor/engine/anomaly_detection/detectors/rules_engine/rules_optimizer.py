"""Rule-mining parameter optimizer: run-time and yield regressors learnt from past runs, and the search.

The association-rule engine asks ``recommend_parameters`` for mining
parameters (and data fractions) whose predicted run time stays under the limit.
"""

from __future__ import annotations

import hashlib
import hmac
import io
import logging
import math
import os
import tempfile
from pathlib import Path

import joblib
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.model_selection import cross_val_score

from vexo_lanthor import settings
from vexo_lanthor.core.utils import write_files_whole
from vexo_lanthor.engine.utils._ordering import plain, set_text

logger = logging.getLogger(__name__)

_PARAMETERS = ("lam", "mu", "k", "c_r", "c_a", "max_iters")
_INPUTS = (*_PARAMETERS, "num_samples", "num_features")
_TARGETS = ("execution_time", "num_expectations")
_RELEVANT_COLUMNS = frozenset(_INPUTS + _TARGETS)
_INTEGER_PARAMETERS = ("lam", "mu")
_DEFAULT_BOUNDS = {
    "lam": (25, 75),
    "mu": (15, 45),
    "k": (5, 15),
    "c_r": (0.425, 1.275),
    "c_a": (0.6, 1.7999999999999998),
    "max_iters": (1, 20),
}
# Fixed cut-off on the predicted run time; the optimizer's time_threshold only
# appears in the last Phase B warning.
_TIME_LIMIT = 3.0
_FRACTIONS = [round(f, 1) for f in np.arange(1.0, 0.09, -0.1)]

# Saved models are pickles: they are read only when this signature, made with
# the installation's key, matches the file's bytes.
SIGNING_KEY_SETTING = "VEXO_MODEL_SIGNING_KEY"
SIGNING_KEY_FILE = "model-signing.key"
SIGNATURE_SUFFIX = ".sig"


def _model_signature(payload: bytes) -> bytes:
    key = settings.installation_key(SIGNING_KEY_SETTING, SIGNING_KEY_FILE)
    return hmac.new(key, payload, hashlib.sha256).hexdigest().encode("ascii")


def _load_signed_model(path: str):
    """The object joblib saved at ``path``, unpickled only when its signature file matches.

    The bytes are read once: the signature is checked on exactly the bytes
    that are unpickled.  Raises ``ValueError`` naming the file when the
    signature is missing or wrong.
    """
    with open(path, "rb") as handle:
        payload = handle.read()
    signature_path = path + SIGNATURE_SUFFIX
    try:
        with open(signature_path, "rb") as handle:
            signature = handle.read().strip()
    except FileNotFoundError:
        raise ValueError(f"Model file {path} has no signature file {signature_path}; refusing to load it") from None
    if not hmac.compare_digest(signature, _model_signature(payload)):
        raise ValueError(f"Model file {path} does not match its signature in {signature_path}; refusing to load it")
    return joblib.load(io.BytesIO(payload))


def _writer(data: bytes):
    return lambda handle: handle.write(data)


class RulesEngineParamOptimizer:
    """Recommends parameters of the association-rule miner from a history of mining runs.

    Two random forests learn from the history (CSV columns ``lam``, ``mu``,
    ``k``, ``c_r``, ``c_a``, ``max_iters``, ``num_samples``, ``num_features``,
    ``execution_time``, ``num_expectations``): one predicts a run's
    ``execution_time``, the other its ``num_expectations``.  The search draws
    candidate parameter sets (``lam`` and ``mu`` as integers, the others as
    floats) and returns the one with the lowest predicted time below 3.0,
    first on the whole table (Phase A), then on row and column fractions of it
    (Phase B).

    Use: build, fit with ``fit_all_models`` (or ``fit_time_model`` and
    ``fit_expectations_model``) or find saved models, then call
    ``recommend_parameters``.
    """

    def __init__(
        self,
        data_path: str = "experiment_results_ES_MpL.csv",
        columns_to_drop_time: list[str] | None = None,
        columns_to_drop_expectations: list[str] | None = None,
        time_threshold: float = 300.0,
        model_output_dir: str = "models_output",
        time_model_filename: str = "random_forest_execution_time_model.pkl",
        expectations_model_filename: str = "random_forest_num_expectations_model.pkl",
        random_state: int = 42,
    ) -> None:
        """Read the run history and any saved (signed) models.

        Args:
            data_path: history CSV of earlier mining runs, relative to the working directory.
            columns_to_drop_time: further columns the run-time regressor must not use.
            columns_to_drop_expectations: further columns the expectation-count regressor must not use.
            time_threshold: the rule engine's run-time limit, reported when nothing qualifies.
            model_output_dir: directory of the model files; a temporary directory, removed
                with the optimizer, when it is not an existing directory.
            time_model_filename: file name of the run-time regressor in that directory.
            expectations_model_filename: file name of the expectation-count regressor.
            random_state: seed of the regressors and of the candidate draws.
        """
        self.data_path = data_path
        self.columns_to_drop_time = columns_to_drop_time or []
        self.columns_to_drop_expectations = columns_to_drop_expectations or []
        self.time_threshold = time_threshold
        self.model_output_dir = model_output_dir
        self.time_model_filename = time_model_filename
        self.expectations_model_filename = expectations_model_filename
        self.random_state = random_state

        # Path("") is the working directory, which exists.
        if not Path(model_output_dir).is_dir():
            self.temp_model_dir = tempfile.TemporaryDirectory()
            self.model_output_dir = self.temp_model_dir.name

        self.data = pd.DataFrame()
        if data_path and os.path.isfile(data_path):
            self.data = pd.read_csv(data_path)
            logger.info(f"[INFO] Historical data loaded from {data_path}, shape={self.data.shape}")
        elif data_path:
            logger.warning(f"[WARN] Provided data_path='{data_path}' not found. Starting with empty data.")
        if not self.data.empty:
            used = [column for column in self.data.columns if column in _RELEVANT_COLUMNS]
            # The file's column order is kept; the log line lists the names sorted.
            self.data = self.data[used]
            logger.info(f"[INFO] Restricting data to relevant columns: {set_text(used)}")

        self.rf_time_model = None
        self.rf_expectations_model = None
        time_model_path, expectations_model_path = self._model_paths()
        self.rf_time_model = self._load_at_construction(time_model_path, "time", "Time")
        self.rf_expectations_model = self._load_at_construction(
            expectations_model_path, "expectations", "Expectations")

        self.time_model_results: dict = {}
        self.expectations_model_results: dict = {}
        self.param_bounds = dict(_DEFAULT_BOUNDS)

    def _model_paths(self) -> tuple[str, str]:
        return (os.path.join(self.model_output_dir, self.time_model_filename),
                os.path.join(self.model_output_dir, self.expectations_model_filename))

    @staticmethod
    def _load_at_construction(path: str, kind: str, title: str):
        if not os.path.exists(path):
            logger.info(f"[INFO] {title} model file {path} not found. A new model will be trained.")
            return None
        try:
            model = _load_signed_model(path)
            logger.info(f"[INFO] Loaded {kind} model from {path}")
        except Exception as e:
            logger.error(f"[ERROR] Failed to load {kind} model from {path}: {e}")
            return None
        return model

    # ------------------------------------------------------------------ training

    def _fit_regressor(self, overwrite: bool, target: str, drops: list[str], model_field: str,
                       results_field: str, title: str, label: str) -> None:
        if getattr(self, model_field) is not None and not overwrite:
            logger.info(f"[INFO] {title} regressor already fitted; skipping re-training.")
            return
        if self.data.empty:
            raise ValueError(f"[ERROR] No historical data to train {label} regressor.")
        y = self.data[target]
        dropped = set(drops) | set(_TARGETS)
        X = self.data[[column for column in self.data.columns if column not in dropped and column in _INPUTS]]

        forest = RandomForestRegressor(n_estimators=100, random_state=self.random_state, oob_score=True)
        scores = cross_val_score(forest, X, y, cv=5, scoring="r2")
        forest.fit(X, y)
        oob_r2 = float(forest.oob_score_)
        importances = (pd.DataFrame({"Feature": list(X.columns), "Importance": forest.feature_importances_})
                       .sort_values("Importance", ascending=False, kind="stable")
                       .reset_index(drop=True))
        setattr(self, model_field, forest)
        results = {
            "cv_r2_mean": float(np.mean(scores)),
            "cv_r2_std": float(np.std(scores)),
            "oob_r2": oob_r2,
            "feature_importances": importances,
        }
        setattr(self, results_field, results)
        logger.info(f"[INFO] {title} Regressor => OOB R^2={oob_r2:.4f}, CV R^2 mean={results['cv_r2_mean']:.4f}")

    def fit_time_model(self, overwrite: bool = False) -> None:
        """Fit a RandomForestRegressor to predict 'execution_time'.

        1. Skip when a time regressor is present and ``overwrite`` is false.
        2. Refuse an empty run history.
        3. Inputs: the parameter and shape columns not in ``columns_to_drop_time``.
        4. Score by 5-fold cross-validation (R²), fit on all rows, record the
           out-of-bag R² and the feature importances.
        """
        self._fit_regressor(overwrite, "execution_time", self.columns_to_drop_time, "rf_time_model",
                            "time_model_results", "Time", "time")

    def fit_expectations_model(self, overwrite: bool = False) -> None:
        """Fit a RandomForestRegressor to predict 'num_expectations'.

        1. Skip when an expectations regressor is present and ``overwrite`` is false.
        2. Refuse an empty run history.
        3. Inputs: the parameter and shape columns not in ``columns_to_drop_expectations``.
        4. Score by 5-fold cross-validation (R²), fit on all rows, record the
           out-of-bag R² and the feature importances.
        """
        self._fit_regressor(overwrite, "num_expectations", self.columns_to_drop_expectations,
                            "rf_expectations_model", "expectations_model_results", "Expectations", "expectations")

    def fit_all_models(self, overwrite: bool = False) -> None:
        """Train both the time & expectations regressors in one call."""
        self.fit_time_model(overwrite=overwrite)
        self.fit_expectations_model(overwrite=overwrite)

    # --------------------------------------------------------------- persistence

    def save_models(self) -> None:
        """Save time & expectations regressors to .pkl if present.

        Each model file gets a signature file beside it; a model and its
        signature replace the old pair only once both are written.
        """
        t_path, e_path = self._model_paths()
        for model, path, title in ((self.rf_time_model, t_path, "Time"),
                                   (self.rf_expectations_model, e_path, "Expectations")):
            if model is None:
                logger.warning(f"[WARN] No {title.lower()} regressor in memory to save.")
                continue
            buffer = io.BytesIO()
            joblib.dump(model, buffer)
            payload = buffer.getvalue()
            signature = _model_signature(payload)
            write_files_whole((Path(path), _writer(payload)), (Path(path + SIGNATURE_SUFFIX), _writer(signature)))
            logger.info(f"[INFO] {title} regressor saved to {path}")

    def load_models(self) -> None:
        """Load time & expectations regressors from .pkl files if they exist.

        Both files are verified and read before either regressor changes.
        """
        t_path, e_path = self._model_paths()
        if not (os.path.isfile(t_path) and os.path.isfile(e_path)):
            raise FileNotFoundError("[ERROR] Could not find model PKLs.")
        time_model = _load_signed_model(t_path)
        expectations_model = _load_signed_model(e_path)
        self.rf_time_model = time_model
        self.rf_expectations_model = expectations_model
        logger.info("[INFO] Time & expectations regressors loaded from disk.")

    def derive_param_bounds_from_csv(self) -> None:
        """Derive min/max for lam, mu, k, c_r, c_a, max_iters from the CSV.
        We'll use these ranges to randomly generate param combos.
        """
        self.param_bounds = {}
        for name in _PARAMETERS:
            if name in self.data.columns:
                column = self.data[name]
                self.param_bounds[name] = (plain(column.min()), plain(column.max()))
        logger.info(f"[INFO] Derived param bounds: {self.param_bounds}")

    # -------------------------------------------------------------------- search

    def recommend_parameters(self, data: pd.DataFrame, n_candidates_phaseA: int = 500,
                             total_candidates_phaseB: int = 2000) -> dict[str, float]:
        """The candidate with the lowest predicted run time below 3.0, or {} when none qualifies.

        Phase A scores candidates on the whole table; Phase B on every pair of
        row and column fractions 1.0, 0.9, ..., 0.1 and returns the fractions
        too.  Only the shape of ``data`` is used.
        """
        if self.rf_time_model is None or self.rf_expectations_model is None:
            raise RuntimeError("[ERROR] Regressors not fitted or loaded. Call fit_all_models or load_models first.")
        if data.empty:
            raise ValueError("[ERROR] Provided data is empty => cannot propose hyperparams.")
        if not self.param_bounds:
            self.derive_param_bounds_from_csv()
        n_rows, n_cols = data.shape

        logger.info("[PHASE A] => row=1.0, col=1.0 => generating combos.")
        param_gridA = self._build_param_grid(data, row_fracs=[1.0], col_fracs=[1.0], n_candidates=n_candidates_phaseA)
        _, df_paretoA = self._pareto_optimization(param_gridA)
        best = self._fastest_feasible(df_paretoA)
        if best is not None:
            best["frac_rows"] = 1.0
            best["frac_columns"] = 1.0
            logger.info("[PHASE A] => Found a param set <3 => returning.")
            return best
        logger.warning("[PHASE A] => no combos <3 => going to Phase B: virtual second-order")

        pairs = [(rf, cf) for rf in _FRACTIONS for cf in _FRACTIONS]
        combos_per_pair = max(1, total_candidates_phaseB // len(pairs))
        logger.info(f"[PHASE B] => Generating up to {total_candidates_phaseB} combos total "
                    f"({combos_per_pair} combos per fraction pair).")
        param_gridB_list = [
            self._build_param_grid_for_pair(data=data, row_frac=rf, col_frac=cf, n_candidates=combos_per_pair)
            for rf, cf in pairs
        ]
        param_gridB = pd.concat(param_gridB_list, ignore_index=True)
        logger.info(f"[PHASE B] => built param grid with shape={param_gridB.shape} for fraction-based approach.")
        _, df_paretoB = self._pareto_optimization(param_gridB)
        best = self._fastest_feasible(df_paretoB)
        if best is None:
            logger.warning(f"[PHASE B] => no combos <{self.time_threshold} => returning empty.")
            return {}
        used_rows = float(best["num_samples"])
        used_cols = float(best["num_features"])
        best["frac_rows"] = round(used_rows / n_rows, 3)
        best["frac_columns"] = round(used_cols / n_cols, 3)
        logger.info("[PHASE B] => Found fraction-based solution <3 => returning.")
        return best

    @staticmethod
    def _fastest_feasible(scored: pd.DataFrame) -> dict[str, float] | None:
        """The earliest row with the smallest predicted time below the limit, as a mapping."""
        feasible = scored[scored["_predicted_time"] < _TIME_LIMIT]
        if feasible.empty:
            return None
        best = feasible.loc[feasible["_predicted_time"].idxmin()].to_dict()
        for name in _INTEGER_PARAMETERS:
            if name in best:
                best[name] = int(best[name])
        return best

    def _draw_block(self, rng: np.random.Generator, n_rows: int, n_cols: int, row_frac: float,
                    col_frac: float, n_candidates: int) -> pd.DataFrame:
        columns = {}
        # One vectorised draw per parameter; the generator's state carries on
        # from parameter to parameter and from block to block.
        for name, (low, high) in self.param_bounds.items():
            if name in _INTEGER_PARAMETERS:
                int_low = max(1, int(math.floor(low)))
                int_high = int(math.ceil(high))
                columns[name] = rng.integers(int_low, int_high + 1, size=n_candidates)
            else:
                columns[name] = rng.uniform(low, high, n_candidates)
        columns["num_samples"] = np.full(n_candidates, float(row_frac * n_rows))
        columns["num_features"] = np.full(n_candidates, float(col_frac * n_cols))
        return pd.DataFrame(columns)

    def _build_param_grid(self, data: pd.DataFrame, row_fracs: list[float] | np.ndarray,
                          col_fracs: list[float] | np.ndarray, n_candidates: int) -> pd.DataFrame:
        # Reseeding the process-wide generator is part of what a search does
        # (other code sees it freshly seeded); the candidates come from their
        # own generator below.
        np.random.seed(self.random_state)
        n_rows, n_cols = data.shape
        rng = np.random.default_rng(self.random_state)
        blocks = [self._draw_block(rng, n_rows, n_cols, rf, cf, n_candidates)
                  for rf in row_fracs for cf in col_fracs]
        return pd.concat(blocks, ignore_index=True)

    def _build_param_grid_for_pair(self, data: pd.DataFrame, row_frac: float, col_frac: float,
                                   n_candidates: int) -> pd.DataFrame:
        np.random.seed(self.random_state)
        n_rows, n_cols = data.shape
        # A new generator per pair: every pair is scored on the same parameter sets.
        rng = np.random.default_rng(self.random_state)
        return self._draw_block(rng, n_rows, n_cols, row_frac, col_frac, n_candidates)

    @staticmethod
    def _aligned(grid: pd.DataFrame, model, results: dict) -> pd.DataFrame:
        features = grid.copy()
        categorical = list(features.select_dtypes(include=["object", "category"]).columns)
        if categorical:
            features = pd.get_dummies(features, columns=categorical)
        if hasattr(model, "feature_names_in_"):
            names = list(model.feature_names_in_)
        else:
            names = list(results["feature_importances"]["Feature"])
        for name in names:
            if name not in features.columns:
                features[name] = 0
        return features.reindex(columns=names, fill_value=0)

    def _pareto_optimization(self, param_grid: pd.DataFrame) -> tuple[pd.DataFrame, pd.DataFrame]:
        if self.rf_time_model is None or self.rf_expectations_model is None:
            raise RuntimeError("[ERROR] Regressors not fitted or loaded.")
        X_time = self._aligned(param_grid, self.rf_time_model, self.time_model_results)
        X_ex = self._aligned(param_grid, self.rf_expectations_model, self.expectations_model_results)
        predicted_time = self.rf_time_model.predict(X_time)
        predicted_expectations = self.rf_expectations_model.predict(X_ex)
        df_all = param_grid.copy()
        df_all["_predicted_time"] = predicted_time
        df_all["_predicted_expectations"] = predicted_expectations
        # Every candidate is returned; the caller applies the time limit.
        df_pareto = df_all.copy()
        logger.info(f"[INFO] Pareto => returning {len(df_all)} combos (unfiltered).")
        return df_all, df_pareto
