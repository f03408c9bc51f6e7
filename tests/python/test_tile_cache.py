"""TileCache: LRU eviction reported by put, recency rules of get and contains."""

import pytest

from quorix_engine._core import TileCache

A, B, C = (0, 0), (1, -1), (-2147483648, 2147483647)


def test_get_refreshes_and_contains_does_not():
    cache = TileCache(2)
    assert cache.put(*A, [1]) is None and cache.put(*B, [2]) is None
    assert cache.get(*A) == [1]
    assert cache.put(*C, [3]) == B
    cache = TileCache(2)
    cache.put(*A, [1])
    cache.put(*B, [2])
    assert cache.contains(*A) is True and cache.contains(5, 5) is False
    assert cache.put(*C, [3]) == A
    assert sorted(cache.keys()) == sorted([B, C])


def test_capacity_zero_is_one_and_replacing_evicts_nothing():
    cache = TileCache(0)
    assert cache.capacity() == 1
    assert cache.put(*A, b"x") is None
    assert cache.put(*B, b"y") == A
    assert cache.put(*B, [9, 8]) is None and cache.get(*B) == [9, 8] and cache.len() == 1
    cache = TileCache(2)
    cache.put(*A, [1])
    cache.put(*B, [2])
    assert cache.put(*A, [7]) is None        # full, A replaced and refreshed
    assert cache.put(*C, []) == B
    assert cache.get(*C) == [] and cache.get(*A) == [7]


def test_absent_get_leaves_the_order_and_evict_clear():
    cache = TileCache(2)
    cache.put(*A, [1])
    cache.put(*B, [2])
    assert cache.get(7, 7) is None
    assert cache.put(*C, [3]) == A
    assert cache.evict(*B) is True and cache.evict(*B) is False
    assert cache.evict(*C) is True and cache.len() == 0 and cache.keys() == []
    cache.put(*A, [1])
    assert cache.clear() is None and cache.len() == 0 and cache.get(*A) is None
    assert cache.capacity() == 2


def test_payload_is_a_copy_and_any_sequence_of_u8():
    data = bytearray(b"\x00\xff")
    cache = TileCache(4)
    cache.put(0, 0, data)
    data[0] = 5
    assert cache.get(0, 0) == [0, 255]
    cache.put(1, 0, range(3))
    cache.put(2, 0, (True, 2))

    class Index:
        def __index__(self):
            return 200

    cache.put(3, 0, [1, Index()])
    assert [cache.get(i, 0) for i in (1, 2, 3)] == [[0, 1, 2], [1, 2], [1, 200]]
    out = cache.get(3, 0)
    out.append(1)
    assert cache.get(3, 0) == [1, 200]


@pytest.mark.parametrize(
    "args, kind, message",
    [
        ((0, 0, "ab"), TypeError, "argument 'data': a 'str' object cannot be extracted to a list"),
        ((0, 0, 5), TypeError, "argument 'data': 'int' object cannot be converted to 'Sequence'"),
        ((0, 0, [1, 256]), OverflowError, "out of range integral type conversion attempted"),
        ((0, 0, [1, -1]), OverflowError, "out of range integral type conversion attempted"),
        ((0, 0, [1, 2**70]), OverflowError, "int too big to convert"),
        ((0, 0, [1.5]), TypeError, "argument 'data': 'float' object cannot be interpreted as an integer"),
        ((2**31, 0, []), OverflowError, "out of range integral type conversion attempted"),
        ((0, -(2**31) - 1, []), OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_put_conversion_errors_leave_the_cache_unchanged(args, kind, message):
    cache = TileCache(1)
    cache.put(9, 9, [1])
    with pytest.raises(kind) as info:
        cache.put(*args)
    assert str(info.value) == message
    assert cache.keys() == [(9, 9)] and cache.get(9, 9) == [1]


def test_class_surface():
    assert TileCache.put.__text_signature__ == "($self, tile_x, tile_y, data)"
    assert TileCache.put.__doc__.endswith("Insert or update a tile. Returns the evicted tile key if capacity was exceeded.")
    assert TileCache.contains.__doc__.endswith("Check if a tile is in cache (does not update LRU order).")
    assert TileCache.__text_signature__ == "(capacity)"
    with pytest.raises(TypeError):
        len(TileCache(1))
    with pytest.raises(OverflowError):
        TileCache(-1)
    with pytest.raises(TypeError):
        class Sub(TileCache):
            pass
