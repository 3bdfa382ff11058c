"""Time-based UUIDs that carry no hardware address (the store's installation ids and the models' labels), and
random ones drawn cheaply (the scan's state and mapping ids)."""

from __future__ import annotations

import os
import secrets
import uuid

__all__ = ["random_uuid", "time_based_uuid"]

# RFC 4122 section 4.5: a random node must have the multicast bit (the least
# significant bit of the first octet) set so it can never equal a real MAC.
_MULTICAST_BIT = 1 << 40


def time_based_uuid() -> uuid.UUID:
    """A version-1 UUID whose node is random, never the machine's hardware address."""
    return uuid.uuid1(node=secrets.randbits(48) | _MULTICAST_BIT)


# Version 4 (RFC 4122 section 4.4): the version nibble 4 and the variant bits 10, the other 122 bits random.
_VERSION_CLEAR = ~((0xF000 << 64) | (0xC000 << 48))
_VERSION_SET = (0x4000 << 64) | (0x8000 << 48)
_new = object.__new__
_set = object.__setattr__


def random_uuid() -> uuid.UUID:
    """A version-4 UUID from the operating system's random source, as `uuid.uuid4` makes it, without its
    argument checks: a scan makes its state and mapping ids by the thousand."""
    made = _new(uuid.UUID)
    _set(made, "int", (int.from_bytes(os.urandom(16)) & _VERSION_CLEAR) | _VERSION_SET)
    _set(made, "is_safe", uuid.SafeUUID.unknown)
    return made
