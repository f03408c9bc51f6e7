// lz4_compress / lz4_decompress: LZ4 blocks behind a 4-byte little-endian size prefix. Both
// take a bytes object and return a list of ints (so a compressed result goes back through
// bytes() before it is decompressed).
#include "frame/byte_lists.hpp"
#include "frame/module_builder.hpp"
#include "registry.hpp"
#include "util/lz4_framing.hpp"

namespace qx::bindings {
namespace {

py::Ref lz4_compress(py::Bytes data) { return py::int_list(util::lz4_compress_prefixed(data.as<uint8_t>()).view()); }

py::Ref lz4_decompress(py::Bytes data) {
    return py::int_list(util::lz4_decompress_prefixed(data.as<uint8_t>()).view());
}

}  // namespace

void register_lz4(py::ModuleBuilder& m) {
    m.add(py::function<&lz4_compress>("lz4_compress(data)",
                                      "Compress bytes using lz4 block format.\n"
                                      "The original size is prepended as a 4-byte header, so decompression\n"
                                      "does not need the caller to supply it separately."));
    m.add(py::function<&lz4_decompress>("lz4_decompress(data)",
                                        "Decompress lz4 bytes that were compressed with lz4_compress.\n"
                                        "The original size is read from the 4-byte header prepended during "
                                        "compression."));
}

}  // namespace qx::bindings
