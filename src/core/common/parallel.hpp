#pragma once
// The shared worker pool, behind a narrow interface. Kernels say how an index range is cut
// into contiguous chunks; the pool runs the chunks and the caller waits for all of them.
// A chunk writes only its own outputs, so results never depend on the thread count.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <algorithm>
#include <cstddef>

#if defined(__SANITIZE_THREAD__)
#include <exception>
#include <thread>
#include <vector>
#endif

namespace qx::par {

// Where a kernel runs its data-parallel loops. `pool` is the normal behaviour (the worker pool
// above each loop's size threshold); `calling_thread` keeps every loop on the caller, the
// reference the pooled path must reproduce byte for byte. Tests compare the two.
// `pool_at_any_size` ignores the thresholds, so a test can run the pooled path on an input
// small enough to check by hand.
enum class Schedule { pool, calling_thread, pool_at_any_size };

// Whether a loop over n items runs on the pool under `schedule`, when its normal behaviour
// is to use the pool from `pool_from` items on.
constexpr bool pooled(Schedule schedule, std::size_t n, std::size_t pool_from) {
    switch (schedule) {
        case Schedule::calling_thread: return false;
        case Schedule::pool_at_any_size: return true;
        case Schedule::pool: break;
    }
    return n >= pool_from;
}

// The pool's thread count T (at least 1): the smaller of the arena's concurrency and any
// active tbb::global_control limit.
std::size_t thread_count();

// max(min_chunk, ceil(n / (4 T))): the recurring chunk length of the data-parallel loops.
std::size_t chunk_length(std::size_t n, std::size_t min_chunk = 256);

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer cannot see the synchronisation inside the prebuilt TBB runtime and reports
// every hand-over of a task as a race. Under it the loops below run on plain threads, whose
// creation and join it does see, so what it reports are races between our own work items.
// thread_count() still decides how many run at once, so thread limits keep their meaning.
namespace detail {
template <class Work>
void on_plain_threads(std::size_t parts, const Work& work) {
    const std::size_t threads = std::min(parts, thread_count());
    std::vector<std::exception_ptr> failures(threads);
    auto worker = [&](std::size_t t) {
        try {
            for (std::size_t p = t; p < parts; p += threads) work(p);
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker, t);
    worker(0);
    for (auto& th : pool) th.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
}
}  // namespace detail
#endif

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
#if defined(__SANITIZE_THREAD__)
    detail::on_plain_threads(chunks, [&](std::size_t c) { body(c * chunk, std::min(n, c * chunk + chunk)); });
    return;
#endif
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

// for_chunks when `on_pool`, else body(0, n) on the calling thread: a kernel whose loop
// runs on the pool only past a size threshold (see pooled) cuts it the same way either way.
template <class Body>
void for_chunks_if(bool on_pool, std::size_t n, std::size_t chunk, const Body& body) {
    if (on_pool) {
        for_chunks(n, chunk, body);
    } else {
        body(std::size_t{0}, n);
    }
}

// Runs body(i) for every i in [0, n) on the pool; each index is its own work item, the
// scheduler groups them as it likes.
template <class Body>
void for_each_index(std::size_t n, const Body& body) {
    if (n == 0) return;
#if defined(__SANITIZE_THREAD__)
    const std::size_t parts = std::min(n, 4 * thread_count());
    detail::on_plain_threads(parts, [&](std::size_t p) {
        for (std::size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i) body(i);
    });
    return;
#endif
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t i = r.begin(); i != r.end(); ++i) body(i);
                      });
}

}  // namespace qx::par
