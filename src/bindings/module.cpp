// Module entry: PyInit__core builds `quorix_engine._core` once per process and returns the
// same object on every later import in the interpreter that imported it first.
#include <atomic>
#include <cstdint>

#include "frame/errors.hpp"
#include "frame/interrupt.hpp"
#include "frame/module_builder.hpp"
#include "registry.hpp"

namespace qx::bindings {
namespace {

// The only process-wide state of the entry point. The interpreter identifier is fixed by the
// first import (compare-and-exchange); the module slot is written under the interpreter lock.
std::atomic<int64_t> first_interpreter{-1};
PyObject* created_module = nullptr;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",  // an empty docstring, not None
    0,
    nullptr,
};

// The module body. Its order is the order of `__all__`; subsystems register themselves in
// their place, so a missing subsystem simply leaves its names out.
void fill_module(PyObject* module) {
    py::ModuleBuilder m(module);
    // Geometry functions (the material baker after them), Vec2, AABB, the node-graph
    // compiler; the LZ4 codec, the uniform-layout functions, the tile cache.
    register_geometry(m);
    register_material_baking(m);
    register_math_2d(m);
    register_node_compiler(m);
    register_lz4(m);
    register_uniform_layout(m);
    register_tile_cache(m);

    // The 3D value classes; then the SDF, rigid-body and collider classes.
    register_math_3d(m);
    register_sdf_scene(m);
    register_rigid(m);
    register_sdf_collider(m);

    // Particle fluid functions, then the softbody functions.
    register_fluid(m);
    register_softbody(m);

    // Software raster functions, then the fluid shading functions.
    register_raster(m);
    register_shading(m);

    // Submodules deferred_cluster, scene_walk and render.
    register_deferred_cluster(m);
    register_scene_walk(m);
    register_render(m);

    // Outside __all__: the internal-failure class, so the package can re-export it.
    py::check_status(PyModule_AddObjectRef(module, "InternalFailure", py::check(py::internal_failure_type())));
}

PyObject* init() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return nullptr;
    int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "quorix_engine._core does not support sub-interpreters: it is only usable from the "
                        "interpreter that imported it first");
        return nullptr;
    }
    if (created_module != nullptr) return Py_NewRef(created_module);

    PyObject* module = PyModule_Create2(&module_def, 1013);
    if (module == nullptr) return nullptr;
    try {
        fill_module(module);
    } catch (...) {
        Py_DECREF(module);
        return py::set_error_from_current_exception();
    }
    if (created_module != nullptr) {  // filled meanwhile by a nested import
        Py_DECREF(module);
        return Py_NewRef(created_module);
    }
    created_module = Py_NewRef(module);
    py::install_interrupt_hook();
    return module;
}

}  // namespace
}  // namespace qx::bindings

PyMODINIT_FUNC PyInit__core() { return qx::bindings::init(); }
