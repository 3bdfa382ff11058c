"""Child-versus-parent comparisons of the dataset states of a lineage chain; each class is imported from
its own module."""
