#pragma once
// Buffer plumbing shared by the fluid image kernels: byte-length checks with the
// user-visible messages, and the row split used by every per-pixel pass. The buffers
// themselves arrive as CallerBytes and are read as f32 after those checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/caller_bytes.hpp"
#include "common/errors.hpp"
#include "common/parallel.hpp"

namespace qx::shading {


// A byte requirement such as 12*W*H computed without wrapping: counts are 64-bit, so the
// product of three of them needs 128 bits to stay exact (a wrapped product would let a
// short buffer through the check).
using ByteCount = unsigned __int128;

inline ByteCount bytes_needed(std::uint64_t elem_bytes, std::uint64_t a, std::uint64_t b) {
    return ByteCount(elem_bytes) * a * b;
}

std::string to_decimal(ByteCount v);

// Throws InvalidArgument "<what>: <actual> < <required>" when the buffer is too short.
void require_bytes(std::size_t actual, ByteCount required, const char* what);

// Throws InvalidArgument(message) (without numbers) when the buffer is too short.
void require_bytes_plain(std::size_t actual, ByteCount required, const char* message);

// Clamp written as two comparisons, so a NaN input stays NaN (std::clamp has a precondition
// instead, and fmin/fmax would replace the NaN by a bound).
inline float clamp_f(float v, float lo, float hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

// Width 0 cannot be cut into rows; every row-parallel pass reports it the same way.
void require_width(std::uint64_t width);

// Runs body(begin, end) for contiguous bands of whole rows covering [0, rows) on the
// worker pool. Each band is one work item, so no two workers ever write the same pixel and
// the result is the same for any thread count. Bands hold a few thousand pixels at least
// so that small images do not drown in scheduling overhead.
template <class BandBody>
void for_row_bands(std::size_t rows, std::size_t row_pixels, const BandBody& body) {
    if (rows == 0) return;
    constexpr std::size_t kMinBandPixels = 4096;
    const std::size_t min_rows =
        row_pixels >= kMinBandPixels ? 1 : (kMinBandPixels + row_pixels - 1) / row_pixels;
    const std::size_t band = qx::par::chunk_length(rows, min_rows);
    if (band >= rows) {
        body(std::size_t{0}, rows);
        return;
    }
    qx::par::for_chunks(rows, band, body);
}

// Runs body(y) for every row y in [0, rows), in bands as above.
template <class RowBody>
void for_rows(std::size_t rows, std::size_t row_pixels, const RowBody& body) {
    for_row_bands(rows, row_pixels, [&](std::size_t begin, std::size_t end) {
        for (std::size_t y = begin; y < end; ++y) body(y);
    });
}

}  // namespace qx::shading
