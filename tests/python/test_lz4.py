"""lz4_compress / lz4_decompress: framing, messages, and reservations bounded by what a
block can produce (a five-byte buffer must not reserve two gigabytes)."""

import os
import random
import subprocess
import sys

import pytest

from quorix_engine._core import lz4_compress, lz4_decompress

MSG_SHORT = "Source buffer must at least contain size prefix."
MSG_NEGATIVE = "Parsed size prefix in buffer must not be negative."
MSG_BIG = "Given size parameter is too big"
MSG_BAD = "Decompression failed. Input invalid or too long?"


def prefix(n):
    return n.to_bytes(4, "little")


def samples():
    rng = random.Random(3)
    return [b"", b"a", bytes(rng.randrange(256) for _ in range(5000)), b"abc" * 10000,
            bytes(range(256)) * 300, os.urandom(70000)]


def test_round_trip_and_layout():
    assert lz4_compress(b"") == [0, 0, 0, 0, 0]
    assert lz4_decompress(bytes([0, 0, 0, 0, 0])) == []
    for data in samples():
        packed = lz4_compress(data)
        assert type(packed) is list and all(type(b) is int for b in packed[:8])
        assert bytes(packed[:4]) == prefix(len(data))
        assert len(packed) - 4 <= len(data) + len(data) // 255 + 16
        assert lz4_decompress(bytes(packed)) == list(data)


def test_shorter_block_than_announced_is_returned_as_decoded():
    packed = bytes(lz4_compress(b"hello world, hello world"))
    assert lz4_decompress(prefix(1000) + packed[4:]) == list(b"hello world, hello world")
    # Announcing less than the block holds is a decode failure, not a truncation.
    with pytest.raises(RuntimeError, match=f"^{MSG_BAD}"):
        lz4_decompress(prefix(5) + packed[4:])


@pytest.mark.parametrize(
    "data, message",
    [
        (b"", MSG_SHORT),
        (b"\x00\x00\x00", MSG_SHORT),
        (b"\x00\x00\x00\x00", MSG_BAD),
        (b"\xff\xff\xff\xff", MSG_NEGATIVE),
        (prefix(2**31) + b"\x00", MSG_NEGATIVE),
        (prefix(2113929217) + b"\x00", MSG_BIG),
        (prefix(2**31 - 1) + b"\x00", MSG_BIG),
        (prefix(10) + b"\xf0", MSG_BAD),
        (prefix(10) + b"\x00\x00", MSG_BAD),
    ],
)
def test_decompress_failures(data, message):
    with pytest.raises(RuntimeError) as info:
        lz4_decompress(data)
    assert str(info.value) == message


def test_argument_forms():
    with pytest.raises(TypeError, match="^argument 'data': 'bytearray' object cannot be converted to 'PyBytes'$"):
        lz4_compress(bytearray(b"x"))
    with pytest.raises(TypeError, match="^argument 'data': 'list' object cannot be converted to 'PyBytes'$"):
        lz4_decompress(lz4_compress(b"x"))
    assert lz4_compress.__text_signature__ == "(data)"
    assert lz4_compress.__doc__ == (
        "Compress bytes using lz4 block format.\nThe original size is prepended as a 4-byte header, so "
        "decompression\ndoes not need the caller to supply it separately.")
    assert lz4_decompress.__doc__ == (
        "Decompress lz4 bytes that were compressed with lz4_compress.\nThe original size is read from the "
        "4-byte header prepended during compression.")


PEAK_RSS_PROBE = """
import os, random, resource, sys
from quorix_engine._core import lz4_compress, lz4_decompress
# One gigabyte of address space: any reservation of what the prefixes announce fails here.
# (Not under AddressSanitizer, whose shadow memory alone needs far more address space.)
limited = "libasan" not in os.environ.get("LD_PRELOAD", "")
if limited:
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
rng = random.Random(9)
valid = bytes(lz4_compress(b"xyz" * 50))
prefixes = [2**31 - 1, 2113929216, 2113929215, 10**9] + [rng.randrange(2**31) for _ in range(300)]
outcomes = set()
for n in prefixes:
    for block in (b"", b"\\x00", b"\\x1f\\x00", b"\\xff" * 3, valid[4:], valid[4:9], valid[4:-1],
                  bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))):
        try:
            lz4_decompress(n.to_bytes(4, "little") + block)
            outcomes.add("ok")
        except RuntimeError as e:
            outcomes.add(str(e))
# A block that could really produce more than the address space allows: MemoryError, not death.
if limited:
    try:
        lz4_decompress((2113929216).to_bytes(4, "little") + bytes(6 << 20))
    except MemoryError:
        outcomes.add("MemoryError")
else:
    outcomes.add("MemoryError")
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(grown if limited else 0, sorted(outcomes))
"""


def test_hostile_prefixes_reserve_only_what_the_block_can_produce():
    done = subprocess.run([sys.executable, "-c", PEAK_RSS_PROBE], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert done.returncode == 0, done.stderr
    grown_kib, outcomes = done.stdout.split(" ", 1)
    # Reserving what the prefixes announce would touch gigabytes; the bound keeps it at pages.
    # (AddressSanitizer's quarantine of freed blocks inflates the peak, so it is not read there.)
    assert int(grown_kib) < 16 * 1024
    assert "ok" in outcomes and MSG_BAD in outcomes and MSG_BIG in outcomes and "MemoryError" in outcomes
