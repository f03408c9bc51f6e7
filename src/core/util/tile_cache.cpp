/*
 * Keeps the least-recently-used order as a list through the map's own nodes, from front_ (most
 * recent) to back_; unordered_map never moves its elements on rehash, so the node pointers stay
 * valid. Each insert pairs with a push_front, and each erase in put and evict follows an unlink.
 */
#include "util/tile_cache.hpp"

#include <utility>

namespace qx::util {

TileCache::TileCache(uint64_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// A missing neighbour means n is at that end, so the end pointer itself takes the other neighbour
// instead.
void TileCache::unlink(Node* n) {
    (n->newer ? n->newer->older : front_) = n->older;
    (n->older ? n->older->newer : back_) = n->newer;
    n->newer = n->older = nullptr;
}

void TileCache::push_front(Node* n) {
    n->newer = nullptr;
    n->older = front_;
    (front_ ? front_->newer : back_) = n;
    front_ = n;
}

std::optional<TileKey> TileCache::put(TileKey key, std::vector<uint8_t> payload) {
    const uint64_t k = pack(key);
    auto [it, inserted] = map_.try_emplace(k);
    Node* n = &it->second;
    // An existing key is unlinked first, so push_front relinks it without leaving a stale
    // neighbour behind.
    if (inserted) n->key = k;
    else unlink(n);
    n->payload = std::move(payload);
    push_front(n);
    if (map_.size() <= capacity_ || back_ == nullptr) return std::nullopt;
    // The new tile is at the front and the map holds at least two, so the back is another.
    Node* oldest = back_;
    const uint64_t gone = oldest->key;
    // Unlinked before the erase, since erasing destroys the node the list still points to.
    unlink(oldest);
    map_.erase(gone);
    return unpack(gone);
}

const std::vector<uint8_t>* TileCache::get(TileKey key) {
    auto it = map_.find(pack(key));
    if (it == map_.end()) return nullptr;
    Node* n = &it->second;
    if (n != front_) {
        unlink(n);
        push_front(n);
    }
    return &n->payload;
}

bool TileCache::evict(TileKey key) {
    auto it = map_.find(pack(key));
    if (it == map_.end()) return false;
    unlink(&it->second);
    map_.erase(it);
    return true;
}

void TileCache::clear() {
    map_.clear();
    front_ = back_ = nullptr;
}

std::vector<TileKey> TileCache::keys() const {
    std::vector<TileKey> out;
    out.reserve(map_.size());
    for (const auto& [k, node] : map_) out.push_back(unpack(k));
    return out;
}

}  // namespace qx::util
