#pragma once
// Each subsystem's glue file exposes one function that adds its names to a module, in the
// order they are registered. The module body (module.cpp) calls them in the module's order.
#include "frame/module_builder.hpp"

namespace qx::bindings {

// convex_hull, bounding_box, pixel_edge_points, solve_ik, compute_bone_lengths.
void register_geometry(py::ModuleBuilder& m);
// Vec2, AABB.
void register_math_2d(py::ModuleBuilder& m);
// Vec3, Vec4, Mat4x4, Quaternion.
void register_math_3d(py::ModuleBuilder& m);
// SdfPrimitive, SdfScene.
void register_sdf_scene(py::ModuleBuilder& m);
// BodyType, RigidBody, PhysicsWorld.
void register_rigid(py::ModuleBuilder& m);
// SdfCollider.
void register_sdf_collider(py::ModuleBuilder& m);
// build_neighbour_table, pbf_iter, friction_pass_rs, thermal_step_rs, pbf_step_full.
void register_fluid(py::ModuleBuilder& m);
void register_softbody(py::ModuleBuilder& m);
void register_raster(py::ModuleBuilder& m);
void register_shading(py::ModuleBuilder& m);

}  // namespace qx::bindings
