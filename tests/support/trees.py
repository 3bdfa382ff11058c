"""Small concrete segment trees for the tree-core tests: a positive-share tree with its split-score frame.

The split score follows the frame of the drift, metric and bias trees: no
score when a side holds fewer than 2 base rows; one side's score when only
it reaches ``min_samples``; otherwise the larger (smaller when minimising),
the left side winning ties.  The same vectorised function scores the
candidate-by-candidate search and the sweep, so both give the same bits.
"""

import numpy as np

from vexo_lanthor.core.algorithms.abstract_decision_tree import VexoBaseDecisionTree
from vexo_lanthor.kernels.sweep import SweepPayload

N_CODES = 2


def side_scores(left, totals, left_y, totals_y):
    """Positive share of each side (minus the ``y`` side's share for disjoint tables), and each side's base rows."""
    with np.errstate(divide="ignore", invalid="ignore"):
        left_n = left.sum(axis=1)
        right = totals[None, :] - left
        right_n = right.sum(axis=1)
        left_share = left[:, 1] / left_n
        right_share = right[:, 1] / right_n
        if left_y is not None:
            right_y = totals_y[None, :] - left_y
            left_share = left_share - left_y[:, 1] / left_y.sum(axis=1)
            right_share = right_share - right_y[:, 1] / right_y.sum(axis=1)
    return left_share, right_share, left_n, right_n


def frame_scores(counts_left, totals, left_y, totals_y, min_samples, maximize):
    left_share, right_share, left_n, right_n = side_scores(counts_left, totals, left_y, totals_y)
    valid = (left_n >= 2) & (right_n >= 2)
    left_reaches, right_reaches = left_n >= min_samples, right_n >= min_samples
    better_right = right_share > left_share if maximize else right_share < left_share
    combined = np.where(better_right, right_share, left_share)
    scores = np.where(left_reaches & ~right_reaches, left_share,
                      np.where(right_reaches & ~left_reaches, right_share, combined))
    return scores, valid


class PositiveShareTree(VexoBaseDecisionTree):
    """Scores a node by the share of label 1 among its rows (label codes outside 0/1 count nowhere)."""

    def __init__(self, x, y, use_sweep=True, rowwise=False, **kwargs):
        super().__init__(x, y, **kwargs)
        self.use_sweep = use_sweep
        self.rowwise = rowwise

    def _count(self, codes, mask=None):
        chosen = codes if mask is None else codes[mask]
        return np.array([np.sum(chosen == k) for k in range(N_CODES)], dtype=np.int64)

    def calculate_score(self, anode):
        if self.disjoint_mask:
            codes = self.x_labels[anode.x_int_mask]
        else:
            codes = self.y[anode.x_int_mask, self.y_columns.index("label")].astype(np.int64)
        counts = self._count(codes)
        return None if counts.sum() == 0 else counts[1] / counts.sum()

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        values = self.get_x_masked_feature(anode=anode, afeature=split_feature)
        mask = np.asarray(split_function(values, split_value), dtype=bool)
        codes = self.get_y_masked_feature(anode=anode, afeature="label").astype(np.int64)
        if self.disjoint_mask:
            codes = self.x_labels[anode.x_int_mask]
            y_values = self.get_y_masked_feature(anode=anode, afeature=split_feature)
            y_mask = np.asarray(split_function(y_values, split_value), dtype=bool)
            y_codes = self.get_y_masked_feature(anode=anode, afeature="label").astype(np.int64)
            left_y, totals_y = self._count(y_codes, y_mask)[None, :], self._count(y_codes)
        else:
            left_y = totals_y = None
        scores, valid = frame_scores(self._count(codes, mask)[None, :], self._count(codes), left_y, totals_y,
                                     self.min_samples, self.maximize)
        return scores[0] if valid[0] else None

    def sweep_payload(self):
        if not self.use_sweep:
            return None
        if self.disjoint_mask:
            x_codes = self.x_labels
            y_codes = self.y[:, self.y_columns.index("label")].astype(np.int64)
        else:
            x_codes, y_codes = self.y[:, self.y_columns.index("label")].astype(np.int64), None

        def scorer(counts):
            return frame_scores(counts.left, counts.totals, counts.left_y, counts.totals_y, self.min_samples,
                                self.maximize)

        return SweepPayload(x_codes=x_codes, n_codes=N_CODES, scorer=scorer, y_codes=y_codes, rowwise=self.rowwise)


def positive_share_tree(x, labels, use_sweep=True, y=None, **kwargs):
    """A tree over ``x`` with ``labels`` beside it, or, with ``y`` (holding "label"), over disjoint tables."""
    if y is None:
        frame_y = x.assign(label=np.asarray(labels))[["label"]]
        return PositiveShareTree(x, frame_y, use_sweep=use_sweep, **kwargs)
    tree = PositiveShareTree(x, y, use_sweep=use_sweep, **kwargs)
    tree.disjoint_mask = True
    tree.x_labels = np.asarray(labels, dtype=np.int64)
    return tree
