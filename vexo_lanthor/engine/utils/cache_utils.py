"""A bounded least-recently-used mapping; the frame helpers keep canonical file names in one."""

import threading
from collections import OrderedDict
from collections.abc import Iterator, Mapping, MutableMapping
from typing import Generic, Optional, TypeVar

KT = TypeVar("KT")
VT = TypeVar("VT")


class LRUCache(MutableMapping[KT, VT], Generic[KT, VT]):
    """Holds at most `maxlen` entries; a new key arriving when full first drops the least recently used.

    Reads count as use (`get`, `in` and `peek` included), so every read reorders. Each primitive runs
    under a lock: the frame helpers share one cache between the threads that run user code, and an
    unguarded test-then-evict lets two writers both skip the eviction and grow the cache past `maxlen`.
    Derived operations that chain primitives (`pop`, `popitem`) are not atomic as a whole.
    """

    # One lock for every cache: the primitives are constant time, and a class-level lock keeps
    # instances free of unpicklable fields.
    _lock = threading.RLock()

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
        with self._lock:
            self.d.move_to_end(key)
            return self.d[key]

    def __setitem__(self, key: KT, value: VT) -> None:
        with self._lock:
            if key in self.d:
                self.d.move_to_end(key)
            elif len(self.d) >= self._maxlen:
                self.d.popitem(last=False)
            self.d[key] = value

    def __delitem__(self, key: KT) -> None:
        with self._lock:
            del self.d[key]

    def __iter__(self) -> Iterator[KT]:
        # Walk a snapshot of the keys: walking values or items reads each key, which reorders the store,
        # and an ordered dict refuses to be changed while it is walked.
        with self._lock:
            return iter(list(self.d))

    def peek(self, key: KT) -> VT:
        return self[key]

    def clear(self) -> None:
        with self._lock:
            self.d.clear()

    def __len__(self) -> int:
        return len(self.d)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(maxlen={self._maxlen}, items={dict(self.d)!r})"
