#include "shading/tone_curve.hpp"

#include <bit>
#include <cmath>

#include "common/numeric.hpp"
#include "common/thread_scratch.hpp"

namespace qx::shading {

namespace {
constexpr std::uint32_t kOneBits = 0x3f800000u;  // 1.0f
}

std::uint8_t ToneCurve::direct_of(float y, float g) {
    float w = powf(y, g) * 255.0f;
    if (w < 0.0f) w = 0.0f;
    if (w > 255.0f) w = 255.0f;
    return static_cast<std::uint8_t>(std::min(saturating_cast<std::int32_t>(w), 255));
}

void ToneCurve::reset(float g, std::size_t values) {
    g_ = g;
    table_.clear();
    if (values < kMinValues || !(g >= 0.0625f)) return;

    // thresholds[b - 1]: the first bit pattern in (0, 1] whose byte reaches b. The search
    // for each b starts where the previous one ended.
    std::uint32_t thresholds[255];
    std::uint32_t lo = 0;  // byte(lo) < b
    for (unsigned b = 1; b <= 255; ++b) {
        std::uint32_t hi = kOneBits;  // byte(1) = 255 >= b
        if (direct(std::bit_cast<float>(hi)) < b) return;  // cannot happen for finite g > 0
        while (hi - lo > 1) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (direct(std::bit_cast<float>(mid)) >= b) hi = mid;
            else lo = mid;
        }
        thresholds[b - 1] = hi;
    }

    const auto margin = static_cast<std::int64_t>(std::ceil(8.0f / g)) + 8;
    const std::size_t buckets = (kOneBits >> kBucketBits) + 1;
    table_.resize(buckets);
    unsigned passed = 0;  // thresholds lying wholly (with margin) below the current bucket
    for (std::size_t i = 0; i < buckets; ++i) {
        const auto first = static_cast<std::int64_t>(i << kBucketBits);
        const std::int64_t last = first + (std::int64_t{1} << kBucketBits) - 1;
        while (passed < 255 && std::int64_t(thresholds[passed]) + margin < first) ++passed;
        const bool near_threshold =
            passed < 255 && std::int64_t(thresholds[passed]) - margin <= last;
        table_[i] = near_threshold ? kAmbiguous : static_cast<std::uint16_t>(passed);
    }
}

const ToneCurve& kept_tone_curve(float g, std::size_t values) {
    struct Kept {
        ToneCurve curve{1.0f, 0};
        bool built = false;
    };
    Kept& kept = thread_scratch<Kept>();
    // Same bits, same curve: a table built for a larger image answers a smaller one just as
    // exactly.
    const bool same_g =
        kept.built && std::bit_cast<std::uint32_t>(kept.curve.g()) == std::bit_cast<std::uint32_t>(g);
    const bool wants_table = values >= ToneCurve::kMinValues && g >= 0.0625f;
    if (!same_g || (wants_table && !kept.curve.tabulated())) {
        kept.curve.reset(g, values);
        kept.built = true;
    }
    return kept.curve;
}

}  // namespace qx::shading
