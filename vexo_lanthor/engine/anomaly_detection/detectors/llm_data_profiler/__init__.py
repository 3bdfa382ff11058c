"""Language-model back ends and the profiler that has them judge rule-derived expectations."""
