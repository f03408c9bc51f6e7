#include "frame/errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "common/errors.hpp"
#include "common/interrupt.hpp"

namespace qx::py {

PyObject* internal_failure_type() {
    // Written once under the interpreter lock and never freed: the class lives as long as
    // the process, like the module that exposes it.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "quorix_engine.InternalFailure",
            "Raised when an internal invariant of a kernel does not hold (for example an index "
            "stored in an array that points outside the arrays). Derives from BaseException.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

void raise(PyObject* type, std::string_view message) {
    PyErr_SetString(type, std::string(message).c_str());
    throw ErrorAlreadySet{};
}

void raise_internal_failure(std::string_view message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) throw ErrorAlreadySet{};
    raise(type, message);
}

PyObject* set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorAlreadySet&) {
    } catch (const qx::InvalidArgument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const qx::IndexOutOfRange& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const qx::BackendFailure& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const qx::OutOfMemory& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const qx::Interrupted&) {
        // The signal handler's exception is already pending; keep it.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        // InternalFailure, and anything a kernel did not expect, is an internal failure.
        if (PyObject* type = internal_failure_type()) PyErr_SetString(type, e.what());
    } catch (...) {
        if (PyObject* type = internal_failure_type()) PyErr_SetString(type, "unknown C++ exception");
    }
    return nullptr;
}

bool clear_ordinary_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    return true;
}

void wrap_argument_type_error(const char* parameter_name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* original = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject* original = value;
#endif
    if (original == nullptr) return;
    if (!PyErr_GivenExceptionMatches(original, PyExc_TypeError)) {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(original);
#else
        PyErr_Restore(Py_NewRef(PyExceptionInstance_Class(original)), original, nullptr);
#endif
        return;
    }
    PyObject* text = PyObject_Str(original);
    if (text == nullptr) {
        Py_DECREF(original);
        return;
    }
    PyObject* cause = PyException_GetCause(original);  // new reference or NULL
    PyObject* wrapped = PyObject_CallFunction(PyExc_TypeError, "N",
                                              PyUnicode_FromFormat("argument '%s': %U", parameter_name, text));
    Py_DECREF(text);
    Py_DECREF(original);
    if (wrapped == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    if (cause != nullptr) PyException_SetCause(wrapped, cause);  // steals cause
    PyErr_SetObject(PyExc_TypeError, wrapped);
    Py_DECREF(wrapped);
}

}  // namespace qx::py
