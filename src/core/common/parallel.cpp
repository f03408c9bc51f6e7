/*
 * Sizes pooled work: the usable thread count, and a chunk length giving about four chunks per
 * thread.
 */
#include "common/parallel.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

namespace qx::par {

std::size_t thread_count() {
    const auto arena = static_cast<std::size_t>(tbb::this_task_arena::max_concurrency());
    const auto limit =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return std::max<std::size_t>(1, std::min(arena, limit));
}

std::size_t chunk_length(std::size_t n, std::size_t min_chunk) {
    const std::size_t parts = 4 * thread_count();
    // For n = 10000 and T = 4, ceil(10000 / 16) = 625 beats the 256 minimum.
    return std::max(min_chunk, (n + parts - 1) / parts);
}

}  // namespace qx::par
