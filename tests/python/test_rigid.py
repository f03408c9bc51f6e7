"""BodyType, RigidBody and PhysicsWorld."""

import inspect
import math
import os
import pathlib
import random
import subprocess
import sys
import textwrap

import pytest

from oracles import under_address_sanitizer

from f32 import add, f32, mul
import quorix_engine
from quorix_engine._core import BodyType, PhysicsWorld, RigidBody


def body_at(x, y=0.0, z=0.0, mass=1.0):
    b = RigidBody(mass)
    b.set_position(x, y, z)
    return b


# ---- BodyType -----------------------------------------------------------------------------------

def test_body_type_members_numbers_and_comparisons():
    members = [BodyType.Dynamic, BodyType.Kinematic, BodyType.Static]
    assert [int(m) for m in members] == [0, 1, 2]
    assert [repr(m) for m in members] == ["BodyType.Dynamic", "BodyType.Kinematic", "BodyType.Static"]
    assert BodyType.Static is BodyType.Static
    assert BodyType.Static == 2 and 2 == BodyType.Static and BodyType.Static != 1
    assert BodyType.Kinematic == BodyType.Kinematic and BodyType.Kinematic != BodyType.Dynamic
    assert BodyType.Dynamic == False  # noqa: E712 (a bool is an int)
    assert BodyType.Dynamic != 2**80 and BodyType.Dynamic != -(2**80)
    assert BodyType.Dynamic != 0.0 and BodyType.Dynamic != "Dynamic"  # not numbers of this kind: identity
    with pytest.raises(TypeError):
        BodyType.Dynamic < BodyType.Static
    with pytest.raises(TypeError, match="^No constructor defined for BodyType$"):
        BodyType()
    with pytest.raises(TypeError):
        type("Sub", (BodyType,), {})


# ---- RigidBody ----------------------------------------------------------------------------------

def test_rigid_body_state_repr_and_static_rules():
    b = RigidBody(1.0)
    assert repr(b) == "RigidBody(handle=0, pos=(0.000,0.000,0.000), mass=1.000)"
    assert b.get_position() == (0.0, 0.0, 0.0) and b.get_velocity() == (0.0, 0.0, 0.0)
    assert b.is_static() is False
    b.set_position(1.23456, -2, 1e39)
    b.set_velocity(0.1, 0.2, 0.3)
    assert b.get_position() == (f32(1.23456), -2.0, math.inf)
    assert b.get_velocity() == (f32(0.1), f32(0.2), f32(0.3))
    assert repr(b) == "RigidBody(handle=0, pos=(1.235,-2.000,inf), mass=1.000)"
    still = RigidBody(0)
    assert still.is_static() is True
    still.set_velocity(1, 2, 3)
    still.integrate(0, -980, 0, 0.1)
    still.apply_impulse(5, 5, 5)
    still.apply_force(5, 5, 5, 1)
    assert still.get_position() == (0.0, 0.0, 0.0) and still.get_velocity() == (1.0, 2.0, 3.0)
    assert repr(RigidBody(math.nan)) == "RigidBody(handle=0, pos=(0.000,0.000,0.000), mass=NaN)"


def test_rigid_body_arithmetic_in_f32_groupings():
    rng = random.Random(4)
    for _ in range(50):
        m, dt = f32(rng.uniform(0.1, 9)), f32(rng.uniform(0.001, 0.1))
        v0 = [f32(rng.uniform(-5, 5)) for _ in range(3)]
        f = [f32(rng.uniform(-50, 50)) for _ in range(3)]
        b = RigidBody(m)
        b.set_velocity(*v0)
        b.apply_force(*f, dt)
        inv = f32(1 / m)
        want = (add(mul(mul(f[0], inv), dt), v0[0]), add(mul(mul(f[1], inv), dt), v0[1]),
                add(mul(mul(inv, f[2]), dt), v0[2]))
        assert b.get_velocity() == want
        b.apply_impulse(*f)
        want = tuple(add(mul(f[k], inv), want[k]) for k in range(3))
        assert b.get_velocity() == want
        g = [f32(rng.uniform(-10, 10)) for _ in range(3)]
        b.integrate(*g, dt)
        v = tuple(add(mul(g[k], dt), want[k]) for k in range(3))
        assert b.get_velocity() == v
        assert b.get_position() == tuple(mul(v[k], dt) for k in range(3))


def test_rigid_body_signatures_and_docstrings():
    assert str(inspect.signature(RigidBody)) == "(mass)"
    assert RigidBody.apply_force.__text_signature__ == "($self, fx, fy, fz, dt)"
    assert RigidBody.apply_force.__doc__ == "Accumulate a force over dt into velocity (F = ma → Δv = (F/m)*dt)."
    assert RigidBody.integrate.__doc__ == "Integrate position and velocity for one timestep (symplectic Euler)."
    assert PhysicsWorld.raycast.__doc__ == "Raycast against all body AABBs.\nReturns (handle, distance) pairs sorted nearest-first."
    assert PhysicsWorld.step.__doc__ == (
        "Step the simulation: integrate dynamics, then broad-phase AABB collision detection.\n"
        "Returns (handle_a, handle_b) pairs whose AABBs overlap this step.")
    assert PhysicsWorld.set_position.__text_signature__ == "($self, handle, x, y, z)"


# ---- PhysicsWorld -------------------------------------------------------------------------------

def test_world_repr_gravity_and_falling_body():
    w = PhysicsWorld()
    assert repr(w) == "PhysicsWorld(bodies=0, gravity=(0.0,-980.0,0.0))"
    b = RigidBody(1.0)
    h = w.add_body(b)
    assert h == 1 and w.body_count() == 1
    assert w.step(0.1) == []
    vy = mul(f32(-980.0), f32(0.1))
    assert w.get_position(h) == (0.0, mul(vy, f32(0.1)), 0.0)
    assert b.get_position() == (0.0, 0.0, 0.0)  # the world holds a copy
    assert repr(b) == "RigidBody(handle=0, pos=(0.000,0.000,0.000), mass=1.000)"
    w.set_gravity(1.25, 0.04, -3)
    assert repr(w) == "PhysicsWorld(bodies=1, gravity=(1.2,0.0,-3.0))"


def test_handles_swap_removal_and_pair_order():
    w = PhysicsWorld()
    handles = [w.add_body(body_at(0, mass=0)) for _ in range(3)]
    assert handles == [1, 2, 3]
    assert w.step(0.1) == [(1, 2), (1, 3), (2, 3)]
    assert w.remove_body(1) is None
    w.remove_body(1)
    w.remove_body(4294967295)
    assert w.body_count() == 2 and w.get_position(1) is None
    assert w.step(0.1) == [(3, 2)]  # body 3 moved into the freed slot
    assert w.add_body(body_at(0)) == 4
    w.set_position(99, 1, 2, 3)  # unknown: ignored
    w.set_position(2, 7, 0, 0)
    assert w.get_position(2) == (7.0, 0.0, 0.0)
    assert w.step(0.0) == [(3, 4)]


@pytest.mark.parametrize("x, overlaps", [(1.0, True), (1.0001, False), (-1.0, True), (math.nan, False)])
def test_touching_boxes_overlap(x, overlaps):
    w = PhysicsWorld()
    w.add_body(body_at(0, mass=0))
    w.add_body(body_at(x, mass=0))
    assert w.step(1.0) == ([(1, 2)] if overlaps else [])


def test_step_matches_the_all_pairs_definition_on_random_worlds():
    rng = random.Random(8)
    for trial in range(30):
        w = PhysicsWorld()
        storage = []  # handles in storage order, swap removal replayed
        for _ in range(rng.randint(0, 120)):
            coords = [rng.choice([f32(rng.uniform(-4, 4)), float(rng.randint(-4, 4)), math.inf]) for _ in range(3)]
            storage.append(w.add_body(body_at(*coords, mass=0)))
        for h in rng.sample(range(1, len(storage) + 1), len(storage) // 4):
            w.remove_body(h)
            k = storage.index(h)
            storage[k] = storage[-1]
            storage.pop()
        pos = {h: w.get_position(h) for h in storage}
        overlap = lambda a, b: all(
            f32(a[k] - 0.5) <= f32(b[k] + 0.5) and f32(b[k] - 0.5) <= f32(a[k] + 0.5) for k in range(3))
        want = [(a, b) for i, a in enumerate(storage) for b in storage[i + 1:] if overlap(pos[a], pos[b])]
        assert w.step(0.0) == want, trial


def test_raycast_slab_rules_and_order():
    w = PhysicsWorld()
    a = w.add_body(body_at(5, mass=0))
    b = w.add_body(body_at(0, mass=0))
    c = w.add_body(body_at(5, mass=0))  # same distance as a, later in storage
    w.add_body(body_at(0, 3, mass=0))   # off the ray
    assert w.raycast(0, 0, 0, 1, 0, 0) == [(b, 0.5), (a, 4.5), (c, 4.5)]  # inside b: its exit
    assert w.raycast(0, 0, 0, 2, 0, 0) == [(b, 0.25), (a, 2.25), (c, 2.25)]
    assert w.raycast(-10, 0.6, 0, 1, 0, 0) == []   # parallel to x, outside the y slab
    assert w.raycast(10, 0, 0, 1, 0, 0) == []      # pointing away
    w.remove_body(a)                                # c moves to a's slot, still first at 4.5
    assert w.raycast(0, 0, 0, 1, 0, 0) == [(b, 0.5), (c, 4.5)]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda w: w.add_body(3), TypeError, "argument 'body': 'int' object cannot be converted to 'RigidBody'"),
        (lambda w: w.remove_body(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda w: w.get_position(2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda w: w.set_position(1.5, 0, 0, 0), TypeError,
         "argument 'handle': 'float' object cannot be interpreted as an integer"),
        (lambda w: w.step("x"), TypeError, "argument 'dt': must be real number, not str"),
        (lambda w: w.raycast(0, 0, 0, 1, 0), TypeError,
         "PhysicsWorld.raycast() missing 1 required positional argument: 'dz'"),
        (lambda w: PhysicsWorld(1), TypeError, "PhysicsWorld.__new__() takes 0 positional arguments but 1 was given"),
        (lambda w: RigidBody(), TypeError, "RigidBody.__new__() missing 1 required positional argument: 'mass'"),
    ],
)
def test_wrong_calls(call, exc, message):
    with pytest.raises(exc) as info:
        call(PhysicsWorld())
    assert str(info.value) == message


def test_non_finite_arguments_never_crash():
    values = [math.nan, math.inf, -math.inf, 1e39, -0.0, 0.0, 1.0]
    rng = random.Random(1)
    w = PhysicsWorld()
    for _ in range(50):
        b = RigidBody(rng.choice(values))
        b.set_position(*(rng.choice(values) for _ in range(3)))
        b.set_velocity(*(rng.choice(values) for _ in range(3)))
        b.apply_force(*(rng.choice(values) for _ in range(4)))
        w.add_body(b)
    for _ in range(20):
        w.set_gravity(*(rng.choice(values) for _ in range(3)))
        pairs = w.step(rng.choice(values))
        assert all(isinstance(h, int) for p in pairs for h in p)
        hits = w.raycast(*(rng.choice(values) for _ in range(6)))
        d = [t for _, t in hits]
        assert all(math.isfinite(t) and t >= 0 for t in d)
        assert all(not (x > y) for x, y in zip(d, d[1:]))
    assert w.body_count() == 50


@pytest.mark.parametrize("ray", [
    (0, 0, 0, math.nan, 0, 0),        # would report every body at distance inf
    (0, 0, 0, math.inf, 0, 0),        # would report the body behind the origin at -0.0
    (0, 0, 0, -math.inf, 1, 0),
    (math.nan, 0, 0, 1, 0, 0),        # would report hits at inf
    (-math.inf, 0, 0, 1, 0, 0),
    (0, 0, 0, 1e-9, 0, 0),            # parallel on every axis: no direction to travel
])
def test_a_ray_without_a_finite_origin_and_direction_hits_nothing(ray):
    w = PhysicsWorld()
    for x in (-5.0, 0.0, 5.0):
        b = RigidBody(1.0)
        b.set_position(x, 0, 0)
        w.add_body(b)
    assert w.raycast(*ray) == []
    assert [h for h, _ in w.raycast(0, 0, 0, 1e-3, 0, 0)] == [2, 3]  # a short direction still travels


# Bodies stacked at one point overlap pairwise: n bodies make n (n - 1) / 2 pairs. Under a
# 2 GB address-space limit the step may build at most a quarter of it in pair results.
STACKED = textwrap.dedent("""
    import resource, time
    resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
    from quorix_engine._core import PhysicsWorld, RigidBody
    w = PhysicsWorld()
    handles = [w.add_body(RigidBody(0.0)) for _ in range(4000)]
    start = time.monotonic()
    try:
        w.step(0.01)
    except MemoryError as e:
        print(repr(str(e)), time.monotonic() - start < 5.0)
    for h in handles[3:]:
        w.remove_body(h)
    print(w.step(0.01))  # the refused step left the world usable
""")


def test_a_step_whose_pairs_outgrow_memory_is_refused_at_once():
    if under_address_sanitizer():
        pytest.skip("an address-space limit leaves AddressSanitizer's shadow memory no room")
    env = dict(os.environ)
    root = str(pathlib.Path(quorix_engine.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join([root] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, "-c", STACKED], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["'overlap list of 7998000 pairs does not fit in memory' True",
                                       "[(1, 2), (1, 3), (2, 3)]"]
