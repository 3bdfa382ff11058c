"""Time-based UUIDs that carry no hardware address: the store's installation ids and the models' labels."""

from __future__ import annotations

import secrets
import uuid

__all__ = ["time_based_uuid"]

# RFC 4122 section 4.5: a random node must have the multicast bit (the least
# significant bit of the first octet) set so it can never equal a real MAC.
_MULTICAST_BIT = 1 << 40


def time_based_uuid() -> uuid.UUID:
    """A version-1 UUID whose node is random, never the machine's hardware address."""
    return uuid.uuid1(node=secrets.randbits(48) | _MULTICAST_BIT)
