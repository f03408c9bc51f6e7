/*
 * Out-of-line error helpers for Class<T>: one reports a missing constructor as TypeError naming
 * the type, one refuses property deletion.
 */
#include "frame/heap_type.hpp"

namespace qx::py {

PyObject* set_no_constructor(PyTypeObject* type) {
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
    Py_DECREF(name);
    return nullptr;
}

int reject_attribute_deletion() {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
}

}  // namespace qx::py
