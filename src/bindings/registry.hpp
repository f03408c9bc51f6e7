#pragma once
// Each subsystem's glue file exposes one function that adds its names to a module, in the
// order they are registered. The module body (module.cpp) calls them in the module's order.
#include "frame/module_builder.hpp"

namespace qx::bindings {

void register_softbody(py::ModuleBuilder& m);

}  // namespace qx::bindings
