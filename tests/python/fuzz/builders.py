"""Valid arguments for fuzz targets, by target name.

Every module function has an entry: test_bad_input.py substitutes bad values into it, one
argument at a time, and the fuzzer draws half of its calls from it. For other targets
(constructors, methods, properties) an entry is needed only where calibration cannot reach
accepted arguments by following error messages (a scene whose node, beam and contact arrays
must all agree, an image large enough to split into rows, a texture that must hold
width x height texels): the fuzzer then fails with the target's name and asks for a builder.

To add one, map the target's name as the fuzzer prints it ("_core.name" for a function,
"scene_walk.name" in a submodule, "_core.Class()" for a constructor, "_core.Class.method",
"_core.Class.prop =" for a property) to a function of no arguments that returns a list of
positional arguments, or a dict keyed by parameter name. Reuse the fixtures of the target's
test file:

    BUILDERS["_core.my_kernel"] = lambda: test_my_subsystem.my_kernel_args()

The fuzzer calls a builder once and deep-copies the result for every call (kernels write into
their arrays); test_bad_input.py calls it for every case. A method's builder gives the arguments
after self; the instance comes from the fuzzer's pool of constructed objects.
"""

import array

from quorix_engine._core import deferred_cluster, lz4_compress, scene_walk

import test_fluid
import test_shading
import test_softbody_contacts as softbody


def f32(*values):
    return array.array("f", values)


def u32(*values):
    return array.array("I", values)


def by_name(calls):
    """Builders for every entry of a test file's table of valid calls (a function returning a
    dict of name -> positional arguments, or an iterable of pairs), each built afresh."""
    return {f"_core.{name}": (lambda name=name: list(dict(calls())[name])) for name in dict(calls())}


BUILDERS = {
    # Fluid and shading kernels: the valid calls of their test files.
    **by_name(test_fluid.valid_calls),
    **by_name(test_shading.valid_calls),
    # Softbody: the scene's node, beam and contact arrays must agree in length and stored indices.
    "_core.project_distance_constraints": lambda: [f32(0, 0, 1, 0), f32(1, 1), u32(0), u32(1), f32(1), f32(1),
                                                   bytearray(1), f32(1, 1), 0.01, 1e-6],
    "_core.apply_plasticity": lambda: [f32(0, 0, 1, 0), f32(1), u32(0), u32(1), f32(0.1), f32(1), bytearray(1), 0.01,
                                       1e-6],
    "_core.mark_breaks": lambda: [f32(0, 0, 1, 0), f32(1), u32(0), u32(1), f32(0.5), bytearray(1), 1e-6],
    "_core.build_contact_pairs": lambda: list(softbody.pairs_positional(softbody.Scene(bodies=2, side=2))),
    "_core.quorix_engine_step": lambda: softbody.step_args(softbody.Scene(bodies=2, side=2)),
    "_core.project_node_beam_contacts": lambda: softbody.node_beam_args(),
    "_core.project_node_node_pairs": lambda: softbody.node_node_args(),
    # Geometry.
    "_core.convex_hull": lambda: [[(0.0, 0.0), (1.0, 0.0), (0.0, 1.0)]],
    "_core.bounding_box": lambda: [[(0.0, 0.0), (1.0, 2.0)]],
    "_core.pixel_edge_points": lambda: [[1.0, 0.0, 1.0, 1.0], 4, 1, 0, 0.5, 2],
    "_core.solve_ik": lambda: [[(0.0, 0.0), (1.0, 0.0), (2.0, 0.0)], (1.0, 1.0), [1.0, 1.0], 10, 0.001],
    "_core.compute_bone_lengths": lambda: [[(0.0, 0.0), (3.0, 4.0)]],
    # Material graphs: documents as text, channel lists as (name, type) pairs.
    "_core.bake_material_constants": lambda: ["nodes: [{type: ConstColorNode, params: {r: 0.5}}]"],
    "_core.compile_node_graph": lambda: ['{"nodes": [{"id": "u", "type": "UV"}, {"id": "f", "type": "FinalColor"}], '
                                         '"edges": [{"from_node": "u", "from_port": "uv", "to_node": "f", '
                                         '"to_port": "color"}]}'],
    "_core.compute_layout": lambda: [[("a", "vec3f"), ("b", "f32")]],
    "_core.generate_wgsl_struct": lambda: ["Params", [("a", "vec3f"), ("b", "f32")]],
    # Raster: 4 x 4 RGB images.
    "_core.rasterize_lines": lambda: [bytearray(48), 4, 4, *(f32(v).tobytes() for v in (0, 0, 3, 3)), bytes(3), 2],
    "_core.rasterize_circles": lambda: [bytearray(48), 4, 4, f32(1).tobytes(), f32(1).tobytes(), bytes(3), 1],
    "_core.box_blur_rgb": lambda: [bytearray(48), 4, 4, 1],
    "_core.post_process_rgb": lambda: [bytearray(48), 4, 4, 1, 0.5, 0.1, 1.0, 2.2],
    "_core.alpha_composite_rgb": lambda: [bytearray(48), bytes(range(64)), 4, 4],
    # The texture must hold tex_w x tex_h RGB texels, checked only after the other arrays.
    "_core.rasterize_textured_triangles": lambda: [bytearray(48), 4, 4, f32(0, 0, 3, 0, 0, 3).tobytes(),
                                                   f32(0, 0, 1, 0, 0, 1).tobytes(), bytes(12), 2, 2],
    # Codec, lights and transforms.
    "_core.lz4_compress": lambda: [b"tile " * 20],
    "_core.lz4_decompress": lambda: [bytes(lz4_compress(b"tile " * 20))],
    "deferred_cluster.cluster_lights": lambda: [[deferred_cluster.Light(0.0, 0.0, -5.0), (1.0, 2.0, -20.0)], None,
                                                (1920, 1080), (4, 3, 5)],
    "deferred_cluster.default_cluster_count": lambda: [],
    "deferred_cluster.LightClusterTable.cluster_at": lambda: [0, 0, 0],
    "scene_walk.walk_transforms": lambda: [[scene_walk.Transform3D(), scene_walk.Transform3D(px=1.0)], [-1, 0]],
    # Render: small frames (a renderer's frame size is fixed at construction).
    "render.Camera3D()": lambda: [(0.0, 1.0, 2.0), (0.0, 0.0, 0.0), (0.0, 1.0, 0.0), 45.0, 1.5, 0.1, 100.0],
    "render.RenderScene.add_cube_at": lambda: [(1.0, 2.0, 3.0), 0.5, 1, 2],
    "render.Renderer()": lambda: [4, 3, "vesk"],
    "render.VcrPipeline()": lambda: ["compat"],
    # The frame's test extension: a list of int32, a (u32, f32) pair and a list of 1-tuples of bools.
    "_frame_probe.sequences": lambda: [[1, 2, 3], (7, 0.5), [(True,), (False,)]],
}
# Targets that raise by design whatever they are given; the fuzzer still calls them with bad
# values, and fails if one of them ever returns normally.
NEVER_ACCEPTS = {
    **{f"render.{cls}.{prop} =": "a read-only property"
       for cls, props in (("Camera3D", ("position", "target", "fov_y_deg", "aspect")), ("RenderScene", ("item_count",)),
                          ("Renderer", ("size",)), ("VcrPipeline", ("preset", "k_slots", "res_scale", "temporal_reuse")))
       for prop in props},
    "_frame_probe.raise_kind": "raises the exception its argument selects",
    # Read-only properties: every assignment is refused.
    **{f"deferred_cluster.LightClusterTable.{name} =": "read-only property"
       for name in ("dims", "total_clusters", "total_assignments", "assignments", "light_cluster_count")},
}
