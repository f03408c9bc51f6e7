#pragma once
// Float text for reprs. Both forms are built on std::to_chars, which already produces the
// shortest round-trip digits and correctly rounded fixed decimals.
#include <string>

namespace qx {

// The shortest decimal text that reads back as the same f32, in positional notation
// (never an exponent), without a fractional part for integral values: 1 -> "1",
// 0.5 -> "0.5", 1e20 -> "100000000000000000000", -0.0 -> "-0". NaN -> "NaN",
// infinities -> "inf" / "-inf".
void append_shortest(std::string& out, float v);

// Exactly `decimals` digits after the point: 1 -> "1.000", -0.5 -> "-0.500". Non-finite
// values are written as under append_shortest.
void append_fixed(std::string& out, float v, int decimals);

}  // namespace qx
