#pragma once
// The one way the bindings include the interpreter's API, plus the two RAII pieces every
// binding file uses: an owned reference and the "a Python error is already set" signal.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qx::py {

// Thrown by glue code after a Python exception has been set; the call trampoline returns
// NULL for it. Lets glue code use early exits without hand-written error plumbing.
struct ErrorAlreadySet {};

// Throws ErrorAlreadySet when the C API signalled failure by returning NULL.
inline PyObject* check(PyObject* result) {
    if (result == nullptr) throw ErrorAlreadySet{};
    return result;
}
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

// An owned (strong) reference, released on every path.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            Py_XDECREF(p_);
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Owned reference to a fresh object; throws ErrorAlreadySet when creation failed.
inline Ref own(PyObject* fresh) { return Ref::steal(check(fresh)); }

}  // namespace qx::py
