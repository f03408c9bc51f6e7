"""Valid arguments for fuzz targets that calibration cannot reach by following error messages.

Calibration finds accepted arguments for most targets by itself. Some checks cannot be met
one message at a time (a scene whose node, beam and contact arrays must all agree, an image
large enough to split into rows, a texture that must hold width x height texels): the fuzzer
then fails with the target's name and asks for a builder here.

To add one, map the target's name (as the fuzzer prints it: "_core.name", "render.Class.method",
"_frame_probe.name") to a function of no arguments that returns a fresh list of positional
arguments, or a dict keyed by parameter name. Reuse the fixtures of the target's test file:

    BUILDERS["_core.my_kernel"] = lambda: test_my_subsystem.my_kernel_args()

Fresh objects each call: the fuzzer mutates what it is given. A method's builder gives the
arguments after self; the instance comes from the fuzzer's pool of constructed objects.
"""

import array

import test_shading
import test_softbody_contacts as softbody


def f32(*values):
    return array.array("f", values).tobytes()


BUILDERS = {
    # The scene's node, beam and contact arrays must agree in length and stored indices.
    "_core.quorix_engine_step": lambda: softbody.step_args(softbody.Scene(bodies=2, side=2)),
    "_core.project_node_beam_contacts": lambda: softbody.node_beam_args(),
    "_core.project_node_node_pairs": lambda: softbody.node_node_args(),
    # The texture must hold tex_w x tex_h RGB texels, checked only after the other arrays.
    "_core.rasterize_textured_triangles": lambda: [bytearray(48), 4, 4, f32(0, 0, 3, 0, 0, 3), f32(0, 0, 1, 0, 0, 1),
                                                   bytes(12), 2, 2],
    # Images and grids whose sizes must agree with width, height, nx and ny.
    "_core.draw_droplet_tails_rs": lambda: test_shading.valid_calls()["draw_droplet_tails_rs"],
    "_core.surface_base_shade_rs": lambda: test_shading.valid_calls()["surface_base_shade_rs"],
    "_core.speed_screen_rs": lambda: test_shading.valid_calls()["speed_screen_rs"],
    # A list of int32, a (u32, f32) pair and a list of 1-tuples of bools.
    "_frame_probe.sequences": lambda: [[1, 2, 3], (7, 0.5), [(True,), (False,)]],
}

# Targets that raise by design whatever they are given; the fuzzer still calls them with bad
# values, and fails if one of them ever returns normally.
NEVER_ACCEPTS = {
    "_frame_probe.raise_kind": "raises the exception its argument selects",
}
