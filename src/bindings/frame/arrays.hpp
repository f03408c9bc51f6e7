#pragma once
// Array arguments: the bytes, bytearray and buffer forms. None of them copies: each hands
// the kernel a span over the caller's own memory for the duration of the call.
#include <cstdint>
#include <span>
#include <string>

#include "frame/elements.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"

namespace qx::py {

namespace detail {
// Reinterprets raw bytes as T elements, or raises the internal-failure exception.
// An empty object is an empty slice whatever address the interpreter reports for it (an
// empty bytearray may report an unaligned one).
template <class T, class Byte>
std::span<T> reinterpret(Byte* data, Py_ssize_t length) {
    if (length == 0) return {};
    if constexpr (sizeof(T) > 1) {
        if (reinterpret_cast<std::uintptr_t>(data) % sizeof(T) != 0) {
            raise_internal_failure("array data is not aligned for " + std::string(Element<std::remove_const_t<T>>::name));
        }
        if (length % Py_ssize_t(sizeof(T)) != 0) {
            raise_internal_failure("array of " + std::to_string(length) + " bytes leaves a remainder of " +
                                   std::to_string(length % Py_ssize_t(sizeof(T))) + " bytes for " +
                                   std::string(Element<std::remove_const_t<T>>::name));
        }
    }
    return {reinterpret_cast<T*>(data), static_cast<std::size_t>(length) / sizeof(T)};
}
}  // namespace detail

// Bytes form: a `bytes` object (or subclass). Read-only.
struct Bytes {
    PyObject* object = nullptr;
    template <class T>
    std::span<const T> as() const {
        return detail::reinterpret<const T>(reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(object)),
                                            PyBytes_GET_SIZE(object));
    }
};

// Bytearray form: a `bytearray` object (or subclass). The kernel writes into its storage.
struct ByteArray {
    PyObject* object = nullptr;
    template <class T>
    std::span<T> as() const {
        return detail::reinterpret<T>(reinterpret_cast<unsigned char*>(PyByteArray_AS_STRING(object)),
                                      PyByteArray_GET_SIZE(object));
    }
};

// Any object, taken as it is during argument conversion. Buffer-form arguments use it: the
// glue requests their buffers after every other argument has been converted.
struct Object {
    PyObject* object = nullptr;
};

// Buffer form. `request` asks for the buffer and checks shape, strides, element format and
// alignment; `readonly()` / `writable()` then check writability and C-contiguity, so glue
// can run the two groups of checks in whatever order a kernel prescribes. The view is
// released when this object dies, on every path.
template <class T>
class Buffer {
public:
    static Buffer request(Object arg) {
        Buffer b;
        check_status(PyObject_GetBuffer(arg.object, &b.view_, PyBUF_STRIDES | PyBUF_FORMAT));
        b.held_ = true;
        if (b.view_.shape == nullptr) raise(PyExc_BufferError, "shape is null");
        if (b.view_.strides == nullptr) raise(PyExc_BufferError, "strides is null");
        if (b.view_.itemsize != Py_ssize_t(sizeof(T)) || !format_denotes<T>(b.view_.format)) {
            raise(PyExc_BufferError, "buffer contents are not compatible with " + std::string(Element<T>::name));
        }
        if (sizeof(T) > 1 && b.view_.len != 0 &&
            reinterpret_cast<std::uintptr_t>(b.view_.buf) % sizeof(T) != 0) {
            raise(PyExc_BufferError,
                  "buffer contents are insufficiently aligned for " + std::string(Element<T>::name));
        }
        return b;
    }

    std::span<const T> readonly() const {
        require_contiguous();
        if (count() == 0) return {};
        return {static_cast<const T*>(view_.buf), count()};
    }

    std::span<T> writable() const {
        if (view_.readonly) raise(PyExc_ValueError, "expected a writable buffer");
        require_contiguous();
        if (count() == 0) return {};
        return {static_cast<T*>(view_.buf), count()};
    }

    Buffer(Buffer&& o) noexcept : view_(o.view_), held_(std::exchange(o.held_, false)) {}
    Buffer& operator=(Buffer&&) = delete;
    Buffer(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

private:
    Buffer() = default;
    std::size_t count() const { return std::size_t(view_.len) / sizeof(T); }
    void require_contiguous() const {
        if (!PyBuffer_IsContiguous(&view_, 'C')) raise(PyExc_ValueError, "expected a C-contiguous buffer");
    }

    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace qx::py
