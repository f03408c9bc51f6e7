"""Module entry and registration of quorix_engine._core."""

import importlib
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import quorix_engine
from quorix_engine import _core

# Every top-level name in registration order, subsystems not yet built included: at every
# stage __all__ must be this list restricted to what exists.
TOP_LEVEL = """
convex_hull bounding_box pixel_edge_points solve_ik compute_bone_lengths bake_material_constants
Vec2 AABB compile_node_graph lz4_compress lz4_decompress compute_layout generate_wgsl_struct
TileCache Vec3 Vec4 Mat4x4 Quaternion SdfPrimitive SdfScene BodyType RigidBody PhysicsWorld
SdfCollider build_neighbour_table pbf_iter friction_pass_rs thermal_step_rs pbf_step_full
project_distance_constraints apply_plasticity mark_breaks build_contact_pairs
project_node_beam_contacts project_node_node_pairs quorix_engine_step rasterize_lines
rasterize_circles box_blur_rgb post_process_rgb alpha_composite_rgb rasterize_textured_triangles
turbulence_foam_rs refraction_warp_rs godrays_rs specular_pass_rs draw_droplet_tails_rs
alpha_composite_hdr_rs post_process_hdr_rs rasterize_lines_hdr_rs sample_density_grid_rs
surface_base_shade_rs speed_screen_rs extract_isolines_rs deferred_cluster scene_walk render
""".split()

BUILT = ["project_distance_constraints", "apply_plasticity", "mark_breaks"]


def test_all_is_the_registration_order_of_what_exists():
    assert len(TOP_LEVEL) == 57
    assert _core.__all__ == [name for name in TOP_LEVEL if name in _core.__all__]
    assert set(BUILT) <= set(_core.__all__)
    public = {n for n in vars(_core) if not n.startswith("_")} - {"InternalFailure"}
    assert public == set(_core.__all__)


def test_functions_are_bound_to_the_module_with_text_signatures():
    assert _core.__doc__ == ""
    assert _core.__name__ == "quorix_engine._core"
    for name in _core.__all__:
        fn = getattr(_core, name)
        if callable(fn) and type(fn).__name__ == "builtin_function_or_method":
            assert fn.__self__ is _core
            assert fn.__module__ == "quorix_engine._core"
            assert fn.__name__ == name
            assert fn.__text_signature__.startswith("(")
    assert _core.mark_breaks.__text_signature__ == "(pos_xy, rest_length, node_a, node_b, break_strain, broken, eps)"


def test_repeated_import_returns_the_same_module():
    first = sys.modules.pop("quorix_engine._core")
    try:
        again = importlib.import_module("quorix_engine._core")
        assert again is first
        assert again.mark_breaks is first.mark_breaks
    finally:
        sys.modules["quorix_engine._core"] = first


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    read_end, write_end = os.pipe()
    code = textwrap.dedent(
        f"""
        import os, sys
        sys.path[:0] = {sys.path!r}
        try:
            import quorix_engine._core
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        os.write({write_end}, outcome.encode())
        """
    )
    try:
        # The legacy configuration lets single-phase modules load, so our own check runs.
        for config in ("legacy", "isolated"):
            interp = interpreters.create(config)
            try:
                assert interpreters.run_string(interp, code) is None
                outcome = os.read(read_end, 4096).decode()
            finally:
                interpreters.destroy(interp)
            assert outcome.startswith("ImportError:"), outcome
            if config == "legacy":
                assert "sub-interpreters" in outcome
    finally:
        os.close(read_end)
        os.close(write_end)


def test_only_the_init_function_is_exported():
    so = pathlib.Path(_core.__file__)
    out = subprocess.run(["nm", "-D", "--defined-only", str(so)], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__core"]


def test_internal_failure_is_reexported_by_the_package():
    assert quorix_engine.InternalFailure is _core.InternalFailure
    assert issubclass(quorix_engine.InternalFailure, BaseException)
    assert not issubclass(quorix_engine.InternalFailure, Exception)
