"""Spark implementation of AbstractEmbeddingsDataset class.

`SparkEmbeddingsDataset` packs the dimension columns of a wide frame into one vector
column; the embeddings drift pipeline reads its two-column frame.
"""

from __future__ import annotations

from typing import Optional

from pyspark.ml.feature import VectorAssembler
from pyspark.ml.linalg import DenseVector
from pyspark.sql import functions as F
from pyspark.sql.dataframe import DataFrame as SparkDataFrame

from vexo_lanthor.core.applicability import spark_numbers_reason, warn_not_applicable

from vexo_lanthor.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from vexo_lanthor.spark._columns import column, equals_value
from vexo_lanthor.spark.datasets.utils import hash_df


class SparkEmbeddingsDataset(AbstractEmbeddingsDataset[SparkDataFrame, DenseVector]):
    """Items with one embedding each, held in `data`: the item column, then the vector column "embedding".

    Every input column other than the item column is one vector dimension, in the input
    frame's order. Nothing is cached: counts, the checksum and lookups run Spark jobs at
    each read.
    """

    def __init__(self, embeddings: SparkDataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        self._item_id = item_col
        self.__dataset_name = "anonymous" if name is None else name
        input_cols = []
        for field in embeddings.schema.fields:
            if field.name == item_col:
                continue
            if (reason := spark_numbers_reason(field.dataType)) is None:
                input_cols.append(field.name)
            else:
                # As the pandas dataset does: a dimension holding no numbers is left out of the vectors.
                warn_not_applicable("Embedding vector of dataset", self.__dataset_name, field.name, reason)
        # The assembler reads its input names as Spark SQL (a dot splits one, a lone
        # backquote is an error): it gets positional names. Every dimension is a double, a null one NaN (as
        # the pandas dataset reads a missing cell).
        positional = [f"_dimension_{position}" for position in range(len(input_cols))]
        dimensions = embeddings.select(column(item_col), *(
            F.coalesce(column(name).cast("double"), F.lit(float("nan"))).alias(alias)
            for name, alias in zip(input_cols, positional)))
        assembler = VectorAssembler(inputCols=positional, outputCol="embedding", handleInvalid="keep")
        self.data = assembler.transform(dimensions).select(column(item_col), column("embedding"))

    @property
    def backend(self) -> EmbeddingsDatasetBackend:
        """Get the data processing backend."""
        return EmbeddingsDatasetBackend.SPARK

    @property
    def checksum(self) -> str:
        """Provides checksum for the dataset."""
        # Decimal, sign included, over the item ids and the vectors.
        return format(hash_df(self.data), "")

    @property
    def id(self) -> str:
        return "dataset_" + self.checksum[:8]

    @property
    def item_identifier(self) -> str:
        return self._item_id

    @property
    def name(self) -> str:
        return self.__dataset_name

    @property
    def items(self) -> SparkDataFrame:
        return self.data.select(column(self._item_id))

    @property
    def number_of_items(self) -> int:
        return self.items.count()

    @property
    def embedding_values(self) -> SparkDataFrame:
        return self.data

    def embedding_values_for(self, item_id: int) -> DenseVector:
        """The vector stored for ``item_id`` (the first matching row Spark returns)."""
        row = self.data.filter(equals_value(self.data, self._item_id, item_id)).select("embedding").first()
        if row is None:
            raise ValueError(f'No item with id "{item_id}" in the dataset.')
        return row[0]
