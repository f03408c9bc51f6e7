/*
 * Reads a str argument's UTF-8 form in place; non-str objects fail with the PyString conversion
 * error, and encoding failures propagate.
 */
#include "frame/strings.hpp"

namespace qx::py {

bool str_as_utf8(PyObject* o, std::string_view& out) {
    if (!PyUnicode_Check(o)) return set_cannot_convert(o, "PyString");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) return false;
    out = std::string_view(data, std::size_t(size));
    return true;
}

}  // namespace qx::py
