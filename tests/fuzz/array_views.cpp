// The core-side checks that the argument converters rely on, fuzzed without an interpreter
// (embedding one per input would cost more than it finds; the Python call fuzzer in
// tests/python drives the converters themselves with hostile objects):
//  - the element views of caller bytes: any offset and length into an aligned block, read as
//    each element type, read-only and writable. An empty run is an empty view; otherwise a
//    misaligned start or a length that leaves a remainder is an internal failure with its
//    exact message, and anything else is a view of exactly those bytes;
//  - the buffer-format test: for each element type, a format string is accepted exactly when
//    it is in that type's table of spellings (written out here, not derived from the code).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/caller_bytes.hpp"
#include "common/errors.hpp"
#include "frame/elements.hpp"
#include "fuzz_check.hpp"

namespace {

alignas(16) uint8_t block[256];

template <class T>
std::string expected_failure(const uint8_t* start, std::size_t length) {
    if (length == 0) return "";
    const std::string name(qx::element_name<T>());
    if (reinterpret_cast<uintptr_t>(start) % alignof(T) != 0) return "array data is not aligned for " + name;
    if (length % sizeof(T) != 0)
        return "array of " + std::to_string(length) + " bytes leaves a remainder of " + std::to_string(length % sizeof(T)) +
               " bytes for " + name;
    return "";
}

template <class T>
void check_view(std::size_t offset, std::size_t length) {
    uint8_t* start = block + offset;
    const std::string want = expected_failure<T>(start, length);
    const auto check = [&](auto view_of) {
        try {
            const auto view = view_of();
            QX_FUZZ_REQUIRE(want.empty(), "a view that should have failed: " + want);
            if (length == 0) {
                QX_FUZZ_REQUIRE(view.empty(), "an empty run gave a non-empty view");
                return;
            }
            QX_FUZZ_REQUIRE(static_cast<const void*>(view.data()) == start && view.size_bytes() == length,
                            "the view does not cover exactly the caller's bytes");
        } catch (const qx::InternalFailure& e) {
            QX_FUZZ_REQUIRE(e.what() == want, "view failure message: " + std::string(e.what()));
        }
    };
    const std::span<const uint8_t> ro(start, length);
    const std::span<uint8_t> rw(start, length);
    check([&] { return qx::CallerBytes(ro).as<T>(); });
    check([&] { return qx::CallerBytesMut(rw).as<T>(); });
    check([&] { return qx::CallerBytes(qx::CallerBytesMut(rw)).as<const T>(); });
}

// The struct-module spellings of each element on a little-endian 64-bit host: a type
// character alone or after '@', '=' or '<'; native 'l' is 8 bytes, standard 'l'/'L' are 4.
const std::vector<std::string> accepted_f32 = {"f", "@f", "=f", "<f"};
const std::vector<std::string> accepted_f64 = {"d", "@d", "=d", "<d"};
const std::vector<std::string> accepted_u32 = {"I", "@I", "=I", "<I", "=L", "<L"};
const std::vector<std::string> accepted_i32 = {"i", "@i", "=i", "<i", "=l", "<l"};
const std::vector<std::string> accepted_i64 = {"q", "@q", "=q", "<q", "l", "@l"};
const std::vector<std::string> accepted_u8 = {"B", "@B", "=B", "<B", "c", "@c", "=c", "<c"};

bool in(const std::vector<std::string>& table, const char* format) {
    if (format == nullptr) return false;
    return std::find(table.begin(), table.end(), std::string(format)) != table.end();
}

template <class T>
void check_format(const char* format, const std::vector<std::string>& table, bool absent_means_bytes) {
    const bool want = format == nullptr ? absent_means_bytes : in(table, format);
    QX_FUZZ_REQUIRE(qx::py::format_denotes<T>(format) == want,
                    std::string("format test for ") + std::string(qx::element_name<T>()) + " on '" +
                        (format ? format : "(none)") + "'");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const std::size_t offset = input.ConsumeIntegralInRange<std::size_t>(0, 64);
        const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, sizeof block - 64);
        check_view<uint8_t>(offset, length);
        check_view<int32_t>(offset, length);
        check_view<uint32_t>(offset, length);
        check_view<float>(offset, length);
        check_view<int64_t>(offset, length);
        check_view<double>(offset, length);

        // A format string with a NUL in it is read up to the NUL, as the buffer protocol does.
        const std::string text = input.ConsumeRandomLengthString(6);
        const char* format = input.ConsumeBool() ? nullptr : text.c_str();
        check_format<float>(format, accepted_f32, false);
        check_format<double>(format, accepted_f64, false);
        check_format<uint32_t>(format, accepted_u32, false);
        check_format<int32_t>(format, accepted_i32, false);
        check_format<int64_t>(format, accepted_i64, false);
        check_format<uint8_t>(format, accepted_u8, true);
    }
    return 0;
}
