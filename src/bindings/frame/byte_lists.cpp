#include "frame/byte_lists.hpp"

#include "common/interrupt.hpp"

namespace qx::py {

bool Converter<ByteList>::convert(PyObject* o, ByteList& out) {
    out.bytes.clear();
    // Exact types only: a subclass may override iteration, which the generic path honours.
    if (PyBytes_CheckExact(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out.bytes.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_CheckExact(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out.bytes.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    if (PyList_CheckExact(o)) {
        // Plain ints in range run no Python code, so the list cannot change under the loop;
        // the first other item hands the whole list to the generic path, which gives the
        // exact conversion error (or converts objects with __index__).
        const Py_ssize_t n = PyList_GET_SIZE(o);
        out.bytes.resize(std::size_t(n));
        Py_ssize_t i = 0;
        for (; i < n; ++i) {
            PyObject* item = PyList_GET_ITEM(o, i);
            if (!PyLong_CheckExact(item)) break;
            int overflow = 0;
            const long v = PyLong_AsLongAndOverflow(item, &overflow);
            if (overflow != 0 || v < 0 || v > 255) break;
            out.bytes[std::size_t(i)] = uint8_t(v);
        }
        if (i == n) return true;
        out.bytes.clear();
    }
    return Converter<std::vector<uint8_t>>::convert(o, out.bytes);
}

// The interpreter's cached objects for 0..255 (immortal since 3.12), fetched once.
PyObject* const* small_ints() {
    static PyObject* table[256] = {};
    if (table[255] == nullptr) {
        for (int i = 0; i < 256; ++i) table[i] = check(PyLong_FromLong(i));
    }
    return table;
}

void keep_filled(PyObject* list, Py_ssize_t filled) noexcept {
    // Shrinking the length only: the storage stays allocated, and every slot below the new
    // length holds an item.
    if (filled < PyList_GET_SIZE(list)) Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list), filled);
}

Ref int_list(std::span<const uint8_t> bytes) {
    PyObject* const* ints = small_ints();
    Ref list = own(PyList_New(Py_ssize_t(bytes.size())));
    PyObject* l = list.get();
    // Hundreds of megabytes make a list that takes seconds to fill.
    InterruptCountdown interrupt(std::size_t(1) << 20);
    std::size_t i = 0;
    try {
        for (; i < bytes.size(); ++i) {
            PyList_SET_ITEM(l, Py_ssize_t(i), Py_NewRef(ints[bytes[i]]));
            interrupt.tick();
        }
    } catch (...) {
        keep_filled(l, Py_ssize_t(i) + 1);
        throw;
    }
    return list;
}

}  // namespace qx::py
