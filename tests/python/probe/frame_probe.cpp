// A test-only extension built from the same frame as _core. It declares what _core does not
// have yet (defaults, "..." parameters, every scalar converter, classes with and without a
// constructor, a class with a module string) so the frame can be tested on its own.
#include <optional>
#include <tuple>
#include <vector>

#include "common/errors.hpp"
#include "frame/module_builder.hpp"

namespace {

using namespace qx::py;

// Py_BuildValue's "d" format takes a double, so each f32 is widened before the call, and the
// result is a two-element tuple of Python floats.
Ref pair(float a, float b) { return own(Py_BuildValue("(dd)", double(a), double(b))); }

// All seven arguments come back in one tuple, so a test can check what each scalar converter
// produced. K, I, i and B match unsigned long long, unsigned int, int and unsigned char, which is
// why count is cast.
Ref scalars(float f32, double f64, uint64_t count, uint32_t u32, int32_t i32, uint8_t u8, bool flag) {
    // "O" passes Py_True or Py_False, so flag comes back as a Python bool rather than an int.
    return own(Py_BuildValue("(ddKIiBO)", double(f32), f64, (unsigned long long)count, u32, i32, u8,
                             flag ? Py_True : Py_False));
}

Ref defaults(int32_t a, int32_t b, double c, std::optional<int32_t> d) {
    // An absent d arrives as an empty optional and comes back as None in the fourth slot.
    if (d) return own(Py_BuildValue("(iidi)", a, b, c, *d));
    return own(Py_BuildValue("(iidO)", a, b, c, Py_None));
}

// List and tuple converters with element types the real module does not combine.
Ref sequences(std::vector<int32_t> values, std::tuple<uint32_t, float> pair, std::vector<std::tuple<bool>> flags) {
    Ref list = own(PyList_New(0));
    // Each PyLong is held by own only until PyList_Append has taken its own reference. A failed
    // append is raised through check_status.
    for (int32_t v : values) check_status(PyList_Append(list.get(), own(PyLong_FromLong(v)).get()));
    // "N" takes over the list's reference, which is why release() is passed instead of get(). "n"
    // matches Py_ssize_t, so flags is returned only as its element count.
    return own(Py_BuildValue("(NIdn)", list.release(), std::get<0>(pair), double(std::get<1>(pair)),
                             Py_ssize_t(flags.size())));
}

// Both return element counts, not byte counts. For example, 12 bytes read as f32 give 3.
uint64_t bytes_f32(Bytes data) { return data.as<float>().size(); }
uint64_t bytearray_u32(ByteArray data) { return data.as<uint32_t>().size(); }

// Writes 1.0 into every element, so tests can see that the caller's memory was aliased.
uint64_t fill_bytearray_f32(ByteArray data) {
    auto s = data.as<float>();
    for (float& v : s) v = 1.0f;
    return s.size();
}

// Each read_ function requests a read-only buffer of its element type and reports only the element
// count. write_f32 asks for a writable view and stores 2.0, a different value from
// fill_bytearray_f32's 1.0.
uint64_t read_f32(Object data) { return Buffer<float>::request(data).readonly().size(); }
uint64_t read_u32(Object data) { return Buffer<uint32_t>::request(data).readonly().size(); }
uint64_t read_u8(Object data) { return Buffer<uint8_t>::request(data).readonly().size(); }
uint64_t write_f32(Object data) {
    auto s = Buffer<float>::request(data).writable();
    for (float& v : s) v = 2.0f;
    return s.size();
}

// Each kind throws a different qx error class, so tests can check how each is mapped to a Python
// exception. Any kind above 2 gives InternalFailure.
void raise_kind(uint32_t kind) {
    switch (kind) {
        case 0: throw qx::InvalidArgument("bad value");
        case 1: throw qx::IndexOutOfRange("bad index");
        case 2: throw qx::BackendFailure("back end failed");
        default: throw qx::InternalFailure("invariant broken");
    }
}

struct Counter {
    int32_t value = 0;
};
Counter make_counter(int32_t start) { return Counter{start}; }
int32_t counter_value(const Counter& c) { return c.value; }
void set_counter_value(Counter& c, int32_t v) { c.value = v; }
// Adds n * times to value and returns the new total. For example, value 3 with add(2, times=4)
// gives 11.
int32_t counter_add(Counter& c, int32_t n, int32_t times) { return c.value += n * times; }

// These types have no members and exist only to be registered. Opaque has no constructor, and
// Dotted's name carries a dotted module path.
struct Opaque {};
struct Dotted {};

// An m_size of 0 means the module keeps no per-module state.
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "_frame_probe", "", 0, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__frame_probe() {
    PyObject* module = PyModule_Create2(&probe_def, 1013);
    if (module == nullptr) return nullptr;
    // Any exception thrown while registering releases the partly built module and sets a Python
    // error, so the import fails instead of returning an incomplete module.
    try {
        ModuleBuilder m(module);
        m.add(function<&pair>("pair(a, b)", "Two f32 values."));
        m.add(function<&scalars>("scalars(f32, f64, count, u32, i32, u8, flag)", "Every scalar converter."));
        m.add(function<&defaults>("defaults(a, b=2, c=0.5, d=...)", "Defaults."));
        m.add(function<&sequences>("sequences(values, pair, flags)", "List and tuple converters."));
        m.add(function<&bytes_f32>("bytes_f32(data)", ""));
        m.add(function<&bytearray_u32>("bytearray_u32(data)", ""));
        m.add(function<&fill_bytearray_f32>("fill_bytearray_f32(data)", ""));
        m.add(function<&read_f32>("read_f32(data)", ""));
        m.add(function<&read_u32>("read_u32(data)", ""));
        m.add(function<&read_u8>("read_u8(data)", ""));
        m.add(function<&write_f32>("write_f32(data)", ""));
        m.add(function<&raise_kind>("raise_kind(kind)", ""));
        Class<Counter>::define("Counter", "Counter(start)\n--\n\nA counter.")
            .constructor<&make_counter>("Counter(start)")
            .property<&counter_value, &set_counter_value>("value", "Current value.")
            .method<&counter_add>("add($self, n, times=1)", "Adds n times `times`.");
        m.add_class(Class<Counter>::type_object());
        Class<Opaque>::define("Opaque", "Opaque()\n--\n\nNo constructor.");
        m.add_class(Class<Opaque>::type_object());
        Class<Dotted>::define("quorix_engine._core.render.Dotted", "A class with a module string.");
        m.add_class(Class<Dotted>::type_object());
        // The callback fills a submodule named inner with its own pair function and a LIMITS tuple
        // of (16, 9, 24).
        m.add_submodule("inner", [](ModuleBuilder& sub) {
            sub.add(function<&pair>("pair(a, b)", "Two f32 values."));
            sub.add_object("LIMITS", own(Py_BuildValue("(iii)", 16, 9, 24)));
        });
        // PyModule_AddObjectRef adds its own reference to the type. check stops a null result
        // before it reaches the module.
        check_status(PyModule_AddObjectRef(module, "InternalFailure", check(internal_failure_type())));
    } catch (...) {
        Py_DECREF(module);
        return set_error_from_current_exception();
    }
    return module;
}
