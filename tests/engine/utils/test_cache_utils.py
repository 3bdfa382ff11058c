import pytest

from vexo_lanthor.engine.utils import LRUCache


def test_defaults():
    cache = LRUCache()
    assert cache.maxlen == 32 and len(cache) == 0
    with pytest.raises(AttributeError):
        cache.maxlen = 3


@pytest.mark.parametrize("maxlen", [0, -1])
def test_capacity_is_checked_first(maxlen):
    with pytest.raises(ValueError, match=r"^maxlen must be at least 1\.$"):
        LRUCache(maxlen, {1: 1, 2: 2, 3: 3})


def test_initial_items():
    with pytest.raises(ValueError, match=r"^items must not exceed maxlen\.$"):
        LRUCache(2, {"a": 1, "b": 2, "c": 3})
    assert len(LRUCache(2, {})) == 0
    full = LRUCache(2, {"a": 1, "b": 2})
    full["c"] = 3
    assert list(full) == ["b", "c"]


@pytest.mark.parametrize(
    "use",
    [
        lambda cache: cache["a"],
        lambda cache: cache.peek("a"),
        lambda cache: cache.get("a"),
        lambda cache: "a" in cache,
        lambda cache: cache.setdefault("a", 0),
    ],
)
def test_reads_count_as_use(use):
    cache = LRUCache(2)
    cache["a"], cache["b"] = 1, 2
    use(cache)
    cache["c"] = 3
    assert list(cache) == ["a", "c"]


def test_rewrite_moves_without_evicting():
    cache = LRUCache(2)
    cache["a"], cache["b"] = 1, 2
    cache["a"] = 10
    assert list(cache) == ["b", "a"] and cache.peek("a") == 10 and len(cache) == 2


def test_capacity_one_replaces():
    cache = LRUCache(1)
    cache["a"] = 1
    cache["b"] = 2
    assert dict(cache.d) == {"b": 2}


def test_missing_keys_change_nothing():
    cache = LRUCache(3, {"a": 1, "b": 2})
    for operation in (lambda: cache["z"], lambda: cache.peek("z"), lambda: cache.__delitem__("z")):
        with pytest.raises(KeyError, match="z"):
            operation()
    assert cache.get("z") is None and "z" not in cache
    assert list(cache) == ["a", "b"]


def test_popitem_pop_clear():
    cache = LRUCache(3, {"a": 1, "b": 2, "c": 3})
    assert cache.popitem() == ("a", 1)
    assert cache.pop("c") == 3 and cache.pop("z", None) is None
    cache.clear()
    assert len(cache) == 0 and cache.maxlen == 3
    with pytest.raises(KeyError):
        cache.popitem()
    cache.update({"x": 1, "y": 2, "z": 3, "w": 4})
    assert list(cache) == ["y", "z", "w"]


def test_walking_items_and_values_is_safe():
    cache = LRUCache(3, {"a": 1, "b": 2, "c": 3})
    assert list(cache.items()) == [("a", 1), ("b", 2), ("c", 3)]
    assert sorted(cache.values()) == [1, 2, 3]
    assert cache == {"a": 1, "b": 2, "c": 3}


class _PausingKey:
    """A key whose second hash (the store's insertion) lets another writer run first."""

    def __init__(self, inside, other_done):
        self.hashes = 0
        self.inside, self.other_done = inside, other_done

    def __hash__(self):
        self.hashes += 1
        if self.hashes == 2:
            self.inside.set()
            # Bounded wait: with the cache locked the other writer cannot finish meanwhile.
            self.other_done.wait(timeout=0.5)
        return 1

    def __eq__(self, other):
        return self is other


def test_concurrent_writers_never_grow_past_maxlen():
    import threading

    cache = LRUCache(1)
    inside, other_done = threading.Event(), threading.Event()
    first = threading.Thread(target=cache.__setitem__, args=(_PausingKey(inside, other_done), 1))
    first.start()
    inside.wait(timeout=5)

    def second():
        cache["other"] = 2
        other_done.set()

    writer = threading.Thread(target=second)
    writer.start()
    first.join()
    writer.join()
    assert len(cache) == 1 and list(cache) == ["other"]
