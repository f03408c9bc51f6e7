#pragma once
// Filling a module in registration order. Every registration appends the name to the
// module's `__all__` (created on first use) and sets the attribute, so `__all__` lists the
// names in the order they were added.
#include "frame/function.hpp"
#include "frame/heap_type.hpp"

namespace qx::py {

class ModuleBuilder {
public:
    // Borrows `module` for the builder's lifetime. Every method throws ErrorAlreadySet.
    explicit ModuleBuilder(PyObject* module) : module_(module) {}

    // A built-in function bound to the module (`__self__` is the module, `__module__` its name).
    void add(const FunctionDecl& decl);
    template <std::size_t N>
    void add(const FunctionDecl (&decls)[N]) {
        for (const FunctionDecl& d : decls) add(d);
    }
    // A class: its type object is created on first need and cached for the process.
    void add_class(PyObject* type_object);
    // A constant or a filled submodule, under the given name.
    void add_object(const char* name, Ref value);
    // A filled submodule, under its own module name; not entered in sys.modules.
    void add_submodule(Ref submodule);
    // A fresh module object named `name`, filled completely by `fill` (with its own
    // `__all__`), then added under that name. It is reached only as an attribute.
    template <class Fill>
    void add_submodule(const char* name, Fill&& fill) {
        Ref submodule = own(PyModule_New(name));
        ModuleBuilder inner(submodule.get());
        fill(inner);
        add_submodule(std::move(submodule));
    }

private:
    void append(PyObject* name, PyObject* value);
    PyObject* module_;
};

}  // namespace qx::py
