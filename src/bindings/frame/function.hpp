#pragma once
// Declaring a Python-visible function: one typed C++ callable plus its text signature.
//
//   void project_distance_constraints(Object pos_xy, ..., float sub_dt, float eps);
//   function<&project_distance_constraints>(
//       "project_distance_constraints(pos_xy, ..., sub_dt, eps)", "Description.")
//
// The parameter types choose the converters (frame/convert.hpp), the signature gives the
// name, the parameter names, defaults and the docstring's first line. The generated
// trampoline parses the call, converts every argument in order (wrapping TypeErrors with the
// parameter name), runs the callable and turns its result or C++ exception into Python.
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "frame/convert.hpp"
#include "frame/errors.hpp"
#include "frame/python.hpp"
#include "frame/signature.hpp"

namespace qx::py {

// Turning a callable's result into a new reference.
inline PyObject* to_python(Ref r) { return r.release(); }
inline PyObject* to_python(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_python(float v) { return PyFloat_FromDouble(v); }
inline PyObject* to_python(const std::string& s) { return PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }
template <class Int>
    requires std::is_integral_v<Int>
PyObject* to_python(Int v) {
    if constexpr (std::is_signed_v<Int>) return PyLong_FromLongLong(v);
    else return PyLong_FromUnsignedLongLong(v);
}

// A callable that returns a value of a bound class hands back a new instance of it.
template <class T>
class Class;

template <class R>
PyObject* result_to_python(R&& r) {
    if constexpr (requires { to_python(std::forward<R>(r)); }) return to_python(std::forward<R>(r));
    else return Class<std::remove_cvref_t<R>>::wrap(std::forward<R>(r));
}

namespace detail {

// Converts slots[i] into the i-th value; a TypeError names the parameter.
template <class Tuple, std::size_t... I>
bool convert_all(const Signature& sig, PyObject* const* slots, Tuple& values, std::index_sequence<I...>) {
    [[maybe_unused]] auto one = [&](auto index, auto& value) {
        using T = std::remove_reference_t<decltype(value)>;
        PyObject* slot = slots[decltype(index)::value];
        if (slot == nullptr && !accepts_absent<T>) {
            PyErr_Format(PyExc_SystemError, "%s: parameter without a usable default", sig.description().c_str());
            return false;
        }
        if (Converter<T>::convert(slot, value)) return true;
        wrap_argument_type_error(sig[decltype(index)::value].name.c_str());
        return false;
    };
    return (one(std::integral_constant<std::size_t, I>{}, std::get<I>(values)) && ...);
}

// Runs the callable with C++ exceptions turned into Python ones.
template <class Call>
PyObject* run(Call&& call) noexcept {
    try {
        using R = decltype(call());
        if constexpr (std::is_void_v<R>) {
            call();
            Py_RETURN_NONE;
        } else {
            return result_to_python(call());
        }
    } catch (...) {
        return set_error_from_current_exception();
    }
}

template <class... A>
using Values = std::tuple<std::remove_cvref_t<A>...>;

}  // namespace detail

// The trampoline and static state of one bound module function.
template <auto Fn, class = decltype(Fn)>
struct FunctionBinding;

template <auto Fn, class R, class... A>
struct FunctionBinding<Fn, R (*)(A...)> {
    static inline Signature signature;
    static inline std::string doc;
    static constexpr std::size_t arity = sizeof...(A);

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        PyObject* slots[arity + 1];
        if (!signature.bind(args, nargs, kwnames, slots)) return nullptr;
        detail::Values<A...> values;
        if (!detail::convert_all(signature, slots, values, std::index_sequence_for<A...>{})) return nullptr;
        return detail::run([&]() -> R { return std::apply(Fn, std::move(values)); });
    }

    static PyObject* call_noargs(PyObject*, PyObject*) {
        if constexpr (arity == 0) return detail::run([&]() -> R { return Fn(); });
        else return nullptr;
    }
};

// What the module builder needs to create a built-in function object.
struct FunctionDecl {
    PyMethodDef* def;
    // Parses the signature on first use and checks it against the callable's arity; throws
    // ErrorAlreadySet (SystemError) for a declaration that does not match its callable.
    void (*prepare)();
};

// Docstring: the text signature, "--", an empty line, then the description.
std::string make_docstring(std::string_view text_signature, std::string_view description);

// Raises SystemError for a signature whose parameter count differs from the callable's.
void check_arity(const Signature& sig, std::size_t arity);

template <auto Fn>
FunctionDecl function(const char* text_signature, const char* description) {
    using B = FunctionBinding<Fn>;
    static PyMethodDef def{};
    static const char* const text = text_signature;
    static const char* const desc = description;
    return FunctionDecl{&def, [] {
        if (def.ml_name != nullptr) return;
        B::signature.parse(text);
        check_arity(B::signature, B::arity);
        B::doc = make_docstring(text, desc);
        def.ml_doc = B::doc.c_str();
        if constexpr (B::arity == 0) {
            def.ml_meth = &B::call_noargs;
            def.ml_flags = METH_NOARGS;
        } else {
            def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&B::call));
            def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
        }
        def.ml_name = B::signature.name().c_str();
    }};
}

}  // namespace qx::py
