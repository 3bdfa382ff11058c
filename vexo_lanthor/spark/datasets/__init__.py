"""Tabular datasets whose splits are Spark DataFrames, and the helpers they share."""
