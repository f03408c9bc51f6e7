#include "util/lz4_framing.hpp"

#include <lz4.h>

#include <algorithm>
#include <climits>
#include <new>

#include "common/errors.hpp"

namespace qx::util {
namespace {

ByteBlock reserve(uint64_t size) {
    ByteBlock b;
    // new[] of a positive size; a failed reservation surfaces as std::bad_alloc.
    b.data.reset(new uint8_t[std::max<uint64_t>(size, 1)]);
    b.size = std::size_t(size);
    return b;
}

}  // namespace

// The slack keeps the end of the reserved space well beyond the decoder's end-of-output
// margins (12 bytes), so the smaller space never changes what the decoder accepts.
uint64_t lz4_decoded_size_limit(uint64_t block_size) { return block_size * 255 + 64; }

ByteBlock lz4_compress_prefixed(std::span<const uint8_t> input) {
    const uint64_t n = input.size();
    if (n > uint64_t(INT_MAX) || n > lz4_max_input) throw BackendFailure("Compression input too long.");
    const uint64_t bound = n + n / 255 + 16;
    ByteBlock out = reserve(4 + bound);
    for (int i = 0; i < 4; ++i) out.data[i] = uint8_t(n >> (8 * i));
    // The first block of a fresh stream, at acceleration 1: a standalone block like the
    // one-shot call's, but the stream's match finder is the one other LZ4 front ends use,
    // so the same input gives the same bytes here as there (the one-shot call hashes inputs
    // under 64 KiB into a different table and may choose other matches).
    LZ4_stream_t stream;
    LZ4_initStream(&stream, sizeof stream);
    const int written = LZ4_compress_fast_continue(&stream, reinterpret_cast<const char*>(input.data()),
                                                   reinterpret_cast<char*>(out.data.get() + 4), int(n),
                                                   int(bound), 1);
    if (written <= 0) throw BackendFailure("Compression failed");
    out.size = 4 + std::size_t(written);
    return out;
}

ByteBlock lz4_decompress_prefixed(std::span<const uint8_t> input) {
    if (input.size() < 4) throw BackendFailure("Source buffer must at least contain size prefix.");
    const uint32_t n = uint32_t(input[0]) | uint32_t(input[1]) << 8 | uint32_t(input[2]) << 16 |
                       uint32_t(input[3]) << 24;
    if (n >= 0x80000000u) throw BackendFailure("Parsed size prefix in buffer must not be negative.");
    if (n > lz4_max_input) throw BackendFailure("Given size parameter is too big");
    const std::span<const uint8_t> block = input.subspan(4);
    // No block this long decodes to at most lz4_max_input bytes, and the decoder takes an
    // int length.
    if (block.size() > std::size_t(INT_MAX)) throw BackendFailure("Decompression failed. Input invalid or too long?");
    // The prefix is only a claim: reserve no more than this block can actually produce, so
    // a few bytes cannot ask for two gigabytes. A block that fits in the announced length
    // decodes identically into the smaller space.
    const uint64_t capacity = std::min<uint64_t>(n, lz4_decoded_size_limit(block.size()));
    ByteBlock out = reserve(capacity);
    const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                            reinterpret_cast<char*>(out.data.get()), int(block.size()),
                                            int(capacity));
    if (decoded < 0) throw BackendFailure("Decompression failed. Input invalid or too long?");
    out.size = std::min<std::size_t>(std::size_t(decoded), n);
    return out;
}

}  // namespace qx::util
