"""Anomaly detection: mined data-pattern rules, their clean-up and their validation."""
