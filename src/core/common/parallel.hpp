#pragma once
// The shared worker pool, behind a narrow interface. Kernels say how an index range is cut
// into contiguous chunks; the pool runs the chunks and the caller waits for all of them.
// A chunk writes only its own outputs, so results never depend on the thread count.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cstddef>

namespace qx::par {

// The pool's thread count T (at least 1): the smaller of the arena's concurrency and any
// active tbb::global_control limit.
std::size_t thread_count();

// max(min_chunk, ceil(n / (4 T))): the recurring chunk length of the data-parallel loops.
std::size_t chunk_length(std::size_t n, std::size_t min_chunk = 256);

// Runs body(begin, end) for the consecutive chunks [0, c), [c, 2c), ... of [0, n) on the
// pool and returns when every chunk has finished. One task per prescribed chunk: the split
// is the kernel's, not the scheduler's. An exception thrown by a chunk is rethrown here;
// which chunk's exception wins is not fixed, so callers that need a fixed message make it
// independent of the failing chunk.
template <class Body>
void for_chunks(std::size_t n, std::size_t chunk, const Body& body) {
    if (n == 0) return;
    chunk = std::max<std::size_t>(chunk, 1);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, chunks, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t c = r.begin(); c != r.end(); ++c) {
                const std::size_t begin = c * chunk;
                body(begin, std::min(n, begin + chunk));
            }
        },
        tbb::simple_partitioner());
}

// Runs body(i) for every i in [0, n) on the pool; each index is its own work item, the
// scheduler groups them as it likes.
template <class Body>
void for_each_index(std::size_t n, const Body& body) {
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
}

}  // namespace qx::par
