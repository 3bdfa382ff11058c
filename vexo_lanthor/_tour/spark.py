"""The Spark sections: the session started beside the rest of the tour, then the sample as Spark frames and
datasets, the measures' Spark handlers and the metrics on Spark predictions."""

from __future__ import annotations

import numpy as np
import pandas as pd

from vexo_lanthor._tour.common import SAMPLE, TARGET
from vexo_lanthor.core.biasparams import BiasParams
from vexo_lanthor.core.datasets.pandas.condition_language import query_eval, quote_column, quote_text


def start_spark_session():
    """Start the job's Spark session on a thread of its own, beside the pandas sections (the JVM is slow to
    start); None without Java.  `show_spark` waits for it."""
    import threading

    from vexo_lanthor.spark._session import get_session, java_missing

    if java_missing() is not None:
        return None
    import pyspark.sql  # noqa: F401 - loaded here, so that the two threads never import it at once

    started: dict = {}

    def start() -> None:
        try:
            started["session"] = get_session("vexo_lanthor main job")
        except BaseException as error:  # noqa: BLE001 - handed to show_spark, which raises it
            started["error"] = error

    thread = threading.Thread(target=start, name="spark-session-start", daemon=True)
    thread.start()
    return thread, started


def show_spark(data: pd.DataFrame, starting) -> None:
    """The Spark sections, all on the session `start_spark_session` started (made from ``VEXO_SPARK_MASTER``);
    one line without Java."""
    from vexo_lanthor.spark._session import java_missing

    missing = java_missing()
    if missing is not None:
        print(f"Spark sections skipped: {missing}")
        return
    thread, started = starting
    thread.join()
    if "error" in started:
        raise started["error"]
    spark = started["session"]
    try:
        show_spark_core(spark, data)
        show_spark_datasets(spark, data)
        show_spark_metrics(data, *show_spark_handlers(spark, data))
    finally:
        spark.stop()


def show_spark_core(spark, data: pd.DataFrame) -> None:
    """The sample as a Spark frame: its content hash, its columns' kinds and an income histogram."""
    from vexo_lanthor.spark.datasets.utils import computeNumericHistogram, guess_cont_cat_col, hash_df

    frame = spark.createDataFrame(data)
    # The hash is a sum over rows: the same for any order or partitioning of the rows.
    digits = [f"{hash_df(rows) & (2**64 - 1):016x}" for rows in (frame, frame.repartition(3))]
    print(f"Spark frame of {SAMPLE!r}: content hash {digits[0]}, after a reshuffle {digits[1]}")
    categorical, _ = guess_cont_cat_col(frame)
    print(f"  categorical columns by their share of distinct values: {', '.join(categorical)}")
    edges, counts = computeNumericHistogram(frame, "income", 5)
    print("  income histogram: " + ", ".join(f"{low:.1f}-{high:.1f}: {n}"
                                               for low, high, n in zip(edges, edges[1:], counts)))


def show_spark_datasets(spark, data: pd.DataFrame) -> None:
    """The sample as Spark simple and bias datasets: split sizes, checksums, approval rates, a row count."""
    from vexo_lanthor.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    frame = spark.createDataFrame(data)
    dataset = SimpleSparkDatasetBuilder.dataset(frame, label=TARGET, train_valid_test_splits=(0.7, 0.3, 0.0),
                                                register_creation=False)
    print(f"Spark dataset: {dataset.number_of_training_samples:,} training, "
          f"{dataset.number_of_validation_samples:,} validation, {dataset.number_of_testing_samples:,} testing rows; "
          f"checksums {', '.join(dataset.checksum.values())}, overall {dataset.overall_checksum}")
    biased = BiasSparkDatasetBuilder.dataset(frame, label=TARGET, register_creation=False,
                                             bias_params=BiasParams("gender", ["male"], ["female"], 1, 0))
    rates = []
    for group in ("male", "female"):
        members = f"{quote_column('gender')} == {quote_text(group)}"
        approved = biased.filter_count(f"{members} and {quote_column(TARGET)} == 1")
        rates.append(f"{group} {approved / biased.filter_count(members):.3f}")
    print(f"  Spark bias dataset (protected {biased.protected_name!r}): approval rate {', '.join(rates)}")
    condition = f"{quote_column('income')} > 50 and not {quote_column('housing')} == {quote_text('rent')}"
    print(f"  rows where {condition}: {dataset.filter_count(condition):,} in Spark, "
          f"{int(query_eval(data, condition).sum()):,} in pandas")


def show_spark_handlers(spark, data: pd.DataFrame):
    """The core drift measures on Spark halves of income beside pandas, and forest predictions in the executors."""
    from scipy.stats import ks_2samp

    from vexo_lanthor.core.measures import psi
    from vexo_lanthor.core.models import DefaultRandomForestClassifier
    # Loading the Spark package registers the handlers that the core measures dispatch to.
    from vexo_lanthor.spark.calculation_handlers import spark_ks_2samp
    from vexo_lanthor.spark.models import predictions_from_sklearn

    half = len(data) // 2
    halves = data["income"].iloc[:half], data["income"].iloc[half:]
    frames = [spark.createDataFrame(part.to_frame()) for part in halves]
    print(f"Spark drift of income between the sample's halves: KS statistic {spark_ks_2samp(*frames)[0]:.4f} "
          f"(pandas {ks_2samp(*halves).statistic:.4f}), psi {psi(*frames).value:.4f} (pandas {psi(*halves).value:.4f})")
    features = pd.get_dummies(data.drop(columns=[TARGET]), dtype=float)
    forest = DefaultRandomForestClassifier().fit(features, data[TARGET])
    rows = spark.createDataFrame(features.assign(**{TARGET: data[TARGET]}))
    # The scikit-learn forest is broadcast to the executors, which predict batch by batch.
    predicted, label = predictions_from_sklearn(forest.model_fitted, rows, target_label=TARGET)
    approvals = predicted.filter(predicted[label] == 1).count()
    print(f"  random forest predictions in the Spark executors: {approvals:,} approvals of {len(data):,} rows "
          f"(pandas {int(forest.predict(features).sum()):,})")
    return predicted, label, forest.predict(features)


def show_spark_metrics(data: pd.DataFrame, predicted, label: str, pandas_predicted) -> None:
    """The forest's accuracy and its demographic-parity gap between genders on the Spark predictions, beside pandas."""
    from vexo_lanthor.core.metrics.accuracy import accuracy
    from vexo_lanthor.core.metrics.bias import demographic_parity
    from vexo_lanthor.core.metrics.metrics import metric_diff

    groups = dict(privileged=[1.0], unprivileged=[0.0], positive_outcome_label=1, negative_outcome_label=0)
    spark_gap = metric_diff(demographic_parity, pred=label, label=TARGET, protected="gender_male", data=predicted,
                            **groups)["demographic_parity"]
    pandas_gap = metric_diff(demographic_parity, pred=np.asarray(pandas_predicted), label=data[TARGET].to_numpy(),
                             protected=(data["gender"] == "male").astype(float).to_numpy(), **groups)
    print(f"  Spark metrics of the forest: accuracy {accuracy(data=predicted, pred=label, label=TARGET).value:.4f} "
          f"(pandas {accuracy(pred=pandas_predicted, label=data[TARGET].to_numpy()).value:.4f}), "
          f"demographic-parity gap male - female {spark_gap:+.4f} (pandas {pandas_gap['demographic_parity']:+.4f})")
