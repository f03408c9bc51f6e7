#include "lights/transform_walk.hpp"

#include <cmath>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/parallel.hpp"

namespace qx::lights {

Matrix4 local_matrix(const Transform& t) {
    const float sa = sinf(t.rx), ca = cosf(t.rx);
    const float sb = sinf(t.ry), cb = cosf(t.ry);
    const float sc = sinf(t.rz), cc = cosf(t.rz);
    return Matrix4{
        t.sx * (cb * cc), t.sy * (sa * (sb * cc) - ca * sc), t.sz * (sa * sc + ca * (sb * cc)), t.px,
        t.sx * (cb * sc), t.sy * (ca * cc + sa * (sb * sc)), t.sz * (ca * (sb * sc) - sa * cc), t.py,
        t.sx * (-sb),     t.sy * (sa * cb),                  t.sz * (ca * cb),                  t.pz,
        0.0f,             0.0f,                              0.0f,                              1.0f,
    };
}

Matrix4 compose(const Matrix4& p, const Matrix4& l) {
    Matrix4 out;
    for (int r = 0; r < 4; ++r) {
        const float p0 = p[4 * r], p1 = p[4 * r + 1], p2 = p[4 * r + 2], p3 = p[4 * r + 3];
        for (int c = 0; c < 4; ++c) {
            float v = l[c] * p0;
            v = v + 0.0f;  // turns a -0 product into +0, as the running sum starting at 0 does
            v = v + l[4 + c] * p1;
            v = v + l[8 + c] * p2;
            v = v + l[12 + c] * p3;
            out[4 * r + c] = v;
        }
    }
    return out;
}

namespace {
// Below this many nodes the six sines and cosines per node cost less than handing out work.
constexpr std::size_t parallel_threshold = 4096;
}  // namespace

std::vector<Matrix4> walk_transforms(std::span<const Transform> locals, std::span<const int32_t> parents) {
    if (locals.size() != parents.size()) {
        throw InvalidArgument("local_transforms and parent_indices must have the same length");
    }
    const std::size_t n = locals.size();
    if (n == 0) return {};

    // Depths: walk up from each node without one until a node with a depth or a root, then
    // number the walked nodes downwards. A walk longer than n + 1 nodes must revisit one.
    constexpr uint32_t none = UINT32_MAX;
    std::vector<uint32_t> depth(n, none);
    std::vector<uint32_t> stack;
    stack.reserve(n + 1);
    // Every node is walked once and composed once; a deep chain makes one walk as long as the
    // list, so the countdown counts walked nodes.
    InterruptCountdown interrupt;
    for (std::size_t i = 0; i < n; ++i) {
        interrupt.tick();
        if (depth[i] != none) continue;
        stack.clear();
        uint32_t start = 0;
        std::size_t node = i;
        for (;;) {
            if (depth[node] != none) {
                start = depth[node] + 1;
                break;
            }
            if (stack.size() + 1 > n + 1) throw InvalidArgument("cycle detected in parent_indices");
            stack.push_back(uint32_t(node));
            interrupt.tick();
            const int32_t parent = parents[node];
            if (parent < 0) break;
            if (std::size_t(parent) >= n) {
                throw InternalFailure("index out of range: parent index " + std::to_string(parent) + " of node " +
                                      std::to_string(node) + " with " + std::to_string(n) + " nodes");
            }
            node = std::size_t(parent);
        }
        for (std::size_t j = stack.size(); j-- > 0;) depth[stack[j]] = start++;
    }

    // Stable order by depth (counting sort): parents always come before their children.
    std::vector<uint32_t> first(n + 1, 0);
    for (uint32_t d : depth) ++first[d + 1];
    for (std::size_t d = 0; d < n; ++d) first[d + 1] += first[d];
    std::vector<uint32_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[first[depth[i]]++] = uint32_t(i);

    // Local matrices in index order (each slot its own, so the pool may split them), then
    // parent x local in depth order on the calling thread: every parent is final before
    // its children read it. Only the parent's matrix is a scattered read.
    std::vector<Matrix4> world(n);
    auto locals_of = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) world[i] = local_matrix(locals[i]);
    };
    if (n >= parallel_threshold) qx::par::for_chunks(n, qx::par::chunk_length(n), locals_of);
    else locals_of(0, n);
    for (uint32_t node : order) {
        interrupt.tick();
        const int32_t parent = parents[node];
        if (parent >= 0) world[node] = compose(world[std::size_t(parent)], world[node]);
    }
    return world;
}

}  // namespace qx::lights
