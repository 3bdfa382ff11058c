# Public names of the fingerprint module; the package itself has no doc text.
from vexo_lanthor.core.pipelines.fingerprint.fingerprint import (
    FingerprintPipeline,
    FingerprintStep,
    ValidationType,
    compare_datasets,
    guess_table_relations,
)

__all__ = ["FingerprintPipeline", "FingerprintStep", "compare_datasets", "ValidationType", "guess_table_relations"]
