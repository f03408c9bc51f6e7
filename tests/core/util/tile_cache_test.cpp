/*
 * Checks TileCache against a model kept by hand, a deque of keys in recency order and a map of
 * payloads, over a seeded random run of puts, gets, contains checks and evictions. Each capacity
 * gets a fresh cache and model, and after every step the expected eviction, lookup result and size
 * must match the cache exactly.
 */
#include "util/tile_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>

namespace {

using qx::util::TileCache;
using qx::util::TileKey;

// The cache against a literal model: a deque of keys (front = most recent) with "remove every
// occurrence" and a map of payloads, over random operations on a small key space.
TEST(TileCache, MatchesADequeModelOverRandomOperations) {
    std::mt19937 rng(3);
    // Capacity 0 is modelled as 1, so the cache is expected to hold one tile rather than none.
    for (uint64_t capacity : {0u, 1u, 2u, 5u}) {
        TileCache cache(capacity);
        const uint64_t cap = std::max<uint64_t>(capacity, 1);
        std::deque<std::pair<int, int>> order;
        std::map<std::pair<int, int>, std::vector<uint8_t>> payloads;
        for (int step = 0; step < 5000; ++step) {
            // The first coordinate is in -2..1 and the second in 0..2, which gives twelve keys,
            // more than the largest capacity, so evictions do happen.
            const std::pair<int, int> k{int(rng() % 4) - 2, int(rng() % 3)};
            const TileKey key{k.first, k.second};
            switch (rng() % 5) {
                case 0:
                case 1: {
                    std::vector<uint8_t> data(rng() % 4, uint8_t(step));
                    const auto evicted = cache.put(key, data);
                    std::erase(order, k);
                    payloads[k] = data;
                    order.push_front(k);
                    std::optional<TileKey> expected;
                    // Replacing a present key keeps the size, so only a new key can overflow, and
                    // the victim is the back of the deque: with capacity 2, puts A, B, C evict A.
                    if (payloads.size() > cap) {
                        const auto gone = order.back();
                        order.pop_back();
                        payloads.erase(gone);
                        expected = TileKey{gone.first, gone.second};
                    }
                    ASSERT_EQ(evicted, expected);
                    break;
                }
                case 2: {
                    const auto* got = cache.get(key);
                    const auto it = payloads.find(k);
                    ASSERT_EQ(got != nullptr, it != payloads.end());
                    if (got) {
                        ASSERT_EQ(*got, it->second);
                        // Only a hit refreshes recency; a miss leaves the order as it was.
                        std::erase(order, k);
                        order.push_front(k);
                    }
                    break;
                }
                case 3:
                    ASSERT_EQ(cache.contains(key), payloads.count(k) == 1);
                    break;
                default:
                    ASSERT_EQ(cache.evict(key), payloads.erase(k) == 1);
                    std::erase(order, k);
            }
            ASSERT_EQ(cache.size(), payloads.size());
            ASSERT_LE(cache.size(), cap);
        }
    }
}

}  // namespace
