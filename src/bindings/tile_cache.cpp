// TileCache: byte tiles keyed by (tile_x, tile_y) with least-recently-used eviction.
// Payloads come in as any sequence of u8 ints and go out as new lists of ints.
#include "frame/byte_lists.hpp"
#include "frame/module_builder.hpp"
#include "registry.hpp"
#include "util/tile_cache.hpp"

namespace qx::bindings {
namespace {

using util::TileCache;
using util::TileKey;

// Builds a new Python tuple of two ints from the key's x and y. The "(ii)" format reads both as C
// ints, matching the int32 coordinates.
py::Ref key_tuple(TileKey k) { return py::own(Py_BuildValue("(ii)", k.x, k.y)); }

TileCache make_cache(uint64_t capacity) { return TileCache(capacity); }

// The list's bytes are moved into the cache rather than copied. The result is the key tuple of the
// tile pushed out when the insert went over capacity, else None.
py::Ref put(TileCache& c, int32_t x, int32_t y, py::ByteList data) {
    const auto evicted = c.put({x, y}, std::move(data.bytes));
    return evicted ? key_tuple(*evicted) : py::Ref::borrow(Py_None);
}

// The pointer refers to storage inside the cache, so the payload is copied into a new int list at
// once. A miss returns None rather than raising.
py::Ref get(TileCache& c, int32_t x, int32_t y) {
    const std::vector<uint8_t>* payload = c.get({x, y});
    return payload ? py::int_list(*payload) : py::Ref::borrow(Py_None);
}

bool contains(TileCache& c, int32_t x, int32_t y) { return c.contains({x, y}); }
bool evict(TileCache& c, int32_t x, int32_t y) { return c.evict({x, y}); }

// PyList_New leaves every slot empty, and PyList_SET_ITEM takes over the reference that release()
// hands it, so each tuple ends up owned by the list alone. Keys come in the order the cache
// reports them.
py::Ref keys(TileCache& c) {
    const std::vector<TileKey> all = c.keys();
    py::Ref list = py::own(PyList_New(Py_ssize_t(all.size())));
    for (std::size_t i = 0; i < all.size(); ++i) PyList_SET_ITEM(list.get(), Py_ssize_t(i), key_tuple(all[i]).release());
    return list;
}

uint64_t length(TileCache& c) { return c.size(); }
uint64_t capacity(TileCache& c) { return c.capacity(); }
void clear(TileCache& c) { c.clear(); }

}  // namespace

void register_tile_cache(py::ModuleBuilder& m) {
    py::Class<TileCache>::define("TileCache",
                                 "TileCache(capacity)\n--\n\n"
                                 "A fixed-capacity cache of byte tiles keyed by (tile_x, tile_y), evicting the "
                                 "least recently used tile.")
        .constructor<&make_cache>("TileCache(capacity)")
        .method<&put>("put($self, tile_x, tile_y, data)",
                      "Insert or update a tile. Returns the evicted tile key if capacity was exceeded.")
        .method<&get>("get($self, tile_x, tile_y)", "Get a tile's data (marks it as recently used).")
        .method<&contains>("contains($self, tile_x, tile_y)", "Check if a tile is in cache (does not update LRU order).")
        .method<&evict>("evict($self, tile_x, tile_y)", "Remove a tile from cache.")
        .method<&keys>("keys($self)", "Return all tile keys currently in cache.")
        .method<&length>("len($self)", "Current number of cached tiles.")
        .method<&capacity>("capacity($self)", "Maximum capacity.")
        .method<&clear>("clear($self)", "Clear all tiles.");
    m.add_class(py::Class<TileCache>::type_object());
}

}  // namespace qx::bindings
