/*
 * Out-of-line parts of the argument converters: the shared mismatch message, list and tuple shape
 * checks, integer reading through __index__, and bool acceptance. Each returns false with a Python
 * exception set.
 */
#include "frame/convert.hpp"

#include <cstring>

namespace qx::py {

bool set_cannot_convert(PyObject* object, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(object)->tp_name, target);
    return false;
}

bool reject_non_sequence(PyObject* o) {
    // A str passes the sequence check, so it is refused first and text never becomes a list of
    // characters.
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a 'str' object cannot be extracted to a list");
        return false;
    }
    if (!PySequence_Check(o)) return set_cannot_convert(o, "Sequence");
    return true;
}

bool check_tuple_length(PyObject* o, std::size_t expected) {
    if (!PyTuple_Check(o)) return set_cannot_convert(o, "PyTuple");
    if (std::size_t(PyTuple_GET_SIZE(o)) != expected) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length %zu, but got tuple of length %zd", expected,
                     PyTuple_GET_SIZE(o));
        return false;
    }
    return true;
}

bool index_as_i64(PyObject* o, long long& out) {
    if (PyLong_CheckExact(o)) {
        out = PyLong_AsLongLong(o);
        // -1 is also a real value, so only a pending error marks failure, as for an int above
        // 2**63-1.
        return !(out == -1 && PyErr_Occurred());
    }
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) return false;
    out = PyLong_AsLongLong(index);
    Py_DECREF(index);
    return !(out == -1 && PyErr_Occurred());
}

bool Converter<uint64_t>::convert(PyObject* o, uint64_t& out) {
    // An exact int takes a new reference too, so both branches end with the same Py_DECREF.
    PyObject* index = PyLong_CheckExact(o) ? Py_NewRef(o) : PyNumber_Index(o);
    if (index == nullptr) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    // A negative int sets OverflowError here, and the all-ones result 2**64-1 is valid, so only a
    // pending error means failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

namespace {
// The array library's boolean scalar, recognised by its type name so that the module does
// not depend on the library. Older releases call it "numpy.bool_", newer ones "numpy.bool".
bool is_array_library_bool(PyObject* o) {
    const char* name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}
}  // namespace

bool Converter<bool>::convert(PyObject* o, bool& out) {
    if (PyBool_Check(o)) {
        out = (o == Py_True);
        return true;
    }
    // Plain ints, 0 and 1 included, fall through to the mismatch error; only the array library's
    // scalar is read by its truth value.
    if (is_array_library_bool(o)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return set_cannot_convert(o, "PyBool");
}

}  // namespace qx::py
