#pragma once
// The byte a tone-mapped value y in [0, 1] becomes: trunc(clamp(powf(y, g) * 255, 0, 255)).
//
// For large images the power function dominates the pass, so the curve can be tabulated
// over the bit patterns of y. The byte only changes at 255 thresholds; away from them it is
// fixed by the accuracy of powf (under 1 ulp): on an interval of y whose ends lie more than
// M ulps from every threshold, with M = 8 / g + 8, the exact curve moves z by at least
// 4 ulps between the interval and any threshold, which no rounding error can undo. Such
// intervals (1024 consecutive floats each) are answered from the table, every other y by
// powf itself, so the result is the same byte powf gives, bit for bit.
#include <bit>
#include <cstdint>
#include <vector>

namespace qx::shading {

class ToneCurve {
public:
    // Tabulates when `values` is large enough to repay the table and g is at least 1/16
    // (below that the margin grows too wide to be worth it); otherwise calls powf per value.
    ToneCurve(float g, std::size_t values) { reset(g, values); }

    // Makes this the curve of g, reusing the table's storage.
    void reset(float g, std::size_t values);

    // The curve as two plain values, for hot loops: there a reference to the curve would
    // be read again after every byte stored (a byte store may alias anything).
    struct Lookup {
        const std::uint16_t* table;  // null when the curve is not tabulated
        float g;

        std::uint8_t operator()(float y) const {
            if (table != nullptr && y > 0.0f && y <= 1.0f) {
                const std::uint16_t entry = table[bits_of(y) >> kBucketBits];
                if (entry != kAmbiguous) return static_cast<std::uint8_t>(entry);
            }
            return direct_of(y, g);
        }
    };
    Lookup lookup() const { return {table_.empty() ? nullptr : table_.data(), g_}; }

    std::uint8_t operator()(float y) const { return lookup()(y); }

    std::uint8_t direct(float y) const { return direct_of(y, g_); }
    static std::uint8_t direct_of(float y, float g);
    bool tabulated() const { return !table_.empty(); }
    float g() const { return g_; }

    static constexpr std::size_t kMinValues = std::size_t{1} << 19;

private:
    static std::uint32_t bits_of(float y) { return std::bit_cast<std::uint32_t>(y); }
    static constexpr unsigned kBucketBits = 10;
    static constexpr std::uint16_t kAmbiguous = 0xffff;

    float g_ = 1.0f;
    std::vector<std::uint16_t> table_;
};

// The curve of g as the calling thread last built it, rebuilt only when g changes (or a
// table is now worth having and the kept curve has none). Building a table costs about a
// millisecond and two megabytes, while a renderer tone-maps every frame with one gamma.
// The reference stays valid until the calling thread asks for another curve.
const ToneCurve& kept_tone_curve(float g, std::size_t values);

}  // namespace qx::shading
