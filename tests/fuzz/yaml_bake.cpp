// The YAML baker, two ways, chosen by the input's first byte:
//  - raw: the rest is a document of any bytes. The same document bakes to the same values,
//    or fails with the same message, twice in a row; a failure is a ValueError-kind error
//    reading "bad YAML: ..." with the position where the reader stopped;
//  - structured: the rest chooses a graph (node types, parameters written as decimal, hex,
//    octal or special floats, strings, booleans, nulls, collections, with and without tags,
//    in block or flow style) that is written out as YAML, and the baked values must equal a
//    reference computed from the choices (the C library's correctly rounded strtod, then
//    rounding to f32), bit for bit.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "fuzz_check.hpp"
#include "material/constant_baking.hpp"

using qx::material::bake_material_constants;

namespace {

struct Outcome {
    bool ok = false;
    std::vector<uint32_t> bits;  // the values' bits, so NaNs compare
    std::string message;
    bool operator==(const Outcome&) const = default;
};

Outcome bake(std::string_view text) {
    try {
        Outcome o{true, {}, {}};
        for (const float v : bake_material_constants(text)) o.bits.push_back(std::bit_cast<uint32_t>(v));
        return o;
    } catch (const qx::InvalidArgument& e) {
        return {false, {}, e.what()};
    }
}

// One parameter value: its YAML text and the f32 it must bake to (nullopt: the default).
struct Value {
    std::string text;
    std::optional<float> number;
};

std::string digits(FuzzedDataProvider& in, const char* alphabet, int base, std::size_t most) {
    std::string s;
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, most);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[in.ConsumeIntegralInRange<int>(0, base - 1)];
    return s;
}

// Digits of any length read exactly and rounded once: the value of a long hex or octal
// literal must not depend on where a 64-bit accumulator would have overflowed.
float round_digits(const std::string& d, int base) {
    // A decimal rendering through strtod of a hex float ("0x...p0") rounds once, correctly.
    if (base == 16) return float(std::strtod(("0x" + d + "p0").c_str(), nullptr));
    // Octal: three bits a digit, as a hex float of the same bits.
    std::string bits;
    for (const char c : d) {
        const int v = c - '0';
        bits += char('0' + (v >> 2 & 1));
        bits += char('0' + (v >> 1 & 1));
        bits += char('0' + (v & 1));
    }
    while (bits.size() % 4) bits.insert(bits.begin(), '0');
    std::string hex;
    for (std::size_t i = 0; i < bits.size(); i += 4) hex += "0123456789abcdef"[std::stoi(bits.substr(i, 4), nullptr, 2)];
    return float(std::strtod(("0x" + hex + "p0").c_str(), nullptr));
}

Value draw_value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: {
            const int64_t v = in.ConsumeIntegral<int64_t>();
            return {std::to_string(v), float(double(v))};
        }
        case 1: {
            const double v = in.ConsumeFloatingPoint<double>();
            if (!std::isfinite(v)) return {"~", std::nullopt};
            char buf[64];
            std::snprintf(buf, sizeof buf, in.ConsumeBool() ? "%.17g" : "%.6e", v);
            // Text like "1e+300" is a YAML 1.2 float; strtod reads the same text.
            return {buf, float(std::strtod(buf, nullptr))};
        }
        case 2: {
            // A decimal literal built digit by digit: long mantissas and extreme exponents.
            std::string t = in.ConsumeBool() ? "-" : "";
            t += digits(in, "0123456789", 10, 40);
            if (in.ConsumeBool()) t += "." + digits(in, "0123456789", 10, 40);
            if (in.ConsumeBool()) t += "e" + std::to_string(in.ConsumeIntegralInRange<int>(-400, 400));
            const double d = std::strtod(t.c_str(), nullptr);
            if (std::isinf(d)) return {t, std::nullopt};  // out of range: an error, checked below
            return {t, float(d)};
        }
        case 3: {
            const std::string d = digits(in, "0123456789abcdef", 16, 40);
            return {"0x" + d, round_digits(d, 16)};
        }
        case 4: {
            const std::string d = digits(in, "01234567", 8, 40);
            return {"0o" + d, round_digits(d, 8)};
        }
        case 5: return {".inf", std::numeric_limits<float>::infinity()};
        case 6: return {"-.Inf", -std::numeric_limits<float>::infinity()};
        case 7: return {".nan", std::numeric_limits<float>::quiet_NaN()};
        case 8: return {"\"3\"", std::nullopt};
        case 9: return {in.ConsumeBool() ? "true" : "False", std::nullopt};
        case 10: return {in.ConsumeBool() ? "~" : "null", std::nullopt};
        case 11: return {"[1, 2]", std::nullopt};
        case 12: return {"{x: 1}", std::nullopt};
        case 13: {
            const int v = in.ConsumeIntegralInRange<int>(-1000, 1000);
            return {"!!float " + std::to_string(v), float(v)};
        }
        case 14: return {"!!str " + std::to_string(in.ConsumeIntegral<int8_t>()), std::nullopt};
        default: {
            const int v = in.ConsumeIntegralInRange<int>(0, 99);
            return {"!custom " + std::to_string(v), float(v)};  // a custom tag reads as untagged
        }
    }
}

bool out_of_range(const std::string& text) {
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    if (text.starts_with("0x") || text.starts_with("0o")) return false;
    return std::isinf(std::strtod(text.c_str(), nullptr));
}

void structured(FuzzedDataProvider& in) {
    std::string doc = in.ConsumeBool() ? "nodes:\n" : "version: 1\nnodes:\n";
    std::vector<float> want;
    bool range_error = false;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    if (count == 0) doc = in.ConsumeBool() ? "nodes: []\n" : "{}\n";
    for (std::size_t i = 0; i < count; ++i) {
        const int kind = in.ConsumeIntegralInRange<int>(0, 3);
        static const char* const types[] = {"ConstFloatNode", "ConstColorNode", "ConstFloat", "constcolornode"};
        static const char* const float_keys[] = {"value"};
        static const char* const color_keys[] = {"r", "g", "b", "a"};
        const bool flow = in.ConsumeBool();
        std::vector<std::pair<std::string, Value>> params;
        std::vector<float> defaults;
        const char* const* keys = kind == 0 ? float_keys : color_keys;
        const std::size_t key_count = kind == 0 ? 1 : 4;
        for (std::size_t k = 0; k < key_count; ++k) {
            const float fallback = kind != 0 && k == 3 ? 1.0f : 0.0f;
            if (in.ConsumeBool()) {
                Value v = draw_value(in);
                // Only the constant node types read their parameters, so only theirs can be out of range.
                range_error = range_error || (kind <= 1 && out_of_range(v.text));
                if (kind <= 1) want.push_back(v.number.value_or(fallback));
                params.emplace_back(keys[k], std::move(v));
            } else if (kind <= 1) {
                want.push_back(fallback);
            }
        }
        // The parameters in any order, with an unrelated one mixed in.
        if (in.ConsumeBool()) params.emplace_back("unused", Value{"5", std::nullopt});
        if (params.size() > 1) std::swap(params[0], params[in.ConsumeIntegralInRange<std::size_t>(0, params.size() - 1)]);
        std::string p;
        if (flow) {
            p = "{";
            for (std::size_t k = 0; k < params.size(); ++k) p += (k ? ", " : "") + params[k].first + ": " + params[k].second.text;
            p += "}";
        } else {
            for (const auto& [key, value] : params) p += "\n      " + key + ": " + value.text;
        }
        doc += "  - type: " + std::string(types[kind]) + "\n";
        if (!params.empty() || in.ConsumeBool()) doc += "    params: " + (params.empty() ? std::string("{}") : p) + "\n";
    }
    const Outcome got = bake(doc);
    if (range_error) {
        QX_FUZZ_REQUIRE(!got.ok && got.message.starts_with("bad YAML: number out of range"),
                        "a number beyond the double range was not refused:\n" + doc);
        return;
    }
    QX_FUZZ_REQUIRE(got.ok, "a valid graph failed: " + got.message + "\n" + doc);
    std::vector<uint32_t> bits;
    for (const float v : want) bits.push_back(std::bit_cast<uint32_t>(v));
    QX_FUZZ_REQUIRE(got.bits == bits, "baked values differ from the reference:\n" + doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        FuzzedDataProvider in(data + 1, size - 1);
        structured(in);
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome first = bake(text);
    QX_FUZZ_REQUIRE(first == bake(text), "the same document baked twice differs");
    if (!first.ok) {
        QX_FUZZ_REQUIRE(first.message.starts_with("bad YAML: ") && first.message.find(" at line ") != std::string::npos,
                        "an error without its prefix or position: " + first.message);
    }
    return 0;
}
