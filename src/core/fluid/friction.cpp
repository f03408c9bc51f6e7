/*
 * Applies granular Coulomb friction by moving positions in place: for each touching pair of
 * granular particles, the tangential part of their relative displacement since the substep start
 * is cut back, at most by a cap of mu times a penetration-based normal proxy. friction_pass checks
 * buffer lengths, then hands the table to friction_pairs.
 */
#include "fluid/friction.hpp"

#include <cmath>

#include "common/numeric.hpp"
#include "fluid/checks.hpp"

namespace qx::fluid {

void friction_pairs(std::span<float> pos, const FrictionInputs& in,
                    std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                    const FrictionParams& params) {
    // N comes from inv_mass; friction_pass only requires pos, prev and material_id to be at least
    // this long.
    const std::size_t n = in.inv_mass.size();
    const float cr = params.contact_radius;
    const float cr2 = cr * cr;
    const float eps2 = params.eps * params.eps;
    const float tan2 = params.tan_eps * params.tan_eps;
    const float proxy_floor = cr * params.normal_proxy_floor_factor;
    float* p = pos.data();
    const float* prev = in.prev.data();

    for (std::size_t k = 0; k < i_idx.size(); ++k) {
        const int64_t si = i_idx[k], sj = j_idx[k];
        // Each unordered pair once, through its entry with the smaller index first.
        if (!(si < sj)) continue;
        require_particle_index(si, n);
        const auto i = static_cast<std::size_t>(si);
        const uint8_t mat_i = in.material_id[i];
        require_material_index(mat_i, in.is_granular.size(), "is_granular");
        if (in.is_granular[mat_i] == 0) continue;
        require_particle_index(sj, n);
        const auto j = static_cast<std::size_t>(sj);
        const uint8_t mat_j = in.material_id[j];
        require_material_index(mat_j, in.is_granular.size(), "is_granular");
        if (in.is_granular[mat_j] == 0) continue;

        const float xi = p[2 * i], yi = p[2 * i + 1];
        const float xj = p[2 * j], yj = p[2 * j + 1];
        const float dx = xi - xj, dy = yi - yj;
        const float d2 = dx * dx + dy * dy;
        // Pairs at or past the contact radius get nothing, nor pairs so close (d² ≤ eps²) that the
        // normal would be unreliable.
        if (d2 >= cr2 || d2 <= eps2) continue;
        const float d = std::sqrt(d2);
        const float inv_d = 1.0f / d;
        const float nx = dx * inv_d, ny = dy * inv_d;

        // Relative displacement over the substep; its tangential part is the slip friction
        // resists.
        const float rx = (xi - prev[2 * i]) - (xj - prev[2 * j]);
        const float ry = (yi - prev[2 * i + 1]) - (yj - prev[2 * j + 1]);
        const float vn = nx * rx + ny * ry;
        const float tx = rx - nx * vn, ty = ry - ny * vn;
        const float t2 = tx * tx + ty * ty;
        if (t2 <= tan2) continue;

        const float t = std::sqrt(t2);
        const float pen = cr - d;
        // mu_lookup is checked only for pairs that reach here, so an out-of-range id in other
        // pairs raises nothing.
        require_material_index(mat_i, in.mu_lookup.size(), "mu_lookup");
        require_material_index(mat_j, in.mu_lookup.size(), "mu_lookup");
        const float mu = (in.mu_lookup[mat_i] + in.mu_lookup[mat_j]) * 0.5f;
        // The floor keeps friction on barely touching pairs: cr 1, factor 0.1, d 0.8, mu 0.5 give
        // cap (0.1 + 0.2) × 0.5 = 0.15.
        const float cap = (proxy_floor + pen) * mu;
        const float mag = t < cap ? t : cap;
        const float m = params.dt_scale * mag;

        const float inv_t = 1.0f / t;
        const float ux = tx * inv_t, uy = ty * inv_t;
        const float wi = in.inv_mass[i], wj = in.inv_mass[j];
        // Split by inverse mass: wi = wj = 1 and m 0.2 move each by 0.1, cutting their slip by
        // 0.2; a particle with zero inverse mass stays put.
        const float q = 1.0f / nan_max(wi + wj, params.eps);
        const float fj = (m * wj) * q;
        const float fi = (m * wi) * q;
        p[2 * i] = xi - ux * fi;
        p[2 * i + 1] = yi - uy * fi;
        p[2 * j] = xj + ux * fj;
        p[2 * j + 1] = yj + uy * fj;
    }
}

void friction_pass(std::span<float> pos, const FrictionInputs& in,
                   std::span<const int64_t> i_idx, std::span<const int64_t> j_idx,
                   const FrictionParams& params) {
    const std::size_t n = in.inv_mass.size();
    require_pair_lengths(i_idx.size(), j_idx.size());
    require(pos.size() / 2 >= n, "pos buffer too small");
    require(in.prev.size() / 2 >= n, "prev_pos buffer too small");
    require(in.material_id.size() >= n, "material_id buffer too small");
    // An empty table returns after the checks, writing nothing.
    if (i_idx.empty()) return;
    friction_pairs(pos, in, i_idx, j_idx, params);
}

}  // namespace qx::fluid
