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

void set_message(PyObject* type, std::string_view message) noexcept {
    // Control characters other than tab and newline are written as \xNN: a NUL would end the
    // text early anywhere it is read as a C string, and the others only garble a terminal.
    std::string text;
    try {
        text.reserve(message.size() + 16);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return;
    }
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) {
            constexpr char hex[] = "0123456789abcdef";
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 15];
        } else {
            text += c;
        }
    }
    PyObject* value = PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
    if (value == nullptr) return;
    PyErr_SetObject(type, value);
    Py_DECREF(value);
}

void raise(PyObject* type, std::string_view message) {
    set_message(type, message);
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
        set_message(PyExc_ValueError, e.message());
    } catch (const qx::IndexOutOfRange& e) {
        set_message(PyExc_IndexError, e.message());
    } catch (const qx::BackendFailure& e) {
        set_message(PyExc_RuntimeError, e.message());
    } catch (const qx::OutOfMemory& e) {
        set_message(PyExc_MemoryError, e.message());
    } catch (const qx::Interrupted&) {
        // The signal handler's exception is already pending; keep it.
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const qx::Failure& e) {
        // InternalFailure is an internal failure,
        if (PyObject* type = internal_failure_type()) set_message(type, e.message());
    } catch (const std::exception& e) {
        // and so is anything a kernel did not expect.
        if (PyObject* type = internal_failure_type()) set_message(type, e.what());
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
