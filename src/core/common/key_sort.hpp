#pragma once
// Stable sort of items by a signed 64-bit key, as a least-significant-digit radix sort.
// Spatial hashes sort tens of thousands of cell keys per call; a counting pass per digit
// beats a comparison sort there by several times, and equal keys keep their input order
// without a tie-break on the index.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qx {

class KeySorter {
public:
    // Sorts the items 0..keys.size()-1 by key ascending, ties in ascending item order.
    // Afterwards order()[m] is the item at sorted position m and sorted_keys()[m] its key.
    // The buffers are kept between calls, so a sorter reused for inputs of a steady size
    // allocates nothing.
    void sort(std::span<const int64_t> keys);

    std::span<const uint32_t> order() const { return order_; }
    std::span<const int64_t> sorted_keys() const { return sorted_; }

private:
    std::vector<uint64_t> digits_a_, digits_b_;
    std::vector<uint32_t> order_, order_b_;
    std::vector<int64_t> sorted_;
    std::vector<uint32_t> counts_;
};

}  // namespace qx
