/*
 * Writes a float as repr-style text. NaN, infinities and signed zero are fixed strings; for any
 * other value, the shortest round-trip digits and the decimal exponent are taken from to_chars'
 * scientific form. They are then laid out either as a mantissa with an exponent or positionally
 * with at least one digit after the point.
 */
#include "common/float_repr.hpp"

#include <charconv>
#include <cmath>

namespace qx {

void append_repr(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    if (v == 0.0f) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits and the decimal exponent, from the scientific form.
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') out += *p++;
    std::string digits;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    int exponent = 0;
    std::from_chars(p + (p[1] == '+' ? 2 : 1), r.ptr, exponent);
    // Example: 1.5e16f gives digits "15" and exponent 16, written "1.5e16"; 1e-5f gives digits "1"
    // and exponent -5, written "1e-5".
    if (exponent >= 16 || exponent < -4) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
    } else if (exponent >= 0) {
        // Example: 100.0f gives digits "1" and exponent 2, so three integral places padded with
        // zeros, then ".0", giving "100.0".
        const std::size_t integral = std::size_t(exponent) + 1;
        for (std::size_t i = 0; i < integral; ++i) out += i < digits.size() ? digits[i] : '0';
        out += '.';
        out += digits.size() > integral ? digits.substr(integral) : "0";
    } else {
        out += "0.";
        out.append(std::size_t(-exponent - 1), '0');
        out += digits;
    }
}

}  // namespace qx
