#pragma once
// Stable LSD radix sort of 64-bit keys on their bits [low_bit, high_bit), 11 bits a pass;
// keys equal on those bits keep their order. The broad phase sorts one key per body and one
// per pair every step; a comparison sort would make those sorts the cost of the step.
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace qx::rigid {

inline void radix_sort(std::vector<uint64_t>& keys, std::vector<uint64_t>& scratch, unsigned low_bit,
                       unsigned high_bit) {
    const std::size_t n = keys.size();
    if (n < 256) {
        const uint64_t mask = high_bit >= 64 ? ~uint64_t(0) : (uint64_t(1) << high_bit) - 1;
        std::stable_sort(keys.begin(), keys.end(),
                         [&](uint64_t a, uint64_t b) { return (a & mask) >> low_bit < (b & mask) >> low_bit; });
        return;
    }
    constexpr unsigned digit_bits = 11;
    constexpr std::size_t radix = std::size_t(1) << digit_bits;
    scratch.resize(n);
    for (unsigned shift = low_bit; shift < high_bit; shift += digit_bits) {
        const uint64_t digit_mask = (uint64_t(1) << std::min(digit_bits, high_bit - shift)) - 1;
        std::array<std::size_t, radix> offsets{};
        for (uint64_t k : keys) ++offsets[(k >> shift) & digit_mask];
        if (offsets[(keys[0] >> shift) & digit_mask] == n) continue;  // one digit value: nothing moves
        std::size_t sum = 0;
        for (std::size_t& o : offsets) sum += std::exchange(o, sum);
        for (uint64_t k : keys) scratch[offsets[(k >> shift) & digit_mask]++] = k;
        keys.swap(scratch);
    }
}

// Number of bits needed to write values below n.
inline unsigned bit_width_below(std::size_t n) {
    unsigned b = 0;
    while (b < 64 && (std::size_t(1) << b) < n) ++b;
    return b;
}

}  // namespace qx::rigid
