#pragma once
// Result bytes that a kernel hands out call after call. A script that calls a kernel in a
// loop drops the previous result as it receives the next; for megabyte results the C
// library then returns the dropped block to the system and the next call faults a fresh one
// in, a page at a time. A ResultBytes slot keeps the last object it handed out and fills it
// again once the caller has let go of it (the slot holds the only reference, so nobody can
// observe the change); while the caller still holds it, a new object is made.
//
// A slot lives as long as the process and is only touched with the interpreter lock held.
#include <cstddef>
#include <span>

#include "frame/python.hpp"

namespace qx::py {

class ResultBytes {
public:
    // A bytes object of exactly count elements of T, contents to be filled by the caller
    // before it is shared. A null Ref with MemoryError set when it cannot be allocated.
    template <class T>
    Ref take(std::size_t count, std::span<T>& elements) {
        if (count > kMaxBytes / sizeof(T)) {
            PyErr_NoMemory();
            return Ref{};
        }
        const std::size_t size = count * sizeof(T);
        // Empty bytes is a shared object: handed out as it is, never kept.
        if (size == 0) return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        PyObject* reused = reusable(size);
        Ref out;
        if (reused != nullptr) {
            out = Ref::borrow(reused);
        } else {
            // Room for an eighth more, so a result that grows a little still fits next time.
            const std::size_t capacity = size > kMaxBytes - size / 8 ? size : size + size / 8;
            out = Ref::steal(PyBytes_FromStringAndSize(nullptr, Py_ssize_t(capacity)));
            if (!out) return out;
            kept_ = Ref::borrow(out.get());
            capacity_ = capacity;
        }
        set_size(out.get(), size);
        elements = std::span<T>(reinterpret_cast<T*>(PyBytes_AS_STRING(out.get())), count);
        return out;
    }

    // A slot of its own for each call site, never destroyed: its object must not be freed
    // after the interpreter has finalised.
    template <class Tag>
    static ResultBytes& slot() {
        static ResultBytes* kept = new ResultBytes;
        return *kept;
    }

private:
    static constexpr std::size_t kMaxBytes = std::size_t(PY_SSIZE_T_MAX) / 2;

    PyObject* reusable(std::size_t size) const {
        PyObject* b = kept_.get();
        // Reused only while a larger need has not left it far too big.
        if (b == nullptr || Py_REFCNT(b) != 1 || capacity_ < size || capacity_ / 4 > size) return nullptr;
        return b;
    }

    static void set_size(PyObject* b, std::size_t size) {
        auto* bytes = reinterpret_cast<PyBytesObject*>(b);
        Py_SET_SIZE(bytes, Py_ssize_t(size));
        bytes->ob_sval[size] = '\0';
        // A hash cached for the earlier contents must not survive them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        bytes->ob_shash = -1;
#pragma GCC diagnostic pop
    }

    Ref kept_;
    std::size_t capacity_ = 0;
};

}  // namespace qx::py
