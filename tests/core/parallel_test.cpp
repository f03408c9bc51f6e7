/*
 * Checks that qx::par sizes chunks from the TBB parallelism limit, and that for_chunks splits a
 * range into chunks that start on multiples of the length and cover every index once.
 */
#include "common/parallel.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <vector>

TEST(Parallel, ChunkLengthFollowsThreadCount) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(qx::par::thread_count(), 1u);
    EXPECT_EQ(qx::par::chunk_length(100), 256u);
    EXPECT_EQ(qx::par::chunk_length(4097), 1025u);  // ceil(4097 / 4)
}

TEST(Parallel, ChunksCoverRangeOnce) {
    std::vector<int> hits(10'001, 0);
    std::vector<std::pair<size_t, size_t>> seen(40);
    qx::par::for_chunks(hits.size(), 256, [&](size_t b, size_t e) {
        EXPECT_EQ(b % 256, 0u);
        for (size_t i = b; i < e; ++i) ++hits[i];
    });
    // 10 001 is not a multiple of 256, so the last chunk is short and still covers the final
    // index.
    for (int h : hits) ASSERT_EQ(h, 1);
}
