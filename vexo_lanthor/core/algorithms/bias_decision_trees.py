"""The bias segment trees: where a feature stands in for the protected attribute (proxy), where its correlation
with the target differs between the groups, and where the share of positive outcomes does (skew).
"""

from __future__ import annotations

import logging
from collections import Counter
from typing import Any, Callable, List, Optional, Sequence

import numpy as np
import pandas as pd

from vexo_lanthor._missing import missing_mask
from vexo_lanthor._ordering import plain_text
from vexo_lanthor.core.applicability import group_rows
from vexo_lanthor.core.algorithms._plain_values import numeric_labels
from vexo_lanthor.core.algorithms._split_frame import MIN_SIDE_ROWS, frame_score
from vexo_lanthor.core.algorithms.abstract_decision_tree import TreeNode, VexoBaseDecisionTree
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.measures import MeasureCallback, cramersv, pearsons, pointbiserial, rankbiserial
from vexo_lanthor.kernels.sweep import SweepPayload


def _log_split(tree: VexoBaseDecisionTree, split_feature: str, split_symbol: str, split_value: Any, num_lhs: int,
               num_rhs: int, left_score: Any, right_score: Any) -> None:
    log = tree.logger
    if not log.isEnabledFor(logging.DEBUG):
        return
    condition = f"{split_feature} {split_symbol} {plain_text(split_value)}"
    log.debug(f"{condition} = {num_lhs} members ,{' ' * 26}not {condition} = {num_rhs} members")
    log.debug(f"Score for feature {plain_text(tree.score_feature)} where {condition} is {plain_text(left_score)}")
    log.debug(f"Score for feature {plain_text(tree.score_feature)} where not ({condition}) is {plain_text(right_score)}")


def _left_mask(tree: VexoBaseDecisionTree, anode: TreeNode, split_feature: str, split_function: Callable,
               split_value: Any) -> np.ndarray:
    values = tree.get_x_masked_feature(anode=anode, afeature=split_feature)
    return np.asarray(split_function(values, split_value), dtype=bool)


def _code_y(tree: VexoBaseDecisionTree, group: Any, outcome: Optional[tuple[Any, Any]] = None) -> None:
    """A two-valued ``y`` of text ("male"/"female", "yes"/"no") becomes 1.0 where its value is in ``group``, else
    0.0 (missing values included): the binary and continuous measures take numbers. Numbers, and text of more
    values (measured as categories), stay as they are.

    With ``outcome`` (every member of the groups, and the positive and negative labels), a ``y`` whose values
    are those labels and not all group members is a target: coded 1.0 for the positive label, as the scans
    code a target.
    """
    column = tree.y[:, 0]
    values = pd.Series(column).infer_objects()
    if pd.api.types.is_numeric_dtype(values.dtype) or values.nunique(dropna=True) > 2:
        return
    if outcome is not None:
        groups, (positive, negative) = outcome[0], outcome[1]
        absent = missing_mask(column)
        if (not (group_rows(column, groups) | absent).all()
                and (group_rows(column, [positive, negative]) | absent).all()):
            group = [positive]
    tree.y = group_rows(column, group).astype(np.float64).reshape(-1, 1)


def _as_list(members: Any) -> list:
    if members is None:
        return []
    return list(members) if isinstance(members, (list, tuple, set, frozenset, np.ndarray)) else [members]


def _group_masks(protected: np.ndarray, bias_params: BiasParams) -> tuple[np.ndarray, np.ndarray]:
    return group_rows(protected, bias_params.privileged), group_rows(protected, bias_params.unprivileged)


class VexoProxyDecisionTree(VexoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        split_on_features: Optional[Sequence[str]] = None,
        **kwargs,
    ):
        # The measured columns are read as they are (the split search orders the others).
        self.score_feature, self.bias_params = score_feature, bias_params
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, split_on_features=split_on_features, **kwargs)
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.score_feature = score_feature
        self.bias_params = bias_params
        self.num_dtypes = numeric_labels(x)
        # y holds the protected attribute: measured as membership of the privileged group. A caller may hand
        # the target instead (the feature as a proxy of the outcome): its text is coded by the positive label.
        groups = _as_list(bias_params.privileged) + _as_list(bias_params.unprivileged)
        _code_y(self, bias_params.privileged,
                (groups, (bias_params.positive_outcome_label, bias_params.negative_outcome_label)))
        self.measure = self.cont_cont_measure
        protected = bias_params.protected
        score_categorical = score_feature in self.categorical
        protected_categorical = protected in self.categorical
        if score_categorical and protected_categorical:
            self.measure = self.cat_cat_measure
        elif score_categorical:
            many = len(self.cat_sets[score_feature]) > 2
            self.measure = self.cat_cont_measure if many else self.binary_cont_measure
        elif protected_categorical:
            many = len(self.cat_sets[protected]) > 2
            self.measure = self.cat_cont_measure if many else self.binary_cont_measure

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.bias_params.protected and acolumn != self.score_feature

    def _association(self, score_values: np.ndarray, protected_values: np.ndarray) -> Any:
        # The categorical or binary variable goes first.
        if self.score_feature in self.categorical:
            return abs(self.measure(score_values, protected_values).value)
        return abs(self.measure(protected_values, score_values).value)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        x_mask = self.get_x_masked_feature(anode=anode, afeature=self.score_feature)
        y_mask = self.get_y_masked_feature(anode=anode)
        val = self._association(x_mask, y_mask)
        return None if np.isnan(val) else val

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str):
        x_mask = self.get_x_masked_feature(anode=anode, afeature=self.score_feature)
        y_mask = self.get_y_masked_feature(anode=anode)
        ids_lhs = _left_mask(self, anode, split_feature, split_function, split_value)
        ids_rhs = ~ids_lhs
        num_lhs = int(np.count_nonzero(ids_lhs))
        num_rhs = len(ids_lhs) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        left_score = self._association(x_mask[ids_lhs], y_mask[ids_lhs])
        right_score = self._association(x_mask[ids_rhs], y_mask[ids_rhs])
        _log_split(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score)
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, True)

    def get_title(self) -> str:
        return f"Proxy RCA Decision Tree {plain_text(self.bias_params.protected)}/{plain_text(self.score_feature)}"


class VexoCorrelationDecisionTree(VexoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        cont_cont_measure: MeasureCallback = pearsons,
        cat_cat_measure: MeasureCallback = cramersv,
        cat_cont_measure: MeasureCallback = rankbiserial,
        binary_cont_measure: MeasureCallback = pointbiserial,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        target_continuous=False,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        **kwargs,
    ):
        # The measured columns are read as they are (the split search orders the others).
        self.score_feature, self.bias_params = score_feature, bias_params
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, **kwargs)
        self.cont_cont_measure = cont_cont_measure
        self.cat_cat_measure = cat_cat_measure
        self.cat_cont_measure = cat_cont_measure
        self.binary_cont_measure = binary_cont_measure
        self.score_feature = score_feature
        self.bias_params = bias_params
        self.num_dtypes = numeric_labels(x)
        # y holds the target: measured as the positive outcome.
        _code_y(self, [bias_params.positive_outcome_label])
        if score_feature in self.categorical:
            if not target_continuous:
                self.measure = self.cat_cat_measure
            elif len(self.cat_sets[score_feature]) > 2:
                self.measure = self.cat_cont_measure
            else:
                self.measure = self.binary_cont_measure
        elif target_continuous:
            self.measure = self.cont_cont_measure
        elif len(Counter(self.y[:, 0].tolist())) > 2:
            self.measure = self.cat_cont_measure
        else:
            self.measure = self.binary_cont_measure

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    def corr_diff_abs(self, x_mask: np.ndarray, y_mask: np.ndarray, mask_priv: np.ndarray, mask_unpriv: np.ndarray):
        if self.score_feature in self.categorical:
            first, second = x_mask, y_mask
        else:
            first, second = y_mask, x_mask
        p = self.measure(first[mask_priv], second[mask_priv]).value
        u = self.measure(first[mask_unpriv], second[mask_unpriv]).value
        return abs(p - u)

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        x_mask = self.get_x_masked_feature(anode=anode, afeature=self.score_feature)
        y_mask = self.get_y_masked_feature(anode=anode)
        protected = self.get_x_masked_feature(anode=anode, afeature=self.bias_params.protected)
        mask_priv, mask_unpriv = _group_masks(protected, self.bias_params)
        return self.corr_diff_abs(x_mask=x_mask, y_mask=y_mask, mask_priv=mask_priv, mask_unpriv=mask_unpriv)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str):
        x_mask = self.get_x_masked_feature(anode=anode, afeature=self.score_feature)
        y_mask = self.get_y_masked_feature(anode=anode)
        ids_lhs = _left_mask(self, anode, split_feature, split_function, split_value)
        ids_rhs = ~ids_lhs
        num_lhs = int(np.count_nonzero(ids_lhs))
        num_rhs = len(ids_lhs) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        protected = self.get_x_masked_feature(anode=anode, afeature=self.bias_params.protected)
        mask_priv, mask_unpriv = _group_masks(protected, self.bias_params)
        left_score = self.corr_diff_abs(x_mask=x_mask[ids_lhs], y_mask=y_mask[ids_lhs],
                                        mask_priv=mask_priv[ids_lhs], mask_unpriv=mask_unpriv[ids_lhs])
        right_score = self.corr_diff_abs(x_mask=x_mask[ids_rhs], y_mask=y_mask[ids_rhs],
                                         mask_priv=mask_priv[ids_rhs], mask_unpriv=mask_unpriv[ids_rhs])
        _log_split(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score)
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, True)

    def get_title(self) -> str:
        return f"Correlation RCA Decision Tree {plain_text(self.score_feature)}"


class VexoSkewDecisionTree(VexoBaseDecisionTree):
    def __init__(
        self,
        x: pd.DataFrame,
        y: pd.DataFrame,
        score_feature: str,
        bias_params: BiasParams,
        continuous: Optional[List[str]] = None,
        categorical: Optional[List[str]] = None,
        threshold: float = 0.5,
        min_samples: int = 2,
        max_depth: int = -1,
        **kwargs,
    ):
        # The measured columns are read as they are (the split search orders the others).
        self.score_feature, self.bias_params = score_feature, bias_params
        super().__init__(x=x, y=y, continuous=continuous, categorical=categorical, threshold=threshold,
                         min_samples=min_samples, max_depth=max_depth, **kwargs)
        self.bias_params = bias_params
        self.score_feature = score_feature

    def is_split_feature(self, acolumn: str) -> bool:
        if not super().is_split_feature(acolumn):
            return False
        return acolumn != self.score_feature

    def calculate_score(self, anode: TreeNode) -> Any:
        """Returns a score for this node."""
        protected = self.get_x_masked_feature(anode=anode, afeature=self.bias_params.protected)
        y_mask = self.get_y_masked_feature(anode=anode)
        mask_priv, mask_unpriv = _group_masks(protected, self.bias_params)
        return self.skew_calculation(y_mask=y_mask, mask_priv=mask_priv, mask_unpriv=mask_unpriv)

    def skew_calculation(self, y_mask: np.ndarray, mask_priv: np.ndarray, mask_unpriv: np.ndarray):
        # Equality of values: the text "1" is not the label 1.
        mask_positive = np.asarray(y_mask == self.bias_params.positive_outcome_label, dtype=bool)
        volume_unpriv_pos = int(np.count_nonzero(mask_unpriv & mask_positive))
        volume_unpriv = int(np.count_nonzero(mask_unpriv))
        volume_priv_pos = int(np.count_nonzero(mask_priv & mask_positive))
        volume_priv = int(np.count_nonzero(mask_priv))
        unpriv_pos_frac = volume_unpriv_pos / volume_unpriv if volume_unpriv > 0.0 else 0.0
        priv_pos_frac = volume_priv_pos / volume_priv if volume_priv > 0.0 else 0.0
        return abs(unpriv_pos_frac - priv_pos_frac)

    def score_split(self, anode: TreeNode, split_feature: str, split_function: Callable, split_value: Any,
                    split_symbol: str):
        x_mask_protected = self.get_x_masked_feature(anode=anode, afeature=self.bias_params.protected)
        y_mask = self.get_y_masked_feature(anode=anode)
        ids_lhs = _left_mask(self, anode, split_feature, split_function, split_value)
        ids_rhs = ~ids_lhs
        num_lhs = int(np.count_nonzero(ids_lhs))
        num_rhs = len(ids_lhs) - num_lhs
        if num_lhs < MIN_SIDE_ROWS or num_rhs < MIN_SIDE_ROWS:
            return None
        mask_priv, mask_unpriv = _group_masks(x_mask_protected, self.bias_params)
        left_score = self.skew_calculation(y_mask=y_mask[ids_lhs], mask_priv=mask_priv[ids_lhs],
                                           mask_unpriv=mask_unpriv[ids_lhs])
        right_score = self.skew_calculation(y_mask=y_mask[ids_rhs], mask_priv=mask_priv[ids_rhs],
                                            mask_unpriv=mask_unpriv[ids_rhs])
        _log_split(self, split_feature, split_symbol, split_value, num_lhs, num_rhs, left_score, right_score)
        return frame_score(left_score, right_score, num_lhs, num_rhs, self.min_samples, True)

    def sweep_payload(self) -> Optional[SweepPayload]:
        # Code of a row: privileged (4) + unprivileged (2) + positive (1); a side's skew follows from its
        # counts of the eight codes with the same divisions as skew_calculation.
        protected = self.x[:, self.x_columns.index(self.bias_params.protected)]
        mask_priv, mask_unpriv = _group_masks(protected, self.bias_params)
        positive = np.asarray(self.y[:, 0] == self.bias_params.positive_outcome_label, dtype=bool)
        codes = mask_priv.astype(np.int64) * 4 + mask_unpriv.astype(np.int64) * 2 + positive.astype(np.int64)
        min_samples = self.min_samples

        def side_skews(counts: np.ndarray) -> np.ndarray:
            priv = counts[:, 4:].sum(axis=1)
            priv_pos = counts[:, 5] + counts[:, 7]
            unpriv = counts[:, 2] + counts[:, 3] + counts[:, 6] + counts[:, 7]
            unpriv_pos = counts[:, 3] + counts[:, 7]
            with np.errstate(divide="ignore", invalid="ignore"):
                unpriv_frac = np.where(unpriv > 0, unpriv_pos / unpriv, 0.0)
                priv_frac = np.where(priv > 0, priv_pos / priv, 0.0)
            return np.abs(unpriv_frac - priv_frac)

        def scorer(split_counts) -> tuple[np.ndarray, np.ndarray]:
            left = split_counts.left
            right = split_counts.totals[None, :] - left
            num_lhs, num_rhs = left.sum(axis=1), right.sum(axis=1)
            left_score, right_score = side_skews(left), side_skews(right)
            left_large, right_large = num_lhs >= min_samples, num_rhs >= min_samples
            combined = np.where(right_score > left_score, right_score, left_score)
            scores = np.where(left_large & ~right_large, left_score,
                              np.where(right_large & ~left_large, right_score, combined))
            return scores, (num_lhs >= MIN_SIDE_ROWS) & (num_rhs >= MIN_SIDE_ROWS)

        return SweepPayload(x_codes=codes, n_codes=8, scorer=scorer)

    def get_title(self) -> str:
        return f"Skew RCA Decision Tree {plain_text(self.score_feature)}"
