#pragma once
// Array arguments: the bytes, bytearray and buffer forms. None of them copies: each hands
// the kernel a span over the caller's own memory for the duration of the call.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/caller_bytes.hpp"
#include "frame/elements.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"

namespace qx::py {

// Bytes and bytearray forms hand the kernel a qx::CallerBytes view of their storage, taken
// when the glue asks for it (after every argument is converted); the kernel reads it as
// elements where its check order says, and `as<T>()` does that at once for glue whose
// kernel takes typed spans.

// Bytes form: a `bytes` object (or subclass). Read-only.
struct Bytes {
    PyObject* object = nullptr;
    qx::CallerBytes view() const {
        return qx::CallerBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(object)),
                                                        std::size_t(PyBytes_GET_SIZE(object))));
    }
    template <class T>
    std::span<const T> as() const {
        return view().as<T>();
    }
};

// Bytearray form: a `bytearray` object (or subclass). The kernel writes into its storage.
// From the first view on, this argument holds an export of the bytearray, so it cannot be
// resized while the kernel works on it: a signal handler that an interrupt check runs in
// the middle of a call would otherwise free the storage under the kernel (the resize
// fails with BufferError instead, which ends the call). The bytearray type's own buffer
// slots are used, so a subclass's Python-level buffer methods never run.
class ByteArray {
public:
    PyObject* object = nullptr;

    qx::CallerBytesMut view() const {
        if (!hold_) hold_ = std::make_shared<const Export>(object);
        return qx::CallerBytesMut(std::span<uint8_t>(reinterpret_cast<uint8_t*>(PyByteArray_AS_STRING(object)),
                                                     std::size_t(PyByteArray_GET_SIZE(object))));
    }
    template <class T>
    std::span<T> as() const {
        return view().as<T>();
    }

private:
    class Export {
    public:
        explicit Export(PyObject* o) {
            check_status(PyByteArray_Type.tp_as_buffer->bf_getbuffer(o, &view_, PyBUF_SIMPLE));
        }
        ~Export() {
            PyByteArray_Type.tp_as_buffer->bf_releasebuffer(view_.obj, &view_);
            Py_CLEAR(view_.obj);
        }
        Export(const Export&) = delete;
        Export& operator=(const Export&) = delete;

    private:
        mutable Py_buffer view_{};
    };
    mutable std::shared_ptr<const Export> hold_;
};

// A new bytes object holding a copy of `values`: the form kernels hand arrays back in.
template <class T>
Ref bytes_of(const std::vector<T>& values) {
    return own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                         Py_ssize_t(values.size() * sizeof(T))));
}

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
