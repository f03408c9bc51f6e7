#pragma once
// Byte strings that cross the boundary as Python lists of ints 0..255.
//   ByteList           argument: any sequence except str whose items are u8 integers; bytes,
//                      bytearray and lists of plain ints are read without per-item calls
//   int_list(bytes)    result: a new list of ints, built as fast as list(bytes) builds one
#include <cstdint>
#include <span>
#include <vector>

#include "frame/convert.hpp"

namespace qx::py {

struct ByteList {
    std::vector<uint8_t> bytes;
};

template <>
struct Converter<ByteList> {
    static bool convert(PyObject* o, ByteList& out);
};

// The int objects 0..255, made once and kept for the life of the process (borrowed).
PyObject* const* small_ints();

// A new list holding the small-int objects of the bytes (shared, never allocated per item).
// Asks for pending signals every million items.
Ref int_list(std::span<const uint8_t> bytes);

// For a list made at its final length and filled in order, when the filling stops early (an
// interrupt): the list's length becomes the `filled` items it holds, so releasing it visits
// those only, not hundreds of millions of empty slots.
void keep_filled(PyObject* list, Py_ssize_t filled) noexcept;

}  // namespace qx::py
