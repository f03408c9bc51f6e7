/*
 * Registers functions, classes, objects and submodules on a module. Every path ends in append,
 * which records the name in the module's __all__ list and then sets the attribute. Failures throw
 * ErrorAlreadySet with the Python exception left set.
 */
#include "frame/module_builder.hpp"

namespace qx::py {

void ModuleBuilder::append(PyObject* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module_, "__all__");
    // Only a missing attribute means __all__ does not exist yet; any other lookup error
    // propagates.
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
        PyErr_Clear();
        all = check(PyList_New(0));
        if (PyObject_SetAttrString(module_, "__all__", all) < 0) {
            Py_DECREF(all);
            throw ErrorAlreadySet{};
        }
    }
    // Ownership passes to all_ref here, so the early throws below still release the list.
    Ref all_ref = Ref::steal(all);
    if (!PyList_Check(all)) {
        PyErr_SetString(PyExc_TypeError, "__all__ is not a list");
        throw ErrorAlreadySet{};
    }
    check_status(PyList_Append(all, name));
    check_status(PyObject_SetAttr(module_, name, value));
}

void ModuleBuilder::add(const FunctionDecl& decl) {
    decl.prepare();
    Ref module_name = own(PyModule_GetNameObject(module_));
    Ref fn = own(PyCFunction_NewEx(decl.def, module_, module_name.get()));
    // The registered name is read back from the created function object rather than taken from the
    // declaration.
    Ref name = own(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!PyUnicode_Check(name.get())) {
        PyErr_SetString(PyExc_TypeError, "function __name__ is not a string");
        throw ErrorAlreadySet{};
    }
    append(name.get(), fn.get());
}

void ModuleBuilder::add_class(PyObject* type_object) {
    check(type_object);
    Ref name = own(PyObject_GetAttrString(type_object, "__name__"));
    append(name.get(), type_object);
}

void ModuleBuilder::add_object(const char* name, Ref value) {
    Ref key = own(PyUnicode_FromString(name));
    append(key.get(), value.get());
}

void ModuleBuilder::add_submodule(Ref submodule) {
    Ref name = own(PyModule_GetNameObject(submodule.get()));
    append(name.get(), submodule.get());
}

}  // namespace qx::py
