#pragma once
// String arguments. Only a `str` (or subclass) is accepted; anything else fails with
// "'{}' object cannot be converted to 'PyString'". A str holding lone surrogates has no
// UTF-8 form and fails with the interpreter's UnicodeEncodeError (a ValueError).
//   std::string   a UTF-8 copy
//   Text          a view of the str's own UTF-8 form (cached by the interpreter in the
//                 object, so it stays valid while the argument is alive: for the call)
#include <string>
#include <string_view>

#include "frame/convert.hpp"

namespace qx::py {

struct Text {
    std::string_view view;
};

bool str_as_utf8(PyObject* o, std::string_view& out);

template <>
struct Converter<Text> {
    static bool convert(PyObject* o, Text& out) { return str_as_utf8(o, out.view); }
};

template <>
struct Converter<std::string> {
    static bool convert(PyObject* o, std::string& out) {
        std::string_view view;
        if (!str_as_utf8(o, view)) return false;
        out.assign(view);
        return true;
    }
};

}  // namespace qx::py
