#pragma once
// LZ4 block coding with a 4-byte little-endian size prefix: the prefix holds the
// uncompressed length, the rest is one raw LZ4 block (no frame header, no checksum).
// Failures throw BackendFailure with the caller-visible message; a reservation the system
// cannot satisfy throws std::bad_alloc.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qx::util {

// The largest input the LZ4 block compressor accepts (126 * 2^24).
inline constexpr uint64_t lz4_max_input = 2113929216;

// Owned bytes that are never zero-filled: only the produced part is ever read.
struct ByteBlock {
    std::unique_ptr<uint8_t[]> data;
    std::size_t size = 0;
    std::span<const uint8_t> view() const { return {data.get(), size}; }
};

// Prefix plus block, compressed at the library's default acceleration.
ByteBlock lz4_compress_prefixed(std::span<const uint8_t> input);

// The decoded bytes. A block that decodes to fewer bytes than the prefix announces comes
// back at its decoded length.
ByteBlock lz4_decompress_prefixed(std::span<const uint8_t> input);

// The most bytes an LZ4 block of `block_size` bytes can decode to: every input byte yields
// at most 255 output bytes (a literal yields one; a length byte extends a match by at most
// 255; a sequence's token and offset bytes yield at most 19 together).
uint64_t lz4_decoded_size_limit(uint64_t block_size);

}  // namespace qx::util
