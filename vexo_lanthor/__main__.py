"""The main job: a tour of vexo_lanthor on the bundled "credit" sample data.

``python -m vexo_lanthor`` runs the sections of `vexo_lanthor._tour` in order, one module per area: the
analysis library (datasets, a model and its metrics, approval-rate gaps as segments and issues, a stored
project with its snapshot scans, data-quality checks, segment trees), the pipelines, the engine (the code scan
of the bundled example script, its lineage, the test runner, root-cause walks, recommendations, anomaly tests,
rule tools, the data firewall), the agents on scripted offline models, Spark, and the editor daemon as a child
process.  The daemon child and the Spark session are slow to start: both start first and run beside the other
sections, which read them at the end.
"""

from __future__ import annotations

from vexo_lanthor._tour import agents, daemon, engine, library, pipelines, spark
from vexo_lanthor._tour.common import TARGET


def main() -> None:
    daemon_run = daemon.start_daemon()
    spark_starting = spark.start_spark_session()

    data = library.show_sample()
    library.show_dataset(data)
    library.show_bias_dataset(data)
    trained = library.show_model_and_gaps(data)
    library.show_model_metrics(trained.tested, trained.predicted)
    snapshot = library.show_project(data)
    library.store_bias_scan(snapshot)
    library.run_snapshot_scans(snapshot)
    library.show_drift_and_threshold_scans(data, trained.predicted, trained.tested)
    library.show_drift_leakage_scans(data, trained.train_rows, trained.test_rows)
    library.show_data_quality(data)
    library.show_data_quality_scans(data)
    library.show_error_tree(trained.tested.drop(columns=[TARGET]).reset_index(drop=True),
                            (trained.predicted.to_numpy() != trained.y_test.to_numpy()).astype(float))
    library.show_segment_trees(trained.x_test, trained.y_test, trained.predicted.to_numpy(), trained.tested["gender"])
    library.show_dataset_metric_tree(trained.x_train, trained.y_train, trained.x_test, trained.y_test, trained.model)
    pipelines.show_rca_pipelines(data, trained.train_rows, trained.test_rows, trained.x_test, trained.y_test, trained.model)

    scan = engine.scan_example_pipeline()
    engine.show_profile_scan(scan)
    engine.show_test_runner(scan)
    engine.show_rca(scan)
    engine.show_recommendations(scan)
    engine.show_builtin_tests(data)
    engine.show_anomaly_tests(data)
    engine.show_rule_tools(data)
    engine.show_data_firewall(data)

    pipelines.show_data_checks(data)
    library.show_issue_trees(data)
    pipelines.show_bias_pipelines(data)
    pipelines.show_identify_pipelines(data)
    pipelines.show_debias_pipelines(data)
    pipelines.show_drift_pipelines(data)
    pipelines.show_metric_scan_pipelines(data)
    pipelines.show_fingerprints(data)

    agents.show_code_fixes(scan)
    agents.show_code_assessment(scan)
    spark.show_spark(data, spark_starting)
    daemon.show_daemon(daemon_run)


if __name__ == "__main__":
    main()
