#pragma once
// Each subsystem's glue file exposes one function that adds its names to a module, in the
// order they are registered. The module body (module.cpp) calls them in the module's order.
#include "frame/module_builder.hpp"

namespace qx::bindings {

// convex_hull, bounding_box, pixel_edge_points, solve_ik, compute_bone_lengths.
void register_geometry(py::ModuleBuilder& m);
// bake_material_constants.
void register_material_baking(py::ModuleBuilder& m);
// Vec2, AABB.
void register_math_2d(py::ModuleBuilder& m);
// compile_node_graph.
void register_node_compiler(py::ModuleBuilder& m);
// lz4_compress, lz4_decompress.
void register_lz4(py::ModuleBuilder& m);
// compute_layout, generate_wgsl_struct.
void register_uniform_layout(py::ModuleBuilder& m);
// TileCache.
void register_tile_cache(py::ModuleBuilder& m);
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
// The deferred_cluster submodule: Light, LightClusterTable, cluster_lights,
// default_cluster_count, DEFAULT_DIMS.
void register_deferred_cluster(py::ModuleBuilder& m);
// The scene_walk submodule: Transform3D, walk_transforms.
void register_scene_walk(py::ModuleBuilder& m);
// The render submodule: Camera3D, RenderScene, Renderer, VcrPipeline.
void register_render(py::ModuleBuilder& m);

}  // namespace qx::bindings
