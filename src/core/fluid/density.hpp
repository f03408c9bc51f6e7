#pragma once
// One Jacobi iteration of the position-based density constraint in 2D: poly6 density,
// spiky gradients, the Lagrange multiplier per particle, optional tensile (cohesion)
// correction, then one position update. Per-particle sums are f64 and follow table order,
// so the result is fixed by the table and never by the thread count.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/parallel.hpp"
#include "common/raw_buffer.hpp"
#include "fluid/box.hpp"
#include "fluid/lane_groups.hpp"
#include "fluid/neighbour_table.hpp"

namespace qx::fluid {

struct DensityParams {
    float h = 0.0f;
    float rho0 = 0.0f;
    float relax = 0.0f;
    float eps = 0.0f;
    float density_floor = 0.0f;
    bool cohesion_on = false;
    float k_corr = 0.0f;
    float n_corr = 0.0f;
    float dq_w = 0.0f;
};

// f32 constants of the smoothing kernels, computed once per call.
struct KernelConstants {
    float h = 0.0f;
    float h2 = 0.0f;
    float inv_rho0 = 0.0f;
    float poly6_coef = 0.0f;
    float spiky_coef = 0.0f;
    float self_w = 0.0f;  // poly6 weight at distance 0

    static KernelConstants make(float h, float rho0, float eps);
};

// How many passes the vector-lane layouts have run: density iterations walked by a
// LaneGroups layout, and XSPH sums walked by one. The lane forms must give the bytes of the
// scalar forms, so comparing bytes alone cannot tell whether a lane form ran at all (a
// layout refused, or never made, falls back to the scalar form); tests read these counts to
// know which form produced the bytes they compare. Relaxed counts, one increment per pass.
struct LanePassCounts {
    std::atomic<uint64_t> density{0};
    std::atomic<uint64_t> xsph{0};
};
LanePassCounts& lane_pass_counts();

// Pair terms run on the pool from this many pairs up.
inline constexpr std::size_t kPairTermsParallelMin = 65536;

// Chunk length of the parallel pair-term loop: max(ceil(P / 4T), 512), rounded up to a
// multiple of 4.
std::size_t pair_chunk_length(std::size_t pairs);

// Scratch of one iteration, kept by the fused step across iterations and substeps.
class DensitySolver {
public:
    // pos holds 2N values, mass N; every index is below N (checked by the caller).
    void iterate(std::span<float> pos, std::span<const float> mass,
                 std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                 const DensityParams& params, const KernelConstants& kc,
                 qx::par::Schedule schedule = qx::par::Schedule::pool);

    // One iteration over a table as the builder holds it, walked cell by cell (in vector
    // lanes, by the table's lane layout, made at the first iteration over it): the bytes
    // are those of the iteration over the same table listed by index, followed (when box is
    // given) by the box clamp.
    void iterate(std::span<float> pos, std::span<const float> mass, const GroupedPairs& table,
                 const DensityParams& params, const KernelConstants& kc,
                 qx::par::Schedule schedule = qx::par::Schedule::pool, const Box* box = nullptr);

    // Checks that every stored index addresses one of the n particles (every bad index
    // fails with the same message, so which one a chunk meets first does not matter) and,
    // when the i list never decreases (as in every table the builder makes), records where
    // each particle's pairs start; returns whether it does. While the same table is
    // iterated, the per-particle sums may then run in parallel over runs of whole
    // particles: each particle still receives its terms in table order, so the bytes are
    // those of the sequential passes. An ungrouped table keeps the sequential passes. The
    // one pass over the lists runs on the pool from kPairTermsParallelMin pairs up.
    bool check_and_group(std::span<const int64_t> i_idx, std::span<const int64_t> j_idx, std::size_t n,
                         qx::par::Schedule schedule = qx::par::Schedule::pool);

    // The vector-lane layout the iterations over a builder's table made of it, while the
    // table is the one laid out and the lanes are on; otherwise null.
    const LaneGroups* lanes_of(const GroupedPairs& table) const;

    // One particle's density and gradient sums, in the order the pair loop keeps them.
    struct Sums {
        double rho, sx, sy, q;
    };

private:
    std::vector<float> w_, gx_, gy_;
    // The scalar grouped passes keep each pair's terms as (w m_j, gx, gy, gx^2 + gy^2).
    std::vector<float> quad_;
    std::vector<Sums> sums_;
    std::vector<float> lambda_;
    std::vector<double> disp_;  // Dx, Dy interleaved
    // First pair of each particle (n + 1 entries) of the table last grouped, and which
    // table that was.
    std::vector<std::size_t> starts_;
    const int64_t* grouped_table_ = nullptr;
    std::size_t grouped_pairs_ = 0;
    // The grouped table laid out for the vector lanes, with the terms of its slots; a
    // builder's table keeps its layout while its generation is the same.
    LaneGroups lanes_;
    bool lanes_ready_ = false;
    uint64_t lanes_generation_ = 0;
    RawBuffer<float> gx_slot_, gy_slot_, w_slot_;
    RawBuffer<uint32_t> walk_position_;

    void size_pair_terms(std::size_t pairs);
    void lay_out(const GroupedPairs& table, bool parallel);
    template <class Table>
    void iterate_grouped(std::span<float> pos, std::span<const float> mass, const Table& table,
                         const DensityParams& params, const KernelConstants& kc, bool parallel,
                         const Box* box = nullptr);
};

// The standalone kernel. N is mass.size(); pos must hold at least 2N values (values beyond
// are neither read nor written). Checks, in order: index lengths, position length, every
// stored index below N; nothing is written when one fails.
void pbf_iter(std::span<float> pos, std::span<const float> mass, std::span<const int64_t> i_idx,
              std::span<const int64_t> j_idx, const DensityParams& params,
              qx::par::Schedule schedule = qx::par::Schedule::pool);

// The standalone kernel over a table of N = mass.size() particles that a builder still
// holds, as the lists it wrote out: the bytes of the kernel over those lists, with no pass
// to check or group them (every index is the builder's own, below N), and the table's
// layout for the vector lanes kept from one call to the next. pos must hold at least 2N
// values (checked by the caller).
void pbf_iter(std::span<float> pos, std::span<const float> mass, const GroupedPairs& table,
              const DensityParams& params, qx::par::Schedule schedule = qx::par::Schedule::pool);

}  // namespace qx::fluid
