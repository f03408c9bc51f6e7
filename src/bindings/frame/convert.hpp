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
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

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

// Whether a converter for T accepts an absent argument (a NULL slot).
template <class T>
inline constexpr bool accepts_absent = false;
template <class T>
inline constexpr bool accepts_absent<std::optional<T>> = true;

}  // namespace qx::py
