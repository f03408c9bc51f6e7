"""Ctrl-C ends a call whose loop count the caller set out of all proportion: the loops ask
for pending signals between rounds, so SIGINT ends the call with KeyboardInterrupt."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import quorix_engine

SETUP = textwrap.dedent("""
    import array, sys
    from quorix_engine import _core

    def f(*v):
        return array.array("f", v).tobytes()

    def u32(*v):
        return array.array("I", v).tobytes()

    def fluid(substeps, iters):
        # Two particles within each other's kernel radius, so every substep iterates.
        return lambda: _core.pbf_step_full(
            pos_xy=bytearray(f(1.0, 1.0, 1.2, 1.0)), prev_pos_xy=bytearray(16), vel_xy=bytearray(16),
            temperature=bytearray(f(10.0, 10.0)), material_id=bytearray(2), mass_bytes=f(1.0, 1.0),
            inv_mass_bytes=f(1.0, 1.0), is_granular_bytes=bytes(1), mu_lookup_bytes=f(0.0), cond_lookup=f(0.5),
            ambient_lookup=f(20.0), melt_t_lookup=f(1000.0), freeze_t_lookup=f(-1000.0),
            melt_to_lookup=array.array("i", [-1]).tobytes(), freeze_to_lookup=array.array("i", [-1]).tobytes(),
            n_particles=2, substeps=substeps, iters=iters, sub_dt=0.001, gravity_x=0.0, gravity_y=9.81,
            eps=1e-6, max_velocity=3.0, floor_y=5.0, wall_x_min=0.0, wall_x_max=9.0, ceiling_y=0.0, h=1.0,
            rho0=5.0, relax=0.5, k_corr=0.001, n_corr=4.0, dq_w=0.2, cohesion_on=True, visc=0.05,
            xsph_on=True, density_floor=0.0, granular_enabled=True, contact_radius=0.6, tan_eps=1e-5,
            dt_scale=1.0, normal_proxy_floor_factor=0.1, thermal_enabled=True, diffusion_rate=1.0,
            ambient_rate=0.5)

    def softbody(substeps, iters):
        # Two nodes joined by one beam, so every substep runs the constraint iterations.
        return lambda: _core.quorix_engine_step(
            pos_xy=bytearray(f(0.0, 0.0, 1.0, 0.0)), prev_pos_xy=bytearray(16), vel_xy=bytearray(16),
            rest_length=bytearray(f(1.0)), broken=bytearray(1), inv_mass=f(1.0, 1.0), fixed=bytes(2),
            damping=f(0.0, 0.0), node_a=u32(0), node_b=u32(1), stiffness=f(1.0), yield_strain=f(1.0),
            plasticity_rate=f(0.0), break_strain=f(10.0), node_body_id=u32(0, 0), beam_body_id=u32(0),
            n_nodes=2, n_beams=1, substeps=substeps, iters=iters, sub_dt=0.001, gravity_x=0.0,
            gravity_y=9.81, eps=1e-6, floor_y=5.0, floor_friction=0.5, contact_enabled=True,
            contact_thickness=0.1, contact_stiffness=1.0, broadphase_cell_factor=1.0,
            plasticity_subcycle=False)

    hdr = bytearray(f(*[1.0] * (3 * 4 * 3)))
    before = bytes(hdr)

    def godrays():
        return lambda: _core.godrays_rs(hdr, f(*[2.0] * 12), 4, 3, 0.5, 0.3, 0.4, 2**32 - 1, 1.0, 1.0)

    # Each input below takes seconds in one call (the signal comes 0.3 s in) but is quick to
    # make, so a call that ignores the signal shows as a timeout, not as a slow test.
    def baker():
        doc = "a: [" + "{}," * 2_000_000 + "]\\nnodes: []\\n"
        return lambda: _core.bake_material_constants(doc)

    def graph_compiler():
        nodes = ",".join('["n%d","UV"]' % i for i in range(1_500_000))
        doc = "[[" + nodes + "],[]]"
        return lambda: _core.compile_node_graph(doc)

    def lz4():
        data = bytes(_core.lz4_compress(bytes(100_000_000)))
        return lambda: _core.lz4_decompress(data)

    def clusters():
        from quorix_engine._core import deferred_cluster as dc
        lights = [dc.Light(0, 0, -5, range=1e6)] * 20_000
        return lambda: dc.cluster_lights(lights, None, ())

    def transforms():
        from quorix_engine._core import scene_walk as sw
        n = 1_000_000
        t = sw.Transform3D()
        return lambda: sw.walk_transforms([t] * n, list(range(-1, n - 1)))

    def stacked_world(bodies):
        world = _core.PhysicsWorld()
        for _ in range(bodies):
            world.add_body(_core.RigidBody(0.0))
        return lambda: world.step(0.01)

    def renderer():
        from quorix_engine._core import render
        r = render.Renderer(6144, 6144)
        scene = render.RenderScene()
        return lambda: r.render_to_rgba(scene)
""")

CALLS = {
    "pbf_step_full substeps": "fluid(2**62, 1)",
    "pbf_step_full iters": "fluid(1, 2**62)",
    "quorix_engine_step substeps": "softbody(2**62, 1)",
    "quorix_engine_step iters": "softbody(1, 2**62)",
    "godrays_rs steps": "godrays()",
    "bake_material_constants": "baker()",
    "compile_node_graph": "graph_compiler()",
    "lz4_decompress": "lz4()",
    "cluster_lights": "clusters()",
    "walk_transforms": "transforms()",
    "PhysicsWorld.step": "stacked_world(3_000)",
    "Renderer.render_to_rgba": "renderer()",
}

RUN = textwrap.dedent("""
    call = {call}
    print("ready", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", "hdr unchanged" if bytes(hdr) == before else "hdr written", flush=True)
    else:
        print("returned", flush=True)
""")


def interrupted(script):
    """Runs `script` in a child interpreter, sends SIGINT 0.3 s after it prints "ready" and
    returns its output and the seconds from the signal to its end (at most one)."""
    env = dict(os.environ)
    root = str(pathlib.Path(quorix_engine.__file__).resolve().parents[1])  # this build's package
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    child = subprocess.Popen([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.3)  # well inside the loop
        assert child.poll() is None, "the call ended before the signal"
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=1.0)
        elapsed = time.monotonic() - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return out, elapsed


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child needs POSIX signals")
@pytest.mark.parametrize("name", list(CALLS))
def test_sigint_ends_a_huge_loop_with_keyboard_interrupt(name):
    out, elapsed = interrupted(SETUP + RUN.format(call=CALLS[name]))
    assert elapsed < 1.0
    # godrays writes the image after its last step: an interrupted march leaves it as it was.
    assert out.strip() == "KeyboardInterrupt hdr unchanged"


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child needs POSIX signals")
def test_a_handler_cannot_resize_a_bytearray_the_call_is_writing():
    # The handler runs inside the call (at an interrupt check); resizing the array the
    # kernel writes would free its storage, so the call holds an export and the resize
    # fails, ending the call with the handler's BufferError.
    script = SETUP + textwrap.dedent("""
        import signal
        pos = bytearray(f(0.0, 0.0, 1.0, 0.0))
        def handler(*_):
            del pos[:]
        signal.signal(signal.SIGINT, handler)
        args = dict(prev_pos_xy=bytearray(16), vel_xy=bytearray(16), rest_length=bytearray(f(1.0)),
                    broken=bytearray(1), inv_mass=f(1.0, 1.0), fixed=bytes(2), damping=f(0.0, 0.0),
                    node_a=u32(0), node_b=u32(1), stiffness=f(1.0), yield_strain=f(1.0), plasticity_rate=f(0.0),
                    break_strain=f(10.0), node_body_id=u32(0, 0), beam_body_id=u32(0), n_nodes=2, n_beams=1,
                    substeps=2**62, iters=1, sub_dt=0.001, gravity_x=0.0, gravity_y=9.81, eps=1e-6, floor_y=5.0,
                    floor_friction=0.5, contact_enabled=True, contact_thickness=0.1, contact_stiffness=1.0,
                    broadphase_cell_factor=1.0, plasticity_subcycle=False)
        print("ready", flush=True)
        try:
            _core.quorix_engine_step(pos, **args)
        except BufferError:
            print("BufferError", len(pos), flush=True)
        del pos[:]  # after the call the array is free again
        print(len(pos), flush=True)
    """)
    out, _ = interrupted(script)
    assert out.split() == ["BufferError", "16", "0"]


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a child needs POSIX signals")
def test_a_handler_cannot_render_on_a_renderer_that_is_reading_back():
    # The handler runs between two rows of the read-back; a second frame would overwrite the
    # buffer the first is reading from, so it is refused and the first one ends with that error.
    script = SETUP + textwrap.dedent("""
        import signal
        from quorix_engine._core import render
        r = render.Renderer(6144, 6144)
        scene = render.RenderScene()
        def handler(*_):
            r.render_to_rgba(scene)
        signal.signal(signal.SIGINT, handler)
        print("ready", flush=True)
        try:
            r.render_to_rgba(scene)
        except RuntimeError as e:
            print(e, flush=True)
    """)
    out, _ = interrupted(script)
    assert out.splitlines() == ["render_to_rgba: the renderer is already rendering a frame"]
