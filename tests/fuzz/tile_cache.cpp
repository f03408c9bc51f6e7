// The tile cache as a sequence of operations decoded from the input (put, get, contains,
// evict, clear, keys, a move to a new object), each checked against a plain reference: a
// map of payloads and a list in recency order, most recent first. Keys are drawn mostly
// from a small range so that operations meet, with the extremes of i32 mixed in.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "util/tile_cache.hpp"

using qx::util::TileCache;
using qx::util::TileKey;

namespace {

using Key = std::pair<int32_t, int32_t>;

// Payloads by key plus a list of keys, most recent first, using the capacity the cache is expected
// to report.
struct Reference {
    uint64_t capacity;
    std::map<Key, std::vector<uint8_t>> tiles;
    std::list<Key> recency;  // front: most recent

    // Removing k first keeps each key in the list once, so a re-put only refreshes it; a put adds
    // at most one tile, so at most the back is dropped: with capacity 2, puts A, B, C leave C, B
    // and return A.
    std::optional<Key> put(Key k, std::vector<uint8_t> payload) {
        recency.remove(k);
        tiles[k] = std::move(payload);
        recency.push_front(k);
        if (tiles.size() > capacity && !recency.empty()) {
            const Key gone = recency.back();
            recency.pop_back();
            tiles.erase(gone);
            return gone;
        }
        return std::nullopt;
    }
    // A miss leaves the order alone. The returned pointer stays valid until that key is erased,
    // since std::map nodes do not move.
    const std::vector<uint8_t>* get(Key k) {
        auto it = tiles.find(k);
        if (it == tiles.end()) return nullptr;
        recency.remove(k);
        recency.push_front(k);
        return &it->second;
    }
    bool evict(Key k) {
        recency.remove(k);
        return tiles.erase(k) != 0;
    }
};

// One draw in eight is any i32 and one is an extreme; the rest fall in -3..3, forty-nine keys, so
// operations keep meeting the same tiles.
int32_t draw_coordinate(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in.ConsumeIntegral<int32_t>();
        case 1: return in.ConsumeBool() ? INT32_MIN : INT32_MAX;
        default: return in.ConsumeIntegralInRange<int32_t>(-3, 3);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // Half the inputs take any u64 capacity, which mostly means nothing is evicted; the rest take
    // 0..6, small enough to fill.
    const uint64_t asked = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : in.ConsumeIntegralInRange<uint64_t>(0, 6);
    TileCache cache(asked);
    // A requested capacity of 0 is expected to be reported as 1.
    Reference ref{asked == 0 ? 1 : asked, {}, {}};
    QX_FUZZ_REQUIRE(cache.capacity() == ref.capacity, "capacity");

    for (int step = 0; step < 4096 && in.remaining_bytes() > 0; ++step) {
        const int op = in.ConsumeIntegralInRange<int>(0, 9);
        const Key k{draw_coordinate(in), draw_coordinate(in)};
        const TileKey tk{k.first, k.second};
        switch (op) {
            case 0:
            case 1:
            case 2: {
                // The cache receives a copy of the payload before it is moved into the model.
                std::vector<uint8_t> payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 16));
                const std::optional<TileKey> gone = cache.put(tk, payload);
                const std::optional<Key> want = ref.put(k, std::move(payload));
                QX_FUZZ_REQUIRE(gone.has_value() == want.has_value(), "put: eviction differs");
                if (gone) QX_FUZZ_REQUIRE(Key(gone->x, gone->y) == *want, "put: evicted another tile");
                break;
            }
            case 3:
            case 4: {
                const std::vector<uint8_t>* got = cache.get(tk);
                const std::vector<uint8_t>* want = ref.get(k);
                QX_FUZZ_REQUIRE((got == nullptr) == (want == nullptr), "get: presence differs");
                if (got) QX_FUZZ_REQUIRE(*got == *want, "get: payload differs");
                break;
            }
            case 5: QX_FUZZ_REQUIRE(cache.contains(tk) == (ref.tiles.count(k) != 0), "contains differs"); break;
            case 6: QX_FUZZ_REQUIRE(cache.evict(tk) == ref.evict(k), "evict differs"); break;
            case 7:
                // Only one draw in eight clears, so most sequences let the caches fill up.
                if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
                    cache.clear();
                    ref.tiles.clear();
                    ref.recency.clear();
                }
                break;
            case 8: {
                std::vector<Key> got;
                // The order of keys() is not checked: it is sorted, and the model's map already
                // iterates in that pair order.
                for (const TileKey& t : cache.keys()) got.emplace_back(t.x, t.y);
                std::sort(got.begin(), got.end());
                std::vector<Key> want;
                for (const auto& [key, payload] : ref.tiles) want.push_back(key);
                QX_FUZZ_REQUIRE(got == want, "keys differ");
                break;
            }
            case 9: {
                // The recency list threads through the map's nodes: a move must keep it valid.
                TileCache moved(std::move(cache));
                // Moving back into the original object checks move assignment too, and that a
                // moved-from cache can take a value again.
                cache = std::move(moved);
                break;
            }
        }
        QX_FUZZ_REQUIRE(cache.size() == ref.tiles.size(), "size differs");
        QX_FUZZ_REQUIRE(cache.size() <= cache.capacity(), "more tiles than the capacity");
    }
    return 0;
}
