/*
 * Turns a text signature such as "name($self, a, b=0)" into parameters with optional defaults,
 * then binds call arguments to them. Both bind overloads, vectorcall and tuple-plus-dict, feed
 * bind_impl. It places the positional arguments, fills keywords by name, reports missing required
 * ones and finally substitutes defaults, leaving one borrowed or NULL entry per parameter in
 * slots.
 */
#include "frame/signature.hpp"

#include <string>

namespace qx::py {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

[[noreturn]] void bad_declaration(std::string_view text) {
    PyErr_Format(PyExc_SystemError, "malformed text signature: %s", std::string(text).c_str());
    throw ErrorAlreadySet{};
}

// A default literal becomes the Python object an omitted argument stands for.
Ref parse_default(std::string_view literal) {
    const std::string s(literal);
    // Text with no '.', 'e' or 'E', or starting with "0x", is tried first as a base-10 integer, so
    // "3" gives int 3 while "0.5" or "1e3" go straight to float.
    if (s.find_first_of(".eE") == std::string::npos || s.rfind("0x", 0) == 0) {
        if (PyObject* v = PyLong_FromString(s.c_str(), nullptr, 10)) return Ref::steal(v);
        PyErr_Clear();
    }
    Ref text = own(PyUnicode_FromString(s.c_str()));
    return own(PyFloat_FromString(text.get()));
}

const char* plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

}  // namespace

// description_ names the callable in error messages: owner "Vec3" with text "length($self)" gives
// "Vec3.length()", and no owner gives "length()".
void Signature::parse(std::string_view text, std::string_view owner) {
    const auto open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')') bad_declaration(text);
    name_ = std::string(text.substr(0, open));
    description_ = owner.empty() ? name_ + "()" : std::string(owner) + "." + name_ + "()";
    std::string_view list = text.substr(open + 1, text.size() - open - 2);
    params_.clear();
    required_ = 0;
    while (!trim(list).empty()) {
        const auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        // $self marks a method and takes no slot, so slot indices count only the explicit
        // parameters.
        if (item == "$self") {
            is_method_ = true;
            continue;
        }
        Parameter p;
        const auto eq = item.find('=');
        p.name = std::string(trim(item.substr(0, eq)));
        if (eq != std::string_view::npos) {
            p.has_default = true;
            const std::string_view literal = trim(item.substr(eq + 1));
            // A "..." default keeps has_default but leaves default_value NULL, so an omitted
            // argument reaches the caller as NULL.
            if (literal != "...") p.default_value = parse_default(literal).release();
        } else {
            // Required parameters must precede optional ones, so the indices below required_ are
            // exactly the required parameters, as bind_impl assumes.
            if (required_ != params_.size()) bad_declaration(text);  // required after optional
            ++required_;
        }
        p.interned_name = own(PyUnicode_InternFromString(p.name.c_str())).release();
        params_.push_back(std::move(p));
    }
}

// Pointer identity cheaply matches the usual interned keyword strings; string comparison catches
// the rest. -1 means no parameter has that name.
Py_ssize_t Signature::find(PyObject* keyword) const {
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (params_[i].interned_name == keyword) return Py_ssize_t(i);
    for (std::size_t i = 0; i < params_.size(); ++i)
        if (PyUnicode_Compare(params_[i].interned_name, keyword) == 0) return Py_ssize_t(i);
    PyErr_Clear();  // a comparison with a non-str keyword cannot happen, but never leak it
    return -1;
}

template <class ForEachKeyword>
bool Signature::bind_impl(PyObject* const* args, Py_ssize_t nargs, ForEachKeyword&& keywords,
                          PyObject** slots) const {
    const std::size_t total = params_.size();
    // The message follows Python's own wording: three arguments given to "f(a, b=1)" read "takes
    // from 1 to 2 positional arguments but 3 were given".
    if (std::size_t(nargs) > total) {
        const char* verb = nargs == 1 ? "was" : "were";
        if (required_ == total) {
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                         description_.c_str(), total, nargs, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                         description_.c_str(), required_, total, nargs, verb);
        }
        return false;
    }
    // Slots past the positional ones start NULL, which is how a duplicate keyword and a missing
    // argument are detected.
    for (std::size_t i = 0; i < total; ++i) slots[i] = i < std::size_t(nargs) ? args[i] : nullptr;

    const bool keywords_ok = keywords([&](PyObject* key, PyObject* value) {
        const Py_ssize_t i = find(key);
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", description_.c_str(), key);
            return false;
        }
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", description_.c_str(),
                         params_[i].name.c_str());
            return false;
        }
        slots[i] = value;
        return true;
    });
    if (!keywords_ok) return false;

    // Missing names are joined as Python does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < required_; ++i)
        if (slots[i] == nullptr) missing.push_back(&params_[i].name);
    if (!missing.empty()) {
        std::string names;
        for (std::size_t k = 0; k < missing.size(); ++k) {
            if (k > 0) names += missing.size() == 2 ? " and " : (k + 1 == missing.size() ? ", and " : ", ");
            names += "'" + *missing[k] + "'";
        }
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", description_.c_str(),
                     missing.size(), plural(missing.size(), "argument", "arguments"), names.c_str());
        return false;
    }
    // Optional slots that are still empty take the signature's default, borrowed.
    for (std::size_t i = required_; i < total; ++i)
        if (slots[i] == nullptr) slots[i] = params_[i].default_value;  // NULL for "..."
    return true;
}

bool Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const {
    // PyVectorcall_NARGS drops the offset flag from nargs; the keyword values follow the
    // positional ones in args, in kwnames order.
    nargs = PyVectorcall_NARGS(nargs);
    return bind_impl(args, nargs, [&](auto&& visit) {
        const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            if (!visit(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
        return true;
    }, slots);
}

bool Signature::bind(PyObject* args, PyObject* kwargs, PyObject** slots) const {
    return bind_impl(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), [&](auto&& visit) {
        if (kwargs == nullptr) return true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!visit(key, value)) return false;
        return true;
    }, slots);
}

}  // namespace qx::py
