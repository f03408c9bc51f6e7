#include "material/number_text.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace qx::material {
namespace {

// Decimal exponent of the leading significant digit, saturated: positive means a magnitude
// of at least 1. Only consulted when from_chars reports a value outside the double range, to
// tell an underflow (a signed zero) from an overflow.
long long leading_exponent(std::string_view text) {
    std::size_t i = 0;
    long long integer_digits = 0;  // significant digits before the point
    long long leading_fraction_zeros = 0;
    bool significant = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (text[i] != '0') significant = true;
        if (significant) ++integer_digits;
        ++i;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (!significant && i < text.size() && text[i] == '0') {
            ++leading_fraction_zeros;
            ++i;
        }
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    return (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
}

ParsedNumber from_chars_double(std::string_view text, std::chars_format format, bool negative,
                               bool decimal) {
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        const bool underflow = decimal && leading_exponent(text) <= 0;
        if (!underflow) return {0.0, NumberStatus::out_of_range};
        value = 0.0;
    } else if (error != std::errc()) {
        return {0.0, NumberStatus::out_of_range};
    }
    return {negative ? -value : value, NumberStatus::ok};
}

}  // namespace

ParsedNumber parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    return from_chars_double(text, std::chars_format::general, negative, true);
}

ParsedNumber parse_hex_digits(std::string_view digits) {
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    if (digits.size() <= 16) {  // exact in 64 bits; the conversion to double rounds once
        uint64_t v = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        return {static_cast<double>(v), NumberStatus::ok};
    }
    return from_chars_double(digits, std::chars_format::hex, false, false);
}

ParsedNumber parse_octal_digits(std::string_view digits) {
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // Three bits per octal digit, regrouped by four into hexadecimal digits from the right.
    std::string hex((digits.size() * 3 + 3) / 4, '0');
    unsigned bits = 0, carry = 0;
    std::size_t out = hex.size();
    for (std::size_t k = digits.size(); k-- > 0;) {
        carry |= unsigned(digits[k] - '0') << bits;
        bits += 3;
        while (bits >= 4) {
            hex[--out] = "0123456789abcdef"[carry & 15u];
            carry >>= 4;
            bits -= 4;
        }
    }
    if (bits > 0 && out > 0) hex[--out] = "0123456789abcdef"[carry & 15u];
    return parse_hex_digits(hex);
}

}  // namespace qx::material
