"""Random ids made without `uuid.uuid4`'s checks are version-4 UUIDs like its own, and never repeat."""

import copy
import pickle
import uuid

from vexo_lanthor._uuids import random_uuid


def test_random_ids_are_version_4_uuids_that_behave_as_uuid4s_do():
    made = [random_uuid() for _ in range(20_000)]
    assert len(set(made)) == len(made)
    for value in made[:200]:
        assert type(value) is uuid.UUID
        assert value.version == 4 and value.variant == uuid.RFC_4122
        assert value.is_safe is uuid.SafeUUID.unknown
        # Parsed back from each of its forms, it is the same id.
        assert uuid.UUID(str(value)) == value == uuid.UUID(bytes=value.bytes) == uuid.UUID(hex=value.hex)
        assert pickle.loads(pickle.dumps(value)) == value == copy.deepcopy(value)
        assert hash(value) == hash(uuid.UUID(int=value.int))
    # The 122 random bits are not stuck: each one is set in some id and clear in another.
    random_bits = ~((0xF000 << 64) | (0xC000 << 48)) & ((1 << 128) - 1)
    seen_set = seen_clear = 0
    for value in made:
        seen_set |= value.int
        seen_clear |= ~value.int
    assert seen_set & random_bits == random_bits and seen_clear & random_bits == random_bits
