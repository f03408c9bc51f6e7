#include "softbody/contact_pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/errors.hpp"
#include "common/numeric.hpp"
#include "common/parallel.hpp"

namespace qx::softbody {
namespace {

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

// A node in the grid: its cell key, its index and its body.
struct NodeEntry {
    int64_t key;
    uint64_t node;
    uint32_t body;
};

// A beam endpoint in the grid: 2 * beam + endpoint, and the beam's body and liveness, which
// most candidates are rejected on; carrying them here spares a random read of the beam
// arrays per rejected candidate.
struct BeamEnd {
    uint64_t item;
    uint32_t body;
    uint32_t live;
};

// Stable sort by key (equal keys keep their order): least-significant-digit radix sort over
// the key bits, the sign bit flipped so that the unsigned order is the signed one. All digit
// histograms are counted in one read of the entries; digits that are the same for every
// entry need no pass. `spare` and `counts` are scratch.
void stable_sort_by_key(std::vector<NodeEntry>& entries, std::vector<NodeEntry>& spare,
                        std::vector<std::size_t>& counts) {
    constexpr int kBits = 11;
    constexpr int kDigits = (64 + kBits - 1) / kBits;
    constexpr std::size_t kBuckets = std::size_t(1) << kBits;
    if (entries.size() < 2) return;
    const auto digit = [](const NodeEntry& e, int d) {
        return std::size_t(((uint64_t(e.key) ^ (uint64_t(1) << 63)) >> (d * kBits)) & (kBuckets - 1));
    };
    counts.assign(kDigits * kBuckets, 0);
    for (const NodeEntry& e : entries)
        for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit(e, d)];
    spare.resize(entries.size());
    for (int d = 0; d < kDigits; ++d) {
        std::size_t* offsets = counts.data() + d * kBuckets;
        if (offsets[digit(entries.front(), d)] == entries.size()) continue;
        std::size_t sum = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) sum += std::exchange(offsets[b], sum);
        for (const NodeEntry& e : entries) spare[offsets[digit(e, d)]++] = e;
        entries.swap(spare);
    }
}

constexpr std::size_t kNoKey = SIZE_MAX;
constexpr uint64_t kMixedBodies = uint64_t(1) << 32;
constexpr uint64_t kNoLiveEnd = uint64_t(1) << 33;

// The grid as two key-sorted entry arrays: nodes, and beam endpoints. Every endpoint is a
// node, so both share one table of the distinct node keys, ascending; slot u of that table
// has its run of nodes and its run of endpoints, each in insertion (index) order. Node
// entries are radix-sorted by key; endpoints then need only a counting pass over the slots.
struct Grid {
    std::vector<NodeEntry> nodes, spare;
    std::vector<std::size_t> counts;
    std::vector<int64_t> keys;             // distinct keys, ascending
    std::vector<std::size_t> node_starts;  // keys.size() + 1 positions in nodes
    std::vector<std::size_t> slot_of;      // slot of each node's key
    std::vector<BeamEnd> ends;
    std::vector<std::size_t> end_starts;   // keys.size() + 1 positions in ends
    // Per slot: the one body all its nodes belong to, or kMixedBodies; and likewise for its
    // live beam endpoints, kNoLiveEnd where it has none. Inside a body most of a node's
    // neighbour cells hold only that body, and the gathers skip such a run without reading
    // it: the body filter would reject every entry.
    std::vector<uint64_t> node_body, end_body;

    // `nodes` holds (key_j, j, body_j) in node order.
    void index_nodes() {
        stable_sort_by_key(nodes, spare, counts);
        keys.clear();
        node_starts.clear();
        node_body.clear();
        slot_of.resize(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (i == 0 || nodes[i].key != nodes[i - 1].key) {
                keys.push_back(nodes[i].key);
                node_starts.push_back(i);
                node_body.push_back(nodes[i].body);
            } else if (node_body.back() != nodes[i].body) {
                node_body.back() = kMixedBodies;
            }
            slot_of[nodes[i].node] = keys.size() - 1;
        }
        node_starts.push_back(nodes.size());
    }

    std::span<const NodeEntry> node_run(std::size_t u) const {
        return std::span<const NodeEntry>(nodes).subspan(node_starts[u], node_starts[u + 1] - node_starts[u]);
    }
    std::span<const BeamEnd> end_run(std::size_t u) const {
        return std::span<const BeamEnd>(ends).subspan(end_starts[u], end_starts[u + 1] - end_starts[u]);
    }

    // The slots of the nine keys (kNoKey where a key is absent), by nine binary searches in
    // lockstep: the keys are hashes, so each comparison is unpredictable; without branches,
    // and nine at a time, the searches overlap instead of each waiting on its own loads.
    void find(const std::array<int64_t, 9>& wanted, std::array<std::size_t, 9>& slots) const {
        std::size_t n = keys.size();
        if (n == 0) {
            slots.fill(kNoKey);
            return;
        }
        std::array<const int64_t*, 9> base;
        base.fill(keys.data());
        while (n > 1) {
            const std::size_t half = n / 2;
            for (std::size_t o = 0; o < 9; ++o) base[o] += std::size_t(base[o][half - 1] < wanted[o]) * half;
            n -= half;
        }
        for (std::size_t o = 0; o < 9; ++o)
            slots[o] = *base[o] == wanted[o] ? std::size_t(base[o] - keys.data()) : kNoKey;
    }
};

// The slots of the nine neighbour cells of a cell, in the order of the offsets. Consecutive
// nodes often share a cell, so the last cell's slots are kept; each gatherer owns one.
class Neighbourhood {
public:
    explicit Neighbourhood(const Grid& grid) : grid_(grid) {}

    const std::array<std::size_t, 9>& around(int64_t cx, int64_t cy) {
        if (!valid_ || cx != cx_ || cy != cy_) {
            std::array<int64_t, 9> keys;
            for (std::size_t o = 0; o < kOffsets.size(); ++o)
                keys[o] = neighbour_key(cx, cy, kOffsets[o][0], kOffsets[o][1]);
            grid_.find(keys, slots_);
            cx_ = cx;
            cy_ = cy;
            valid_ = true;
        }
        return slots_;
    }

private:
    const Grid& grid_;
    std::array<std::size_t, 9> slots_{};
    int64_t cx_ = 0, cy_ = 0;
    bool valid_ = false;
};

struct Candidate {
    uint64_t node, partner;
};

// Runs gather(begin, end, sink) over [0, count) and hands every candidate to emit, in item
// order. On the pool each chunk collects its own candidates into its own list; the calling
// thread then emits the lists in order, so emission (and its de-duplication) sees exactly
// the sequential order.
template <class Gather, class Emit>
void gather_then_emit(std::size_t count, bool parallel, std::vector<std::vector<Candidate>>& parts,
                      const Gather& gather, const Emit& emit) {
    if (!parallel) {
        gather(std::size_t(0), count, emit);
        return;
    }
    const std::size_t chunk = par::chunk_length(count);
    parts.resize((count + chunk - 1) / chunk);
    par::for_chunks(count, chunk, [&](std::size_t begin, std::size_t end) {
        auto& part = parts[begin / chunk];
        part.clear();
        gather(begin, end, [&part](Candidate c) { part.push_back(c); });
    });
    for (const auto& part : parts)
        for (const Candidate c : part) emit(c);
}

}  // namespace

struct BroadPhase::Workspace {
    std::vector<int64_t> cell_x, cell_y;
    Grid grid;
    std::vector<uint64_t> beam_stamp, node_stamp;  // node + 1 that last emitted this partner
    std::vector<uint8_t> has_beam;
    std::vector<uint64_t> unflagged;
    std::vector<std::vector<Candidate>> parts;
};

BroadPhase::BroadPhase(par::Schedule schedule)
    : schedule_(schedule), work_(std::make_unique<Workspace>()) {}
BroadPhase::~BroadPhase() = default;
BroadPhase::BroadPhase(BroadPhase&&) noexcept = default;
BroadPhase& BroadPhase::operator=(BroadPhase&&) noexcept = default;

void BroadPhase::build(BroadPhaseNodes nodes, BroadPhaseBeams beams, float thickness, float cell_factor,
                       ContactPairs& out) {
    Workspace& w = *work_;
    Grid& grid = w.grid;
    out.clear();
    const std::size_t n = nodes.body.size();
    const std::size_t b = beams.node_a.size();

    // Broken beams count too: the grid must not shrink when a long beam breaks.
    float max_rest = 0.0f;
    for (std::size_t l = 0; l < b; ++l)
        if (beams.rest_length[l] > max_rest) max_rest = beams.rest_length[l];
    const float h = nan_max(nan_max(max_rest * cell_factor, thickness + thickness), 1e-9f);
    const float q = 1.0f / h;

    w.cell_x.resize(n);
    w.cell_y.resize(n);
    grid.nodes.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        w.cell_x[i] = floor_to_i64(q * nodes.pos_xy[2 * i]);
        w.cell_y[i] = floor_to_i64(q * nodes.pos_xy[2 * i + 1]);
        grid.nodes[i] = {cell_key(w.cell_x[i], w.cell_y[i]), i, nodes.body[i]};
    }
    grid.index_nodes();

    // Endpoints, counted into their key's slot and placed in beam order (a before b), which
    // is the stable order by key.
    const std::size_t slots = grid.keys.size();
    grid.end_starts.assign(slots + 1, 0);
    for (std::size_t l = 0; l < b; ++l) {
        const uint32_t a = beams.node_a[l], c = beams.node_b[l];
        if (a >= n || c >= n) throw InvalidArgument("beam endpoint index out of range");
        ++grid.end_starts[grid.slot_of[a] + 1];
        ++grid.end_starts[grid.slot_of[c] + 1];
    }
    for (std::size_t u = 0; u < slots; ++u) grid.end_starts[u + 1] += grid.end_starts[u];
    grid.ends.resize(2 * b);
    {
        std::vector<std::size_t>& fill = grid.counts;  // free again after the node sort
        fill.assign(grid.end_starts.begin(), grid.end_starts.end() - 1);
        grid.end_body.assign(slots, kNoLiveEnd);
        const auto note_body = [&grid](std::size_t u, uint32_t body) {
            uint64_t& tag = grid.end_body[u];
            if (tag == kNoLiveEnd) {
                tag = body;
            } else if (tag != body) {
                tag = kMixedBodies;
            }
        };
        for (std::size_t l = 0; l < b; ++l) {
            const uint32_t live = beams.broken[l] == 0 ? 1 : 0;
            const std::size_t ua = grid.slot_of[beams.node_a[l]], uc = grid.slot_of[beams.node_b[l]];
            grid.ends[fill[ua]++] = {2 * l, beams.body[l], live};
            grid.ends[fill[uc]++] = {2 * l + 1, beams.body[l], live};
            if (live != 0) {
                note_body(ua, beams.body[l]);
                note_body(uc, beams.body[l]);
            }
        }
    }

    // Node-beam candidates. The gather applies the filters that need no history; emission
    // drops a beam already listed for this node (both endpoints nearby, or a neighbour key
    // met twice through a collision).
    w.beam_stamp.assign(b, 0);
    w.has_beam.assign(n, 0);
    const auto gather_beams = [&](std::size_t begin, std::size_t end, const auto& sink) {
        Neighbourhood near(grid);
        for (std::size_t i = begin; i < end; ++i) {
            const uint32_t body = nodes.body[i];
            for (const std::size_t u : near.around(w.cell_x[i], w.cell_y[i])) {
                if (u == kNoKey) continue;
                // Every end the filters below would reject for its body or liveness.
                const uint64_t tag = grid.end_body[u];
                if (tag == kNoLiveEnd || tag == body) continue;
                for (const BeamEnd& e : grid.end_run(u)) {
                    if (e.live == 0 || e.body == body) continue;
                    const std::size_t l = e.item >> 1;
                    if (beams.node_a[l] == i || beams.node_b[l] == i) continue;
                    sink(Candidate{i, l});
                }
            }
        }
    };
    const auto emit_beam = [&](Candidate c) {
        if (w.beam_stamp[c.partner] == c.node + 1) return;
        w.beam_stamp[c.partner] = c.node + 1;
        out.p_nodes.push_back(int64_t(c.node));
        out.b_beams.push_back(int64_t(c.partner));
        w.has_beam[c.node] = 1;
    };
    gather_then_emit(n, par::pooled(schedule_, n, kBroadPhaseParallelNodes), w.parts, gather_beams, emit_beam);

    // Node-node candidates, started only by nodes without a beam candidate.
    w.unflagged.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (w.has_beam[i] == 0) w.unflagged.push_back(i);

    w.node_stamp.assign(n, 0);
    const auto gather_nodes = [&](std::size_t begin, std::size_t end, const auto& sink) {
        Neighbourhood near(grid);
        for (std::size_t k = begin; k < end; ++k) {
            const uint64_t i = w.unflagged[k];
            const uint32_t body = nodes.body[i];
            for (const std::size_t u : near.around(w.cell_x[i], w.cell_y[i])) {
                if (u == kNoKey || grid.node_body[u] == body) continue;
                // A run is in ascending node order, so partners j <= i are skipped at once.
                const auto run = grid.node_run(u);
                const auto first = std::partition_point(run.begin(), run.end(),
                                                        [i](const NodeEntry& e) { return e.node <= i; });
                for (auto it = first; it != run.end(); ++it) {
                    if (it->body == body) continue;
                    sink(Candidate{i, it->node});
                }
            }
        }
    };
    const auto emit_node = [&](Candidate c) {
        if (w.node_stamp[c.partner] == c.node + 1) return;
        w.node_stamp[c.partner] = c.node + 1;
        out.nn_a.push_back(int64_t(c.node));
        out.nn_b.push_back(int64_t(c.partner));
    };
    const std::size_t unflagged = w.unflagged.size();
    gather_then_emit(unflagged, par::pooled(schedule_, unflagged, kBroadPhaseParallelNodes), w.parts, gather_nodes,
                     emit_node);
}

ContactPairs build_contact_pairs(CallerBytes node_pos, CallerBytes node_body_id, uint64_t n_nodes,
                                 CallerBytes beam_a, CallerBytes beam_b, CallerBytes beam_body, CallerBytes beam_rest,
                                 std::span<const uint8_t> beam_broken, uint64_t n_beams, float thickness,
                                 float cell_factor) {
    ContactPairs out;
    if (n_nodes == 0) return out;
    // Compared as size / 2 < N so that a huge N cannot wrap 2N around.
    const auto pos = node_pos.as<float>();
    if (pos.size() / 2 < n_nodes) throw InvalidArgument("node_pos buffer too small");
    const auto body = node_body_id.as<uint32_t>();
    if (body.size() < n_nodes) throw InvalidArgument("node_body_id buffer too small");
    const std::size_t n = n_nodes;

    BroadPhaseBeams beams{};
    if (n_beams > 0) {
        const auto a = beam_a.as<uint32_t>();
        const auto b = beam_b.as<uint32_t>();
        const auto bb = beam_body.as<uint32_t>();
        const auto rest = beam_rest.as<float>();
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
