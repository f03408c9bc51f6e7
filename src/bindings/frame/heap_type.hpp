#pragma once
// Classes: heap types built by one helper, all alike. A class wraps a C++ value type T in
// Instance<T>. Its type object is created once per process and cached; it has `object` as
// its only base, is not subclassable (no base-type flag), has no instance dict and no
// weakref slot (so unknown attributes cannot be set), and no cyclic GC.
//
//   Class<Vec3>::define("Vec3", "Vec3(x, y, z)\n--\n\nA 3D vector.")
//       .constructor<&make_vec3>("Vec3(x, y, z)")
//       .property<&get_x, &set_x>("x", "x component")
//       .method<&length>("length($self)", "Length of the vector.")
//       .static_method<&zero>("zero()", "The zero vector.")
//       .binary<&add>(Py_nb_add)        // Vec3 add(const Vec3&, InstanceOf<Vec3>)
//       .unary<&negate>(Py_nb_negative)
//       .repr<&repr_vec3>()             // std::string repr_vec3(const Vec3&)
//       .equality<&same>()              // bool same(const Vec3&, Operand): == and !=
//       .class_attribute<&unit_x>("UNIT_X");  // Vec3 unit_x(): set on the type object
//
// A callable that returns T (by value) gives Python a new instance of the class.
//   PyObject* type = Class<Vec3>::type_object();
//
// A name with dots ("quorix_engine._core.render.Camera3D") gives the class that module
// string; a bare name reports `builtins`.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "frame/function.hpp"

namespace qx::py {

template <class T>
struct Instance {
    PyObject_HEAD
    T value;
};

namespace detail {
// Reads the instance value behind `self`; methods and properties are only reachable on
// instances of their own class, so the cast is exact.
template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<Instance<T>*>(self)->value;
}

template <class F>
struct MethodTraits;
template <class R, class S, class... A>
struct MethodTraits<R (*)(S, A...)> {
    using Self = std::remove_cvref_t<S>;
    using Result = R;
    static constexpr std::size_t arity = sizeof...(A);
};
}  // namespace detail

PyObject* set_no_constructor(PyTypeObject* type);
int reject_attribute_deletion();

template <class T>
class Class {
public:
    // Starts (or restarts, before creation) the declaration of the class.
    static Class& define(const char* qualified_name, const char* doc) {
        static Class instance;
        instance.name_ = qualified_name;
        instance.doc_ = doc;
        const std::string_view q(qualified_name);
        instance.short_name_ = std::string(q.substr(q.rfind('.') == std::string_view::npos ? 0 : q.rfind('.') + 1));
        current_ = &instance;
        return instance;
    }

    // Constructor: Ctor is T(*)(Args...), its signature text is taken from the class
    // docstring's first line. Without a constructor, calling the class raises
    // TypeError "No constructor defined for <name>".
    template <auto Ctor>
    Class& constructor(const char* text_signature) {
        using B = FunctionBinding<Ctor>;
        B::signature.parse(text_signature);
        B::signature.describe_as(short_name_ + ".__new__()");
        check_arity(B::signature, B::arity);
        new_ = [](PyTypeObject* type, PyObject* args, PyObject* kwargs) -> PyObject* {
            PyObject* slots[B::arity + 1];
            if (!B::signature.bind(args, kwargs, slots)) return nullptr;
            return construct<Ctor>(type, slots);
        };
        return *this;
    }

    // Method: Fn is R(*)(T& or const T&, Args...), signature "name($self, a, b)".
    template <auto Fn>
    Class& method(const char* text_signature, const char* description) {
        using Traits = detail::MethodTraits<decltype(Fn)>;
        static Signature sig;
        static std::string doc;
        sig.parse(text_signature, short_name_);
        check_arity(sig, Traits::arity);
        doc = make_docstring(text_signature, description);
        methods_.push_back(PyMethodDef{sig.name().c_str(),
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_call<Fn>)),
                                       METH_FASTCALL | METH_KEYWORDS, doc.c_str()});
        method_signature<Fn>() = &sig;
        return *this;
    }

    // Static method (a class-level constructor): Fn is an ordinary function R(*)(Args...),
    // signature "name(a, b)" without $self.
    template <auto Fn>
    Class& static_method(const char* text_signature, const char* description) {
        using B = FunctionBinding<Fn>;
        static std::string doc;
        B::signature.parse(text_signature, short_name_);
        check_arity(B::signature, B::arity);
        doc = make_docstring(text_signature, description);
        if constexpr (B::arity == 0) {
            methods_.push_back(PyMethodDef{B::signature.name().c_str(), &B::call_noargs, METH_NOARGS | METH_STATIC,
                                           doc.c_str()});
        } else {
            methods_.push_back(PyMethodDef{B::signature.name().c_str(),
                                           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&B::call)),
                                           METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc.c_str()});
        }
        return *this;
    }

    // Binary number-protocol operator (Py_nb_add, Py_nb_multiply, ...): Fn is
    // R(*)(const T&, Operand). The left operand must be an instance of T and the right one
    // must convert to Operand; otherwise the slot returns NotImplemented, so the interpreter
    // tries the reflected operation and raises its usual TypeError. Reflected forms (a T on
    // the right) are therefore never handled.
    template <auto Fn>
    Class& binary(int slot_id) {
        extra_slots_.push_back(PyType_Slot{slot_id, reinterpret_cast<void*>(&binary_slot<Fn>)});
        return *this;
    }

    // Unary number-protocol operator (Py_nb_negative, ...): Fn is R(*)(const T&).
    template <auto Fn>
    Class& unary(int slot_id) {
        extra_slots_.push_back(PyType_Slot{slot_id, reinterpret_cast<void*>(&unary_slot<Fn>)});
        return *this;
    }

    // __repr__: Fn is std::string(*)(const T&).
    template <auto Fn>
    Class& repr() {
        return unary<Fn>(Py_tp_repr);
    }

    // Read-write property; deleting it raises AttributeError "can't delete attribute".
    template <auto Get, auto Set>
    Class& property(const char* name, const char* doc) {
        getset_.push_back(PyGetSetDef{name, &get<Get>, &set<Set>, doc, nullptr});
        return *this;
    }

    // Read-only property.
    template <auto Get>
    Class& readonly(const char* name, const char* doc) {
        getset_.push_back(PyGetSetDef{name, &get<Get>, nullptr, doc, nullptr});
        return *this;
    }

    // A check that runs before every method, property and slot of an instance, before any
    // argument is converted: Guard is void(*)(const T&) and refuses the use by throwing (a
    // value bound to the thread that created it, for example).
    template <auto Guard>
    Class& guard() {
        guard_ = [](const T& value) { Guard(value); };
        return *this;
    }

    // Runs when an instance is destroyed, before T's destructor: Fn is void(*)(T&, PyObject*
    // self). It runs as the type's finalizer, so it may report through the interpreter's
    // unraisable hook with the instance as the object.
    template <auto Fn>
    Class& finalizer() {
        finalizer_ = [](T& value, PyObject* self) { Fn(value, self); };
        extra_slots_.push_back(PyType_Slot{Py_tp_finalize, reinterpret_cast<void*>(&finalize)});
        return *this;
    }

    // == and != through Fn, bool(*)(const T&, Operand): true when equal. A right operand
    // that does not convert to Operand (a TypeError) gives NotImplemented, so Python falls
    // back to identity; <, <=, > and >= always give NotImplemented. Instances become
    // unhashable, as for any class that defines equality without a hash.
    template <auto Fn>
    Class& equality() {
        extra_slots_.push_back(PyType_Slot{Py_tp_richcompare, reinterpret_cast<void*>(&equality_slot<Fn>)});
        return *this;
    }

    // Class attribute set on the type object right after its creation: Fn is R(*)() and its
    // result (a new instance of this class, for enumeration members) converts as a method
    // result does. Evaluated once; the attribute is the same object on every access.
    template <auto Fn>
    Class& class_attribute(const char* name) {
        class_attributes_.push_back(
            ClassAttribute{name, [] { return detail::run([]() -> decltype(Fn()) { return Fn(); }); }});
        return *this;
    }

    // Any other type slot (repr, rich comparison, number protocol...).
    template <class F>
    Class& slot(int id, F* fn) {
        extra_slots_.push_back(PyType_Slot{id, reinterpret_cast<void*>(fn)});
        return *this;
    }

    // The type object, created on first call and cached for the life of the process.
    // Returns a borrowed reference, or NULL with an exception set.
    static PyObject* type_object() {
        if (cached_ != nullptr) return cached_;
        Class& c = *current_;
        c.methods_.push_back(PyMethodDef{});
        c.getset_.push_back(PyGetSetDef{});
        std::vector<PyType_Slot> slots = c.extra_slots_;
        slots.push_back({Py_tp_doc, const_cast<char*>(c.doc_)});
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(c.new_ ? c.new_ : &no_constructor)});
        slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
        if (c.methods_.size() > 1) slots.push_back({Py_tp_methods, c.methods_.data()});
        if (c.getset_.size() > 1) slots.push_back({Py_tp_getset, c.getset_.data()});
        slots.push_back({0, nullptr});
        // A bare name is given the module "builtins" explicitly: the interpreter would
        // otherwise warn and leave __module__ unset. Renaming afterwards keeps the bare
        // name as tp_name, which the interpreter's own messages print.
        const bool bare = std::strchr(c.name_, '.') == nullptr;
        const std::string spec_name = bare ? "builtins." + std::string(c.name_) : std::string(c.name_);
        PyType_Spec type_spec{spec_name.c_str(), int(sizeof(Instance<T>)), 0, Py_TPFLAGS_DEFAULT, slots.data()};
        PyObject* type = PyType_FromSpec(&type_spec);
        if (type != nullptr && bare) {
            PyObject* name = PyUnicode_FromString(c.name_);
            if (name == nullptr || PyObject_SetAttrString(type, "__name__", name) < 0) Py_CLEAR(type);
            Py_XDECREF(name);
        }
        cached_ = type;
        for (const ClassAttribute& a : c.class_attributes_) {
            if (cached_ == nullptr) break;
            PyObject* value = a.make();
            if (value == nullptr || PyObject_SetAttrString(cached_, a.name, value) < 0) Py_CLEAR(cached_);
            Py_XDECREF(value);
        }
        return cached_;
    }

    static bool is_instance(PyObject* o) {
        return cached_ != nullptr && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(cached_));
    }

    // A new instance holding `value`.
    static PyObject* wrap(T value) {
        if (type_object() == nullptr) return nullptr;
        auto* type = reinterpret_cast<PyTypeObject*>(cached_);
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        new (&detail::value_of<T>(self)) T(std::move(value));
        return self;
    }

    static const std::string& short_name() { return current_->short_name_; }

private:
    template <auto Ctor, std::size_t... I>
    static PyObject* construct_impl(PyTypeObject* type, PyObject* const* slots, std::index_sequence<I...>) {
        using B = FunctionBinding<Ctor>;
        typename decltype(values_of(Ctor))::type values;
        if (!detail::convert_all(B::signature, slots, values, std::index_sequence<I...>{})) return nullptr;
        PyObject* self = type->tp_alloc(type, 0);
        if (self == nullptr) return nullptr;
        try {
            new (&detail::value_of<T>(self)) T(std::apply(Ctor, std::move(values)));
        } catch (...) {
            // The value was never constructed: free the raw object without running ~T.
            type->tp_free(self);
            Py_DECREF(type);
            return set_error_from_current_exception();
        }
        return self;
    }
    template <auto Ctor>
    static PyObject* construct(PyTypeObject* type, PyObject* const* slots) {
        return construct_impl<Ctor>(type, slots, std::make_index_sequence<FunctionBinding<Ctor>::arity>{});
    }
    template <class R, class... A>
    static std::type_identity<detail::Values<A...>> values_of(R (*)(A...));

    template <auto Fn>
    static Signature*& method_signature() {
        static Signature* sig = nullptr;
        return sig;
    }

    template <auto Fn>
    static PyObject* method_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return method_call_impl<Fn>(self, args, nargs, kwnames, Fn);
    }
    template <auto Fn, class R, class S, class... A>
    static PyObject* method_call_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                      R (*)(S, A...)) {
        if (!guard_passes(self)) return nullptr;
        const Signature& sig = *method_signature<Fn>();
        PyObject* slots[sizeof...(A) + 1];
        if (!sig.bind(args, nargs, kwnames, slots)) return nullptr;
        detail::Values<A...> values;
        if (!detail::convert_all(sig, slots, values, std::index_sequence_for<A...>{})) return nullptr;
        T& me = detail::value_of<T>(self);
        return detail::run([&]() -> R {
            return std::apply([&](auto&&... v) -> R { return Fn(me, std::move(v)...); }, std::move(values));
        });
    }

    template <auto Fn>
    static PyObject* binary_slot(PyObject* left, PyObject* right) {
        return binary_impl<Fn>(left, right, Fn);
    }
    template <auto Fn, class R, class S, class B>
    static PyObject* binary_impl(PyObject* left, PyObject* right, R (*)(S, B)) {
        if (!is_instance(left)) Py_RETURN_NOTIMPLEMENTED;
        if (!guard_passes(left)) return nullptr;
        std::remove_cvref_t<B> operand{};
        if (!Converter<std::remove_cvref_t<B>>::convert(right, operand)) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        return detail::run([&]() -> R { return Fn(detail::value_of<T>(left), std::move(operand)); });
    }

    template <auto Fn>
    static PyObject* equality_slot(PyObject* self, PyObject* other, int op) {
        return equality_impl<Fn>(self, other, op, Fn);
    }
    template <auto Fn, class S, class B>
    static PyObject* equality_impl(PyObject* self, PyObject* other, int op, bool (*)(S, B)) {
        if ((op != Py_EQ && op != Py_NE) || !is_instance(self)) Py_RETURN_NOTIMPLEMENTED;
        std::remove_cvref_t<B> operand{};
        if (!Converter<std::remove_cvref_t<B>>::convert(other, operand)) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        return detail::run([&] { return Fn(detail::value_of<T>(self), std::move(operand)) == (op == Py_EQ); });
    }

    template <auto Fn>
    static PyObject* unary_slot(PyObject* self) {
        if (!guard_passes(self)) return nullptr;
        return detail::run([&] { return Fn(detail::value_of<T>(self)); });
    }

    template <auto Get>
    static PyObject* get(PyObject* self, void*) {
        if (!guard_passes(self)) return nullptr;
        return detail::run([&] { return Get(detail::value_of<T>(self)); });
    }
    template <auto Set>
    static int set(PyObject* self, PyObject* value, void*) {
        if (!guard_passes(self)) return -1;
        if (value == nullptr) return reject_attribute_deletion();
        return set_impl<Set>(self, value, Set);
    }
    template <auto Set, class S, class V>
    static int set_impl(PyObject* self, PyObject* value, void (*)(S, V)) {
        std::remove_cvref_t<V> converted{};
        if (!Converter<std::remove_cvref_t<V>>::convert(value, converted)) return -1;
        PyObject* r = detail::run([&] { Set(detail::value_of<T>(self), std::move(converted)); });
        if (r == nullptr) return -1;
        Py_DECREF(r);
        return 0;
    }

    static PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) { return set_no_constructor(type); }

    static bool guard_passes(PyObject* self) {
        if (guard_ == nullptr) return true;
        try {
            guard_(detail::value_of<T>(self));
            return true;
        } catch (...) {
            set_error_from_current_exception();
            return false;
        }
    }

    static void finalize(PyObject* self) {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* saved = PyErr_GetRaisedException();
        finalizer_(detail::value_of<T>(self), self);
        PyErr_SetRaisedException(saved);
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        finalizer_(detail::value_of<T>(self), self);
        PyErr_Restore(type, value, traceback);
#endif
    }

    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        // The finalizer may hand the instance to Python code (the unraisable hook), which
        // can keep it alive: then it is not destroyed now.
        if (finalizer_ != nullptr && PyObject_CallFinalizerFromDealloc(self) < 0) return;
        detail::value_of<T>(self).~T();
        type->tp_free(self);
        Py_DECREF(type);  // instances of heap types own a reference to their type
    }

    struct ClassAttribute {
        const char* name;
        PyObject* (*make)();  // a new reference, or NULL with an exception set
    };

    const char* name_ = nullptr;
    const char* doc_ = nullptr;
    std::string short_name_;
    newfunc new_ = nullptr;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getset_;
    std::vector<PyType_Slot> extra_slots_;
    std::vector<ClassAttribute> class_attributes_;
    static inline Class* current_ = nullptr;
    static inline PyObject* cached_ = nullptr;
    static inline void (*guard_)(const T&) = nullptr;
    static inline void (*finalizer_)(T&, PyObject*) = nullptr;
};

// An argument that must be an instance of one of the module's classes.
template <class T>
struct InstanceOf {
    T* value = nullptr;
};

template <class T>
struct Converter<InstanceOf<T>> {
    static bool convert(PyObject* o, InstanceOf<T>& out) {
        if (!Class<T>::is_instance(o)) return set_cannot_convert(o, Class<T>::short_name().c_str());
        out.value = &detail::value_of<T>(o);
        return true;
    }
};

}  // namespace qx::py
