#pragma once
// Call parsing driven by a text signature such as "solve_ik(chain_positions, target,
// lengths, max_iter=10, tolerance=0.001)". The signature is the one declaration of a
// function's name, parameter names and defaults; the parser produces the interpreter-style
// messages for every malformed call.
#include <string>
#include <string_view>
#include <vector>

#include "frame/python.hpp"

namespace qx::py {

// Signatures live as long as the process (like the function objects that use them), so
// their Python objects are strong references that are deliberately never released: static
// destructors run after the interpreter has finalized.
struct Parameter {
    std::string name;
    PyObject* interned_name = nullptr;  // for the pointer-equality fast path of keyword matching
    PyObject* default_value = nullptr;  // NULL when required, or for a "..." default
    bool has_default = false;           // "..." defaults have no value: the converter gets NULL
};

class Signature {
public:
    // Parses `text`. `owner` is the class name for methods (the description then reads
    // "Class.name()"), empty for module functions. Throws ErrorAlreadySet on a malformed
    // declaration (a programming error, surfaced at import).
    void parse(std::string_view text, std::string_view owner = {});

    // Constructors are described as "Class.__new__()" in call-parsing messages.
    void describe_as(std::string description) { description_ = std::move(description); }

    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    std::size_t size() const { return params_.size(); }
    const Parameter& operator[](std::size_t i) const { return params_[i]; }
    bool is_method() const { return is_method_; }

    // Fills slots[0..size()) with borrowed references from a vectorcall (positional
    // arguments, then the values of `kwnames`), defaults for omitted optional parameters and
    // NULL for omitted "..." parameters. Returns false with TypeError set on a bad call.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) const;

    // The same from a tuple and a keyword dict (constructors: tp_new).
    bool bind(PyObject* args, PyObject* kwargs, PyObject** slots) const;

private:
    template <class ForEachKeyword>
    bool bind_impl(PyObject* const* args, Py_ssize_t nargs, ForEachKeyword&& keywords, PyObject** slots) const;
    Py_ssize_t find(PyObject* keyword) const;

    std::string name_, description_;
    std::vector<Parameter> params_;
    std::size_t required_ = 0;
    bool is_method_ = false;
};

}  // namespace qx::py
