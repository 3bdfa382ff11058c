"""Snapshots of the analysis library and the scans that run on them."""
