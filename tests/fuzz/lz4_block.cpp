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
// liblz4 itself is not instrumented, so coverage cannot steer raw bytes into well-formed
// blocks; inputs whose first byte is odd are therefore read as a list of sequences (literal
// runs, match offsets and lengths, valid or not) that is written out as a block, with a prefix
// near the length it decodes to: the cases where a tight output capacity decides.
#include <fuzzer/FuzzedDataProvider.h>
#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// LZ4 length fields: 15 in the token's nibble means more bytes follow, each adding up to 255.
void put_length(std::vector<uint8_t>& out, std::size_t rest) {
    for (; rest >= 255; rest -= 255) out.push_back(255);
    out.push_back(uint8_t(rest));
}

std::vector<uint8_t> block_from_sequences(FuzzedDataProvider& in) {
    std::vector<uint8_t> out = {0, 0, 0, 0};
    std::size_t produced = 0;
    const std::size_t sequences = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i <= sequences; ++i) {
        const bool last = i == sequences;
        const std::size_t literals = in.ConsumeIntegralInRange<std::size_t>(0, in.ConsumeBool() ? 300 : 8);
        const std::size_t match = in.ConsumeIntegralInRange<std::size_t>(4, in.ConsumeBool() ? 400 : 20);
        out.push_back(uint8_t((std::min<std::size_t>(literals, 15) << 4) | (last ? 0 : std::min<std::size_t>(match - 4, 15))));
        if (literals >= 15) put_length(out, literals - 15);
        for (std::size_t k = 0; k < literals; ++k) out.push_back(in.ConsumeIntegral<uint8_t>());
        produced += literals;
        if (last) break;
        // Mostly offsets into what was produced; sometimes 0 or beyond it.
        const uint16_t offset = in.ConsumeBool() ? uint16_t(in.ConsumeIntegralInRange<std::size_t>(1, std::max<std::size_t>(produced, 1)))
                                                 : in.ConsumeIntegral<uint16_t>();
        out.push_back(uint8_t(offset));
        out.push_back(uint8_t(offset >> 8));
        if (match - 4 >= 15) put_length(out, match - 19);
        produced += match;
    }
    const int delta = in.ConsumeIntegralInRange<int>(-8, 8);
    const uint32_t n = in.ConsumeBool() ? uint32_t(std::max<int64_t>(0, int64_t(produced) + delta)) : in.ConsumeIntegral<uint32_t>();
    std::memcpy(out.data(), &n, 4);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> generated;
    if (size > 0 && (data[0] & 1)) {
        FuzzedDataProvider in(data + 1, size - 1);
        generated = block_from_sequences(in);
        data = generated.data();
        size = generated.size();
    }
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
