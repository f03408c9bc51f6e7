#include "common/key_sort.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace qx {
namespace {
constexpr unsigned kDigitBits = 11;  // 2048 counters: the histogram stays in L1
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr uint64_t kSignBit = uint64_t{1} << 63;
}  // namespace

void KeySorter::sort(std::span<const int64_t> keys) {
    const std::size_t n = keys.size();
    order_.resize(n);
    sorted_.resize(n);
    if (n == 0) return;

    // Flipping the sign bit maps signed order onto unsigned order; subtracting the smallest
    // key then leaves only the bits that vary, so clustered keys need few passes.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const int64_t k : keys) {
        const uint64_t u = static_cast<uint64_t>(k) ^ kSignBit;
        lo = std::min(lo, u);
        hi = std::max(hi, u);
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(hi - lo));
    const unsigned passes = (bits + kDigitBits - 1) / kDigitBits;

    digits_a_.resize(n);
    digits_b_.resize(n);
    order_b_.resize(n);
    counts_.resize(kBuckets);
    for (std::size_t m = 0; m < n; ++m) {
        digits_a_[m] = (static_cast<uint64_t>(keys[m]) ^ kSignBit) - lo;
        order_[m] = static_cast<uint32_t>(m);
    }
    for (unsigned pass = 0; pass < passes; ++pass) {
        const unsigned shift = pass * kDigitBits;
        std::fill(counts_.begin(), counts_.end(), 0u);
        for (std::size_t m = 0; m < n; ++m) ++counts_[(digits_a_[m] >> shift) & (kBuckets - 1)];
        uint32_t at = 0;
        for (uint32_t& c : counts_) at += std::exchange(c, at);
        // Items are placed in their current order within a bucket: each pass is stable, so
        // the last one leaves equal keys in item order.
        for (std::size_t m = 0; m < n; ++m) {
            const uint32_t slot = counts_[(digits_a_[m] >> shift) & (kBuckets - 1)]++;
            digits_b_[slot] = digits_a_[m];
            order_b_[slot] = order_[m];
        }
        digits_a_.swap(digits_b_);
        order_.swap(order_b_);
    }
    for (std::size_t m = 0; m < n; ++m) sorted_[m] = static_cast<int64_t>((digits_a_[m] + lo) ^ kSignBit);
}

}  // namespace qx
