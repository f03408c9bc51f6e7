#pragma once
// Central differences of a screen scalar plane, as the shading, specular and refraction
// passes all take them: 0 on the first and last column (row), half the difference of the
// two neighbours elsewhere.
#include <cstddef>

namespace qx::shading {

struct Gradient {
    float gx;
    float gy;
};

// Differences along one screen row. `row` points at row y of a plane whose rows hold
// `width` values; the rows above and below are read only when y is an inner row of the
// screen (`inner_row`, i.e. 0 < y < H - 1).
class RowGradient {
public:
    RowGradient(const float* row, std::size_t width, bool inner_row)
        : row_(row), width_(width), inner_row_(inner_row) {}

    Gradient at(std::size_t x) const {
        // "x + 1 < width" rather than "x < width - 1": no wrap for tiny extents.
        const float gx = (x > 0 && x + 1 < width_) ? (row_[x + 1] - row_[x - 1]) * 0.5f : 0.0f;
        const float gy = inner_row_ ? (row_[x + width_] - row_[x - width_]) * 0.5f : 0.0f;
        return {gx, gy};
    }

private:
    const float* row_;
    std::size_t width_;
    bool inner_row_;
};

inline bool is_inner_row(std::size_t y, std::size_t height) { return y > 0 && y + 1 < height; }

}  // namespace qx::shading
