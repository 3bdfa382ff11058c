"""`PandasEmbeddingsDataset`: one embedding vector per row of a pandas frame, keyed by an item column.

Users make it directly; embeddings snapshots and the embeddings drift pipeline read it
through `AbstractEmbeddingsDataset`.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from vexo_lanthor.core.applicability import numbers_or_reason, warn_not_applicable
from vexo_lanthor.core.datasets.abstract_embeddings_dataset import (
    AbstractEmbeddingsDataset,
    EmbeddingsDatasetBackend,
)
from vexo_lanthor.core.datasets.utils import hash_pandas_df

EMBEDDING_COLUMN = "embedding"


def _vector_text(vector) -> str:
    # Every value at full precision: NumPy's printed form rounds values and abbreviates
    # long vectors, so two different embeddings could print (and hash) alike.
    return repr(np.asarray(vector).tolist())


class PandasEmbeddingsDataset(AbstractEmbeddingsDataset[pd.DataFrame, np.ndarray]):
    """Embeddings held in `data`: the item column, then the column "embedding" of 1-D arrays.

    Every input column other than the item column is one vector dimension, in input
    order. Rows keep the input's labels and order; an item in several rows keeps every row.
    """

    def __init__(self, embeddings: pd.DataFrame, name: Optional[str] = None, item_col: str = "item_id"):
        self._item_id = item_col
        self.__dataset_name = "anonymous" if name is None else name
        self.data = pd.DataFrame()
        self.data[item_col] = embeddings[item_col]
        # Every dimension read as float64 numbers (a missing cell as NaN), so the drift measures do arithmetic
        # on numbers whatever kind each column came in; a dimension holding no numbers (text, instants, spans)
        # is left out of the vectors with one warning naming it.
        dimensions = []
        for position, label in enumerate(embeddings.columns):
            if label == item_col:
                continue
            numbers, reason = numbers_or_reason(embeddings.iloc[:, position])
            if reason is None:
                dimensions.append(numbers)
            else:
                warn_not_applicable("Embedding vector of dataset", self.__dataset_name, label, reason)
        matrix = np.column_stack(dimensions) if dimensions else np.empty((len(embeddings), 0))
        self.data[EMBEDDING_COLUMN] = pd.Series(list(matrix), index=embeddings.index, dtype=object)

    @property
    def backend(self) -> EmbeddingsDatasetBackend:
        return EmbeddingsDatasetBackend.PANDAS

    @property
    def checksum(self) -> str:
        """Decimal text of the row-order-independent checksum of the items and their vectors."""
        hashed = pd.DataFrame(
            {
                self._item_id: self.data[self._item_id],
                EMBEDDING_COLUMN: self.data[EMBEDDING_COLUMN].map(_vector_text),
            }
        )
        return str(hash_pandas_df(hashed))

    @property
    def id(self) -> str:
        return "dataset_" + self.checksum[:8]

    @property
    def name(self) -> str:
        return self.__dataset_name

    @property
    def item_identifier(self) -> str:
        return self._item_id

    @property
    def items(self) -> pd.DataFrame:
        return self.data[[self._item_id]]

    @property
    def number_of_items(self) -> int:
        return len(self.data)

    @property
    def embedding_values(self) -> pd.DataFrame:
        return self.data

    def embedding_values_for(self, item_id: int) -> np.ndarray:
        rows = self.data[self.data[self._item_id] == item_id]
        try:
            return rows[EMBEDDING_COLUMN].iloc[0]
        except IndexError as error:
            raise ValueError(f'No item with id "{item_id}" in the dataset.') from error
