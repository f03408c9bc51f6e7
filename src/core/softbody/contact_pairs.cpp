#include "softbody/contact_pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace qx::softbody {
namespace {

using Entry = BroadPhase::Entry;
using Run = std::span<const Entry>;

constexpr int64_t kKeyX = 73856093;
constexpr int64_t kKeyY = 19349663;

// The 3 x 3 neighbourhood in the order candidates are listed.
constexpr std::array<std::array<int64_t, 2>, 9> kOffsets = {{
    {-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 0}, {0, 1}, {1, -1}, {1, 0}, {1, 1},
}};

inline int64_t cell_key(int64_t cx, int64_t cy) { return wrap_mul(cx, kKeyX) ^ wrap_mul(cy, kKeyY); }

// Equal to cell_key(cx + dx, cy + dy) in wrapping arithmetic, also where cx + dx overflows.
inline int64_t neighbour_key(int64_t cx, int64_t cy, int64_t dx, int64_t dy) {
    return wrap_add(wrap_mul(dx, kKeyX), wrap_mul(cx, kKeyX)) ^ wrap_add(wrap_mul(dy, kKeyY), wrap_mul(cy, kKeyY));
}

// Sorting by (key, item) is a stable sort by key: items were entered in ascending order.
void sort_entries(std::vector<Entry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
        return x.key != y.key ? x.key < y.key : x.item < y.item;
    });
}

// The runs of equal keys for the nine neighbour cells of one cell. Consecutive nodes often
// share a cell, so the last cell's runs are kept (each gatherer owns one of these).
class NeighbourRuns {
public:
    explicit NeighbourRuns(std::span<const Entry> sorted) : sorted_(sorted) {}

    const std::array<Run, 9>& around(int64_t cx, int64_t cy) {
        if (!valid_ || cx != cx_ || cy != cy_) {
            for (std::size_t o = 0; o < kOffsets.size(); ++o) {
                const int64_t key = neighbour_key(cx, cy, kOffsets[o][0], kOffsets[o][1]);
                const auto lo = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                                 [](const Entry& e, int64_t k) { return e.key < k; });
                const auto hi = std::upper_bound(lo, sorted_.end(), key,
                                                 [](int64_t k, const Entry& e) { return k < e.key; });
                runs_[o] = Run(lo, hi);
            }
            cx_ = cx;
            cy_ = cy;
            valid_ = true;
        }
        return runs_;
    }

private:
    std::span<const Entry> sorted_;
    std::array<Run, 9> runs_{};
    int64_t cx_ = 0, cy_ = 0;
    bool valid_ = false;
};

struct Candidate {
    uint64_t node, partner;
};

// Runs gather(begin, end, sink) over [0, count) and hands every candidate to emit, in item
// order. On the pool each chunk collects its own candidates; the calling thread then emits
// them chunk by chunk, so emission (and its de-duplication) sees the sequential order.
template <class Gather, class Emit>
void gather_then_emit(std::size_t count, bool parallel, const Gather& gather, const Emit& emit) {
    if (!parallel) {
        gather(std::size_t(0), count, emit);
        return;
    }
    const std::size_t chunk = par::chunk_length(count);
    std::vector<std::vector<Candidate>> parts((count + chunk - 1) / chunk);
    par::for_chunks(count, chunk, [&](std::size_t begin, std::size_t end) {
        auto& part = parts[begin / chunk];
        gather(begin, end, [&part](Candidate c) { part.push_back(c); });
    });
    for (const auto& part : parts)
        for (const Candidate c : part) emit(c);
}

}  // namespace

void BroadPhase::build(BroadPhaseNodes nodes, BroadPhaseBeams beams, float thickness, float cell_factor,
                       ContactPairs& out) {
    out.clear();
    const std::size_t n = nodes.body.size();
    const std::size_t b = beams.node_a.size();

    // Broken beams count too: the grid must not shrink when a long beam breaks.
    float max_rest = 0.0f;
    for (std::size_t l = 0; l < b; ++l)
        if (beams.rest_length[l] > max_rest) max_rest = beams.rest_length[l];
    const float h = nan_max(nan_max(max_rest * cell_factor, thickness + thickness), 1e-9f);
    const float q = 1.0f / h;

    cell_x_.resize(n);
    cell_y_.resize(n);
    key_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        cell_x_[i] = floor_to_i64(q * nodes.pos_xy[2 * i]);
        cell_y_[i] = floor_to_i64(q * nodes.pos_xy[2 * i + 1]);
        key_[i] = cell_key(cell_x_[i], cell_y_[i]);
    }

    beam_entries_.resize(2 * b);
    for (std::size_t l = 0; l < b; ++l) {
        const uint32_t a = beams.node_a[l], c = beams.node_b[l];
        if (a >= n || c >= n) throw InvalidArgument("beam endpoint index out of range");
        beam_entries_[2 * l] = {key_[a], 2 * l};
        beam_entries_[2 * l + 1] = {key_[c], 2 * l + 1};
    }
    sort_entries(beam_entries_);

    // Node-beam candidates. The gather applies the filters that need no history; emission
    // drops a beam already listed for this node (both endpoints nearby, or a neighbour key
    // visited twice through a collision).
    beam_stamp_.assign(b, 0);
    has_beam_.assign(n, 0);
    const auto gather_beams = [&](std::size_t begin, std::size_t end, const auto& sink) {
        NeighbourRuns near(beam_entries_);
        for (std::size_t i = begin; i < end; ++i) {
            for (const Run run : near.around(cell_x_[i], cell_y_[i])) {
                for (const Entry& e : run) {
                    const std::size_t l = e.item >> 1;
                    if (beams.broken[l] != 0) continue;
                    if (nodes.body[i] == beams.body[l]) continue;
                    if (beams.node_a[l] == i || beams.node_b[l] == i) continue;
                    sink(Candidate{i, l});
                }
            }
        }
    };
    const auto emit_beam = [&](Candidate c) {
        if (beam_stamp_[c.partner] == c.node + 1) return;
        beam_stamp_[c.partner] = c.node + 1;
        out.p_nodes.push_back(int64_t(c.node));
        out.b_beams.push_back(int64_t(c.partner));
        has_beam_[c.node] = 1;
    };
    gather_then_emit(n, n >= parallel_from_, gather_beams, emit_beam);

    // Node-node candidates, started only by nodes without a beam candidate.
    node_entries_.resize(n);
    for (std::size_t j = 0; j < n; ++j) node_entries_[j] = {key_[j], j};
    sort_entries(node_entries_);
    unflagged_.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (has_beam_[i] == 0) unflagged_.push_back(i);

    node_stamp_.assign(n, 0);
    const auto gather_nodes = [&](std::size_t begin, std::size_t end, const auto& sink) {
        NeighbourRuns near(node_entries_);
        for (std::size_t k = begin; k < end; ++k) {
            const uint64_t i = unflagged_[k];
            for (const Run run : near.around(cell_x_[i], cell_y_[i])) {
                // A run is in ascending node order, so partners j <= i are skipped at once.
                const auto first = std::partition_point(run.begin(), run.end(),
                                                        [i](const Entry& e) { return e.item <= i; });
                for (auto it = first; it != run.end(); ++it) {
                    if (nodes.body[i] == nodes.body[it->item]) continue;
                    sink(Candidate{i, it->item});
                }
            }
        }
    };
    const auto emit_node = [&](Candidate c) {
        if (node_stamp_[c.partner] == c.node + 1) return;
        node_stamp_[c.partner] = c.node + 1;
        out.nn_a.push_back(int64_t(c.node));
        out.nn_b.push_back(int64_t(c.partner));
    };
    gather_then_emit(unflagged_.size(), unflagged_.size() >= parallel_from_, gather_nodes, emit_node);
}

ContactPairs build_contact_pairs(const DeferredArray<const float>& node_pos,
                                 const DeferredArray<const uint32_t>& node_body_id, uint64_t n_nodes,
                                 const DeferredArray<const uint32_t>& beam_a,
                                 const DeferredArray<const uint32_t>& beam_b,
                                 const DeferredArray<const uint32_t>& beam_body,
                                 const DeferredArray<const float>& beam_rest,
                                 std::span<const uint8_t> beam_broken, uint64_t n_beams, float thickness,
                                 float cell_factor) {
    ContactPairs out;
    if (n_nodes == 0) return out;
    // Compared as size / 2 < N so that a huge N cannot wrap 2N around.
    const auto pos = node_pos();
    if (pos.size() / 2 < n_nodes) throw InvalidArgument("node_pos buffer too small");
    const auto body = node_body_id();
    if (body.size() < n_nodes) throw InvalidArgument("node_body_id buffer too small");
    const std::size_t n = n_nodes;

    BroadPhaseBeams beams{};
    if (n_beams > 0) {
        const auto a = beam_a();
        const auto b = beam_b();
        const auto bb = beam_body();
        const auto rest = beam_rest();
        if (rest.size() < n_beams || beam_broken.size() < n_beams || bb.size() < n_beams ||
            a.size() < n_beams || b.size() < n_beams) {
            throw InvalidArgument("beam buffers too small");
        }
        const std::size_t m = n_beams;
        beams = {a.first(m), b.first(m), bb.first(m), rest.first(m), beam_broken.first(m)};
    }
    BroadPhase broad_phase;
    broad_phase.build({pos.first(2 * n), body.first(n)}, beams, thickness, cell_factor, out);
    return out;
}

}  // namespace qx::softbody
