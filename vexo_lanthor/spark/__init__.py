"""The Spark back end of the analysis library: datasets over Spark DataFrames and their helpers."""
