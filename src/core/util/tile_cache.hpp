#pragma once
// A fixed-capacity cache of byte tiles keyed by integer tile coordinates, evicting the least
// recently used tile. Recency is an intrusive doubly linked list threaded through the map's
// nodes, so every operation is O(1) whatever the number of tiles.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qx::util {

struct TileKey {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const TileKey&) const = default;
};

class TileCache {
public:
    // A capacity of 0 is raised to 1.
    explicit TileCache(uint64_t capacity);
    TileCache(TileCache&&) noexcept = default;
    TileCache& operator=(TileCache&&) noexcept = default;

    // Stores a copy of `payload` as the most recent tile (replacing any previous payload of
    // the key) and returns the tile it pushed out, if the cache was full.
    std::optional<TileKey> put(TileKey key, std::vector<uint8_t> payload);
    // The payload, made the most recent; nullptr when absent (recency then untouched).
    const std::vector<uint8_t>* get(TileKey key);
    // Presence only; recency untouched.
    bool contains(TileKey key) const { return map_.count(pack(key)) != 0; }
    // Removes the tile; whether it was present.
    bool evict(TileKey key);
    void clear();

    // In the map's iteration order, not recency order.
    std::vector<TileKey> keys() const;
    std::size_t size() const { return map_.size(); }
    uint64_t capacity() const { return capacity_; }

private:
    struct Node {
        std::vector<uint8_t> payload;
        Node* newer = nullptr;  // towards the front (most recent)
        Node* older = nullptr;  // towards the back (least recent)
        uint64_t key = 0;
    };
    struct Hash {
        std::size_t operator()(uint64_t k) const noexcept {
            k ^= k >> 31;
            k *= 0x9e3779b97f4a7c15ull;
            return std::size_t(k ^ (k >> 29));
        }
    };
    static uint64_t pack(TileKey k) { return (uint64_t(uint32_t(k.x)) << 32) | uint32_t(k.y); }
    static TileKey unpack(uint64_t k) { return {int32_t(uint32_t(k >> 32)), int32_t(uint32_t(k))}; }
    void unlink(Node* n);
    void push_front(Node* n);

    std::unordered_map<uint64_t, Node, Hash> map_;
    Node* front_ = nullptr;
    Node* back_ = nullptr;
    uint64_t capacity_;
};

}  // namespace qx::util
