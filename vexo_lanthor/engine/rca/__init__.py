"""The engine's root-cause analysis: the data differential of lineage chains (`data_diff`)."""

__all__: list[str] = []
