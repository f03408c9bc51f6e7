#pragma once
// Whether two caller arrays share memory. Callers may pass one buffer for two arguments;
// a kernel that writes one of them from several workers while reading the other would then
// race, so such kernels fall back to the calling thread when this says yes.
#include <cstdint>
#include <span>

namespace qx {

template <class T, class U>
bool overlaps(std::span<T> a, std::span<U> b) {
    if (a.empty() || b.empty()) return false;
    const auto a0 = reinterpret_cast<std::uintptr_t>(a.data());
    const auto b0 = reinterpret_cast<std::uintptr_t>(b.data());
    return a0 < b0 + b.size_bytes() && b0 < a0 + a.size_bytes();
}

}  // namespace qx
