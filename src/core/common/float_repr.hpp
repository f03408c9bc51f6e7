#pragma once
// Float text in the style of a float's repr: the shortest decimal that reads back as the same
// f32, always with a digit after the point ("1.0", "0.5", "-0.0"), and in exponential form
// ("1e-5", "1.5e16") when |v| >= 1e16, or |v| < 1e-4 and v is not zero. NaN -> "NaN",
// infinities -> "inf" / "-inf".
#include <string>

namespace qx {

void append_repr(std::string& out, float v);

}  // namespace qx
