#include "shading/isolines.hpp"

#include <array>
#include <cmath>

namespace qx::shading {

namespace {

struct EdgePair {
    std::uint8_t from, to;
};

// Edge pairs per case; edges: 0 top (p0-p1), 1 right (p1-p2), 2 bottom (p2-p3), 3 left
// (p3-p0). The saddles 5 and 10 always take the same two pairs, whatever the cell's mean.
struct CaseEdges {
    std::uint8_t count;
    EdgePair pairs[2];
};
constexpr std::array<CaseEdges, 16> kEdgeTable = {{
    {0, {}},
    {1, {{3, 0}}},
    {1, {{0, 1}}},
    {1, {{3, 1}}},
    {1, {{1, 2}}},
    {2, {{3, 0}, {1, 2}}},
    {1, {{0, 2}}},
    {1, {{3, 2}}},
    {1, {{2, 3}}},
    {1, {{0, 2}}},
    {2, {{0, 1}, {2, 3}}},
    {1, {{1, 2}}},
    {1, {{3, 1}}},
    {1, {{0, 1}}},
    {1, {{0, 3}}},
    {0, {}},
}};

inline float crossing(float a, float b, float iso) {
    return std::fabs(a - b) < 1e-9f ? 0.5f : (iso - a) / (b - a);
}

struct Cell {
    float x0, y0, x1, y1;
    float d[4];  // p0 (x, y), p1 (x+1, y), p2 (x+1, y+1), p3 (x, y+1)
};

inline void edge_point(const Cell& c, int edge, float iso, float cs, float* out) {
    switch (edge) {
        case 0:
            out[0] = c.x0 + crossing(c.d[0], c.d[1], iso) * cs;
            out[1] = c.y0;
            break;
        case 1:
            out[0] = c.x1;
            out[1] = c.y0 + crossing(c.d[1], c.d[2], iso) * cs;
            break;
        case 2:
            out[0] = c.x1 - crossing(c.d[2], c.d[3], iso) * cs;
            out[1] = c.y1;
            break;
        default:
            out[0] = c.x0;
            out[1] = c.y1 - crossing(c.d[3], c.d[0], iso) * cs;
            break;
    }
}

}  // namespace

std::vector<float> extract_isolines(CallerBytes density_b, std::uint64_t nx, std::uint64_t ny,
                                    float iso, float origin_x, float origin_y, float cs) {
    if (nx < 2 || ny < 2 || ByteCount(density_b.size()) < bytes_needed(4, nx, ny)) return {};
    const std::span<const float> d = density_b.as<float>();

    // Classify every cell once into a byte, counting cells per case on the way so the
    // result is allocated once.
    const std::size_t cx = nx - 1;
    const std::size_t cy = ny - 1;
    std::vector<std::uint8_t> codes(cx * cy);
    std::array<std::size_t, 16> per_case{};
    for (std::size_t y = 0; y < cy; ++y) {
        const float* top = d.data() + y * nx;
        const float* bottom = top + nx;
        for (std::size_t x = 0; x < cx; ++x) {
            // NaN compares false, so a NaN corner counts as below the level.
            const unsigned code = (top[x] >= iso ? 1u : 0u) | (top[x + 1] >= iso ? 2u : 0u) |
                                  (bottom[x + 1] >= iso ? 4u : 0u) |
                                  (bottom[x] >= iso ? 8u : 0u);
            codes[y * cx + x] = static_cast<std::uint8_t>(code);
            ++per_case[code];
        }
    }
    std::size_t segments = 0;
    for (unsigned c = 0; c < 16; ++c) segments += per_case[c] * kEdgeTable[c].count;

    // One rescan of the codes per (case, edge pair): the segment order is case, then edge
    // pair, then cell in row-major order.
    std::vector<float> out(segments * 4);
    float* o = out.data();
    for (unsigned c = 1; c < 15; ++c) {
        const CaseEdges& e = kEdgeTable[c];
        if (per_case[c] == 0) continue;
        for (unsigned k = 0; k < e.count; ++k) {
            for (std::size_t i = 0; i < codes.size(); ++i) {
                if (codes[i] != c) continue;
                const std::size_t x = i % cx;
                const std::size_t y = i / cx;
                Cell cell;
                cell.x0 = cs * static_cast<float>(x) + origin_x;
                cell.y0 = cs * static_cast<float>(y) + origin_y;
                cell.x1 = cell.x0 + cs;
                cell.y1 = cell.y0 + cs;
                const float* top = d.data() + y * nx + x;
                cell.d[0] = top[0];
                cell.d[1] = top[1];
                cell.d[2] = top[nx + 1];
                cell.d[3] = top[nx];
                edge_point(cell, e.pairs[k].from, iso, cs, o);
                edge_point(cell, e.pairs[k].to, iso, cs, o + 2);
                o += 4;
            }
        }
    }
    return out;
}

}  // namespace qx::shading
