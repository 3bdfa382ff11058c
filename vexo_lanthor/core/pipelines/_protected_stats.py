"""One run of the protected-statistics step: sampling, proxy and correlation passes, issue table and summary.

`ProtectedStatsStep.execute` builds a `ProtectedStatsRun` and calls `run`; the
phases are methods in the order they run and share the working values as
attributes.
"""

from __future__ import annotations

import math

import numpy as np
import pandas as pd

from vexo_lanthor._chance import gap_chance, share_beyond_chance
from vexo_lanthor._missing import missing_mask
from vexo_lanthor.core.algorithms._plain_values import plain_column
from vexo_lanthor.core.applicability import (NOT_APPLICABLE_ERRORS, coded_protected, coded_target, name_the_column,
                                             values_reason, warn_not_applicable)
from vexo_lanthor.core.datasets.utils import coded_target_categorical
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.metrics.bias import equal_opportunity
from vexo_lanthor.core.measures.measures import association_chance
from vexo_lanthor.core.pipelines._segment_measures import is_near, native_measure_grid, near_ties
from vexo_lanthor.core.pipelines._step_support import (
    as_mask,
    fitted_bias_metrics,
    frame,
    mapping_table,
    measure_name,
    member_mask,
    ranked_within_segment,
    record_thresholds,
    records_json,
    split_json,
    uses_training_split,
)

SAMPLING_COLUMNS = ["segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
                    "sample_issue2", "sample_issue3", "group_volume"]
PROXY_COLUMNS = ["segment", "feature_name", "correlation", "proxy_issue", "group_volume"]
CORRELATION_COLUMNS = ["segment", "feature_name", "corr_privileged", "corr_unprivileged", "correlation_difference",
                       "correlation_issue", "group_volume"]
# Kinds with one aggregate each; proxy and correlation issues get one aggregate per measure.
KIND_AGGREGATES = ["missing_sample", "low_unpriv_sample", "low_priv_sample", "skewed_priv_sample",
                   "skewed_unpriv_sample", "low_volume_group", "limited_features_issue"]
# The issue kinds counted per segment: low volume, sample size, skew, limited features, correlation, proxy.
NR_ISSUES_TESTED = 6
# A judgement of chance allows a false alarm one time in twenty over the whole run: the kinds share it, each
# counting its judgements this many times over.
_KINDS_JUDGED = NR_ISSUES_TESTED


def _value(measure, first, second):
    return measure(first, second).value


def _is_list(value) -> bool:
    return isinstance(value, list)


class ProtectedStatsRun:
    def __init__(self, step, pipeline):
        self.step = step
        self.pipeline = pipeline
        self.store = pipeline.store
        self._distinct_protected = None
        self._distinct_target = None
        self._target_categorical = None

    # ------------------------------------------------------------------
    # Measure choosers
    # ------------------------------------------------------------------

    def _measure_from_dict(self, entry: str, afeature):
        try:
            measure_dict = self.store.measure_dict
        except AttributeError:
            return None
        return measure_dict[entry].get(afeature)

    def get_proxy_measure(self, afeature):
        chosen = self._measure_from_dict("proxy", afeature)
        if chosen is not None:
            return chosen
        dataset = self.store.dataset
        if afeature in dataset.continuous_features:
            # Counted on the whole training split, whichever split the passes use.
            if self._distinct_protected is None:
                protected = coded_protected(dataset.protected_training, getattr(self.store, "bias_params", None))
                self._distinct_protected = _present_distinct(protected)
            if self._distinct_protected <= 2:
                return self.step.binary_continuous_measure
            return self.step.categorical_continuous_measure
        return self.step.categorical_categorical_measure

    def get_correlation_measure(self, afeature):
        chosen = self._measure_from_dict("correlation", afeature)
        if chosen is not None:
            return chosen
        dataset = self.store.dataset
        if self._target_categorical is None:
            # A text target is measured coded 1/0: as that 0/1 column, by its kind.
            self._target_categorical = coded_target_categorical(dataset, getattr(self.store, "bias_params", None))
        target_categorical = self._target_categorical
        if afeature in dataset.continuous_features and not target_categorical:
            return self.step.continuous_continuous_measure
        if afeature in dataset.categorical_features and target_categorical:
            return self.step.categorical_categorical_measure
        if target_categorical:
            if self._distinct_target is None:
                target = coded_target(dataset.target, getattr(self.store, "bias_params", None))
                self._distinct_target = _present_distinct(target)
            if self._distinct_target == 2:
                return self.step.binary_continuous_measure
        return self.step.categorical_continuous_measure

    # ------------------------------------------------------------------
    # Phases
    # ------------------------------------------------------------------

    def run(self) -> None:
        self.record_thresholds()
        self.make_threshold_dict()
        self.make_kind_aggregates()
        self.load_working_data()
        self.segment_pass()
        self.sampling_pass()
        self.proxy_pass()
        self.correlation_pass()
        self.equal_opportunity_test()
        self.sampling_dataframe["group_volume_issue"] = np.where(
            self.sampling_dataframe["group_volume"] >= self.step.group_threshold, "no_volume_issue",
            "low_volume_group")
        self.issue_table()
        self.issue_summary()
        self.write_outputs()

    def record_thresholds(self) -> None:
        step = self.step
        names = ["group_threshold", "low_priv_sample_threshold", "low_unpriv_sample_threshold", "priv_skew_threshold",
                 "unpriv_skew_threshold", "correlation_threshold", "limited_features_threshold", "proxy_threshold"]
        record_thresholds(self.store, [("ProtectedStatsStep", name, getattr(step, name)) for name in names])

    def make_threshold_dict(self) -> None:
        step = self.step
        self.threshold_dict = {
            "missing_sample": (0.0, 0.0),
            "low_unpriv_sample": (0.0, step.low_unpriv_sample_threshold),
            "low_priv_sample": (0.0, step.low_priv_sample_threshold),
            "skewed_priv_sample": (0.0, step.priv_skew_threshold),
            "skewed_unpriv_sample": (0.0, step.unpriv_skew_threshold),
            "proxy_issue": (0.0, step.proxy_threshold),
            "correlation_issue": (0.0, step.correlation_threshold),
            "low_volume_group": (step.group_threshold, math.inf),
            "limited_features_issue": (0.0, step.limited_features_threshold),
        }

    def make_kind_aggregates(self) -> None:
        self.issue_aggregate = {kind: IssueAggregate(name=kind) for kind in KIND_AGGREGATES}
        self.proxy_issue_aggregates: dict[str, IssueAggregate] = {}
        self.correlation_issue_aggregates: dict[str, IssueAggregate] = {}
        for kind, aggregate in self.issue_aggregate.items():
            # The pipeline holds the object itself, so it sees the pair and every later count.
            self.pipeline.add_aggregate_issue(aggregate)
            aggregate.threshold = self.threshold_dict[kind]

    def load_working_data(self) -> None:
        self.sampling_data = []
        self.sb = SegmentBuilder()
        self.ib = IssueBuilder()
        self.adataset = self.store.dataset
        if uses_training_split(self.adataset):
            features = self.adataset.features_training
            target, protected = self.adataset.target_training, self.adataset.protected_training
        else:
            features = self.adataset.features_validation
            target, protected = self.adataset.target_validation, self.adataset.protected_validation
        self.segment_data = features.to_numpy()
        self.segment_target = np.asarray(target)
        self.segment_protected = np.asarray(protected)
        # What the proxy and correlation measures take: a text target or protected attribute coded 1/0 from
        # the positive label and the privileged values (the groups and cells keep the values themselves).
        params = getattr(self.store, "bias_params", None)
        self.measured_target = coded_target(target, params)
        self.measured_protected = coded_protected(protected, params)
        self.n_rows = self.segment_data.shape[0]
        # Feature columns copied out once, each in its own type (beside text the table's values are objects):
        # every pass selects rows of them per segment.
        self.columns = [np.ascontiguousarray(plain_column(features.iloc[:, i])) for i in range(features.shape[1])]

    def _segment(self, label):
        mask = as_mask(self.store.segment_masks[label], self.n_rows)
        return mask, int(np.count_nonzero(mask))

    def _kind_issue(self, kind: str, label):
        return (self.ib.reset().add_issue_name(kind).add_threshold(self.threshold_dict[kind]).add_segment(label)
                .build())

    def _raise(self, kind: str, label) -> None:
        issue = self._kind_issue(kind, label)
        self.issue_aggregate[kind].add_issue_found(issue)
        self.pipeline.add_issue(issue)

    def segment_pass(self) -> None:
        store = self.store
        for label in store.segment_masks:
            segment = (self.sb.reset().add_name(label).add_business_rule(store.segment_business_rules[label])
                       .add_mask(store.segment_masks[label]).build())
            self.pipeline.add_segment(segment)
            _, group_volume = self._segment(label)
            # A segment under the minimum size is too small to judge: the tables mark it "low_volume_group"
            # and leave it out of their cleaned forms, as the leakage steps mark theirs, but its size is the
            # grouping's, no source of bias in the data, and raises no issue.
            self.issue_aggregate["low_volume_group"].add_issue_tested()
            # Read for its presence only: a missing entry ends the step here.
            fitted_bias_metrics(store, "ProtectedStatsStep")

    def sampling_pass(self) -> None:
        step, params = self.step, self.store.bias_params
        positive = self.segment_target == params.positive_outcome_label
        negative = self.segment_target == params.negative_outcome_label
        privileged = member_mask(self.segment_protected, params.privileged)
        unprivileged = member_mask(self.segment_protected, params.unprivileged)
        cells = [privileged & positive, privileged & negative, unprivileged & positive, unprivileged & negative]
        # The groups' shares of the data are what a segment drawn from it holds by chance: a segment's sample
        # is missing, low or skewed only where it departs from them past the bound and past chance.
        in_groups = int(np.count_nonzero(privileged | unprivileged))
        priv_share = np.count_nonzero(privileged) / in_groups if in_groups else 0.0
        judged = _KINDS_JUDGED * len(self.store.segment_masks)
        aggregates = self.issue_aggregate
        for label in self.store.segment_masks:
            mask, group_volume = self._segment(label)
            priv_pos, priv_neg, unpriv_pos, unpriv_neg = (int(np.count_nonzero(cell & mask)) for cell in cells)
            volume_priv = priv_neg + priv_pos
            volume_unpriv = unpriv_neg + unpriv_pos
            if _missing_sample(priv_pos, priv_neg, unpriv_pos, unpriv_neg, priv_share, judged):
                self._raise("missing_sample", label)
                issue1 = issue2 = issue3 = "missing_sample"
            else:
                issue1 = "no_issue"
                aggregates["missing_sample"].add_issue_tested()
                total = volume_unpriv + volume_priv
                # Two judgements a segment (either group scarce), each a binomial tail against its group's share.
                if (total and volume_priv / total > step.low_unpriv_sample_threshold
                        and share_beyond_chance(volume_priv, total, priv_share, 2 * judged)):
                    issue = self._kind_issue("low_unpriv_sample", label)
                    aggregates["low_unpriv_sample"].add_issue_found(issue)
                    aggregates["low_priv_sample"].add_issue_tested()
                    self.pipeline.add_issue(issue)
                    issue2 = "low_unpriv_sample"
                elif (total and volume_unpriv / total > step.low_priv_sample_threshold
                      and share_beyond_chance(volume_unpriv, total, 1.0 - priv_share, 2 * judged)):
                    issue = self._kind_issue("low_priv_sample", label)
                    aggregates["low_priv_sample"].add_issue_found(issue)
                    aggregates["low_unpriv_sample"].add_issue_tested()
                    self.pipeline.add_issue(issue)
                    issue2 = "low_priv_sample"
                else:
                    issue2 = "no_issue"
                    aggregates["low_priv_sample"].add_issue_tested()
                    aggregates["low_unpriv_sample"].add_issue_tested()
                # The gap of the groups' positive rates, past its bound and past the gap two rates over these
                # rows reach by chance (none judged for a group under thirty rows, where no rate is an estimate).
                chance = gap_chance(volume_priv, volume_unpriv, 2 * judged)
                gap = unpriv_pos / volume_unpriv - priv_pos / volume_priv if math.isfinite(chance) else 0.0
                if gap > step.priv_skew_threshold and gap > chance:
                    self._raise("skewed_priv_sample", label)
                    issue3 = "skewed_priv_sample"
                elif -gap > step.unpriv_skew_threshold and -gap > chance:
                    self._raise("skewed_unpriv_sample", label)
                    issue3 = "skewed_unpriv_sample"
                else:
                    issue3 = "no_issue"
                    aggregates["skewed_priv_sample"].add_issue_tested()
                    aggregates["skewed_unpriv_sample"].add_issue_tested()
            self.sampling_data.append((label, priv_pos, priv_neg, unpriv_pos, unpriv_neg, issue1, issue2, issue3,
                                       group_volume))
        self.sampling_dataframe = frame(self.sampling_data, SAMPLING_COLUMNS)
        self.sampling_dataframe_clean = self.sampling_dataframe[
            self.sampling_dataframe["group_volume"] >= step.group_threshold]
        self.sampling_json = split_json(self.sampling_dataframe_clean)

    def _aggregate_for(self, aggregates: dict, kind: str, measure) -> IssueAggregate:
        name = measure_name(measure)
        if name not in aggregates:
            # Given its kind's pair, as every issue it counts carries that pair.
            aggregate = IssueAggregate(name=kind, measure=measure, threshold=self.threshold_dict[kind])
            aggregates[name] = aggregate
            self.pipeline.add_aggregate_issue(aggregate)
        return aggregates[name]

    def _grid(self, paired, measures, feature_first, groups=None):
        """Kernel values for every segment (one row per segment and group), or None for the reference.

        A mask of the wrong length also gets None: the reference loop then
        fails at that segment, after the earlier ones, as without the kernel.
        """
        row_masks = []
        for label in self.store.segment_masks:
            mask = self.store.segment_masks[label]
            if np.shape(mask) != (self.n_rows,):
                return None
            mask = np.asarray(mask, dtype=bool)
            row_masks.extend([mask] if groups is None else [mask & group for group in groups])
        return native_measure_grid(self.columns, paired, row_masks, measures, feature_first)

    def proxy_pass(self) -> None:
        step = self.step
        categorical = self.adataset.categorical_features
        feature_names = list(self.store.dataset.feature_names)
        proxy_data = []
        labels = list(self.store.segment_masks)
        grid = None
        if labels and feature_names:
            measures = [self.get_proxy_measure(name) for name in feature_names]
            grid = self._grid(self.measured_protected, measures, [name in categorical for name in feature_names])
        tied = near_ties(grid) if grid is not None else None
        judgements = _KINDS_JUDGED * len(labels) * len(feature_names)
        skipped: set = set()
        for m, label in enumerate(labels):
            mask, group_volume = self._segment(label)
            protected = self.measured_protected[mask]
            for i, feature_name in enumerate(feature_names):
                if i in skipped:
                    continue
                proxy_measure = self.get_proxy_measure(feature_name)
                current_aggregate = self._aggregate_for(self.proxy_issue_aggregates, "proxy_issue", proxy_measure)
                corr = pair = None
                if grid is not None and not tied[m, i] and not is_near(abs(grid[m, i]), step.proxy_threshold):
                    corr = grid[m, i]
                if corr is None:
                    pair = self._proxy_pair(i, mask, protected, feature_name in categorical)
                    applies, corr = self._measured(skipped, i, "Proxy measure", proxy_measure,
                                                   "protected_name", self.measured_protected, *pair)
                    if not applies:
                        continue
                # Past the bound and past what the measure reaches between unrelated columns of these rows, one
                # time in twenty over every segment and feature judged.
                past = False
                if abs(corr) > step.proxy_threshold:
                    kernel = pair is None
                    pair = pair or self._proxy_pair(i, mask, protected, feature_name in categorical)
                    chance = association_chance(proxy_measure, *pair, judgements=judgements)
                    if kernel and is_near(abs(corr), chance):
                        # A kernel value this close to the level is recomputed, as one near the bound is.
                        corr = _value(proxy_measure, *pair)
                    past = _past(abs(corr), chance)
                if past:
                    issue = (self.ib.reset().add_issue_name("proxy_issue")
                             .add_threshold(self.threshold_dict["proxy_issue"]).add_feature_name(feature_name)
                             .add_segment(label).add_measure(proxy_measure, corr).build())
                    current_aggregate.add_issue_found(issue)
                    self.pipeline.add_issue(issue)
                    marker = "proxy_issue"
                else:
                    current_aggregate.add_issue_tested()
                    marker = "no_issue"
                proxy_data.append((label, feature_name, corr, marker, group_volume))
        table = frame(proxy_data, PROXY_COLUMNS)
        table["rank_proxy"] = ranked_within_segment(table, "correlation")
        self.proxy_dataframe = table.sort_values(["segment", "rank_proxy"], na_position="last", kind="stable")
        self.proxy_dataframe_clean = self.proxy_dataframe[self.proxy_dataframe["group_volume"] >= step.group_threshold]
        self.proxy_json = split_json(self.proxy_dataframe_clean)

    def correlation_pass(self) -> None:
        step, params = self.step, self.store.bias_params
        categorical = self.adataset.categorical_features
        feature_names = list(self.adataset.feature_names)
        privileged = member_mask(self.segment_protected, params.privileged)
        unprivileged = member_mask(self.segment_protected, params.unprivileged)
        correlation_data = []
        labels = list(self.store.segment_masks)
        grid = None
        if labels and feature_names:
            measures = [self.get_correlation_measure(name) for name in feature_names]
            grid = self._grid(self.measured_target, measures, [name in categorical for name in feature_names],
                              groups=(privileged, unprivileged))
        if grid is not None:
            tied = near_ties(np.abs(grid[1::2] - grid[0::2]))
        judgements = _KINDS_JUDGED * len(labels) * len(feature_names)
        skipped: set = set()
        for m, label in enumerate(labels):
            segment_mask, group_volume = self._segment(label)
            mask_priv = privileged & segment_mask
            mask_unpriv = unprivileged & segment_mask
            for i, feature_name in enumerate(feature_names):
                if i in skipped:
                    continue
                measure = self.get_correlation_measure(feature_name)
                current_aggregate = self._aggregate_for(self.correlation_issue_aggregates, "correlation_issue",
                                                        measure)
                values = None
                if grid is not None and not tied[m, i]:
                    corr_priv, corr_unpriv = grid[2 * m, i], grid[2 * m + 1, i]
                    if not is_near(abs(corr_unpriv - corr_priv), step.correlation_threshold):
                        values = (corr_priv, corr_unpriv)
                kernel = values is not None

                def compute():
                    return tuple(self._group_correlation(measure, i, feature_name in categorical, group_mask)
                                 for group_mask in (mask_priv, mask_unpriv))

                if values is None:
                    applies, values = self._measured(skipped, i, "Correlation measure", measure, "target_name",
                                                     self.measured_target, None, None, compute=compute)
                    if not applies:
                        continue
                corr_priv, corr_unpriv = values
                difference = abs(corr_unpriv - corr_priv)
                # At or past the bound, and past what the two groups' values reach by chance together (each
                # group's reach between unrelated columns of its rows, one time in twenty over every segment and
                # feature judged, added as independent errors). An undefined difference (a group too small or
                # constant for the measure) is no evidence and raises nothing.
                past = False
                if difference >= step.correlation_threshold:
                    chance = math.hypot(*(self._group_chance(measure, i, feature_name in categorical, group_mask,
                                                             judgements) for group_mask in (mask_priv, mask_unpriv)))
                    if kernel and is_near(difference, chance):
                        # A kernel difference this close to the level is recomputed, as one near the bound is.
                        corr_priv, corr_unpriv = compute()
                        difference = abs(corr_unpriv - corr_priv)
                    past = _past(difference, chance)
                if not past:
                    marker = "no_issue"
                    current_aggregate.add_issue_tested()
                else:
                    marker = "correlation_issue"
                    issue = (self.ib.reset().add_issue_name("correlation_issue")
                             .add_threshold(self.threshold_dict["correlation_issue"]).add_feature_name(feature_name)
                             .add_segment(label).add_measure(measure, difference).build())
                    current_aggregate.add_issue_found(issue)
                    self.pipeline.add_issue(issue)
                correlation_data.append((label, feature_name, corr_priv, corr_unpriv, difference, marker,
                                         group_volume))
        table = frame(correlation_data, CORRELATION_COLUMNS)
        table["rank_corr_diff"] = ranked_within_segment(table, "correlation_difference")
        self.corr_dataframe = table.sort_values(["segment", "rank_corr_diff"], ascending=False, na_position="last",
                                                kind="stable")
        self.corr_dataframe_clean = self.corr_dataframe[self.corr_dataframe["group_volume"] >= step.group_threshold]
        self.corr_json = split_json(self.corr_dataframe_clean)

    def _measured(self, skipped: set, i: int, kind: str, measure, paired_member: str, paired, first, second,
                  compute=None):
        """``(True, measure(first, second).value)`` (or ``compute()``), or ``(False, None)`` when the measure
        cannot take the feature's kind: the feature is then left out of the rest of the pass (``skipped``)
        with one warning. The warning names the compared column (protected attribute or target) instead when
        the measure cannot take that one at all, as with text for a point-biserial correlation
        (``paired_member`` is the dataset's member that names it).
        """
        try:
            return True, (compute() if compute is not None else _value(measure, first, second))
        except NOT_APPLICABLE_ERRORS as error:
            skipped.add(i)
            name = self.store.dataset.feature_names[i]
            culprit = name
            # The compared column in its place, a column of numbers in the feature's.
            numbers = np.arange(len(paired), dtype=np.float64)
            try:
                _value(measure, *((numbers, paired) if name in self.adataset.categorical_features
                                  else (paired, numbers)))
            except NOT_APPLICABLE_ERRORS:
                culprit = getattr(self.adataset, paired_member, paired_member)
            except Exception:
                pass
            reason = values_reason(self.columns[i] if culprit == name else paired)
            if reason is None:
                # Both sides are numbers: the measure itself failed, which is no property of the column.
                raise name_the_column(error, f"{kind} '{measure_name(measure)}'", name)
            warn_not_applicable(kind, measure_name(measure), culprit, reason)
            return False, None

    def _proxy_pair(self, i: int, mask, protected, feature_is_categorical: bool):
        # The order the proxy measures take: a categorical feature first, else the protected attribute first.
        column = self.columns[i][mask]
        return (column, protected) if feature_is_categorical else (protected, column)

    def _group_pair(self, i: int, feature_is_categorical: bool, group_mask):
        column, target = self.columns[i][group_mask], self.measured_target[group_mask]
        return (column, target) if feature_is_categorical else (target, column)

    def _group_correlation(self, measure, i: int, feature_is_categorical: bool, group_mask):
        return _value(measure, *self._group_pair(i, feature_is_categorical, group_mask))

    def _group_chance(self, measure, i: int, feature_is_categorical: bool, group_mask, judgements: int) -> float:
        return association_chance(measure, *self._group_pair(i, feature_is_categorical, group_mask),
                                  judgements=judgements)

    def equal_opportunity_test(self) -> None:
        step = self.step
        metrics = fitted_bias_metrics(self.store, "ProtectedStatsStep")
        table = mapping_table(metrics, "equal_opp_diff", self.sampling_dataframe["segment"])
        table.index = table["segment"].to_numpy()
        table = table[["equal_opp_diff", "segment"]]
        aggregate = self.issue_aggregate["limited_features_issue"]
        judged = [value > step.limited_features_threshold
                  and value > self._opportunity_gap_chance(segment, _KINDS_JUDGED * len(table))
                  for segment, value in zip(table["segment"], table["equal_opp_diff"])]
        for segment, value, found in zip(table["segment"], table["equal_opp_diff"], judged):
            # Signed: a negative difference favours the unprivileged group and is no issue.
            if found:
                issue = (self.ib.reset().add_issue_name("limited_features_issue")
                         .add_threshold(self.threshold_dict["limited_features_issue"]).add_segment(segment)
                         .add_metric(equal_opportunity, value).build())
                self.pipeline.add_issue(issue)
                aggregate.add_issue_found(issue)
            else:
                aggregate.metric = equal_opportunity
                aggregate.add_issue_tested()
        table["limited_features_issue"] = np.where(judged, "limited_features_issue", "no_issue")
        self.bias_metrics_dataframe = table

    def _opportunity_gap_chance(self, label, segments: int) -> float:
        """The gap of two true positive rates over the segment's held-out positives of each group (the rows
        the fit step scored it on) that chance reaches one time in twenty over the segments judged; none for
        a segment whose held-out rows the store does not hold, whose difference is judged as given."""
        held_out = self.store.get("segment_data", None) or {}
        if label not in held_out or label not in self.store.segment_masks:
            return 0.0
        mask, _ = self._segment(label)
        rows = np.flatnonzero(mask)[np.asarray(held_out[label][1], dtype=np.int64)]
        params = self.store.bias_params
        positive = self.segment_target[rows] == params.positive_outcome_label
        protected = self.segment_protected[rows]
        return gap_chance(int(np.count_nonzero(positive & member_mask(protected, params.privileged))),
                          int(np.count_nonzero(positive & member_mask(protected, params.unprivileged))), segments)

    def issue_table(self) -> None:
        sampling = self.sampling_dataframe
        corr_issues = _features_by_issue(self.corr_dataframe, "correlation_issue")
        proxy_issues = _features_by_issue(self.proxy_dataframe, "proxy_issue")
        low_sample = _issue_rows(sampling, "sample_issue2")
        low_sample = low_sample[low_sample["issue"] != "no_issue"]
        sample_skew = _issue_rows(sampling, "sample_issue3")
        sample_skew = sample_skew[sample_skew["issue"] == "skewed_unpriv_sample"]
        group_issue = _issue_rows(sampling, "group_volume_issue")
        group_issue = group_issue[group_issue["issue"] != "no_issue"]
        bias_issue = _issue_rows(self.bias_metrics_dataframe.reset_index(drop=True), "limited_features_issue")
        bias_issue = bias_issue[bias_issue["issue"] != "no_issue"]
        corr_issue = corr_issues.rename(columns={"correlation_issue": "issue", "Features": "Features_correlation"})
        proxy_issue = proxy_issues.rename(columns={"proxy_issue": "issue", "Features": "Features_proxy"})

        issues = _outer_merge(sampling[["segment"]], low_sample, "segment")
        for table in (sample_skew, group_issue, bias_issue, corr_issue, proxy_issue):
            issues = _outer_merge(issues, table, ["segment", "issue"])
        issues["features"] = [proxy if _is_list(proxy) else (corr if _is_list(corr) else None)
                              for proxy, corr in zip(issues["Features_proxy"], issues["Features_correlation"])]
        self.issues_dataframe_final = issues[["segment", "issue", "features"]].sort_values(
            ["segment", "issue"], na_position="last", kind="stable")
        self.issues_json = split_json(self.issues_dataframe_final)

    def issue_summary(self) -> None:
        final = self.issues_dataframe_final
        sampling = self.sampling_dataframe[["group_volume_issue", "segment", "sample_issue1"]]
        init = _outer_merge(final, sampling, "segment")
        kept = init[(init["sample_issue1"] != "missing_sample") & (init["group_volume_issue"] != "low_volume_group")]
        exploded = kept.explode("features")
        exploded["features"] = exploded["features"].where(exploded["features"].notna(), "N/A")
        per_feature = _segments_by(exploded[["segment", "issue", "features"]], ["issue", "features"])
        volume_rows = final[final["issue"].isin(["missing_sample", "low_volume_group"])]
        per_kind = _segments_by(volume_rows[["segment", "issue"]], ["issue"])
        summary = pd.concat([per_feature, per_kind], ignore_index=True)
        if "features" not in summary.columns:
            summary["features"] = pd.Series(dtype=object)
        summary = summary[["issue", "features", "segments"]]
        self.issues_summary = summary[summary["issue"] != "no_volume_issue"].reset_index(drop=True)
        self.issues_summary_json = records_json(self.issues_summary)

    def write_outputs(self) -> None:
        store = self.store
        store.nr_issues_tested = NR_ISSUES_TESTED
        store.sampling_dataframe_clean = self.sampling_dataframe_clean
        if self.sampling_json:
            store.sampling_json = self.sampling_json
        store.proxy_dataframe_clean = self.proxy_dataframe_clean
        if self.proxy_json:
            store.proxy_json = self.proxy_json
        store.corr_dataframe_clean = self.corr_dataframe_clean
        if self.corr_json:
            store.corr_json = self.corr_json
        store.issues_dataframe_final = self.issues_dataframe_final
        if self.issues_json:
            store.issues_json = self.issues_json
        store.issues_summary = self.issues_summary
        # Two underscores: the key's established spelling.
        store.issues__summary_json = self.issues_summary_json


def _past(value: float, chance: float) -> bool:
    """Whether ``value`` is past what chance reaches; a chance of 0 (a measure with no known reading, judged as
    given) lets every value through."""
    return chance == 0.0 or value > chance


def _issue_rows(table: pd.DataFrame, column: str) -> pd.DataFrame:
    return table[["segment", column]].rename(columns={column: "issue"})


def _features_by_issue(table: pd.DataFrame, marker: str) -> pd.DataFrame:
    """Feature names per (segment, marker) in the table's row order, markers other than "no_issue" only."""
    if table.empty:
        return pd.DataFrame({"segment": pd.Series(dtype=object), marker: pd.Series(dtype=object),
                             "Features": pd.Series(dtype=object)})
    grouped = table.groupby(["segment", marker], sort=True)["feature_name"].agg(list).reset_index(name="Features")
    return grouped[grouped[marker] != "no_issue"]


def _outer_merge(left: pd.DataFrame, right: pd.DataFrame, on) -> pd.DataFrame:
    """Outer merge that tolerates an empty side whose segment column has another dtype."""
    if left["segment"].dtype != right["segment"].dtype:
        left = left.astype({"segment": object})
        right = right.astype({"segment": object})
    return left.merge(right, on=on, how="outer")


def _segments_by(table: pd.DataFrame, keys: list[str]) -> pd.DataFrame:
    """Sorted segment labels per key group, groups in ascending key order; rows with a missing key drop out."""
    if table.dropna(subset=keys).empty:
        return pd.DataFrame({**{key: pd.Series(dtype=object) for key in keys}, "segments": pd.Series(dtype=object)})
    return (table.groupby(keys, sort=True)["segment"].agg(lambda labels: sorted(labels))
            .reset_index(name="segments"))


def _missing_sample(priv_pos: int, priv_neg: int, unpriv_pos: int, unpriv_neg: int, priv_share: float,
                    judged: int) -> bool:
    """Whether an empty cell of a segment is a missing sample: rarer than chance allows (one time in twenty
    over the four cells of each of ``judged`` segment judgements) among the segment's rows of its outcome,
    each of which falls in its group as the group's share of the data.  A segment without an outcome holds no
    sample of it for either group, which is no fault of the groups; a group the data holds no row of is
    missing wherever a segment has rows of the outcome."""
    for own, other, share in ((priv_pos, unpriv_pos, priv_share), (priv_neg, unpriv_neg, priv_share),
                              (unpriv_pos, priv_pos, 1.0 - priv_share), (unpriv_neg, priv_neg, 1.0 - priv_share)):
        if own == 0 and other > 0 and (share <= 0.0 or share_beyond_chance(other, other, 1.0 - share, 4 * judged)):
            return True
    return False


def _present_distinct(values) -> int:
    """How many distinct values ``values`` holds, a missing cell none: the measures leave its rows out."""
    cells = pd.unique(np.asarray(values).ravel())
    return int(np.count_nonzero(~missing_mask(cells)))
