"""Least-recently-used result memos that live inside the object whose method they serve.

The pandas datasets memoise the queries that segment searches repeat (`filter_count`,
`get_segment_data`, ...). A memo shared by the class would key entries by the dataset and
so keep up to its capacity of datasets alive for the life of the process; a memo kept in
the dataset's own ``__dict__`` goes away with the dataset.
"""

from __future__ import annotations

import functools
from collections import OrderedDict
from typing import Any, Callable, TypeVar

F = TypeVar("F", bound=Callable[..., Any])

_MEMOS_ATTRIBUTE = "_instance_memos"
_KEYWORDS_MARK = object()


def memoised_per_instance(maxsize: int = 128) -> Callable[[F], F]:
    """Decorate a method so that each object keeps its last ``maxsize`` results.

    The key is the call's arguments as passed (a positional and a keyword form of one
    call are two keys, as with ``functools.lru_cache``). A hit returns the very object
    the first call returned; a call that raises stores nothing. Each decorated method
    has its own table, so an override that calls the base method through ``super()``
    does not mix its entries with the base method's.
    """

    def decorate(method: F) -> F:
        @functools.wraps(method)
        def memoised(self, *args, **kwargs):
            memos = self.__dict__.get(_MEMOS_ATTRIBUTE)
            if memos is None:
                memos = self.__dict__[_MEMOS_ATTRIBUTE] = {}
            table = memos.get(memoised)
            if table is None:
                table = memos[memoised] = OrderedDict()
            key = args if not kwargs else args + (_KEYWORDS_MARK,) + tuple(kwargs.items())
            try:
                result = table[key]
            except KeyError:
                pass
            else:
                table.move_to_end(key)
                return result
            result = method(self, *args, **kwargs)
            table[key] = result
            if len(table) > maxsize:
                table.popitem(last=False)
            return result

        memoised.maxsize = maxsize
        return memoised  # type: ignore[return-value]

    return decorate


def memo_size(obj: Any, method: Callable[..., Any]) -> int:
    """Number of results ``obj`` holds for the memoised ``method`` (0 when none yet)."""
    table = obj.__dict__.get(_MEMOS_ATTRIBUTE, {}).get(method)
    return 0 if table is None else len(table)


def forget_memo(obj: Any, method: Callable[..., Any]) -> None:
    """Drop every result ``obj`` holds for the memoised ``method`` (for state those results were read from)."""
    memos = obj.__dict__.get(_MEMOS_ATTRIBUTE)
    if memos is not None:
        memos.pop(method, None)
