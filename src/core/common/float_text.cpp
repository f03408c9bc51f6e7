#include "common/float_text.hpp"

#include <charconv>
#include <cmath>

namespace qx {
namespace {

// Returns true (having written the text) for NaN and infinities.
bool append_non_finite(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";  // the sign of a NaN is not shown
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

void append_shortest(std::string& out, float v) {
    if (append_non_finite(out, v)) return;
    // Shortest round-trip digits come from to_chars in scientific form ("-1.2345e+20");
    // they are then laid out positionally. (Fixed form without a precision is not enough:
    // it prints every digit of a large integral value, 1e20f as 100000002004087734272.)
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') out += *p++;
    char digits[16];
    int count = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[count++] = *p;
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exponent);
    if (exponent >= 0) {
        const int integral = exponent + 1;  // digits before the point
        for (int i = 0; i < integral; ++i) out += i < count ? digits[i] : '0';
        if (count > integral) {
            out += '.';
            out.append(digits + integral, digits + count);
        }
    } else {
        out += "0.";
        out.append(std::size_t(-exponent - 1), '0');
        out.append(digits, digits + count);
    }
}

void append_fixed(std::string& out, float v, int decimals) {
    if (append_non_finite(out, v)) return;
    char buf[96];  // room for the largest f32 (39 digits) with up to 48 decimals
    if (decimals > 48) decimals = 48;
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    out.append(buf, r.ptr);
}

}  // namespace qx
