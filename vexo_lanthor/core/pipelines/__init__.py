"""Pipelines: ordered steps over one shared store, and the ready-made bias, leakage and repair steps."""
