"""A bounded least-recently-used mapping; the frame helpers keep canonical file names in one."""

from collections import OrderedDict
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Generic, Optional, TypeVar

KT = TypeVar("KT")
VT = TypeVar("VT")


class LRUCache(MutableMapping[KT, VT], Generic[KT, VT]):
    """Holds at most `maxlen` entries; a new key arriving when full first drops the least recently used.

    Reads count as use (`get`, `in` and `peek` included), so every read reorders. No lock is held: a
    cache shared between threads needs its users' own serialisation.
    """

    def __init__(self, maxlen: int = 32, items: Optional[Mapping[KT, VT]] = None) -> None:
        if maxlen < 1:
            raise ValueError("maxlen must be at least 1.")
        self._maxlen = maxlen
        # Recency order: first entry least recently used, last entry most recently used.
        self.d: OrderedDict[KT, VT] = OrderedDict()
        if items is None:
            return
        if len(items) > maxlen:
            raise ValueError("items must not exceed maxlen.")
        for key, value in items.items():
            self[key] = value

    @property
    def maxlen(self) -> int:
        return self._maxlen

    def __getitem__(self, key: KT) -> VT:
        self.d.move_to_end(key)
        return self.d[key]

    def __setitem__(self, key: KT, value: VT) -> None:
        if key in self.d:
            self.d.move_to_end(key)
        elif len(self.d) >= self._maxlen:
            self.d.popitem(last=False)
        self.d[key] = value

    def __delitem__(self, key: KT) -> None:
        del self.d[key]

    def __iter__(self) -> Iterator[KT]:
        # Walk a snapshot of the keys: walking values or items reads each key, which reorders the store,
        # and an ordered dict refuses to be changed while it is walked.
        return iter(list(self.d))

    def peek(self, key: KT) -> VT:
        return self[key]

    def clear(self) -> None:
        self.d.clear()

    def __len__(self) -> int:
        return len(self.d)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(maxlen={self._maxlen}, items={dict(self.d)!r})"
