#pragma once
// Decimal, hexadecimal and octal number text to double, correctly rounded and independent of
// the C locale. Magnitudes too small for a double become a signed zero; magnitudes too large
// are reported (the documents have no way to mean an infinity by a long literal).
#include <optional>
#include <string_view>

namespace qx::material {

enum class NumberStatus { ok, out_of_range };

struct ParsedNumber {
    double value = 0.0;
    NumberStatus status = NumberStatus::ok;
};

// `text` is an optional sign, then digits with an optional fraction and exponent, already
// checked against the document's number grammar (JSON's or YAML's).
ParsedNumber parse_decimal(std::string_view text);

// Unsigned digit strings in base 16 or 8 (no prefix, no sign), of any length.
ParsedNumber parse_hex_digits(std::string_view digits);
ParsedNumber parse_octal_digits(std::string_view digits);

}  // namespace qx::material
