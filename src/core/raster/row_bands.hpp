#pragma once
// Race-free parallel drawing of overlapping primitives.
//
// Primitives drawn by different workers may cover the same pixel, and two unsynchronised
// writes to one byte are a data race. So the work is split by image rows instead of by
// primitive: each work item owns a band of rows and draws every primitive that reaches the
// band, clipped to it, in index order. No two workers write the same pixel, and every pixel
// sees the same writes in the same order as a single-threaded draw in index order, so the
// image does not depend on the thread count or on the band height.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.hpp"

namespace qx::raster {

// The image rows a primitive can write, inclusive; empty when lo > hi.
struct RowSpan {
    std::int64_t lo = 1;
    std::int64_t hi = 0;
};

// Fills spans[i] = span_of(i) for every primitive, on the pool (each item writes its own slot).
template <class SpanOf>
void compute_row_spans(std::span<RowSpan> spans, const SpanOf& span_of) {
    const std::size_t n = spans.size();
    par::for_chunks(n, par::chunk_length(n), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) spans[i] = span_of(i);
    });
}

// Smallest band worth a work item: bands scan every primitive's span, so very thin bands
// would cost more in scanning than they gain in balance.
inline constexpr std::size_t kMinBandRows = 8;

// Calls draw(i, row_lo, row_hi) for every primitive i in index order within each band, where
// [row_lo, row_hi] is the band's intersection with the primitive's span. draw must write
// only pixels of rows row_lo..row_hi.
template <class Draw>
void draw_in_row_bands(std::span<const RowSpan> spans, std::uint32_t height, const Draw& draw) {
    const std::size_t rows = height;
    par::for_chunks(rows, par::chunk_length(rows, kMinBandRows),
                    [&](std::size_t band_begin, std::size_t band_end) {
                        const auto b0 = static_cast<std::int64_t>(band_begin);
                        const auto b1 = static_cast<std::int64_t>(band_end) - 1;
                        for (std::size_t i = 0; i < spans.size(); ++i) {
                            const std::int64_t lo = std::max(spans[i].lo, b0);
                            const std::int64_t hi = std::min(spans[i].hi, b1);
                            if (lo <= hi) draw(i, lo, hi);
                        }
                    });
}

}  // namespace qx::raster
