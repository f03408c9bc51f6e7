#include "util/lz4_framing.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "testing.hpp"

namespace {

using qx::testing::failure_of;
using qx::util::lz4_compress_prefixed;
using qx::util::lz4_decompress_prefixed;

std::vector<uint8_t> with_prefix(uint32_t n, std::span<const uint8_t> block) {
    std::vector<uint8_t> out(4 + block.size());
    for (int i = 0; i < 4; ++i) out[std::size_t(i)] = uint8_t(n >> (8 * i));
    std::copy(block.begin(), block.end(), out.begin() + 4);
    return out;
}

// What the decoder gives with the whole announced length as its output space: the result the
// bounded reservation must reproduce.
std::string decode_with_full_space(uint32_t n, std::span<const uint8_t> block) {
    std::vector<char> out(std::max<uint32_t>(n, 1));
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), out.data(), int(block.size()),
                                      int(n));
    if (r < 0) return "BackendFailure: Decompression failed. Input invalid or too long?";
    return std::string(out.data(), std::size_t(std::min<int>(r, int(n))));
}

std::string decode_bounded(uint32_t n, std::span<const uint8_t> block) {
    std::string result;
    const std::string failure = failure_of([&] {
        const auto b = lz4_decompress_prefixed(with_prefix(n, block));
        result.assign(reinterpret_cast<const char*>(b.data.get()), b.size);
    });
    return failure.empty() ? result : failure;
}

// Blocks that decode to far more than their size (long matches), then mutated and truncated,
// under announced lengths from "exactly right" to "much more than the block can produce":
// the bounded space never changes what comes back.
TEST(Lz4Framing, BoundedReservationDecodesLikeTheFullAnnouncedSpace) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> data(std::size_t(rng() % 20000));
        const int period = 1 + int(rng() % 5);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = rng() % 9 == 0 ? uint8_t(rng()) : uint8_t(i % period);
        const auto packed = lz4_compress_prefixed(data);
        std::vector<uint8_t> block(packed.data.get() + 4, packed.data.get() + packed.size);
        if (round % 3 == 1 && !block.empty()) block[rng() % block.size()] ^= uint8_t(1 + rng() % 255);
        if (round % 3 == 2 && !block.empty()) block.resize(rng() % block.size());
        const uint64_t limit = qx::util::lz4_decoded_size_limit(block.size());
        for (uint64_t n : {uint64_t(data.size()), uint64_t(data.size()) + 1 + rng() % 100, limit - 1, limit,
                           limit + 1 + rng() % 1000, uint64_t(rng() % 3000000)}) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " n " << n);
            EXPECT_EQ(decode_bounded(uint32_t(n), block), decode_with_full_space(uint32_t(n), block));
        }
    }
}

TEST(Lz4Framing, BlockExpansionNeverExceedsTheLimit) {
    // The most expansive block: one literal, then matches of maximal length at offset 1.
    std::vector<uint8_t> zeros(1 << 22, 0);
    const auto packed = lz4_compress_prefixed(zeros);
    const std::size_t block = packed.size - 4;
    EXPECT_LE(zeros.size(), qx::util::lz4_decoded_size_limit(block));
    EXPECT_GT(zeros.size(), 250 * block);  // the limit is tight: real blocks get close to it
}

TEST(Lz4Framing, FramingMessages) {
    const uint8_t few[] = {0, 0, 0};
    EXPECT_EQ(failure_of([&] { lz4_decompress_prefixed(std::span(few, 3)); }),
              "BackendFailure: Source buffer must at least contain size prefix.");
    const uint8_t negative[] = {0, 0, 0, 0x80, 0};
    EXPECT_EQ(failure_of([&] { lz4_decompress_prefixed(negative); }),
              "BackendFailure: Parsed size prefix in buffer must not be negative.");
    const auto big = with_prefix(2113929217u, std::vector<uint8_t>{0});
    EXPECT_EQ(failure_of([&] { lz4_decompress_prefixed(big); }), "BackendFailure: Given size parameter is too big");
    const auto empty = lz4_compress_prefixed({});
    EXPECT_EQ(std::vector<uint8_t>(empty.data.get(), empty.data.get() + empty.size), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
}

}  // namespace
