#pragma once
// Vector-lane helpers shared by the fluid passes that take eight pairs at a time. Only
// compiled for x86-64 (GCC or Clang); callers choose them at run time with avx2_lanes().
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QX_FLUID_LANES 1
#include <immintrin.h>

#include <cstddef>

namespace qx::fluid {

// The (x, y) of particles a[0..7] of an interleaved array, each one 64-bit load, split into
// an x and a y vector with lanes in the order of a.
template <class Index>
__attribute__((target("avx2"))) inline void gather_xy(const float* p, const Index* a, __m256& x, __m256& y) {
    auto xy = [p](std::size_t b) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 2 * b))); };
    const __m128 a01 = _mm_movelh_ps(xy(a[0]), xy(a[1])), a23 = _mm_movelh_ps(xy(a[2]), xy(a[3]));
    const __m128 a45 = _mm_movelh_ps(xy(a[4]), xy(a[5])), a67 = _mm_movelh_ps(xy(a[6]), xy(a[7]));
    const __m256 lo = _mm256_insertf128_ps(_mm256_castps128_ps256(a01), a45, 1);  // particles 0 1 | 4 5
    const __m256 hi = _mm256_insertf128_ps(_mm256_castps128_ps256(a23), a67, 1);  // particles 2 3 | 6 7
    x = _mm256_shuffle_ps(lo, hi, 0x88);
    y = _mm256_shuffle_ps(lo, hi, 0xDD);
}

// The values v[a[0]] .. v[a[7]] as one vector.
template <class Index>
__attribute__((target("avx2"))) inline __m256 gather8(const float* v, const Index* a) {
    return _mm256_setr_ps(v[a[0]], v[a[1]], v[a[2]], v[a[3]], v[a[4]], v[a[5]], v[a[6]], v[a[7]]);
}

}  // namespace qx::fluid
#endif
