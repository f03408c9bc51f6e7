// LZ4 framing against liblz4 itself. Every input is used twice:
//  - as a prefixed buffer to decode: what our decoder accepts must be exactly what
//    LZ4_decompress_safe produces with an output capacity of the announced length, and what
//    it refuses that decoder must refuse, with the framing's own checks (short buffer,
//    negative or oversized prefix) in front. The reference decodes into the announced length
//    itself whenever that is below the most the block can produce plus a generous margin;
//    above that it uses that bound (a block cannot write past it, so the capacity beyond it
//    never matters), which keeps a 4-byte claim of 2 GiB from costing the fuzzer 2 GiB.
//  - as data to compress: the result is the prefix and a block within the worst-case bound,
//    the same every time, which our decoder and liblz4's both restore to the input.
#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "fuzz_check.hpp"
#include "util/lz4_framing.hpp"

using namespace qx::util;

namespace {

struct Outcome {
    bool ok = false;
    std::string bytes_or_message;
    bool operator==(const Outcome&) const = default;
};

Outcome ours(std::span<const uint8_t> input) {
    try {
        const ByteBlock b = lz4_decompress_prefixed(input);
        return {true, std::string(reinterpret_cast<const char*>(b.data.get()), b.size)};
    } catch (const qx::BackendFailure& e) {
        return {false, e.what()};
    }
}

Outcome reference(std::span<const uint8_t> input) {
    if (input.size() < 4) return {false, "Source buffer must at least contain size prefix."};
    uint32_t n = 0;
    std::memcpy(&n, input.data(), 4);  // little-endian host
    if (n >= 0x80000000u) return {false, "Parsed size prefix in buffer must not be negative."};
    if (n > lz4_max_input) return {false, "Given size parameter is too big"};
    const std::span<const uint8_t> block = input.subspan(4);
    const uint64_t enough = uint64_t(block.size()) * 255 + 4096;
    const std::size_t capacity = std::size_t(std::min<uint64_t>(n, enough));
    std::unique_ptr<char[]> out(new char[capacity + 1]);
    const int r = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), out.get(), int(block.size()),
                                      int(capacity));
    if (r < 0) return {false, "Decompression failed. Input invalid or too long?"};
    return {true, std::string(out.get(), std::size_t(r))};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::span<const uint8_t> input(data, size);

    const Outcome got = ours(input);
    QX_FUZZ_REQUIRE(got == reference(input), "decoding differs from LZ4_decompress_safe's: " +
                                                 (got.ok ? "accepted " + std::to_string(got.bytes_or_message.size()) +
                                                               " bytes"
                                                         : got.bytes_or_message));
    QX_FUZZ_REQUIRE(got == ours(input), "decoding the same buffer twice differs");

    const ByteBlock packed = lz4_compress_prefixed(input);
    QX_FUZZ_REQUIRE(packed.size >= 5 && packed.size <= 4 + size + size / 255 + 16, "compressed size outside the bound");
    uint32_t prefix = 0;
    std::memcpy(&prefix, packed.data.get(), 4);
    QX_FUZZ_REQUIRE(prefix == size, "the prefix is not the input length");
    const ByteBlock again = lz4_compress_prefixed(input);
    QX_FUZZ_REQUIRE(again.view().size() == packed.view().size() &&
                        std::equal(again.view().begin(), again.view().end(), packed.view().begin()),
                    "compressing the same input twice differs");
    const Outcome restored = ours(packed.view());
    QX_FUZZ_REQUIRE(restored.ok && restored.bytes_or_message == std::string(reinterpret_cast<const char*>(data), size),
                    "compress then decompress does not give the input back");
    QX_FUZZ_REQUIRE(reference(packed.view()) == restored, "liblz4 decodes our block differently");
    return 0;
}
