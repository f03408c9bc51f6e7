#pragma once
// Screen images have long runs of identical values (empty sky, flat fluid interior). A
// per-row memo of the last argument of an expensive function returns the same bits the
// function would, without calling it again.
#include <bit>
#include <cmath>
#include <cstdint>

namespace qx::shading {

class LastExpf {
public:
    float operator()(float arg) {
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(arg);
        if (!valid_ || bits != arg_bits_) {
            arg_bits_ = bits;
            value_ = expf(arg);
            valid_ = true;
        }
        return value_;
    }

private:
    std::uint32_t arg_bits_ = 0;
    float value_ = 0.0f;
    bool valid_ = false;
};

}  // namespace qx::shading
