#pragma once
// Arguments taken as the container object itself, after an exact type test (subclasses
// accepted), for glue that reads the items by its own rules:
//   ListObject    a list, else "'{}' object cannot be converted to 'PyList'"
//   TupleObject   a tuple, else "'{}' object cannot be converted to 'PyTuple'"
#include "frame/convert.hpp"

namespace qx::py {

struct ListObject {
    PyObject* object = nullptr;
};
struct TupleObject {
    PyObject* object = nullptr;
};

template <>
struct Converter<ListObject> {
    static bool convert(PyObject* o, ListObject& out) {
        if (!PyList_Check(o)) return set_cannot_convert(o, "PyList");
        out.object = o;
        return true;
    }
};

template <>
struct Converter<TupleObject> {
    static bool convert(PyObject* o, TupleObject& out) {
        if (!PyTuple_Check(o)) return set_cannot_convert(o, "PyTuple");
        out.object = o;
        return true;
    }
};

}  // namespace qx::py
