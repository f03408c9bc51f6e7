#pragma once
// One converter per argument form. Converter<T>::convert(object, out) returns false with a
// Python exception set; the call trampoline wraps TypeErrors with the parameter name. The
// C++ parameter type of a bound function selects its converter:
//   float / double         f32 / f64 float
//   uint64_t               count (unsigned 64-bit)
//   uint32_t, int32_t,
//   uint8_t                integers checked against the element range
//   bool                   bool or the array library's boolean scalar, never int
//   Bytes, ByteArray       bytes form, bytearray form
//   Object                 anything (buffer-form arguments, requested later by the glue)
//   std::optional<T>       a parameter whose default is "...": absent gives nullopt
//   std::vector<T>         list argument: any sequence except str, items converted in order
//   std::tuple<A...>       a tuple of exactly that many items (TupleConverter for structs)
//   InstanceOf<T>          an instance of one of the module's classes (frame/heap_type.hpp)
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/arrays.hpp"
#include "frame/python.hpp"

namespace qx::py {

template <class T>
struct Converter;

// "'{}' object cannot be converted to '{}'", the message of every type mismatch.
bool set_cannot_convert(PyObject* object, const char* target);

template <>
struct Converter<double> {
    static bool convert(PyObject* o, double& out) {
        if (PyFloat_CheckExact(o)) {
            out = PyFloat_AS_DOUBLE(o);
            return true;
        }
        out = PyFloat_AsDouble(o);
        return !(out == -1.0 && PyErr_Occurred());
    }
};

template <>
struct Converter<float> {
    static bool convert(PyObject* o, float& out) {
        double d;
        if (!Converter<double>::convert(o, d)) return false;
        out = static_cast<float>(d);  // nearest; beyond the f32 range gives an infinity
        return true;
    }
};

// Reads an int (or an object with __index__) as a signed 64-bit value; the interpreter's
// own TypeError or OverflowError otherwise.
bool index_as_i64(PyObject* o, long long& out);

template <>
struct Converter<uint64_t> {
    static bool convert(PyObject* o, uint64_t& out);
};

// u32 / i32 / u8: through i64, then the element's range.
template <class Int>
struct RangedInt {
    static bool convert(PyObject* o, Int& out) {
        long long v;
        if (!index_as_i64(o, v)) return false;
        if (v < static_cast<long long>(std::numeric_limits<Int>::min()) ||
            v > static_cast<long long>(std::numeric_limits<Int>::max())) {
            PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
            return false;
        }
        out = static_cast<Int>(v);
        return true;
    }
};
template <>
struct Converter<uint32_t> : RangedInt<uint32_t> {};
template <>
struct Converter<int32_t> : RangedInt<int32_t> {};
template <>
struct Converter<uint8_t> : RangedInt<uint8_t> {};

template <>
struct Converter<bool> {
    static bool convert(PyObject* o, bool& out);
};

template <>
struct Converter<Bytes> {
    static bool convert(PyObject* o, Bytes& out) {
        if (!PyBytes_Check(o)) return set_cannot_convert(o, "PyBytes");
        out.object = o;
        return true;
    }
};

template <>
struct Converter<ByteArray> {
    static bool convert(PyObject* o, ByteArray& out) {
        if (!PyByteArray_Check(o)) return set_cannot_convert(o, "PyByteArray");
        out.object = o;
        return true;
    }
};

template <>
struct Converter<Object> {
    static bool convert(PyObject* o, Object& out) {
        out.object = o;
        return true;
    }
};

// A parameter whose text signature default is "...": absent means "use the kernel's own".
template <class T>
struct Converter<std::optional<T>> {
    static bool convert(PyObject* o, std::optional<T>& out) {
        if (o == nullptr) {
            out.reset();
            return true;
        }
        T value{};
        if (!Converter<T>::convert(o, value)) return false;
        out = std::move(value);
        return true;
    }
};

// List argument. A str is refused (never a sequence of characters); anything else that passes
// the interpreter's sequence check is iterated, and the first item that fails to convert
// ends the conversion with that item's own error.
bool reject_non_sequence(PyObject* o);

template <class T>
struct Converter<std::vector<T>> {
    static bool convert(PyObject* o, std::vector<T>& out) {
        if (!reject_non_sequence(o)) return false;
        if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) out.reserve(std::size_t(Py_SIZE(o)));
        // Iteration, not indexing: an item's own conversion may run Python code that
        // mutates the list, and the iterator keeps every fetched item alive.
        Ref iterator = Ref::steal(PyObject_GetIter(o));
        if (!iterator) return false;
        while (PyObject* item = PyIter_Next(iterator.get())) {
            Ref held = Ref::steal(item);
            T value{};
            if (!Converter<T>::convert(item, value)) return false;
            out.push_back(std::move(value));
        }
        return !PyErr_Occurred();
    }
};

// A tuple (or subclass) of exactly sizeof...(Items) items, each converted by its scalar
// rule, then brace-initialised into T. Glue uses it for small structs taken as tuples:
//   template <> struct Converter<Point> : TupleConverter<Point, float, float> {};
bool check_tuple_length(PyObject* o, std::size_t expected);

template <class T, class... Items>
struct TupleConverter {
    static bool convert(PyObject* o, T& out) {
        if (!check_tuple_length(o, sizeof...(Items))) return false;
        return convert_items(o, out, std::index_sequence_for<Items...>{});
    }

private:
    template <std::size_t... I>
    static bool convert_items(PyObject* o, T& out, std::index_sequence<I...>) {
        std::tuple<Items...> items;
        if (!(Converter<Items>::convert(PyTuple_GET_ITEM(o, I), std::get<I>(items)) && ...)) return false;
        out = T{std::move(std::get<I>(items))...};
        return true;
    }
};

template <class... A>
struct Converter<std::tuple<A...>> : TupleConverter<std::tuple<A...>, A...> {};

// Whether a converter for T accepts an absent argument (a NULL slot).
template <class T>
inline constexpr bool accepts_absent = false;
template <class T>
inline constexpr bool accepts_absent<std::optional<T>> = true;

}  // namespace qx::py
