"""The LZ4 framing against the lz4 package (python-lz4, pinned in requirements.lock): the same
blocks as lz4.block.compress(data, store_size=True), and each side
decompresses the other's output. Where the run requires its oracles (QX_REQUIRE_ORACLES=1: scripts/test.sh
and CI), a missing or broken package fails the run; elsewhere these tests skip.

Both sides run liblz4 1.9.4 (Debian's, linked by the module, and the package's own copy) at
acceleration 1, compressing each input as the first block of a fresh stream, so the blocks
are identical byte for byte at every size."""

import os
import random

import pytest

from oracles import require
from quorix_engine._core import lz4_compress, lz4_decompress


lz4_block = require("lz4.block")


def inputs():
    rng = random.Random(13)
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(300)]
    text = b" ".join(rng.choice(words) for _ in range(3_000_000))[: 16 << 20]
    return {
        "empty": b"",
        "one byte": b"\x7f",
        "incompressible": os.urandom(100_000),
        "repetitive": b"tile" * 50_000,
        "5 KB": bytes(rng.randrange(16) for _ in range(5000)),
        "64 KB": bytes(rng.randrange(16) for _ in range(1 << 16)),
        "64 KB + 11": bytes(rng.randrange(16) for _ in range((1 << 16) + 11)),
        "16 MB": text + bytes((16 << 20) - len(text)),
    }


CASES = inputs()


@pytest.mark.parametrize("name", list(CASES))
def test_identical_blocks_and_cross_decoding(name):
    data = CASES[name]
    ours = bytes(lz4_compress(data))
    theirs = lz4_block.compress(data, store_size=True)
    assert ours == theirs
    assert lz4_block.decompress(ours) == data
    assert bytes(lz4_decompress(theirs)) == data
