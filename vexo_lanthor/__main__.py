"""The main job: a short tour of the analysis library on the bundled sample data.

``python -m vexo_lanthor`` loads the "credit" sample, splits it, wraps and
trains a model, scores it, and reports approval-rate gaps between protected
groups as segments (selected with the condition language), issues and an
issue aggregate.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_column, quote_text
from vexo_lanthor.core.datasets.utils import hash_pandas_df
from vexo_lanthor.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from vexo_lanthor.core.models import DefaultRandomForestClassifier
from vexo_lanthor.core.store import Store
from vexo_lanthor.core.utils import flag_biased_groups, load_sample, safecorrcoef, split_dataset

SAMPLE = "credit"
TARGET = "approved"
PROTECTED = ("gender", "age_group")
# Flag a group when the privileged group's approval rate exceeds its own by
# more than this many percentage points.
GAP_LIMIT = 5.0


def main() -> None:
    data = load_sample(SAMPLE)
    print(f"Sample data {SAMPLE!r}: {len(data):,} rows, {data.shape[1]} columns, target {TARGET!r}")
    # The checksum is a sum of per-row digests: the same for any order of the rows.
    print(f"Content checksum: {hash_pandas_df(data):032x}")

    train_rows, _, test_rows = split_dataset(data, (0.7, 0.0, 0.3), 42)
    features = pd.get_dummies(data.drop(columns=[TARGET]), dtype=float)
    target = data[TARGET]
    x_train, y_train = features.iloc[list(train_rows)], target.iloc[list(train_rows)]
    x_test, y_test = features.iloc[list(test_rows)], target.iloc[list(test_rows)]

    store = Store()
    store.model = DefaultRandomForestClassifier()
    store.model.fit(x_train, y_train)
    score = store.model.score(x_test, y_test)
    print(f"Model {store.model.model_label}: trained on {len(train_rows):,} rows, "
          f"accuracy {score:.3f} on {len(test_rows):,} test rows")

    predicted = pd.Series(np.asarray(store.model.predict(x_test)), index=x_test.index)
    print("Strongest linear links between numeric features and the target:")
    numeric = data.select_dtypes("number").drop(columns=[TARGET])
    links = {column: safecorrcoef(numeric[column].to_numpy(), target.to_numpy()) for column in numeric}
    for column, value in sorted(links.items(), key=lambda item: -abs(item[1]))[:3]:
        print(f"  {column:<22} {value:+.3f}")

    tested = data.loc[x_test.index]
    aggregate = IssueAggregate(name="approval_rate_gap", threshold=(0.0, GAP_LIMIT))
    issues = []
    for protected in PROTECTED:
        rates = predicted.groupby(tested[protected]).mean()
        privileged = rates.idxmax()
        params = BiasParams(protected=protected, privileged=[privileged],
                            unprivileged=[g for g in rates.index if g != privileged],
                            positive_outcome_label=1, negative_outcome_label=0)
        gaps = {group: 100.0 * (rates[privileged] - rates[group]) for group in params.unprivileged}
        flagged = flag_biased_groups(gaps, 1.0)
        for group, gap in gaps.items():
            rule = f"{quote_column(protected)} == {quote_text(group)}"
            mask = query_eval(tested, rule)
            segment = (SegmentBuilder().reset().add_name(f"{protected} == {group}")
                       .add_business_rule(rule).add_mask(mask)
                       .add_total_number_of_samples(len(mask)).build())
            if group in flagged and gap > GAP_LIMIT:
                issue = (IssueBuilder().reset().add_issue_name(aggregate.name).add_feature_name(protected)
                         .add_segment(segment.name).add_threshold((0.0, GAP_LIMIT)).add_value(round(gap, 2))
                         .build())
                aggregate.add_issue_found(issue)
                issues.append((issue, segment))
            else:
                aggregate.add_issue_tested()

    print(f"Approval-rate gaps: {aggregate.issues_found} of {aggregate.total_issues_tested} "
          f"protected groups above {GAP_LIMIT} points")
    for issue, segment in issues:
        print(f"  {segment.name:<22} gap {issue.value:6.2f} points, "
              f"{segment.volume} rows ({segment.volume_percent_total:.1%} of the test split)")


if __name__ == "__main__":
    main()
