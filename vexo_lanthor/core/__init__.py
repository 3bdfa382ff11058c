"""The analysis library: datasets, models, metrics, scans, pipelines and snapshots."""
